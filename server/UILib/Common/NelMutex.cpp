#include "NelMutex.h"

#include <algorithm>
#include <chrono>

#include <atomic>

namespace {
std::atomic<void (*)()> g_timeoutHook{nullptr};
// How often a waiter looks at the lock again without a wake-up.
constexpr std::chrono::milliseconds kRecheck{10};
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> guard(m_mutex);
    m_nWaiters.fetch_add(1);
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < deadline)
        got = m_cond.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() + kRecheck),
                                [this] { return tryTake(); });
    m_nWaiters.fetch_sub(1);
    return got;
}

bool NelMutex::lock()
{
    if (tryTake())
        return true;
    std::unique_lock<std::mutex> guard(m_mutex);
    m_nWaiters.fetch_add(1);
    while (!m_cond.wait_for(guard, kRecheck, [this] { return tryTake(); })) {
    }
    m_nWaiters.fetch_sub(1);
    return true;
}

bool NelMutex::unlock()
{
    // The release is the last access to the object that nobody else holds
    // up: the next owner may take the lock on its fast path, let it go and
    // destroy the object at once. So the waiters are counted while the lock
    // is still ours. With waiters, the release happens under the inner
    // mutex: a next owner's own unlock then sees them too and waits for the
    // inner mutex, which we leave last. A waiter that registers just after
    // the count below misses its wake-up and finds the lock free at its next
    // recheck.
    if (m_nWaiters.load() == 0) {
        m_bSignalled.store(true);
        return true;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSignalled.store(true);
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
