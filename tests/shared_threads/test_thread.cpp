/*
 * Runs NelThread through start, stop, restart, self-exit and priority cases, using one body that
 * polls for a stop request and one that runs a lambda given by the test. The body and the test
 * share atomics and, where the order matters, a NelEvent that holds the body until the test has
 * done its part. Tests wait on conditions instead of fixed delays before they check. Both helper
 * classes stop their thread in their own destructor, so a test that returns early still ends the
 * body before the members it uses are gone.
 */
#include "NelEvent.h"
#include "NelThread.h"
#include "WaitHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Polls for a stop request every few milliseconds, as the service's loops do.
class PollingThread : public NelThread {
public:
    // Stop belongs here and not only in the base: once this destructor ends, runs and passes are
    // destroyed, and a body still polling would touch dead members.
    ~PollingThread() override { Stop(); }
    void Run() override
    {
        // Raised before the first poll, so a test that sees the new value knows this run has
        // entered its body. It is not reset between runs.
        ++runs;
        while (!WaitForStopRequest(2))
            ++passes;
    }
    std::atomic<int> runs{0};
    std::atomic<long> passes{0};
};

// The body gets the object as its argument, so a lambda can stop, poll or exit its own thread. The
// public using declaration lets it call WaitForStopRequest from outside the class.
class FunctionThread : public NelThread {
public:
    explicit FunctionThread(std::function<void(FunctionThread&)> body) : m_body(std::move(body)) {}
    ~FunctionThread() override { Stop(); }
    void Run() override { m_body(*this); }
    using NelThread::WaitForStopRequest;

private:
    std::function<void(FunctionThread&)> m_body;
};

// On Linux the nice value belongs to a thread, so passing the thread id reads the caller's own
// value and not that of the main thread.
int currentNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

}  // namespace

TEST(NelThread, StopOfAThreadThatNeverRanReturnsAtOnce)
{
    PollingThread t;
    EXPECT_FALSE(t.IsRunning());
    waits::returnsWithin("Stop of an idle thread", [&] { EXPECT_TRUE(t.Stop()); });
    EXPECT_EQ(t.runs.load(), 0);
}

TEST(NelThread, SecondStartWhileRunningIsRefused)
{
    PollingThread t;
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.IsRunning());
    EXPECT_FALSE(t.Start());
    EXPECT_FALSE(t.Start(0));
    // One finished pass proves the body is in its loop, so the final count of 1 shows that neither
    // refused Start ran a second body.
    ASSERT_TRUE(waits::until([&] { return t.passes.load() > 0; }));
    EXPECT_TRUE(t.Stop());
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(NelThread, CanBeStartedAgainAfterEachStop)
{
    PollingThread t;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(t.Start());
        // runs adds up over the restarts, so it must equal i here. Waiting for it keeps Stop from
        // coming before the new body has begun.
        ASSERT_TRUE(waits::until([&] { return t.runs.load() == i; }));
        t.Stop();
        EXPECT_FALSE(t.IsRunning());
    }
}

TEST(NelThread, BodyThatReturnsLeavesTheObjectIdle)
{
    std::atomic<bool> ran{false};
    FunctionThread t([&](FunctionThread&) { ran = true; });
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(waits::until([&] { return !t.IsRunning(); }));
    EXPECT_TRUE(ran.load());
    waits::returnsWithin("Stop after the body ended", [&] { t.Stop(); });
}

TEST(NelThread, StopRequestIsSeenByOnePollOnly)
{
    // The body asks for its own stop before polling: Stop from the thread
    // itself records the request and does not wait for itself.
    std::atomic<int> first{-1}, second{-1};
    FunctionThread t([&](FunctionThread& self) {
        self.Stop();
        // The first poll takes the request away, so the two results are 1 and 0. A value left at
        // -1 would mean the body never got this far.
        first = self.IsStopRequested();
        second = self.IsStopRequested();
    });
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(waits::until([&] { return !t.IsRunning(); }));
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 0);
}

TEST(NelThread, RequestLeftFromAnEarlierRunDoesNotStopTheNext)
{
    std::atomic<int> seen{-1};
    NelEvent go;
    FunctionThread t([&](FunctionThread& self) {
        // seen also tells the runs apart: -1 selects the first run, which leaves 0. The second
        // then stores 1 for no request or 2 for a stale one.
        if (seen.load() < 0) {
            self.Stop();  // leaves a request nobody polls
            seen = 0;
            return;
        }
        go.Wait(-1);
        seen = self.IsStopRequested() ? 2 : 1;
    });
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(waits::until([&] { return !t.IsRunning(); }));
    ASSERT_TRUE(t.Start());
    go.Set();
    ASSERT_TRUE(waits::until([&] { return !t.IsRunning(); }));
    EXPECT_EQ(seen.load(), 1);
}

TEST(NelThread, SeveralStopsAtOnceAllReturn)
{
    PollingThread t;
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(t.Start());
        ASSERT_TRUE(waits::until([&] { return t.runs.load() == round + 1; }));
        // Cycles through 2, 3 and 4 callers: round 0 gives 2, round 2 gives 4, round 3 gives 2
        // again.
        const int stoppers = 2 + round % 3;
        waits::returnsWithin("concurrent Stop calls", [&] {
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < stoppers; ++i)
                threads.emplace_back([&] {
                    ++ready;
                    // Spins until all callers have arrived, so their Stop calls overlap instead of
                    // following each other at thread creation speed.
                    while (ready.load() < stoppers) {
                    }
                    EXPECT_TRUE(t.Stop());
                    EXPECT_FALSE(t.IsRunning());
                });
            for (auto& th : threads)
                th.join();
        });
    }
}

TEST(NelThread, StopsWhileTheBodyEndsOnItsOwnAllReturn)
{
    for (int round = 0; round < 40; ++round) {
        // The body lasts from 0 to 1950 microseconds in steps of 50, which moves its end across
        // the moment the two Stop calls arrive.
        FunctionThread t([&](FunctionThread&) { std::this_thread::sleep_for(std::chrono::microseconds(round * 50)); });
        ASSERT_TRUE(t.Start());
        waits::returnsWithin("Stop racing the end of the body", [&] {
            std::thread a([&] { t.Stop(); });
            std::thread b([&] { t.Stop(); });
            a.join();
            b.join();
        });
        EXPECT_FALSE(t.IsRunning());
    }
}

TEST(NelThread, DestructorWaitsForTheBody)
{
    std::atomic<bool> bodyDone{false};
    {
        FunctionThread t([&](FunctionThread& self) {
            while (!self.WaitForStopRequest(2)) {
            }
            // Keeps the body busy after it has seen the request. A destructor that did not wait
            // would leave bodyDone false at the check.
            std::this_thread::sleep_for(20ms);
            bodyDone = true;
        });
        ASSERT_TRUE(t.Start());
    }
    EXPECT_TRUE(bodyDone.load());
}

TEST(NelThread, ExitEndsOnlyTheObjectsOwnThread)
{
    struct Unwound {
        std::atomic<bool>& flag;
        ~Unwound() { flag = true; }
    };
    std::atomic<bool> unwound{false}, after{false};
    NelEvent go;
    FunctionThread t([&](FunctionThread& self) {
        // Its destructor runs only if Exit unwinds the stack, which shows that locals of the body
        // are cleaned up.
        Unwound guard{unwound};
        go.Wait(-1);
        self.Exit();
        after = true;
    });
    ASSERT_TRUE(t.Start());
    t.Exit();  // not the object's thread: nothing happens
    EXPECT_TRUE(t.IsRunning());
    go.Set();
    ASSERT_TRUE(waits::until([&] { return !t.IsRunning(); }));
    EXPECT_TRUE(unwound.load());
    EXPECT_FALSE(after.load());
    waits::returnsWithin("Stop after Exit", [&] { t.Stop(); });
    // The object can run again after its thread called Exit.
    ASSERT_TRUE(t.Start());
    go.Set();
    ASSERT_TRUE(waits::until([&] { return !t.IsRunning(); }));
}

TEST(NelThread, PrioritySetsTheNiceValue)
{
    const int inherited = currentNice();
    struct Case {
        int priority;
        int nice;  // wanted nice value of the new thread
    };
    // The nice value is the negated priority, held within -15 to 15: -3 gives 3, while -40 gives
    // 15 and 40 gives -15.
    const Case cases[] = {
        {NelThread::kKeepPriority, inherited}, {-40, 15}, {-15, 15}, {-3, 3}, {0, 0}, {15, -15}, {40, -15},
    };
    for (const Case& c : cases) {
        std::atomic<int> seen{1000};
        FunctionThread t([&](FunctionThread&) { seen = currentNice(); });
        ASSERT_TRUE(t.Start(c.priority));
        ASSERT_TRUE(waits::until([&] { return !t.IsRunning(); }));
        // Any process may raise its nice value, but lowering it needs a privilege, so without it
        // the inherited value is accepted too.
        if (c.nice >= inherited)
            EXPECT_EQ(seen.load(), c.nice) << "priority " << c.priority;
        else  // more urgent than inherited: granted only with the right to it
            EXPECT_TRUE(seen.load() == c.nice || seen.load() == inherited) << "priority " << c.priority;
    }
    EXPECT_EQ(currentNice(), inherited);
}
