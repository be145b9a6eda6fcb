/*
 * Checks the stopwatch and the local time text. Zone and wall clock source are process-wide, so
 * the fixture pins the zone to UTC before each test and puts both back afterwards.
 */
#include "MirelTimer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

using namespace std::chrono_literals;

TEST(NelStopWatch, StoppedUntilResetAndAfterStop)
{
    NelStopWatch sw;
    EXPECT_EQ(sw.GetElapsed(), NelStopWatch::kStopped);
    sw.Reset();
    uint32_t first = sw.GetElapsed();
    // The bound is wide so that a loaded machine does not fail the test; it still tells a running
    // watch from a garbage value.
    EXPECT_LT(first, 10000u);
    std::this_thread::sleep_for(30ms);
    uint32_t second = sw.GetElapsed();
    EXPECT_GE(second, 30u);
    EXPECT_GE(second, first);
    sw.Stop();
    EXPECT_EQ(sw.GetElapsed(), NelStopWatch::kStopped);
    sw.Reset();
    EXPECT_LT(sw.GetElapsed(), second + 10000u);
}

namespace {
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ")) {
            m_hadTz = true;
            // Copied because a later setenv may invalidate the pointer that getenv returned.
            m_oldTz = tz;
        }
        useZone("UTC0");
    }
    void TearDown() override
    {
        NelSetWallClock(nullptr);
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library take up the restored TZ; the reentrant local time calls need not
        // reread it themselves.
        tzset();
    }
    static void useZone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

std::time_t g_fakeNow = 0;
std::time_t fakeClock() { return g_fakeNow; }
}  // namespace

TEST_F(LocalTime, AsctimeForm)
{
    struct Case {
        std::time_t when;
        const char* text;
    };
    const Case cases[] = {
        {0, "Thu Jan  1 00:00:00 1970\n"},
        {951782400, "Tue Feb 29 00:00:00 2000\n"},
        {1709211909, "Thu Feb 29 13:05:09 2024\n"},
        {2147483647, "Tue Jan 19 03:14:07 2038\n"},
        {4102444799, "Thu Dec 31 23:59:59 2099\n"},
    };
    for (const Case& c : cases) {
        std::string s = NelLocalTimeString(c.when);
        EXPECT_EQ(s, c.text);
        // 24 characters and the newline; the day is padded with a space, so the length is the same
        // for day 1 and day 29.
        EXPECT_EQ(s.size(), 25u);
    }
}

TEST_F(LocalTime, FollowsTheLocalZone)
{
    useZone("UTC-2");  // two hours east of UTC
    EXPECT_EQ(NelLocalTimeString(1709211909), "Thu Feb 29 15:05:09 2024\n");
}

TEST_F(LocalTime, ReadsTheWallClockSourceAlsoWhenSetBack)
{
    NelSetWallClock(&fakeClock);
    g_fakeNow = 1709211909;
    EXPECT_EQ(NelLocalTimeString(), "Thu Feb 29 13:05:09 2024\n");
    // 366 days and not 365, which would give March 1: February 29, 2024 lies between the two
    // dates.
    g_fakeNow -= 86400 * 366;  // set back a year
    EXPECT_EQ(NelLocalTimeString(), "Tue Feb 28 13:05:09 2023\n");
    NelSetWallClock(nullptr);
    EXPECT_EQ(NelLocalTimeString().size(), 25u);
}
