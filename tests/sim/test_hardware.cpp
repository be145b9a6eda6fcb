// Changes of the hardware as the driver then answers: failed disks and
// hubs, hubs pulled and plugged with their disks, and a state folder that
// keeps all of it across a restart and a crash.
#include "SimProcess.h"
#include "SimTestUtil.h"
#include "zem/platform/DeviceIo.h"

#include <gtest/gtest.h>

using namespace simtest_util;
using zem::simtest::json;

namespace {

// Each helper builds one packet, sends it over dev and returns whether the driver accepted it, so
// a test can expect a refusal as easily as an answer. Disks are named in two ways: by channel,
// port and hub port, or by driver id.
class SimHardware : public SimFixture {
protected:
    // hubPort is 0 for a disk that sits directly on the port. serial is written only when the
    // driver answers; after a refusal it still holds its former text. It is read up to the first
    // zero byte.
    bool identify(uint8_t channel, uint8_t port, uint8_t hubPort, std::string* serial = nullptr)
    {
        auto p = packet(proto::kOpIdentify, proto::kLenIdentify);
        payload(p)[proto::kIdReqChannel] = channel;
        payload(p)[proto::kIdReqPort] = port;
        payload(p)[proto::kIdReqHubPort] = hubPort;
        if (!send(*dev, p)) return false;
        if (serial) *serial = reinterpret_cast<const char*>(payload(p) + proto::kIdReplyAt + proto::kIdSerial);
        return true;
    }
    // Addresses the disk by driver id, not by port. Packet id 3 is the one the simulated
    // controller answers to until a test sets another with set-controller.
    bool readSector(uint16_t disk)
    {
        auto p = packet(proto::kOpReadSectors, proto::lenSectorTransfer(1));
        payload(p)[proto::kXferPacketId] = 3;
        proto::putU16(payload(p) + proto::kXferDiskId, disk);
        proto::putU32(payload(p) + proto::kXferCount, 1);
        return send(*dev, p);
    }
    bool hubInfo(uint8_t channel, uint8_t hub)
    {
        auto p = packet(proto::kOpHubInfo, proto::kLenHubInfo);
        payload(p)[proto::kHubReqChannel] = channel;
        payload(p)[proto::kHubReqHub] = hub;
        return send(*dev, p);
    }
    // The position is channel x 8 + 4 x port + hub port, so the disk on channel 0, port 1 is at 4.
    // A refused request is reported as a test failure here, since the return value has no room for
    // it.
    uint8_t hotplugState(int position)
    {
        auto p = packet(proto::kOpHotplugStatus, proto::kLenHotplugStatus);
        EXPECT_TRUE(send(*dev, p));
        return payload(p)[proto::kHotStates + size_t(position)];
    }
    bool metadataReadable(uint16_t disk)
    {
        auto p = readMetadata(disk);
        return send(*dev, p);
    }
    // Channel 1 slave: a hub with disks on ports 1 and 3 (driver ids 5, 6).
    void hubWithTwoDisks()
    {
        // ZSIM1003 sits on channel 1, port 1 and must leave before the hub can go there. It keeps
        // driver id 4 while pulled, so the two new disks get 5 and 6.
        cmd({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
        cmd({{"cmd", "add-hub"}, {"channel", 1}, {"port", 1}, {"name", "H"}});
        cmd({{"cmd", "add-disk"}, {"serial", "HD1"}, {"sizeMiB", 64}, {"channel", 1}, {"port", 1}, {"hubPort", 1}});
        cmd({{"cmd", "add-disk"}, {"serial", "HD3"}, {"sizeMiB", 64}, {"channel", 1}, {"port", 1}, {"hubPort", 3}});
    }
};

}  // namespace

TEST_F(SimHardware, AFailedDiskIdentifiesButAnswersNothingElse)
{
    cmd({{"cmd", "fail"}, {"serial", "ZSIM1001"}});
    std::string serial;
    EXPECT_TRUE(identify(0, 1, 0, &serial));
    EXPECT_EQ(serial, "ZSIM1001");
    // Driver id 2 is ZSIM1001, the disk just failed. Identify goes on answering for it, while
    // metadata and sector requests are refused.
    EXPECT_FALSE(metadataReadable(2));
    EXPECT_FALSE(readSector(2));
    EXPECT_EQ(hotplugState(4), proto::kHotFailed);
    EXPECT_EQ(hotplugState(0), proto::kHotDisk);
    EXPECT_FALSE(sim.ok({{"cmd", "fail"}, {"serial", "ZSIM1001"}})) << "fails once";
    cmd({{"cmd", "mend"}, {"serial", "ZSIM1001"}});
    EXPECT_TRUE(metadataReadable(2));
    EXPECT_TRUE(readSector(2));
    EXPECT_EQ(hotplugState(4), proto::kHotDisk);
}

TEST_F(SimHardware, AFailedHubHidesItsDisks)
{
    hubWithTwoDisks();
    cmd({{"cmd", "fail-hub"}, {"channel", 1}, {"port", 1}});
    EXPECT_FALSE(hubInfo(1, 1));
    EXPECT_FALSE(identify(1, 1, 1));
    EXPECT_FALSE(readSector(5));
    // 8 + 4 + 1 = 13 is channel 1, port 1, hub port 1. Disks behind a failed hub are reported as
    // failed, not as empty, although identify finds nothing there.
    EXPECT_EQ(hotplugState(8 + 4 + 1), proto::kHotFailed);
    EXPECT_EQ(hotplugState(8 + 4 + 3), proto::kHotFailed);
    // The channel still sees a hub there.
    auto c = packet(proto::kOpChannelInfo, proto::kLenChannelInfo);
    payload(c)[proto::kChanReqChannel] = 1;
    ASSERT_TRUE(send(*dev, c));
    EXPECT_EQ(payload(c)[proto::kChanReplyAt + proto::kChanSlave], proto::kPortPresent | proto::kPortHub);
    cmd({{"cmd", "mend-hub"}, {"channel", 1}, {"port", 1}});
    EXPECT_TRUE(hubInfo(1, 1));
    // Mending the hub is enough: its disks answer again on their old hub ports and under their old
    // driver ids, without being plugged again.
    EXPECT_TRUE(identify(1, 1, 3));
    EXPECT_TRUE(readSector(6));
}

TEST_F(SimHardware, APulledHubComesBackWithItsDisks)
{
    hubWithTwoDisks();
    // Driver id 6 is HD3. The image is written before the hub is pulled, so reading it later from
    // another channel shows that the data went with the disk.
    auto w = writeMetadata({{6, patternImage(6)}});
    ASSERT_TRUE(send(*dev, w));
    cmd({{"cmd", "pull-hub"}, {"channel", 1}, {"port", 1}});
    EXPECT_FALSE(identify(1, 1, 1));
    EXPECT_FALSE(readSector(5));
    json st = sim.status()["state"];
    EXPECT_EQ(st["pulledHubs"].size(), 1u);
    // Index 4 is the fifth disk, HD1. Its seat remembers the hub port while the hub is out, which
    // is how plug-hub can put it back without being told where.
    EXPECT_EQ(st["disks"][4]["seat"]["hubPort"], 1);
    // A pulled hub needs an empty port.
    EXPECT_FALSE(sim.ok({{"cmd", "plug-hub"}, {"name", "H"}, {"channel", 0}, {"port", 0}})) << "port 0 holds a disk";
    // Kept across a restart, and back on the other channel.
    ASSERT_TRUE(sim.restart());
    // The old handle belonged to the daemon that ended, so the device has to be opened again
    // before the next packet.
    dev = zem::plat::openDevice(sim.controllerSocket());
    cmd({{"cmd", "pull"}, {"serial", "ZSIM1000"}});
    cmd({{"cmd", "plug-hub"}, {"name", "H"}, {"channel", 0}, {"port", 0}});
    std::string serial;
    EXPECT_TRUE(identify(0, 0, 1, &serial));
    EXPECT_EQ(serial, "HD1");
    EXPECT_TRUE(identify(0, 0, 3, &serial));
    EXPECT_EQ(serial, "HD3");
    auto r = readMetadata(6);
    ASSERT_TRUE(send(*dev, r));
    EXPECT_EQ(imageOf(r), patternImage(6));

    // Moved whole; removed, its disks fall out and stay out.
    cmd({{"cmd", "move-hub"}, {"channel", 0}, {"port", 0}, {"toChannel", 1}, {"toPort", 1}});
    EXPECT_TRUE(identify(1, 1, 3));
    EXPECT_FALSE(identify(0, 0, 3));
    // A pulled hub keeps its own fields.
    cmd({{"cmd", "pull-hub"}, {"channel", 1}, {"port", 1}});
    EXPECT_FALSE(sim.ok({{"cmd", "plug-hub"}, {"name", "H"}, {"channel", 1}, {"port", 1}, {"text", "other"}}));
    cmd({{"cmd", "plug-hub"}, {"name", "H"}, {"channel", 1}, {"port", 1}});
    cmd({{"cmd", "remove-hub"}, {"channel", 1}, {"port", 1}});
    // Unlike pull-hub, remove-hub forgets the seats as well: HD1 has neither a location nor a hub
    // port to return to.
    st = sim.status()["state"];
    EXPECT_TRUE(st["pulledHubs"].empty());
    EXPECT_TRUE(st["disks"][4]["location"].is_null());
    EXPECT_FALSE(st["disks"][4].contains("seat"));
    // None of these ports holds a hub now: channel 1, port 1 was just cleared, channel 1, port 0
    // has a disk on it, and the hub was moved away from channel 0, port 0.
    const json refused[] = {
        {{"cmd", "pull-hub"}, {"channel", 1}, {"port", 1}},
        {{"cmd", "move-hub"}, {"channel", 1}, {"port", 0}, {"toChannel", 1}, {"toPort", 1}},
        {{"cmd", "fail-hub"}, {"channel", 0}, {"port", 0}},
    };
    for (const json& b : refused) {
        SCOPED_TRACE(b.dump());
        EXPECT_FALSE(sim.ok(b));
    }
}

TEST_F(SimHardware, EverythingSurvivesACrash)
{
    hubWithTwoDisks();
    cmd({{"cmd", "fail"}, {"serial", "HD1"}});
    cmd({{"cmd", "set-smart"}, {"serial", "HD3"}, {"status", 7}});
    cmd({{"cmd", "pull-hub"}, {"channel", 1}, {"port", 1}});
    cmd({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}}, {"sizeMiB", 16}});
    // The whole state is compared, so the failed disk, the SMART status, the pulled hub and its
    // seats must all be in the state folder by the time of the kill. Nothing here asks for a save.
    const json before = sim.status()["state"];
    json image = sim.control({{"cmd", "image"}, {"serial", "ZSIM1000"}})["hex"];
    sim.kill();
    ASSERT_TRUE(sim.start());
    EXPECT_EQ(sim.status()["state"], before);
    EXPECT_EQ(sim.control({{"cmd", "image"}, {"serial", "ZSIM1000"}})["hex"], image);
}
