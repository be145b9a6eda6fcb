// Base classes of every thread of the service: a derived class supplies the
// body (Run); the base starts it, lets the body poll for a stop request and
// lets other threads stop it and wait for its end.
#pragma once

#include "NelEvent.h"
#include "NelMutex.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

class NelThreadBase {
public:
    static constexpr uint32_t kNoThreadId = 0xFFFFFFFFu;

    NelThreadBase();
    virtual ~NelThreadBase();
    NelThreadBase(const NelThreadBase&) = delete;
    NelThreadBase& operator=(const NelThreadBase&) = delete;

    virtual void Run() = 0;
    virtual bool Start(int priority) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    // The running flag, read under the object's lock.
    virtual bool IsRunning();

protected:
    NelMutex m_mutex;  // guards the three fields below
    uint8_t m_bRunning = 0;
    uint32_t m_nThreadId = kNoThreadId;
    pthread_t m_hThread{};
    bool m_bHasHandle = false;
};

// A restartable thread object: Idle -> Running (Start) -> Stopping (Stop)
// -> Idle (the body has returned or called Exit).
//
// A derived class whose body uses members of its own must call Stop() in its
// own destructor: by the time ~NelThread runs, those members are gone.
// Neither Stop nor the destructor may wait for the calling thread itself; a
// body that calls Stop on its own object only records the request.
class NelThread : public NelThreadBase {
public:
    // Start(kKeepPriority) leaves the new thread the priority it inherits.
    static constexpr int kKeepPriority = 16;
    static constexpr int kMaxPriority = 15;

    NelThread();
    ~NelThread() override;

    void Run() override = 0;
    // False when already running or when the thread cannot be created.
    // Any other priority than kKeepPriority is clamped to -15..15 and set on
    // the new thread as the nice value -priority (15 = most urgent). Raising
    // the urgency above the inherited one needs the right to do so; without
    // it the thread keeps what it inherited.
    bool Start(int priority) override;
    bool Start() override;
    // Requests the stop of a running thread and waits without limit until
    // that run has ended. Any number of threads may stop the same run at
    // once; each returns when the run is over. Always true.
    bool Stop() override;
    // Ends the calling thread when it is this object's thread; does nothing
    // when called from any other thread.
    virtual void Exit();

    // Polled by the body once per pass: true once per stop request.
    bool IsStopRequested();

protected:
    // Like IsStopRequested, but waits up to the given milliseconds for a
    // request: lets a body sleep between passes and still stop at once.
    bool WaitForStopRequest(int milliseconds);

private:
    struct RunInfo;
    static void* Entry(void* arg);
    void Finish(uint64_t run);
    bool IsOwnThread() const;

    NelEvent m_evStop;

    // The end of a run is kept as a state, not as a signal that one waiter
    // consumes: every Stop of run n waits until m_nRunsDone >= n.
    std::mutex m_doneMutex;
    std::condition_variable m_doneCond;
    uint64_t m_nRunsStarted = 0;  // under m_mutex
    uint64_t m_nRunsDone = 0;     // under m_doneMutex
    unsigned m_nLiveThreads = 0;  // under m_doneMutex; threads that may still touch this object
};
