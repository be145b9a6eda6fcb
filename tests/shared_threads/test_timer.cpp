/*
 * Drives NelTimer and NelTimerManager with real periods and checks how often, when and how
 * concurrently the callbacks run. The fixture starts the manager before each test and shuts it
 * down after; most tests then create, register and start a timer through one helper. The counting
 * callback records its runs in atomics that the test thread watches. A callback is declared before
 * the timer that uses it, so the timer is destroyed first even when a failed assertion leaves the
 * test early.
 */
#include "MirelTimer.h"
#include "NelEvent.h"
#include "WaitHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Counts its runs and how many of them were under way at once.
class CountingCallBack : public NelTimerCallBack {
public:
    explicit CountingCallBack(milliseconds work = 0ms) : m_work(work) {}
    void OnTimer() override
    {
        int now = ++inside;
        int seen = maxInside.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into seen,
        // and the loop ends once that is at least now. With a maximum of 1 and two runs inside,
        // now is 2 and the maximum becomes 2.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Stored before runs is raised, so a test that has seen runs reach 3 can read
            // start(2); at() would throw for a run not yet recorded.
            m_starts.push_back(steady_clock::now());
        }
        ++runs;
        if (m_work > 0ms)
            std::this_thread::sleep_for(m_work);
        if (hold)
            release.Wait(-1);
        --inside;
        // Raised last, so a run counted here has already left inside.
        ++finished;
    }
    bool IsReady() override { return ready.load(); }
    steady_clock::time_point start(size_t i)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_starts.at(i);
    }

    std::atomic<int> runs{0}, finished{0}, inside{0}, maxInside{0};
    std::atomic<bool> ready{true};
    std::atomic<bool> hold{false};  // when set, each run waits for `release`
    NelEvent release;

private:
    milliseconds m_work;
    std::mutex m_mutex;
    std::vector<steady_clock::time_point> m_starts;
};

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { NelTimerManager::Init(); }
    void TearDown() override
    {
        NelTimerManager::Shutdown();
        EXPECT_EQ(NelTimerManager::GetTimerCount(), 0u);
    }
    // A timer registered and started, as the service's owners do it.
    static std::unique_ptr<NelTimer> armed(uint32_t count, uint32_t period, NelTimerCallBack* cb)
    {
        auto t = std::make_unique<NelTimer>(count, period, cb, "test");
        // A fatal assertion cannot be used here, since it needs a function that returns void.
        EXPECT_TRUE(NelTimerManager::Register(t.get()));
        EXPECT_TRUE(t->Start());
        return t;
    }
};

}  // namespace

TEST_F(TimerTest, CountThreeFiresThreeTimesAndNeverAgain)
{
    CountingCallBack cb;
    // Taken before the timer starts, so three periods of 250 ms give a firm lower bound of 750 ms
    // for the third run.
    const auto t0 = steady_clock::now();
    auto timer = armed(3, 250, &cb);
    ASSERT_TRUE(waits::until([&] { return cb.runs.load() == 3; }));
    // Each expiry needs a whole period since the previous one.
    EXPECT_GE(duration_cast<milliseconds>(cb.start(2) - t0).count(), 750);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(cb.runs.load(), 3);
    EXPECT_EQ(timer->GetCount(), 0u);
    EXPECT_EQ(NelTimerManager::GetTimerCount(), 1u);  // spent, still registered
    EXPECT_TRUE(NelTimerManager::Unregister(timer.get()));
}

TEST_F(TimerTest, SlowCallbackNeverOverlapsItself)
{
    // Each run outlasts two periods, so expiries are certain to fall into a run still going.
    CountingCallBack cb(250ms);
    auto timer = armed(NelTimer::kForever, 100, &cb);
    ASSERT_TRUE(waits::until([&] { return cb.runs.load() >= 4; }));
    NelTimerManager::Unregister(timer.get());
    EXPECT_EQ(cb.maxInside.load(), 1);
}

TEST_F(TimerTest, SlowCallbackNeverRunsMoreOftenThanItsCount)
{
    // Expiries that meet a run still going are owed and delivered once that
    // run ends; several owed expiries make one run.
    CountingCallBack cb(150ms);
    // In the ideal case runs start at 100, 250 and 400 ms, as the expiries at 200 and 300 ms each
    // meet a busy callback. Delays may merge two owed expiries, so two runs are accepted as well
    // as three.
    auto timer = armed(3, 100, &cb);
    ASSERT_TRUE(waits::until([&] { return cb.runs.load() >= 2 && timer->GetCount() == 0; }));
    ASSERT_TRUE(waits::until([&] { return cb.finished.load() == cb.runs.load(); }));
    // A count of zero says the expiries are used up, not that the last owed run has begun; this
    // pause lets it show.
    std::this_thread::sleep_for(500ms);
    EXPECT_GE(cb.runs.load(), 2);
    EXPECT_LE(cb.runs.load(), 3);
    EXPECT_EQ(cb.maxInside.load(), 1);
    NelTimerManager::Unregister(timer.get());
}

TEST_F(TimerTest, UnregisterLeavesNoCallbackRunning)
{
    for (int round = 0; round < 12; ++round) {
        CountingCallBack cb(milliseconds(round * 7 % 40));
        auto timer = armed(NelTimer::kForever, 100, &cb);
        // Work and delay vary by round, so Unregister may come before the first expiry, between
        // runs or during one. The delay wraps at 300: round 8 waits 296 ms, round 9 only 33.
        std::this_thread::sleep_for(milliseconds(round * 37 % 300));
        ASSERT_TRUE(NelTimerManager::Unregister(timer.get()));
        // Unregister must not return while a run is going on, because cb is destroyed at the end
        // of the round.
        EXPECT_EQ(cb.inside.load(), 0) << "round " << round;
        const int runs = cb.runs.load();
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(cb.runs.load(), runs) << "round " << round;
        EXPECT_EQ(NelTimerManager::GetTimerCount(), 0u);
    }
}

TEST_F(TimerTest, StoppedTimerNeverFiresUntilStartedAgain)
{
    CountingCallBack cb;
    auto timer = armed(NelTimer::kForever, 100, &cb);
    ASSERT_TRUE(waits::until([&] { return cb.runs.load() >= 1; }));
    EXPECT_TRUE(timer->Stop());
    EXPECT_FALSE(timer->IsStarted());
    EXPECT_FALSE(timer->IsExpired());
    const int runs = cb.runs.load();
    // An explicit Fire must not run the callback of a stopped timer either. The wait below spans
    // three periods.
    timer->Fire();
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(cb.runs.load(), runs);
    EXPECT_TRUE(timer->Start());
    ASSERT_TRUE(waits::until([&] { return cb.runs.load() > runs; }));
    NelTimerManager::Unregister(timer.get());
}

TEST_F(TimerTest, ExpiryOfACallbackThatIsNotReadyIsSkippedButCounted)
{
    CountingCallBack cb;
    cb.ready = false;
    auto timer = armed(2, 100, &cb);
    ASSERT_TRUE(waits::until([&] { return timer->GetCount() == 0; }));
    // Made ready only after both expiries have passed: a skipped expiry is lost and not delivered
    // later.
    cb.ready = true;
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(cb.runs.load(), 0);
    NelTimerManager::Unregister(timer.get());
}

TEST_F(TimerTest, BlockedCallbackDelaysNoOtherTimer)
{
    CountingCallBack blocked;
    blocked.hold = true;
    CountingCallBack other;
    auto slow = armed(NelTimer::kForever, 100, &blocked);
    auto quick = armed(5, 100, &other);
    ASSERT_TRUE(waits::until([&] { return blocked.runs.load() == 1; }));
    ASSERT_TRUE(waits::until([&] { return other.runs.load() == 5; }));
    EXPECT_EQ(blocked.runs.load(), 1);
    EXPECT_EQ(blocked.inside.load(), 1);
    NelTimerManager::Unregister(quick.get());
    // Cleared before the release, so an owed run that starts afterwards does not block again. Both
    // steps must precede Unregister of the slow timer, which waits for the run to end.
    blocked.hold = false;
    blocked.release.Set();
    NelTimerManager::Unregister(slow.get());
    EXPECT_EQ(blocked.inside.load(), 0);
}

TEST_F(TimerTest, CallbackThatStopsItsOwnTimerDoesNotHang)
{
    struct SelfStopping : CountingCallBack {
        NelTimer* timer = nullptr;
        void OnTimer() override
        {
            CountingCallBack::OnTimer();
            // Called from inside the run, so Stop cannot wait for that run to finish. finished is
            // already raised by then, which is why the test pauses before it checks IsStarted.
            timer->Stop();
        }
    } cb;
    auto timer = std::make_unique<NelTimer>(NelTimer::kForever, 100, &cb, "self");
    // Set before the timer starts, since the callback uses the pointer in its first run.
    cb.timer = timer.get();
    NelTimerManager::Register(timer.get());
    timer->Start();
    ASSERT_TRUE(waits::until([&] { return cb.finished.load() == 1; }));
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(cb.runs.load(), 1);
    EXPECT_FALSE(timer->IsStarted());
    NelTimerManager::Unregister(timer.get());
}

namespace {
std::atomic<std::time_t> g_wallNow{1709211909};
std::time_t wallClock() { return g_wallNow.load(); }

// Sets the wall clock back by a day at every run and keeps the text it reads.
class SetsClockBack : public CountingCallBack {
public:
    void OnTimer() override
    {
        g_wallNow -= 86400;
        std::lock_guard<std::mutex> guard(m);
        // Stored before the base class raises runs, so four counted runs mean four texts.
        texts.push_back(NelLocalTimeString());
        CountingCallBack::OnTimer();
    }
    std::mutex m;
    std::vector<std::string> texts;
};
}  // namespace

TEST_F(TimerTest, WallClockSetBackNeitherStallsTimersNorStopWatches)
{
    NelSetWallClock(&wallClock);
    SetsClockBack cb;
    NelStopWatch sw;
    sw.Reset();
    auto timer = armed(4, 100, &cb);
    ASSERT_TRUE(waits::until([&] { return cb.runs.load() == 4; }));
    // The wall clock has gone back four days by now, yet four periods of 100 ms must still show as
    // elapsed.
    EXPECT_GE(sw.GetElapsed(), 400u);
    NelTimerManager::Unregister(timer.get());
    NelSetWallClock(nullptr);
    std::lock_guard<std::mutex> guard(cb.m);
    ASSERT_EQ(cb.texts.size(), 4u);
    for (size_t i = 1; i < cb.texts.size(); ++i)
        EXPECT_NE(cb.texts[i], cb.texts[i - 1]);
}

TEST_F(TimerTest, DeletingARegisteredTimerUnregistersIt)
{
    CountingCallBack cb(30ms);
    auto timer = armed(NelTimer::kForever, 100, &cb);
    ASSERT_TRUE(waits::until([&] { return cb.runs.load() >= 1; }));
    // The destructor both unregisters the timer and waits for a run under way, which the 30 ms of
    // work makes likely.
    timer.reset();
    EXPECT_EQ(NelTimerManager::GetTimerCount(), 0u);
    EXPECT_EQ(cb.inside.load(), 0);
    std::this_thread::sleep_for(250ms);  // the manager passes over the list meanwhile
}

TEST_F(TimerTest, RegistrationKeepsEachTimerOnce)
{
    CountingCallBack cb;
    NelTimer a(1, 100, &cb, "a"), b(1, 100, &cb, "b");
    EXPECT_TRUE(NelTimerManager::Unregister(&a));  // absent: nothing changes
    NelTimerManager::Register(&a);
    // A second registration of the same timer adds no entry, so the count below is 2 and one
    // Unregister is enough to remove it.
    NelTimerManager::Register(&a);
    NelTimerManager::Register(&b);
    EXPECT_EQ(NelTimerManager::GetTimerCount(), 2u);
    NelTimerManager::Unregister(&a);
    EXPECT_EQ(NelTimerManager::GetTimerCount(), 1u);
    NelTimerManager::Clear();
    EXPECT_EQ(NelTimerManager::GetTimerCount(), 0u);
}

TEST(NelTimer, NameIsCopiedAndCut)
{
    const std::string longName(200, 'x');
    struct Case {
        const char* given;
        std::string kept;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"EventLogFlushTimer", "EventLogFlushTimer"},
        {longName.c_str(), std::string(127, 'x')},
    };
    for (const Case& c : cases) {
        NelTimer t(1, 100, nullptr, c.given);
        EXPECT_EQ(t.GetName(), c.kept);
        EXPECT_FALSE(t.IsStarted());
        EXPECT_FALSE(t.IsExpired());
    }
}
