// The array engine over the daemon's disks: views of the plugged disks,
// their images and sectors from the disk store.
#include "DataCommands.h"

#include "Driver.h"
#include "Sim.h"

#include <algorithm>
#include <array>

namespace zem::sim {

namespace {

// Sector access through the disk store, so that writes inside a batch go to
// its undo journal with the rest of the batch.
class StoreIo : public DiskIo {
public:
    StoreIo(DiskStore& store, const Disk& d) : store_(store), d_(d) {}
    void read(uint64_t first, uint64_t count, uint8_t* out) override
    {
        inPieces(first, count, out, [this](uint64_t at, uint32_t n, uint8_t* p) { store_.read(d_, at, n, p); });
    }
    void write(uint64_t first, uint64_t count, const uint8_t* in) override
    {
        inPieces(first, count, in, [this](uint64_t at, uint32_t n, const uint8_t* p) { store_.write(d_, at, n, p); });
    }

private:
    static constexpr uint64_t kMaxTransfer = 1u << 16;
    // The store counts sectors in 32 bits: larger transfers go in pieces.
    template <class P, class F>
    static void inPieces(uint64_t first, uint64_t count, P* data, F f)
    {
        while (count > 0) {
            const uint32_t n = uint32_t(std::min<uint64_t>(count, kMaxTransfer));
            f(first, n, data);
            first += n;
            count -= n;
            data += size_t(n) * kSectorBytes;
        }
    }
    DiskStore& store_;
    const Disk& d_;
};

// A region of a replacement source and where its target holds it.
struct Forward {
    uint64_t first = 0, size = 0;  // on the source
    uint64_t targetFirst = 0;
};

// The regions of entry slots in use in both images.
std::vector<Forward> forwards(const DiskView& source, const DiskView& target)
{
    std::vector<Forward> out;
    std::array<uint8_t, kNelMetaImageSize> s = source.image, t = target.image;
    NelMetaPrepare(s);
    NelMetaPrepare(t);
    NelMetaConstImage si(s), ti(t);
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        if (!si.slotInUse(slot) || !ti.slotInUse(slot) || !si.entry(slot).inUse() || !ti.entry(slot).inUse()) continue;
        const uint64_t size = std::min(si.entry(slot).size(), ti.entry(slot).size());
        if (ti.entry(slot).firstSector() > target.sectors || size > target.sectors - ti.entry(slot).firstSector())
            continue;
        out.push_back({si.entry(slot).firstSector(), size, ti.entry(slot).firstSector()});
    }
    return out;
}

// Writes of a replacement source, passed on to the target's copy of every
// region they touch.
class ForwardingIo : public DiskIo {
public:
    ForwardingIo(DiskIo& own, DiskIo& target, std::vector<Forward> f) : own_(own), target_(target), f_(std::move(f)) {}
    void read(uint64_t first, uint64_t count, uint8_t* out) override { own_.read(first, count, out); }
    void write(uint64_t first, uint64_t count, const uint8_t* in) override
    {
        own_.write(first, count, in);
        for (const Forward& f : f_) {
            const uint64_t lo = std::max(first, f.first), hi = std::min(first + count, f.first + f.size);
            if (lo < hi) target_.write(f.targetFirst + (lo - f.first), hi - lo, in + (lo - first) * kSectorBytes);
        }
    }

private:
    DiskIo& own_;
    DiskIo& target_;
    std::vector<Forward> f_;
};

DiskView viewOf(Sim& sim, const Disk& d)
{
    DiskView x;
    x.controller = d.location ? d.location->controller : -1;
    x.driverId = d.driverId;
    x.serial = d.serial;
    x.sectors = d.sectors;
    x.usable = d.location && diskAnswers(sim.state, d);
    if (x.usable) {
        try {
            sim.disks.readImage(d, x.image);
            x.hasImage = true;
        } catch (const std::exception&) {
            x.usable = false;
        }
    }
    return x;
}

// Cheap test before the pairs are looked for: the image says "source".
bool mayBeSource(const DiskView& v)
{
    if (!v.hasImage) return false;
    std::array<uint8_t, kNelMetaImageSize> copy = v.image;
    NelMetaPrepare(copy);
    NelMetaConstImage img(copy);
    return img.hasSignature() && img.role() == NelMetaBits::RoleSource;
}

}  // namespace

void ArrayRuntime::writeThrough(Sim& sim, const Disk& d, uint64_t first, uint32_t count, const uint8_t* data)
{
    sim.disks.write(d, first, count, data);
    const DiskView source = viewOf(sim, d);
    if (!mayBeSource(source)) return;
    for (const Disk& t : sim.state.disks) {
        if (&t == &d || !t.location) continue;
        const DiskView target = viewOf(sim, t);
        if (!replacementPartners(source, target)) continue;
        StoreIo to(sim.disks, t);
        for (const Forward& f : forwards(source, target)) {
            const uint64_t lo = std::max(first, f.first), hi = std::min(first + count, f.first + f.size);
            if (lo < hi) to.write(f.targetFirst + (lo - f.first), hi - lo, data + (lo - first) * kSectorBytes);
        }
        return;
    }
}

DiskViews ArrayRuntime::viewsOf(Sim& sim)
{
    DiskViews v;
    for (const Disk& d : sim.state.disks) {
        if (!d.location) continue;
        DiskView x = viewOf(sim, d);
        v.io.push_back(std::make_unique<StoreIo>(sim.disks, d));
        x.io = v.io.back().get();
        v.views.push_back(std::move(x));
    }
    for (DiskView& s : v.views) {
        if (!mayBeSource(s)) continue;
        for (DiskView& t : v.views)
            if (&t != &s && replacementPartners(s, t)) {
                v.io.push_back(std::make_unique<ForwardingIo>(*s.io, *t.io, forwards(s, t)));
                s.io = v.io.back().get();
                break;
            }
    }
    return v;
}

std::string ArrayRuntime::driverOpcode(Sim& sim, int ctrl, uint8_t opcode, uint8_t* payload, uint32_t plen, bool apply)
{
    // The check and the carrying out of one packet see the same disks: the
    // views built for the check serve again (a step's images are read once).
    std::shared_ptr<DiskViews> v;
    if (apply && checked_ && checkedPayload_ == payload)
        v = std::move(checked_);
    else
        v = std::make_shared<DiskViews>(viewsOf(sim));
    checked_.reset();
    std::string why = driverOpcode(v->views, ctrl, opcode, payload, plen, apply);
    if (!apply && why.empty()) {
        checked_ = std::move(v);
        checkedPayload_ = payload;
    }
    return why;
}

nlohmann::json ArrayRuntime::dataCommand(Sim& sim, const nlohmann::json& request)
{
    DiskViews v = viewsOf(sim);
    return dataCommand(v.views, request);
}

}  // namespace zem::sim
