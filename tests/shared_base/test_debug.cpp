/*
 * Exercises debug printing, the assertion macro, the fatal stop and the unique-id generator
 * through what a caller can observe: captured stdout, the signal or exit code of a child process,
 * and returned ids. The id counter is state shared by the whole process, so a test either sets it
 * first or runs its check in a fresh child.
 */
#include "MirelDebug.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(NelDebugPrint, PrintsLevelsUpToFourOnly)
{
    struct Case {
        int level;
        bool printed;
    };
    const Case cases[] = {{-1, true}, {0, true}, {1, true}, {4, true}, {5, false}, {1000, false}};
    for (const Case& c : cases) {
        CaptureStdout();
        NelDebugPrint(c.level, "level %d text %s\n", c.level, "x");
        std::string out = GetCapturedStdout();
        if (c.printed)
            EXPECT_EQ(out, "level " + std::to_string(c.level) + " text x\n") << c.level;
        else
            EXPECT_EQ(out, "") << c.level;
    }
}

TEST(NelAssert, ReportsFileLineAndConditionAndCarriesOn)
{
    int after = 0;
    int value = 3;
    CaptureStdout();
    // This assertion must stay directly above the next statement, which derives the expected line
    // number as __LINE__ - 1.
    NEL_ASSERT(value == 4);
    int line = __LINE__ - 1;
    after = 1;
    // A condition that holds must print nothing, because the whole captured output is compared
    // with the single failure message.
    NEL_ASSERT(value == 3);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(after, 1);
    EXPECT_EQ(out, "$$$$ File[" + std::string(__FILE__) + "], Line[" + std::to_string(line) +
                       "]:  Assersion [value == 4] failed\n");
}

TEST(NelAssert, EvaluatesConditionOnce)
{
    int calls = 0;
    CaptureStdout();
    // The increment makes calls 1, so the condition is false and the reporting path runs. A macro
    // that evaluated its argument again while reporting would leave calls at 2.
    NEL_ASSERT(++calls == 0);
    GetCapturedStdout();
    EXPECT_EQ(calls, 1);
}

TEST(NelFatalStopDeathTest, EndsProcessBySegmentationSignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A handler that would swallow the signal must not keep the process alive.
            signal(SIGSEGV, SIG_IGN);
            NelFatalStop(102);
        },
        testing::KilledBySignal(SIGSEGV), "");
}

TEST(NelNextUniqueIdDeathTest, FirstIdOfFreshProcessIsOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this test from the start, so its counter is fresh.
    EXPECT_EXIT(
        {
            uint32_t id = 0;
            NelNextUniqueId({}, &id);
            _exit(static_cast<int>(id));
        },
        testing::ExitedWithCode(1), "");
}

TEST(NelNextUniqueId, SkipsUsedIdsAndWrapsBeforeTopValue)
{
    struct Case {
        uint32_t counter;
        std::vector<uint32_t> used;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, {1, 2}, 3},
        {0, {}, 1},
        {0, {2, 1}, 3},
        {41, {42, 44}, 43},
        {0x7FFFFFFD, {}, 0x7FFFFFFE},
        {0x7FFFFFFE, {}, 1},          // 0x7FFFFFFF is never given
        {0x7FFFFFFE, {1, 2, 3}, 4},   // wrap, then skip
        {0x7FFFFFFD, {0x7FFFFFFE}, 1},
    };
    for (const Case& c : cases) {
        // The counter holds the last id given, so the search starts one above it: from 41, 42 is
        // used and 43 is returned.
        NelSetUniqueIdCounter(c.counter);
        uint32_t id = 0;
        EXPECT_TRUE(NelNextUniqueId(c.used, &id));
        EXPECT_EQ(id, c.expected) << "counter " << c.counter;
    }
    // Without a reset between the two calls, the second must continue from the first.
    NelSetUniqueIdCounter(10);
    uint32_t a = 0, b = 0;
    NelNextUniqueId({}, &a);
    NelNextUniqueId({}, &b);
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 12u);
}
