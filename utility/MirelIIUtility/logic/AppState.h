// Process-wide state of the utility's shell: logged in, closing, the address
// of the service logged in to, and the start-up checks.
#pragma once

#include <atomic>
#include <string>

#include "ProcessList.h"

namespace zukagui {

// 1 while the utility is logged in to a service. Written by the
// user-interface thread and the event-listening thread.
extern std::atomic<int> g_bLogin;
// 1 while the session is a guest's: everything is shown, nothing changed.
// Set by the login.
extern std::atomic<int> g_bReadOnly;
// Set while the program is closing: the timers and the refresh do nothing.
extern std::atomic<int> s_bWillExit;

void MarkAppWillExit();
void ClearAppWillExit();

// The dotted address of the service logged in to ("" when none); the task
// dialogs connect their own connections to it.
std::string ServerIp();
void SetServerIp(const std::string& address);

// The start-up of the program before any window: the three GUI locks and
// the four-copy limit. False when the program must end: a lock could not be
// made (its box is shown), the processes cannot be listed (no box), or more
// than four copies of `programName` run (the overload box).
bool PrepareApplication(ProcessList& processes, const std::string& programName);

} // namespace zukagui
