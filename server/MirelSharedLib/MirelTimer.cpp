#include "MirelTimer.h"

#include "MirelDataStructure.h"
#include "MirelDebug.h"
#include "NelMutex.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

// ---- stop-watch ------------------------------------------------------------
void NelStopWatch::Reset()
{
    m_bStopped = false;
    m_start = std::chrono::steady_clock::now();
}

void NelStopWatch::Stop() { m_bStopped = true; }

uint32_t NelStopWatch::GetElapsed()
{
    if (m_bStopped)
        return kStopped;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    if (ms < 0)
        ms = 0;  // the monotonic clock does not go back; never end the process over it
    if (ms >= static_cast<long long>(kStopped))
        ms = kStopped - 1;
    m_nLastReading = static_cast<uint32_t>(ms);
    return m_nLastReading;
}

// ---- timers ----------------------------------------------------------------
namespace {
// Makes the manager pass over its timers now (defined with its state below).
void WakeManager();
}  // namespace

NelTimerThread::NelTimerThread(NelTimerCallBack* callback) : m_pCallBack(callback) {}

NelTimerThread::~NelTimerThread() { Stop(); }

void NelTimerThread::Run()
{
    if (m_pCallBack)
        m_pCallBack->OnTimer();
}

NelTimer::NelTimer(uint32_t count, uint32_t periodMs, NelTimerCallBack* callback, const char* name)
    : m_pCallBack(callback),
      m_pTimerThread(new (std::nothrow) NelTimerThread(callback)),
      m_nCount(count),
      m_nPeriod(periodMs)
{
    NEL_ASSERT(m_pTimerThread != NULL);
    m_szName[0] = '\0';
    if (name) {
        std::strncpy(m_szName, name, kNameSize - 1);
        m_szName[kNameSize - 1] = '\0';
    }
}

NelTimer::~NelTimer()
{
    NelTimerManager::Unregister(this);
    delete m_pTimerThread;
}

bool NelTimer::Start()
{
    {
        std::lock_guard<std::mutex> guard(m_stateMutex);
        m_bStarted = 1;
        m_stopWatch.Reset();
    }
    // The manager may be asleep until a later timer: let it count this one.
    WakeManager();
    return true;
}

bool NelTimer::Stop()
{
    {
        // Once this is released, no pass of the manager can start a run.
        std::lock_guard<std::mutex> guard(m_stateMutex);
        m_bStarted = 0;
        m_bPending = 0;
    }
    if (m_pTimerThread)
        m_pTimerThread->Stop();
    return true;
}

bool NelTimer::IsExpired()
{
    std::lock_guard<std::mutex> guard(m_stateMutex);
    return IsExpiredLocked();
}

void NelTimer::Fire()
{
    std::lock_guard<std::mutex> guard(m_stateMutex);
    if (m_bStarted)
        FireLocked();
}

uint32_t NelTimer::GetCount()
{
    std::lock_guard<std::mutex> guard(m_stateMutex);
    return m_nCount;
}

bool NelTimer::IsStarted()
{
    std::lock_guard<std::mutex> guard(m_stateMutex);
    return m_bStarted != 0;
}

bool NelTimer::IsExpiredLocked()
{
    // A stopped stopwatch reads kStopped, so it counts as expired.
    return m_bStarted && m_stopWatch.GetElapsed() >= m_nPeriod;
}

void NelTimer::StartRunLocked()
{
    if (m_pTimerThread)
        m_pTimerThread->Start();
    m_bPending = 0;
}

void NelTimer::FireLocked()
{
    if (!(m_bPending || (m_pCallBack && m_pCallBack->IsReady())))
        return;
    if (m_pTimerThread && m_pTimerThread->IsRunning())
        m_bPending = 1;
    else
        StartRunLocked();
}

uint32_t NelTimer::Poll()
{
    std::lock_guard<std::mutex> guard(m_stateMutex);
    if (!m_bStarted)
        return kNotDue;
    // A run owed by an expiry that met the previous run still going starts
    // as soon as that run has ended; it was counted when it was owed.
    if (m_bPending && m_pTimerThread && !m_pTimerThread->IsRunning())
        StartRunLocked();
    if (m_nCount != 0 && IsExpiredLocked()) {
        FireLocked();
        if (m_nCount != kForever)
            --m_nCount;
        // The next period is measured from this pass.
        m_stopWatch.Reset();
    }
    uint32_t due = kNotDue;
    if (m_nCount != 0) {
        // Readings are whole milliseconds cut down: one more makes sure the
        // period has passed when the manager looks again.
        const uint32_t elapsed = m_stopWatch.GetElapsed();
        due = elapsed >= m_nPeriod ? 0 : m_nPeriod - elapsed + 1;
    }
    if (m_bPending)
        due = std::min<uint32_t>(due, NelTimerManagerThread::kPollMs);
    return due;
}

// ---- timer manager ---------------------------------------------------------
namespace {
struct ManagerState {
    NelMutex listLock;  // guards timers
    NelList<NelTimer*> timers;
    std::mutex lifecycle;  // guards thread; serialises Init and Shutdown
    NelTimerManagerThread* thread = nullptr;
    // Set by Register, Start and the stop: the sleeping manager passes at once.
    NelEvent wake;
};

// Built on first use and never destroyed: no thread can meet it destroyed at exit.
ManagerState& State()
{
    static ManagerState* state = new ManagerState;
    return *state;
}

void WakeManager() { State().wake.Set(); }

// The sleep after a pass: until the first due timer, stretched to the last
// one due within kCoalesceMs of it; -1 when none is due.
int SleepAfterPass(std::vector<uint32_t>& dues)
{
    if (dues.empty())
        return -1;
    const uint32_t first = *std::min_element(dues.begin(), dues.end());
    uint32_t sleep = first;
    for (uint32_t due : dues)
        if (due - first <= NelTimerManagerThread::kCoalesceMs)
            sleep = std::max(sleep, due);
    sleep = std::max(sleep, NelTimerManagerThread::kMinPassMs);
    return int(std::min<uint32_t>(sleep, uint32_t(INT_MAX)));
}
}  // namespace

NelTimerManagerThread::~NelTimerManagerThread() { Stop(); }

bool NelTimerManagerThread::Stop()
{
    m_bStopping = true;
    State().wake.Set();
    return NelThread::Stop();
}

void NelTimerManagerThread::Run()
{
    ManagerState& s = State();
    std::vector<uint32_t> dues;
    while (!m_bStopping && !IsStopRequested()) {
        dues.clear();
        s.listLock.lock();
        for (auto* node = s.timers.GetHead(); node; node = node->m_pNext) {
            const uint32_t due = node->m_val->Poll();
            if (due != NelTimer::kNotDue)
                dues.push_back(due);
        }
        s.listLock.unlock();
        s.wake.Wait(SleepAfterPass(dues));
    }
}

void NelTimerManager::Init()
{
    ManagerState& s = State();
    std::lock_guard<std::mutex> guard(s.lifecycle);
    delete s.thread;  // stops an earlier poll thread and waits for it
    s.thread = new NelTimerManagerThread;
    s.listLock.lock();
    s.thread->Start();
    s.listLock.unlock();
}

bool NelTimerManager::Register(NelTimer* timer)
{
    if (!timer)
        return true;
    ManagerState& s = State();
    s.listLock.lock();
    if (!s.timers.Find(timer))
        s.timers.Insert(timer);
    s.listLock.unlock();
    WakeManager();
    return true;
}

bool NelTimerManager::Unregister(NelTimer* timer)
{
    if (!timer)
        return true;
    timer->Stop();
    ManagerState& s = State();
    s.listLock.lock();
    s.timers.Remove(timer);
    s.listLock.unlock();
    return true;
}

void NelTimerManager::Clear()
{
    ManagerState& s = State();
    s.listLock.lock();
    s.timers.Clear();
    s.listLock.unlock();
}

void NelTimerManager::Shutdown()
{
    ManagerState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lifecycle);
        delete s.thread;
        s.thread = nullptr;
    }
    Clear();
}

uint32_t NelTimerManager::GetTimerCount()
{
    ManagerState& s = State();
    s.listLock.lock();
    uint32_t n = s.timers.GetCount();
    s.listLock.unlock();
    return n;
}

// ---- local-time text --------------------------------------------------------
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
    std::snprintf(text, sizeof text, "%s %s%3d %02d:%02d:%02d %d\n", day, month, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return text;
}

std::string NelLocalTimeString()
{
    NelWallClockFn fn = g_wallClock.load();
    return NelLocalTimeString(fn ? fn() : std::time(nullptr));
}
