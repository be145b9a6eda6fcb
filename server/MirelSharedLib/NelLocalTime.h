// Local-time text of event-log items, in the C library's asctime form:
// "Thu Feb 29 13:05:09 2024\n" (24 characters and a line end), always with
// English day and month names whatever the locale.
#pragma once

#include <ctime>
#include <string>

// The local time of now, read from the wall clock source.
std::string NelLocalTimeString();
// The same text for a given time.
std::string NelLocalTimeString(std::time_t when);

// The wall clock source: null restores the system clock. Tests put a clock
// of their own here (for instance one that is set back); nothing that
// measures intervals reads it.
using NelWallClockFn = std::time_t (*)();
void NelSetWallClock(NelWallClockFn fn);
