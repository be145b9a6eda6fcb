// Named timers with a period and a repeat count. Each timer's callback runs
// on a thread of its own, one run at a time; the timer manager polls the
// registered timers every 100 ms and fires the expired ones.
#pragma once

#include "NelStopWatch.h"
#include "NelThread.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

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
    // One pass of the manager over this timer.
    void Poll();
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
