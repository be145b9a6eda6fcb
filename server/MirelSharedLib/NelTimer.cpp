#include "NelTimer.h"

#include "MirelDebug.h"
#include "NelTimerManager.h"

#include <cstring>
#include <new>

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
    std::lock_guard<std::mutex> guard(m_stateMutex);
    m_bStarted = 1;
    m_stopWatch.Reset();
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

void NelTimer::Poll()
{
    std::lock_guard<std::mutex> guard(m_stateMutex);
    if (!m_bStarted)
        return;
    // A run owed by an expiry that met the previous run still going starts
    // as soon as that run has ended; it was counted when it was owed.
    if (m_bPending && m_pTimerThread && !m_pTimerThread->IsRunning())
        StartRunLocked();
    if (m_nCount == 0 || !IsExpiredLocked())
        return;
    FireLocked();
    if (m_nCount != kForever)
        --m_nCount;
    // The next period is measured from this pass.
    m_stopWatch.Reset();
}
