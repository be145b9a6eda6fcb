/*
 * Tests a process-wide queue of signals guarded by a read/write lock. Post appends a signal, and a
 * consumer lists the queue under the read lock, removes entries under the write lock and then
 * deletes them; ClearAll empties whatever is left. Either lock may fail to be had, so its result
 * has to be checked, and Post then returns false while ClearAll leaves the queue as it was.
 */
#include "MirelSignal.h"
#include "WaitHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<uint32_t> queuedCodes()
{
    std::vector<uint32_t> codes;
    EXPECT_TRUE(NelSignal::QueueLock().readLock());
    for (auto* n = NelSignal::nelSignalQueue().GetHead(); n; n = n->m_pNext)
        codes.push_back(n->m_val->m_nSigCode);
    NelSignal::QueueLock().readUnlock();
    return codes;
}

// The queue outlives each test, so it is emptied before and after; otherwise signals left by one
// test would turn up in the next.
class SignalQueue : public ::testing::Test {
protected:
    void SetUp() override { NelSignal::ClearAll(); }
    void TearDown() override
    {
        NelSignal::ClearAll();
        EXPECT_EQ(NelSignal::nelSignalQueue().GetCount(), 0u);
    }
};

}  // namespace

TEST(NelSignal, DataBufferOfTheGivenLength)
{
    struct Case {
        int asked;
        int kept;
    };
    // A length of -1 ends up as 0, and length 0 means a null m_pData, not an empty buffer.
    for (const Case& c : {Case{0, 0}, Case{20, 20}, Case{516, 516}, Case{-1, 0}}) {
        NelSignal s(2, c.asked);
        EXPECT_EQ(s.m_nSigCode, 2u);
        EXPECT_EQ(s.m_nDataLen, c.kept);
        EXPECT_EQ(s.m_pData == nullptr, c.kept == 0) << "length " << c.asked;
        for (int i = 0; i < s.m_nDataLen; ++i)
            s.m_pData[i] = static_cast<uint8_t>(i);  // the producer fills it
    }
}

TEST_F(SignalQueue, SignalsAreTakenInPostingOrder)
{
    for (uint32_t code : {1u, 0u, 2u, 2u, 1u})
        ASSERT_TRUE(NelSignal::Post(new NelSignal(code, 4)));
    EXPECT_EQ(queuedCodes(), (std::vector<uint32_t>{1, 0, 2, 2, 1}));
    EXPECT_FALSE(NelSignal::Post(nullptr));
    EXPECT_EQ(NelSignal::nelSignalQueue().GetCount(), 5u);
}

TEST_F(SignalQueue, ClearAllEmptiesTheQueueAndCanRunOnAnEmptyOne)
{
    NelSignal::ClearAll();
    EXPECT_EQ(NelSignal::nelSignalQueue().GetCount(), 0u);
    NelSignal::Post(new NelSignal(0, 0));
    NelSignal::Post(new NelSignal(1, 100));
    NelSignal::ClearAll();
    EXPECT_EQ(NelSignal::nelSignalQueue().GetCount(), 0u);
    EXPECT_EQ(NelSignal::nelSignalQueue().GetHead(), nullptr);
}

TEST_F(SignalQueue, ProducersOnManyThreadsLoseNothing)
{
    constexpr uint32_t kThreads = 8, kEach = 200;
    std::vector<std::thread> producers;
    for (uint32_t t = 0; t < kThreads; ++t)
        producers.emplace_back([t] {
            for (uint32_t i = 0; i < kEach; ++i)
                EXPECT_TRUE(NelSignal::Post(new NelSignal(t * 1000 + i, 8)));
        });
    // A consumer takes signals off meanwhile, as the signal parser does.
    std::atomic<uint32_t> taken{0};
    std::vector<uint32_t> lastOf(kThreads, 0);
    bool ordered = true;
    auto takeSome = [&] {
        std::vector<NelSignal*> mine;
        // The pointers stay valid after the read lock is released because only this thread removes
        // signals; the producers just append. If the lock is not had, mine stays empty and the
        // pass does nothing.
        if (NelSignal::QueueLock().readLock()) {
            for (auto* n = NelSignal::nelSignalQueue().GetHead(); n; n = n->m_pNext)
                mine.push_back(n->m_val);
            NelSignal::QueueLock().readUnlock();
        }
        if (mine.empty())
            return;
        ASSERT_TRUE(waits::until([] { return NelSignal::QueueLock().writeLock(); }));
        for (NelSignal* s : mine)
            EXPECT_TRUE(NelSignal::nelSignalQueue().Remove(s));
        NelSignal::QueueLock().writeUnlock();
        for (NelSignal* s : mine) {
            // Code 3005 is thread 3 with i = 5; adding 1 lets the initial 0 in lastOf mean that
            // nothing was taken yet.
            uint32_t t = s->m_nSigCode / 1000, i = s->m_nSigCode % 1000 + 1;
            ordered = ordered && i > lastOf[t];
            lastOf[t] = i;
            delete s;
            ++taken;
        }
    };
    // Half of the 1600 signals are taken while producers may still run; after the joins one last
    // pass has to find the rest.
    while (taken.load() < kThreads * kEach / 2)
        takeSome();
    for (auto& p : producers)
        p.join();
    takeSome();
    EXPECT_EQ(taken.load(), kThreads * kEach);
    EXPECT_TRUE(ordered);
}

TEST_F(SignalQueue, PostAndClearAllGiveUpWhenTheLockCannotBeHad)
{
    NelSignal::Post(new NelSignal(1, 0));
    ASSERT_TRUE(NelSignal::QueueLock().writeLock());
    std::atomic<bool> posted{true};
    // This one can live on the stack, since a refused signal stays with the caller: Post must
    // neither queue nor delete it.
    NelSignal refused(0, 0);
    std::thread poster([&] { posted = NelSignal::Post(&refused); });
    std::thread clearer([] { NelSignal::ClearAll(); });
    poster.join();
    clearer.join();
    NelSignal::QueueLock().writeUnlock();
    EXPECT_FALSE(posted.load());
    EXPECT_EQ(queuedCodes(), std::vector<uint32_t>{1});
}
