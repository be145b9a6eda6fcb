#include "NelMutex.h"

#include <chrono>

#include <atomic>

namespace {
std::atomic<void (*)()> g_timeoutHook{nullptr};
}

void NelLockSetTimeoutHook(void (*hook)()) { g_timeoutHook.store(hook); }

NelMutex::NelMutex() = default;

NelMutex::~NelMutex() = default;

bool NelMutex::tryLock(int milliseconds)
{
    if (milliseconds < 0)
        return false;
    if (tryTake())
        return true;
    if (milliseconds == 0)
        return false;
    std::unique_lock<std::mutex> guard(m_mutex);
    m_state.fetch_add(kOneWaiter);
    bool got = m_cond.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return tryTake(); });
    m_state.fetch_sub(kOneWaiter);
    return got;
}

bool NelMutex::lock()
{
    if (tryTake())
        return true;
    std::unique_lock<std::mutex> guard(m_mutex);
    m_state.fetch_add(kOneWaiter);
    m_cond.wait(guard, [this] { return tryTake(); });
    m_state.fetch_sub(kOneWaiter);
    return true;
}

bool NelMutex::unlock()
{
    // With nobody waiting the release is one atomic step and the last thing
    // this call touches: the thread that takes the semaphore next may
    // destroy it at once. A waiter registers itself under the mutex before
    // it looks at the state, so the exchange fails when one came in between.
    unsigned state = m_state.load();
    while (state < kOneWaiter) {
        if (m_state.compare_exchange_weak(state, state | kFree))
            return true;
    }
    // With waiters the release happens under the mutex: a waiter can take the
    // semaphore only once the mutex is given back, which is this call's last
    // access to the object.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_state.fetch_or(kFree);
    m_cond.notify_one();
    return true;
}

bool NelMutex::lock(const char*, int) { return lock(); }
bool NelMutex::unlock(const char*, int) { return unlock(); }

NelRWMutex::NelRWMutex() = default;
NelRWMutex::~NelRWMutex() = default;

static void reportTimeout()
{
    if (auto hook = g_timeoutHook.load())
        hook();
}

bool NelRWMutex::readLock()
{
    if (!m_gate.tryLock(kWaitMs)) {
        reportTimeout();
        return false;
    }
    if (!m_countGuard.tryLock(kWaitMs)) {
        m_gate.unlock();
        reportTimeout();
        return false;
    }
    if (m_nReaderCount++ == 0) {
        if (!m_resource.tryLock(kWaitMs)) {
            --m_nReaderCount;
            m_countGuard.unlock();
            m_gate.unlock();
            return false;
        }
    }
    m_countGuard.unlock();
    m_gate.unlock();
    return true;
}

bool NelRWMutex::readUnlock()
{
    // The count guard is only ever held for a few instructions, so waiting
    // for it cannot hang; giving up here would leave the reader count raised
    // and lock every writer out for good.
    m_countGuard.lock();
    if (m_nReaderCount > 0 && --m_nReaderCount == 0)
        m_resource.unlock();
    m_countGuard.unlock();
    return true;
}

bool NelRWMutex::tryWriteLock(int milliseconds)
{
    if (!m_gate.tryLock(milliseconds))
        return false;
    if (m_resource.tryLock(milliseconds))
        return true;
    m_gate.unlock();
    return false;
}

bool NelRWMutex::writeLock() { return tryWriteLock(kWaitMs); }

bool NelRWMutex::writeUnlock()
{
    m_resource.unlock();
    m_gate.unlock();
    return true;
}

int NelRWMutex::readerCount()
{
    m_countGuard.lock();
    int n = m_nReaderCount;
    m_countGuard.unlock();
    return n;
}
