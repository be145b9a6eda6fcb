// Metadata images kept on the simulated disks: written with 0x11, read with
// 0x0C, whole or not at all, inside batches, across moves, restarts and
// crashes.
#include "SimProcess.h"
#include "SimTestUtil.h"
#include "zem/platform/DeviceIo.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

using namespace simtest_util;
using zem::simtest::json;
using zem::simtest::SimProcess;

namespace {

// 4 GiB in sectors of 512 bytes, at 2048 sectors per MiB: 8388608. The image of six sectors
// therefore starts at sector 8388602.
constexpr uint64_t kDisk1Sectors = 4ull * 2048 * 1024;  // ZSIM1000, driver id 1

class SimMetadata : public SimFixture {
protected:
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a refused read the caller still gets bytes, but the test has already failed.
    std::vector<uint8_t> image(uint16_t disk)
    {
        auto p = readMetadata(disk);
        EXPECT_TRUE(send(*dev, p)) << lastLog().dump();
        return imageOf(p);
    }

    // All records travel in one packet, each a driver id with its image. The ASSERT leaves only
    // this helper, so a test goes on after a failed write.
    void write(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& records)
    {
        auto p = writeMetadata(records);
        ASSERT_TRUE(send(*dev, p)) << lastLog().dump();
    }

    // Builds well-formed entries for a batch: both sequence bytes count up from 0 and only the
    // final entry has the last flag. Three packets give the sequence 0, 1, 2 and the flags 0, 0,
    // 1.
    std::vector<BatchEntry> entries(const std::vector<std::vector<uint8_t>>& packets)
    {
        std::vector<BatchEntry> v;
        for (size_t i = 0; i < packets.size(); ++i)
            v.push_back({packets[i], uint8_t(i), uint8_t(i + 1 == packets.size()), uint8_t(i), 0});
        return v;
    }

    const std::vector<uint8_t> zero = std::vector<uint8_t>(proto::kMetadataImageSize, 0);
};

}  // namespace

TEST_F(SimMetadata, WrittenImagesReadBackFromTheDisksEnd)
{
    EXPECT_EQ(image(1), zero);
    write({{1, patternImage(1)}, {2, patternImage(2)}});
    EXPECT_EQ(image(1), patternImage(1));
    EXPECT_EQ(image(2), patternImage(2));
    // Disk 3 was not named in the write and still reads as zeros, as a disk does before its first
    // image.
    EXPECT_EQ(image(3), zero);

    // The image is the disk's last six sectors, as a sector read shows.
    auto p = packet(proto::kOpReadSectors, proto::lenSectorTransfer(6));
    proto::putU8(payload(p) + proto::kXferPacketId, 3);
    proto::putU16(payload(p) + proto::kXferDiskId, 1);
    proto::putU64(payload(p) + proto::kXferFirstSector, kDisk1Sectors - 6);
    proto::putU32(payload(p) + proto::kXferCount, 6);
    ASSERT_TRUE(send(*dev, p));
    EXPECT_TRUE(std::equal(payload(p) + proto::kXferDataAt, payload(p) + proto::kXferDataAt + 3072,
                           patternImage(1).begin()));

    // The tool's dump shows the same bytes.
    json d = sim.control({{"cmd", "image"}, {"serial", "ZSIM1001"}});
    ASSERT_TRUE(d.value("ok", false)) << d.dump();
    // ZSIM1001 is driver id 2 and holds pattern 2, whose first bytes are 2, 15 and 28, or 02 0f 1c
    // in hex.
    EXPECT_EQ(d["hex"].get<std::string>().substr(0, 6), "020f1c");
}

TEST_F(SimMetadata, AnImageTravelsWithItsDisk)
{
    write({{2, patternImage(7)}});
    cmd({{"cmd", "pull"}, {"serial", "ZSIM1001"}});
    auto gone = readMetadata(2);
    EXPECT_FALSE(send(*dev, gone));
    // Onto a hub on the other channel.
    cmd({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
    // The hub takes the place that ZSIM1003 has just left on channel 1, port 1.
    cmd({{"cmd", "add-hub"}, {"channel", 1}, {"port", 1}});
    cmd({{"cmd", "plug"}, {"serial", "ZSIM1001"}, {"channel", 1}, {"port", 1}, {"hubPort", 2}});
    // The disk is still asked for as driver id 2, though it moved from channel 0, port 1 to hub
    // port 2 on the other channel. Id and image both belong to the disk, not to the port.
    EXPECT_EQ(image(2), patternImage(7));
    // And across a restart of the daemon.
    ASSERT_TRUE(sim.restart());
    dev = zem::plat::openDevice(sim.controllerSocket());
    EXPECT_EQ(image(2), patternImage(7));
}

TEST_F(SimMetadata, AMetadataWriteIsCarriedOutWholeOrRefused)
{
    // Known images to compare with afterwards. The refused writes below carry other patterns, 100
    // plus the driver id, so a single record that got through would show.
    write({{1, patternImage(1)}, {2, patternImage(2)}, {3, patternImage(3)}});
    cmd({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
    cmd({{"cmd", "fail"}, {"serial", "ZSIM1002"}});
    using Mutation = std::function<void(uint8_t* payload, uint8_t* second)>;
    // mutate gets the start of the payload and the start of the second record. The first record
    // stays valid, so a driver that wrote record by record would already have changed disk 1
    // before it met the bad one.
    struct Case {
        const char* name;
        Mutation mutate;
        // Disk 1 comes twice, before and after the record that is damaged. The cases with a pulled
        // or failed disk put driver id 4 or 3 in the middle instead.
        std::vector<uint16_t> disks = {1, 2, 1};
        bool failFault = false;
    };
    const Case cases[] = {
        {"record length", [](uint8_t*, uint8_t* r) { proto::putU32(r + proto::kRecSize, 3083); }},
        {"sector count", [](uint8_t*, uint8_t* r) { r[proto::kRecSectors] = 5; }},
        {"byte 5", [](uint8_t*, uint8_t* r) { r[5] = 1; }},
        {"byte 8", [](uint8_t*, uint8_t* r) { r[8] = 1; }},
        {"closing word", [](uint8_t*, uint8_t* r) { proto::putU16(r + proto::kRecImageAt + 3072, 1); }},
        {"payload byte 1", [](uint8_t* p, uint8_t*) { p[1] = 1; }},
        {"unknown driver id", [](uint8_t*, uint8_t* r) { proto::putU16(r + proto::kRecDiskId, 99); }},
        {"wrong packet id", [](uint8_t*, uint8_t* r) { r[proto::kRecPacketId] = 4; }},
        {"pulled disk", [](uint8_t*, uint8_t*) {}, {1, 4, 2}},
        {"failed disk", [](uint8_t*, uint8_t*) {}, {1, 3, 2}},
        {"failed by a fault", [](uint8_t*, uint8_t*) {}, {1, 2, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> recs;
        for (uint16_t d : c.disks) recs.push_back({d, patternImage(uint8_t(100 + d))});
        auto p = writeMetadata(recs);
        c.mutate(payload(p), payload(p) + proto::kMetaWriteRecordsAt + proto::kMetadataRecordSize);
        // In this case the packet itself is well formed, and the refusal comes from the fault
        // alone. It is set just before the send so that it meets this write.
        if (c.failFault) cmd({{"cmd", "fault"}, {"type", "fail"}, {"opcode", proto::kOpWriteMetadata}});
        EXPECT_FALSE(send(*dev, p));
        EXPECT_EQ(lastLog().value("result", ""), "refused");
        EXPECT_EQ(image(1), patternImage(1));
        EXPECT_EQ(image(2), patternImage(2));
    }
    // The failed disk still holds its image once mended.
    cmd({{"cmd", "mend"}, {"serial", "ZSIM1002"}});
    EXPECT_EQ(image(3), patternImage(3));
    // A metadata read must ask for six sectors.
    auto r = readMetadata(1);
    payload(r)[proto::kMetaReadSectors] = 5;
    EXPECT_FALSE(send(*dev, r));
}

TEST_F(SimMetadata, BatchesApplyInOrderOrNotAtAll)
{
    // Two writes of one disk: the later one stays.
    auto ok = batch(entries({writeMetadata({{1, patternImage(1)}}), writeMetadata({{1, patternImage(9)}}),
                             configChanged()}));
    ASSERT_TRUE(send(*dev, ok)) << lastLog().dump();
    EXPECT_EQ(image(1), patternImage(9));

    write({{2, patternImage(2)}});
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> packets;
        bool failNotice = false;
    };
    // Each case starts with a valid write of pattern 5 to disk 2 and fails at the second entry. If
    // disk 2 still holds pattern 2 afterwards, the first entry was held back or undone.
    const Case cases[] = {
        {"an entry for an unknown disk", {writeMetadata({{2, patternImage(5)}}), writeMetadata({{77, patternImage(5)}})}},
        {"a notice the driver fails", {writeMetadata({{2, patternImage(5)}}), configChanged()}, true},
        {"a notice with bad bytes", {writeMetadata({{2, patternImage(5)}}), [] {
             auto n = configChanged();
             payload(n)[1] = 1;
             return n;
         }()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault is set on the notice and not on the metadata write, so the batch fails only
        // after an entry that is good in itself.
        if (c.failNotice) cmd({{"cmd", "fault"}, {"type", "fail"}, {"opcode", proto::kOpConfigChanged}});
        auto b = batch(entries(c.packets));
        EXPECT_FALSE(send(*dev, b));
        EXPECT_EQ(image(2), patternImage(2));
    }
    // Nothing of an undone batch is left to undo again at the next start.
    EXPECT_NE(::access((sim.stateDir() + "/undo.journal").c_str(), F_OK), 0);
    // A leftover journal would be worked off at this start and could change the disks, so both
    // images are read once more.
    ASSERT_TRUE(sim.restart());
    dev = zem::plat::openDevice(sim.controllerSocket());
    EXPECT_EQ(image(1), patternImage(9));
    EXPECT_EQ(image(2), patternImage(2));
}

// A daemon that dies while it carries out a metadata write leaves the
// disks as before the write or as after it, never half of it.
TEST(SimMetadataCrash, AWriteCutShortIsUndoneAtTheNextStart)
{
    // written tells which images the disks must hold after the next start: the second write's if
    // true, otherwise the first's.
    struct Case {
        const char* when;
        bool written;
    };
    const Case cases[] = {{"before", false}, {"midway", false}, {"after", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        // Each case has a SimProcess of its own, because the daemon dies in it. The same object is
        // started again later, so the second start finds the disks of the first.
        SimProcess sim;
        ASSERT_TRUE(sim.start());
        auto dev = zem::plat::openDevice(sim.controllerSocket());
        auto first = writeMetadata({{1, patternImage(1)}, {2, patternImage(2)}});
        ASSERT_TRUE(send(*dev, first));
        // Set after the first write, which must go through, since the fault is for the same
        // opcode.
        ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "crash"}, {"opcode", proto::kOpWriteMetadata}, {"when", c.when}}));
        auto second = writeMetadata({{1, patternImage(11)}, {2, patternImage(12)}});
        // The send fails in all three cases, even when the crash comes after the write. The sender
        // cannot tell from the failure whether the images changed; only the next start shows it.
        EXPECT_FALSE(send(*dev, second));
        // The old daemon must be gone before the next one starts on its state.
        ASSERT_TRUE(sim.waitEnded(10000));
        ASSERT_TRUE(sim.start());
        dev = zem::plat::openDevice(sim.controllerSocket());
        for (uint16_t disk : {1, 2}) {
            auto r = readMetadata(disk);
            ASSERT_TRUE(send(*dev, r));
            // With written set, disk 1 must hold pattern 11 and disk 2 pattern 12; otherwise 1 and
            // 2. One disk of each kind would be half a write and fails here.
            EXPECT_EQ(imageOf(r), patternImage(uint8_t(disk + (c.written ? 10 : 0)))) << "disk " << disk;
        }
    }
}
