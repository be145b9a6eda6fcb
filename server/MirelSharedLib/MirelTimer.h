// Periodic work of the service: the stop-watch, named timers whose
// callbacks run on threads of their own, the process-wide timer manager that
// passes over the registered timers when the next one is due, and the
// local-time text of event-log items.
#pragma once

#include "NelThread.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

// Elapsed milliseconds on the monotonic clock. Setting the wall clock, in
// either direction, changes no reading.
class NelStopWatch {
public:
    static constexpr uint32_t kStopped = 0xFFFFFFFFu;

    // A new stopwatch is stopped.
    NelStopWatch() = default;

    // Starts measuring from now.
    void Reset();
    void Stop();
    // kStopped when stopped; otherwise the milliseconds since Reset, at most
    // kStopped - 1 (after some 49 days the reading stays there).
    uint32_t GetElapsed();

private:
    std::chrono::steady_clock::time_point m_start{};
    bool m_bStopped = true;
    uint32_t m_nLastReading = kStopped;
};

// Named timers with a period and a repeat count. Each timer's callback runs
// on a thread of its own, one run at a time; the timer manager fires the
// expired ones.
class NelTimerCallBack {
public:
    virtual ~NelTimerCallBack() = default;
    // One run of the timer's work, on the timer's own thread.
    virtual void OnTimer() = 0;
    // Asked at each expiry, on the manager's thread: false skips this expiry
    // (it still counts against the timer's count).
    virtual bool IsReady() { return true; }
};

// Runs the callback once per start.
class NelTimerThread : public NelThread {
public:
    explicit NelTimerThread(NelTimerCallBack* callback);
    ~NelTimerThread() override;
    void Run() override;

private:
    NelTimerCallBack* m_pCallBack;
};

class NelTimer {
public:
    static constexpr uint32_t kForever = 0xFFFFFFFFu;
    static constexpr std::size_t kNameSize = 128;

    // count: expiries before the timer is spent (kForever: no end);
    // period in milliseconds. The callback is not owned. A name longer than
    // 127 characters is cut; null gives an empty name.
    NelTimer(uint32_t count, uint32_t periodMs, NelTimerCallBack* callback, const char* name);
    // Unregisters the timer from the manager (so the manager can never read
    // a deleted timer) and waits for a callback run still under way.
    ~NelTimer();
    NelTimer(const NelTimer&) = delete;
    NelTimer& operator=(const NelTimer&) = delete;

    // Arms the timer: the period is measured from now. Always true.
    bool Start();
    // Disarms the timer and waits for a callback run under way to end; once
    // it returns, no run starts until the timer is started again. Always
    // true. From within the timer's own callback it does not wait.
    bool Stop();
    // Armed and at least one period since it was armed or last fired.
    bool IsExpired();
    // When the callback is ready (or a run is owed): starts a run, or owes
    // one when the previous run is still going. An unarmed timer never runs.
    void Fire();

    const char* GetName() const { return m_szName; }
    uint32_t GetPeriod() const { return m_nPeriod; }
    uint32_t GetCount();
    bool IsStarted();

private:
    friend class NelTimerManagerThread;
    // One pass of the manager over this timer: the milliseconds until it
    // wants the next pass (kNotDue when it wants none: unarmed or spent).
    static constexpr uint32_t kNotDue = 0xFFFFFFFFu;
    uint32_t Poll();
    bool IsExpiredLocked();
    void FireLocked();
    void StartRunLocked();

    NelTimerCallBack* m_pCallBack;
    NelTimerThread* m_pTimerThread;
    uint8_t m_bStarted = 0;
    uint8_t m_bPending = 0;
    uint32_t m_nCount;
    uint32_t m_nPeriod;
    NelStopWatch m_stopWatch;
    char m_szName[kNameSize];
    // Guards the fields above against the manager's pass; never held while
    // waiting for a callback run.
    std::mutex m_stateMutex;
};

// The process-wide timer manager: the list of registered timers and the
// thread that passes over it. Its state is built on first use and never
// destroyed, so a timer may be unregistered at any time, also after
// Shutdown.

// The pass loop: one pass over the registered timers whenever the next one
// is due (a few due close together share one pass), and at once when a
// timer is registered or armed. Between passes it sleeps, so an idle service
// with no timer due costs nothing. While a run is owed (pending) it looks
// every kPollMs whether the previous run has ended.
class NelTimerManagerThread : public NelThread {
public:
    static constexpr int kPollMs = 100;
    // Timers due within this much of the first due one fire in its pass,
    // which keeps timers of one period in step; none fires early.
    static constexpr uint32_t kCoalesceMs = 10;
    // The shortest sleep between two passes that no Start or Register cut
    // short, so that a period below it cannot make the manager spin.
    static constexpr uint32_t kMinPassMs = 10;
    ~NelTimerManagerThread() override;
    void Run() override;
    // The loop sleeps until a timer is due, so a stop must wake it.
    bool Stop() override;

private:
    std::atomic<bool> m_bStopping{false};
};

class NelTimerManager {
public:
    NelTimerManager() = delete;

    // (Re)creates the poll thread and starts it.
    static void Init();
    // Appends a timer; a timer that is registered already stays once. True.
    static bool Register(NelTimer* timer);
    // Stops the timer (waiting for a callback run under way), then removes
    // it; an absent timer changes nothing. True.
    static bool Unregister(NelTimer* timer);
    // Forgets every registered timer (the timers belong to their owners).
    static void Clear();
    // Stops the poll thread, waits for its end and forgets every timer.
    static void Shutdown();
    static uint32_t GetTimerCount();
};

// Local-time text of event-log items, in the C library's asctime form:
// "Thu Feb 29 13:05:09 2024\n" (24 characters and a line end), always with
// English day and month names whatever the locale.
std::string NelLocalTimeString();
// The same text for a given time.
std::string NelLocalTimeString(std::time_t when);

// The wall clock source: null restores the system clock. Tests put a clock
// of their own here (for instance one that is set back); nothing that
// measures intervals reads it.
using NelWallClockFn = std::time_t (*)();
void NelSetWallClock(NelWallClockFn fn);
