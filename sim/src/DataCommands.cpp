/*
 * Answers JSON commands that list arrays, write, verify and hash sectors, or compare redundancy,
 * and carries out the driver opcodes for region pairing and sector copies. Both sides work on the
 * caller's vector of DiskView, and arrays are found afresh from it for each JSON command that
 * needs them. A data command resolves its fields to a Target, turns that into a bounded Space and
 * hands it to the pattern or hash routines. JSON errors are thrown as SimError, while the opcode
 * side returns a text that is empty on success. The two sides share pairings_, which the pairing
 * opcode fills and the "arrays" command reports.
 */
#include "DataCommands.h"

#include "State.h"
#include "ZemDriverProto.h"

#include <algorithm>
#include <cstring>

namespace zem::sim {

using nlohmann::json;
using namespace zem::proto;

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// 0x51 and 0x52 name a disk by one word: bits 0..7 the controller packet id,
// bits 16..31 the driver id.
uint16_t wordDisk(uint32_t w) { return uint16_t(w >> 16); }

// Driver ids are looked up per controller, so both must match. The result points into the vector
// and is good only while the vector is not resized; null means no such disk.
DiskView* diskOf(std::vector<DiskView>& disks, int ctrl, uint16_t driverId)
{
    for (DiskView& d : disks)
        if (d.controller == ctrl && d.driverId == driverId) return &d;
    return nullptr;
}

// The region an entry slot names on a disk, from its image as the driver
// holds it; 255 is the whole disk. False when the slot is not in use.
bool regionOf(const DiskView& d, uint8_t entry, uint64_t* first, uint64_t* size)
{
    // The whole disk needs no metadata image, so this case comes before the image checks. 255
    // would otherwise fail the slot range check below.
    if (entry == kEntryWholeDisk) {
        *first = 0;
        *size = d.sectors;
        return true;
    }
    if (!d.hasImage || entry >= kNelMetaEntrySlots) return false;
    // NelMetaPrepare is run on a copy, so the image in the const view stays exactly as the driver
    // holds it.
    std::array<uint8_t, kNelMetaImageSize> copy = d.image;
    NelMetaPrepare(copy);
    NelMetaConstImage img(copy);
    // On false neither output has been written, so callers must not use them then.
    if (!img.hasSignature() || !img.slotInUse(entry)) return false;
    *first = img.entry(entry).firstSector();
    *size = img.entry(entry).size();
    return true;
}

json memberJson(const Array& a, const ArrayMember& m, const std::vector<DiskView>& disks)
{
    json j = {{"place", m.place}, {"position", m.position}, {"vdId", m.vdId}, {"present", m.present()}};
    if (m.present()) {
        // m.disk is an index into the vector the arrays were found in, so the same vector must be
        // passed here, with its order unchanged. It is used only for a present member.
        const DiskView& d = disks[size_t(m.disk)];
        j["serial"] = d.serial;
        j["driverId"] = d.driverId;
        j["slot"] = m.slot;
        j["firstSector"] = m.first;
        j["size"] = m.size;
        j["sourceMark"] = m.sourceMark;
        j["outOfDate"] = m.stale;
    }
    // In a mirror, places 0 and 1 are the two working copies and places from 2 up are reported as
    // spares. Other array types never report one.
    j["spare"] = a.type == NEL_RAID_MIRROR && m.place >= 2;
    return j;
}

json arrayJson(const Array& a, const std::vector<DiskView>& disks)
{
    json j = {{"id", a.id()},
              {"name", a.name},
              {"controller", a.controller},
              {"type", a.type},
              {"typeText", raidTypeText(a.type)},
              {"memberCount", a.memberCount},
              {"memberIds", a.memberIds},
              {"memberSize", a.memberSize},
              {"capacity", a.capacity},
              {"arrayState", a.arrayState},
              {"migrationPending", (a.arrayState & NelMetaBits::ArrayMigrationPending) != 0},
              {"missing", a.missing()}};
    if (NelMetaIsStriped(a.type)) j["blockSectors"] = a.blockSectors;
    if (a.type == NEL_RAID_RAID5) {
        j["layoutOption"] = a.layoutOption;
        j["layoutText"] = layoutOptionText(a.layoutOption);
        j["parityTrusted"] = a.parityTrusted;
    }
    // An empty problem text means readable. The array is still listed when it cannot be read, with
    // the reason under "problem".
    std::string problem = ArrayIo(a, disks).readProblem();
    j["readable"] = problem.empty();
    if (!problem.empty()) j["problem"] = problem;
    j["members"] = json::array();
    for (const ArrayMember& m : a.members) j["members"].push_back(memberJson(a, m, disks));
    return j;
}

json regionJson(const RegionRef& r, const std::vector<DiskView>& disks, int ctrl)
{
    // The reference itself is reported in every case. Serial and extent are looked up at the time
    // of the report and left out while the disk is not plugged or the slot is not in use, which a
    // pairing allows.
    json j = {{"packetId", r.packetId}, {"driverId", r.driverId}, {"entry", r.entry}};
    for (const DiskView& d : disks) {
        if (d.controller != ctrl || d.driverId != r.driverId) continue;
        j["serial"] = d.serial;
        uint64_t first = 0, size = 0;
        if (regionOf(d, r.entry, &first, &size)) {
            j["firstSector"] = first;
            j["size"] = size;
        }
    }
    return j;
}

// What a data command works on: a disk (or a range of it) or an array.
struct Target {
    // Points into the caller's vector of disks. It stays null when the target is an array, and
    // spaceFrom chooses its branch by that.
    const DiskView* disk = nullptr;
    uint64_t diskFirst = 0, diskCount = 0;  // the disk's range
    std::vector<Array> arrays;              // keeps the array alive
    // Points into `arrays`, so that vector must not change once this is set. Moving a Target keeps
    // the elements where they are, but a copy would still point into the original's vector.
    const Array* array = nullptr;
};

bool hasAny(const json& r, std::initializer_list<const char*> keys)
{
    return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return r.contains(k); });
}

// Finds exactly one array and stores both the list and the pointer in t. The returned reference
// lives only as long as t.
const Array& arrayFrom(Target& t, std::vector<DiskView>& disks, const json& r)
{
    t.arrays = findArrays(disks);
    const int given = int(r.contains("array")) + int(r.contains("arrayName")) + int(r.contains("arraySerial"));
    if (given != 1) throw SimError("name the array by one of \"array\" (its id), \"arrayName\" or \"arraySerial\"");
    std::vector<const Array*> hits;
    std::string what;
    if (r.contains("array")) {
        const uint64_t id = getUnsigned(r, "array", 0xFFFFFFFF);
        what = "with id " + num(id);
        for (const Array& a : t.arrays)
            if (a.id() == id) hits.push_back(&a);
    } else if (r.contains("arrayName")) {
        const std::string name = getText(r, "arrayName", kNelMetaNameSize);
        what = "named \"" + name + "\"";
        for (const Array& a : t.arrays)
            if (a.name == name) hits.push_back(&a);
    } else {
        const std::string serial = getText(r, "arraySerial", 64);
        // Whether "slot" was given is kept apart from its value, because slot 0 is a valid choice
        // and also the default.
        const bool bySlot = r.contains("slot");
        const unsigned slot = unsigned(getUnsigned(r, "slot", kNelMetaEntrySlots - 1, 0));
        what = "with a member on disk " + serial + (bySlot ? " slot " + num(slot) : std::string());
        // The break after a hit keeps an array with two members on the same disk from being
        // counted twice, which would wrongly look ambiguous below.
        for (const Array& a : t.arrays)
            for (const ArrayMember& m : a.members)
                if (m.present() && disks[size_t(m.disk)].serial == serial && (!bySlot || m.slot == slot)) {
                    hits.push_back(&a);
                    break;
                }
    }
    if (hits.empty()) throw SimError("no array " + what);
    // Names can repeat, and one disk can hold members of two arrays. With slot 0 in one array and
    // slot 1 in another, the serial alone gives two hits and is refused, while adding slot 1
    // leaves one.
    if (hits.size() > 1) throw SimError("several arrays " + what + "; name one by its id");
    t.array = hits.front();
    return *t.array;
}

Target targetFrom(std::vector<DiskView>& disks, const json& r)
{
    Target t;
    const bool disk = hasAny(r, {"serial", "driverId"});
    const bool array = hasAny(r, {"array", "arrayName", "arraySerial"});
    // Equal flags cover both mistakes: neither kind of target named, and both named at once.
    if (disk == array) throw SimError("name a disk (\"serial\" or \"driverId\") or an array (\"array\", \"arrayName\" or \"arraySerial\")");
    if (array) {
        arrayFrom(t, disks, r);
        return t;
    }
    if (r.contains("serial") && r.contains("driverId")) throw SimError("name the disk by \"serial\" or \"driverId\"");
    for (const DiskView& d : disks) {
        if (r.contains("serial") ? d.serial == getText(r, "serial", 64)
                                 : d.driverId == getUnsigned(r, "driverId", 0xFFFF)) {
            t.disk = &d;
            break;
        }
    }
    if (!t.disk) throw SimError("no such disk plugged");
    t.diskFirst = 0;
    t.diskCount = t.disk->sectors;
    // Without a slot the range is the whole disk; with one it shrinks to that entry's region. The
    // limit on the value keeps 255 out, so the whole disk is chosen by leaving "slot" out.
    if (r.contains("slot")) {
        const uint8_t slot = uint8_t(getUnsigned(r, "slot", kNelMetaEntrySlots - 1));
        if (!regionOf(*t.disk, slot, &t.diskFirst, &t.diskCount))
            throw SimError("disk " + t.disk->serial + " has no entry in slot " + num(slot));
    }
    return t;
}

// The space a data command reads or writes.
struct Space {
    std::unique_ptr<SectorSpace> space;
    uint64_t first = 0, count = 0;
};

// Builds the sector space for a target and checks the requested range against it. The space refers
// to data held by t and disks, so both must outlive it.
Space spaceFrom(Target& t, std::vector<DiskView>& disks, const json& r, bool write)
{
    Space s;
    if (t.disk) {
        s.space = std::make_unique<DiskSpace>(*t.disk, t.diskFirst, t.diskCount);
        if (!t.disk->usable) throw SimError("disk " + t.disk->serial + " has failed");
    } else {
        auto io = std::make_unique<ArrayIo>(*t.array, disks);
        // Reading and writing are asked about separately, since an array may allow one and not the
        // other.
        std::string why = write ? io->writeProblem() : io->readProblem();
        if (!why.empty()) throw SimError("array " + num(t.array->id()) + ": " + why);
        s.space = std::move(io);
    }
    const uint64_t total = s.space->sectors();
    s.first = getUnsigned(r, "first", UINT64_MAX, 0);
    // "first" and "count" are measured within the space, not on the raw disk. A start equal to the
    // total is accepted and leaves a count of 0.
    if (s.first > total) throw SimError("first: beyond the " + num(total) + " sectors");
    s.count = getUnsigned(r, "count", UINT64_MAX, total - s.first);
    // Comparing with the remainder avoids the overflow that first + count could have. With 1000
    // sectors and first 400, the default count is 600 and 601 is refused.
    if (s.count > total - s.first) throw SimError("count: beyond the " + num(total) + " sectors");
    return s;
}

const std::initializer_list<const char*> kTargetKeys = {"cmd",         "serial", "driverId", "array", "arrayName",
                                                         "arraySerial", "slot",   "first",    "count", "seed"};

}  // namespace

// These names must match the branches of dataCommand; one added only here would end in its
// "unknown command" error.
bool ArrayRuntime::isDataCommand(const std::string& cmd)
{
    return cmd == "arrays" || cmd == "write-pattern" || cmd == "read-pattern" || cmd == "hash" ||
           cmd == "check-mirror" || cmd == "check-parity";
}

json ArrayRuntime::dataCommand(std::vector<DiskView>& disks, const json& r)
{
    const std::string cmd = getText(r, "cmd", 64);
    json out = json::object();
    if (cmd == "arrays") {
        checkKeys(r, {"cmd"}, cmd.c_str());
        std::vector<std::string> notes;
        out["arrays"] = json::array();
        // findArrays also fills the notes here, so they must be put in the reply after this loop.
        for (const Array& a : findArrays(disks, &notes)) out["arrays"].push_back(arrayJson(a, disks));
        out["notes"] = notes;
        out["pairings"] = json::array();
        for (const Pairing& p : pairings_)
            out["pairings"].push_back({{"controller", p.controller},
                                       {"source", regionJson(p.source, disks, p.controller)},
                                       {"target", regionJson(p.target, disks, p.controller)}});
        return out;
    }
    if (cmd == "write-pattern" || cmd == "read-pattern" || cmd == "hash") {
        checkKeys(r, kTargetKeys, cmd.c_str());
        // The three commands share one key list that includes "seed", so hash has to refuse it
        // separately.
        if (cmd == "hash" && r.contains("seed")) throw SimError("hash: unknown field \"seed\"");
        // An id or name already settles the array, so a slot would have nothing left to narrow.
        if (r.contains("slot") && hasAny(r, {"array", "arrayName"}))
            throw SimError(cmd + ": \"slot\" names a disk's region or, with \"arraySerial\", the member");
        Target t = targetFrom(disks, r);
        Space s = spaceFrom(t, disks, r, cmd == "write-pattern");
        out["sectors"] = s.count;
        if (cmd == "hash") {
            out["hash"] = hashSpace(*s.space, s.first, s.count);
            return out;
        }
        const uint64_t seed = getUnsigned(r, "seed", UINT64_MAX);
        if (cmd == "write-pattern") {
            writePattern(*s.space, seed, s.first, s.count);
            return out;
        }
        PatternCheck c = checkPattern(*s.space, seed, s.first, s.count);
        out["mismatches"] = c.mismatches;
        // A negative position means no mismatch and is sent as null, because 0 is a real sector
        // number.
        out["firstMismatch"] = c.firstMismatch < 0 ? json(nullptr) : json(c.firstMismatch);
        out["match"] = c.mismatches == 0;
        return out;
    }
    if (cmd == "check-mirror" || cmd == "check-parity") {
        checkKeys(r, {"cmd", "array", "arrayName", "arraySerial", "slot"}, cmd.c_str());
        Target t;
        const Array& a = arrayFrom(t, disks, r);
        out["id"] = a.id();
        if (cmd == "check-mirror") {
            // The mirror is compared pair by pair, and each pair names its two members, so a reply
            // can show which copy differs when there are more than two.
            MirrorCheck c = checkMirror(a, disks);
            out["sectors"] = c.sectors;
            out["equal"] = c.equal();
            out["pairs"] = json::array();
            for (const auto& p : c.pairs)
                out["pairs"].push_back({{"members", {p.a, p.b}},
                                        {"compared", p.compared},
                                        {"equal", p.equal},
                                        {"firstDifference", p.firstDifference < 0 ? json(nullptr) : json(p.firstDifference)}});
            return out;
        }
        ParityCheck c = checkParity(a, disks);
        out["rows"] = c.rows;
        out["badRows"] = c.badRows;
        out["firstBadRow"] = c.firstBadRow < 0 ? json(nullptr) : json(c.firstBadRow);
        out["consistent"] = c.consistent();
        return out;
    }
    throw SimError("unknown command \"" + cmd + "\"");
}

// ---------------------------------------------------------------------------
// Driver opcodes

std::string ArrayRuntime::driverOpcode(std::vector<DiskView>& disks, int ctrl, uint8_t opcode, uint8_t* pl,
                                       uint32_t plen, bool apply)
{
    // The length is checked before the payload is passed on, because the handlers read at fixed
    // offsets without knowing plen. A non-empty result is the reason for refusal.
    switch (opcode) {
    case kOpPairRegions:
        if (plen != kLenPairRegions) return "payload length " + num(plen) + " for a region pairing";
        return pairRegions(disks, ctrl, pl, apply);
    case kOpCopySectors:
        if (plen != kLenCopySectors) return "payload length " + num(plen) + " for a sector copy";
        return copySectors(disks, ctrl, pl, apply);
    case kOpSyncStep:
    case kOpMarkSynchronised:
    case kOpSyncCheckpoint:
    case kOpMigrationStep:
    case kOpMigrationCheckpoint:
    case kOpFinishMigration:
    case kOpReplaceStep:
        // These opcodes take their expected length from fixedPayloadLength, so the check is
        // written once for the whole group.
        if (plen != fixedPayloadLength(opcode)) return "payload length " + num(plen) + " for opcode " + num(opcode);
        switch (opcode) {
        case kOpSyncStep: return syncStep(disks, ctrl, pl, apply);
        case kOpMarkSynchronised: return markSynchronised(disks, ctrl, pl, apply);
        case kOpMigrationStep: return migrationStep(disks, ctrl, pl, apply);
        case kOpFinishMigration: return finishMigration(disks, ctrl, pl, apply);
        case kOpReplaceStep: return replaceStep(disks, ctrl, pl, apply);
        // Only the two checkpoint opcodes get here, and they share a handler, which is why the
        // opcode is passed along.
        default: return checkpoint(disks, ctrl, opcode, pl, apply);
        }
    default:
        return "opcode " + num(opcode) + " is not the array engine's";
    }
}

// The payload is two 6-byte references, source then target: packet id, a zero byte, the driver id
// in two bytes, the entry, a zero byte. Both are checked in full before pairings_ is touched.
std::string ArrayRuntime::pairRegions(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply)
{
    RegionRef refs[2];
    for (int i = 0; i < 2; ++i) {
        const uint8_t* r = pl + 6 * i;
        const char* which = i == 0 ? "source" : "target";
        if (r[1] != 0 || r[5] != 0) return std::string(which) + " reference: reserved bytes not 0";
        refs[i] = {r[0], getU16(r + 2), r[4]};
        if (refs[i].entry != kEntryWholeDisk && refs[i].entry >= kNelMetaEntrySlots)
            return std::string(which) + ": entry index " + num(refs[i].entry) + " (0, 1 or 255)";
        const DiskView* d = diskOf(disks, ctrl, refs[i].driverId);
        if (!d) return std::string(which) + ": unknown disk " + num(refs[i].driverId);
        if (!d->usable) return std::string(which) + ": disk " + d->serial + " has failed";
    }
    // With apply false the call is only a check: the same refusals, but no pairing recorded.
    if (!apply) return {};
    // The entries named need not exist yet: a creation queues the pairing
    // before the metadata write of the same batch. A newer pairing of the
    // same target replaces the older.
    std::erase_if(pairings_, [&](const Pairing& p) {
        return p.controller == ctrl && p.target.driverId == refs[1].driverId && p.target.entry == refs[1].entry;
    });
    pairings_.push_back({ctrl, refs[0], refs[1]});
    // New pairings go at the end, so the front is the oldest. The list is held to 256 by dropping
    // that one.
    if (pairings_.size() > 256) pairings_.erase(pairings_.begin());
    return {};
}

std::string ArrayRuntime::copySectors(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply)
{
    // The count is a single byte, so one command copies 1 to 255 sectors.
    const uint32_t count = pl[0];
    if (count == 0) return "sector copy of 0 sectors";
    if (pl[1] != 0) return "sector copy: byte 1 not 0";
    struct End {
        const char* which;
        uint32_t word;
        uint64_t sector;
        // Each end is a disk word, a reserved word and a 64-bit sector: the source at bytes 2, 6
        // and 10, the target at 18, 22 and 26. The payload must therefore hold at least 34 bytes.
        DiskView* disk = nullptr;
    } ends[2] = {{"source", getU32(pl + 2), getU64(pl + 10)}, {"target", getU32(pl + 18), getU64(pl + 26)}};
    if (getU32(pl + 6) != 0 || getU32(pl + 22) != 0) return "sector copy: reserved words not 0";
    for (End& e : ends) {
        if ((e.word & 0xFF00u) != 0) return std::string(e.which) + " address: bits 8 to 15 not 0";
        e.disk = diskOf(disks, ctrl, wordDisk(e.word));
        if (!e.disk) return std::string(e.which) + ": unknown disk " + num(wordDisk(e.word));
        if (!e.disk->usable || !e.disk->io) return std::string(e.which) + ": disk " + e.disk->serial + " has failed";
        // The first test ensures that the subtraction cannot wrap. On a disk of 1000 sectors, a
        // copy of 4 from sector 996 fits, while 5 is refused.
        if (e.sector >= e.disk->sectors || count > e.disk->sectors - e.sector)
            return std::string(e.which) + ": sectors " + num(e.sector) + " to " + num(e.sector + count) +
                   " leave disk " + e.disk->serial;
    }
    if (!apply) return {};
    try {
        // All sectors are read into the buffer before any is written, so the two ranges may
        // overlap on one disk, and a failed read leaves the target untouched.
        std::vector<uint8_t> buf(size_t(count) * kSectorBytes);
        ends[0].disk->io->read(ends[0].sector, count, buf.data());
        ends[1].disk->io->write(ends[1].sector, count, buf.data());
    } catch (const std::exception& e) {
        // I/O exceptions are turned into the returned text, so the caller sees them the same way
        // as a refused payload.
        return std::string("sector copy: ") + e.what();
    }
    return {};
}

}  // namespace zem::sim
