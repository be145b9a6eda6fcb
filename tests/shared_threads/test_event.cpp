/*
 * Checks an event whose signal is used up by the Wait that succeeds, so one Set lets one waiter
 * through and a second Set before that adds nothing. Wait takes milliseconds: 0 only polls and -1
 * waits without limit, while the other negative values tried here fail and leave the signal in
 * place. Tests with threads join them before the event goes out of scope.
 */
#include "NelEvent.h"
#include "WaitHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(NelEvent, NonSignalledWaitsFail)
{
    NelEvent ev;
    for (int ms : {0, 10, -2, INT_MIN})
        EXPECT_FALSE(ev.Wait(ms)) << "wait " << ms;
}

TEST(NelEvent, SignalIsConsumedOnceAndDoesNotAccumulate)
{
    NelEvent ev;
    EXPECT_TRUE(ev.Set());
    EXPECT_TRUE(ev.Set());
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0));
}

TEST(NelEvent, InvalidNegativeWaitLeavesTheSignal)
{
    NelEvent ev;
    ev.Set();
    EXPECT_FALSE(ev.Wait(-5));
    EXPECT_TRUE(ev.Wait(0));
}

TEST(NelEvent, TimedWaitLastsAtLeastItsTime)
{
    NelEvent ev;
    auto t0 = steady_clock::now();
    EXPECT_FALSE(ev.Wait(60));
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 59);
}

TEST(NelEvent, EachSetReleasesExactlyOneWaiter)
{
    NelEvent ev;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (ev.Wait(-1))
                ++woken;
        });
    for (int n = 1; n <= 3; ++n) {
        // The next Set comes only after the previous waiter has counted itself, because two Sets
        // in a row could merge into one signal and leave a thread waiting for ever.
        ev.Set();
        ASSERT_TRUE(waits::until([&] { return woken.load() >= n; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(woken.load(), n);
    }
    for (auto& t : waiters)
        t.join();
}

TEST(NelEvent, SetFromAnotherThreadEndsATimedWait)
{
    NelEvent ev;
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        ev.Set();
    });
    EXPECT_TRUE(ev.Wait(20000));
    setter.join();
}
