// Faults of the played driver: late, lost and cut-off replies, a disk that
// vanishes on a packet, and a daemon that dies.
#include "SimProcess.h"
#include "SimTestUtil.h"
#include "zem/platform/DeviceIo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace simtest_util;
using zem::simtest::json;

namespace {

using Clock = std::chrono::steady_clock;

class SimFaults : public SimFixture {};

}  // namespace

TEST_F(SimFaults, ADelayedReplyComesLateWhileOthersAreServed)
{
    cmd({{"cmd", "fault"}, {"type", "delay"}, {"opcode", proto::kOpControllerInfo}, {"ms", 1500}, {"count", 1}});
    // Atomic because the main thread looks at it while the other is still running. The plain
    // duration is read only after join(), which orders the two accesses.
    std::atomic<bool> answered{false};
    Clock::duration took{};
    std::thread t([&] {
        // The delayed request gets its own connection, leaving dev free for the packet that must
        // be answered meanwhile.
        auto own = zem::plat::openDevice(sim.controllerSocket());
        auto p = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
        auto start = Clock::now();
        EXPECT_TRUE(send(*own, p));
        took = Clock::now() - start;
        answered = true;
    });
    // The daemon answers the tool meanwhile, and the controller's other
    // opcodes on another connection.
    while (sim.log().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(sim.ok({{"cmd", "ping"}}));
    auto hot = packet(proto::kOpHotplugStatus, proto::kLenHotplugStatus);
    EXPECT_TRUE(send(*dev, hot));
    // The log had an entry before the ping and the hotplug query went out, so the delayed packet
    // was already with the daemon. Still unanswered here means that both replies overtook it.
    EXPECT_FALSE(answered.load());
    t.join();
    // Only a lower bound: a slow machine may stretch the wait but cannot shorten it.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    // Used up: the next one is at once.
    auto p = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
    EXPECT_TRUE(send(*dev, p));
    EXPECT_TRUE(sim.status()["faults"]["delay"].empty());
}

// A failed send does not prove that the disk is unchanged. Here the reply is lost after the write,
// and reading the image back shows the new content.
TEST_F(SimFaults, ADroppedReplyStillCarriesThePacketOut)
{
    cmd({{"cmd", "fault"}, {"type", "drop"}, {"opcode", proto::kOpWriteMetadata}, {"count", 1}});
    auto w = writeMetadata({{1, patternImage(4)}});
    EXPECT_FALSE(send(*dev, w));
    // Looked up before the read below, which is a further packet to the daemon.
    EXPECT_EQ(lastLog().value("result", ""), "dropped");
    auto r = readMetadata(1);
    ASSERT_TRUE(send(*dev, r));
    EXPECT_EQ(imageOf(r), patternImage(4));
}

TEST_F(SimFaults, ADiskVanishesOnTheNthPacket)
{
    // Count here picks the packet that triggers the pull, so 2 lets the first read through. For
    // delay and drop it is how many replies are affected.
    cmd({{"cmd", "fault"}, {"type", "pull-on"}, {"opcode", proto::kOpReadMetadata}, {"count", 2},
         {"serial", "ZSIM1001"}});
    auto first = readMetadata(2);
    EXPECT_TRUE(send(*dev, first));
    auto second = readMetadata(2);
    EXPECT_FALSE(send(*dev, second));
    json st = sim.status();
    // The list starts at 0 while driver ids start at 1, so disk 2, ZSIM1001, is entry 1.
    EXPECT_TRUE(st["state"]["disks"][1]["location"].is_null());
    EXPECT_TRUE(st["faults"]["pullOn"].empty());
    EXPECT_FALSE(sim.ok({{"cmd", "fault"}, {"type", "pull-on"}, {"opcode", 12}, {"serial", "NOPE"}}));
}

TEST_F(SimFaults, TheDaemonDiesOnCommandOrOnAPacket)
{
    // The command is not answered with ok because the daemon ends on it. Waiting for that end
    // comes before the restart.
    EXPECT_FALSE(sim.ok({{"cmd", "crash"}}));
    ASSERT_TRUE(sim.waitEnded(10000));
    ASSERT_TRUE(sim.start());
    // The old connection ended with the old process, so the new run needs a fresh one.
    dev = zem::plat::openDevice(sim.controllerSocket());
    // The third controller packet kills it.
    cmd({{"cmd", "fault"}, {"type", "crash"}, {"opcode", proto::kOpControllerInfo}, {"skip", 2}});
    for (int i = 0; i < 2; ++i) {
        auto p = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
        EXPECT_TRUE(send(*dev, p));
    }
    auto p = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
    EXPECT_FALSE(send(*dev, p));
    ASSERT_TRUE(sim.waitEnded(10000));
    // Faults belong to the run: the next one has none.
    ASSERT_TRUE(sim.start());
    EXPECT_TRUE(sim.status()["faults"]["crash"].is_null());
    // Refused in turn: an unknown moment for the crash, a delay without a length, a count of zero
    // and an unknown type.
    const json refused[] = {
        {{"cmd", "fault"}, {"type", "crash"}, {"opcode", 1}, {"when", "later"}},
        {{"cmd", "fault"}, {"type", "delay"}, {"opcode", 1}},
        {{"cmd", "fault"}, {"type", "delay"}, {"opcode", 1}, {"ms", 10}, {"count", 0}},
        {{"cmd", "fault"}, {"type", "melt"}},
    };
    for (const json& b : refused) {
        SCOPED_TRACE(b.dump());
        EXPECT_FALSE(sim.ok(b));
    }
}
