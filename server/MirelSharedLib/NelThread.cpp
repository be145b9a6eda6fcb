#include "NelThread.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

struct NelThread::RunInfo {
    NelThread* self;
    uint64_t run;
    int priority;
};

namespace {
// The run that the calling thread executes, set by the thread entry.
thread_local const void* t_pCurrentRun = nullptr;

uint32_t NextThreadId()
{
    static std::atomic<uint32_t> counter{0};
    uint32_t id;
    do {
        id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0 || id == NelThreadBase::kNoThreadId);
    return id;
}
}  // namespace

NelThreadBase::NelThreadBase() = default;

NelThreadBase::~NelThreadBase() = default;

bool NelThreadBase::IsRunning()
{
    m_mutex.lock();
    bool running = m_bRunning != 0;
    m_mutex.unlock();
    return running;
}

NelThread::NelThread() = default;

NelThread::~NelThread()
{
    Stop();
    // The ending thread's last touch of this object is the done state; wait
    // until every thread ever started here is past it.
    std::unique_lock<std::mutex> guard(m_doneMutex);
    m_doneCond.wait(guard, [this] { return m_nLiveThreads == 0; });
}

bool NelThread::Start() { return Start(kKeepPriority); }

bool NelThread::Start(int priority)
{
    m_mutex.lock();
    if (m_bRunning) {
        m_mutex.unlock();
        return false;
    }
    // A request left over from an earlier run must not stop this one.
    m_evStop.Wait(0);

    auto* info = new (std::nothrow) RunInfo{this, m_nRunsStarted + 1, priority};
    int rc = -1;
    if (info) {
        {
            std::lock_guard<std::mutex> guard(m_doneMutex);
            ++m_nLiveThreads;
        }
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            rc = pthread_create(&m_hThread, &attr, &NelThread::Entry, info);
            pthread_attr_destroy(&attr);
        }
        if (rc != 0) {
            delete info;
            std::lock_guard<std::mutex> guard(m_doneMutex);
            --m_nLiveThreads;
            m_doneCond.notify_all();
        }
    }
    if (rc != 0) {
        m_bRunning = 0;
        m_nThreadId = kNoThreadId;
        m_bHasHandle = false;
        m_mutex.unlock();
        return false;
    }
    ++m_nRunsStarted;
    m_bRunning = 1;
    m_nThreadId = NextThreadId();
    m_bHasHandle = true;
    m_mutex.unlock();
    return true;
}

void* NelThread::Entry(void* arg)
{
    RunInfo info = *static_cast<RunInfo*>(arg);
    delete static_cast<RunInfo*>(arg);
    t_pCurrentRun = info.self;

    if (info.priority != kKeepPriority) {
        int p = std::clamp(info.priority, -kMaxPriority, kMaxPriority);
        // Nice values are per thread on Linux. Without the right to raise
        // the urgency the call fails and the inherited value stays.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -p);
    }

    {
        // Marks the run as ended when the body returns, and also when it
        // calls Exit: then only once its frames are unwound, so that no
        // local of the body outlives the run.
        struct RunEnd {
            const RunInfo& info;
            ~RunEnd()
            {
                t_pCurrentRun = nullptr;
                info.self->Finish(info.run);
            }
        } end{info};
        info.self->Run();
    }
    return nullptr;
}

void NelThread::Finish(uint64_t run)
{
    m_mutex.lock();
    m_nThreadId = kNoThreadId;
    m_bRunning = 0;
    m_bHasHandle = false;
    m_mutex.unlock();

    // Last touch of this object by the ending thread: notified under the
    // lock, so that no waiter can destroy the object while we are inside.
    std::lock_guard<std::mutex> guard(m_doneMutex);
    m_nRunsDone = std::max(m_nRunsDone, run);
    --m_nLiveThreads;
    m_doneCond.notify_all();
}

bool NelThread::IsOwnThread() const { return t_pCurrentRun == this; }

bool NelThread::Stop()
{
    bool wait = false;
    uint64_t run = 0;
    m_mutex.lock();
    if (m_bRunning && m_nThreadId != kNoThreadId) {
        m_evStop.Set();
        run = m_nRunsStarted;
        // Waiting for ourselves would never end; the body sees the request
        // at its next poll.
        wait = !IsOwnThread();
    }
    m_mutex.unlock();
    if (wait) {
        std::unique_lock<std::mutex> guard(m_doneMutex);
        m_doneCond.wait(guard, [this, run] { return m_nRunsDone >= run; });
    }
    return true;
}

void NelThread::Exit()
{
    if (!IsOwnThread())
        return;
    // Unwinds the body; the thread entry then marks the run as ended.
    pthread_exit(nullptr);
}

bool NelThread::IsStopRequested() { return m_evStop.Wait(0); }

bool NelThread::WaitForStopRequest(int milliseconds) { return m_evStop.Wait(milliseconds); }
