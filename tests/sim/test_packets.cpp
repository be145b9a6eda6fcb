// The simulator's driver: what it accepts, what it refuses, and what its
// replies hold.
#include "SimProcess.h"
#include "SimTestUtil.h"
#include "zem/platform/DeviceIo.h"

#include <gtest/gtest.h>

#include <functional>

using namespace simtest_util;
using zem::simtest::json;
using zem::simtest::SimProcess;

namespace {

// The helpers only build packets and do not send them, so a test can damage a field or fill in
// data first.
class SimPackets : public SimFixture {
protected:
    std::vector<uint8_t> identify(uint8_t channel, uint8_t port, uint8_t hubPort)
    {
        auto p = packet(proto::kOpIdentify, proto::kLenIdentify);
        payload(p)[proto::kIdReqChannel] = channel;
        payload(p)[proto::kIdReqPort] = port;
        payload(p)[proto::kIdReqHubPort] = hubPort;
        return p;
    }

    // Reads and writes share this layout. The packet is sized from count, so a test that wants the
    // two to disagree changes the count field afterwards.
    std::vector<uint8_t> sectors(uint8_t op, uint8_t packetId, uint16_t disk, uint64_t first, uint32_t count)
    {
        auto p = packet(op, proto::lenSectorTransfer(count));
        proto::putU8(payload(p) + proto::kXferPacketId, packetId);
        proto::putU16(payload(p) + proto::kXferDiskId, disk);
        proto::putU64(payload(p) + proto::kXferFirstSector, first);
        proto::putU32(payload(p) + proto::kXferCount, count);
        return p;
    }
};

// Reads a text field of n bytes that may lack a terminator. It stops at the first zero or after n
// bytes, and tests the length before the byte so that it never reads past the field.
std::string text(const uint8_t* p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

TEST_F(SimPackets, MalformedPacketsAreRefused)
{
    using Mutation = std::function<void(std::vector<uint8_t>&)>;
    // mutate gets the whole packet and not just its payload, since some cases shorten or empty it.
    struct Case {
        const char* name;
        Mutation mutate;
    };
    // Every case starts from the same valid controller request and breaks it in its own way, so
    // the refusal can be put down to that change.
    const Case cases[] = {
        {"signature", [](auto& p) { p[proto::kOffSignature + 7] = 'C'; }},
        {"header length", [](auto& p) { proto::putU32(&p[proto::kOffHeaderLength], 24); }},
        {"time-out 0", [](auto& p) { proto::putU32(&p[proto::kOffTimeout], 0); }},
        {"control code in the packet", [](auto& p) { proto::putU32(&p[proto::kOffControlCode], 0x4D008); }},
        {"return code", [](auto& p) { proto::putU32(&p[proto::kOffReturnCode], 1); }},
        {"length field", [](auto& p) { proto::putU32(&p[proto::kOffLength], uint32_t(p.size() - 27)); }},
        {"vendor id", [](auto& p) { proto::putU16(&p[proto::kOffVendorId], 0x8086); }},
        {"unknown opcode", [](auto& p) { p[proto::kOffOpcode] = 0x99; }},
        {"target", [](auto& p) { p[proto::kOffTarget] = 0; }},
        {"payload length field", [](auto& p) { proto::putU32(&p[proto::kOffPayloadLength], 83); }},
        {"trailing byte", [](auto& p) { p.back() = 1; }},
        {"packet one byte short", [](auto& p) {
             p.pop_back();
             // Both length fields are set to fit the shortened packet. What remains wrong is that
             // the payload is not as long as this opcode demands.
             proto::putU32(&p[proto::kOffLength], uint32_t(p.size() - proto::kHeaderLength));
             proto::putU32(&p[proto::kOffPayloadLength], uint32_t(p.size() - proto::kPacketOverhead));
         }},
        {"header only", [](auto& p) { p.resize(20); }},
        {"empty", [](auto& p) { p.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
        c.mutate(p);
        uint32_t got = 0;
        // The reply goes to a buffer of its own, filled with 0x5A, so any byte the driver wrote in
        // spite of refusing would show.
        std::vector<uint8_t> out(200, 0x5A);
        // Calls control directly because the test needs separate buffers for request and reply,
        // and the count of bytes returned.
        EXPECT_FALSE(dev->control(proto::kIoctlScsiMiniport, p.data(), uint32_t(p.size()), out.data(),
                                  uint32_t(out.size()), &got));
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(out, std::vector<uint8_t>(200, 0x5A));
        EXPECT_EQ(lastLog().value("result", ""), "refused");
    }
    // Refusals leave the driver working.
    auto good = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
    EXPECT_TRUE(send(*dev, good));
}

TEST_F(SimPackets, UnknownDeviceControlCodeIsRefused)
{
    auto p = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
    uint32_t got = 0;
    EXPECT_FALSE(dev->control(0x2D1400, p.data(), uint32_t(p.size()), p.data(), uint32_t(p.size()), &got));
    // A wrong control code is logged with a result of its own, apart from the "refused" of a bad
    // packet.
    EXPECT_EQ(lastLog().value("result", ""), "code-rejected");
    // The same packet is accepted under the driver's own code, so the refusal above hung on the
    // code alone.
    EXPECT_TRUE(send(*dev, p, proto::kIoctlZemDriver));
}

TEST_F(SimPackets, DiskAddressesMustNameADiskOfTheController)
{
    // Write one sector, read it back through another packet.
    auto w = sectors(proto::kOpWriteSectors, 3, 2, 100, 1);
    // The values wrap at 256: byte 0 is 0, byte 1 is 7, byte 37 is 259 - 256 = 3.
    for (int i = 0; i < 512; ++i) payload(w)[proto::kXferDataAt + size_t(i)] = uint8_t(i * 7);
    ASSERT_TRUE(send(*dev, w));
    auto r = sectors(proto::kOpReadSectors, 3, 2, 100, 1);
    ASSERT_TRUE(send(*dev, r));
    EXPECT_TRUE(std::equal(payload(r) + proto::kXferDataAt, payload(r) + proto::kXferDataAt + 512,
                           payload(w) + proto::kXferDataAt));
    // The same sector of another disk is untouched.
    auto other = sectors(proto::kOpReadSectors, 3, 1, 100, 1);
    ASSERT_TRUE(send(*dev, other));
    // Byte 1 is looked at because the pattern has a 7 there. Byte 0 of the pattern is 0 and could
    // not be told from an untouched sector.
    EXPECT_EQ(payload(other)[proto::kXferDataAt + 1], 0);

    // This is driver id 4, used by the "pulled disk" case: the id stays with the disk but no
    // longer addresses anything.
    cmd({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
    // reason is a piece of the text the driver logs. Checking it makes sure that a packet was
    // refused for the rule under test and not for another.
    struct Case {
        const char* name;
        uint8_t packetId;
        uint16_t disk;
        uint64_t first;
        const char* reason;
    };
    // Disk 1 has 4 x 2048 x 1024 = 8388608 sectors, numbered from 0. The "past the end" case asks
    // for sector 8388608, the first one that does not exist.
    const Case cases[] = {
        {"wrong packet id", 4, 2, 0, "packet id"},
        {"driver id 0", 3, 0, 0, "driver id"},
        {"unknown driver id", 3, 99, 0, "driver id"},
        {"pulled disk", 3, 4, 0, "driver id"},
        {"past the end", 3, 1, 4ull * 2048 * 1024, "end of the disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = sectors(proto::kOpReadSectors, c.packetId, c.disk, c.first, 1);
        EXPECT_FALSE(send(*dev, p));
        json l = lastLog();
        EXPECT_EQ(l.value("result", ""), "refused");
        EXPECT_NE(l.value("reason", "").find(c.reason), std::string::npos) << l.dump();
    }
    // A sector count that does not match the payload length.
    auto bad = sectors(proto::kOpReadSectors, 3, 1, 0, 1);
    // The packet still has room for one sector only, while its count now says two.
    proto::putU32(payload(bad) + proto::kXferCount, 2);
    EXPECT_FALSE(send(*dev, bad));
}

TEST_F(SimPackets, ControllerReplyHoldsWhatTheToolSet)
{
    // Exactly as long as the vendor field, to test the case without a terminator.
    const std::string vendor32(32, 'V');
    cmd({{"cmd", "set-controller"}, {"number", 0x12345678}, {"chip", "Chip X"}, {"vendor", vendor32},
         {"pio", 3}, {"mwdma", 1}, {"udma", 5}, {"reportedChannels", 3}, {"capabilities", 0x1F},
         {"packetId", 0x42}});
    auto p = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
    ASSERT_TRUE(send(*dev, p));
    const uint8_t* r = payload(p);
    EXPECT_EQ(proto::getU32(r + proto::kCtrlNumber), 0x12345678u);
    EXPECT_EQ(text(r + proto::kCtrlChipName, 32), "Chip X");
    // 32 characters fill the field: no terminator in the reply.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + proto::kCtrlVendorName), 32), vendor32);
    EXPECT_EQ(r[proto::kCtrlPioMode], 3);
    EXPECT_EQ(r[proto::kCtrlMdmaMode], 1);
    EXPECT_EQ(r[proto::kCtrlUdmaMode], 5);
    // The reply repeats the number the tool set, here 3, although the disks in these tests sit on
    // channels 0 and 1 only.
    EXPECT_EQ(r[proto::kCtrlChannelCount], 3);
    EXPECT_EQ(proto::getU32(r + proto::kCtrlCapability), 0x1Fu);
    EXPECT_EQ(r[proto::kCtrlPacketId], 0x42);
    // The reply bytes after the packet id must be zero up to the end of the reply.
    for (size_t i = proto::kCtrlPacketId + 1; i < proto::kCtrlReplySize; ++i) EXPECT_EQ(r[i], 0) << i;
    // The new packet id is the one disks are addressed by now.
    auto old = sectors(proto::kOpReadSectors, 3, 1, 0, 1);
    // Packet id 3 was valid until set-controller changed it. A program that keeps the id from an
    // earlier controller reply would be refused from here on.
    EXPECT_FALSE(send(*dev, old));
    auto now = sectors(proto::kOpReadSectors, 0x42, 1, 0, 1);
    EXPECT_TRUE(send(*dev, now));
}

TEST_F(SimPackets, ChannelAndHubReplies)
{
    // Channel 1: master keeps its disk, the slave port gets a hub with disks
    // on ports 1 and 3.
    cmd({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
    // The hub has to be there before a disk can be put on one of its ports.
    cmd({{"cmd", "add-hub"}, {"channel", 1}, {"port", 1}, {"text", "Hub A"}, {"type", 2}, {"deviceId", 0x1234},
         {"revision", 7}, {"maxDevices", 4}});
    cmd({{"cmd", "plug"}, {"serial", "ZSIM1003"}, {"channel", 1}, {"port", 1}, {"hubPort", 1}});
    cmd({{"cmd", "add-disk"}, {"serial", "HUBDISK3"}, {"sizeMiB", 64}, {"channel", 1}, {"port", 1}, {"hubPort", 3}});
    cmd({{"cmd", "set-channel"}, {"channel", 1}, {"ioBase", 0x170}, {"cable", 2}, {"flags", 0x5}});

    auto c = packet(proto::kOpChannelInfo, proto::kLenChannelInfo);
    payload(c)[proto::kChanReqChannel] = 1;
    ASSERT_TRUE(send(*dev, c));
    const uint8_t* r = payload(c) + proto::kChanReplyAt;
    EXPECT_EQ(proto::getU32(r + proto::kChanIoBase), 0x170u);
    EXPECT_EQ(r[proto::kChanCableType], 2);
    // Compared for equality, so the hub bit must be absent: a disk sits directly on the master
    // port.
    EXPECT_EQ(r[proto::kChanMaster], proto::kPortPresent);
    EXPECT_EQ(r[proto::kChanSlave], proto::kPortPresent | proto::kPortHub);
    EXPECT_EQ(proto::getU32(r + proto::kChanFlags), 0x5u);

    auto h = packet(proto::kOpHubInfo, proto::kLenHubInfo);
    payload(h)[proto::kHubReqChannel] = 1;
    payload(h)[proto::kHubReqHub] = 1;
    ASSERT_TRUE(send(*dev, h));
    const uint8_t* hr = payload(h) + proto::kHubReplyAt;
    EXPECT_EQ(text(hr + proto::kHubText, 32), "Hub A");
    EXPECT_EQ(hr[proto::kHubType], 2);
    // Bit n stands for hub port n, so disks on ports 1 and 3 give 2 + 8 = 10. The device count
    // next to it must agree with the two bits set.
    EXPECT_EQ(proto::getU32(hr + proto::kHubPortMask), 0b1010u);
    EXPECT_EQ(proto::getI16(hr + proto::kHubDeviceCount), 2);
    EXPECT_EQ(proto::getU32(hr + proto::kHubDeviceId), 0x1234u);
    EXPECT_EQ(proto::getU32(hr + proto::kHubRevision), 7u);
    EXPECT_EQ(hr[proto::kHubMaxDevices], 4);

    // Identify through the hub: hub byte = hub number, then the hub port.
    auto id = identify(1, 1, 3);
    ASSERT_TRUE(send(*dev, id));
    EXPECT_EQ(text(payload(id) + proto::kIdReplyAt + proto::kIdSerial, 32), "HUBDISK3");
    // Hub port 0 has no disk and does not stand for the hub itself, so identify is refused.
    auto emptyHubPort = identify(1, 1, 0);
    EXPECT_FALSE(send(*dev, emptyHubPort));

    struct Refused {
        const char* name;
        uint8_t op, channel, second;
    };
    // The hub number is the port it hangs on: 1 is the slave port with the hub, 0 the master port
    // with a disk, and 2 does not exist.
    const Refused refused[] = {
        {"channel 2", proto::kOpChannelInfo, 2, 0},
        {"no hub on the master port", proto::kOpHubInfo, 1, 0},
        {"hub number 2", proto::kOpHubInfo, 1, 2},
        {"hub on a missing channel", proto::kOpHubInfo, 5, 1},
    };
    for (auto& x : refused) {
        SCOPED_TRACE(x.name);
        // The length is taken from the opcode, so the packets are well formed and only the address
        // is wrong. Both requests have the channel in payload byte 0; the hub request has the hub
        // number in byte 1.
        auto p = packet(x.op, proto::fixedPayloadLength(x.op));
        payload(p)[0] = x.channel;
        payload(p)[1] = x.second;
        EXPECT_FALSE(send(*dev, p));
    }
}

TEST_F(SimPackets, IdentifyReplyAndEmptyPorts)
{
    // Clears channel 0, port 0 for the disk added next.
    cmd({{"cmd", "remove-disk"}, {"serial", "ZSIM1000"}});
    // The fields get values that differ from each other, so a reply with two of them exchanged
    // would fail. The driver id is given by hand here instead of being handed out by the
    // simulator.
    cmd({{"cmd", "add-disk"}, {"serial", "SER-0042"}, {"model", "Model M"}, {"firmware", "FW12"},
         {"secondText", "Second"}, {"sectors", 1000000}, {"status", 0x1234}, {"modes", {1, 2, 3, 4}},
         {"notRaidDisk", true}, {"driverId", 0x0102}, {"byte216", 0x16}, {"byte217", 0x17},
         {"trailer", 0xBEEF}, {"channel", 0}, {"port", 0}});
    auto p = identify(0, 0, 0);
    ASSERT_TRUE(send(*dev, p));
    const uint8_t* r = payload(p) + proto::kIdReplyAt;
    EXPECT_EQ(text(r + proto::kIdSerial, 32), "SER-0042");
    EXPECT_EQ(text(r + proto::kIdFirmware, 16), "FW12");
    EXPECT_EQ(text(r + proto::kIdModel, 64), "Model M");
    EXPECT_EQ(text(r + proto::kIdSecondText, 64), "Second");
    EXPECT_EQ(proto::getU64(r + proto::kIdCapacity), 1000000u);
    EXPECT_EQ(proto::getU32(r + proto::kIdHeads), 16u);
    EXPECT_EQ(proto::getU32(r + proto::kIdSectorsPerTrack), 63u);
    // The geometry is derived from the capacity with 16 heads and 63 sectors per track: 1000000 /
    // 1008 gives 992 cylinders. The 64 sectors left over are dropped, so only the capacity field
    // holds the exact size.
    EXPECT_EQ(proto::getU32(r + proto::kIdCylinders), 1000000u / (16 * 63));
    EXPECT_EQ(proto::getU16(r + proto::kIdStatus), 0x1234);
    EXPECT_EQ(r[proto::kIdModes + 3], 4);
    EXPECT_EQ(r[proto::kIdNotRaidDisk], 1);
    EXPECT_EQ(proto::getU16(r + proto::kIdDriverId), 0x0102);
    EXPECT_EQ(r[proto::kIdDriverByte216], 0x16);
    EXPECT_EQ(r[proto::kIdDriverByte217], 0x17);
    // The trailer's offset counts from the start of the payload, unlike those above, which count
    // from the start of the reply.
    EXPECT_EQ(proto::getU16(payload(p) + proto::kIdTrailerAt), 0xBEEF);

    cmd({{"cmd", "pull"}, {"serial", "ZSIM1001"}});
    struct Case {
        const char* name;
        uint8_t channel, port, hubPort;
    };
    // Port 0 of channel 0 does hold a disk, but directly, so asking for hub port 1 behind it finds
    // nothing. The last two cases name a port and a channel beyond 0 and 1.
    const Case empty[] = {{"pulled disk", 0, 1, 0}, {"hub port without a hub", 0, 0, 1}, {"port 2", 0, 2, 0},
                          {"channel 2", 2, 0, 0}};
    for (auto& c : empty) {
        SCOPED_TRACE(c.name);
        auto q = identify(c.channel, c.port, c.hubPort);
        EXPECT_FALSE(send(*dev, q));
    }
}

TEST_F(SimPackets, HotplugRecordFollowsThePorts)
{
    // Returns a copy of the record, so that the one from before the pull can be compared with the
    // one after it.
    auto read = [&] {
        auto p = packet(proto::kOpHotplugStatus, proto::kLenHotplugStatus);
        EXPECT_TRUE(send(*dev, p));
        return std::vector<uint8_t>(payload(p), payload(p) + proto::kHotRecordSize);
    };
    auto a = read();
    EXPECT_EQ(proto::getU32(&a[proto::kHotLength]), proto::kHotRecordSize);
    EXPECT_EQ(a[proto::kHotDeviceCount], 4);
    // Position = channel x 8 + 4 x side + hub port.
    EXPECT_EQ(proto::getU16(&a[proto::kHotDriverIds + 2 * 12]), 4);
    // Position 12 is channel 1 x 8 + side 1 x 4 + hub port 0. States take one byte for each
    // position, while driver ids take two, hence the factor 2 in the id offsets.
    EXPECT_EQ(a[proto::kHotStates + 12], proto::kHotDisk);
    cmd({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
    auto b = read();
    // The generation has to grow when a disk leaves. By how much is left open.
    EXPECT_GT(proto::getU32(&b[proto::kHotGeneration]), proto::getU32(&a[proto::kHotGeneration]));
    EXPECT_EQ(b[proto::kHotDeviceCount], 3);
    // An empty position has driver id 0, which sector requests refuse as well.
    EXPECT_EQ(proto::getU16(&b[proto::kHotDriverIds + 2 * 12]), 0);
    EXPECT_EQ(b[proto::kHotStates + 12], proto::kHotEmpty);
}

TEST_F(SimPackets, WhereAVolumeLies)
{
    // Without a serial the question is about the volume or disk behind the handle; with one it is
    // about the disk or array of that serial. An empty result means the request was refused.
    auto ask = [&](zem::plat::DeviceHandle& h, uint32_t code, const char* serial) {
        auto p = packet(proto::kOpVolumeLocation, proto::kLenVolumeLocation);
        if (serial) {
            payload(p)[proto::kVolReqBySerial] = 1;
            proto::putText(payload(p) + proto::kVolReqSerial, proto::kVolReqSerialLength, serial);
        }
        bool ok = send(h, p, code);
        return ok ? std::vector<uint8_t>(payload(p), payload(p) + proto::kVolRecordSize) : std::vector<uint8_t>();
    };
    // These calls go to the platform layer and not to the driver, and they too are answered with
    // simulated drives instead of those of the real machine.
    EXPECT_EQ(zem::plat::systemDrive(), "C");
    EXPECT_EQ(zem::plat::logicalDrives(), std::vector<std::string>{"C:\\"});
    EXPECT_EQ(zem::plat::diskSerialOfDrive("C"), "HOST-SYSTEM-DISK");

    // Default: the system lies elsewhere.
    auto vol = zem::plat::openVolume("\\\\.\\C:");
    ASSERT_NE(vol, nullptr);
    auto rec = ask(*vol, proto::kIoctlZemDriver, nullptr);
    // A refused request gives an empty vector, so the size is asserted before any byte of the
    // record is read.
    ASSERT_EQ(rec.size(), proto::kVolRecordSize);
    EXPECT_EQ(rec[proto::kVolValid], 1);
    EXPECT_EQ(rec[proto::kVolKind], proto::kVolKindElsewhere);

    // On an array region of two disks, and a second drive on one disk.
    cmd({{"cmd", "set-volume"}, {"name", "C:"}, {"kind", 1}, {"serial", "ARRAY-SERIAL"},
         {"members", {{{"serial", "ZSIM1001"}, {"entry", 0}}, {{"serial", "ZSIM1002"}, {"entry", 1}}}}});
    cmd({{"cmd", "set-volume"}, {"name", "d"}, {"kind", 2}, {"members", {{{"serial", "ZSIM1003"}}}}});
    EXPECT_EQ(zem::plat::logicalDrives(), (std::vector<std::string>{"C:\\", "D:\\"}));
    // vol was opened before set-volume and still gets the new answer, so the location is looked up
    // at each request and not when the volume is opened.
    rec = ask(*vol, proto::kIoctlZemDriver, nullptr);
    ASSERT_EQ(rec.size(), proto::kVolRecordSize);
    EXPECT_EQ(rec[proto::kVolKind], proto::kVolKindArray);
    EXPECT_EQ(proto::getU16(&rec[proto::kVolDiskIds]), 2);
    // ZSIM1001 and ZSIM1002 are driver ids 2 and 3, in the order of the members. Ids take two
    // bytes and entries one, so the second id is at + 2 and the second entry at + 1.
    EXPECT_EQ(proto::getU16(&rec[proto::kVolDiskIds + 2]), 3);
    EXPECT_EQ(rec[proto::kVolEntries], 0);
    EXPECT_EQ(rec[proto::kVolEntries + 1], 1);
    EXPECT_EQ(rec[proto::kVolPacketId], 3);

    // The miniport path: the host disk's serial, asked of the controller.
    EXPECT_EQ(zem::plat::diskSerialOfDrive("D"), "ZSIM1003");
    rec = ask(*dev, proto::kIoctlScsiMiniport, "ARRAY-SERIAL");
    ASSERT_EQ(rec.size(), proto::kVolRecordSize);
    EXPECT_EQ(rec[proto::kVolKind], proto::kVolKindArray);
    // No volume was set up on ZSIM1000; its own serial is enough to find it. The answer is the
    // single driver id 1 with the entry value for a whole disk.
    rec = ask(*dev, proto::kIoctlScsiMiniport, "ZSIM1000");
    ASSERT_EQ(rec.size(), proto::kVolRecordSize);
    EXPECT_EQ(rec[proto::kVolKind], proto::kVolKindDisk);
    EXPECT_EQ(proto::getU16(&rec[proto::kVolDiskIds]), 1);
    EXPECT_EQ(rec[proto::kVolEntries], proto::kEntryWholeDisk);
    EXPECT_TRUE(ask(*dev, proto::kIoctlScsiMiniport, "NO-SUCH-SERIAL").empty());

    // A disk opened by its device name lies on itself.
    auto names = zem::plat::diskDeviceNames();
    ASSERT_EQ(names.size(), 4u);
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(names[0].rfind("IDE#Disk", 0), 0u);
    auto disk = zem::plat::openVolume("\\\\.\\" + names[1]);
    ASSERT_NE(disk, nullptr);
    rec = ask(*disk, proto::kIoctlZemDriver, nullptr);
    ASSERT_EQ(rec.size(), proto::kVolRecordSize);
    EXPECT_EQ(rec[proto::kVolKind], proto::kVolKindDisk);
    // The second device name belongs to the second disk, driver id 2.
    EXPECT_EQ(proto::getU16(&rec[proto::kVolDiskIds]), 2);

    // No such volume; and a volume answers nothing but 0x13.
    auto none = zem::plat::openVolume("\\\\.\\Q:");
    // Opening a drive that does not exist still gives a handle. The refusal comes only with the
    // first request on it.
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(ask(*none, proto::kIoctlZemDriver, nullptr).empty());
    auto info = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
    EXPECT_FALSE(send(*vol, info, proto::kIoctlZemDriver));

    EXPECT_TRUE(zem::plat::requestRestart());
    // The restart request is only counted in the simulator's state; the daemon keeps running and
    // answers this query.
    EXPECT_EQ(sim.status()["state"]["restarts"], 1);
}

TEST_F(SimPackets, BatchOfNoticesIsCheckedAndLogged)
{
    auto p = batch(notices(3));
    ASSERT_TRUE(send(*dev, p, proto::kIoctlZemDriver));
    json l = lastLog();
    EXPECT_EQ(l["opcode"], proto::kOpBatch);
    // Asserted before the loop, which reads entries 0 to 2.
    ASSERT_EQ(l["entries"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(l["entries"][i]["seq"], i);
        EXPECT_EQ(l["entries"][i]["seqAgain"], i);
        // Only entry 2, the final one, carries the last flag; entries 0 and 1 must show 0.
        EXPECT_EQ(l["entries"][i]["last"], i == 2 ? 1 : 0);
        EXPECT_EQ(l["entries"][i]["opcode"], proto::kOpConfigChanged);
    }
}

TEST_F(SimPackets, MalformedBatchesAreRefusedWhole)
{
    // Puts another packet into the first of two entries. The sequence bytes and flags around it
    // stay valid, so the inner packet alone is at fault.
    auto withInner = [](std::vector<uint8_t> inner) {
        auto v = notices(2);
        v[0].packet = std::move(inner);
        return v;
    };
    std::vector<uint8_t> badSignature = configChanged();
    badSignature[proto::kOffSignature] = 'X';
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        const char* reason;
    };
    auto seqGap = notices(3);
    // Both bytes are changed together, giving 0, 2, 2. They agree with each other, and only the
    // gap is wrong; the next case makes them differ instead.
    seqGap[1].seq = seqGap[1].seqAgain = 2;
    auto seqBytesDiffer = notices(3);
    seqBytesDiffer[1].seqAgain = 0;
    auto noLast = notices(3);
    noLast[2].last = 0;
    auto lastInMiddle = notices(3);
    // The final entry keeps its flag too, so the flags read 0, 1, 1.
    lastInMiddle[1].last = 1;
    auto otherController = notices(2);
    otherController[1].controller = 1;
    auto missing = notices(3);
    // Leaves two entries, while the batch made from them below still announces three. Reading the
    // third then runs past the end.
    missing.pop_back();
    auto extra = notices(2);
    // A third entry with sequence 2 and no last flag, behind one that already has it. The batch
    // announces only two, so these bytes are left over.
    extra.push_back({configChanged(), 2, 0, 2, 0});
    const Case cases[] = {
        {"sequence gap", batch(seqGap), "sequence number 2"},
        {"second sequence byte differs", batch(seqBytesDiffer), "sequence number"},
        {"no last flag", batch(noLast), "lacks the last flag"},
        {"last flag on a middle entry", batch(lastInMiddle), "carries the last flag"},
        {"entry for controller 1", batch(otherController), "for controller 1"},
        {"entry missing", batch(missing, 3), "runs past the batch"},
        {"bytes after the last entry", batch(extra, 2), "does not match its entries"},
        {"no entries", batch({}, 0), "without entries"},
        {"total does not match the payload", batch(notices(2), -1, -1), "batch length"},
        {"opcode that cannot stand in a batch",
         batch(withInner(packet(proto::kOpControllerInfo, proto::kLenControllerInfo))), "cannot stand in a batch"},
        {"inner packet malformed", batch(withInner(badSignature)), "signature"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the cases are const and the packet passed to send also receives the
        // reply.
        auto p = c.packet;
        EXPECT_FALSE(send(*dev, p, proto::kIoctlZemDriver));
        json l = lastLog();
        EXPECT_EQ(l.value("result", ""), "refused");
        EXPECT_NE(l.value("reason", "").find(c.reason), std::string::npos) << l.dump();
    }
    // One failing entry fails them all.
    cmd({{"cmd", "fault"}, {"type", "fail"}, {"opcode", proto::kOpConfigChanged}, {"count", 1}});
    auto p = batch(notices(3));
    EXPECT_FALSE(send(*dev, p, proto::kIoctlZemDriver));
    // Built anew for the second try. The fault is used up by then, so the same three notices pass.
    p = batch(notices(3));
    EXPECT_TRUE(send(*dev, p, proto::kIoctlZemDriver));
}
