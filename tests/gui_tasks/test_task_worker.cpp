// The progress dialogs' worker without a window: the task records it sends,
// the time-left estimate and its text, and whole watches against a fake of
// the service's tasks (climbing progress, completion, refusals, a stopped
// task, a lost connection, leaving and stopping).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "Common.h"
#include "MainLogic.h"
#include "FakeTaskService.h"
#include "TaskWindows.h"
#include "TaskWorker.h"
#include "TestSupport.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// The estimate's clock counts in units of 100 ns, so ten million of them make one second; the
// tables below give plain seconds and multiply by this.
constexpr std::uint64_t kSecond = 10'000'000ULL;

// Collects what the worker reports. The worker may call Progress and Ended from its own thread
// while a test reads, so both sides take the mutex and readers get copies instead of references.
class RecordingSink : public TaskWorkerSink {
public:
    void Progress(unsigned percent, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        progress.emplace_back(percent, text);
    }
    void Ended(const TaskEnd& end) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_end = end;
        m_cv.notify_all();
    }
    // Returns the end as soon as it is known, or an empty optional after ms milliseconds. The
    // predicate is tested before the wait, so an end reported earlier is not missed, and a wait of
    // 0 just asks whether the end has already been told.
    std::optional<TaskEnd> WaitEnd(int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_end.has_value(); });
        return m_end;
    }
    std::vector<std::pair<unsigned, std::string>> Progresses()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return progress;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<TaskEnd> m_end;
    std::vector<std::pair<unsigned, std::string>> progress;
};

// The default slot 3 and magic 0x1234 are the same values the tests pass to windows.Find, so a
// change here must be made there as well.
TaskTarget Mirror(std::uint8_t slot = 3, std::uint16_t magic = 0x1234)
{
    return TaskTarget{kTaskSyncMirror, slot, 0, magic, 0};
}

// Polls about once a millisecond for a state that has no notification of its own. The condition is
// tested before the deadline, so one that already holds succeeds even with ms = 0. The steady
// clock keeps the limit independent of changes to the system time.
bool WaitUntil(const std::function<bool()>& cond, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Gives each test a fake service, a sink, a fast clock and a window list. Workers receive pointers
// to these members, so a worker has to be destroyed before the fixture; the tests ensure this by
// holding it in a local variable.
class Worker : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(texts.loaded);
        ASSERT_TRUE(CreateWndListLock());
    }

    // A fresh service and sink, for each case of a table.
    void Reset()
    {
        // This destroys the previous service, and the reference member service does not follow to
        // the new one. Tests that call Reset therefore use *serviceObject, and each case's worker
        // must be gone before the next Reset because its session refers to the old service.
        serviceObject = std::make_unique<FakeTaskService>();
        sink = std::make_shared<RecordingSink>();
    }

    // Builds a worker that is ready but not started, so a test can still script the service before
    // calling Start. Without a session argument it gets a fake one connected to serviceObject; a
    // session passed in replaces that, and attached is then left unchanged.
    std::unique_ptr<TaskWorker> Make(const TaskTarget& target, bool start = true, bool watchStop = true,
                                     std::unique_ptr<AttachedSession> session = nullptr)
    {
        TaskWorkerParams p;
        p.target = target;
        p.startTask = start;
        p.watchStop = watchStop;
        p.host = "127.0.0.1";
        p.sessionId = "7";
        p.windows = &windows;
        p.window = &windowObject;
        // The window is entered in the list before the worker exists, as if a dialog had opened,
        // so that tests can check that the worker takes the entry out again. Kind, first id and
        // first magic are the values that Find is later given.
        TaskWindowNode node;
        node.kind = target.kind;
        node.id1 = target.object1;
        node.a = target.magic1;
        node.window = &windowObject;
        EXPECT_TRUE(windows.Add(node));
        if (!session) {
            auto fake = std::make_unique<FakeAttachedSession>(*serviceObject);
            // Only a borrowed pointer: ownership moves to the worker below, so attached must not
            // be used after the worker is destroyed.
            attached = fake.get();
            session = std::move(fake);
        }
        return std::make_unique<TaskWorker>(std::move(p), std::move(session), sink, clock);
    }

    EnglishTexts texts;
    std::unique_ptr<FakeTaskService> serviceObject = std::make_unique<FakeTaskService>();
    // Bound once to the first service, which is why serviceObject must be declared before it.
    FakeTaskService& service = *serviceObject;
    FakeAttachedSession* attached = nullptr;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    FastClock clock{60}; // every half-second poll is half a minute of task time
    TaskWindowList windows;
    // Only its address matters: it stands for the dialog in the window list and is not used as a
    // window.
    int windowObject = 0;
};

// Replies given in order, for the sequences the fake service does not play.
class ScriptedConnection : public AttachedSession {
public:
    // Needs at least one pair of result code and percent, because each query reads the front of
    // the queue.
    explicit ScriptedConnection(std::vector<std::pair<int, int>> replies) : m_replies(replies.begin(), replies.end()) {}
    int ConnectServer(const std::string&, std::uint16_t) override { return 0; }
    int Attach(const std::string&) override { return 0; }
    int SyncMigReplace(std::uint8_t record[16]) override
    {
        // A stop is counted and answered from stopReply without using up a scripted reply or
        // touching the record. Every other action, a start included, takes the next reply and
        // counts as a query, so the tests using this class pass start = false.
        if (record[1] == kTaskActionStop) {
            ++stops;
            return stopReply;
        }
        const auto [rc, percent] = m_replies.front();
        if (m_replies.size() > 1)
            m_replies.pop_front(); // the last one stays
        ++queries;
        // The result goes into bytes 8 to 11, lowest byte first: 1112 is 0x0458 and becomes 58 04
        // 00 00. The cast to unsigned makes the shifts well defined for negative codes too.
        for (int i = 0; i < 4; ++i)
            record[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(rc) >> (8 * i));
        record[12] = static_cast<std::uint8_t>(percent);
        record[13] = 0;
        return rc;
    }
    int Disconnect() override { return 0; }
    // Atomic because the test reads the counters while the worker is running. The plain stopReply
    // beside them must be set before the worker starts.
    std::atomic<int> queries{0};
    std::atomic<int> stops{0};
    int stopReply = 0;

private:
    std::deque<std::pair<int, int>> m_replies;
};

} // namespace

// ---- the records ----------------------------------------------------------------------

TEST(TaskRecord, EachKindFillsItsIdsAsTheServiceReadsThem)
{
    struct Case {
        TaskTarget target;
        std::uint8_t action;
        std::uint8_t bytes[16];
    };
    // Byte 0 is the kind, byte 1 the action, bytes 2 and 3 the two object ids, bytes 4 to 7 the
    // two magics with the low byte first, and byte 15 is 1. For example, magic 0x7FFF becomes FF
    // 7F, and the replacement's 0x2233 becomes 33 22.
    const Case cases[] = {
        {{kTaskSyncMirror, 3, 0, 0x1234, 0}, kTaskActionStart, {1, 1, 3, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{kTaskSyncRaid01, 9, 0, 0x7FFF, 3}, kTaskActionQuery, {2, 3, 9, 0, 0xFF, 0x7F, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{kTaskSyncRaid5, 63, 0, 0x0102, 0}, kTaskActionStop, {3, 2, 63, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{kTaskMigrate, 0, 0, 0x00AB, 0}, kTaskActionQuery, {4, 3, 0, 0, 0xAB, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{kTaskReplace, 2, 5, 0x1111, 0x2233}, kTaskActionStart,
         {5, 1, 2, 5, 0x11, 0x11, 0x33, 0x22, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        std::uint8_t record[16];
        // Filling with a nonzero pattern first exposes any byte that BuildTaskRecord leaves
        // unwritten, including those that should be zero.
        std::memset(record, 0xEE, sizeof record);
        BuildTaskRecord(c.target, c.action, record);
        EXPECT_EQ(std::memcmp(record, c.bytes, 16), 0) << "kind " << int(c.target.kind);
    }
    // Bytes 58 04 00 00 read from the low end give 0x0458 = 1112, and the percent stands in byte
    // 12.
    const std::uint8_t reply[16] = {1, 3, 3, 0, 0x34, 0x12, 0, 0, 0x58, 0x04, 0, 0, 100, 0, 4, 1};
    EXPECT_EQ(TaskRecordResult(reply), 1112u);
    EXPECT_EQ(TaskRecordPercent(reply), 100u);
}

// ---- the estimate ---------------------------------------------------------------------

TEST(TaskEstimate, TimeLeftFollowsTheRiseSinceTheFirstReply)
{
    EnglishTexts texts;
    ASSERT_TRUE(texts.loaded);
    struct Reply {
        unsigned percent;
        std::uint64_t atSecond;
    };
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::vector<std::string> shown; // one text per reply, "" when nothing changes
    };
    // The expected times follow (100 - percent) x seconds since the start / rise since the first
    // reply, where the first reply itself counts as a rise of 1. So 5 % after 10 s gives 95 x 10 /
    // 1 = 950 s, shown as 15 whole minutes, and 10 % after 30 s gives 90 x 30 / 5 = 540 s, or 9
    // minutes. Up to and including 60 s the text stays in seconds.
    const Case cases[] = {
        {"opened on a running task", {{5, 10}, {10, 30}},
         {"5% finished, 15 minutes left", "10% finished, 9 minutes left"}},
        {"the first reply at 0 %", {{0, 1}, {99, 100}}, {"", "99% finished, 1 seconds left"}},
        {"a minute exactly is shown in seconds", {{0, 0}, {50, 60}}, {"", "50% finished, 60 seconds left"}},
        {"no rise and a fall change nothing", {{20, 10}, {20, 20}, {15, 30}, {30, 40}},
         {"20% finished, 13 minutes left", "", "", "30% finished, 4 minutes left"}},
        {"beyond 100 % counts as 100 %", {{90, 10}, {250, 20}}, {"90% finished, 1 minutes left",
                                                                 "100% finished, 0 seconds left"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t start = 1000 * kSecond;
        ProgressEstimate estimate(start);
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            std::uint64_t seconds = 0;
            // Add returns true only when the percent exceeds the one shown so far. A first reply
            // of 0 % therefore yields no text, and after 20 % a fall to 15 % leaves 20 % standing
            // until 30 % arrives.
            const bool rose = estimate.Add(c.replies[i].percent, start + c.replies[i].atSecond * kSecond, &seconds);
            EXPECT_EQ(rose ? ProgressText(estimate.Shown(), seconds) : std::string(), c.shown[i]) << "reply " << i;
        }
    }
}

// With the English texts, 600 s must read as 600 / 60 = 10 minutes behind a single percent sign,
// and the array number must appear in the restart question.
TEST(TaskEstimate, AStrayPercentInATranslationIsShownAsWritten)
{
    EnglishTexts texts;
    // The language texts are filled in, never read as a format of their own.
    EXPECT_EQ(ProgressText(40, 600), "40% finished, 10 minutes left");
    EXPECT_EQ(MigrationRebootQuestion(4),
              "Array 4 migration is complete.\nThe system must be restarted before the extra capacity can be "
              "used.\n\nDo you want to restart the system now?\n");
}

// ---- whole watches --------------------------------------------------------------------

TEST_F(Worker, ASynchronisationClimbsToCompleteOnItsOwnAttachedConnection)
{
    auto worker = Make(Mirror());
    ASSERT_TRUE(worker->Start());
    const auto end = sink->WaitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, TaskOutcome::Completed);
    EXPECT_EQ(end->box, 0);
    // The report to the sink and the end of the worker are separate events, so the second is
    // awaited before Completed is read.
    EXPECT_TRUE(worker->WaitEnded(1000));
    EXPECT_TRUE(worker->Completed());

    EXPECT_EQ(attached->lastHost, "127.0.0.1");
    EXPECT_EQ(attached->lastPort, kCommandPort);
    EXPECT_EQ(service.OpenConnections(), 0); // closed before the end is told
    const auto requests = service.Requests();
    // One start plus ten queries, as the fake's task climbs by ten percent per query.
    ASSERT_GE(requests.size(), 11u);
    EXPECT_EQ(requests[0].record[1], kTaskActionStart);
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].record[1], kTaskActionQuery);
    EXPECT_EQ(requests.back().result, kTaskComplete);

    // The bar only rises; each rise has its text; half a minute per poll.
    const auto shown = sink->Progresses();
    ASSERT_EQ(shown.size(), 10u);
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_GT(shown[i].first, shown[i - 1].first);
    // No task time has passed at the first reply, so its estimate is 0. At 50 % four more polls of
    // 30 s have passed and the rise since the first 10 % is 40, which gives 150 s, cut to 2 whole
    // minutes.
    EXPECT_EQ(shown[0].second, "10% finished, 0 seconds left");
    EXPECT_EQ(shown[4].second, "50% finished, 2 minutes left"); // 50 x 120 s / 40
    EXPECT_EQ(shown.back().first, 100u);

    // Its entry in the window list is gone, so the next request opens anew.
    void* found = nullptr;
    EXPECT_FALSE(windows.Find(kTaskSyncMirror, 3, 0x1234, &found));
}

TEST_F(Worker, ATaskThatRunsAlreadyIsWatchedWithoutAStart)
{
    // The task stands at 40 % before anyone asks, and the first query moves it on by ten, so the
    // first percent shown is 50.
    service.RunTask(Mirror(), 40);
    auto worker = Make(Mirror(), /*start=*/false);
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(sink->WaitEnd());
    EXPECT_EQ(service.CountAction(kTaskActionStart), 0);
    const auto shown = sink->Progresses();
    ASSERT_FALSE(shown.empty());
    // The first reply is the reference: the time before it is not counted.
    EXPECT_EQ(shown[0].first, 50u);
    EXPECT_EQ(shown[1].second, "60% finished, 2 minutes left"); // 40 x 30 s / 10
}

TEST_F(Worker, EachFailureEndsTheWatchWithTheCodeToShow)
{
    struct Case {
        const char* name;
        std::function<void(FakeTaskService&)> script;
        int box;
        int queries;
    };
    // The last column tells how far the worker got: failures in connecting, attaching or starting
    // allow no query at all. The session case works because Make sends "7" while the fake now
    // expects "8". The lost connection comes with the fourth query, after 10, 20 and 30 %. A box
    // of 0 means that the watch ends in an error with no code to show.
    const Case cases[] = {
        {"no connection", [](FakeTaskService& s) { s.connectResult = kClientConnectError; }, kClientConnectError, 0},
        {"unknown session", [](FakeTaskService& s) { s.sessionId = "8"; }, 1054, 0},
        {"another task runs", [](FakeTaskService& s) { s.startRefusal = 1116; }, 1116, 0},
        {"stopped by someone else", [](FakeTaskService& s) { s.queryOverride = 1117; }, 1117, 1},
        {"the array changed", [](FakeTaskService& s) { s.queryOverride = kTaskObjectChanged; }, 0, 1},
        {"the connection is lost", [](FakeTaskService& s) { s.lostAtPercent = 40; }, kClientConnectError, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        FakeTaskService& svc = *serviceObject;
        // Scripted before Start, so the worker meets the failure from its first call on.
        c.script(svc);
        auto worker = Make(Mirror());
        ASSERT_TRUE(worker->Start());
        const auto end = sink->WaitEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->outcome, TaskOutcome::Error);
        EXPECT_EQ(end->box, c.box);
        EXPECT_EQ(svc.CountAction(kTaskActionQuery), c.queries);
        EXPECT_EQ(svc.OpenConnections(), 0);
        void* found = nullptr;
        // The entry must go after a failure too: the list is shared by all cases, and the next
        // Make adds the same key again.
        EXPECT_FALSE(windows.Find(kTaskSyncMirror, 3, 0x1234, &found));
    }
}

TEST_F(Worker, ATaskThatExistsAlreadyCountsAsStarted)
{
    service.RunTask(Mirror(), 70);
    // This one refusal is not an error: the worker goes on to query the running task from 70 % to
    // its end, and does not send a second start.
    service.startRefusal = kTaskExists;
    auto worker = Make(Mirror());
    ASSERT_TRUE(worker->Start());
    const auto end = sink->WaitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, TaskOutcome::Completed);
    EXPECT_EQ(service.CountAction(kTaskActionStart), 1);
}

TEST_F(Worker, CompleteAtLessThanAHundredDoesNotEndTheWatch)
{
    // The watch ends only when the complete code and 100 % come together. Ending on the code alone
    // would stop at 98 % after two queries, whereas the test demands all four.
    auto connection = std::make_unique<ScriptedConnection>(
        std::vector<std::pair<int, int>>{{0, 5}, {kTaskComplete, 98}, {0, 99}, {kTaskComplete, 100}});
    ScriptedConnection* script = connection.get();
    auto worker = Make(Mirror(), /*start=*/false, true, std::move(connection));
    ASSERT_TRUE(worker->Start());
    const auto end = sink->WaitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, TaskOutcome::Completed);
    EXPECT_EQ(script->queries, 4);
    EXPECT_EQ(sink->Progresses().back().first, 100u);
}

TEST_F(Worker, LeavingStopsTheWatchAndTheTaskGoesOn)
{
    // Held at 30 %, the task cannot complete by itself, so the end seen below can only come from
    // the exit request. Waiting for 30 % first makes sure the watch is under way when it is asked
    // to leave.
    service.HoldAt(30);
    auto worker = Make(Mirror());
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(WaitUntil([&] { return service.Percent() == 30; }));
    worker->RequestExit();
    ASSERT_TRUE(worker->WaitEnded(5000));
    const auto end = sink->WaitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, TaskOutcome::Left);
    EXPECT_EQ(service.CountAction(kTaskActionStop), 0);
    EXPECT_EQ(service.TaskState(), FakeTaskService::kRunning);
    EXPECT_FALSE(worker->Completed());
}

TEST_F(Worker, StoppingSendsTheStopAndLeaves)
{
    struct Case {
        const char* name;
        int refusal;
        TaskOutcome outcome;
        int box;
        FakeTaskService::State after;
    };
    // An accepted stop counts as leaving, with nothing to show. A refused one ends the watch with
    // the refusal's code while the task keeps running, and the request is not repeated: one stop
    // is counted in both cases.
    const Case cases[] = {
        {"stopped", 0, TaskOutcome::Left, 0, FakeTaskService::kStopped},
        {"refused", 1101, TaskOutcome::Error, 1101, FakeTaskService::kRunning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        FakeTaskService& svc = *serviceObject;
        svc.stopRefusal = c.refusal;
        svc.HoldAt(20);
        auto worker = Make(Mirror());
        ASSERT_TRUE(worker->Start());
        ASSERT_TRUE(WaitUntil([&] { return svc.Percent() == 20; }));
        worker->RequestStop();
        const auto end = sink->WaitEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->outcome, c.outcome);
        EXPECT_EQ(end->box, c.box);
        EXPECT_EQ(svc.CountAction(kTaskActionStop), 1);
        EXPECT_EQ(svc.TaskState(), c.after);
    }
}

TEST_F(Worker, AStopOfATaskThatIsGoneJustLeaves)
{
    // The single reply of 10 % repeats for every query, so this watch has no end of its own and
    // must be ended by the stop.
    auto connection = std::make_unique<ScriptedConnection>(std::vector<std::pair<int, int>>{{0, 10}});
    ScriptedConnection* script = connection.get();
    // A stop answered with "no such task" has reached its aim, so the worker reports Left and no
    // code instead of an error.
    script->stopReply = kTaskNonexistent;
    auto worker = Make(Mirror(), false, true, std::move(connection));
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(WaitUntil([&] { return script->queries >= 1; }));
    worker->RequestStop();
    const auto end = sink->WaitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, TaskOutcome::Left);
    EXPECT_EQ(end->box, 0);
    EXPECT_EQ(script->stops, 1);
}

TEST_F(Worker, AReplacementHasNoStopAndRunsToItsEnd)
{
    // The hold keeps the task unfinished while the stop is requested; released earlier, it could
    // complete first and the request would prove nothing.
    service.HoldAt(50);
    auto worker = Make(TaskTarget{kTaskReplace, 2, 5, 0x1111, 0x2222}, /*start=*/true, /*watchStop=*/false);
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(WaitUntil([&] { return service.Percent() == 50; }));
    worker->RequestStop(); // nothing watches it
    service.Release();
    const auto end = sink->WaitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->outcome, TaskOutcome::Completed);
    EXPECT_EQ(service.CountAction(kTaskActionStop), 0);
    const auto requests = service.Requests();
    EXPECT_EQ(requests[0].record[0], kTaskReplace);
    // A replacement names two disks, and the second id travels in byte 3.
    EXPECT_EQ(requests[0].record[3], 5);
}

TEST_F(Worker, AWorkerDestroyedMidTaskEndsPromptlyAndLeavesTheTask)
{
    // Leaving the inner block destroys the worker in the middle of its watch. By the time the
    // destructor returns, the connection must be closed and the end reported, which is why the
    // sink is asked with a wait of 0. The task itself must still be running, as no stop was asked
    // for.
    service.HoldAt(10);
    {
        auto worker = Make(Mirror());
        ASSERT_TRUE(worker->Start());
        ASSERT_TRUE(WaitUntil([&] { return service.Percent() == 10; }));
    }
    EXPECT_EQ(service.TaskState(), FakeTaskService::kRunning);
    EXPECT_EQ(service.OpenConnections(), 0);
    ASSERT_TRUE(sink->WaitEnd(0));
}

TEST(TaskKinds, EveryKindHasItsTextsAndOnlyTheReplacementLacksAStop)
{
    EnglishTexts texts;
    for (std::uint8_t kind = 1; kind <= 5; ++kind) {
        const TaskKindInfo* info = TaskKindInfoOf(kind);
        ASSERT_NE(info, nullptr);
        EXPECT_FALSE(ReadIniStringKey(info->titleKey).empty());
        EXPECT_FALSE(ReadIniStringKey(info->threadFailKey).empty());
        // A kind without a stop question is one that offers no stop; this must hold for the
        // replacement and for no other kind.
        EXPECT_EQ(info->stopQuestionKey == nullptr, kind == kTaskReplace);
        if (info->stopQuestionKey) {
            EXPECT_FALSE(ReadIniStringKey(info->stopQuestionKey).empty());
        }
    }
    // Numbers just outside the range 1 to 5 yield a null pointer, so callers with an unchecked
    // kind have to test for it.
    EXPECT_EQ(TaskKindInfoOf(0), nullptr);
    EXPECT_EQ(TaskKindInfoOf(6), nullptr);
}

// The reboot confirmation after a migration: tried again while its request
// fails, three times at most.
TEST(RebootLogIn, ARefusedRequestIsShownAndTriedAgainAtMostThreeTimes)
{
    EnglishTexts texts;
    class View : public MainView {
    public:
        void PostToUi(std::function<void()>) override {}
        int RunRebootDialog(int* result) override
        {
            // Each call takes the next reply and the last one repeats, so a single entry can
            // describe a request that fails every time. The list must not be empty, since size() -
            // 1 would then wrap around.
            const auto [answer, code] = replies[std::min<std::size_t>(calls++, replies.size() - 1)];
            *result = code;
            return answer;
        }
        std::vector<std::pair<int, int>> replies;
        std::size_t calls = 0;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> replies;
        std::size_t calls;
        std::size_t boxes;
    };
    // Each pair is the dialog's answer and the request's result code. A box appears for each
    // failed request, the third included, so constant refusal gives three dialogs and three boxes.
    // Cancelling ends the loop at once without a box.
    const Case cases[] = {
        {"accepted", {{IDOK, 0}}, 1, 0},
        {"cancelled", {{IDCANCEL, 0}}, 1, 0},
        {"refused, then accepted", {{IDOK, 810}, {IDOK, 0}}, 2, 1},
        {"refused every time", {{IDOK, 810}}, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxRecorder boxes;
        View view;
        view.replies = c.replies;
        MainLogic logic(view);
        logic.RunRebootLogIn();
        EXPECT_EQ(view.calls, c.calls);
        EXPECT_EQ(boxes.boxes.size(), c.boxes);
    }
}
