/*
 * Renders a time as one fixed-width English text line, taking the current time from a replaceable
 * clock function held in an atomic pointer, or from the system clock while that pointer is null.
 */
#include "NelLocalTime.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<NelWallClockFn> g_wallClock{nullptr};

const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

void NelSetWallClock(NelWallClockFn fn) { g_wallClock.store(fn); }

std::string NelLocalTimeString(std::time_t when)
{
    std::tm tm{};
    if (!localtime_r(&when, &tm))
        return "??? ??? ?? ??:??:?? ????\n";
    const char* day = (tm.tm_wday >= 0 && tm.tm_wday < 7) ? kDays[tm.tm_wday] : "???";
    const char* month = (tm.tm_mon >= 0 && tm.tm_mon < 12) ? kMonths[tm.tm_mon] : "???";
    char text[96];
    // The day is padded to three columns and so brings its own separating space: day 5 gives "Feb
    // 5", day 29 gives "Feb 29".
    std::snprintf(text, sizeof text, "%s %s%3d %02d:%02d:%02d %d\n", day, month, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return text;
}

std::string NelLocalTimeString()
{
    // Loaded once, so that a null stored by another thread between the test and the call cannot be
    // called.
    NelWallClockFn fn = g_wallClock.load();
    return NelLocalTimeString(fn ? fn() : std::time(nullptr));
}
