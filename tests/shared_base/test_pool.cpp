#include "MirelMem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr uint32_t kChunk = 0x100000;
constexpr uint32_t kLargest = kChunk - NelMemBlock::kHeaderSize;  // 1048560

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A request that makes the pool merge its small classes; freeing it again
// leaves every fully free later chunk returned to the heap.
void compact(NelMemBlock& pool)
{
    void* p = pool.Alloc(NelMemBlock::kSmallMergeRequest);
    pool.Free(p);
}

}  // namespace

TEST(NelMemBlock, RefusesChunkWithoutRoomForABlock)
{
    for (uint32_t size : {0u, 16u, 31u}) {
        try {
            NelMemBlock pool(size);
            FAIL() << "chunk size " << size << " accepted";
        } catch (const NelMemBlock::error_info& e) {
            EXPECT_STREQ(e.what(), "Initial block size is too small\n");
        }
    }
    NelMemBlock smallest(32);
    void* p = smallest.Alloc(16);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(smallest.GetChunkCount(), 1u);
}

TEST(NelMemBlock, ZeroBytesGiveNull)
{
    NelMemBlock pool(kChunk);
    EXPECT_EQ(pool.Alloc(0), nullptr);
    EXPECT_EQ(pool.GetFreeBlockCount(), 1u);
}

TEST(NelMemBlock, BlocksAreAlignedAndRoundedToSixteen)
{
    NelMemBlock pool(kChunk);
    struct Case {
        uint32_t n;
        uint64_t size;
    };
    const Case cases[] = {{1, 16}, {8, 16}, {16, 16}, {17, 32}, {40, 48}, {200, 208}, {2048, 2048}, {2055, 2064}};
    std::vector<void*> live;
    for (const Case& c : cases) {
        void* p = pool.Alloc(c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(addr(p) % 16, 0u) << c.n;
        EXPECT_EQ(NelMemBlock::BlockSize(p), c.size) << c.n;
        live.push_back(p);
    }
    // Consecutive blocks of a fresh chunk follow each other header by header.
    EXPECT_EQ(addr(live[1]) - addr(live[0]), 16u + 16u);
    for (void* p : live)
        pool.Free(p);
    EXPECT_TRUE(pool.Verify());
}

TEST(NelMemBlock, LargestInChunkRequestAndOversizedBlocks)
{
    NelMemBlock pool(kChunk);
    EXPECT_EQ(pool.GetLargestInChunkRequest(), kLargest);

    void* whole = pool.Alloc(kLargest);  // the whole first chunk
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    EXPECT_EQ(pool.GetOversizedCount(), 0u);
    EXPECT_EQ(NelMemBlock::BlockSize(whole), kLargest);

    void* over = pool.Alloc(kLargest + 1);
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    EXPECT_EQ(pool.GetOversizedCount(), 1u);
    EXPECT_EQ(NelMemBlock::BlockSize(over), kLargest + 1);
    std::memset(over, 0xAB, kLargest + 1);
    pool.Free(over);
    EXPECT_EQ(pool.GetOversizedCount(), 0u);
    EXPECT_EQ(pool.GetHeapBytes(), kChunk);

    pool.Free(whole);
    EXPECT_TRUE(pool.Verify());
    EXPECT_EQ(pool.GetFreeBlockCount(), 1u);
}

TEST(NelMemBlock, OversizedRequestKeepsItsRealSize)
{
    // 2^26 bytes and more do not fit a 26-bit size field; the pool keeps them whole.
    NelMemBlock pool(4096);
    const uint32_t n = (1u << 26) + 5;
    auto* p = static_cast<unsigned char*>(pool.Alloc(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(NelMemBlock::BlockSize(p), n);
    p[0] = 1;
    p[n - 1] = 2;
    // Small blocks go on being served from the chunk, not from the oversized block.
    void* small = pool.Alloc(32);
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(addr(small) < addr(p) || addr(small) >= addr(p) + n);
    pool.Free(p);
    EXPECT_EQ(pool.GetOversizedCount(), 0u);
    pool.Free(small);
    EXPECT_TRUE(pool.Verify());
}

TEST(NelMemBlock, FreedHalvesOfSplitChunkJoinAndLaterChunkGoesBack)
{
    NelMemBlock pool(kChunk);
    void* first = pool.Alloc(kLargest);  // occupies the first chunk
    void* a = pool.Alloc(100000);        // a second chunk, split in two
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool.GetChunkCount(), 2u);
    EXPECT_EQ(pool.GetFreeBlockCount(), 1u);  // the remainder
    pool.Free(a);
    EXPECT_EQ(pool.GetChunkCount(), 1u) << "a later chunk that is whole again goes back to the heap";
    EXPECT_EQ(pool.GetHeapBytes(), kChunk);

    // The first chunk is kept even when it is whole again.
    pool.Free(first);
    void* b = pool.Alloc(500000);
    void* c = pool.Alloc(500000);
    pool.Free(b);
    pool.Free(c);
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    EXPECT_EQ(pool.GetFreeBlockCount(), 1u);
    void* again = pool.Alloc(kLargest);
    EXPECT_EQ(addr(again), addr(first));
    EXPECT_TRUE(pool.Verify());
}

TEST(NelMemBlock, SplitRemainderTooSmallIsHandedOutWhole)
{
    NelMemBlock pool(kChunk);
    void* guardFront = pool.Alloc(64);
    void* big = pool.Alloc(96);
    void* guardBack = pool.Alloc(64);
    pool.Free(big);  // a free 96-byte block between two live ones
    struct Case {
        uint32_t n;
        uint64_t size;
    };
    // 80 leaves 16 bytes behind: room for a header only, so the block goes whole.
    // 64 leaves 32: a 16-byte block is split off.
    for (const Case& c : {Case{80, 96}, Case{64, 64}}) {
        void* p = pool.Alloc(c.n);
        EXPECT_EQ(addr(p), addr(big)) << c.n;
        EXPECT_EQ(NelMemBlock::BlockSize(p), c.size) << c.n;
        pool.Free(p);
        compact(pool);
    }
    pool.Free(guardFront);
    pool.Free(guardBack);
    EXPECT_TRUE(pool.Verify());
}

TEST(NelMemBlock, BestFitPicksSmallestFittingBlockEarliestFirst)
{
    NelMemBlock pool(kChunk);
    // Free blocks of 96, 64, 128 and 64 bytes, each walled in by a live block.
    std::vector<void*> walls;
    auto holeOf = [&](uint32_t size) {
        void* h = pool.Alloc(size);
        walls.push_back(pool.Alloc(16));
        return h;
    };
    void* h96 = holeOf(96);
    void* h64a = holeOf(64);
    void* h128 = holeOf(128);
    void* h64b = holeOf(64);
    for (void* h : {h96, h64a, h128, h64b})
        pool.Free(h);

    EXPECT_EQ(pool.Alloc(50), h64a) << "smallest fit, first listed of equals";
    EXPECT_EQ(pool.Alloc(64), h64b) << "exact fit";
    EXPECT_EQ(pool.Alloc(70), h96) << "the smallest block that holds the request";
    EXPECT_EQ(pool.Alloc(128), h128);
    EXPECT_TRUE(pool.Verify());
}

TEST(NelMemBlock, ChunksLargerThanOneMebibyteAreCarvedUp)
{
    // A free block far larger than the request is still a fit: a pool of
    // 4 MiB chunks serves many small requests from its first chunk instead
    // of growing a chunk for each.
    NelMemBlock pool(4 * kChunk);
    std::vector<void*> live;
    for (int i = 0; i < 1000; ++i)
        live.push_back(pool.Alloc(100));
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    EXPECT_EQ(pool.GetHeapBytes(), 4 * uint64_t{kChunk});
    for (void* p : live)
        pool.Free(p);
    EXPECT_EQ(pool.GetFreeBlockCount(), 1u);
    EXPECT_TRUE(pool.Verify());
}

TEST(NelMemBlock, SmallFreesWaitForLargeRequestToMerge)
{
    NelMemBlock pool(kChunk);
    void* first = pool.Alloc(kLargest);
    // A second chunk cut entirely into 48-byte blocks.
    std::vector<void*> small;
    const size_t perChunk = kChunk / 64;
    for (size_t i = 0; i < perChunk; ++i)
        small.push_back(pool.Alloc(48));
    EXPECT_EQ(pool.GetChunkCount(), 2u);
    for (void* p : small)
        pool.Free(p);
    EXPECT_EQ(pool.GetChunkCount(), 2u) << "frees below 64 bytes are not merged at once";
    EXPECT_EQ(pool.GetFreeBlockCount(), perChunk);

    // Just below the trigger: nothing merges, a third chunk serves it and
    // goes back when the request is freed.
    void* big = pool.Alloc(NelMemBlock::kSmallMergeRequest - 1);
    EXPECT_EQ(pool.GetChunkCount(), 3u);
    pool.Free(big);
    EXPECT_EQ(pool.GetChunkCount(), 2u);
    pool.Free(first);
    compact(pool);
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    EXPECT_EQ(pool.GetFreeBlockCount(), 1u);
    EXPECT_TRUE(pool.Verify());
}

TEST(NelMemBlock, DoubleFreeReportsAndChangesNothing)
{
    NelMemBlock pool(kChunk);
    void* p = pool.Alloc(100);
    void* q = pool.Alloc(100);
    pool.Free(p);
    size_t freeBlocks = pool.GetFreeBlockCount();
    CaptureStdout();
    pool.Free(p);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Assersion [b->free == 0] failed"), std::string::npos) << out;
    EXPECT_EQ(pool.GetFreeBlockCount(), freeBlocks);
    EXPECT_TRUE(pool.Verify());
    pool.Free(q);
}

TEST(NelMemBlock, IgnoresPointersItDoesNotOwn)
{
    NelMemBlock pool(kChunk);
    // Fill the chunk so that its last block ends exactly at the chunk's end.
    void* head = pool.Alloc(64);
    void* tail = pool.Alloc(kLargest - 64 - 16);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(pool.GetFreeBlockCount(), 0u);
    const uintptr_t chunkStart = addr(head) - 16;
    const uintptr_t onePast = chunkStart + kChunk;
    EXPECT_EQ(addr(tail) + NelMemBlock::BlockSize(tail), onePast);

    int onStack = 0;
    void* fromHeap = std::malloc(64);
    NelMemBlock other(kChunk);
    void* otherBlock = other.Alloc(64);
    const void* foreign[] = {
        nullptr,
        &onStack,
        fromHeap,
        otherBlock,
        reinterpret_cast<void*>(onePast),        // one past the chunk
        reinterpret_cast<void*>(chunkStart),     // the chunk's own first byte
        reinterpret_cast<void*>(addr(head) + 8), // not on a block boundary
    };
    CaptureStdout();
    for (const void* p : foreign)
        pool.Free(const_cast<void*>(p));
    GetCapturedStdout();
    EXPECT_EQ(pool.GetFreeBlockCount(), 0u);
    EXPECT_TRUE(pool.Verify());
    EXPECT_EQ(other.GetFreeBlockCount(), 1u);
    std::free(fromHeap);

    pool.Free(tail);
    pool.Free(head);
    EXPECT_EQ(pool.GetFreeBlockCount(), 1u);
}

TEST(NelMemBlock, HeapExhaustionFailsOneRequestAndKeepsLiveBlocks)
{
    NelMemBlock pool(kChunk);
    pool.SetHeapLimit(2 * uint64_t{kChunk});
    std::vector<std::pair<unsigned char*, unsigned char>> live;
    bool failed = false;
    for (int i = 0; i < 100000 && !failed; ++i) {
        try {
            auto* p = static_cast<unsigned char*>(pool.Alloc(2048));
            auto tag = static_cast<unsigned char>(i);
            std::memset(p, tag, 2048);
            live.emplace_back(p, tag);
        } catch (const std::bad_alloc& e) {
            EXPECT_STREQ(e.what(), "bad allocation");
            failed = true;
        }
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(pool.GetChunkCount(), 2u);
    EXPECT_THROW(pool.Alloc(kLargest + 1), NelBadAlloc);  // oversized beyond the cap
    EXPECT_TRUE(pool.Verify());
    for (auto& [p, tag] : live)
        ASSERT_TRUE(std::all_of(p, p + 2048, [t = tag](unsigned char c) { return c == t; }));

    // Freed room serves the next request without growing.
    pool.Free(live.back().first);
    live.pop_back();
    void* p = pool.Alloc(2048);
    EXPECT_NE(p, nullptr);
    live.emplace_back(static_cast<unsigned char*>(p), 0);
    for (auto& [q, tag] : live)
        pool.Free(q);
    compact(pool);
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    EXPECT_TRUE(pool.Verify());
}

TEST(NelMemBlock, RandomWorkloadKeepsBlocksApartAndReturnsChunks)
{
    NelMemBlock pool(64 * 1024);  // small chunks so that the pool grows and shrinks often
    std::mt19937 rng(12345);
    const uint32_t sizes[] = {8, 16, 24, 40, 64, 200, 512, 2048, 9000, 70000};
    struct Live {
        unsigned char* p;
        uint32_t n;
        unsigned char tag;
    };
    std::vector<Live> live;
    size_t maxChunks = 1;
    auto intact = [](const Live& l) {
        return std::all_of(l.p, l.p + l.n, [t = l.tag](unsigned char c) { return c == t; });
    };
    for (int step = 0; step < 40000; ++step) {
        bool alloc = live.empty() || rng() % 100 < (step < 20000 ? 60u : 35u);
        if (alloc) {
            uint32_t n = sizes[rng() % std::size(sizes)] + rng() % 16;
            auto* p = static_cast<unsigned char*>(pool.Alloc(n));
            ASSERT_NE(p, nullptr);
            auto tag = static_cast<unsigned char>(rng());
            std::memset(p, tag, n);
            live.push_back({p, n, tag});
        } else {
            size_t i = rng() % live.size();
            ASSERT_TRUE(intact(live[i])) << "block overwritten at step " << step;
            pool.Free(live[i].p);
            live[i] = live.back();
            live.pop_back();
        }
        maxChunks = std::max(maxChunks, pool.GetChunkCount());
        if (step % 4000 == 0) {
            ASSERT_TRUE(pool.Verify()) << step;
        }
    }
    for (const Live& l : live) {
        ASSERT_TRUE(intact(l));
        pool.Free(l.p);
    }
    EXPECT_GT(maxChunks, 3u);
    compact(pool);
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    EXPECT_EQ(pool.GetOversizedCount(), 0u);
    EXPECT_EQ(pool.GetFreeBlockCount(), 1u);
    EXPECT_TRUE(pool.Verify());
}

TEST(NelMemProcessPool, AllocFreeAndExhaustion)
{
    EXPECT_EQ(NelMemAlloc(0), nullptr);
    NelMemFree(nullptr);
    int onStack = 0;
    NelMemFree(&onStack);

    // With no room to grow, NelMemAlloc answers null instead of throwing.
    NelMemSetHeapLimit(1);
    std::vector<void*> held;
    for (;;) {
        void* p = NelMemAlloc(4096);
        if (!p)
            break;
        held.push_back(p);
    }
    EXPECT_EQ(NelMemAlloc(kLargest + 1), nullptr);
    EXPECT_EQ(NelMemChunkCount(), 1u);
    NelMemSetHeapLimit(0);
    void* more = NelMemAlloc(4096);
    EXPECT_NE(more, nullptr);
    held.push_back(more);
    for (void* p : held)
        NelMemFree(p);
    NelMemFree(NelMemAlloc(NelMemBlock::kSmallMergeRequest));
    EXPECT_EQ(NelMemChunkCount(), 1u);
}

TEST(NelMemProcessPool, NewAndDeleteBuildObjectsInThePool)
{
    struct Base {
        virtual ~Base() = default;
        int a = 1;
    };
    struct Other {
        virtual ~Other() = default;
        long b = 2;
    };
    struct Derived : Base, Other {
        explicit Derived(std::string t) : text(std::move(t)) {}
        std::string text;
    };
    Derived* d = NelMemNew<Derived>("record");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->text, "record");
    // Deleting through the second base still gives the whole block back.
    Other* o = d;
    ASSERT_NE(static_cast<void*>(o), static_cast<void*>(d));
    NelMemDelete(o);
    bool ok = false;
    NelMemInspect([](const NelMemBlock& pool, void* ctx) { *static_cast<bool*>(ctx) = pool.Verify(); }, &ok);
    EXPECT_TRUE(ok);
    void* again = NelMemAlloc(sizeof(Derived));
    EXPECT_EQ(again, static_cast<void*>(d));
    NelMemFree(again);
}
