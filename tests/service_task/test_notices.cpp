// Notices through a running zukaserv on the simulator: registration of the
// notice connection, keep-alives, hot-plug and abnormal-disk notices with
// their event-log items, and what a client that stops reading, or a
// simulator that goes away, must not do to the others.
#include "TaskTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace tasktest;

namespace {

// Each test gets a fresh fixture, so its own service process, simulator and eight disks on two
// hubs. Tests change the hardware through ctl and then check two independent results: the notices
// that sessions a and b receive, and the items in the service's output. The sessions log in only
// after the hardware has settled, so arrival notices from startup do not disturb their counts.
class NoticeTest : public ::testing::Test {
protected:
    // Settings are handed over at construction because SetUp starts the service; a derived fixture
    // passes its own map this way.
    explicit NoticeTest(std::map<std::string, std::string> settings = {}) : service(std::move(settings)) {}

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        Hardware hw(*service.sim());
        hw.disksOnHubs(8);
        ASSERT_EQ(hw.error(), "");
        // The service sees the new hardware through its driver events: the
        // two hubs (their disks come with them), then all is quiet.
        ASSERT_TRUE(waitUntil([&] { return itemCount("Port Multiplier: plugged in") == 2; }, 10000))
            << service.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // The two sessions use different logins: a newer login like a's takes a's session over,
        // while b must stay unaffected by that.
        a = std::make_unique<Session>(service);
        b = std::make_unique<Session>(service, "guest");
        ASSERT_TRUE(a->ok() && b->ok());
    }
    void TearDown() override
    {
        // Both sessions end before the service is stopped. After a failed SetUp they may still be
        // null, which reset accepts.
        a.reset();
        b.reset();
        stopAndCheck(service);
    }
    // Counts over the whole output, startup included, so tests compare with an earlier count where
    // the text may already have appeared.
    size_t itemCount(const std::string& text) const { return countIn(service.output(), text); }
    bool ctl(const json& r) { return service.sim()->ok(r); }

    ServiceProcess service;
    std::unique_ptr<Session> a, b;
};

TEST_F(NoticeTest, RegistrationIsAcknowledgedAndKeepAlivesAreEchoed)
{
    // The sessions registered in SetUp got notice 1; keep-alives follow
    // every 2 s and the clients echo them.
    ASSERT_TRUE(waitUntil([&] { return a->notices().keepAlives() >= 2 && b->notices().keepAlives() >= 2; }, 7000));
    EXPECT_FALSE(a->notices().closed());
}

TEST_F(NoticeTest, RegistrationWithoutAValidSessionGetsNoAnswer)
{
    // Each case breaks one condition. The last one sends a's valid id, so only the source address
    // can be the reason for the refusal.
    struct Case {
        const char* what;
        std::string id;
        const char* source;
    };
    const Case cases[] = {
        {"an id no session has", "123", "127.0.0.1"},
        {"no digits", "x1", "127.0.0.1"},
        {"the right id from another address", a->id(), "127.0.0.2"},
    };
    for (const Case& c : cases) {
        NoticeClient rogue(service.ports().notice, c.id, c.source);
        EXPECT_FALSE(rogue.registered()) << c.what;
        EXPECT_TRUE(rogue.closedByPeer(3000)) << c.what;
    }
    // The session's own notice connection is untouched.
    EXPECT_FALSE(a->notices().closed());
}

TEST_F(NoticeTest, SecondRegistrationReplacesAndClosesTheFirst)
{
    NoticeClient second(service.ports().notice, a->id());
    ASSERT_TRUE(second.registered());
    EXPECT_TRUE(waitUntil([&] { return a->notices().closed(); }, 3000)) << "the replaced socket is closed";
    // The pull shows that the second connection is really in use: waitFor takes the notice type,
    // the wanted count and a timeout in milliseconds.
    ASSERT_TRUE(ctl({{"cmd", "pull"}, {"serial", serial(1)}}));
    EXPECT_TRUE(second.waitFor(3, 1, 3000));
}

TEST_F(NoticeTest, SessionTakenOverByANewerLoginIsToldSo)
{
    Session newer(service);
    ASSERT_TRUE(newer.ok());
    ASSERT_TRUE(a->notices().waitFor(7, 1, 3000));
    EXPECT_TRUE(a->notices().notices(7).front().data.empty());
    EXPECT_TRUE(waitUntil([&] { return a->notices().closed(); }, 3000)) << "its session is gone";
    EXPECT_EQ(b->notices().count(7), 0u);
}

TEST_F(NoticeTest, PulledAndPluggedDisksGiveOneNoticeAndTheirItems)
{
    const size_t before = a->notices().count(3);
    // Taken before the pull, so the latency covers the whole path. The end point is the arrival
    // time stored with the notice, which keeps the waits on a and b out of the figure.
    const auto pulledAt = Clock::now();
    ASSERT_TRUE(ctl({{"cmd", "pull"}, {"serial", serial(5)}}));
    ASSERT_TRUE(a->notices().waitFor(3, before + 1, 3000));
    ASSERT_TRUE(b->notices().waitFor(3, before + 1, 3000));
    const int latency = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                a->notices().notices(3).back().at - pulledAt)
                                .count());
    std::printf("pull to notice: %d ms\n", latency);
    EXPECT_LT(latency, 1500);
    EXPECT_TRUE(waitUntil([&] { return itemCount(serial(5) + ": plugged out") == 1; }, 3000));
    // Leaves time for a surplus notice to arrive; without the pause the equality check below could
    // pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(a->notices().count(3), before + 1) << "one pull, one notice";
    EXPECT_TRUE(a->notices().notices(3).back().data.empty());

    const size_t inBefore = itemCount(serial(5) + ": plugged in");
    // Puts the disk back in its own place: with four disks to a hub, port 1 and hubPort 1 give 4 *
    // 1 + 1 = 5.
    ASSERT_TRUE(ctl({{"cmd", "plug"}, {"serial", serial(5)}, {"channel", 0}, {"port", 1}, {"hubPort", 1}}));
    EXPECT_TRUE(a->notices().waitFor(3, before + 2, 3000));
    EXPECT_TRUE(waitUntil([&] { return itemCount(serial(5) + ": plugged in") == inBefore + 1; }, 3000))
        << service.output();
}

TEST_F(NoticeTest, PulledHubGivesOneNoticeAndOneItem)
{
    const size_t before = a->notices().count(3);
    const size_t outBefore = itemCount(": plugged out");
    ASSERT_TRUE(ctl({{"cmd", "pull-hub"}, {"controller", 0}, {"channel", 0}, {"port", 0}}));
    ASSERT_TRUE(a->notices().waitFor(3, before + 1, 3000));
    ASSERT_TRUE(b->notices().waitFor(3, before + 1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(a->notices().count(3), before + 1);
    EXPECT_EQ(itemCount(": plugged out"), outBefore + 1) << "the hub, not its four disks\n" << service.output();
    // The total alone would also fit one disk item without a hub item, so each disk of the pulled
    // hub is checked by itself.
    for (int d = 0; d < 4; ++d)
        EXPECT_EQ(itemCount(serial(d) + ": plugged out"), 0u);
}

// A client that takes nothing from its notice connection (and echoes no
// keep-alive) does not hold up the notices of the others.
TEST_F(NoticeTest, ClientThatStopsReadingHoldsUpNobody)
{
    Session stuck(service, "guest");
    ASSERT_TRUE(stuck.id().size() > 0);
    // Registers with the id of stuck and so replaces the connection that session had; the final
    // false turns the keep-alive echo off.
    NoticeClient silent(service.ports().notice, stuck.id(), "127.0.0.1", false);
    ASSERT_TRUE(silent.registered());
    // Let a keep-alive round wait for its echo.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (int i = 0; i < 3; ++i) {
        const size_t before = a->notices().count(3);
        const auto pulledAt = Clock::now();
        // Rounds 0 and 2 pull the disk and round 1 plugs it back, so every round is a real change
        // that must give a notice.
        const json change = i % 2 == 0 ? json{{"cmd", "pull"}, {"serial", serial(6)}}
                                       : json{{"cmd", "plug"}, {"serial", serial(6)}, {"channel", 0}, {"port", 1},
                                              {"hubPort", 2}};
        ASSERT_TRUE(ctl(change));
        ASSERT_TRUE(a->notices().waitFor(3, before + 1, 3000)) << "round " << i << "\n" << service.output();
        EXPECT_LT(msSince(pulledAt), 1500) << "round " << i;
    }
}

class DiskStatusTest : public NoticeTest {
protected:
    DiskStatusTest() : NoticeTest(std::map<std::string, std::string>{{"NEL_CFG_CHECKDISK_INTERVAL", "500"}}) {}
};

TEST_F(DiskStatusTest, BadSmartStatusGivesTypeFourWithSlotAndStatus)
{
    // The slot is read while the disk is healthy, to compare with the second data byte of the
    // notice later; 255 would mean no usable slot.
    const ObjectRef disk = diskRef(*a, serial(2));
    ASSERT_NE(disk.slot, 255);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(a->notices().count(4), 0u) << "healthy disks give no notice";
    ASSERT_TRUE(ctl({{"cmd", "set-smart"}, {"serial", serial(2)}, {"status", 1}}));
    ASSERT_TRUE(a->notices().waitFor(4, 1, 4000));
    ASSERT_TRUE(b->notices().waitFor(4, 1, 4000));
    const Notice n = a->notices().notices(4).front();
    ASSERT_EQ(n.data.size(), 3u);
    EXPECT_EQ(n.data[0], 1);
    EXPECT_EQ(n.data[1], disk.slot);
    EXPECT_NE(n.data[2], 0) << "the library's SMART status of the disk";
    // More than one item is accepted, since the disk stays abnormal while the checks go on.
    EXPECT_TRUE(waitUntil([&] { return itemCount(serial(2) + " abnormal!!") > 0; }, 3000)) << service.output();
    EXPECT_NE(service.output().find("WARNING~Disk "), std::string::npos);
}

// The simulator goes away: no hot-plug notices while nothing changes, and
// the service does not spin.
TEST_F(NoticeTest, SimulatorGoneGivesNoStreamOfNoticesAndNoSpin)
{
    auto cpuTicks = [&] {
        std::ifstream stat("/proc/" + std::to_string(service.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The program name in parentheses may itself hold spaces or parentheses, so parsing starts
        // after the last one. In "42 (a b) S 1" the first field read is then S, which is field 3;
        // user and system time are fields 14 and 15.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string f;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14)
                utime = std::stol(f);
            if (i == 15)
                stime = std::stol(f);
        }
        return utime + stime;
    };
    service.sim()->kill();
    // Lets the loss of the simulator play out before the notice count and CPU time are taken as
    // baselines.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t before = a->notices().count(3);
    const long ticks = cpuTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    const long used = cpuTicks() - ticks;
    std::printf("hot-plug notices in 5 s: %zu; cpu ticks: %ld\n", a->notices().count(3) - before, used);
    // One notice is tolerated, as the loss itself may be reported late; a repeating stream would
    // exceed it.
    EXPECT_LE(a->notices().count(3), before + 1);
    // At 100 ticks per second the limit is 5 * 100 / 4 = 125 ticks, or 1.25 s of CPU time in the 5
    // s window.
    EXPECT_LT(used, 5 * sysconf(_SC_CLK_TCK) / 4) << "under a quarter of one core";
}

}  // namespace
