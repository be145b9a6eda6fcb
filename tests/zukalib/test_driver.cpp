// Driver command layer against a fake machine.
#include "FakeDriver.h"
#include "NelDriver.h"

#include <gtest/gtest.h>

using namespace zem::proto;

namespace {

// Tests the command layer directly, without qx_init. Discovery is left to each test, so that it
// can set up the controllers and the refusals first.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { machine.controllers["/run/c0"] = {}; }
    fake::Controller& c0() { return machine.controllers["/run/c0"]; }

    fake::Machine machine;
    fake::Installed installed{machine};
};

// Discovery first tries the generic code and, once refused, goes over to the driver's own code.
// That choice must hold for later commands and for a second discovery.
TEST_F(DriverTest, ProbesOnceThenAlwaysUsesTheDriversOwnCode)
{
    c0().rejectMiniport = true;
    // The 1 means success and is not a count: it is also the result when two controllers are
    // found.
    ASSERT_EQ(NelEnumControllers(), 1);
    EXPECT_EQ(NelDriverControllerCount(), 1);
    EXPECT_EQ(NelDriverIoctlCode(), kIoctlZemDriver);
    uint8_t reply[kChanReplySize];
    ASSERT_TRUE(NelGetChannelInfo(0, 0, reply));
    ASSERT_TRUE(NelNotifyConfigChanged(0, nullptr));
    // A second discovery keeps the code it found.
    ASSERT_EQ(NelEnumControllers(), 1);

    // The least this sequence can produce: the refused probe, its repetition, the channel query,
    // the notification and the second discovery.
    ASSERT_GE(machine.log.size(), 5u);
    EXPECT_EQ(machine.log[0].code, kIoctlScsiMiniport);
    // Starts at 1 because entry 0 is the refused probe, the one exchange under the generic code.
    for (size_t i = 1; i < machine.log.size(); ++i) {
        EXPECT_EQ(machine.log[i].code, kIoctlZemDriver) << "exchange " << i;
        // The code inside the packet is always the driver's own.
        EXPECT_EQ(getU32(machine.log[i].packet.data() + kOffControlCode), kIoctlZemDriver);
    }
}

// The counterpart to the probing test: the default controller accepts either code, so the first
// one tried is kept and no exchange uses the other.
TEST_F(DriverTest, KeepsTheGenericCodeWhenTheDriverAcceptsIt)
{
    ASSERT_EQ(NelEnumControllers(), 1);
    EXPECT_EQ(NelDriverIoctlCode(), kIoctlScsiMiniport);
    ASSERT_TRUE(NelNotifyConfigChanged(0, nullptr));
    for (auto& e : machine.log)
        EXPECT_EQ(e.code, kIoctlScsiMiniport);
}

// The near misses are one letter longer, one shorter and one different, so neither a prefix match
// nor a loose comparison would pass.
TEST_F(DriverTest, RecognisesTheMakerIgnoringCaseOnly)
{
    struct Case {
        const char* vendor;
        bool recognised;
    } cases[] = {
        {"Zem Technology", true},
        {"ZEM TECHNOLOGY", true},
        {"zem technology", true},
        {"Zem Technologies", false},
        {"Zem Technolog", false},
        {"Zen Technology", false},
        {"", false},
    };
    for (const Case& c : cases) {
        c0().vendor = c.vendor;
        // Each discovery rebuilds the list from the current answers, so one controller can stand
        // in for all the vendors. The result is not asserted, because some rows find nothing.
        NelEnumControllers();
        EXPECT_EQ(NelDriverControllerCount(), c.recognised ? 1 : 0) << c.vendor;
    }
}

TEST_F(DriverTest, VendorTextIsCutAtItsThirtySecondByte)
{
    // Whatever stands in the 32nd byte is not part of the text.
    std::string name = kMakerName;
    // Places the X exactly in byte 32: a name of 14 characters takes 17 zero bytes and then the X.
    // The zeros are written out because the fake does not clear the field.
    c0().vendor = name + std::string(31 - name.size(), '\0') + "X";
    NelEnumControllers();
    EXPECT_EQ(NelDriverControllerCount(), 1);
    c0().vendor = std::string(32, 'Z');  // no terminator at all
    NelEnumControllers();
    EXPECT_EQ(NelDriverControllerCount(), 0);
}

// An unrecognised path takes up no index. "/run/a-other" is enumerated first but rejected, so
// "/run/b-zem" becomes controller 0.
TEST_F(DriverTest, UnrecognisedPathIsReplacedByTheNext)
{
    machine.controllers["/run/a-other"].vendor = "Other Corp";
    machine.controllers["/run/b-zem"] = {};
    machine.controllers.erase("/run/c0");
    NelEnumControllers();
    ASSERT_EQ(NelDriverControllerCount(), 1);
    EXPECT_EQ(NelDriverDevicePath(0), "/run/b-zem");
    // An index past the last controller gives an empty path.
    EXPECT_EQ(NelDriverDevicePath(1), "");
}

// Sends each command once and compares the logged packets with a table. Calls and table rows are
// matched by position, so a new command must be added at the same place in both.
TEST_F(DriverTest, PacketHeaderAndPayloadLengthsPerOpcode)
{
    ASSERT_EQ(NelEnumControllers(), 1);
    // Drops the discovery exchanges, so that index 0 is the first command below.
    machine.log.clear();
    uint8_t buf[4096] = {};
    uint16_t trailer = 0;
    // Shared by the region commands, whose contents do not matter here except for their lengths.
    NelRegionRef r{7, 0x1234, 1};
    uint8_t records[kMetadataRecordSize] = {};
    NelGetHubInfo(0, 1, 0, buf);
    NelIdentifyDevice(0, 1, 0, 2, buf, &trailer);
    NelReadSectors(0, 7, 0x1234, 99, 2, buf);
    NelSyncStep(0, &r, 1, 0, 128);
    NelReadMetadata(0, 7, 0x1234, buf);
    NelMarkSynchronised(0, 7, 0x1234, 1);
    NelWriteMetadata(0, records, 1, nullptr);
    NelPairRegions(0, r, r, nullptr);
    NelMigrationStep(0, r, 0, 128);
    NelMigrationCheckpoint(0, r, ~0ull);
    NelReplaceStep(0, r, r, 0, 128);
    NelSyncCheckpoint(0, r, 5);
    NelCopySectors(0, NelDiskAddress(7, 0x1234), 0, NelDiskAddress(7, 0x4321), 0, nullptr);
    NelFinishMigration(0, NelDiskAddress(7, 0x1234, 1), 0, 1000);
    NelSmartCommand(0, 7, 0x1234, 0xD0, buf, 512);
    NelGetHotplugStatus(0, buf);

    // The payload includes room for returned data: reading two sectors takes 25 bytes of request
    // and 1024 of data. The target byte is 0 for the steps and checkpoints of synchronisation and
    // migration, and 0xFF for the other rows.
    struct Expect {
        uint8_t opcode;
        uint32_t payload;
        uint8_t target;
    } expected[] = {
        {kOpHubInfo, 60, 0xFF},          {kOpIdentify, 230, 0xFF},          {kOpReadSectors, 25 + 1024, 0xFF},
        {kOpSyncStep, 42, 0},            {kOpReadMetadata, 3079, 0xFF},     {kOpMarkSynchronised, 6, 0xFF},
        {kOpWriteMetadata, 3087, 0xFF},  {kOpPairRegions, 12, 0xFF},        {kOpMigrationStep, 20, 0},
        {kOpMigrationCheckpoint, 12, 0}, {kOpReplaceStep, 26, 0xFF},        {kOpSyncCheckpoint, 12, 0},
        {kOpCopySectors, 34, 0xFF},      {kOpFinishMigration, 26, 0xFF},    {kOpSmart, 512 + 9, 0xFF},
        {kOpHotplugStatus, 120, 0xFF},
    };
    // Must hold before the loop, which indexes the log by table row.
    ASSERT_EQ(machine.log.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& pkt = machine.log[i].packet;
        const auto& e = expected[i];
        SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int(e.opcode));
        // A 36-byte header, the payload and one closing zero byte. For the sector read that is 36
        // + 1049 + 1 = 1086.
        ASSERT_EQ(pkt.size(), 36u + e.payload + 1);
        EXPECT_EQ(getU32(pkt.data() + kOffHeaderLength), 28u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pkt.data() + 4), 8), "SCSIDISK");
        EXPECT_EQ(getU32(pkt.data() + kOffTimeout), 15u);
        EXPECT_EQ(getU32(pkt.data() + kOffReturnCode), 0u);
        // Counts what follows the first 28 bytes, so the 1086-byte packet states 1058.
        EXPECT_EQ(getU32(pkt.data() + kOffLength), pkt.size() - 28);
        EXPECT_EQ(getU16(pkt.data() + kOffVendorId), kVendorId);
        EXPECT_EQ(pkt[kOffOpcode], e.opcode);
        EXPECT_EQ(pkt[kOffTarget], e.target);
        EXPECT_EQ(getU32(pkt.data() + kOffPayloadLength), e.payload);
        EXPECT_EQ(pkt.back(), 0);
    }
    // A few payload fields that the driver addresses disks by.
    const uint8_t* read = machine.log[2].packet.data() + kOffPayload;
    // Index 2 is the sector read, the third command sent. Its arguments reappear as the two parts
    // of the disk's address, start sector 99 and a count of 2.
    EXPECT_EQ(read[0], 7);
    EXPECT_EQ(getU16(read + 2), 0x1234);
    EXPECT_EQ(getU64(read + 8), 99u);
    EXPECT_EQ(getU32(read + 16), 2u);
    const uint8_t* copy = machine.log[12].packet.data() + kOffPayload;
    // The address packs the 16-bit id into the upper half and the first argument into the lowest
    // byte: 0x1234 and 7 give 0x12340007.
    EXPECT_EQ(getU32(copy + 2), 0x12340007u);
    EXPECT_EQ(getU32(copy + 18), 0x43210007u);
    const uint8_t* finish = machine.log[13].packet.data() + kOffPayload;
    // The third argument goes into the second byte, so 1 turns 0x12340007 into 0x12340107.
    EXPECT_EQ(getU32(finish + 2), 0x12340107u);
}

TEST_F(DriverTest, ShortReplyIsAFailureAndLeavesTheOutputAlone)
{
    ASSERT_EQ(NelEnumControllers(), 1);
    // Cuts the reply by one byte, by ten and by most of a small packet, since even a single lost
    // byte must count as failure.
    for (int delta : {-1, -10, -67}) {
        c0().replyLengthDelta = delta;
        uint8_t reply[kChanReplySize];
        // A known pattern shows whether a failed call wrote anything into the caller's buffer.
        std::memset(reply, 0xAB, sizeof reply);
        EXPECT_FALSE(NelGetChannelInfo(0, 0, reply)) << delta;
        for (uint8_t b : reply)
            ASSERT_EQ(b, 0xAB);
    }
    // The same call succeeds at full length, which ties the failures above to the length alone.
    c0().replyLengthDelta = 0;
    uint8_t reply[kChanReplySize];
    EXPECT_TRUE(NelGetChannelInfo(0, 0, reply));
}

// One controller was found, so 0 is the sole valid index. The cases are the first past the end, a
// negative one and one further out.
TEST_F(DriverTest, CommandsToUnknownControllersFail)
{
    ASSERT_EQ(NelEnumControllers(), 1);
    uint8_t buf[kHotRecordSize];
    EXPECT_FALSE(NelGetHotplugStatus(1, buf));
    EXPECT_FALSE(NelGetHotplugStatus(-1, buf));
    EXPECT_FALSE(NelNotifyConfigChanged(3, nullptr));
}

// ---------------------------------------------------------------------------
// Batches

class BatchTest : public DriverTest {
protected:
    // The base set-up must come first, as discovery needs its controller. Clearing the log
    // afterwards lets batch tests count exchanges from zero.
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_EQ(NelEnumControllers(), 1);
        machine.log.clear();
    }
};

// While a batch is open, builders add their packets to it and report success. CloseAndSend then
// wraps them into one packet, checked here for a single entry, a pair and a longer run.
TEST_F(BatchTest, EntriesTravelAsOnePacketNumberedWithOneLastFlag)
{
    for (size_t n : {1u, 2u, 5u}) {
        machine.log.clear();
        NelUCmdPacket batch(nullptr);
        batch.Open();
        for (size_t i = 0; i < n; ++i)
            ASSERT_TRUE(NelNotifyConfigChanged(0, &batch));
        EXPECT_TRUE(machine.log.empty()) << "queued, not sent";
        ASSERT_TRUE(batch.CloseAndSend());
        ASSERT_EQ(machine.log.size(), 1u);
        const auto& pkt = machine.log[0].packet;
        ASSERT_EQ(pkt[kOffOpcode], kOpBatch);
        const uint8_t* p = pkt.data() + kOffPayload;
        // An entry is a complete command packet with its own header, plus the entry's overhead.
        const uint32_t entrySize = static_cast<uint32_t>(packetSize(kLenConfigChanged) + kEntryOverhead);
        EXPECT_EQ(p[kBatchOne], 1);
        EXPECT_EQ(p[kBatchOneAgain], 1);
        EXPECT_EQ(p[kBatchCount], n);
        EXPECT_EQ(getU32(p + kBatchTotal), entrySize * n);
        // Nine bytes more than the entries' total, for the fields that stand before the first
        // entry.
        EXPECT_EQ(getU32(pkt.data() + kOffPayloadLength), entrySize * n + 9);
        const uint8_t* e = p + kBatchEntriesAt;
        // A fixed stride works because the entries are all the same command and so the same size.
        for (size_t i = 0; i < n; ++i, e += entrySize) {
            EXPECT_EQ(getU32(e + kEntrySize), entrySize);
            EXPECT_EQ(e[kEntrySeq], i);
            EXPECT_EQ(e[kEntrySeqAgain], i);
            // Marks just the final entry: of five, that is entry 4.
            EXPECT_EQ(e[kEntryLast], i + 1 == n ? 1 : 0) << "entry " << i;
            EXPECT_EQ(e[kEntryController], 0);
            // The inner packet keeps the usual layout, so its opcode is found at the normal offset
            // from where it starts.
            EXPECT_EQ(e[kEntryPacketAt + kOffOpcode], kOpConfigChanged);
        }
    }
}

// Nothing queued counts as success, so callers need not check whether they added any entries.
TEST_F(BatchTest, EmptyBatchSendsNothingAndSucceeds)
{
    NelUCmdPacket batch(nullptr);
    batch.Open();
    EXPECT_TRUE(batch.CloseAndSend());
    EXPECT_TRUE(machine.log.empty());
}

// Without Open the batch is passed along but collects nothing, and the command goes out as an
// ordinary packet with its own opcode.
TEST_F(BatchTest, ClosedBatchLetsBuildersSendAtOnce)
{
    NelUCmdPacket batch(nullptr);
    ASSERT_TRUE(NelNotifyConfigChanged(0, &batch));
    ASSERT_EQ(machine.log.size(), 1u);
    EXPECT_EQ(machine.log[0].opcode(), kOpConfigChanged);
}

// Queuing does not check the controller, so both calls succeed and the unknown index surfaces in
// CloseAndSend. It is found before the first packet leaves, which keeps controller 0 from getting
// half of a change.
TEST_F(BatchTest, EntriesForAnotherControllerAreNeverReportedAsSent)
{
    NelUCmdPacket batch(nullptr);
    batch.Open();
    ASSERT_TRUE(NelNotifyConfigChanged(0, &batch));
    ASSERT_TRUE(NelNotifyConfigChanged(1, &batch));
    EXPECT_FALSE(batch.CloseAndSend()) << "controller 1 does not exist";
    EXPECT_TRUE(machine.log.empty()) << "nothing is sent, not even controller 0's part";
}

TEST_F(BatchTest, EachControllerGetsItsOwnEntries)
{
    // Added after the fixture's discovery, so a second one is needed before index 1 exists.
    machine.controllers["/run/c1"] = {};
    ASSERT_EQ(NelEnumControllers(), 1);
    ASSERT_EQ(NelDriverControllerCount(), 2);
    machine.log.clear();
    NelUCmdPacket batch(nullptr);
    batch.Open();
    NelRegionRef r{7, 1, 255};
    // Entries for the two controllers are queued interleaved: 1, 0, 0. The packets go out in the
    // order in which each controller first appeared, so controller 1 comes first.
    ASSERT_TRUE(NelNotifyConfigChanged(1, &batch));
    ASSERT_TRUE(NelPairRegions(0, r, r, &batch));
    ASSERT_TRUE(NelNotifyConfigChanged(0, &batch));
    ASSERT_TRUE(batch.CloseAndSend());
    ASSERT_EQ(machine.log.size(), 2u);
    EXPECT_EQ(machine.log[0].path, "/run/c1");
    EXPECT_EQ(machine.log[1].path, "/run/c0");
    const uint8_t* p1 = machine.log[0].packet.data() + kOffPayload;
    EXPECT_EQ(p1[kBatchCount], 1);
    // Numbering and the last flag start afresh for each controller, so this lone entry is both
    // number 0 and the last.
    EXPECT_EQ(p1[kBatchEntriesAt + kEntrySeq], 0);
    EXPECT_EQ(p1[kBatchEntriesAt + kEntryLast], 1);
    const uint8_t* p0 = machine.log[1].packet.data() + kOffPayload;
    ASSERT_EQ(p0[kBatchCount], 2);
    const uint8_t* e0 = p0 + kBatchEntriesAt;
    // Steps on by the size stored at the front of the entry, because the two commands need not be
    // equally long.
    const uint8_t* e1 = e0 + getU32(e0);
    EXPECT_EQ(e0[kEntryPacketAt + kOffOpcode], kOpPairRegions);
    EXPECT_EQ(e0[kEntrySeq], 0);
    EXPECT_EQ(e0[kEntryLast], 0);
    EXPECT_EQ(e1[kEntryPacketAt + kOffOpcode], kOpConfigChanged);
    EXPECT_EQ(e1[kEntrySeq], 1);
    EXPECT_EQ(e1[kEntryLast], 1);
}

// Queuing still succeeds, as nothing has been sent by then; the refusal comes back from
// CloseAndSend.
TEST_F(BatchTest, FailedSendIsReported)
{
    c0().failing = {kOpBatch};
    NelUCmdPacket batch(nullptr);
    batch.Open();
    ASSERT_TRUE(NelNotifyConfigChanged(0, &batch));
    EXPECT_FALSE(batch.CloseAndSend());
}

// ---------------------------------------------------------------------------
// System volume

uint8_t* record(uint8_t (&r)[kVolRecordSize], uint8_t valid, uint8_t kind, uint8_t packetId,
                std::initializer_list<std::pair<uint16_t, uint8_t>> members)
{
    // Slots beyond the given members stay zero, which looks the same as a member with id 0 and
    // entry 0.
    std::memset(r, 0, sizeof r);
    r[kVolValid] = valid;
    r[kVolKind] = kind;
    r[kVolPacketId] = packetId;
    size_t i = 0;
    for (auto [id, entry] : members) {
        // Ids take two bytes and entries one, in separate tables: member 1 has its id at offset 2
        // of the first and its entry at offset 1 of the second.
        putU16(r + kVolDiskIds + 2 * i, id);
        r[kVolEntries + i] = entry;
        ++i;
    }
    return r;
}

// Starts from a matching record and spoils one condition per row. With kind 2 both questions are
// answered 2; with kind 1 the disk itself gives 0 and the virtual device 2.
TEST(SystemVolumeTest, DiskAndVirtualDeviceTests)
{
    struct Case {
        const char* what;
        uint8_t valid, kind, packetId;
        uint16_t diskId;
        uint8_t entry;
        int disk, vd;  // expected results for disk id 0x21 / (0x21, 1) at packet id 7
    } cases[] = {
        {"single disk", 1, 2, 7, 0x21, 1, 2, 2},
        {"on an array", 1, 1, 7, 0x21, 1, 0, 2},
        {"not valid", 0, 2, 7, 0x21, 1, 0, 0},
        {"other packet id", 1, 2, 8, 0x21, 1, 0, 0},
        {"other disk", 1, 2, 7, 0x22, 1, 0, 0},
        {"other entry", 1, 1, 7, 0x21, 0, 0, 0},
        {"not on this controller", 1, 0, 7, 0x21, 1, 0, 0},
    };
    for (const Case& c : cases) {
        uint8_t r[kVolRecordSize];
        // The first member is a decoy, so a match has to be found by searching past it.
        record(r, c.valid, c.kind, c.packetId, {{0x30, 0}, {c.diskId, c.entry}});
        EXPECT_EQ(NelDiskHoldsSystem(r, 7, 0x21), c.disk) << c.what;
        EXPECT_EQ(NelVdHoldsSystem(r, 7, 0x21, 1), c.vd) << c.what;
    }
}

// The unused slots of a zeroed record equal disk id 0, and the packet id matches as well. The kind
// has to be tested for the answer to be 0.
TEST(SystemVolumeTest, ZeroedRecordMatchesNoDiskWhoseIdIsZero)
{
    uint8_t r[kVolRecordSize] = {};
    r[kVolValid] = 1;  // valid, kind 0: the volume is elsewhere
    EXPECT_EQ(NelDiskHoldsSystem(r, 0, 0), 0);
    EXPECT_EQ(NelVdHoldsSystem(r, 0, 0, 0), 0);
}

// With the generic code refused, the record is read through the system drive's own volume. No disk
// serial is set up, so this route has to do without one.
TEST_F(DriverTest, SystemVolumeAskedThroughTheDriveWithTheDriversOwnCode)
{
    c0().rejectMiniport = true;
    uint8_t r[kVolRecordSize];
    record(r, 1, 2, 7, {{0x21, 255}});
    // Unescaped, the key is \\.\C: and must equal the name the library builds from the drive
    // letter.
    machine.volumes["\\\\.\\C:"] = std::vector<uint8_t>(r, r + kVolRecordSize);
    // Covers discovery and the volume query in one call, so no separate discovery is made here.
    ASSERT_TRUE(NelDriverLowLevelInit());
    // This form takes no record: it uses the one the library kept from the query.
    EXPECT_EQ(NelDiskHoldsSystem(7, 0x21), 2);
    EXPECT_EQ(machine.volumesOpened, std::vector<std::string>{"\\\\.\\C:"});
}

// With the generic code in use, the controllers are asked instead, and the request carries the
// serial of the system drive's disk.
TEST_F(DriverTest, SystemVolumeAskedOfTheControllersBySerialWithTheGenericCode)
{
    // Keyed by the bare letter, in the form in which the fake reports its system drive.
    machine.serials["C"] = "SERIAL-0001";
    c0().answersVolume = true;
    record(c0().volumeRecord, 1, 2, 7, {{0x21, 255}});
    ASSERT_TRUE(NelDriverLowLevelInit());
    EXPECT_EQ(NelDiskHoldsSystem(7, 0x21), 2);
    auto asked = machine.sent(kOpVolumeLocation);
    ASSERT_EQ(asked.size(), 1u);
    const uint8_t* p = asked[0].packet.data() + kOffPayload;
    EXPECT_EQ(p[kVolReqBySerial], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(p + kVolReqSerial), "SERIAL-0001");
    EXPECT_TRUE(machine.volumesOpened.empty());
}

TEST_F(DriverTest, DriveAIsNeverAsked)
{
    c0().rejectMiniport = true;
    ASSERT_EQ(NelEnumControllers(), 1);
    // This volume would answer if it were opened, so the refusal below has to come from the
    // library and not from the fake.
    machine.volumes["\\\\.\\A:"] = std::vector<uint8_t>(kVolRecordSize, 1);
    uint8_t r[kVolRecordSize];
    EXPECT_FALSE(NelQueryVolumeRecord("\\\\.\\A:", r));
    machine.systemDrive = "A";
    // The refresh takes the drive from the platform, a second way to reach A besides naming the
    // volume directly.
    NelRefreshSystemVolume();
    EXPECT_TRUE(machine.volumesOpened.empty());
}

TEST_F(DriverTest, DiskNamesAndDrives)
{
    // The first two names are kept whatever the case of their prefix. The third has another
    // prefix, and the last is dropped for its length: 8 + 120 = 128 characters.
    machine.diskNames = {"IDE#DiskZem_1", "scsi#disk&ven_zem", "USBSTOR#Disk1", std::string("IDE#Disk") + std::string(120, 'x')};
    machine.drives = {"C:\\", "D:\\"};
    EXPECT_EQ(NelGetDiskDeviceNames(), (std::vector<std::string>{"IDE#DiskZem_1", "scsi#disk&ven_zem"}));
    EXPECT_EQ(NelGetLogicalDrives(), (std::vector<char>{'C', 'D'}));
}

}  // namespace
