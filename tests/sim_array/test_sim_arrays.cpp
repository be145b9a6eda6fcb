// The array engine inside the daemon: arrays written as fixtures onto the
// simulator's disks, data through them with the tool, sector reads of the
// members, degraded arrays, and the driver's 0x51 and 0x12 alone and in
// batches.
#include "ArrayEngine.h"
#include "SimTestUtil.h"

#include <gtest/gtest.h>

using namespace simtest_util;
using zem::simtest::json;

namespace {

// Goes into every raw sector read, copy and pairing request here, next to the 16-bit driver ID
// that selects the disk.
constexpr uint8_t kPacketId = 3;
// Listed in driver ID order, starting at 1: the tests address ZSIM1000 as driver ID 1 and ZSIM1003
// as 4. Tool commands use the serials, raw packets the IDs, so both must keep naming the same
// disk.
const char* const kSerials[] = {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"};

// Sector reads (0x06) of a disk.
std::vector<uint8_t> readSectors(zem::plat::DeviceHandle& dev, uint16_t driverId, uint64_t first, uint32_t count)
{
    // The packet is sized for the data as well as the request, because the reply comes back in
    // this same buffer.
    auto p = packet(proto::kOpReadSectors, proto::lenSectorTransfer(count));
    uint8_t* pl = payload(p);
    pl[proto::kXferPacketId] = kPacketId;
    proto::putU16(pl + proto::kXferDiskId, driverId);
    proto::putU64(pl + proto::kXferFirstSector, first);
    proto::putU32(pl + proto::kXferCount, count);
    // A refused read gives an empty vector, which never equals a full sector, so callers that
    // compare contents see a mismatch.
    if (!send(dev, p)) return {};
    return std::vector<uint8_t>(pl + proto::kXferDataAt, pl + proto::kXferDataAt + size_t(count) * proto::kSectorSize);
}

// The count travels as one byte, so one packet can ask for at most 255 sectors. Each disk is named
// by one 32-bit value with the packet ID in the low half and the driver ID in the high half:
// driver ID 2 gives 0x00020003. Both sector numbers are absolute on their disk, not relative to a
// member.
std::vector<uint8_t> copyPacket(uint16_t src, uint64_t srcSector, uint16_t dst, uint64_t dstSector, uint8_t count = 32)
{
    auto p = packet(proto::kOpCopySectors, proto::kLenCopySectors);
    uint8_t* pl = payload(p);
    pl[0] = count;
    proto::putU32(pl + 2, kPacketId | (uint32_t(src) << 16));
    proto::putU64(pl + 10, srcSector);
    proto::putU32(pl + 18, kPacketId | (uint32_t(dst) << 16));
    proto::putU64(pl + 26, dstSector);
    return p;
}

// Unlike the copy packet, this one keeps packet ID and driver ID in separate fields, followed by
// an entry number for each side.
std::vector<uint8_t> pairPacket(uint16_t src, uint8_t srcEntry, uint16_t dst, uint8_t dstEntry)
{
    auto p = packet(proto::kOpPairRegions, proto::kLenPairRegions);
    uint8_t* pl = payload(p);
    pl[0] = kPacketId;
    proto::putU16(pl + 2, src);
    pl[4] = srcEntry;
    pl[6] = kPacketId;
    proto::putU16(pl + 8, dst);
    pl[10] = dstEntry;
    return p;
}

// Turns plain packets into batch entries: each gets its index, and only the last one carries the
// flag 1. Three packets get the flags 0, 0, 1. The order given is kept, which matters to tests
// where one entry depends on what an earlier one did.
std::vector<BatchEntry> numbered(std::vector<std::vector<uint8_t>> packets)
{
    std::vector<BatchEntry> v;
    for (size_t i = 0; i < packets.size(); ++i)
        v.push_back({packets[i], uint8_t(i), uint8_t(i + 1 == packets.size()), uint8_t(i), 0});
    return v;
}

// Gives the tests two routes to the same disks: control commands, which go through the array
// engine, and raw driver packets on dev, which address single disks. Placement is checked by
// writing on the first route and reading on the second.
class SimArrays : public SimFixture {
protected:
    // A reply without "ok" counts as a failure. The failure is only recorded and the reply still
    // returned, so the test goes on. Tests that expect a refusal call sim.control directly and
    // default "ok" to true, so that a missing field fails them too.
    json ok(const json& j)
    {
        json r = sim.control(j);
        EXPECT_TRUE(r.value("ok", false)) << j.dump() << ": " << r.dump();
        return r;
    }
    json arrays() { return ok({{"cmd", "arrays"}})["arrays"]; }
    // A refused command gives an empty string. Two of those would compare equal, but ok has
    // already failed the test by then.
    std::string hash(json target)
    {
        target["cmd"] = "hash";
        return ok(target).value("hash", std::string());
    }
    // Whether the member sector holds the pattern of logical sector L.
    bool holds(const json& member, uint64_t offset, uint64_t seed, uint64_t L)
    {
        // The offset counts from the member's first sector. Reading the disk itself keeps the
        // engine's own mapping out of the check, so a mapping error that cancels out between write
        // and read still shows.
        auto got = readSectors(*dev, member["driverId"], uint64_t(member["firstSector"]) + offset, 1);
        std::vector<uint8_t> want(proto::kSectorSize);
        zem::sim::fillPattern(seed, L, 1, want.data());
        return got == want;
    }
};

// The layout number matters to the placement checks of raid5 only, and the default size suits
// every case except spans over several disks.
struct Case {
    const char* what;
    const char* type;
    unsigned disks;
    uint64_t sizeMiB = 4;
    uint8_t layout = 0;
};
// Lets GoogleTest print the case's name instead of its raw bytes. It has to stay in the namespace
// of Case to be found.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// WithParamInterface adds just the parameter, since the fixture already brings the test base class
// and TestWithParam would bring a second one.
class EveryType : public SimArrays, public testing::WithParamInterface<Case> {};

TEST_P(EveryType, PatternThroughTheArrayLiesOnItsMembers)
{
    const Case& c = GetParam();
    json disks = json::array();
    for (unsigned i = 0; i < c.disks; ++i) disks.push_back(kSerials[i]);
    ok({{"cmd", "write-array"}, {"type", c.type}, {"disks", disks}, {"sizeMiB", c.sizeMiB}, {"blockKiB", 16},
        {"layout", c.layout}, {"name", "A"}});
    json list = arrays();
    ASSERT_EQ(list.size(), 1u);
    const json& a = list[0];
    const uint64_t id = a["id"], capacity = a["capacity"];
    const json& m = a["members"];
    // A span fills its disks one after the other (largest first): write the
    // ends of each member only.
    const uint64_t spanEdge = 4096;
    // Held as a std::string so that the comparisons below compare text and not pointers.
    const std::string type = c.type;

    if (type == "span") {
        uint64_t start = 0;
        for (const json& x : m) {
            // Each span over several disks asks for 2 MiB more than its larger disks hold
            // together, so even the last member has the 4096 sectors of spanEdge and the
            // subtraction below cannot wrap.
            const uint64_t size = x["size"];
            ok({{"cmd", "write-pattern"}, {"array", id}, {"seed", 5}, {"first", start}, {"count", spanEdge}});
            ok({{"cmd", "write-pattern"}, {"array", id}, {"seed", 5}, {"first", start + size - spanEdge}, {"count", spanEdge}});
            EXPECT_TRUE(holds(x, 0, 5, start)) << "first sector of member " << x["place"];
            EXPECT_TRUE(holds(x, size - 1, 5, start + size - 1)) << "last sector of member " << x["place"];
            start += size;
        }
        // The member sizes add up to the capacity, so the running start has met every boundary
        // without a gap or an overlap.
        EXPECT_EQ(start, capacity);
        EXPECT_EQ(m.size(), c.disks);
        json r = ok({{"cmd", "read-pattern"}, {"arrayName", "A"}, {"seed", 5}, {"first", 0}, {"count", spanEdge}});
        EXPECT_EQ(r["match"], true);
        return;
    }

    // Without first and count the command covers the whole array, which the sector count checked
    // below confirms.
    ok({{"cmd", "write-pattern"}, {"array", id}, {"seed", 5}});
    json r = ok({{"cmd", "read-pattern"}, {"arrayName", "A"}, {"seed", 5}});
    EXPECT_EQ(r["match"], true);
    EXPECT_EQ(r["sectors"], capacity);

    // The 16 KiB block asked for above, in sectors of 512 bytes; the two must change together.
    const uint64_t b = 32;
    const unsigned n = unsigned(a["memberCount"]);
    if (type == "mirror") {
        EXPECT_TRUE(holds(m[0], 0, 5, 0));
        EXPECT_TRUE(holds(m[1], 100, 5, 100));
        EXPECT_EQ(ok({{"cmd", "check-mirror"}, {"array", id}})["equal"], true);
    } else if (type == "stripe") {
        // With three members, blocks 0, 1 and 2 start at logical sectors 0, 32 and 64. Row 1 then
        // begins at logical sector 96, which lies 32 sectors into member 0.
        for (unsigned k = 0; k < n; ++k) EXPECT_TRUE(holds(m[k], 0, 5, k * b)) << "block " << k;
        EXPECT_TRUE(holds(m[0], b, 5, n * b)) << "row 1";
    } else if (type == "raid01") {
        // The second half of the members mirrors the first: with four, block 1 lies on members 1
        // and 3. With two, only block 0 and its mirror are checked.
        for (unsigned k = 0; k < n / 2; ++k) {
            EXPECT_TRUE(holds(m[k], 0, 5, k * b)) << "block " << k;
            EXPECT_TRUE(holds(m[k + n / 2], 0, 5, k * b)) << "mirror of block " << k;
        }
        EXPECT_EQ(ok({{"cmd", "check-mirror"}, {"array", id}})["equal"], true);
    } else if (type == "raid5") {
        // Row 0: left layouts keep the parity on the last member, right
        // layouts on the first.
        const bool left = c.layout == 0 || c.layout == 2;
        // A row holds n - 1 data blocks. With the parity on member 0 they shift up by one, so for
        // four members blocks 0, 1 and 2 lie on members 1, 2 and 3. Symmetric and asymmetric
        // layouts agree in row 0, hence only left or right matters here.
        for (unsigned d = 0; d + 1 < n; ++d) EXPECT_TRUE(holds(m[left ? d : d + 1], 0, 5, d * b)) << "block " << d;
        EXPECT_EQ(ok({{"cmd", "check-parity"}, {"array", id}})["consistent"], true);
    }

    // The arrays come from the disks: a new daemon on the same disks reads
    // the same data.
    const std::string before = hash({{"array", id}});
    ASSERT_TRUE(sim.restart());
    EXPECT_EQ(hash({{"array", id}}), before);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, EveryType,
    // The default disks hold 4, 4, 6 and 8 GiB: a span needs all of them but
    // the last 2 MiB.
    testing::Values(Case{"span1", "span", 1}, Case{"span2", "span", 2, 4096 + 2},
                    Case{"span3", "span", 3, 6144 + 4096 + 2}, Case{"span4", "span", 4, 8192 + 6144 + 4096 + 2},
                    Case{"stripe2", "stripe", 2}, Case{"stripe3", "stripe", 3}, Case{"stripe4", "stripe", 4},
                    Case{"mirror2", "mirror", 2}, Case{"mirror3", "mirror", 3}, Case{"raid01_2", "raid01", 2},
                    Case{"raid01_4", "raid01", 4}, Case{"raid5_3_left", "raid5", 3, 4, 0},
                    Case{"raid5_3_right_sym", "raid5", 3, 4, 3}, Case{"raid5_4_right", "raid5", 4, 4, 1},
                    Case{"raid5_4_left_sym", "raid5", 4, 4, 2}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.what); });

TEST_F(SimArrays, DegradedArraysStillReadWhatWasWritten)
{
    ok({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}}, {"sizeMiB", 4}, {"name", "M"}});
    ok({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", 1}});
    ok({{"cmd", "fail"}, {"serial", "ZSIM1000"}});
    json a = arrays();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["missing"], 1);
    EXPECT_EQ(ok({{"cmd", "read-pattern"}, {"arrayName", "M"}, {"seed", 1}})["match"], true);
    EXPECT_FALSE(sim.control({{"cmd", "write-pattern"}, {"serial", "ZSIM1000"}, {"seed", 1}}).value("ok", true))
        << "a failed disk takes no data";
    // The disk has to be back before the RAID 5 is made, as it is one of its members.
    ok({{"cmd", "mend"}, {"serial", "ZSIM1000"}});

    ok({{"cmd", "write-array"}, {"type", "raid5"}, {"disks", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}},
        {"sizeMiB", 6}, {"blockKiB", 8}, {"layout", 2}, {"name", "R"}});
    ok({{"cmd", "write-pattern"}, {"arrayName", "R"}, {"seed", 2}});
    // Taken while all four members are present, as the reference for the rebuilt data.
    const std::string whole = hash({{"arrayName", "R"}});
    ok({{"cmd", "pull"}, {"serial", "ZSIM1002"}});
    EXPECT_EQ(ok({{"cmd", "read-pattern"}, {"arrayName", "R"}, {"seed", 2}})["match"], true);
    EXPECT_EQ(hash({{"arrayName", "R"}}), whole);
    // Checking parity needs every member of a row; with one gone there is nothing left to compare
    // against.
    EXPECT_FALSE(sim.control({{"cmd", "check-parity"}, {"arrayName", "R"}}).value("ok", true));
    // The XOR of a row can replace one missing member, not two.
    ok({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
    json r = sim.control({{"cmd", "read-pattern"}, {"arrayName", "R"}, {"seed", 2}});
    EXPECT_FALSE(r.value("ok", true)) << "two members gone";
}

TEST_F(SimArrays, SectorCopyAloneAndInBatches)
{
    const uint64_t end1 = 4ull * 2048 * 1024;  // ZSIM1000: 4 GiB
    // Stops 6 sectors short of the disk's end, so the sectors there stay as they were.
    ok({{"cmd", "write-pattern"}, {"serial", "ZSIM1000"}, {"seed", 1}, {"first", end1 - 64}, {"count", 58}});
    // Covers sectors 900 to 1199, so the copy to 1000 to 1031 has known data on both sides.
    ok({{"cmd", "write-pattern"}, {"serial", "ZSIM1001"}, {"seed", 2}, {"first", 900}, {"count", 300}});
    const std::string around = hash({{"serial", "ZSIM1001"}, {"first", 900}, {"count", 100}});

    // The last 32 sectors of a disk, its image among them, to sector 1000.
    auto p = copyPacket(1, end1 - 32, 2, 1000);
    ASSERT_TRUE(send(*dev, p));
    EXPECT_EQ(hash({{"serial", "ZSIM1001"}, {"first", 1000}, {"count", 32}}),
              hash({{"serial", "ZSIM1000"}, {"first", end1 - 32}, {"count", 32}}));
    EXPECT_EQ(hash({{"serial", "ZSIM1001"}, {"first", 900}, {"count", 100}}), around);
    json r = ok({{"cmd", "read-pattern"}, {"serial", "ZSIM1001"}, {"seed", 2}, {"first", 1032}, {"count", 168}});
    EXPECT_EQ(r["match"], true) << "the sectors after the copy are untouched";

    // Starting one sector later, 32 sectors run one past the end; the copy is refused, not
    // shortened.
    auto past = copyPacket(1, end1 - 31, 2, 0);
    EXPECT_FALSE(send(*dev, past));
    EXPECT_EQ(lastLog()["result"], "refused");

    // In a batch whose last entry is refused, the copy is undone.
    const std::string before = hash({{"serial", "ZSIM1001"}, {"first", 0}, {"count", 64}});
    // The first copy is valid by itself. The second names driver ID 9, which no disk has, so the
    // batch fails only after the first entry's turn.
    auto b = batch(numbered({copyPacket(1, end1 - 64, 2, 0), copyPacket(1, 0, 9, 0)}));
    EXPECT_FALSE(send(*dev, b));
    EXPECT_EQ(hash({{"serial", "ZSIM1001"}, {"first", 0}, {"count", 64}}), before);
    // The same first copy with an acceptable last entry goes through, which shows that the other
    // entry caused the refusal.
    b = batch(numbered({copyPacket(1, end1 - 64, 2, 0), configChanged()}));
    EXPECT_TRUE(send(*dev, b));
    EXPECT_EQ(hash({{"serial", "ZSIM1001"}, {"first", 0}, {"count", 32}}),
              hash({{"serial", "ZSIM1000"}, {"first", end1 - 64}, {"count", 32}}));
}

// The tool's key=value texts: numbers may be written in hex.
TEST_F(SimArrays, DataCommandsFromTheTool)
{
    std::string out;
    ASSERT_EQ(sim.ctl({"write-pattern", "serial=ZSIM1003", "seed=0x2A", "first=0x100", "count=64"}, &out), 0) << out;
    // Reads the same place with the disk named by driver ID and the numbers in decimal: 0x2A is 42
    // and 0x100 is 256.
    ASSERT_EQ(sim.ctl({"read-pattern", "driverId=4", "seed=42", "first=256", "count=64"}, &out), 0) << out;
    json r = json::parse(out);
    EXPECT_EQ(r["match"], true);
    EXPECT_EQ(r["sectors"], 64);
    EXPECT_NE(sim.ctl({"read-pattern", "serial=ZSIM1003", "seed=-1"}, &out), 0);
}

// A creation around a disk's data: the batch writes the images, pairs the
// whole disk with the first member's region, copies the disk's last
// sectors and tells the driver the configuration changed.
TEST_F(SimArrays, PairingInTheCreatingBatch)
{
    json made = ok({{"cmd", "write-array"}, {"type", "stripe"}, {"disks", {"ZSIM1000", "ZSIM1001"}}, {"sizeMiB", 8},
                    {"name", "S"}});
    const uint64_t memberSize = made["memberSize"];
    // The images must be fetched before they are cleared: sending fills these packets with the
    // replies, and the creating batch below writes the images back from them.
    auto img0 = readMetadata(1), img1 = readMetadata(2);
    ASSERT_TRUE(send(*dev, img0));
    ASSERT_TRUE(send(*dev, img1));
    ok({{"cmd", "clear-image"}, {"serial", "ZSIM1000"}});
    ok({{"cmd", "clear-image"}, {"serial", "ZSIM1001"}});
    ASSERT_TRUE(arrays().empty());

    auto refused = batch(numbered({pairPacket(1, 255, 1, 0), copyPacket(1, 0, 9, 0)}));
    EXPECT_FALSE(send(*dev, refused));
    EXPECT_TRUE(ok({{"cmd", "arrays"}})["pairings"].empty()) << "a refused batch pairs nothing";

    // In the library's order: the pairing and the copy of the first disk's
    // last sectors come before the metadata that creates the entries.
    const uint64_t end1 = 4ull * 2048 * 1024;
    ok({{"cmd", "write-pattern"}, {"serial", "ZSIM1000"}, {"seed", 8}, {"first", end1 - 32}, {"count", 26}});
    const std::string tail = hash({{"serial", "ZSIM1000"}, {"first", end1 - 32}, {"count", 32}});
    // Entry 0 of the first disk does not exist yet when the pairing is sent; the metadata later in
    // the batch creates it.
    auto create = batch(numbered({pairPacket(1, 255, 1, 0), copyPacket(1, end1 - 32, 2, memberSize - 32),
                                  writeMetadata({{1, imageOf(img0)}, {2, imageOf(img1)}}), configChanged()}));
    ASSERT_TRUE(send(*dev, create));
    EXPECT_EQ(hash({{"serial", "ZSIM1001"}, {"first", memberSize - 32}, {"count", 32}}), tail)
        << "the copy saw the disk's end before the image was written there";
    // The metadata did change the disk's end. Without that, the matching copy above would say
    // nothing about the order of the entries.
    EXPECT_NE(hash({{"serial", "ZSIM1000"}, {"first", end1 - 32}, {"count", 32}}), tail);
    json a = ok({{"cmd", "arrays"}});
    ASSERT_EQ(a["arrays"].size(), 1u);
    ASSERT_EQ(a["pairings"].size(), 1u);
    EXPECT_EQ(a["pairings"][0]["source"]["entry"], 255);
    EXPECT_EQ(a["pairings"][0]["target"]["serial"], "ZSIM1000");
    // The target's size equals the member size, so the pairing refers to the region the batch
    // created.
    EXPECT_EQ(a["pairings"][0]["target"]["size"], memberSize);

    // The controller's restart forgets the pairing; the array stays.
    ASSERT_TRUE(zem::plat::requestRestart());
    a = ok({{"cmd", "arrays"}});
    EXPECT_EQ(a["arrays"].size(), 1u);
    EXPECT_TRUE(a["pairings"].empty());
}

}  // namespace
