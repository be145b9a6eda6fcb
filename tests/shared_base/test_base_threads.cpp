// Cases with several threads; they also run under the thread sanitizer.
#include "MirelDataStructure.h"
#include "MirelDebug.h"
#include "MirelMem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Every block belongs to one thread and is filled with one tag byte. A changed byte therefore
// means that blocks overlapped or that the pool wrote into memory still in use.
TEST(NelMemProcessPool, EightThreadStressEndsWithOneChunk)
{
    constexpr int kThreads = 8;
    constexpr int kSteps = 30000;
    // The service's sizes: container nodes, log items, command records.
    const uint32_t sizes[] = {8, 16, 24, 32, 40, 200, 2064};
    // The threads only count problems; the expectations are checked after the join.
    std::atomic<int> damaged{0};
    std::atomic<int> failed{0};
    std::atomic<size_t> peakChunks{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed for each thread repeats its choices in every run, although the
            // interleaving of the threads still varies.
            std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + 1u);
            struct Live {
                unsigned char* p;
                uint32_t n;
                unsigned char tag;
            };
            std::vector<Live> live;
            auto intact = [](const Live& l) {
                return std::all_of(l.p, l.p + l.n, [tag = l.tag](unsigned char c) { return c == tag; });
            };
            for (int step = 0; step < kSteps; ++step) {
                // Grow to a few thousand live blocks per thread, then drain.
                bool alloc = live.empty() || rng() % 100 < (step < kSteps / 2 ? 65u : 30u);
                if (alloc) {
                    uint32_t n = sizes[rng() % std::size(sizes)];
                    auto* p = static_cast<unsigned char*>(NelMemAlloc(n));
                    if (!p) {
                        ++failed;
                        continue;
                    }
                    // The upper four bits carry the thread and the lower four the step: thread 3
                    // at step 20 gives 48 + 4 = 52. The largest value is 127, so it fits a byte
                    // and no two threads share a tag.
                    auto tag = static_cast<unsigned char>(t * 16 + step % 16);
                    std::memset(p, tag, n);
                    live.push_back({p, n, tag});
                } else {
                    size_t i = rng() % live.size();
                    if (!intact(live[i]))
                        ++damaged;
                    NelMemFree(live[i].p);
                    // The order of live blocks does not matter, so the last one fills the gap
                    // instead of shifting the rest.
                    live[i] = live.back();
                    live.pop_back();
                }
                if (step % 1000 == 0) {
                    size_t now = NelMemChunkCount();
                    size_t peak = peakChunks.load();
                    // A failed exchange reloads peak with the current maximum, so the loop ends as
                    // soon as another thread has stored a value at least as high.
                    while (now > peak && !peakChunks.compare_exchange_weak(peak, now)) {
                    }
                }
            }
            // Blocks that survived the drain are checked and returned too; one left behind would
            // keep the pool from shrinking to a single free block.
            for (const Live& l : live) {
                if (!intact(l))
                    ++damaged;
                NelMemFree(l.p);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    // Without growth beyond the first chunk, the final count of one would prove nothing.
    EXPECT_GT(peakChunks.load(), 1u);
    // Small frees wait for a large request before they merge.
    NelMemFree(NelMemAlloc(NelMemBlock::kSmallMergeRequest));
    EXPECT_EQ(NelMemChunkCount(), 1u);
    bool ok = false;
    // The lambda captures nothing and hands its result back through ctx. The flag starts false, so
    // a callback that never ran fails the test as well.
    NelMemInspect([](const NelMemBlock& pool, void* ctx) {
        *static_cast<bool*>(ctx) = pool.Verify() && pool.GetFreeBlockCount() == 1 && pool.GetOversizedCount() == 0;
    }, &ok);
    EXPECT_TRUE(ok);
}

TEST(NelMemProcessPool, ContainersOfSeveralThreadsShareThePool)
{
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has containers of its own, which need no locking here; only the pool
            // that supplies their nodes is shared.
            NelMap<uint32_t, uint32_t> map;
            NelList<uint32_t> list;
            for (uint32_t i = 0; i < 5000; ++i) {
                // 7 and 5000 have no common factor, so the 5000 steps produce every key from 0 to
                // 4999 exactly once and no insert meets a duplicate.
                map.Insert(i * 7 % 5000, i);
                list.Insert(i);
                if (i % 3 == 0)
                    list.PopFront(nullptr);
            }
            for (uint32_t k = 0; k < 5000; k += 2)
                if (!map.Remove(k))
                    ++wrong;
            // Removing the even keys leaves 2500. The list lost a node at 0, 3, ... 4998, which is
            // 1667 times, so 3333 remain.
            if (map.GetCount() != 2500 || list.GetCount() != 5000 - 1667)
                ++wrong;
            (void)t;
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    // The containers died with their threads, so all nodes are back; the large request then makes
    // the small free blocks merge.
    NelMemFree(NelMemAlloc(NelMemBlock::kSmallMergeRequest));
    EXPECT_EQ(NelMemChunkCount(), 1u);
}

TEST(NelDebugPrint, LinesOfThreadsNeverInterleave)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // Capturing starts before the first thread and ends after the last join, so no line is missed.
    CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            std::string body(60, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                NelDebugPrint(1, "<%d:%s:%d>\n", t, body.c_str(), i);
        });
    for (auto& th : threads)
        th.join();
    std::string out = GetCapturedStdout();
    std::istringstream in(out);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // The shortest line has 66 characters: three for "<t:", 60 letters, a colon, one digit and
        // the closing bracket.
        ASSERT_GE(line.size(), 66u) << line;
        ASSERT_EQ(line.front(), '<');
        ASSERT_EQ(line.back(), '>');
        // One character is enough, as thread numbers stay below 8. The 60 letters start at index 3
        // and must all belong to that thread.
        int t = line[1] - '0';
        ASSERT_EQ(line.substr(3, 60), std::string(60, static_cast<char>('a' + t))) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}
