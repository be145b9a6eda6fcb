// The played driver's step opcodes: synchronisation (0x09, 0x28, 0x0E),
// migration (0x15, 0x16, 0x52) and disk replacement (0x17).
//
// - 0x09 names the target members of one array. A mirror member is copied
//   from the other data member, a RAID 0+1 member from its partner
//   (member i <-> i + n/2), a RAID 5 member is rebuilt as the XOR of all the
//   other members at the same region offsets. Position all bits set with
//   count 0 finishes, position and count 0 stop.
// - 0x15 moves the first disk's original data (from the first member's
//   region start) into the array's layout for every logical sector whose
//   member offset lies in the step's range, below S = the first disk's
//   sectors - 32 - the first member's region start; the last 32 sectors come
//   with 0x52. Everything a step reads is read before it writes, and a
//   frontier per array (kept in the first disk's driver record) makes a
//   range below it count as moved, so that a resume from an older
//   checkpoint never reads source sectors that were overwritten. A RAID 5
//   gets its parity and a RAID 0+1 its mirror half written for the whole
//   range, so that the array is consistent once the migration ends. The top
//   32 sectors of every member wait for 0x52, data and all: the last
//   member's hold the copy of the disk's last sectors, which the data of
//   those rows would overwrite before the final move reads it.
// - 0x52 reads that copy, then moves the held-back rows from the first disk
//   and the copy to logical sectors [S, S + 32).
// - 0x17 copies a range of the replacement source's region to the same
//   offsets of the target's region.
// Checkpoints are written to the disks' driver records.
#include "DataCommands.h"

#include "State.h"
#include "ZemDriverProto.h"

#include <algorithm>
#include <cstring>

namespace zem::sim {

using nlohmann::json;
using namespace zem::proto;

namespace {

constexpr uint64_t kAllBits = UINT64_MAX;
constexpr uint64_t kMaxStepSectors = 1u << 16;  // what one step may move
constexpr uint64_t kTailSectors = 32;           // moved by 0x52

std::string num(uint64_t v) { return std::to_string(v); }

uint64_t recordSector(const DiskView& d) { return d.sectors - kDriverRecordFromEnd; }

}  // namespace

DriverRecord readDriverRecord(const DiskView& d)
{
    if (!d.io || d.sectors < 1024) return {};
    uint8_t b[kSectorBytes];
    d.io->read(recordSector(d), 1, b);
    return decodeDriverRecord(b);
}

void writeDriverRecord(const DiskView& d, const DriverRecord& r)
{
    if (!d.io) throw ArrayError("disk " + d.serial + " cannot be reached");
    uint8_t b[kSectorBytes];
    encodeDriverRecord(r, b);
    d.io->write(recordSector(d), 1, b);
}

namespace {

// ---------------------------------------------------------------------------
// Regions and members

// A refusal: the text goes to the driver's log.
struct Refused {
    std::string why;
};
[[noreturn]] void refuse(std::string why) { throw Refused{std::move(why)}; }

int viewIndex(const std::vector<DiskView>& disks, int ctrl, uint16_t driverId)
{
    for (size_t i = 0; i < disks.size(); ++i)
        if (disks[i].controller == ctrl && disks[i].driverId == driverId) return int(i);
    return -1;
}

const DiskView& usableDisk(const std::vector<DiskView>& disks, int ctrl, uint16_t driverId, const char* which)
{
    const int i = viewIndex(disks, ctrl, driverId);
    if (i < 0) refuse(std::string(which) + ": unknown disk " + num(driverId));
    const DiskView& d = disks[size_t(i)];
    if (!d.usable || !d.io) refuse(std::string(which) + ": disk " + d.serial + " has failed");
    return d;
}

std::string regionText(const DiskView& d, uint8_t slot) { return "disk " + d.serial + " slot " + num(slot); }

// The entry of a slot as the image on the disk holds it; false when the
// slot is not in use.
bool entryOf(const DiskView& d, uint8_t slot, std::array<uint8_t, kNelMetaImageSize>* copy)
{
    if (!d.hasImage || slot >= kNelMetaEntrySlots) return false;
    *copy = d.image;
    NelMetaPrepare(*copy);
    NelMetaConstImage img(*copy);
    return img.hasSignature() && img.slotInUse(slot) && img.entry(slot).inUse();
}

struct MemberAt {
    const Array* array = nullptr;
    unsigned place = 0;
    const ArrayMember* member = nullptr;
};

// The array member that a region is; refuses a region that is none.
MemberAt memberAt(const std::vector<Array>& arrays, const std::vector<DiskView>& disks, int ctrl, uint16_t driverId,
                  uint8_t slot, const char* which)
{
    const DiskView& d = usableDisk(disks, ctrl, driverId, which);
    const int di = viewIndex(disks, ctrl, driverId);
    if (slot >= kNelMetaEntrySlots) refuse(std::string(which) + ": entry index " + num(slot) + " (0 or 1)");
    for (const Array& a : arrays)
        for (const ArrayMember& m : a.members)
            if (m.present() && m.disk == di && m.slot == slot) return {&a, m.place, &m};
    refuse(std::string(which) + ": " + regionText(d, slot) + " is no array member");
}

const DiskView& memberDisk(const std::vector<DiskView>& disks, const Array& a, unsigned place)
{
    const ArrayMember& m = a.members[place];
    if (!m.present()) refuse("array " + num(a.id()) + ": member " + num(place) + " is missing");
    const DiskView& d = disks[size_t(m.disk)];
    if (!d.usable || !d.io) refuse("array " + num(a.id()) + ": the disk of member " + num(place) + " has failed");
    return d;
}

void readMember(const std::vector<DiskView>& disks, const Array& a, unsigned place, uint64_t off, uint64_t count,
                uint8_t* out)
{
    disks[size_t(a.members[place].disk)].io->read(a.members[place].first + off, count, out);
}

void writeMember(const std::vector<DiskView>& disks, const Array& a, unsigned place, uint64_t off, uint64_t count,
                 const uint8_t* in)
{
    disks[size_t(a.members[place].disk)].io->write(a.members[place].first + off, count, in);
}

void xorInto(uint8_t* acc, const uint8_t* in, size_t len)
{
    for (size_t i = 0; i < len; ++i) acc[i] ^= in[i];
}

// Member `place` becomes the XOR of all other members at the same offsets.
void rebuildFromOthers(const std::vector<DiskView>& disks, const Array& a, unsigned place, uint64_t off, uint64_t count)
{
    const size_t len = size_t(count) * kSectorBytes;
    std::vector<uint8_t> acc(len, 0), tmp(len);
    for (unsigned q = 0; q < a.memberCount; ++q) {
        if (q == place) continue;
        readMember(disks, a, q, off, count, tmp.data());
        xorInto(acc.data(), tmp.data(), len);
    }
    writeMember(disks, a, place, off, count, acc.data());
}

void copyMember(const std::vector<DiskView>& disks, const Array& a, unsigned from, unsigned to, uint64_t off,
                uint64_t count)
{
    std::vector<uint8_t> buf(size_t(count) * kSectorBytes);
    readMember(disks, a, from, off, count, buf.data());
    writeMember(disks, a, to, off, count, buf.data());
}

unsigned partnerOf(const Array& a, unsigned place)
{
    const unsigned half = a.memberCount / 2;
    if (a.type == NEL_RAID_MIRROR) return place == 0 ? 1 : 0;
    return place < half ? place + half : place - half;
}

// ---------------------------------------------------------------------------
// Migration geometry

struct Run {
    uint64_t logical = 0, count = 0;
};

// The logical sectors whose member offset lies in [lo, hi), in order.
std::vector<Run> logicalRuns(const Array& a, uint64_t lo, uint64_t hi)
{
    std::vector<Run> out;
    if (lo >= hi) return out;
    if (a.type == NEL_RAID_SPAN) {
        uint64_t base = 0;
        for (const ArrayMember& m : a.members) {
            const uint64_t end = std::min(hi, m.size);
            if (lo < end) out.push_back({base + lo, end - lo});
            base += m.size;
        }
        return out;
    }
    const uint64_t b = a.blockSectors;
    const uint64_t du = a.dataMembers();
    for (uint64_t row = lo / b; row < rowCount(a) && row * b < hi; ++row) {
        const uint64_t h = rowHeight(a, row);
        const uint64_t rowOff = row * b;
        const uint64_t from = std::max(lo, rowOff) - rowOff;
        const uint64_t to = std::min(hi, rowOff + h) - rowOff;
        if (from >= to) continue;
        const uint64_t rowLogical = row * b * du;
        for (uint64_t d = 0; d < du; ++d) out.push_back({rowLogical + d * h + from, to - from});
    }
    return out;
}

// First logical sector that is not the first disk's data (S).
uint64_t dataEnd(const Array& a, const std::vector<DiskView>& disks)
{
    const ArrayMember& m0 = a.members[0];
    const DiskView& d0 = disks[size_t(m0.disk)];
    if (d0.sectors < kTailSectors + m0.first) return 0;
    return d0.sectors - kTailSectors - m0.first;
}

// Parity (RAID 5) or the mirror half (RAID 0+1) of member offsets [lo, hi)
// made to agree with the data members.
void makeConsistent(const std::vector<DiskView>& disks, const Array& a, uint64_t lo, uint64_t hi)
{
    if (lo >= hi) return;
    if (a.type == NEL_RAID_RAID01) {
        const unsigned half = a.memberCount / 2;
        for (uint64_t at = lo; at < hi;) {
            const uint64_t n = std::min(hi - at, kMaxStepSectors);
            for (unsigned p = 0; p < half; ++p) copyMember(disks, a, p, p + half, at, n);
            at += n;
        }
    } else if (a.type == NEL_RAID_RAID5) {
        const uint64_t b = a.blockSectors;
        for (uint64_t row = lo / b; row < rowCount(a) && row * b < hi; ++row) {
            const uint64_t from = std::max(lo, row * b), to = std::min(hi, row * b + rowHeight(a, row));
            if (from < to) rebuildFromOthers(disks, a, raid5ParityPlace(a.memberCount, a.layoutOption, row), from, to - from);
        }
    }
}

// Member offsets from here on are the members' top sectors, moved by 0x52.
uint64_t topOfMembers(const Array& a) { return a.memberSize > kTailSectors ? a.memberSize - kTailSectors : 0; }

bool hasFinalMove(uint8_t type)
{
    return type == NEL_RAID_STRIPE || type == NEL_RAID_RAID5 || type == NEL_RAID_RAID01;
}

// Moves the first disk's original data of the logical sectors whose member
// offset lies in [lo, hi) into the layout; everything is read before
// anything is written. The sources of the top rows lie beyond the first
// member's region (at least two data members), so nothing of the array
// overwrites them before 0x52 moves them.
void moveSourceData(const std::vector<DiskView>& disks, const Array& a, uint64_t lo, uint64_t hi)
{
    const ArrayMember& m0 = a.members[0];
    const DiskView& d0 = disks[size_t(m0.disk)];
    const uint64_t limit = std::min(dataEnd(a, disks), a.capacity);
    std::vector<Run> runs;
    for (Run r : logicalRuns(a, lo, hi)) {
        if (r.logical >= limit) continue;
        r.count = std::min(r.count, limit - r.logical);
        runs.push_back(r);
    }
    std::vector<std::vector<uint8_t>> data;
    for (const Run& r : runs) {
        data.emplace_back(size_t(r.count) * kSectorBytes);
        d0.io->read(m0.first + r.logical, r.count, data.back().data());
    }
    ArrayIo io(a, disks);
    for (size_t i = 0; i < runs.size(); ++i) io.write(runs[i].logical, runs[i].count, data[i].data());
}

bool migratable(uint8_t type)
{
    return type == NEL_RAID_STRIPE || type == NEL_RAID_RAID5 || type == NEL_RAID_RAID01 || type == NEL_RAID_SPAN;
}

bool migrationPending(const Array& a) { return (a.arrayState & NelMetaBits::ArrayMigrationPending) != 0; }

// Catches what the engine throws while carrying out an accepted packet.
template <class F>
std::string carryOut(F f)
{
    try {
        f();
    } catch (const Refused& r) {
        return r.why;
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

template <class V, class K>
auto* findRunning(std::vector<V>& v, K match)
{
    auto it = std::find_if(v.begin(), v.end(), match);
    return it == v.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------------------
// 0x09 synchronisation step

std::string ArrayRuntime::syncStep(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply)
{
    return carryOut([&] {
        const unsigned n = pl[0];
        if (n < 1 || n > 4) refuse("synchronisation step with " + num(n) + " regions");
        if (pl[1] != 0 || getU16(pl + 40) != 0) refuse("synchronisation step: reserved bytes not 0");
        for (unsigned i = n; i < 4; ++i)
            for (unsigned k = 0; k < 6; ++k)
                if (pl[2 + 6 * i + k] != 0) refuse("synchronisation step: unused region " + num(i) + " not 0");
        const uint64_t first = getU64(pl + 26), count = getU64(pl + 34);
        const std::vector<Array> arrays = findArrays(disks);
        std::vector<MemberAt> targets;
        std::vector<RegionKey> keys;
        for (unsigned i = 0; i < n; ++i) {
            const uint8_t* r = pl + 2 + 6 * i;
            if (r[1] != 0 || r[5] != 0) refuse("synchronisation region " + num(i) + ": reserved bytes not 0");
            const RegionKey key{ctrl, getU16(r + 2), r[4]};
            if (std::find(keys.begin(), keys.end(), key) != keys.end())
                refuse("synchronisation region " + num(i) + " is named twice");
            const MemberAt m = memberAt(arrays, disks, ctrl, key.driverId, key.slot, "synchronisation target");
            if (!targets.empty() && targets.front().array != m.array)
                refuse("synchronisation regions of different arrays");
            targets.push_back(m);
            keys.push_back(key);
        }
        const Array& a = *targets.front().array;
        const std::string arr = "array " + num(a.id());
        if (a.type != NEL_RAID_MIRROR && a.type != NEL_RAID_RAID5 && a.type != NEL_RAID_RAID01)
            refuse(arr + ": a " + std::string(raidTypeText(a.type)) + " has nothing to synchronise");
        if (a.type != NEL_RAID_RAID01 && n != 1) refuse(arr + ": one target region for a " + raidTypeText(a.type));
        for (const MemberAt& t : targets) {
            if (a.type == NEL_RAID_MIRROR && t.place >= 2) refuse(arr + ": member " + num(t.place) + " is the spare");
            if (a.type == NEL_RAID_RAID01)
                for (const MemberAt& o : targets)
                    if (o.place == partnerOf(a, t.place))
                        refuse(arr + ": members " + num(t.place) + " and " + num(o.place) + " are partners");
        }

        const bool finish = first == kAllBits && count == 0, stop = first == 0 && count == 0;
        if (finish || stop) {
            if (!apply) return;
            for (const RegionKey& k : keys) std::erase_if(syncs_, [&](const RunningSync& s) { return s.target == k; });
            ++(finish ? counts_.syncFinishes : counts_.syncStops);
            return;
        }
        if (count == 0) refuse("synchronisation step of 0 sectors at " + num(first));
        if (count > kMaxStepSectors) refuse("synchronisation step of " + num(count) + " sectors (at most 65536)");
        // Every member a target is built from must be there.
        std::vector<std::vector<unsigned>> sources;
        for (const MemberAt& t : targets) {
            std::vector<unsigned> from;
            if (a.type == NEL_RAID_RAID5) {
                for (unsigned q = 0; q < a.memberCount; ++q)
                    if (q != t.place) from.push_back(q);
            } else {
                const unsigned q = partnerOf(a, t.place);
                from.push_back(q);
                const ArrayMember& src = a.members[q];
                if (src.present() && t.member->sourceMark && !src.sourceMark)
                    refuse(arr + ": member " + num(t.place) + " holds the source mark; it is not synchronised from member " +
                           num(q));
            }
            for (unsigned q : from) memberDisk(disks, a, q);
            for (unsigned q : {t.place}) memberDisk(disks, a, q);
            for (unsigned q : from) {
                const ArrayMember& m = a.members[q];
                if (first > m.size || count > m.size - first)
                    refuse(arr + ": sectors " + num(first) + " to " + num(first + count) + " leave the region of member " +
                           num(q) + " (" + num(m.size) + " sectors)");
            }
            if (first > t.member->size || count > t.member->size - first)
                refuse(arr + ": sectors " + num(first) + " to " + num(first + count) + " leave the target region of " +
                       num(t.member->size) + " sectors");
            sources.push_back(std::move(from));
        }
        if (!apply) return;
        for (size_t i = 0; i < targets.size(); ++i) {
            if (a.type == NEL_RAID_RAID5)
                rebuildFromOthers(disks, a, targets[i].place, first, count);
            else
                copyMember(disks, a, sources[i].front(), targets[i].place, first, count);
            RunningSync* s = findRunning(syncs_, [&](const RunningSync& x) { return x.target == keys[i]; });
            if (!s) {
                syncs_.push_back({keys[i], 0, 0});
                s = &syncs_.back();
            }
            s->next = first + count;
            ++s->steps;
        }
        ++counts_.syncSteps;
    });
}

// ---------------------------------------------------------------------------
// 0x0E

std::string ArrayRuntime::markSynchronised(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply)
{
    return carryOut([&] {
        if (pl[5] != 0) refuse("mark synchronised: byte 5 not 0");
        const RegionKey key{ctrl, getU16(pl + 2), pl[4]};
        const DiskView& d = usableDisk(disks, ctrl, key.driverId, "mark synchronised");
        std::array<uint8_t, kNelMetaImageSize> copy;
        if (!entryOf(d, key.slot, &copy)) refuse("mark synchronised: " + regionText(d, key.slot) + " holds no entry");
        if (!apply) return;
        std::erase_if(syncs_, [&](const RunningSync& s) { return s.target == key; });
        ++counts_.marked;
    });
}

// ---------------------------------------------------------------------------
// 0x28 and 0x16 checkpoints

std::string ArrayRuntime::checkpoint(std::vector<DiskView>& disks, int ctrl, uint8_t opcode, const uint8_t* pl,
                                     bool apply)
{
    const bool sync = opcode == kOpSyncCheckpoint;
    const char* what = sync ? "synchronisation checkpoint" : "migration checkpoint";
    return carryOut([&] {
        const RegionKey key{ctrl, getU16(pl + 1), pl[3]};
        const uint64_t pos = getU64(pl + 4);
        const std::vector<Array> arrays = findArrays(disks);
        const MemberAt m = memberAt(arrays, disks, ctrl, key.driverId, key.slot, what);
        const Array& a = *m.array;
        if (!sync && m.place != 0)
            refuse(std::string(what) + ": array " + num(a.id()) + " is named by its first member, not member " +
                   num(m.place));
        const uint64_t limit = sync ? m.member->size : a.memberSize;
        if (pos != kAllBits && pos > limit)
            refuse(std::string(what) + " at " + num(pos) + ": beyond the " + num(limit) + " sectors");
        if (!apply) return;
        const DiskView& d = disks[size_t(m.member->disk)];
        DriverRecord rec = readDriverRecord(d);
        SlotRecord& s = rec.slots[key.slot];
        if (sync) {
            s.hasSync = pos != kAllBits;
            s.sync = pos == kAllBits ? 0 : pos;
            ++counts_.syncCheckpoints;
        } else if (pos == kAllBits) {
            // The migration is over: its checkpoint and frontier go.
            s.hasMigration = s.hasFrontier = s.finalMoved = false;
            s.migration = s.frontier = 0;
            s.frontierArray = 0;
            std::erase_if(migrations_, [&](const RunningMigration& x) { return x.source == key; });
            ++counts_.migrationCheckpoints;
        } else {
            s.hasMigration = true;
            s.migration = pos;
            ++counts_.migrationCheckpoints;
        }
        writeDriverRecord(d, rec);
    });
}

// ---------------------------------------------------------------------------
// 0x15 migration step

std::string ArrayRuntime::migrationStep(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply)
{
    return carryOut([&] {
        const RegionKey key{ctrl, getU16(pl + 1), pl[3]};
        const uint64_t first = getU64(pl + 4), count = getU64(pl + 12);
        const std::vector<Array> arrays = findArrays(disks);
        const MemberAt m = memberAt(arrays, disks, ctrl, key.driverId, key.slot, "migration source");
        const Array& a = *m.array;
        const std::string arr = "array " + num(a.id());
        if (m.place != 0) refuse("migration step: " + arr + " is named by its first member, not member " + num(m.place));
        if (!migratable(a.type)) refuse("migration step: a " + std::string(raidTypeText(a.type)) + " is not migrated");
        if (first == 0 && count == 0) {
            if (!apply) return;
            std::erase_if(migrations_, [&](const RunningMigration& x) { return x.source == key; });
            ++counts_.migrationStops;
            return;
        }
        if (!migrationPending(a)) refuse("migration step: no migration is pending on " + arr);
        if (count == 0) refuse("migration step of 0 sectors at " + num(first));
        if (count > kMaxStepSectors) refuse("migration step of " + num(count) + " sectors (at most 65536)");
        if (first > a.memberSize || count > a.memberSize - first)
            refuse("migration step: sectors " + num(first) + " to " + num(first + count) + " leave the member size of " +
                   num(a.memberSize));
        for (unsigned p = 0; p < a.memberCount; ++p) memberDisk(disks, a, p);
        // Another member inside the first disk's data would overwrite data
        // not moved yet.
        const uint64_t dataFirst = m.member->first, dataLast = dataFirst + dataEnd(a, disks);
        for (unsigned p = 1; p < a.memberCount; ++p) {
            const ArrayMember& o = a.members[p];
            if (o.disk == m.member->disk && o.first < dataLast && o.first + o.size > dataFirst)
                refuse("migration step: member " + num(p) + " of " + arr + " lies inside the first disk's data");
        }
        const DiskView& d0 = disks[size_t(m.member->disk)];
        DriverRecord rec = readDriverRecord(d0);
        SlotRecord& s = rec.slots[key.slot];
        const uint64_t frontier = s.hasFrontier && s.frontierArray == a.id() ? s.frontier : 0;
        if (first > frontier)
            refuse("migration step at " + num(first) + " would leave sectors " + num(frontier) + " to " + num(first) +
                   " of " + arr + " unmoved");
        if (!apply) return;
        const uint64_t end = first + count;
        if (end > frontier) {
            const uint64_t lo = frontier;
            // Everything this step moves is read before anything is written.
            // The top rows wait for the final move: the last member's top
            // sectors hold the parked copy of the disk's last sectors.
            const uint64_t top = hasFinalMove(a.type) ? topOfMembers(a) : a.memberSize;
            moveSourceData(disks, a, lo, std::min(end, top));
            makeConsistent(disks, a, lo, std::min(end, topOfMembers(a)));
            s.hasFrontier = true;
            s.frontier = end;
            s.frontierArray = a.id();
            writeDriverRecord(d0, rec);
        }
        RunningMigration* run = findRunning(migrations_, [&](const RunningMigration& x) { return x.source == key; });
        if (!run) {
            migrations_.push_back({key, 0, 0});
            run = &migrations_.back();
        }
        run->next = end;
        ++run->steps;
        ++counts_.migrationSteps;
    });
}

// ---------------------------------------------------------------------------
// 0x52 final move

std::string ArrayRuntime::finishMigration(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply)
{
    return carryOut([&] {
        if (pl[0] != kTailSectors) refuse("final move of " + num(pl[0]) + " sectors (32)");
        if (pl[1] != 0 || getU32(pl + 6) != 0) refuse("final move: reserved bytes not 0");
        const uint32_t word = getU32(pl + 2);
        const RegionKey key{ctrl, uint16_t(word >> 16), uint8_t(word >> 8)};
        const uint64_t sector = getU64(pl + 10), total = getU64(pl + 18);
        const std::vector<Array> arrays = findArrays(disks);
        const MemberAt m = memberAt(arrays, disks, ctrl, key.driverId, key.slot, "final move");
        const Array& a = *m.array;
        const std::string arr = "array " + num(a.id());
        if (a.type != NEL_RAID_STRIPE && a.type != NEL_RAID_RAID5 && a.type != NEL_RAID_RAID01)
            refuse("final move: a " + std::string(raidTypeText(a.type)) + " has no last sectors to move");
        if (total != a.memberSize)
            refuse("final move: total length " + num(total) + " is not the member size " + num(a.memberSize) + " of " + arr);
        if (!migrationPending(a)) refuse("final move: no migration is pending on " + arr);
        const ArrayMember& r = *m.member;
        if (sector < r.first || sector - r.first > r.size || r.size - (sector - r.first) < kTailSectors)
            refuse("final move: sectors " + num(sector) + " to " + num(sector + kTailSectors) + " leave " +
                   regionText(disks[size_t(r.disk)], key.slot));
        for (unsigned p = 0; p < a.memberCount; ++p) memberDisk(disks, a, p);
        const uint64_t s0 = dataEnd(a, disks);
        if (s0 > a.capacity || a.capacity - s0 < kTailSectors)
            refuse("final move: logical sectors " + num(s0) + " to " + num(s0 + kTailSectors) + " leave " + arr + " of " +
                   num(a.capacity) + " sectors");
        const ArrayMember& first = a.members[0];
        const DiskView& d0 = disks[size_t(first.disk)];
        DriverRecord rec = readDriverRecord(d0);
        SlotRecord& s = rec.slots[first.slot];
        if (!apply) return;
        ++counts_.finalMoves;
        // Once moved, the copy may be overwritten: a repeat moves nothing.
        if (s.finalMoved && s.frontierArray == a.id()) return;
        // The parked copy is read before anything is written: the data of
        // the top rows that the steps held back may land on it.
        std::vector<uint8_t> buf(kTailSectors * kSectorBytes);
        disks[size_t(r.disk)].io->read(sector, kTailSectors, buf.data());
        const uint64_t top = topOfMembers(a);
        moveSourceData(disks, a, top, a.memberSize);
        ArrayIo(a, disks).write(s0, kTailSectors, buf.data());
        makeConsistent(disks, a, top, a.memberSize);
        s.finalMoved = true;
        s.frontierArray = a.id();
        writeDriverRecord(d0, rec);
    });
}

// ---------------------------------------------------------------------------
// 0x17 replacement copy step

namespace {

struct PairImages {
    std::array<uint8_t, kNelMetaImageSize> source, target;
};

// The first two virtual-device ids of an image (0 for a slot not in use).
std::pair<uint32_t, uint32_t> firstIds(const std::array<uint8_t, kNelMetaImageSize>& image)
{
    NelMetaConstImage img(image);
    auto id = [&](unsigned s) { return img.slotInUse(s) && img.entry(s).inUse() ? img.entry(s).vdId() : 0u; };
    return {id(0), id(1)};
}

}  // namespace

bool replacementPartners(const DiskView& source, const DiskView& target)
{
    if (!source.hasImage || !target.hasImage || !source.usable || !target.usable) return false;
    if (source.controller != target.controller || source.driverId == target.driverId) return false;
    PairImages p{source.image, target.image};
    NelMetaPrepare(p.source);
    NelMetaPrepare(p.target);
    NelMetaConstImage s(p.source), t(p.target);
    if (!s.hasSignature() || !t.hasSignature() || s.headerVersion() != 3 || t.headerVersion() != 3) return false;
    if (s.headerFlags() & NelMetaBits::HeaderNoArray || t.headerFlags() & NelMetaBits::HeaderNoArray) return false;
    if (s.role() != NelMetaBits::RoleSource || t.role() != NelMetaBits::RoleTarget) return false;
    return firstIds(p.source) == firstIds(p.target) && firstIds(p.source) != std::pair<uint32_t, uint32_t>{0, 0};
}

std::string ArrayRuntime::replaceStep(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply)
{
    return carryOut([&] {
        if (pl[1] != 0 || pl[6] != 0 || getU16(pl + 20) != 0 || getU32(pl + 22) != 0)
            refuse("replacement step: reserved bytes not 0");
        const RegionKey src{ctrl, getU16(pl + 2), pl[4]}, dst{ctrl, getU16(pl + 7), pl[9]};
        const uint64_t offset = getU64(pl + 10), count = getU16(pl + 18);
        const DiskView& sd = usableDisk(disks, ctrl, src.driverId, "replacement source");
        const DiskView& td = usableDisk(disks, ctrl, dst.driverId, "replacement target");
        if (src.driverId == dst.driverId) refuse("replacement step: source and target are the same disk");
        if (!replacementPartners(sd, td))
            refuse("replacement step: disks " + sd.serial + " and " + td.serial + " are no replacement pair");
        std::array<uint8_t, kNelMetaImageSize> si, ti;
        if (!entryOf(sd, src.slot, &si)) refuse("replacement source: " + regionText(sd, src.slot) + " holds no entry");
        if (!entryOf(td, dst.slot, &ti)) refuse("replacement target: " + regionText(td, dst.slot) + " holds no entry");
        const NelMetaConstEntry se = NelMetaConstImage(si).entry(src.slot), te = NelMetaConstImage(ti).entry(dst.slot);
        RunningReplacement* run = findRunning(
            replacements_, [&](const RunningReplacement& x) { return x.source == src && x.target == dst; });
        if (offset == kAllBits && count == 0) {
            if (!apply) return;
            DriverRecord rec = readDriverRecord(sd);
            SlotRecord& s = rec.slots[src.slot];
            if (run) {
                s.hasReplacement = true;
                s.replacement = run->next;
                s.replacementTarget = dst.driverId;
                s.replacementTargetSlot = dst.slot;
            }
            writeDriverRecord(sd, rec);
            ++counts_.replaceCheckpoints;
            return;
        }
        if (count == 0) refuse("replacement step of 0 sectors at " + num(offset));
        for (const auto& [e, what] : {std::pair{se, "source"}, std::pair{te, "target"}})
            if (offset > e.size() || count > e.size() - offset)
                refuse("replacement step: sectors " + num(offset) + " to " + num(offset + count) + " leave the " + what +
                       " region of " + num(e.size()) + " sectors");
        if (te.firstSector() + te.size() > td.sectors) refuse("replacement target: its region leaves the disk");
        if (!apply) return;
        std::vector<uint8_t> buf(size_t(count) * kSectorBytes);
        sd.io->read(se.firstSector() + offset, count, buf.data());
        td.io->write(te.firstSector() + offset, count, buf.data());
        if (!run) {
            replacements_.push_back({src, dst, 0, 0});
            run = &replacements_.back();
        }
        run->next = offset + count;
        ++run->steps;
        ++counts_.replaceSteps;
    });
}

void ArrayRuntime::entriesReplaced(int ctrl, uint16_t driverId, unsigned mask)
{
    for (uint8_t slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        if (!(mask & (1u << slot))) continue;
        const RegionKey k{ctrl, driverId, slot};
        std::erase_if(replacements_, [&](const RunningReplacement& r) { return r.source == k || r.target == k; });
    }
}

// ---------------------------------------------------------------------------
// Status

json ArrayRuntime::stepsJson(const std::vector<DiskView>& disks) const
{
    auto region = [&](const RegionKey& k) {
        json j = {{"controller", k.controller}, {"driverId", k.driverId}, {"slot", k.slot}};
        const int i = viewIndex(disks, k.controller, k.driverId);
        if (i >= 0) j["serial"] = disks[size_t(i)].serial;
        return j;
    };
    json out;
    out["synchronisations"] = json::array();
    for (const RunningSync& s : syncs_)
        out["synchronisations"].push_back({{"target", region(s.target)}, {"next", s.next}, {"steps", s.steps}});
    out["migrations"] = json::array();
    for (const RunningMigration& m : migrations_)
        out["migrations"].push_back({{"source", region(m.source)}, {"next", m.next}, {"steps", m.steps}});
    out["replacements"] = json::array();
    for (const RunningReplacement& r : replacements_)
        out["replacements"].push_back(
            {{"source", region(r.source)}, {"target", region(r.target)}, {"next", r.next}, {"steps", r.steps}});
    out["counts"] = {{"syncSteps", counts_.syncSteps},
                     {"syncStops", counts_.syncStops},
                     {"syncFinishes", counts_.syncFinishes},
                     {"syncCheckpoints", counts_.syncCheckpoints},
                     {"marked", counts_.marked},
                     {"migrationSteps", counts_.migrationSteps},
                     {"migrationStops", counts_.migrationStops},
                     {"migrationCheckpoints", counts_.migrationCheckpoints},
                     {"finalMoves", counts_.finalMoves},
                     {"replaceSteps", counts_.replaceSteps},
                     {"replaceCheckpoints", counts_.replaceCheckpoints}};
    // The records on the disks: what a restart of the daemon keeps.
    out["records"] = json::array();
    for (const DiskView& d : disks) {
        if (!d.usable || !d.io) continue;
        DriverRecord rec;
        try {
            rec = readDriverRecord(d);
        } catch (const std::exception&) {
            continue;
        }
        for (unsigned slot = 0; slot < 2; ++slot) {
            const SlotRecord& s = rec.slots[slot];
            if (!s.hasSync && !s.hasMigration && !s.hasFrontier && !s.finalMoved && !s.hasReplacement) continue;
            json j = {{"serial", d.serial}, {"driverId", d.driverId}, {"slot", slot}};
            j["syncCheckpoint"] = s.hasSync ? json(s.sync) : json(nullptr);
            j["migrationCheckpoint"] = s.hasMigration ? json(s.migration) : json(nullptr);
            j["frontier"] = s.hasFrontier ? json(s.frontier) : json(nullptr);
            if (s.hasFrontier || s.finalMoved) j["frontierArray"] = s.frontierArray;
            j["finalMoved"] = s.finalMoved;
            if (s.hasReplacement)
                j["replacement"] = {{"position", s.replacement},
                                    {"targetDriverId", s.replacementTarget},
                                    {"targetSlot", s.replacementTargetSlot}};
            else
                j["replacement"] = nullptr;
            out["records"].push_back(j);
        }
    }
    return out;
}

}  // namespace zem::sim
