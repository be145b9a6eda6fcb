// Background tasks started, stopped and followed by clients through command
// 1 of a running zukaserv on the simulator: their replies, their progress
// notices to every session, their items, and the simulator's members at the
// end.
#include "TaskTestSupport.h"

#include <gtest/gtest.h>

using namespace tasktest;

namespace {

constexpr uint8_t kSyncMirror = 1, kQueryAll = 6;
constexpr uint8_t kStart = 1, kStop = 2, kQuery = 3;
const std::string kPrefix = "Client <admin> from <127.0.0.1>";

class TaskTest : public ::testing::Test {
protected:
    // The arrays that need work must wait for the client here.
    TaskTest() : service(std::map<std::string, std::string>{{"NEL_CFG_AUTO_SMR", "FALSE"}}) {}

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        Hardware hw(*service.sim());
        hw.disksOnHubs({12, 12, 4, 4, 64, 64, 64, 64});
        bigHash = hw.outOfDateMirror("Big", 0, 1, 5);
        hw.outOfDateMirror("Small", 2, 3, 6);
        ASSERT_EQ(hw.error(), "");
        admin = std::make_unique<Session>(service);
        guest = std::make_unique<Session>(service, "guest");
        ASSERT_TRUE(admin->ok() && guest->ok());
        ASSERT_EQ(admin->call(14, cmdrec::updateHw()).status, 0u);
        big = arrayRef(*admin, "Big");
        small = arrayRef(*admin, "Small");
        ASSERT_NE(big.slot, 255);
        ASSERT_NE(small.slot, 255);
    }
    void TearDown() override
    {
        admin.reset();
        guest.reset();
        stopAndCheck(service);
    }
    TaskRecord sync(ObjectRef array, uint8_t action) const
    {
        TaskRecord r;
        r.code = kSyncMirror, r.action = action, r.object1 = array.slot, r.magic1 = array.magic;
        return r;
    }
    // Progress notices of a session with the given task state.
    size_t progressWithState(Session& s, uint8_t state)
    {
        size_t n = 0;
        for (const Notice& x : s.notices().notices(5))
            n += x.data.size() == 16 && TaskRecord::from(x.data.data()).status == state;
        return n;
    }
    bool waitProgress(uint8_t state, int ms)
    {
        return waitUntil([&] { return progressWithState(*admin, state) > 0 && progressWithState(*guest, state) > 0; },
                         ms);
    }
    std::unique_ptr<Client> attachedConnection()
    {
        auto c = std::make_unique<Client>(service.ports().command);
        EXPECT_TRUE(c->readWelcome());
        Bytes payload(admin->id().begin(), admin->id().end());
        payload.push_back(0);
        Frame reply;
        EXPECT_TRUE(c->roundTrip(251, payload, &reply));
        EXPECT_EQ(statusOf(reply), 0u);
        return c;
    }
    bool hasItem(const std::string& text) const { return service.output().find(text) != std::string::npos; }

    ServiceProcess service;
    std::unique_ptr<Session> admin, guest;
    ObjectRef big, small;
    std::string bigHash;
};

TEST_F(TaskTest, QueryAllWithNoTaskIsSixBytes)
{
    TaskRecord all;
    all.code = kQueryAll, all.action = kQuery;
    Reply r = guest->task(all);
    ASSERT_EQ(r.payload.size(), 6u);
    EXPECT_EQ(r.payload[0], kQueryAll);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.payload[5], 0);
}

TEST_F(TaskTest, StaleMagicStartIsRefusedWithAnErrorItem)
{
    TaskRecord stale = sync(big, kStart);
    stale.magic1 = uint16_t(big.magic + 1);
    Reply r = admin->task(stale);
    EXPECT_EQ(r.status, 2u);
    EXPECT_TRUE(waitUntil([&] { return hasItem("ERROR~" + kPrefix + " start raid1 synchronization failed"); }, 2000))
        << service.output();
    // A query accepts a stale magic number and finds no task.
    TaskRecord query = sync(big, kQuery);
    query.magic1 = stale.magic1;
    EXPECT_EQ(guest->task(query).status, 1111u);
}

// One session starts, another sees every change; a second start is refused
// while the first runs; a stop from the starter's attached connection is
// seen by both; a query gives "stopped"; a new start resumes the same task,
// which completes with the members equal and the content kept.
TEST_F(TaskTest, SynchronisationStartedStoppedResumedAndCompleted)
{
    TaskRecord start = sync(big, kStart);
    start.owner = 2;  // a client cannot pass its task off as the service's
    Reply started = admin->task(start);
    ASSERT_EQ(started.status, 0u) << service.output();
    EXPECT_EQ(started.record().status, 1) << "a new task";
    ASSERT_TRUE(waitProgress(2, 3000)) << "both sessions see the first step";
    EXPECT_TRUE(waitUntil([&] { return hasItem("INFO~" + kPrefix + " start raid1 synchronization succeed"); }, 2000));

    EXPECT_EQ(admin->task(sync(small, kStart)).status, 1116u) << "one task at a time";
    EXPECT_EQ(admin->task(start).status, 0u) << "the same task runs already";

    TaskRecord all;
    all.code = kQueryAll, all.action = kQuery;
    Reply listed = guest->task(all);
    ASSERT_EQ(listed.payload.size(), 6u + 16u);
    EXPECT_EQ(listed.payload[5], 1);
    const TaskRecord running = TaskRecord::from(listed.payload.data() + 6);
    EXPECT_EQ(running.object1, big.slot);
    EXPECT_EQ(running.owner, 1) << "taken as a client's";

    auto dialog = attachedConnection();
    Frame stopped;
    ASSERT_TRUE(dialog->roundTrip(1, sync(big, kStop).bytes(), &stopped));
    ASSERT_GE(stopped.payload.size(), 21u);
    EXPECT_EQ(TaskRecord::from(stopped.payload.data() + 5).status, 3);
    ASSERT_TRUE(waitProgress(3, 3000)) << "both sessions see the stop";
    Reply query = guest->task(sync(big, kQuery));
    EXPECT_EQ(query.status, 1117u);
    const uint16_t stoppedAt = query.record().percent;
    EXPECT_LT(stoppedAt, 100);

    Reply resumed = admin->task(start);
    EXPECT_EQ(resumed.status, 0u);
    EXPECT_EQ(resumed.record().status, 3) << "the stopped task is resumed";
    ASSERT_TRUE(waitUntil([&] { return guest->task(sync(big, kQuery)).status == 1112u; }, 60000, 200));
    EXPECT_TRUE(waitProgress(4, 3000));
    EXPECT_TRUE(waitUntil([&] { return hasItem("The synchronization started before now is completed"); }, 2000));

    // A stop after the end changes nothing: the finished array has a new
    // magic number (the stale one is refused), and the task stays complete.
    EXPECT_NE(admin->task(sync(big, kStop)).status, 0u);
    EXPECT_NE(admin->task(sync(arrayRef(*admin, "Big"), kStop)).status, 0u);
    EXPECT_EQ(guest->task(sync(big, kQuery)).status, 1112u);

    Hardware hw(*service.sim());
    EXPECT_TRUE(hw.mirrorEqual("Big"));
    EXPECT_EQ(hw.hash("Big"), bigHash);
    std::printf("stopped at %u %%\n", stoppedAt);
}

TEST_F(TaskTest, GuestMayQueryButNotStart)
{
    EXPECT_EQ(guest->task(sync(small, kStart)).status, 3u);
    EXPECT_EQ(guest->task(sync(small, kQuery)).status, 1111u);
}

}  // namespace
