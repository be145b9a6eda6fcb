// The simulator's control side: faults, the state folder across restarts,
// the tool, and the daemon's own safety checks.
#include "SimProcess.h"
#include "SimTestUtil.h"
#include "zem/platform/DeviceIo.h"
#include "zem/platform/SimClient.h"
#include "zem/platform/SimWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace simtest_util;
using zem::simtest::json;
using zem::simtest::SimProcess;
namespace wire = zem::plat::wire;

namespace {

// Unlike send in the helpers, controllerInfo reports success even when the reply is short and
// hands out the byte count, which the tests of malformed replies need.
class SimControl : public SimFixture {
protected:
    bool controllerInfo(uint32_t code = proto::kIoctlScsiMiniport, std::vector<uint8_t>* reply = nullptr,
                        uint32_t* returned = nullptr)
    {
        auto p = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
        uint32_t got = 0;
        // The packet buffer is both input and output, so after a failed call the copy given to the
        // caller may still hold the request.
        bool ok = dev->control(code, p.data(), uint32_t(p.size()), p.data(), uint32_t(p.size()), &got);
        if (reply) *reply = p;
        if (returned) *returned = got;
        return ok;
    }
};

}  // namespace

TEST_F(SimControl, RejectedDeviceControlCodeIsLogged)
{
    // The code is given as hex text here and as a number below; the command takes both. This is
    // the code of the first call, so only the second one gets through.
    cmd({{"cmd", "fault"}, {"type", "reject-code"}, {"code", "0x4D008"}});
    EXPECT_FALSE(controllerInfo(proto::kIoctlScsiMiniport));
    EXPECT_TRUE(controllerInfo(proto::kIoctlZemDriver));
    json log = sim.log();
    // The rejected call is logged too, which gives two entries for one success.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["code"], proto::kIoctlScsiMiniport);
    EXPECT_EQ(log[0]["result"], "code-rejected");
    EXPECT_EQ(log[1]["code"], proto::kIoctlZemDriver);
    EXPECT_EQ(log[1]["opcode"], proto::kOpControllerInfo);
    EXPECT_EQ(log[1]["result"], "ok");
    // Codes other than the two known ones cannot be set as the fault.
    EXPECT_FALSE(sim.ok({{"cmd", "fault"}, {"type", "reject-code"}, {"code", 0x1234}}));
    // Zero is the one other value accepted: it lifts the fault, and the same call works again.
    cmd({{"cmd", "fault"}, {"type", "reject-code"}, {"code", 0}});
    EXPECT_TRUE(controllerInfo(proto::kIoctlScsiMiniport));
}

TEST_F(SimControl, FailTheNextPacketsOfAnOpcode)
{
    cmd({{"cmd", "fault"}, {"type", "fail"}, {"opcode", 1}, {"count", 2}});
    EXPECT_FALSE(controllerInfo());
    EXPECT_FALSE(controllerInfo());
    EXPECT_TRUE(controllerInfo());
    // A fault whose count is used up is removed from the list and not kept with a count of zero.
    EXPECT_TRUE(sim.status()["faults"]["fail"].empty());

    // Only identify packets for disk 2 fail; other disks answer.
    cmd({{"cmd", "fault"}, {"type", "fail"}, {"opcode", proto::kOpIdentify}, {"count", 1}, {"driverId", 2}});
    // The first two payload bytes address a disk by channel and port. Port 1 of channel 0 holds
    // disk 2 here, so the call for port 0 neither fails nor uses up the fault.
    auto ident = [&](uint8_t ch, uint8_t port) {
        auto p = packet(proto::kOpIdentify, proto::kLenIdentify);
        payload(p)[0] = ch;
        payload(p)[1] = port;
        return send(*dev, p);
    };
    EXPECT_TRUE(ident(0, 0));
    EXPECT_FALSE(ident(0, 1));
    EXPECT_TRUE(ident(0, 1));
    // A fault is not spent by a packet that is refused anyway.
    cmd({{"cmd", "fault"}, {"type", "fail"}, {"opcode", 1}, {"count", 1}});
    auto bad = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
    bad[proto::kOffSignature] = 'x';
    EXPECT_FALSE(send(*dev, bad));
    // This failure is the fault itself, still unspent after the packet with the bad signature; the
    // next call succeeds.
    EXPECT_FALSE(controllerInfo());
    EXPECT_TRUE(controllerInfo());
}

TEST_F(SimControl, MalformedReplies)
{
    std::vector<uint8_t> reply;
    uint32_t got = 0;
    // Shorter than the packet: the caller sees how much came.
    cmd({{"cmd", "fault"}, {"type", "reply"}, {"opcode", 1}, {"truncate", 50}, {"count", 1}});
    // The device call itself succeeds. A caller that looks only at the result and not at the byte
    // count would take the short reply for a whole one.
    EXPECT_TRUE(controllerInfo(proto::kIoctlScsiMiniport, &reply, &got));
    EXPECT_EQ(got, proto::packetSize(proto::kLenControllerInfo) - 50);
    // Longer than the caller's buffer: refused, nothing written.
    cmd({{"cmd", "fault"}, {"type", "reply"}, {"opcode", 1}, {"extend", 8}, {"count", 1}});
    EXPECT_FALSE(controllerInfo(proto::kIoctlScsiMiniport, &reply, &got));
    EXPECT_EQ(got, 0u);
    // Chosen bytes: a channel count of 255 and a vendor text without end.
    cmd({{"cmd", "fault"},
         {"type", "reply"},
         {"opcode", 1},
         {"patch", {{{"offset", proto::kCtrlChannelCount}, {"hex", "ff"}},
                    {{"offset", proto::kCtrlVendorName}, {"hex", std::string(64, '4') }}}}});
    EXPECT_TRUE(controllerInfo(proto::kIoctlScsiMiniport, &reply, &got));
    EXPECT_EQ(payload(reply)[proto::kCtrlChannelCount], 255);
    // 64 hex digits of 4 are 32 bytes of 0x44, the letter D, so the field has no terminating zero.
    // The explicit length keeps the string constructor from reading past it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload(reply) + proto::kCtrlVendorName), 32), std::string(32, 'D'));
    // Without a count the fault stays until cleared.
    EXPECT_TRUE(controllerInfo(proto::kIoctlScsiMiniport, &reply, &got));
    EXPECT_EQ(payload(reply)[proto::kCtrlChannelCount], 255);
    cmd({{"cmd", "clear-faults"}});
    EXPECT_TRUE(controllerInfo(proto::kIoctlScsiMiniport, &reply, &got));
    // The true channel count is back, so the patch changed the replies and not the controller's
    // state.
    EXPECT_EQ(payload(reply)[proto::kCtrlChannelCount], 2);
    // No reply at all: the call fails, the next one reconnects.
    cmd({{"cmd", "fault"}, {"type", "reply"}, {"opcode", 1}, {"drop", true}, {"count", 1}});
    EXPECT_FALSE(controllerInfo());
    EXPECT_TRUE(controllerInfo());
}

TEST_F(SimControl, StateSurvivesARestart)
{
    // Packet id 9 set here is the one the sector packets below must carry, before and after the
    // restart.
    cmd({{"cmd", "set-controller"}, {"vendor", "ZEM TECHNOLOGY"}, {"chip", "C2"}, {"packetId", 9}, {"capabilities", 0x1F}});
    cmd({{"cmd", "set-channel"}, {"channel", 1}, {"invalid", true}});
    cmd({{"cmd", "pull"}, {"serial", "ZSIM1001"}});
    // The hub has to exist before the disk is plugged into one of its ports.
    cmd({{"cmd", "add-hub"}, {"controller", 0}, {"channel", 0}, {"port", 1}, {"text", "H"}});
    cmd({{"cmd", "plug"}, {"serial", "ZSIM1001"}, {"channel", 0}, {"port", 1}, {"hubPort", 2}});
    cmd({{"cmd", "add-disk"}, {"serial", "EXTRA"}, {"sizeMiB", 16}});
    cmd({{"cmd", "set-volume"}, {"name", "E:"}, {"kind", 2}, {"members", {{{"serial", "ZSIM1000"}}}}});
    cmd({{"cmd", "set-system-drive"}, {"drive", "e"}});
    // None of the five failures is used up before the restart, so an empty fault list afterwards
    // shows that the restart dropped them.
    cmd({{"cmd", "fault"}, {"type", "fail"}, {"opcode", 1}, {"count", 5}});
    // Data on a disk stays too.
    auto w = packet(proto::kOpWriteSectors, proto::lenSectorTransfer(1));
    payload(w)[proto::kXferPacketId] = 9;
    proto::putU16(payload(w) + proto::kXferDiskId, 1);
    proto::putU64(payload(w) + proto::kXferFirstSector, 12345);
    proto::putU32(payload(w) + proto::kXferCount, 1);
    std::memset(payload(w) + proto::kXferDataAt, 0xC3, 512);
    ASSERT_TRUE(send(*dev, w));

    // Taken after all commands and the write, so comparing the whole state covers each setting at
    // once.
    json before = sim.status()["state"];
    ASSERT_TRUE(sim.restart());
    json after = sim.status();
    EXPECT_EQ(after["state"], before);
    // Faults and the log belong to the running daemon only.
    EXPECT_TRUE(after["faults"]["fail"].empty());
    EXPECT_TRUE(sim.log().empty());

    // The fixture's handle was opened on the daemon that has since been stopped, so a new one is
    // opened for the read.
    dev = zem::plat::openDevice(sim.controllerSocket());
    ASSERT_NE(dev, nullptr);
    auto r = packet(proto::kOpReadSectors, proto::lenSectorTransfer(1));
    payload(r)[proto::kXferPacketId] = 9;
    proto::putU16(payload(r) + proto::kXferDiskId, 1);
    proto::putU64(payload(r) + proto::kXferFirstSector, 12345);
    proto::putU32(payload(r) + proto::kXferCount, 1);
    ASSERT_TRUE(send(*dev, r));
    // Byte 511 is the last of the sector, so a block that was stored or returned only in part
    // would fail here.
    EXPECT_EQ(payload(r)[proto::kXferDataAt + 511], 0xC3);
    // The drive was given as a lower case letter and comes back in upper case.
    EXPECT_EQ(zem::plat::systemDrive(), "E");
}

TEST_F(SimControl, RefusedCommandsChangeNothing)
{
    json before = sim.status()["state"];
    // Nearly every entry breaks one rule of an otherwise plausible command: an unknown key, a text
    // of 33 characters, 256 or -1 for a byte, a serial or id already taken, a port in use, a fault
    // count of 0, text that is not hex. The last is not an object at all.
    const json bad[] = {
        {{"cmd", "no-such-command"}},
        {{"cmd", "set-controller"}, {"vendr", "x"}},
        {{"cmd", "set-controller"}, {"vendor", std::string(33, 'x')}},
        {{"cmd", "set-controller"}, {"pio", 256}},
        {{"cmd", "set-controller"}, {"pio", -1}},
        {{"cmd", "set-controller"}, {"controller", 1}, {"pio", 1}},
        {{"cmd", "set-channel"}, {"channel", 2}},
        {{"cmd", "add-disk"}, {"serial", "ZSIM1000"}},
        {{"cmd", "add-disk"}, {"serial", "NEW"}, {"channel", 0}, {"port", 0}},
        {{"cmd", "add-disk"}, {"serial", "NEW"}, {"channel", 0}, {"port", 0}, {"hubPort", 1}},
        {{"cmd", "add-disk"}, {"serial", "NEW"}, {"driverId", 1}},
        {{"cmd", "add-disk"}, {"serial", ""}},
        {{"cmd", "add-disk"}, {"serial", "NEW"}, {"sectors", 10}},
        {{"cmd", "plug"}, {"serial", "ZSIM1000"}, {"channel", 1}, {"port", 0}},
        {{"cmd", "plug"}, {"serial", "NOPE"}, {"channel", 1}, {"port", 0}},
        {{"cmd", "pull"}, {"driverId", 77}},
        {{"cmd", "add-hub"}, {"channel", 0}, {"port", 0}},
        {{"cmd", "remove-hub"}, {"channel", 0}, {"port", 0}},
        {{"cmd", "set-volume"}, {"name", "C:"}, {"kind", 300}},
        {{"cmd", "set-system-drive"}, {"drive", "7"}},
        {{"cmd", "fault"}, {"type", "fail"}, {"opcode", 1}, {"count", 0}},
        {{"cmd", "fault"}, {"type", "reply"}, {"opcode", 1}, {"patch", {{{"offset", 0}, {"hex", "zz"}}}}},
        json::array(),
    };
    for (auto& b : bad) {
        json r = sim.control(b);
        // The defaults work against the simulator: a reply without "ok" counts as true and one
        // without "error" as empty, so an incomplete refusal fails the test.
        EXPECT_FALSE(r.value("ok", true)) << b.dump();
        EXPECT_FALSE(r.value("error", "").empty()) << b.dump();
    }
    // Comparing the whole state also catches a command that was refused after part of it had been
    // applied.
    EXPECT_EQ(sim.status()["state"], before);
    EXPECT_TRUE(sim.status()["faults"]["fail"].empty());
}

TEST_F(SimControl, ControlTool)
{
    std::string out;
    // Plain key=value arguments become text or numbers as needed: the vendor stays text and 0x10
    // arrives as 16.
    EXPECT_EQ(sim.ctl({"set-controller", "vendor=Other Maker", "capabilities=0x10"}, &out), 0);
    EXPECT_EQ(sim.ctl({"status"}, &out), 0);
    json st = json::parse(out);
    EXPECT_EQ(st["state"]["controllers"][0]["vendor"], "Other Maker");
    EXPECT_EQ(st["state"]["controllers"][0]["capabilities"], 16);
    // A serial made of digits must still work as text. The := form carries JSON, here an array.
    EXPECT_EQ(sim.ctl({"add-disk", "serial=12345", "sizeMiB=8", "modes:=[1,2,3,4]"}, &out), 0);
    // No id was passed, so this is the one the simulator chose for the new disk.
    EXPECT_EQ(json::parse(out)["driverId"], 5);
    // The exit code tells the cases apart: 0 for success, 1 for a refused command, 3 when no
    // daemon answers.
    EXPECT_EQ(sim.ctl({"set-controller", "pio=300"}), 1);
    EXPECT_EQ(sim.ctl({"json", R"({"cmd":"fault","type":"fail","opcode":1})"}), 0);
    EXPECT_FALSE(controllerInfo());
    EXPECT_EQ(sim.ctl({"log"}, &out), 0);
    // Only the device call is logged, although it failed; the control commands sent before it
    // leave no entry.
    EXPECT_EQ(json::parse(out)["entries"].size(), 1u);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim.ctl({"ping"}), 3);
}

TEST_F(SimControl, TransportHeaderErrors)
{
    // A request with a bad magic ends its connection; others go on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sim.controllerSocket().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    uint8_t h[wire::kRequestHeaderSize];
    wire::RequestHeader req;
    // Only the magic is wrong. The kind is a valid one, so the refusal can come from nothing else
    // in the kind field.
    req.magic = 0x12345678;
    req.kind = wire::kKindDeviceControl;
    req.encode(h);
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // whole test program.
    ASSERT_EQ(::send(fd, h, sizeof h, MSG_NOSIGNAL), ssize_t(sizeof h));
    uint8_t rh[wire::kReplyHeaderSize];
    // A stream may deliver the header in pieces; MSG_WAITALL collects it before it is decoded.
    ASSERT_EQ(::recv(fd, rh, sizeof rh, MSG_WAITALL), ssize_t(sizeof rh));
    EXPECT_EQ(wire::ReplyHeader::decode(rh).status, wire::kBadRequest);
    uint8_t more;
    // Zero bytes mean an orderly end of the connection, so the refusal is sent first and the close
    // follows.
    EXPECT_EQ(::recv(fd, &more, 1, 0), 0);
    ::close(fd);

    // Kinds that do not belong on a socket are refused there.
    auto conn = zem::plat::SimConnection::open(sim.controllerSocket());
    ASSERT_NE(conn, nullptr);
    std::vector<uint8_t> reply;
    uint32_t status = 0;
    std::string text = R"({"cmd":"ping"})";
    // The exchange succeeds because a reply came; the refusal is in the status. The same
    // connection serves the next two requests, so a wrong kind does not end it as a bad magic
    // does.
    ASSERT_TRUE(conn->exchange(wire::kKindControl, 0, text.data(), text.size(), &reply, &status, 4096));
    EXPECT_EQ(status, wire::kBadRequest);
    ASSERT_TRUE(conn->exchange(77, 0, nullptr, 0, &reply, &status, 4096));
    EXPECT_EQ(status, wire::kBadRequest);
    // An event subscription is accepted on a controller socket.
    ASSERT_TRUE(conn->exchange(wire::kKindEventSubscribe, 0, nullptr, 0, &reply, &status, 4096));
    EXPECT_EQ(status, wire::kOk);
    // The fixture's handle was open all along and still works, so errors on other connections do
    // not reach it.
    EXPECT_TRUE(controllerInfo());
}

TEST(SimDaemon, GivenTopologyAndItsChecks)
{
    // One controller with one channel: a hub on port 0 and nothing on port 1. The first disk sits
    // on hub port 3, the second has no location and is known but not plugged in.
    json topo = {{"controllers",
                  {{{"vendor", "Zem Technology"},
                    {"packetId", 7},
                    {"channels", {{{"hubs", {{{"text", "Hub"}}, nullptr}}}}}}}},
                 {"disks",
                  {{{"serial", "A1"}, {"sectors", 2048}, {"location", {{"channel", 0}, {"port", 0}, {"hubPort", 3}}}},
                   {{"serial", "A2"}, {"sectors", 4096}}}}};
    SimProcess sim(SimProcess::Options{topo});
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;
    json st = sim.status()["state"];
    EXPECT_EQ(st["controllers"][0]["packetId"], 7);
    ASSERT_EQ(st["disks"].size(), 2u);
    // Disks listed without an id are numbered from 1 in the order given.
    EXPECT_EQ(st["disks"][0]["driverId"], 1);
    EXPECT_EQ(st["disks"][1]["driverId"], 2);
    EXPECT_TRUE(st["disks"][1]["location"].is_null());
    // The seed is used once: a restart keeps what changed since.
    ASSERT_TRUE(sim.ok({{"cmd", "pull"}, {"serial", "A1"}}));
    ASSERT_TRUE(sim.restart());
    // The seed puts this disk on hub port 3, so a null location proves that the saved state was
    // read and not the seed.
    EXPECT_TRUE(sim.status()["state"]["disks"][0]["location"].is_null());

    // A crash loses nothing that was acknowledged.
    ASSERT_TRUE(sim.ok({{"cmd", "plug"}, {"serial", "A1"}, {"channel", 0}, {"port", 0}, {"hubPort", 0}}));
    // The daemon gets no orderly stop, so the plug command must have been saved before it was
    // answered.
    sim.kill();
    ASSERT_TRUE(sim.start(&err)) << err;
    EXPECT_EQ(sim.status()["state"]["disks"][0]["location"]["hubPort"], 0);

    // The first five entries are an empty controller list, a controller without channels, two
    // disks with id 3, a hub port where no hub is, and an unknown key.
    const json broken[] = {
        {{"controllers", json::array()}},
        {{"controllers", {{{"channels", json::array()}}}}},
        {{"controllers", {{{"channels", {json::object()}}}}},
         {"disks", {{{"serial", "X"}, {"sectors", 4096}, {"driverId", 3}}, {{"serial", "Y"}, {"sectors", 4096}, {"driverId", 3}}}}},
        {{"controllers", {{{"channels", {json::object()}}}}},
         {"disks", {{{"serial", "X"}, {"sectors", 4096}, {"location", {{"channel", 0}, {"port", 0}, {"hubPort", 1}}}}}}},
        {{"controllers", {{{"channels", {json::object()}}, {"colour", "red"}}}}},
        // A disk may not take one of the state folder's own files.
        {{"controllers", {{{"channels", {json::object()}}}}},
         {"disks", {{{"serial", "X"}, {"sectors", 4096}, {"image", "undo.journal"}}}}},
        {{"controllers", {{{"channels", {json::object()}}}}},
         {"disks", {{{"serial", "X"}, {"sectors", 4096}, {"image", "topology.json"}}}}},
    };
    for (auto& b : broken) {
        // A new object for each entry, because a seed counts only for a state folder that has none
        // yet.
        SimProcess bad(SimProcess::Options{b});
        EXPECT_FALSE(bad.start()) << b.dump();
    }
}

TEST(SimDaemon, OneSocketPerController)
{
    // The controllers differ in vendor and in channel count, two against one, so an answer from
    // the wrong one would be noticed.
    json topo = {{"controllers",
                  {{{"channels", {json::object(), json::object()}}},
                   {{"vendor", "Other Maker"}, {"channels", {json::object()}}}}}};
    SimProcess sim(SimProcess::Options{topo});
    ASSERT_TRUE(sim.start());
    auto list = zem::plat::enumerateControllers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], sim.controllerSocket(1));
    auto h = zem::plat::openDevice(list[1]);
    ASSERT_NE(h, nullptr);
    auto p = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
    ASSERT_TRUE(send(*h, p));
    // Read up to the first zero byte, so this also checks that a short name is terminated within
    // its field.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload(p) + proto::kCtrlVendorName)), "Other Maker");
    EXPECT_EQ(payload(p)[proto::kCtrlChannelCount], 1);
    // Both sockets feed one log, which tells the controllers apart by index.
    EXPECT_EQ(sim.log().back()["controller"], 1);
}

TEST(SimDaemon, RefusesSharedOrOpenFolders)
{
    SimProcess a;
    ASSERT_TRUE(a.start());
    // A second daemon on the same folders is refused and leaves the first running.
    json topo = nullptr;
    {
        SimProcess::Options o;
        o.setRunDirEnv = false;
        // This object is not started; it only supplies a state and a run folder that the first
        // daemon does not use.
        SimProcess b(o);
        // Point b at a's folders by hand.
        std::string cmdline = SimProcess::daemonPath() + " --state " + a.stateDir() + " --run " + b.runDir();
        EXPECT_NE(std::system((cmdline + " >/dev/null 2>&1").c_str()), 0);
        cmdline = SimProcess::daemonPath() + " --state " + b.stateDir() + " --run " + a.runDir();
        EXPECT_NE(std::system((cmdline + " >/dev/null 2>&1").c_str()), 0);
    }
    // The refused daemons must not have removed or taken over the sockets of the running one.
    EXPECT_TRUE(a.ok({{"cmd", "ping"}}));

    // A run folder that others may write to is refused.
    SimProcess c;
    // Created before the daemon starts, so that it meets an existing folder with permissions it
    // did not choose.
    ASSERT_EQ(::mkdir(c.runDir().c_str(), 0700), 0);
    // A separate chmod is needed because the umask would clear bits from the mode given to mkdir.
    ASSERT_EQ(::chmod(c.runDir().c_str(), 0777), 0);
    EXPECT_FALSE(c.start());
    // With 0755 others may list the folder but not write to it, and that is accepted. The same
    // object starts now, so the refusal left nothing in the way.
    ASSERT_EQ(::chmod(c.runDir().c_str(), 0755), 0);
    EXPECT_TRUE(c.start());
    struct stat st {};
    ASSERT_EQ(::stat(c.controllerSocket().c_str(), &st), 0);
    // The mask drops the file type bits. The socket is open to its owner alone, even though the
    // folder can be read by others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
