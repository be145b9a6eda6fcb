// The scan of channels, hubs and disks against a fake controller.
#include "ModelHarness.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using mtest::Model;

// Plugs disks and hubs into a fake machine, scans it into the model and compares ports, records
// and commands sent with what was plugged. The tests fill the machine first, then call install(),
// then scan; TearDown drops the model before the fake driver. Disks are told apart by the serial
// read from their identify data, and the order of model.disks is the scan order.
std::string serialOf(const NelPhyDevice* pd)
{
    // Reads up to the first zero byte, so the serial must be terminated in the identify data.
    return std::string(reinterpret_cast<const char*>(pd->IdentifyData() + zem::proto::kIdSerial));
}

class ScanTest : public ::testing::Test {
protected:
    mfake::Machine machine;
    std::unique_ptr<mfake::Installed> installed;
    Model model;

    // Kept out of the constructor so that a test can fill the machine before the fake takes its
    // place.
    void install() { installed = std::make_unique<mfake::Installed>(machine); }
    void TearDown() override
    {
        model.clear();
        installed.reset();
    }
};

TEST_F(ScanTest, DisksOnChannelPortsAndHubPortsInScanOrder)
{
    machine.plug({0, 0, -1}, "A-master", 1);
    machine.hubs[{0, 1}] = mfake::Hub{};
    // A type other than the default, so the records below show that the value was carried through.
    machine.hubs[{0, 1}].type = 5;
    machine.plug({0, 1, 1}, "B-hub1", 2);
    machine.plug({0, 1, 3}, "C-hub3", 3);
    machine.plug({1, 0, -1}, "D-ch1", 4);
    install();
    ASSERT_TRUE(model.scan());

    // The order is channel by channel and port by port, with the ports of a hub taken where the
    // hub sits.
    ASSERT_EQ(model.disks.size(), 4u);
    EXPECT_EQ(serialOf(model.disks[0]), "A-master");
    EXPECT_EQ(serialOf(model.disks[1]), "B-hub1");
    EXPECT_EQ(serialOf(model.disks[2]), "C-hub3");
    EXPECT_EQ(serialOf(model.disks[3]), "D-ch1");

    NelCtrlChannel* ch0 = model.controller->ChannelById(0);
    ASSERT_NE(ch0, nullptr);
    EXPECT_EQ(ch0->DiskOnPort(0), model.disks[0]);
    // A port with a hub holds no disk of its own; the disks hang on the hub.
    EXPECT_EQ(ch0->DiskOnPort(1), nullptr);
    NelDeviceHub* hub = ch0->HubOnPort(1);
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->DiskOnPort(1), model.disks[1]);
    EXPECT_EQ(hub->DiskOnPort(3), model.disks[2]);
    EXPECT_EQ(hub->DiskOnPort(0), nullptr);

    NelDeviceInfo info;
    model.disks[2]->FillRecord(info);
    EXPECT_EQ(V(info.byHub), 6);      // hub type + 1
    EXPECT_EQ(V(info.byHubPort), 3);
    EXPECT_EQ(V(info.dwMaster), 0u);  // the hub is on the slave port
    EXPECT_EQ(V(info.byChannelId), 0);
    EXPECT_EQ(V(info.dwSlot), 2u);
    model.disks[0]->FillRecord(info);
    // 0 means no hub, which is why a hub's type is stored plus 1; the hub port is then 255.
    EXPECT_EQ(V(info.byHub), 0);
    EXPECT_EQ(V(info.byHubPort), 255);
    EXPECT_EQ(V(info.dwMaster), 1u);
    // 8 GiB in 512-byte sectors, 16777216, the size of a plugged disk here.
    EXPECT_EQ(V(info.dw64Capacity), 8ull << 21);
    EXPECT_EQ(V(info.dw64CapacityAgain), 8ull << 21);
    EXPECT_EQ(V(info.byDriver217), 0x17);
    EXPECT_EQ(V(info.dwDriver216), 0x21u);
    EXPECT_EQ(V(info.w255a), 255);
    EXPECT_EQ(V(info.by255), 255);

    NelDeviceHubInfo hi;
    hub->FillRecord(hi);
    EXPECT_STREQ(hi.szHubText, "ZEM HUB");
    EXPECT_EQ(V(hi.byOnMaster), 0);
    EXPECT_EQ(V(hi.byHubType), 5);
    EXPECT_EQ(V(hi.sDeviceCount), 2);
    EXPECT_EQ(V(hi.byChannel), 0);
}

// What a hub reports decides which of its ports are scanned.
struct HubCase {
    const char* name;
    // Added to the bits of the plugged ports: with 0, the disks on ports 1 and 3 are still found.
    uint32_t extraMask;
    // With -1 the fake reports the number of plugged disks.
    int16_t count;
    std::vector<int> plugged;
    // In rising order, because the test collects the found ports from 0 upwards.
    std::vector<int> modelled;
};

// ScanTest takes no parameter itself, so the interface adds it here and the fixture is shared with
// the plain tests.
class HubPorts : public ScanTest, public ::testing::WithParamInterface<HubCase> {};

TEST_P(HubPorts, ModelsThePortsTheMaskAndCountName)
{
    const HubCase& c = GetParam();
    machine.hubs[{1, 0}] = mfake::Hub{};
    machine.hubs[{1, 0}].mask = c.extraMask;
    machine.hubs[{1, 0}].count = c.count;
    uint16_t id = 1;
    for (int port : c.plugged)
        machine.plug({1, 0, port}, "H" + std::to_string(port), id++);
    install();
    ASSERT_TRUE(model.scan());
    NelDeviceHub* hub = model.controller->ChannelById(1)->HubOnPort(0);
    ASSERT_NE(hub, nullptr);
    std::vector<int> found;
    for (int port = 0; port < 4; ++port)
        if (hub->DiskOnPort(port))
            found.push_back(port);
    EXPECT_EQ(found, c.modelled);
    // The list must match as well, so that no disk is kept without a port.
    EXPECT_EQ(model.disks.size(), c.modelled.size());
}

// The count cuts from the low ports up: with disks on 0 and 2 and a count of 1, only port 0 is
// scanned. In the last case the mask names ports 0 and 1, port 0 fails identify and port 1 stays.
// The lambda turns the case name into the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HubPorts,
    ::testing::Values(HubCase{"mask_1010_count_2", 0, -1, {1, 3}, {1, 3}},
                      HubCase{"count_cuts_the_mask", 0, 1, {0, 2}, {0}},
                      HubCase{"count_zero", 0, 0, {0, 1}, {}},
                      HubCase{"negative_count", 0, -5, {}, {}},
                      // Mask bits above port 3 name nothing the hub holds.
                      HubCase{"mask_beyond_four_ports", 0xFFFFFFF0u, 4, {2}, {2}},
                      // A named port that does not answer identify is not modelled.
                      HubCase{"count_above_the_disks", 0x3, 4, {1}, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanTest, HubThatCannotBeReadIsSkippedAndTheScanGoesOn)
{
    machine.hubs[{0, 0}] = mfake::Hub{};
    machine.plug({0, 0, 0}, "behind-bad-hub", 1);
    machine.failingHubs.insert({0, 0});
    machine.plug({0, 1, -1}, "slave", 2);
    install();
    ASSERT_TRUE(model.scan());
    // The disk behind the unreadable hub is not reached, while the next port of the same channel
    // is.
    ASSERT_EQ(model.disks.size(), 1u);
    EXPECT_EQ(serialOf(model.disks[0]), "slave");
    EXPECT_EQ(model.controller->ChannelById(0)->HubOnPort(0), nullptr);
}

TEST_F(ScanTest, InvalidChannelModelsNothingAndUnidentifiedDisksAreDropped)
{
    machine.invalidChannels.insert(0);
    machine.plug({0, 0, -1}, "on-invalid", 1);
    machine.plug({1, 0, -1}, "ok", 2);
    // plug returns the disk it made, so a fault can be set on it directly.
    machine.plug({1, 1, -1}, "no-identify", 3).failIdentify = true;
    install();
    ASSERT_TRUE(model.scan());
    ASSERT_EQ(model.disks.size(), 1u);
    EXPECT_EQ(serialOf(model.disks[0]), "ok");
    // An invalid channel still has an object, but it is filed under kInvalidId and not under its
    // number.
    EXPECT_EQ(model.controller->ChannelById(0), nullptr);
    NelCtrlChannel* bad = model.controller->ChannelById(NelCtrlChannel::kInvalidId);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->DiskOnPort(0), nullptr);
    EXPECT_EQ(model.controller->ChannelById(1)->DiskOnPort(1), nullptr);
}

TEST_F(ScanTest, DiskTheModelRefusesIsDeletedAndLeavesNoPortBehind)
{
    machine.plug({0, 0, -1}, "one", 1);
    machine.plug({0, 1, -1}, "two", 2);
    install();
    // Made by hand because the test needs its own callback. Stored in the model so that clear() in
    // TearDown frees it.
    model.controller = new NelSataController(nullptr, 0);
    ASSERT_TRUE(model.controller->GetIDEControllerInfo());
    int offered = 0;
    // The return value decides who owns the disk: with false the scan deletes it and empties its
    // port, with true the model keeps it.
    model.controller->ScanChannels(NelScanMode::Rescan, [&](NelPhyDevice* pd) {
        ++offered;
        if (offered == 1)
            return false;
        model.disks.push_back(pd);
        return true;
    });
    // Refusing the first disk does not stop the scan.
    EXPECT_EQ(offered, 2);
    ASSERT_EQ(model.disks.size(), 1u);
    NelCtrlChannel* ch = model.controller->ChannelById(0);
    EXPECT_EQ(ch->DiskOnPort(0), nullptr);
    EXPECT_EQ(ch->DiskOnPort(1), model.disks[0]);
}

TEST_F(ScanTest, ConfigurationReadFailureMarksTheDiskFailedOnly)
{
    machine.plug({0, 0, -1}, "bad-read", 1).failMetaRead = true;
    machine.plug({0, 1, -1}, "not-raid", 2).notRaid = true;
    install();
    ASSERT_TRUE(model.scan());
    ASSERT_EQ(model.disks.size(), 2u);
    NelPhyDevice* bad = model.disks[0];
    // Compared as a whole, so no other flag may be set.
    EXPECT_EQ(bad->Flags(), NEL_PD_FAILED);
    EXPECT_TRUE(bad->IsFailed());
    EXPECT_FALSE(bad->HasMetadata());
    EXPECT_TRUE(bad->IsUnconfigured());
    // The device that is not a RAID-capable disk is never asked for metadata.
    EXPECT_EQ(machine.count(zem::proto::kOpReadMetadata), 1u);

    model.build();
    // Both the failed disk and the one that is not RAID-capable end up as free disks.
    EXPECT_EQ(model.free().size(), 2u);
    EXPECT_TRUE(model.raid().empty());
}

TEST_F(ScanTest, ControllerGoingFirstLeavesDisksWithoutPort)
{
    machine.hubs[{0, 0}] = mfake::Hub{};
    machine.plug({0, 0, 2}, "hubbed", 1);
    machine.plug({0, 1, -1}, "direct", 2);
    install();
    ASSERT_TRUE(model.scan());
    ASSERT_EQ(model.disks.size(), 2u);
    delete model.controller;
    // Set to null because clear() in TearDown would otherwise delete it a second time.
    model.controller = nullptr;
    for (auto* pd : model.disks) {
        EXPECT_EQ(pd->Channel(), nullptr);
        EXPECT_EQ(pd->Hub(), nullptr);
        // Without a controller the SMART pass-through answers 900.
        uint8_t status = 0;
        EXPECT_EQ(pd->SmartCommand(0xDA, 0, &status), NEL_ERR_CONFIG_COMMAND);
    }
}

TEST_F(ScanTest, StableScanSendsOnlyTheCommandsItNeeds)
{
    machine.plug({0, 0, -1}, "a", 1);
    machine.hubs[{1, 0}] = mfake::Hub{};
    machine.plug({1, 0, 0}, "b", 2);
    machine.plug({1, 0, 1}, "c", 3);
    install();
    // Drops what was sent before the scan, so the counts below are those of scan and build alone.
    machine.opcodes.clear();
    ASSERT_TRUE(model.scan());
    model.build();
    using namespace zem::proto;
    EXPECT_EQ(machine.count(kOpControllerInfo), 1u);
    EXPECT_EQ(machine.count(kOpChannelInfo), 2u);
    EXPECT_EQ(machine.count(kOpHubInfo), 1u);
    EXPECT_EQ(machine.count(kOpIdentify), 3u);
    EXPECT_EQ(machine.count(kOpReadMetadata), 3u);
    // 1 + 2 + 1 + 3 + 3 = 10, so no other command was sent and nothing was repeated.
    EXPECT_EQ(machine.opcodes.size(), 10u);
}

}  // namespace
