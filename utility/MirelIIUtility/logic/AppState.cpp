/*
 * Keeps the shell's process-wide flags as atomics, which either thread can touch without a lock,
 * and the service address as a string behind its own mutex, and gates start-up on three locks and
 * the number of running copies.
 */
#include "AppState.h"

#include <mutex>

#include "Common.h"
#include "MsgBox.h"
#include "TextFormat.h"
#include "Trace.h"

namespace zukagui {

std::atomic<int> g_bLogin{0};
std::atomic<int> g_bReadOnly{0};
std::atomic<int> s_bWillExit{0};

void MarkAppWillExit()
{
    Trace("MarkAppWillExit set TRUE\n");
    s_bWillExit = 1;
}

void ClearAppWillExit() { s_bWillExit = 0; }

namespace {
std::mutex g_serverIpMutex;
std::string g_serverIp;
} // namespace

std::string ServerIp()
{
    // The returned copy is made before the lock is released, so a concurrent SetServerIp cannot
    // change it halfway.
    std::lock_guard<std::mutex> lock(g_serverIpMutex);
    return g_serverIp;
}

void SetServerIp(const std::string& address)
{
    std::lock_guard<std::mutex> lock(g_serverIpMutex);
    g_serverIp = address;
}

bool PrepareApplication(ProcessList& processes, const std::string& programName)
{
    if (!CreateAppLock() || !CreateUpdateLock() || !CreateWndListLock())
        return false;
    const int copies = CountProcessesNamed(processes, programName);
    if (copies < 0)
        return false;
    if (copies > kMaxInstances) {
        ShowMsg(1, nullptr, FillText(ReadIniStringKey("IDS_PROCESS_OVERLOAD"), {kMaxInstances}),
                ReadIniStringKey("IDS_ZEM_LOGO"), MB_ICONEXCLAMATION);
        return false;
    }
    return true;
}

} // namespace zukagui
