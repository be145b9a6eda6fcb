#include "NelMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {
template <class F>
long long elapsedMs(F&& f)
{
    auto t0 = steady_clock::now();
    f();
    return duration_cast<milliseconds>(steady_clock::now() - t0).count();
}
}  // namespace

TEST(NelMutex, FreeAfterConstructionAndBinary)
{
    NelMutex m;
    EXPECT_TRUE(m.tryLock(0));
    EXPECT_FALSE(m.tryLock(0));
    EXPECT_TRUE(m.unlock());
    EXPECT_TRUE(m.tryLock(0));
}

TEST(NelMutex, NegativeTimeoutFailsAtOnceEvenWhenFree)
{
    NelMutex m;
    EXPECT_LT(elapsedMs([&] { EXPECT_FALSE(m.tryLock(-1)); }), 50);
    EXPECT_TRUE(m.tryLock(0));  // still free
}

TEST(NelMutex, UnlockOfFreeMutexDoesNotCount)
{
    NelMutex m;
    m.unlock();
    m.unlock();
    EXPECT_TRUE(m.tryLock(0));
    EXPECT_FALSE(m.tryLock(0));
}

TEST(NelMutex, TimedWaitWaitsItsTime)
{
    NelMutex m;
    ASSERT_TRUE(m.lock());
    auto ms = elapsedMs([&] { EXPECT_FALSE(m.tryLock(150)); });
    EXPECT_GE(ms, 140);
}

TEST(NelMutex, AnyThreadMayRelease)
{
    NelMutex m;
    ASSERT_TRUE(m.lock());
    std::thread t([&] { m.unlock(); });
    EXPECT_TRUE(m.tryLock(2000));
    t.join();
}

TEST(NelRWMutex, ReadersShareWriterExcludes)
{
    NelRWMutex rw;
    ASSERT_TRUE(rw.readLock());
    ASSERT_TRUE(rw.readLock());
    EXPECT_EQ(rw.readerCount(), 2);
    EXPECT_FALSE(rw.tryWriteLock(50));
    // The failed writer gave the gate back: readers still get in.
    ASSERT_TRUE(rw.readLock());
    rw.readUnlock();
    rw.readUnlock();
    rw.readUnlock();
    EXPECT_EQ(rw.readerCount(), 0);
    EXPECT_TRUE(rw.tryWriteLock(0));
    rw.writeUnlock();
}

TEST(NelRWMutex, WriterIsPreferredOverLaterReaders)
{
    NelRWMutex rw;
    ASSERT_TRUE(rw.readLock());
    std::atomic<bool> writerIn{false}, lateReaderIn{false}, sawWriter{false};

    std::thread writer([&] {
        ASSERT_TRUE(rw.writeLock());
        writerIn = true;
        std::this_thread::sleep_for(100ms);
        writerIn = false;
        rw.writeUnlock();
    });
    std::this_thread::sleep_for(100ms);  // the writer now holds the gate
    std::thread lateReader([&] {
        ASSERT_TRUE(rw.readLock());
        sawWriter = writerIn.load();
        lateReaderIn = true;
        rw.readUnlock();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(lateReaderIn.load()) << "a reader arriving after a waiting writer must wait at the gate";
    rw.readUnlock();  // the last early reader lets the writer in
    writer.join();
    lateReader.join();
    EXPECT_TRUE(lateReaderIn.load());
    EXPECT_FALSE(sawWriter.load()) << "reader and writer inside together";
}

TEST(NelRWMutex, WriteLockTimesOutAfterFiveSecondsAndFreesGate)
{
    NelRWMutex rw;
    ASSERT_TRUE(rw.readLock());
    auto ms = elapsedMs([&] { EXPECT_FALSE(rw.writeLock()); });
    EXPECT_GE(ms, 4900);
    EXPECT_TRUE(rw.readLock());  // gate free again
    rw.readUnlock();
    rw.readUnlock();
}

TEST(NelRWMutex, ReadUnlockNeverGivesUp)
{
    // A reader's release must always lower the count, or every later writer
    // would be locked out for good.
    NelRWMutex rw;
    ASSERT_TRUE(rw.readLock());
    std::thread t([&] { EXPECT_TRUE(rw.readUnlock()); });
    t.join();
    EXPECT_EQ(rw.readerCount(), 0);
    EXPECT_TRUE(rw.tryWriteLock(0));
    rw.writeUnlock();
}

TEST(NelRWMutex, TimeoutHookCalledOnReaderTimeout)
{
    static std::atomic<int> calls{0};
    NelLockSetTimeoutHook([] { ++calls; });
    NelRWMutex rw;
    ASSERT_TRUE(rw.writeLock());
    EXPECT_FALSE(rw.readLock());
    EXPECT_EQ(calls.load(), 1);
    rw.writeUnlock();
    NelLockSetTimeoutHook(nullptr);
}

TEST(NelMutex, ExcludesUnderContentionAndLosesNoWakeUp)
{
    NelMutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                if (t % 2 == 0)
                    ASSERT_TRUE(m.lock());
                else
                    ASSERT_TRUE(m.tryLock(10000));
                ++counter;
                m.unlock();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 8L * 20000);
}

// A lock that another thread frees as soon as it has taken it and let go
// (a registry entry deleted after a last lock and unlock): the unlock that
// let it go must not touch the object any more after the release.
TEST(NelMutexLifetime, ObjectMayGoAsSoonAsTheNextOwnerUnlocks)
{
    for (int i = 0; i < 2000; ++i) {
        auto* m = new NelMutex;
        ASSERT_TRUE(m->lock());
        std::atomic<bool> go{false};
        std::thread releaser([&] {
            while (!go.load()) {
            }
            m->unlock();
        });
        go = true;
        ASSERT_TRUE(m->lock());
        m->unlock();
        delete m;  // the releaser may still be inside its unlock
        releaser.join();
    }
}
