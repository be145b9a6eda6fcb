// Lock classes shared by every deliverable: the abstract lock, the owner-less
// binary-semaphore mutex and the writer-preferring reader/writer lock.
#pragma once

#include "NelThreadAnnotations.h"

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
class NEL_CAPABILITY("mutex") NelMutex : public NelLock {
public:
    NelMutex();
    ~NelMutex() override;
    NelMutex(const NelMutex&) = delete;
    NelMutex& operator=(const NelMutex&) = delete;

    // False at once for negative milliseconds; otherwise waits up to that long.
    bool tryLock(int milliseconds) override NEL_TRY_ACQUIRE(true);
    // Waits without limit.
    bool lock() override NEL_ACQUIRE();
    bool unlock() override NEL_RELEASE();

    // Position-taking forms used by the service; the position is ignored.
    bool lock(const char* file, int line) NEL_ACQUIRE();
    bool unlock(const char* file, int line) NEL_RELEASE();

private:
    // Bit 0 of the state: the semaphore is free. The bits above it count the
    // threads waiting on the condition variable.
    static constexpr unsigned kFree = 1;
    static constexpr unsigned kOneWaiter = 2;

    bool tryTake() noexcept
    {
        unsigned state = m_state.load();
        while (state & kFree) {
            if (m_state.compare_exchange_weak(state, state & ~kFree))
                return true;
        }
        return false;
    }

    // Uncontended lock and unlock touch only this one word, and an unlock
    // that finds no waiter touches nothing after it: the thread that takes
    // the semaphore next may destroy it at once.
    std::atomic<unsigned> m_state{kFree};
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// Writer-preferring reader/writer lock; every wait it makes on its own is
// bounded by 5000 ms, except the reader's release, which must always succeed.
class NEL_CAPABILITY("mutex") NelRWMutex {
public:
    static constexpr int kWaitMs = 5000;

    NelRWMutex();
    ~NelRWMutex();
    NelRWMutex(const NelRWMutex&) = delete;
    NelRWMutex& operator=(const NelRWMutex&) = delete;

    bool readLock() NEL_TRY_ACQUIRE_SHARED(true);
    bool readUnlock() NEL_RELEASE_SHARED();
    bool tryWriteLock(int milliseconds) NEL_TRY_ACQUIRE(true);
    bool writeLock() NEL_TRY_ACQUIRE(true);
    bool writeUnlock() NEL_RELEASE();

    bool readLock(const char*, int) NEL_TRY_ACQUIRE_SHARED(true) { return readLock(); }
    bool readUnlock(const char*, int) NEL_RELEASE_SHARED() { return readUnlock(); }
    bool writeLock(const char*, int) NEL_TRY_ACQUIRE(true) { return writeLock(); }
    bool writeUnlock(const char*, int) NEL_RELEASE() { return writeUnlock(); }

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
// operation releases it; held() says whether it was had. For the compiler's
// analysis the scope holds the lock: the caller returns at once when
// held() is false.
class NEL_SCOPED_CAPABILITY NelReadGuard {
public:
    explicit NelReadGuard(NelRWMutex& lock) NEL_ACQUIRE_SHARED(lock) : m_lock(lock), m_held(lock.readLock()) {}
    ~NelReadGuard() NEL_RELEASE()
    {
        if (m_held)
            m_lock.readUnlock();
    }
    NelReadGuard(const NelReadGuard&) = delete;
    NelReadGuard& operator=(const NelReadGuard&) = delete;
    bool held() const { return m_held; }

private:
    NelRWMutex& m_lock;
    bool m_held;
};

class NEL_SCOPED_CAPABILITY NelWriteGuard {
public:
    explicit NelWriteGuard(NelRWMutex& lock) NEL_ACQUIRE(lock) : m_lock(lock), m_held(lock.writeLock()) {}
    ~NelWriteGuard() NEL_RELEASE()
    {
        if (m_held)
            m_lock.writeUnlock();
    }
    NelWriteGuard(const NelWriteGuard&) = delete;
    NelWriteGuard& operator=(const NelWriteGuard&) = delete;
    bool held() const { return m_held; }

private:
    NelRWMutex& m_lock;
    bool m_held;
};
