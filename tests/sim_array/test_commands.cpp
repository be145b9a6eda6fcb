// The played driver's sector copy (0x51) and region pairing (0x12), and the
// tool's data commands, over in-memory disks.
#include "DataCommands.h"
#include "MemDisks.h"
#include "ZemDriverProto.h"

#include <gtest/gtest.h>

using namespace simarray;
using nlohmann::json;
using zem::sim::ArrayRuntime;
namespace proto = zem::proto;

namespace {

// ArrayRuntime is driven here in two ways over the same kind of in-memory rig. The Opcodes tests
// hand raw payload bytes to driverOpcode, which reports a refusal as text, while the Data tests
// pass JSON to dataCommand, which throws. Both work on the rig's views: the array metadata is read
// from the images there, and sector data goes through the views to the MemDisks. Tests therefore
// lay their arrays first, and then fail a disk by clearing its usable flag or damage data by
// writing to a MemDisk directly.
constexpr uint64_t kDisk = 16384;
constexpr uint8_t kPacketId = 3;

// The packet id is the low byte and the driver id the upper half, so disk 2 gives 0x00020003. Bits
// 8 to 15 stay 0, and a copy with one of them set is refused.
uint32_t word(uint16_t driverId) { return kPacketId | (uint32_t(driverId) << 16); }

// The source takes a word at byte 2 and its sector at byte 10, the target the same at 18 and 26.
// The bytes between, such as 1, 6 to 9 and 22 to 25, stay zero, and the refusal test sets some of
// them one at a time.
std::vector<uint8_t> copyPayload(uint8_t count, uint16_t src, uint64_t srcSector, uint16_t dst, uint64_t dstSector)
{
    std::vector<uint8_t> p(proto::kLenCopySectors);
    p[0] = count;
    proto::putU32(p.data() + 2, word(src));
    proto::putU64(p.data() + 10, srcSector);
    proto::putU32(p.data() + 18, word(dst));
    proto::putU64(p.data() + 26, dstSector);
    return p;
}

// Two halves of the same shape, the source from byte 0 and the target from byte 6: packet id,
// driver id two bytes in, entry four bytes in. The gaps stay zero.
std::vector<uint8_t> pairPayload(uint16_t src, uint8_t srcEntry, uint16_t dst, uint8_t dstEntry)
{
    std::vector<uint8_t> p(proto::kLenPairRegions);
    p[0] = kPacketId;
    proto::putU16(p.data() + 2, src);
    p[4] = srcEntry;
    p[6] = kPacketId;
    proto::putU16(p.data() + 8, dst);
    p[10] = dstEntry;
    return p;
}

class Opcodes : public testing::Test {
protected:
    // Runs an opcode in two passes, first as a check and then, if that gave no refusal, for real.
    // An empty string means accepted. With apply false only the check runs, which shows whether it
    // has side effects.
    std::string run(uint8_t opcode, std::vector<uint8_t> pl, bool apply = true)
    {
        std::string why = rt.driverOpcode(rig.views, 0, opcode, pl.data(), uint32_t(pl.size()), false);
        if (!why.empty() || !apply) return why;
        return rt.driverOpcode(rig.views, 0, opcode, pl.data(), uint32_t(pl.size()), true);
    }
    Rig rig{3, kDisk};
    ArrayRuntime rt;
};

// The disks' last 32 sectors go to the end of another disk's region, as a
// creation around the first disk's data asks; nothing else changes.
TEST_F(Opcodes, SectorCopyMovesExactlyTheSectorsNamed)
{
    // Two seeds make the content of the disks differ, so a sector shows which disk it came from.
    auto src = pattern(1, 0, kDisk), dst = pattern(2, 0, kDisk);
    rig.disks[0]->write(0, kDisk, src.data());
    rig.disks[1]->write(0, kDisk, dst.data());
    ASSERT_EQ(run(proto::kOpCopySectors, copyPayload(32, 1, kDisk - 32, 2, 1000)), "");
    // The whole target is compared, so a write outside the 32 sectors would be found as well.
    for (uint64_t s = 0; s < kDisk; ++s) {
        // Target sector 1000 must hold source sector 16352, and target sector 1031 the source's
        // last one, 16383.
        const uint8_t* want = (s >= 1000 && s < 1032) ? src.data() + (kDisk - 32 + s - 1000) * kSectorBytes
                                                      : dst.data() + s * kSectorBytes;
        ASSERT_EQ(std::memcmp(rig.disks[1]->sector(s).data(), want, kSectorBytes), 0) << "target sector " << s;
    }
    EXPECT_EQ(rig.disks[0]->writes, 1) << "only the pattern was written to the source";

    // Within one disk, overlapping: the source is read before it is overwritten.
    ASSERT_EQ(run(proto::kOpCopySectors, copyPayload(32, 1, 100, 1, 110)), "");
    // Sectors 100 to 131 go to 110 to 141. A plain forward copy would already have overwritten
    // sector 110 with sector 100 when it came to fill sector 120.
    for (uint64_t s = 110; s < 142; ++s)
        ASSERT_EQ(std::memcmp(rig.disks[0]->sector(s).data(), src.data() + (s - 10) * kSectorBytes, kSectorBytes), 0);
}

TEST_F(Opcodes, SectorCopyRefusals)
{
    struct Bad {
        const char* what;
        std::vector<uint8_t> pl;
    };
    // Changes one byte of a payload that is otherwise accepted, so that this byte alone causes the
    // refusal.
    auto withByte = [](std::vector<uint8_t> p, size_t at, uint8_t v) {
        p[at] = v;
        return p;
    };
    // Fails driver id 2, which only the "failed disk" case names.
    rig.views[1].usable = false;
    // The ranges probe the edges: a source from 16353 ends one sector beyond the disk. A target at
    // ~0ull - 3 plus 32 wraps around to 28, so a bounds check that simply added the two would let
    // it pass.
    const std::vector<Bad> bad = {
        {"count 0", copyPayload(0, 1, 0, 1, 100)},
        {"source past the end", copyPayload(32, 1, kDisk - 31, 1, 0)},
        {"target past the end", copyPayload(32, 1, 0, 1, kDisk - 1)},
        {"target far past the end", copyPayload(32, 1, 0, 1, ~0ull - 3)},
        {"unknown disk", copyPayload(32, 9, 0, 1, 0)},
        {"failed disk", copyPayload(32, 1, 0, 2, 0)},
        {"entry bits in the address", withByte(copyPayload(32, 1, 0, 1, 64), 3, 1)},
        {"byte 1", withByte(copyPayload(32, 1, 0, 1, 64), 1, 1)},
        {"reserved word", withByte(copyPayload(32, 1, 0, 1, 64), 6, 1)},
        {"reserved target word", withByte(copyPayload(32, 1, 0, 1, 64), 25, 1)},
    };
    for (const Bad& b : bad) EXPECT_NE(run(proto::kOpCopySectors, b.pl), "") << b.what;
    auto shortOne = copyPayload(32, 1, 0, 1, 64);
    // The target sector number fills bytes 26 to 33, so a length of 33 cuts off its last byte. The
    // buffer itself is still full size.
    EXPECT_NE(rt.driverOpcode(rig.views, 0, proto::kOpCopySectors, shortOne.data(), 33, false), "") << "short payload";
    // Had one of the bad payloads passed its check, run() would have applied it and the counters
    // would show it.
    EXPECT_EQ(rig.disks[0]->writes + rig.disks[1]->writes, 0);
    // The check alone writes nothing.
    EXPECT_EQ(run(proto::kOpCopySectors, copyPayload(32, 1, 0, 1, 64), false), "");
    EXPECT_EQ(rig.disks[0]->writes, 0);
}

TEST_F(Opcodes, RegionPairingIsRecordedUntilTheRestart)
{
    rig.buildFirst(request(NEL_RAID_MIRROR, 4), 2);
    rig.views[2].usable = false;
    // Entry 255 is accepted as a source, here with an existing entry of the same disk as the
    // target.
    EXPECT_EQ(run(proto::kOpPairRegions, pairPayload(1, 255, 1, 0)), "");
    EXPECT_EQ(run(proto::kOpPairRegions, pairPayload(2, 0, 2, 0)), "");
    EXPECT_EQ(run(proto::kOpPairRegions, pairPayload(1, 0, 1, 0)), "") << "replaces the first";
    ASSERT_EQ(rt.pairings().size(), 2u);
    // A pairing is replaced when its target comes again. The third call has the target of the
    // first, disk 1 entry 0, so the old one goes and the new one is added at the end, behind that
    // of disk 2.
    EXPECT_EQ(rt.pairings()[1].source.entry, 0);
    json arrays = rt.dataCommand(rig.views, {{"cmd", "arrays"}});
    ASSERT_EQ(arrays["pairings"].size(), 2u);
    EXPECT_EQ(arrays["pairings"][1]["target"]["serial"], "MEM0");
    // The size is looked up from the target's entry: 4 MiB at 2048 sectors each.
    EXPECT_EQ(arrays["pairings"][1]["target"]["size"], 4 * 2048);

    auto bad = pairPayload(1, 0, 2, 0);
    // Byte 5 is the gap between the source's entry and the target's half.
    bad[5] = 1;
    EXPECT_NE(run(proto::kOpPairRegions, bad), "") << "reserved byte";
    EXPECT_NE(run(proto::kOpPairRegions, pairPayload(1, 2, 2, 0)), "") << "entry 2";
    EXPECT_NE(run(proto::kOpPairRegions, pairPayload(1, 0, 7, 0)), "") << "unknown disk";
    EXPECT_NE(run(proto::kOpPairRegions, pairPayload(3, 255, 2, 0)), "") << "a failed disk";
    // The refused payloads neither added a pairing nor removed one.
    EXPECT_EQ(rt.pairings().size(), 2u);
    // An entry that the same batch writes later: recorded, shown without a region.
    EXPECT_EQ(run(proto::kOpPairRegions, pairPayload(2, 255, 2, 1)), "");
    arrays = rt.dataCommand(rig.views, {{"cmd", "arrays"}});
    ASSERT_EQ(arrays["pairings"].size(), 3u);
    EXPECT_FALSE(arrays["pairings"][2]["target"].contains("size"));
    // Takes the part of the restart: pairings live in the runtime only and are not stored in the
    // disks' images.
    rt.clearRunning();
    EXPECT_TRUE(rt.pairings().empty());
}

// ---------------------------------------------------------------------------
// Data commands

class Data : public testing::Test {
protected:
    // A refused command comes out as an exception, not as a field of the result.
    json cmd(json j) { return rt.dataCommand(rig.views, j); }
    Rig rig{4, kDisk};
    ArrayRuntime rt;
};

TEST_F(Data, ArraysAreListedWithTheirMembers)
{
    rig.buildFirst(request(NEL_RAID_RAID5, 6, 16, 3), 3);
    json a = cmd({{"cmd", "arrays"}});
    ASSERT_EQ(a["arrays"].size(), 1u);
    const json& r5 = a["arrays"][0];
    EXPECT_EQ(r5["type"], NEL_RAID_RAID5);
    // Layout option 3 of the request is reported under this name.
    EXPECT_EQ(r5["layoutText"], "right symmetric");
    // 16 KiB blocks are 32 sectors of 512 bytes.
    EXPECT_EQ(r5["blockSectors"], 32);
    EXPECT_EQ(r5["capacity"], 6 * 2048);
    EXPECT_EQ(r5["readable"], true);
    ASSERT_EQ(r5["members"].size(), 3u);
    EXPECT_EQ(r5["members"][2]["serial"], "MEM2");
    // An array goes by the id of its first member.
    EXPECT_EQ(r5["id"], r5["memberIds"][0]);

    // The lost disk keeps its place in the member list, marked as not present, so the positions of
    // the others do not shift.
    rig.views[1].usable = false;
    a = cmd({{"cmd", "arrays"}});
    EXPECT_EQ(a["arrays"][0]["missing"], 1);
    EXPECT_EQ(a["arrays"][0]["members"][1]["present"], false);
    EXPECT_EQ(a["notes"].size(), 1u);
}

TEST_F(Data, PatternsThroughArraysAndDisks)
{
    rig.build(request(NEL_RAID_STRIPE, 4, 8), {0, 1});
    rig.build(request(NEL_RAID_SPAN, 3), {2});
    json arrays = cmd({{"cmd", "arrays"}})["arrays"];
    ASSERT_EQ(arrays.size(), 2u);
    // Arrays are listed in the order of the disks that hold them, so the stripe on disk 0 comes
    // before the span on disk 2.
    const uint64_t stripeId = arrays[0]["id"];

    // Without "first" and "count" the command covers the whole array, here 8192 sectors.
    json w = cmd({{"cmd", "write-pattern"}, {"array", stripeId}, {"seed", 5}});
    EXPECT_EQ(w["sectors"], 4 * 2048);
    // The same stripe is found through the serial of its second member.
    json r = cmd({{"cmd", "read-pattern"}, {"arraySerial", "MEM1"}, {"seed", 5}});
    EXPECT_EQ(r["match"], true);
    EXPECT_EQ(r["firstMismatch"], nullptr);
    // With a slot, a disk's serial means the region of that entry and not the whole disk. Nothing
    // was written there, so its 6144 sectors of zeros all differ from the pattern.
    r = cmd({{"cmd", "read-pattern"}, {"serial", "MEM2"}, {"slot", 0}, {"seed", 5}});
    EXPECT_EQ(r["match"], false);
    EXPECT_EQ(r["mismatches"], 3 * 2048);

    // The span's one member holds the array's sectors where the disk's
    // region holds them: a pattern written to the region reads back
    // through the array.
    cmd({{"cmd", "write-pattern"}, {"serial", "MEM2"}, {"slot", 0}, {"seed", 6}, {"first", 100}, {"count", 50}});
    // Sectors 90 to 159 are read but only 100 to 149 were written, which leaves ten wrong on
    // either side. The first mismatch is counted from the start of the array, not from "first".
    r = cmd({{"cmd", "read-pattern"}, {"arraySerial", "MEM2"}, {"seed", 6}, {"first", 90}, {"count", 70}});
    EXPECT_EQ(r["mismatches"], 20);
    EXPECT_EQ(r["firstMismatch"], 90);
}

// A disk with two arrays names one of them only together with the slot.
TEST_F(Data, ArraySerialNeedsTheSlotWhenTheDiskHoldsTwo)
{
    rig.build(request(NEL_RAID_STRIPE, 4, 8), {0, 1});
    rig.build(request(NEL_RAID_MIRROR, 2), {1, 2});
    json arrays = cmd({{"cmd", "arrays"}})["arrays"];
    ASSERT_EQ(arrays.size(), 2u);
    // MEM1 is in the stripe and in the mirror, so the serial alone is ambiguous and is refused
    // rather than resolved to one of them.
    EXPECT_THROW(cmd({{"cmd", "hash"}, {"arraySerial", "MEM1"}}), std::exception);
    // The mirror was laid second, so it has slot 1 on the shared disk.
    EXPECT_EQ(cmd({{"cmd", "write-pattern"}, {"arraySerial", "MEM1"}, {"slot", 1}, {"seed", 4}})["sectors"], 2 * 2048);
    EXPECT_EQ(cmd({{"cmd", "read-pattern"}, {"array", arrays[1]["id"]}, {"seed", 4}})["match"], true);
    // None of the stripe's first 64 sectors carry the mirror's seed, so the write did not spill
    // over on the disk they share.
    EXPECT_EQ(cmd({{"cmd", "read-pattern"}, {"arraySerial", "MEM0"}, {"seed", 4}, {"count", 64}})["mismatches"], 64)
        << "the stripe kept its content";
}

TEST_F(Data, HashesOfEqualContentAgree)
{
    rig.build(request(NEL_RAID_SPAN, 3), {0});
    rig.build(request(NEL_RAID_MIRROR, 3), {1, 2});
    json arrays = cmd({{"cmd", "arrays"}})["arrays"];
    const uint64_t spanId = arrays[0]["id"], mirrorId = arrays[1]["id"];
    cmd({{"cmd", "write-pattern"}, {"array", spanId}, {"seed", 9}});
    // The range given is the whole mirror, the same as leaving it out for the span, so both arrays
    // get equal content.
    cmd({{"cmd", "write-pattern"}, {"array", mirrorId}, {"seed", 9}, {"first", 0}, {"count", 3 * 2048}});
    const std::string span = cmd({{"cmd", "hash"}, {"array", spanId}})["hash"];
    EXPECT_EQ(span.size(), 64u);
    EXPECT_EQ(cmd({{"cmd", "hash"}, {"array", mirrorId}})["hash"], span);
    EXPECT_EQ(cmd({{"cmd", "hash"}, {"serial", "MEM0"}, {"slot", 0}})["hash"], span) << "the span's region";
    // Driver id 3 is MEM2, the mirror's second member, so this also shows that the write reached
    // both copies.
    EXPECT_EQ(cmd({{"cmd", "hash"}, {"driverId", 3}, {"first", 0}, {"count", 3 * 2048}})["hash"], span);
    // Starting at sector 1 leaves out one sector, and that must change the hash.
    EXPECT_NE(cmd({{"cmd", "hash"}, {"array", spanId}, {"first", 1}})["hash"], span);
    EXPECT_NE(cmd({{"cmd", "hash"}, {"serial", "MEM0"}})["hash"], span) << "the whole disk is more";
    // An empty disk hashes as zeros of its size, whichever disk it is.
    EXPECT_EQ(cmd({{"cmd", "hash"}, {"serial", "MEM3"}, {"count", 4096}})["hash"],
              cmd({{"cmd", "hash"}, {"serial", "MEM0"}, {"first", 8192}, {"count", 4096}})["hash"]);

    // The mirror's member region starts at sector 0 of its disk.
    json r = cmd({{"cmd", "read-pattern"}, {"serial", "MEM1"}, {"seed", 9}, {"count", 3 * 2048}});
    EXPECT_EQ(r["match"], true);
    r = cmd({{"cmd", "read-pattern"}, {"serial", "MEM1"}, {"seed", 8}, {"first", 10}, {"count", 20}});
    EXPECT_EQ(r["mismatches"], 20) << "another seed";
}

TEST_F(Data, MirrorAndParityChecks)
{
    // The layout results are kept because the damage done below needs the first sector of the
    // members' regions. Disk 1 belongs to both arrays.
    auto m = rig.build(request(NEL_RAID_MIRROR, 2), {0, 1});
    auto p = rig.build(request(NEL_RAID_RAID5, 3, 8), {1, 2, 3});
    json arrays = cmd({{"cmd", "arrays"}})["arrays"];
    ASSERT_EQ(arrays.size(), 2u);
    const uint64_t mirrorId = arrays[0]["id"], r5Id = arrays[1]["id"];
    cmd({{"cmd", "write-pattern"}, {"array", mirrorId}, {"seed", 3}});
    cmd({{"cmd", "write-pattern"}, {"array", r5Id}, {"seed", 4}});
    json mc = cmd({{"cmd", "check-mirror"}, {"array", mirrorId}});
    EXPECT_EQ(mc["equal"], true);
    json pc = cmd({{"cmd", "check-parity"}, {"array", r5Id}});
    EXPECT_EQ(pc["consistent"], true);
    // 6144 sectors over two data blocks a row are 3072 on each member, and blocks of 16 sectors
    // make that 192 rows.
    EXPECT_EQ(pc["rows"], 3 * 2048 / 2 / 16);

    // One sector changed behind the arrays' back.
    auto junk = pattern(77, 0, 1);
    // Writing to the MemDisk changes only one copy; a write through the array would have updated
    // both. Sector 500 lies within the mirror's 4096, so the RAID5 region on this disk is not
    // touched.
    rig.disks[1]->write(m.members[1].firstSector + 500, 1, junk.data());
    mc = cmd({{"cmd", "check-mirror"}, {"array", mirrorId}});
    EXPECT_EQ(mc["equal"], false);
    EXPECT_EQ(mc["pairs"][0]["firstDifference"], 500);
    // Sector 115 of the member's region is sector 3 of row 7, so a single row becomes
    // inconsistent.
    rig.disks[3]->write(p.members[2].firstSector + 16 * 7 + 3, 1, junk.data());
    pc = cmd({{"cmd", "check-parity"}, {"arraySerial", "MEM3"}});
    EXPECT_EQ(pc["consistent"], false);
    EXPECT_EQ(pc["badRows"], 1);
    EXPECT_EQ(pc["firstBadRow"], 7);

    // Each check takes only its own type of array and throws on the other one.
    EXPECT_THROW(cmd({{"cmd", "check-parity"}, {"array", mirrorId}}), std::exception);
    EXPECT_THROW(cmd({{"cmd", "check-mirror"}, {"array", r5Id}}), std::exception);
}

TEST_F(Data, BadRequestsWriteNothing)
{
    rig.build(request(NEL_RAID_STRIPE, 4, 8), {0, 1});
    rig.build(request(NEL_RAID_STRIPE, 4, 8), {2, 3});
    const uint64_t id = cmd({{"cmd", "arrays"}})["arrays"][0]["id"];
    // The stripe has 8192 sectors. A count or a start of 8193 is too large by itself, while 8000
    // and 200 are each fine but together reach 8200. Other cases name no target or two, or carry a
    // key that the command does not take.
    const std::vector<json> bad = {
        {{"cmd", "write-pattern"}, {"array", id}},  // no seed
        {{"cmd", "write-pattern"}, {"seed", 1}},    // no target
        {{"cmd", "write-pattern"}, {"array", id}, {"serial", "MEM0"}, {"seed", 1}},
        {{"cmd", "write-pattern"}, {"array", id}, {"seed", 1}, {"count", 4 * 2048 + 1}},
        {{"cmd", "write-pattern"}, {"array", id}, {"seed", 1}, {"first", 4 * 2048 + 1}},
        {{"cmd", "write-pattern"}, {"array", id}, {"seed", 1}, {"first", 8000}, {"count", 200}},
        {{"cmd", "write-pattern"}, {"array", id + 1000}, {"seed", 1}},
        {{"cmd", "write-pattern"}, {"arrayName", "T"}, {"seed", 1}},  // two arrays are named T
        {{"cmd", "write-pattern"}, {"array", id}, {"seed", 1}, {"slot", 0}},
        {{"cmd", "write-pattern"}, {"serial", "NOPE"}, {"seed", 1}},
        {{"cmd", "write-pattern"}, {"serial", "MEM0"}, {"slot", 1}, {"seed", 1}},  // no entry there
        {{"cmd", "write-pattern"}, {"array", id}, {"seed", 1}, {"colour", "red"}},
        {{"cmd", "hash"}, {"array", id}, {"seed", 1}},
        {{"cmd", "arrays"}, {"array", id}},
        {{"cmd", "check-mirror"}, {"serial", "MEM0"}},
    };
    for (const json& j : bad) EXPECT_THROW(cmd(j), std::exception) << j.dump();
    // A stripe has no redundancy, so with one member gone the whole array refuses the write, even
    // for the blocks on the disk that is left.
    rig.views[1].usable = false;
    EXPECT_THROW(cmd({{"cmd", "write-pattern"}, {"array", id}, {"seed", 1}}), std::exception) << "broken stripe";
    EXPECT_THROW(cmd({{"cmd", "write-pattern"}, {"serial", "MEM1"}, {"seed", 1}}), std::exception) << "failed disk";
    // Building the arrays wrote nothing to the disks, so a count above 0 would mean that a refused
    // command had started to write.
    for (auto& d : rig.disks) EXPECT_EQ(d->writes, 0);
}

}  // namespace
