// The first qx_ exports against a fake machine.
#include "FakeDriver.h"
#include "NelRaidApi.h"

#include <gtest/gtest.h>

#include <random>

using namespace zem::proto;

namespace {

// Runs the exports on one default controller. Tests adjust c0() first and then call qx_init
// themselves, because the model is built from what the controller answers at that moment.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override { machine.controllers["/run/c0"] = {}; }
    // Runs before the members are destroyed, so the library lets go of its model while the fake
    // machine is still installed. Tests that exited already, or did not initialise, pass through
    // here too.
    void TearDown() override { qx_exit(); }
    fake::Controller& c0() { return machine.controllers["/run/c0"]; }

    // Declared before installed, which makes it the last of the two to be destroyed.
    fake::Machine machine;
    fake::Installed installed{machine};
};

// The outputs stay uninitialised because only the return codes are compared. The capability query
// returns its answer directly and has no error code, so it says 0 here.
TEST_F(ApiTest, EverythingAnswers100BeforeInit)
{
    int a, b, c;
    NelControllerInfo ci;
    NelChannelInfo ch;
    NelHotplugStatus hs;
    EXPECT_EQ(qx_get_version(&a, &b, &c), 100);
    EXPECT_EQ(qx_get_controller_num(&a), 100);
    EXPECT_EQ(qx_get_controller_info(0, &ci), 100);
    EXPECT_EQ(qx_get_channel_info(0, 0, &ch), 100);
    EXPECT_EQ(qx_check_hotplug_byctlIndex(0, &hs), 100);
    EXPECT_EQ(qx_get_capability_wmi(), 0);
    qx_exit();  // harmless
}

TEST_F(ApiTest, ControllerRecordCarriesTheDriversValues)
{
    c0().channelCount = 3;  // modelled with two
    // Replaces the default set: bit 1 is gone and bit 2 is new, so the two flags checked below
    // must come from separate bits.
    c0().capability = kCapBit2 | kCapRaisesEvents;
    ASSERT_EQ(qx_init(), 0);
    int count = -1;
    ASSERT_EQ(qx_get_controller_num(&count), 0);
    EXPECT_EQ(count, 1);
    NelControllerInfo ci;
    // Filled with a non-zero pattern so that a field the call leaves unwritten, or a text it
    // leaves unterminated, fails the comparisons.
    std::memset(&ci, 0xCC, sizeof ci);
    ASSERT_EQ(qx_get_controller_info(0, &ci), 0);
    EXPECT_EQ(ci.dwCtrlNumber, c0().number);
    EXPECT_STREQ(ci.szChipName, "ZM-6280");
    EXPECT_STREQ(ci.szVendorName, kMakerName);
    EXPECT_EQ(ci.byPioMode, 4);
    EXPECT_EQ(ci.byMdmaMode, 2);
    EXPECT_EQ(ci.byUdmaMode, 6);
    EXPECT_EQ(ci.byChannelCount, 2);
    EXPECT_EQ(ci.dwOne, 1u);
    EXPECT_EQ(ci.dwCapBit1, 0u);
    EXPECT_EQ(ci.dwCapBit2, 1u);
    EXPECT_EQ(ci.dwCtrlIndex, 0u);
    EXPECT_EQ(qx_get_capability_wmi(), 1);
    int major = 0, minor = 9, build = 9;
    EXPECT_EQ(qx_get_version(&major, &minor, &build), 0);
    // Folds three checks into one: version 1.0.0 gives 100, while the starting values 0, 9, 9
    // would give 99.
    EXPECT_EQ(major * 100 + minor * 10 + build, 100);
}

// Code 200 stands for an index out of range and 201 for a null output. With one controller and two
// channels, controller 1 and channel 2 are the first indices past the end.
TEST_F(ApiTest, ArgumentChecks)
{
    ASSERT_EQ(qx_init(), 0);
    NelControllerInfo ci;
    NelChannelInfo ch;
    NelHotplugStatus hs;
    int a;
    EXPECT_EQ(qx_get_controller_num(nullptr), 201);
    EXPECT_EQ(qx_get_controller_info(1, &ci), 200);
    EXPECT_EQ(qx_get_controller_info(-1, nullptr), 200) << "the index is checked first";
    EXPECT_EQ(qx_get_controller_info(0, nullptr), 201);
    EXPECT_EQ(qx_get_channel_info(0, 0, nullptr), 201);
    EXPECT_EQ(qx_get_channel_info(1, 0, &ch), 200);
    EXPECT_EQ(qx_get_channel_info(0, 2, &ch), 200);
    EXPECT_EQ(qx_get_channel_info(0, -1, &ch), 200);
    // One null among the three outputs is enough to be refused.
    EXPECT_EQ(qx_get_version(&a, nullptr, &a), 201);
    EXPECT_EQ(qx_check_hotplug_byctlIndex(1, &hs), 200);
    EXPECT_EQ(qx_check_hotplug_byctlIndex(0, nullptr), 201);
}

// A second qx_init without a qx_exit answers 102. The chip name is changed between exit and init
// to prove that the new model is read from the controller again.
TEST_F(ApiTest, InitTwiceKeepsTheFirstModelAndExitThenInitWorks)
{
    ASSERT_EQ(qx_init(), 0);
    EXPECT_EQ(qx_init(), 102);
    qx_exit();
    c0().chip = "ZM-9999";
    ASSERT_EQ(qx_init(), 0);
    NelControllerInfo ci;
    ASSERT_EQ(qx_get_controller_info(0, &ci), 0);
    EXPECT_STREQ(ci.szChipName, "ZM-9999");
}

// Finding no controller is not an error of qx_init; it shows as a count of 0, which puts index 0
// out of range.
TEST_F(ApiTest, NoControllerGivesAnEmptyModel)
{
    machine.controllers.clear();
    ASSERT_EQ(qx_init(), 0);
    int count = -1;
    EXPECT_EQ(qx_get_controller_num(&count), 0);
    EXPECT_EQ(count, 0);
    NelControllerInfo ci;
    EXPECT_EQ(qx_get_controller_info(0, &ci), 200);
    EXPECT_EQ(qx_get_capability_wmi(), 1) << "no controller: events are assumed";
}

// The vendor differs from the accepted name just at its end, so a comparison of a leading part
// would wrongly let it in.
TEST_F(ApiTest, ForeignVendorIsNotModelled)
{
    c0().vendor = "Zem Technologie";
    ASSERT_EQ(qx_init(), 0);
    int count = -1;
    EXPECT_EQ(qx_get_controller_num(&count), 0);
    EXPECT_EQ(count, 0);
    NelControllerInfo ci;
    EXPECT_EQ(qx_get_controller_info(0, &ci), 200);
}

TEST_F(ApiTest, ControllerWithoutEventsSaysSo)
{
    c0().capability = kCapBit0;
    ASSERT_EQ(qx_init(), 0);
    EXPECT_EQ(qx_get_capability_wmi(), 0);
}

TEST_F(ApiTest, ChannelRecords)
{
    c0().channels[0] = {.invalid = false, .noSlave = false, .master = 0x11, .slave = 0x01, .cable = 1,
                        .ioBase = 0x1F0, .controlBase = 0x3F6, .busMasterBase = 0xC000};
    // The slave port byte is 1 although noSlave is set, which proves that dwHasSlave follows the
    // flag and not the port.
    c0().channels[1] = {.invalid = false, .noSlave = true, .master = 0x00, .slave = 0x01, .cable = 2,
                        .ioBase = 0, .controlBase = 0, .busMasterBase = 0};
    ASSERT_EQ(qx_init(), 0);
    NelChannelInfo ch;
    ASSERT_EQ(qx_get_channel_info(0, 0, &ch), 0);
    EXPECT_EQ(ch.dwChannelId, 0u);
    EXPECT_EQ(ch.dwCtrlIndex, 0u);
    EXPECT_EQ(ch.dwIoBase, 0x1F0u);
    EXPECT_EQ(ch.dwControlBase, 0x3F6u);
    EXPECT_EQ(ch.dwBusMasterBase, 0xC000u);
    EXPECT_EQ(ch.byCableType, 1);
    // The driver's 0x11 is handed on unchanged, 17 in decimal.
    EXPECT_EQ(ch.byMasterPort, 17);
    EXPECT_EQ(ch.bySlavePort, 1);
    EXPECT_EQ(ch.dwHasSlave, 1u);
    ASSERT_EQ(qx_get_channel_info(0, 1, &ch), 0);
    EXPECT_EQ(ch.dwChannelId, 1u);
    EXPECT_EQ(ch.byMasterPort, 0);
    EXPECT_EQ(ch.dwHasSlave, 0u);
}

// Channels are looked up by their number, not by position among the valid ones: with channel 0
// invalid, channel 1 still answers to 1.
TEST_F(ApiTest, InvalidChannelIsNotFoundByItsNumber)
{
    c0().channels[0].invalid = true;
    ASSERT_EQ(qx_init(), 0);
    NelChannelInfo ch;
    EXPECT_EQ(qx_get_channel_info(0, 0, &ch), 200);
    ASSERT_EQ(qx_get_channel_info(0, 1, &ch), 0);
    EXPECT_EQ(ch.dwChannelId, 1u);
    NelControllerInfo ci;
    ASSERT_EQ(qx_get_controller_info(0, &ci), 0);
    EXPECT_EQ(ci.byChannelCount, 2) << "the invalid channel is still modelled";
}

// Unlike an invalid channel, one whose query fails is not modelled at all, so the count drops to
// 0.
TEST_F(ApiTest, UnreadableChannelIsLeftOut)
{
    c0().channelCount = 1;
    c0().failing = {kOpChannelInfo};
    ASSERT_EQ(qx_init(), 0);
    NelControllerInfo ci;
    ASSERT_EQ(qx_get_controller_info(0, &ci), 0);
    EXPECT_EQ(ci.byChannelCount, 0);
    NelChannelInfo ch;
    EXPECT_EQ(qx_get_channel_info(0, 0, &ch), 200);
}

TEST_F(ApiTest, HotplugStatusIsCopiedUnchanged)
{
    ASSERT_EQ(qx_init(), 0);
    NelHotplugStatus hs;
    ASSERT_EQ(qx_check_hotplug_byctlIndex(0, &hs), 0);
    EXPECT_EQ(getU32(hs.data + kHotLength), kHotRecordSize);
    EXPECT_EQ(getU32(hs.data + kHotGeneration), 3u);
    for (size_t i = 12; i < kHotRecordSize; ++i)
        ASSERT_EQ(hs.data[i], static_cast<uint8_t>(i));
    // Set after qx_init and still effective, since the status is asked of the driver at each call.
    // A refused command becomes 806.
    c0().failing = {kOpHotplugStatus};
    EXPECT_EQ(qx_check_hotplug_byctlIndex(0, &hs), 806);
}

// Whatever the driver answers, the library reads only inside the reply and
// answers with one of its documented codes; the sanitizers watch the reads.
TEST_F(ApiTest, GarbledRepliesAreReadSafely)
{
    // A fixed seed gives the same 300 rounds in every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        const uint32_t seed = rng();
        c0().garble = [seed](std::vector<uint8_t>& pkt) {
            // Seeded anew for each packet from the round and the opcode, so the damage does not
            // depend on how many packets went before.
            std::mt19937 r(seed ^ static_cast<uint32_t>(pkt[kOffOpcode]));
            const int mode = static_cast<int>(r() % 4);
            if (mode == 0)
                return;  // left whole
            // The new size lies between 0 and one less than the old. Control then falls into the
            // loop below, which has nothing to do if the cut fell before the payload.
            if (mode == 1)
                pkt.resize(r() % pkt.size());
            // Mode 3 overwrites each payload byte, modes 1 and 2 about one in four. The header
            // keeps its values.
            for (size_t i = kOffPayload; i < pkt.size(); ++i)
                if (mode == 3 || r() % 4 == 0)
                    pkt[i] = static_cast<uint8_t>(r());
        };
        ASSERT_EQ(qx_init(), 0);
        int count = -1;
        ASSERT_EQ(qx_get_controller_num(&count), 0);
        ASSERT_TRUE(count == 0 || count == 1);
        NelControllerInfo ci;
        int rc = qx_get_controller_info(0, &ci);
        ASSERT_TRUE(rc == 0 || rc == 200);
        if (rc == 0) {
            ASSERT_LE(ci.byChannelCount, 2);
        }
        for (int h = 0; h < 2; ++h) {
            NelChannelInfo ch;
            rc = qx_get_channel_info(0, h, &ch);
            ASSERT_TRUE(rc == 0 || rc == 200);
            if (rc == 0) {
                // Random port bytes must still come out as one of these three values.
                ASSERT_TRUE(ch.byMasterPort == 0 || ch.byMasterPort == 1 || ch.byMasterPort == 17);
                ASSERT_LE(ch.dwHasSlave, 1u);
            }
        }
        NelHotplugStatus hs;
        rc = qx_check_hotplug_byctlIndex(0, &hs);
        // With no controller modelled, index 0 is out of range, so the code is left open in that
        // case.
        ASSERT_TRUE(rc == 0 || rc == 806 || count == 0);
        // Needed in each round, as the next qx_init would otherwise answer 102.
        qx_exit();
    }
}

}  // namespace
