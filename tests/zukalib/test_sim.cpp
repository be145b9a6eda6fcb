// The library against the controller simulator.
#include "NelDriver.h"
#include "NelRaidApi.h"
#include "SimProcess.h"
#include "ZemDriverProto.h"

#include <gtest/gtest.h>

#include <bit>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace zem::proto;
using zem::simtest::json;
using zem::simtest::SimProcess;

namespace {

// The scan stops at the first zero byte or at n, whichever comes first, so a fixed-size field
// without a terminator is not read past its end; it then gives all n characters.
std::string text(const char* p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len])
        ++len;
    return std::string(p, len);
}

// Each case runs in its own fixture object and so with its own SimProcess. A case sets up the
// simulator over its control commands, calls the library, then compares the library's records with
// status(), or with the packet log to see what was really sent. The library's state is
// process-wide, which is why SetUp and TearDown reset it around each case.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every case probes the control code afresh.
        NelDriverSetPlatform(nullptr);
        std::string error;
        // A fatal failure here skips the body of the case, while TearDown still runs.
        ASSERT_TRUE(sim.start(&error)) << error;
    }
    // Runs also after a case that stopped at an ASSERT between init and exit, so no initialised
    // library is left to the next case. Cases that already called qx_exit reach it a second time,
    // so a repeated exit has to be harmless.
    void TearDown() override { qx_exit(); }

    // Asks the simulator anew on each call, so a value taken before a set-controller command has
    // to be fetched again after it. Index 0 needs at least one controller in the state.
    json controllerState() { return sim.status()["state"]["controllers"][0]; }
    // Packets the daemon received since `since` that went to a controller.
    json controllerPackets(uint64_t since = 0)
    {
        // Made an array explicitly, so a log without matches gives an empty list and not a JSON
        // null.
        json out = json::array();
        for (auto& e : sim.log(since))
            if (e.value("where", "") == "controller")
                out.push_back(e);
        return out;
    }
    // The number the next log entry will get. Take it before an action and pass it to
    // controllerPackets() to see only what that action sent.
    uint64_t logNext() { return sim.status()["logNext"].get<uint64_t>(); }
    // Takes the fields by value because the command name is added to them. A refusal ends only
    // this helper: ASSERT returns from the function it stands in, so the calling case goes on,
    // already marked as failed.
    void setController(json fields)
    {
        fields["cmd"] = "set-controller";
        // The text after << is evaluated only on failure; the command is then sent a second time
        // to get the reply that explains the refusal.
        ASSERT_TRUE(sim.ok(fields)) << sim.control(fields).dump();
    }
    int controllerCount()
    {
        // Starts at -1, so a call that reports success without storing a count shows up as -1 and
        // cannot pass for "no controllers".
        int count = -1;
        EXPECT_EQ(qx_get_controller_num(&count), 0);
        return count;
    }

    SimProcess sim;
};

// Compares a library record with the simulator's state of the same controller, including the
// places where the library is expected to give something other than the raw value: the vendor
// default, the bounded channel count and the capability bits split into fields.
void expectRecordMatches(const NelControllerInfo& ci, const json& k)
{
    std::string vendor = k["vendor"].get<std::string>();
    EXPECT_EQ(ci.dwCtrlNumber, k["number"].get<uint32_t>());
    EXPECT_EQ(text(ci.szChipName, 32), k["chip"].get<std::string>());
    // A controller with an empty vendor text is expected to be reported under the library's own
    // maker name.
    EXPECT_EQ(text(ci.szVendorName, 32), vendor.empty() ? std::string(kMakerName) : vendor);
    EXPECT_EQ(ci.byPioMode, k["pio"].get<int>());
    EXPECT_EQ(ci.byMdmaMode, k["mwdma"].get<int>());
    EXPECT_EQ(ci.byUdmaMode, k["udma"].get<int>());
    // A null reportedChannels means that the controller reports as many channels as it has; a
    // number overrides that count. Either way the record holds at most 2, so a reported 255 is
    // expected as 2.
    size_t reported = k["reportedChannels"].is_null() ? k["channels"].size() : k["reportedChannels"].get<size_t>();
    EXPECT_EQ(ci.byChannelCount, std::min<size_t>(reported, 2));
    const uint32_t caps = k["capabilities"].get<uint32_t>();
    EXPECT_EQ(ci.dwOne, 1u);
    // Bits 1 and 2 of the capability word become separate 0 or 1 fields: capabilities 0x02 give
    // dwCapBit1 = 1 and dwCapBit2 = 0.
    EXPECT_EQ(ci.dwCapBit1, (caps >> 1) & 1);
    EXPECT_EQ(ci.dwCapBit2, (caps >> 2) & 1);
    // The index is the position in the library's model, 0 for the single controller here, and is
    // unrelated to the number the controller reports in dwCtrlNumber.
    EXPECT_EQ(ci.dwCtrlIndex, 0u);
}

TEST_F(SimTest, ControllerRecordEqualsWhatTheSimulatorReports)
{
    ASSERT_EQ(qx_init(), 0);
    EXPECT_EQ(controllerCount(), 1);
    NelControllerInfo ci{};
    ASSERT_EQ(qx_get_controller_info(0, &ci), 0);
    json k = controllerState();
    expectRecordMatches(ci, k);
    // The WMI capability is derived from one bit of the same capability word, so it is checked
    // against the simulator's value and not against a constant.
    EXPECT_EQ(qx_get_capability_wmi(), (k["capabilities"].get<uint32_t>() & kCapRaisesEvents) ? 1 : 0);

    // Told other values, the library reads them after exit and init.
    qx_exit();
    // Each value is meant to differ from the first pass, so a record left over from before the
    // exit would be noticed. The chip name has 31 characters, the longest that fits a 32-byte
    // field together with its terminator.
    setController({{"number", 0x12341B4F}, {"chip", "Chip With A Name Of 31 Letters!"}, {"pio", 3},
                   {"mwdma", 1}, {"udma", 5}, {"capabilities", 0x02}, {"packetId", 9}});
    ASSERT_EQ(qx_init(), 0);
    EXPECT_EQ(controllerCount(), 1);
    ASSERT_EQ(qx_get_controller_info(0, &ci), 0);
    expectRecordMatches(ci, controllerState());
    // The new capability word is 0x02, which does not contain kCapRaisesEvents.
    EXPECT_EQ(qx_get_capability_wmi(), 0);
}

TEST_F(SimTest, ChannelRecordsEqualWhatTheSimulatorReports)
{
    // Set before qx_init because the library reads the channels while it builds its model. Only
    // channel 1 is changed, so the two channels differ and a mix-up between them would fail.
    ASSERT_TRUE(sim.ok({{"cmd", "set-channel"}, {"channel", 1}, {"ioBase", 0x170}, {"controlBase", 0x376},
                        {"busMasterBase", 0xC008}, {"cable", 1}}));
    ASSERT_EQ(qx_init(), 0);
    json channels = controllerState()["channels"];
    for (int h = 0; h < 2; ++h) {
        NelChannelInfo ch{};
        ASSERT_EQ(qx_get_channel_info(0, h, &ch), 0) << h;
        const json& c = channels[h];
        // The id follows the position of the channel on its controller, so it must equal the index
        // asked for.
        EXPECT_EQ(ch.dwChannelId, static_cast<uint32_t>(h));
        EXPECT_EQ(ch.dwIoBase, c["ioBase"].get<uint32_t>());
        EXPECT_EQ(ch.dwControlBase, c["controlBase"].get<uint32_t>());
        EXPECT_EQ(ch.dwBusMasterBase, c["busMasterBase"].get<uint32_t>());
        EXPECT_EQ(ch.byCableType, c["cable"].get<int>());
        EXPECT_EQ(ch.byMasterPort, 1) << "default hardware: a disk on every port";
        EXPECT_EQ(ch.bySlavePort, 1);
    }
    // The loop above only shows that library and simulator agree, which they would also do if
    // set-channel had changed nothing. These fixed values show that the change arrived.
    NelChannelInfo ch{};
    ASSERT_EQ(qx_get_channel_info(0, 1, &ch), 0);
    EXPECT_EQ(ch.dwIoBase, 0x170u);
    EXPECT_EQ(ch.byCableType, 1);
}

TEST_F(SimTest, InvalidChannelIsNotFound)
{
    // Only channel 0 is marked invalid. Its lookup has to give 200, not found, while channel 1
    // stays reachable as number 1 and does not move down into the gap.
    ASSERT_TRUE(sim.ok({{"cmd", "set-channel"}, {"channel", 0}, {"invalid", 1}}));
    ASSERT_EQ(qx_init(), 0);
    NelChannelInfo ch{};
    EXPECT_EQ(qx_get_channel_info(0, 0, &ch), 200);
    EXPECT_EQ(qx_get_channel_info(0, 1, &ch), 0);
}

TEST_F(SimTest, ExitThenInitAgain)
{
    // Repeats the cycle so that anything an exit leaves behind would disturb the next init. A
    // second init without an exit gives 102, and a query after the exit gives 100.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(qx_init(), 0) << round;
        EXPECT_EQ(qx_init(), 102);
        EXPECT_EQ(controllerCount(), 1);
        qx_exit();
        int count;
        EXPECT_EQ(qx_get_controller_num(&count), 100);
    }
}

// A library started before the driver, or outliving a restart of it, finds
// the controller at a later rescan without a new initialisation.
TEST_F(SimTest, RescanFindsADriverThatCameLater)
{
    // SetUp has already started the simulator, so it is stopped first to let the library
    // initialise without a driver.
    ASSERT_TRUE(sim.stop());
    // A missing driver is no error for init: it succeeds with an empty model, and so does a rescan
    // that still finds nothing.
    ASSERT_EQ(qx_init(), 0);
    EXPECT_EQ(controllerCount(), 0);
    EXPECT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(controllerCount(), 0);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(controllerCount(), 1);
    NelPresenceMask disks{};
    ASSERT_EQ(qx_get_device_num_MIRELII(&disks), 0);
    // The mask has one bit set for each disk present, so the number of set bits is the number of
    // disks, four on the default hardware.
    EXPECT_EQ(std::popcount(static_cast<uint64_t>(disks.dw64Mask)), 4);

    // The driver restarts; a rescan while it is away keeps the model, the
    // next one after it is back reads it again.
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(qx_update_hardware_info(), 0);
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(controllerCount(), 1);
    qx_exit();
}

TEST_F(SimTest, VendorTextDifferingOnlyInCaseIsRecognised)
{
    // count is the expected number of controllers and info the expected result of the record
    // query. A vendor text that differs in a letter or by a doubled space hides the controller:
    // count 0 and result 200.
    struct Case {
        const char* vendor;
        int count;
        int info;
    } cases[] = {
        {"ZEM TECHNOLOGY", 1, 0},
        {"zem technology", 1, 0},
        {"Zem Technologie", 0, 200},
        {"Zem  Technology", 0, 200},
        {"Another Maker", 0, 200},
    };
    for (const Case& c : cases) {
        // The vendor text is judged when the model is built, so each round sets it before init and
        // ends with an exit.
        setController({{"vendor", c.vendor}});
        ASSERT_EQ(qx_init(), 0) << c.vendor;
        EXPECT_EQ(controllerCount(), c.count) << c.vendor;
        NelControllerInfo ci{};
        EXPECT_EQ(qx_get_controller_info(0, &ci), c.info) << c.vendor;
        // A refused controller has no record to compare, as ci is then not filled from the driver.
        if (c.info == 0) {
            EXPECT_EQ(text(ci.szVendorName, 32), c.vendor) << "the driver's own text is reported";
        }
        qx_exit();
    }
}

TEST_F(SimTest, RejectedGenericCodeIsProbedOnce)
{
    // Has to be in force before qx_init, since the first packet sent there already uses the
    // generic code.
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "reject-code"}, {"code", kIoctlScsiMiniport}}));
    // With the log emptied here, packets[0] is the library's first packet and not one from an
    // earlier start-up.
    sim.clearLog();
    ASSERT_EQ(qx_init(), 0);
    EXPECT_EQ(controllerCount(), 1);
    NelHotplugStatus hs;
    // Sends one more packet after init, to show that the code found by probing also serves later
    // commands.
    ASSERT_EQ(qx_check_hotplug_byctlIndex(0, &hs), 0);
    qx_exit();
    ASSERT_EQ(qx_init(), 0);  // the kept code survives a new initialisation
    ASSERT_EQ(qx_check_hotplug_byctlIndex(0, &hs), 0);

    json packets = controllerPackets();
    // Makes sure that packets[0] exists and that the loop has packets to judge. It is a lower
    // bound, so the case does not depend on the exact number of packets init sends.
    ASSERT_GE(packets.size(), 5u);
    EXPECT_EQ(packets[0]["code"].get<uint32_t>(), kIoctlScsiMiniport);
    EXPECT_EQ(packets[0]["result"], "code-rejected");
    // The rejected probe may appear just once, at index 0. A second probe, for instance after the
    // new init, would show here as a packet with the generic code.
    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i]["code"].get<uint32_t>(), kIoctlZemDriver) << packets[i].dump();
        EXPECT_EQ(packets[i]["result"], "ok") << packets[i].dump();
    }
}

TEST_F(SimTest, AcceptedGenericCodeIsKept)
{
    sim.clearLog();
    ASSERT_EQ(qx_init(), 0);
    // Finding the controller proves that packets did get through; the check of the codes below
    // would also pass on an empty log.
    EXPECT_EQ(controllerCount(), 1);
    for (auto& p : controllerPackets())
        EXPECT_EQ(p["code"].get<uint32_t>(), kIoctlScsiMiniport) << p.dump();
}

// Commands given a batch are collected in it, and CloseAndSend() sends them together. For n = 3
// the single packet must hold entries numbered 0, 1, 2 with last flags 0, 0, 1.
TEST_F(SimTest, BatchArrivesAsOnePacketNumberedInOrder)
{
    ASSERT_EQ(qx_init(), 0);
    for (size_t n : {1u, 3u, 7u}) {
        // Taken anew for each size, so the packets of the round before are not counted.
        uint64_t since = logNext();
        NelUCmdPacket batch(nullptr);
        batch.Open();
        for (size_t i = 0; i < n; ++i)
            ASSERT_TRUE(NelNotifyConfigChanged(0, &batch));
        ASSERT_TRUE(batch.CloseAndSend()) << n;
        json packets = controllerPackets(since);
        ASSERT_EQ(packets.size(), 1u) << packets.dump();
        const json& p = packets[0];
        EXPECT_EQ(p["opcode"].get<int>(), kOpBatch);
        EXPECT_EQ(p["result"], "ok") << p.dump();
        ASSERT_EQ(p["entries"].size(), n);
        for (size_t i = 0; i < n; ++i) {
            const json& e = p["entries"][i];
            // An entry carries its number in two places, and both have to give the position in
            // which it was added.
            EXPECT_EQ(e["seq"].get<size_t>(), i);
            EXPECT_EQ(e["seqAgain"].get<size_t>(), i);
            // Only the final entry is marked as last; with n = 1 that is the first entry too.
            EXPECT_EQ(e["last"].get<int>(), i + 1 == n ? 1 : 0);
            EXPECT_EQ(e["opcode"].get<int>(), kOpConfigChanged);
            EXPECT_EQ(e["controller"].get<int>(), 0);
        }
    }
}

TEST_F(SimTest, EmptyBatchSendsNothing)
{
    ASSERT_EQ(qx_init(), 0);
    uint64_t since = logNext();
    NelUCmdPacket batch(nullptr);
    batch.Open();
    // Closing a batch without entries counts as success, so a caller need not check whether
    // anything was added.
    EXPECT_TRUE(batch.CloseAndSend());
    EXPECT_TRUE(controllerPackets(since).empty());
}

TEST_F(SimTest, BatchForAMissingControllerFailsAndSendsNothing)
{
    ASSERT_EQ(qx_init(), 0);
    uint64_t since = logNext();
    NelUCmdPacket batch(nullptr);
    batch.Open();
    ASSERT_TRUE(NelNotifyConfigChanged(0, &batch));
    // The simulator has only controller 0, yet adding an entry for controller 1 succeeds. The
    // error comes out at CloseAndSend(), so the result of that call must be checked as well.
    ASSERT_TRUE(NelNotifyConfigChanged(1, &batch));
    EXPECT_FALSE(batch.CloseAndSend());
    // The batch goes as a whole or not at all: the valid entry for controller 0 is not sent
    // either.
    EXPECT_TRUE(controllerPackets(since).empty());
}

TEST_F(SimTest, FailedPacketsOfAnOpcode)
{
    // The fault is used up by one packet. Channel 0 is read first during init, so it is lost while
    // channel 1 is read normally, and the controller record then counts one channel.
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "fail"}, {"opcode", kOpChannelInfo}, {"count", 1}}));
    ASSERT_EQ(qx_init(), 0);
    NelChannelInfo ch{};
    EXPECT_EQ(qx_get_channel_info(0, 0, &ch), 200) << "the first channel's read failed";
    EXPECT_EQ(qx_get_channel_info(0, 1, &ch), 0);
    NelControllerInfo ci{};
    ASSERT_EQ(qx_get_controller_info(0, &ci), 0);
    EXPECT_EQ(ci.byChannelCount, 1);

    // Two failures are ordered and three calls made. The first two give 806 and the third
    // succeeds, so a failed status query leaves nothing behind that needs a new init.
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "fail"}, {"opcode", kOpHotplugStatus}, {"count", 2}}));
    NelHotplugStatus hs;
    EXPECT_EQ(qx_check_hotplug_byctlIndex(0, &hs), 806);
    EXPECT_EQ(qx_check_hotplug_byctlIndex(0, &hs), 806);
    EXPECT_EQ(qx_check_hotplug_byctlIndex(0, &hs), 0);
}

TEST_F(SimTest, HotplugRecordFollowsThePlugs)
{
    ASSERT_EQ(qx_init(), 0);
    NelHotplugStatus before, after;
    ASSERT_EQ(qx_check_hotplug_byctlIndex(0, &before), 0);
    // The record arrives as raw bytes; its fields are read through the kHot offsets, and the first
    // check is that it states its own full length.
    EXPECT_EQ(getU32(before.data + kHotLength), kHotRecordSize);
    // Fetched before the pull, because the disk is named to the simulator by its serial.
    json disk = sim.status()["state"]["disks"][0];
    ASSERT_TRUE(sim.ok({{"cmd", "pull"}, {"serial", disk["serial"]}}));
    ASSERT_EQ(qx_check_hotplug_byctlIndex(0, &after), 0);
    // One plug event raises the generation by exactly one, which lets a caller notice a change by
    // comparing two records.
    EXPECT_EQ(getU32(after.data + kHotGeneration), getU32(before.data + kHotGeneration) + 1);
    // Adding to the later count avoids subtracting from an unsigned byte: with four devices
    // before, three are left and 3 + 1 equals 4.
    EXPECT_EQ(after.data[kHotDeviceCount] + 1, before.data[kHotDeviceCount]);
}

// Replies that are not what the library expects: it must neither read past
// them nor take them for good ones. The sanitizers watch the reads.
// The cause of a failed command is kept for the caller's thread and traced
// with the opcode; the command itself only reports the failure.
TEST_F(SimTest, FailureCauseIsKeptAndTraced)
{
    // cause is only a part of the expected message, so the opcode and the sizes in the text are
    // not fixed here. A short and a long reply share one wording, both being a reply of the wrong
    // size.
    struct Case {
        const char* what;
        json fault;
        const char* cause;
    } cases[] = {
        {"refusal", {{"type", "fail"}, {"opcode", kOpChannelInfo}, {"count", 1}}, "refused with status"},
        {"short reply", {{"type", "reply"}, {"opcode", kOpChannelInfo}, {"truncate", 1}}, "a reply of "},
        {"long reply", {{"type", "reply"}, {"opcode", kOpChannelInfo}, {"extend", 64}}, "a reply of "},
        {"dropped reply", {{"type", "reply"}, {"opcode", kOpChannelInfo}, {"drop", 1}}, "closed the connection"},
    };
    // Initialised before any fault is set, so that init reads the channels undisturbed and the
    // fault hits the direct call below.
    ASSERT_EQ(qx_init(), 0);
    uint8_t reply[kChanReplySize];
    for (const Case& c : cases) {
        json f = c.fault;
        f["cmd"] = "fault";
        ASSERT_TRUE(sim.ok(f)) << sim.control(f).dump();
        // Asks the driver layer directly and not the model, so each call sends a command and its
        // own failure cause can be read right after it.
        EXPECT_FALSE(NelGetChannelInfo(0, 0, reply)) << c.what;
        EXPECT_NE(NelDriverLastError().find(c.cause), std::string::npos) << c.what << ": " << NelDriverLastError();
        // Faults are cleared so that the next command succeeds. A success has to empty the kept
        // cause; otherwise an old message would be blamed for a later failure.
        ASSERT_TRUE(sim.ok({{"cmd", "clear-faults"}}));
        EXPECT_TRUE(NelGetChannelInfo(0, 0, reply)) << c.what;
        EXPECT_EQ(NelDriverLastError(), "") << c.what;
    }
    // With the simulator gone there is no reply to judge, and the cause has to name the missing
    // connection instead.
    ASSERT_TRUE(sim.stop());
    EXPECT_FALSE(NelGetChannelInfo(0, 0, reply));
    EXPECT_NE(NelDriverLastError().find("no connection to the simulator"), std::string::npos) << NelDriverLastError();
    qx_exit();
}

TEST_F(SimTest, MalformedRepliesAreRefused)
{
    // The fault holds only what differs between the cases; the loop adds the command and the type.
    // The unterminated vendor text is 64 hex digits, which make 32 bytes of 0x55, plus one byte
    // 0x41: 33 bytes without a zero.
    struct Case {
        const char* what;
        json fault;
        int count;
    } cases[] = {
        {"short controller reply", {{"opcode", kOpControllerInfo}, {"truncate", 1}}, 0},
        {"controller reply cut to nothing", {{"opcode", kOpControllerInfo}, {"truncate", 100000}}, 0},
        {"long controller reply", {{"opcode", kOpControllerInfo}, {"extend", 64}}, 0},
        {"vendor text without terminator",
         {{"opcode", kOpControllerInfo}, {"patch", json::array({{{"offset", kCtrlVendorName}, {"hex", std::string(64, '5') + "41"}}})}},
         0},
        {"dropped controller reply", {{"opcode", kOpControllerInfo}, {"drop", 1}}, 0},
    };
    for (const Case& c : cases) {
        json f = c.fault;
        f["cmd"] = "fault";
        f["type"] = "reply";
        ASSERT_TRUE(sim.ok(f)) << sim.control(f).dump();
        // A bad controller reply does not make init fail. The controller is left out of the model,
        // which is why each case expects success here and a count of 0.
        ASSERT_EQ(qx_init(), 0) << c.what;
        EXPECT_EQ(controllerCount(), c.count) << c.what;
        qx_exit();
        // Each round ends with the library closed and the faults cleared, so the next case meets
        // only its own fault.
        ASSERT_TRUE(sim.ok({{"cmd", "clear-faults"}}));
    }
}

TEST_F(SimTest, MalformedChannelAndHotplugRepliesAreRefused)
{
    // No count is given, so the replies for both channels are cut, unlike the single failure in
    // FailedPacketsOfAnOpcode.
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "reply"}, {"opcode", kOpChannelInfo}, {"truncate", 3}}));
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "reply"}, {"opcode", kOpHotplugStatus}, {"extend", 8}}));
    ASSERT_EQ(qx_init(), 0);
    // The controller's own reply was good, so it stays in the model although none of its channels
    // could be read.
    EXPECT_EQ(controllerCount(), 1);
    NelChannelInfo ch{};
    EXPECT_EQ(qx_get_channel_info(0, 0, &ch), 200);
    EXPECT_EQ(qx_get_channel_info(0, 1, &ch), 200);
    NelHotplugStatus hs;
    // A reply that is too long gives the caller the same 806 as a refused packet; the extra bytes
    // are not accepted as a valid record.
    EXPECT_EQ(qx_check_hotplug_byctlIndex(0, &hs), 806);
}

TEST_F(SimTest, OutOfRangeReplyValuesAreBounded)
{
    // 255 channels and every port byte set: two channels are modelled.
    setController({{"reportedChannels", 255}});
    // Patches two bytes of the reply to 0xFF. Its length stays right, so only the check of the
    // values themselves can catch them.
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "reply"}, {"opcode", kOpChannelInfo},
                        {"patch", json::array({{{"offset", 2 + kChanMaster}, {"hex", "ffff"}}})}}));
    ASSERT_EQ(qx_init(), 0);
    NelControllerInfo ci{};
    ASSERT_EQ(qx_get_controller_info(0, &ci), 0);
    // The controller claims 255 channels, and the record must be bounded to 2.
    EXPECT_EQ(ci.byChannelCount, 2);
    NelChannelInfo ch{};
    ASSERT_EQ(qx_get_channel_info(0, 0, &ch), 0);
    EXPECT_EQ(ch.byMasterPort, 0) << "0xFF names neither a disk nor a hub";
}

TEST_F(SimTest, SystemVolumeRecordFromTheSimulatorsTable)
{
    // The disk is named by its serial towards the simulator and by its driver id towards the
    // library, so both are taken from the same state entry.
    json disk = sim.status()["state"]["disks"][0];
    const uint16_t id = disk["driverId"].get<uint16_t>();
    ASSERT_TRUE(sim.ok({{"cmd", "set-volume"}, {"name", "C:"}, {"kind", 2},
                        {"members", json::array({{{"serial", disk["serial"]}, {"entry", 255}}})}}));
    const uint8_t packetId = controllerState()["packetId"].get<uint8_t>();
    // The volume query has to work over either control code, so each round rejects one and leaves
    // the library the other. The second round relies on the new rejection replacing the first, or
    // both codes would be refused.
    for (uint32_t rejected : {kIoctlScsiMiniport, kIoctlZemDriver}) {
        SCOPED_TRACE(rejected);
        // A fresh library state each time, so that the code is probed anew.
        NelDriverSetPlatform(nullptr);
        ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "reject-code"}, {"code", rejected}}));
        ASSERT_EQ(qx_init(), 0);
        // The result is the volume's kind, 2 here, for a disk that is a member. The next id up is
        // not a member and gives 0.
        EXPECT_EQ(NelDiskHoldsSystem(packetId, id), 2);
        EXPECT_EQ(NelDiskHoldsSystem(packetId, id + 1), 0);
        qx_exit();
    }
    // The volume moves elsewhere: kind 0 matches no disk.
    NelDriverSetPlatform(nullptr);
    // Rejecting code 0 replaces the last rejection, so both codes the library uses are accepted
    // again.
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "reject-code"}, {"code", 0}}));
    ASSERT_TRUE(sim.ok({{"cmd", "set-volume"}, {"name", "C:"}, {"kind", 0}, {"members", json::array()}}));
    ASSERT_EQ(qx_init(), 0);
    EXPECT_EQ(NelDiskHoldsSystem(packetId, id), 0);
    EXPECT_EQ(NelDiskHoldsSystem(packetId, 0), 0);
}

TEST_F(SimTest, ZukainfoShowsTheController)
{
    // A chip name set just for this case shows that the program printed what the simulator reports
    // and not a built-in text.
    setController({{"chip", "Shown Chip"}});
    // popen hands over standard output only, so the error output is joined to it and appears in
    // the message of a failed check.
    std::string cmd = std::string(ZUKAINFO_PATH) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    // fread returns 0 at the end of the output, which ends the loop. Reading to the end before
    // pclose keeps the child from blocking on a full pipe.
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    // pclose gives the child's wait status; 0 means that it ended normally with exit code 0.
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_NE(out.find("controllers: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Shown Chip"), std::string::npos) << out;
    EXPECT_NE(out.find(kMakerName), std::string::npos) << out;
    EXPECT_NE(out.find("ZSIM1003"), std::string::npos) << out;
    EXPECT_NE(out.find("free disk"), std::string::npos) << out;
}

// Uses no fixture, so no simulator is started. ZEM_RUN_DIR points to an empty folder, and the
// library has to come up with an empty model instead of failing.
TEST(SimAbsentTest, NoSimulatorGivesAnEmptyModel)
{
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/zukalib-norun-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const char* old = std::getenv("ZEM_RUN_DIR");
    // Copied before setenv, which may overwrite or free the text that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("ZEM_RUN_DIR", tmpl, 1);
    NelDriverSetPlatform(nullptr);
    ASSERT_EQ(qx_init(), 0);
    int count = -1;
    EXPECT_EQ(qx_get_controller_num(&count), 0);
    EXPECT_EQ(count, 0);
    NelControllerInfo ci{};
    EXPECT_EQ(qx_get_controller_info(0, &ci), 200);
    // Without a controller the answer is 1, unlike the 0 for a controller that lacks the
    // capability bit.
    EXPECT_EQ(qx_get_capability_wmi(), 1);
    NelHotplugStatus hs;
    EXPECT_EQ(qx_check_hotplug_byctlIndex(0, &hs), 806);
    qx_exit();
    // A variable that was unset is removed again and not set to an empty text, since the two are
    // different states for later cases.
    if (old)
        ::setenv("ZEM_RUN_DIR", saved.c_str(), 1);
    else
        ::unsetenv("ZEM_RUN_DIR");
    std::filesystem::remove_all(tmpl);
}

}  // namespace
