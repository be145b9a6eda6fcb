// Lock classes shared by every deliverable: the abstract lock, the owner-less
// binary-semaphore mutex and the writer-preferring reader/writer lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

// Called when a reader gives up after 5 seconds; ZUKALIB writes a trace
// line there, the other deliverables leave it unset. The standard primitives
// below cannot fail to be created, so there is no creation-failure path.
void NelLockSetTimeoutHook(void (*hook)());

class NelLock {
public:
    virtual ~NelLock() = default;
    virtual bool tryLock(int milliseconds) = 0;
    virtual bool lock() = 0;
    virtual bool unlock() = 0;
};

// A binary semaphore that starts free. It has no owner: any thread may
// release it, and releasing a free one leaves it free.
class NelMutex : public NelLock {
public:
    NelMutex();
    ~NelMutex() override;
    NelMutex(const NelMutex&) = delete;
    NelMutex& operator=(const NelMutex&) = delete;

    // False at once for negative milliseconds; otherwise waits up to that long.
    bool tryLock(int milliseconds) override;
    // Waits without limit.
    bool lock() override;
    bool unlock() override;

    // Position-taking forms used by the service; the position is ignored.
    bool lock(const char* file, int line);
    bool unlock(const char* file, int line);

private:
    bool tryTake() noexcept
    {
        bool expected = true;
        return m_bSignalled.compare_exchange_strong(expected, false);
    }

    // Uncontended lock and unlock touch only the atomics; the mutex and the
    // condition variable are for threads that have to wait.
    std::atomic<bool> m_bSignalled{true};
    std::atomic<int> m_nWaiters{0};
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// Writer-preferring reader/writer lock; every wait it makes on its own is
// bounded by 5000 ms, except the reader's release, which must always succeed.
class NelRWMutex {
public:
    static constexpr int kWaitMs = 5000;

    NelRWMutex();
    ~NelRWMutex();
    NelRWMutex(const NelRWMutex&) = delete;
    NelRWMutex& operator=(const NelRWMutex&) = delete;

    bool readLock();
    bool readUnlock();
    bool tryWriteLock(int milliseconds);
    bool writeLock();
    bool writeUnlock();

    bool readLock(const char*, int) { return readLock(); }
    bool readUnlock(const char*, int) { return readUnlock(); }
    bool writeLock(const char*, int) { return writeLock(); }
    bool writeUnlock(const char*, int) { return writeUnlock(); }

    // Number of readers inside; for diagnostics and tests.
    int readerCount();

private:
    int m_nReaderCount = 0;
    NelMutex m_gate;
    NelMutex m_countGuard;
    NelMutex m_resource;
};

// Holds one side of a reader/writer lock from its construction to the end of
// the scope when it could be had in time, so that every path out of an
// operation releases it; held() says whether it was had.
template <bool (NelRWMutex::*Take)(), bool (NelRWMutex::*Give)()>
class NelRWGuard {
public:
    explicit NelRWGuard(NelRWMutex& lock) : m_lock(lock), m_held((lock.*Take)()) {}
    ~NelRWGuard()
    {
        if (m_held)
            (m_lock.*Give)();
    }
    NelRWGuard(const NelRWGuard&) = delete;
    NelRWGuard& operator=(const NelRWGuard&) = delete;
    bool held() const { return m_held; }

private:
    NelRWMutex& m_lock;
    bool m_held;
};
using NelReadGuard = NelRWGuard<&NelRWMutex::readLock, &NelRWMutex::readUnlock>;
using NelWriteGuard = NelRWGuard<&NelRWMutex::writeLock, &NelRWMutex::writeUnlock>;
