// The array engine over the daemon's disks: views of the plugged disks,
// their images and sectors from the disk store.
#include "DataCommands.h"

#include "Driver.h"
#include "Sim.h"

#include <algorithm>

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

}  // namespace

DiskViews ArrayRuntime::viewsOf(Sim& sim)
{
    DiskViews v;
    for (const Disk& d : sim.state.disks) {
        if (!d.location) continue;
        DiskView x;
        x.controller = d.location->controller;
        x.driverId = d.driverId;
        x.serial = d.serial;
        x.sectors = d.sectors;
        x.usable = diskAnswers(sim.state, d);
        if (x.usable) {
            try {
                sim.disks.readImage(d, x.image);
                x.hasImage = true;
            } catch (const std::exception&) {
                x.usable = false;
            }
        }
        v.io.push_back(std::make_unique<StoreIo>(sim.disks, d));
        x.io = v.io.back().get();
        v.views.push_back(std::move(x));
    }
    return v;
}

std::string ArrayRuntime::driverOpcode(Sim& sim, int ctrl, uint8_t opcode, uint8_t* payload, uint32_t plen, bool apply)
{
    DiskViews v = viewsOf(sim);
    return driverOpcode(v.views, ctrl, opcode, payload, plen, apply);
}

nlohmann::json ArrayRuntime::dataCommand(Sim& sim, const nlohmann::json& request)
{
    DiskViews v = viewsOf(sim);
    return dataCommand(v.views, request);
}

}  // namespace zem::sim
