// The tool's metadata commands: a disk's image dumped decoded, raw and
// corrupt images, images of the older versions and ready-made arrays.
// They write the disks behind the driver's back, as a disk prepared on
// another machine would arrive; the library sees them at its next scan.
#include "Control.h"
#include "Driver.h"
#include "NelMetaLayout.h"
#include "NelMetaOldImages.h"
#include "NelMetaImage.h"
#include "ZemDriverProto.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

namespace zem::sim {

std::vector<uint8_t> parseHex(const std::string& s);  // Control.cpp

namespace {

using Image = std::array<uint8_t, kImageBytes>;

// Writes two lowercase digits a byte, high half first, so 0x3C becomes "3c".
std::string toHex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// Derives the id from the same identify reply the simulated disk gives, so ids written into images
// here agree with those computed from the disk's identify data. The trailer is not part of the id
// and is discarded.
uint32_t diskIdOf(const Disk& d)
{
    uint8_t id[proto::kIdReplySize];
    uint16_t trailer = 0;
    identifyReply(d, id, &trailer);
    return NelMetaDiskId(std::span<const uint8_t, kNelIdentifySize>(id, kNelIdentifySize));
}

// Accepts a name or a plain number. Several names share a type: "raid0" and "stripe" are one, and
// so are "raid10" and "raid01". A string that is not in the table goes on to getUnsigned like a
// number would.
uint8_t raidTypeFrom(const json& v)
{
    if (v.is_string()) {
        static const std::pair<const char*, uint8_t> names[] = {
            {"stripe", NEL_RAID_STRIPE}, {"raid0", NEL_RAID_STRIPE}, {"mirror", NEL_RAID_MIRROR},
            {"raid1", NEL_RAID_MIRROR},  {"raid5", NEL_RAID_RAID5},  {"span", NEL_RAID_SPAN},
            {"raid01", NEL_RAID_RAID01}, {"raid10", NEL_RAID_RAID01}};
        for (auto& [name, type] : names)
            if (v.get<std::string>() == name) return type;
    }
    // getUnsigned looks a value up by key, so the bare value is wrapped in an object to get the
    // same range check as other fields.
    json wrap = {{"type", v}};
    return uint8_t(getUnsigned(wrap, "type", 255));
}

// The reverse of raidTypeFrom for output. Aliases collapse to one name, so an array requested as
// "raid0" is reported as "stripe".
const char* typeName(uint8_t t)
{
    switch (t) {
    case NEL_RAID_STRIPE: return "stripe";
    case NEL_RAID_MIRROR: return "mirror";
    case NEL_RAID_RAID5: return "raid5";
    case NEL_RAID_SPAN: return "span";
    case NEL_RAID_RAID01: return "raid01";
    default: return "other";
    }
}

// A name as the disk holds it, readable: other bytes than printable ASCII
// are shown as \xNN.
std::string printable(const std::string& s)
{
    std::string out;
    // The unsigned type matters: as a negative char, byte 0xFF would be widened before formatting
    // and no longer print as two digits.
    for (unsigned char c : s) {
        // The backslash is escaped too, as \x5C, so a name that really contains the text \x41
        // cannot be confused with an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(char(c));
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

// "slot" is where the entry was found and "slotNumber" is what the entry says of itself; the two
// differ after the "slot" corruption. The raw raidType stands beside the readable type because
// typeName folds unknown values into "other".
json entryJson(NelMetaConstEntry e, unsigned slot)
{
    json j = {{"slot", slot},
              {"magic", e.magic()},
              {"slotNumber", e.slotNumber()},
              {"vdId", e.vdId()},
              {"firstSector", e.firstSector()},
              {"endSector", e.endSector()},
              {"size", e.size()},
              {"entryState", e.entryState()},
              {"standalone", e.standalone()},
              {"sourceMark", e.sourceMark()},
              {"vdName", printable(e.vdName())},
              {"replacePosition", e.replacePosition()},
              {"raidType", e.raidType()},
              {"type", typeName(e.raidType())},
              {"memberCount", e.memberCount()},
              {"arrayState", e.arrayState()},
              {"blockSectors", e.blockSectors()},
              {"layoutOption", e.layoutOption()},
              {"position", e.position()},
              {"phaseByte", e.phaseByte()},
              {"migrationPosition", e.migrationPosition()},
              {"syncPosition", e.syncPosition()},
              {"memberSize", e.memberSize()},
              {"arrayName", printable(e.arrayName())}};
    j["memberIds"] = json::array();
    // Lists the full member table, not just the first memberCount ids, so leftovers behind the
    // last member show up as well.
    for (unsigned i = 0; i < kNelMetaMaxMembers; ++i) j["memberIds"].push_back(e.memberId(i));
    return j;
}

// Decodes the stored bytes through read-only views, so the image is left as it was. The capacity
// is the disk's size in sectors, against which NelMetaInspect judges the image. Header and entry
// fields come straight from the bytes even when the verdict is bad, which lets a damaged image
// still be examined.
json imageJson(const Image& image, uint64_t capacity)
{
    NelMetaConstBytes bytes(image.data(), kImageBytes);
    NelMetaConstImage img(bytes);
    NelMetaVerdict v = NelMetaInspect(bytes, capacity);
    NelMetaIntegrity in = NelMetaVerify(bytes);
    json j;
    j["hex"] = toHex(image.data(), image.size());
    j["verdict"] = {{"hasMetadata", v.state.hasMetadata},
                    {"converted", v.state.converted},
                    {"conversion", NelMetaErrorText(v.state.conversion)},
                    {"ok", v.ok()},
                    {"error", NelMetaErrorText(v.finding.error)},
                    {"slot", v.finding.slot}};
    j["integrity"] = {{"allGood", in.allGood()}, {"headerMagic", in.headerMagic}, {"headerChecksum", in.headerChecksum}};
    j["signature"] = img.signature();
    j["signatureVersion"] = img.signatureVersion();
    j["header"] = {{"magic", img.headerMagic()},   {"version", img.headerVersion()}, {"entryCount", img.entryCount()},
                   {"entryMask", img.entryMask()}, {"diskId", img.diskId()},         {"flags", img.headerFlags()},
                   {"origin", img.origin()},       {"replacePosition", img.replacePosition()}};
    j["entries"] = json::array();
    // Unused slots are left out, so an entry's index in the list can differ from its slot number.
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot)
        if (img.slotInUse(slot)) j["entries"].push_back(entryJson(img.entry(slot), slot));
    return j;
}

// Damages an image the way a named fault of a disk would; true when the
// checksums are to be sealed again afterwards.
bool corrupt(Image& image, const std::string& kind, uint64_t capacity)
{
    // A view over the caller's array: the setters below change the image in place.
    NelMetaImage img(NelMetaBytes(image.data(), kImageBytes));
    if (kind == "signature") {
        img.setSignature(0);
        return false;
    }
    if (kind == "header-checksum") {
        // XOR with a nonzero value cannot give the old checksum back, so the result is sure to
        // differ: 0x3C becomes 0x66. Returning false keeps it from being sealed over.
        img.setHeaderChecksum(uint8_t(img.headerChecksum() ^ 0x5A));
        return false;
    }
    if (kind == "count") {
        // Picks a count that disagrees with the two low mask bits: mask 3 holds two entries and
        // gets count 1, while masks 0, 1 and 2 get count 2.
        img.setEntryCount(std::popcount(img.entryMask() & 3u) == 2 ? 1 : 2);
        return true;
    }
    if (kind == "too-many") {
        img.setEntryCount(3);
        return true;
    }
    if (kind == "mask") {
        // Sets a bit above the two that the "count" case looks at, and leaves the entry count
        // alone.
        img.setEntryMask(img.entryMask() | 0x4);
        return true;
    }
    // The remaining kinds damage an entry, so they take the lowest slot in use and fail when there
    // is none.
    int slot = -1;
    for (unsigned s = 0; s < kNelMetaEntrySlots && slot < 0; ++s)
        if (img.slotInUse(s)) slot = int(s);
    if (slot < 0) throw SimError("corrupt " + kind + ": the image holds no entry");
    NelMetaEntry e = img.entry(unsigned(slot));
    // The sectors left for regions once the metadata reserve is taken off the disk.
    const uint64_t usable = capacity - kNelMetaReservedSectors;
    if (kind == "entry-checksum") {
        e.setChecksum(uint8_t(e.checksum() ^ 0x5A));
        return false;
    }
    if (kind == "slot") {
        // Flips between neighbours: the entry in slot 0 claims slot 1 and the other way round.
        e.setSlotNumber(uint8_t(slot ^ 1));
    } else if (kind == "region-empty") {
        // The end is moved along with the size so that the two still agree and the region is wrong
        // only in being empty.
        e.setSize(0);
        e.setEndSector(e.firstSector());
    } else if (kind == "region-end") {
        // Makes the end disagree with start plus size by one sector: start 2048 and size 1000 give
        // 3049 instead of 3048.
        e.setEndSector(e.firstSector() + e.size() + 1);
    } else if (kind == "region-beyond-disk") {
        // Grows the region until it ends one sector past the usable space, with size and end still
        // consistent. With 10000 usable sectors and a start of 2048 the size becomes 7953 and the
        // end 10001.
        e.setSize(usable - e.firstSector() + 1);
        e.setEndSector(e.firstSector() + e.size());
    } else if (kind == "member-count") {
        e.setMemberCount(kNelMetaMaxMembers + 1);
    } else if (kind == "member-position") {
        // Positions count from zero, so the member count is the first value out of range: with two
        // members 0 and 1 are valid and this sets 2.
        e.setPosition(e.memberCount());
    } else if (kind == "block-size") {
        if (!NelMetaIsStriped(e.raidType())) throw SimError("corrupt block-size: the entry is not striped");
        e.setBlockByte(3);
    } else if (kind == "member-size") {
        // One sector more than the entry's own region holds.
        e.setMemberSize(e.size() + 1);
    } else {
        throw SimError("corrupt: signature, header-checksum, entry-checksum, count, too-many, mask, slot, "
                       "region-empty, region-end, region-beyond-disk, member-count, member-position, "
                       "block-size or member-size");
    }
    // The checksums are made good again so that a check gets past them and meets the damaged field
    // itself.
    return true;
}

// Applies the pieces in list order, so a later one overwrites an earlier one where they overlap.
// It works on the caller's copy: if a piece is refused halfway, nothing has reached the disk.
void patch(Image& image, const json& list)
{
    if (!list.is_array()) throw SimError("patch: a list of {offset, hex} is expected");
    for (auto& p : list) {
        checkKeys(p, {"offset", "hex"}, "patch");
        size_t off = size_t(getUnsigned(p, "offset", kImageBytes - 1));
        std::vector<uint8_t> bytes = parseHex(getText(p, "hex", 2 * kImageBytes));
        // The offset is at most kImageBytes - 1, so the subtraction cannot wrap. In an image of
        // 3072 bytes, offset 3070 leaves room for two.
        if (bytes.size() > kImageBytes - off) throw SimError("patch: runs past the image");
        std::copy(bytes.begin(), bytes.end(), image.begin() + std::ptrdiff_t(off));
    }
}

// Writes each disk's image, all of them or none.
void writeAll(DiskStore& store, const std::vector<Disk*>& disks, const std::vector<Image>& images)
{
    // Disks and images are matched by index. On a failure the transaction is rolled back and the
    // same exception passed on, so the caller still reports the real cause.
    store.begin();
    try {
        for (size_t i = 0; i < disks.size(); ++i) store.writeImage(*disks[i], images[i]);
    } catch (...) {
        store.rollback();
        throw;
    }
    store.commit();
}

}  // namespace

// The disks a request lists under "disks" (serials or driver ids), each once.
std::vector<Disk*> ControlHandler::diskList(const json& r, size_t most)
{
    if (!r.contains("disks") || !r["disks"].is_array() || r["disks"].empty() || r["disks"].size() > most)
        throw SimError("disks: a list of 1 to " + std::to_string(most) + " serials or driver ids is expected");
    std::vector<Disk*> out;
    for (auto& x : r["disks"]) {
        // diskRef expects a request object, so each list item is wrapped as one: a string is taken
        // as a serial, anything else as a driver id.
        Disk* d = &diskRef(x.is_string() ? json{{"serial", x}} : json{{"driverId", x}});
        // Comparing the disks found, not the texts given, also catches one disk named once by
        // serial and once by driver id. The order of the list is kept, and write-old-image depends
        // on it.
        if (std::find(out.begin(), out.end(), d) != out.end()) throw SimError("disk " + d->serial + " is named twice");
        out.push_back(d);
    }
    return out;
}

// Metadata commands; false for any other command.
bool ControlHandler::metadata(const std::string& cmd, const json& r, json& out)
{
    if (cmd == "image") {
        checkKeys(r, {"cmd", "serial", "driverId"}, cmd.c_str());
        Disk& d = diskRef(r);
        Image image{};
        sim_.disks.readImage(d, image);
        out = imageJson(image, d.sectors);
        out["serial"] = d.serial;
        out["diskId"] = diskIdOf(d);
        out["imageSector"] = DiskStore::imageSector(d);
        return true;
    }

    // Both commands build an image in memory and write it once at the end. The steps run in a
    // fixed order: starting bytes, corruption, patches, seal. Any error before the write leaves
    // the disk as it was.
    if (cmd == "write-image" || cmd == "clear-image") {
        if (cmd == "clear-image")
            checkKeys(r, {"cmd", "serial", "driverId"}, cmd.c_str());
        else
            checkKeys(r, {"cmd", "serial", "driverId", "hex", "zero", "patch", "seal", "corrupt"}, cmd.c_str());
        Disk& d = diskRef(r);
        Image image{};
        // "zero" wins over "hex". With neither, the disk's present image is the starting point,
        // which makes this an edit in place.
        if (cmd == "clear-image" || getUnsigned(r, "zero", 1, 0)) {
            // all zero: the disk carries no metadata
        } else if (r.contains("hex")) {
            // Shorter than the image: the rest is zero.
            std::vector<uint8_t> bytes = parseHex(getText(r, "hex", 2 * kImageBytes + 64));
            if (bytes.size() > kImageBytes) throw SimError("hex: longer than 3072 bytes");
            std::copy(bytes.begin(), bytes.end(), image.begin());
        } else {
            sim_.disks.readImage(d, image);
        }
        bool seal = false;
        // The damage itself decides whether to seal: a bad checksum must stay bad, a bad field
        // gets good checksums around it.
        if (r.contains("corrupt")) seal = corrupt(image, getText(r, "corrupt", 32), d.sectors);
        if (r.contains("patch")) patch(image, r["patch"]);
        // An explicit "seal" overrides that choice either way. A patch without it leaves the
        // checksums as they are, so they may no longer match the patched bytes.
        if (r.contains("seal")) seal = getUnsigned(r, "seal", 1) != 0;
        if (seal) NelMetaSeal(NelMetaBytes(image.data(), kImageBytes));
        sim_.disks.writeImage(d, image);
        out = imageJson(image, d.sectors);
        // The reply shows how the written image decodes but leaves out its bytes; the "image"
        // command returns those.
        out.erase("hex");
        return true;
    }

    if (cmd == "write-array") {
        checkKeys(r, {"cmd", "type", "disks", "sizeMiB", "blockKiB", "layout", "keepData", "name"}, cmd.c_str());
        std::vector<Disk*> members = diskList(r, kNelMetaMaxMembers);
        if (!r.contains("type")) throw SimError("type: missing");
        NelMetaArrayRequest request;
        request.raidType = raidTypeFrom(r["type"]);
        request.sizeMiB = getUnsigned(r, "sizeMiB", uint64_t(1) << 32, 0);
        request.blockKiB = unsigned(getUnsigned(r, "blockKiB", 1024, 64));
        request.layoutOption = uint8_t(getUnsigned(r, "layout", 3, 0));
        request.keepData = getUnsigned(r, "keepData", 1, 0) != 0;
        std::string name = getText(r, "name", kNelMetaNameSize, "");
        request.name = name;
        // Sized once and not resized afterwards: the entries of `disks` point into these arrays,
        // and a reallocation would leave them dangling.
        std::vector<Image> images(members.size());
        std::vector<NelMetaLayoutDisk> disks;
        for (size_t i = 0; i < members.size(); ++i) {
            // The layout is written into the disks' present images, so they are read first.
            sim_.disks.readImage(*members[i], images[i]);
            disks.push_back({diskIdOf(*members[i]), members[i]->sectors, NelMetaBytes(images[i].data(), kImageBytes)});
        }
        NelMetaLayoutResult res = NelMetaLayArray(request, disks);
        // Only the copies in memory have been touched so far, so a refused layout changes no disk.
        if (!res.ok()) throw SimError(std::string("write-array: ") + NelMetaErrorText(res.error));
        writeAll(sim_.disks, members, images);
        out["type"] = typeName(request.raidType);
        out["capacity"] = res.capacity;
        out["memberSize"] = res.memberSize;
        out["members"] = json::array();
        for (auto& m : res.members)
            out["members"].push_back({{"serial", members[m.disk]->serial},
                                      {"slot", m.slot},
                                      {"position", m.position},
                                      {"vdId", m.vdId},
                                      {"firstSector", m.firstSector},
                                      {"size", m.size}});
        return true;
    }

    if (cmd == "write-old-image") {
        checkKeys(r,
                  {"cmd", "serial", "driverId", "disks", "version", "inUse", "type", "members", "position", "source",
                   "blockExponent", "regionSize", "regionMiB", "diskId", "memberIds", "migrating", "migrationPosition",
                   "layout", "flag8", "flag10"},
                  cmd.c_str());
        // One disk with every field given, or the disks of an old array in
        // member order: positions and member ids then follow from the list.
        std::vector<Disk*> disks;
        if (r.contains("disks")) {
            if (r.contains("serial") || r.contains("driverId") || r.contains("position") || r.contains("diskId") ||
                r.contains("memberIds"))
                throw SimError("with \"disks\" the positions and ids follow from the list");
            disks = diskList(r, kNelMetaMaxMembers);
        } else {
            disks.push_back(&diskRef(r));
        }
        NelMetaOldFields base;
        // The upper limit is 2, so only zero is left to refuse below.
        base.version = uint8_t(getUnsigned(r, "version", 2, 2));
        if (base.version < 1) throw SimError("version: 1 or 2");
        base.inUse = getUnsigned(r, "inUse", 1, 1) != 0;
        base.raidType = r.contains("type") ? raidTypeFrom(r["type"]) : uint8_t(NEL_RAID_MIRROR);
        // An explicit "members" is taken even when it differs from the length of the list, so an
        // image can claim more or fewer members than there are disks.
        base.memberCount = uint8_t(getUnsigned(r, "members", 255, r.contains("disks") ? disks.size() : 2));
        base.source = getUnsigned(r, "source", 1, 0) != 0;
        base.blockExponent = unsigned(getUnsigned(r, "blockExponent", 15, 4));
        base.migrating = getUnsigned(r, "migrating", 1, 0) != 0;
        base.migrationPosition = getUnsigned(r, "migrationPosition", UINT64_MAX, 0);
        base.layoutOption = uint8_t(getUnsigned(r, "layout", 255, 0));
        base.oldFlag8 = getUnsigned(r, "flag8", 1, 0) != 0;
        base.oldFlag10 = getUnsigned(r, "flag10", 1, 0) != 0;
        // The default region is the usable space of the smallest disk, since one size goes into
        // each image and has to fit on all of them.
        uint64_t smallest = UINT64_MAX;
        for (Disk* d : disks) smallest = std::min(smallest, d->sectors - kNelMetaReservedSectors);
        if (r.contains("regionMiB"))
            base.regionSize = getUnsigned(r, "regionMiB", uint64_t(1) << 32) * 2048;
        else
            base.regionSize = getUnsigned(r, "regionSize", UINT64_MAX, smallest);
        // The images start all zero, so nothing of a disk's present metadata is carried over.
        std::vector<Image> images(disks.size());
        for (size_t i = 0; i < disks.size(); ++i) {
            NelMetaOldFields oldFields = base;
            // The given id can only apply to a single disk, because "diskId" was refused above
            // together with a list.
            oldFields.diskId = uint32_t(getUnsigned(r, "diskId", 0xFFFFFFFF, diskIdOf(*disks[i])));
            if (r.contains("disks")) {
                // Each disk of the list gets the same member table, in list order, and differs in
                // its own id and position.
                for (size_t m = 0; m < disks.size(); ++m) oldFields.memberIds[m] = diskIdOf(*disks[m]);
                // The position depends on the RAID type as well as the place in the list, so the
                // index is not used directly.
                oldFields.position = NelMetaPositionOfPlace(oldFields.raidType, uint8_t(disks.size()), unsigned(i));
            } else {
                oldFields.position = uint8_t(getUnsigned(r, "position", 255, 0));
                // Without "memberIds" the disk knows only itself, at place 0.
                oldFields.memberIds[0] = oldFields.diskId;
                if (r.contains("memberIds")) {
                    const json& ids = r["memberIds"];
                    if (!ids.is_array() || ids.size() > kNelMetaMaxMembers)
                        throw SimError("memberIds: a list of at most eight ids is expected");
                    // A given list replaces the whole table, place 0 included, and the places it
                    // does not fill become zero: two ids leave the rest at 0.
                    for (size_t m = 0; m < kNelMetaMaxMembers; ++m)
                        oldFields.memberIds[m] = m < ids.size() ? uint32_t(getUnsigned(json{{"id", ids[m]}}, "id", 0xFFFFFFFF)) : 0;
                }
            }
            NelMetaBuildOldImage(NelMetaBytes(images[i].data(), kImageBytes), oldFields);
        }
        writeAll(sim_.disks, disks, images);
        out["disks"] = json::array();
        for (size_t i = 0; i < disks.size(); ++i) {
            json j = imageJson(images[i], disks[i]->sectors);
            j.erase("hex");
            j["serial"] = disks[i]->serial;
            out["disks"].push_back(j);
        }
        return true;
    }
    // No metadata command matched, and `out` is untouched.
    return false;
}

}  // namespace zem::sim
