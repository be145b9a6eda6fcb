#include "MirelMem.h"

#include "MirelDebug.h"
#include "NelMutex.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

static_assert(alignof(std::max_align_t) >= NelMemBlock::kAlign, "heap blocks must be 16-byte aligned");

namespace {

constexpr uint64_t roundUp16(uint64_t n) { return (n + 15) & ~uint64_t{15}; }

char* bytes(NelBlockHeader* b) { return reinterpret_cast<char*>(b); }

}  // namespace

uint64_t NelMemBlock::BlockSize(const void* p)
{
    return p ? static_cast<const NelBlockHeader*>(p)[-1].size : 0;
}

NelMemBlock::NelMemBlock(uint32_t chunkSize)
    : m_size(chunkSize & ~(kAlign - 1)), m_pFirst(nullptr)
{
    if (m_size < kHeaderSize + kMinBlock)
        throw error_info("Initial block size is too small\n");
    m_quickLimit = std::min(m_size - kHeaderSize, kSmallMergeRequest - 1);
    m_chunks.reserve(4);
    void* mem = std::malloc(m_size);
    if (!mem)
        throw error_info("Init block failed\n");
    AddChunk({reinterpret_cast<uintptr_t>(mem), m_size, false});
    m_heapBytes = m_size;
    m_pFirst = static_cast<NelBlockHeader*>(mem);
    *m_pFirst = NelBlockHeader{nullptr, m_size - kHeaderSize, 0, 0, 1, 0};
    List(m_pFirst);
}

NelMemBlock::~NelMemBlock()
{
    for (const Chunk& c : m_chunks)
        std::free(reinterpret_cast<void*>(c.base));
}

// ---- free lists -------------------------------------------------------------

inline void NelMemBlock::List(NelBlockHeader* b)
{
    b->free = 1;
    b->mark = 0;
    FreeList& l = ListFor(b->size);
    FreeLinks* links = Links(b);
    links->prev = l.tail;
    links->next = nullptr;
    if (l.tail)
        Links(l.tail)->next = b;
    else
        l.head = b;
    l.tail = b;
    if (b->size < kExactLimit) {
        uint64_t i = b->size / kAlign;
        m_exactMap[i / 64] |= uint64_t{1} << (i % 64);
        m_exactWords |= uint64_t{1} << (i / 64);
    }
    ++m_freeCount;
}

inline void NelMemBlock::Unlist(NelBlockHeader* b)
{
    FreeList& l = ListFor(b->size);
    FreeLinks* links = Links(b);
    if (links->prev)
        Links(links->prev)->next = links->next;
    else
        l.head = links->next;
    if (links->next)
        Links(links->next)->prev = links->prev;
    else
        l.tail = links->prev;
    if (!l.head && b->size < kExactLimit) {
        uint64_t i = b->size / kAlign;
        if ((m_exactMap[i / 64] &= ~(uint64_t{1} << (i % 64))) == 0)
            m_exactWords &= ~(uint64_t{1} << (i / 64));
    }
    --m_freeCount;
}

// Best fit: the smallest free block that holds `need`, the earliest listed
// among equals. Sizes below 8192 are kept per exact size, so the first
// non-empty list from `need` upwards is that block's list; the two bitmaps
// find it without walking the empty lists.
NelBlockHeader* NelMemBlock::FindBestFit(uint64_t need)
{
    if (need < kExactLimit) {
        const uint64_t i = need / kAlign;
        const uint64_t w = i / 64;
        if (uint64_t bits = m_exactMap[w] & (~uint64_t{0} << (i % 64)))
            return m_exact[w * 64 + static_cast<uint64_t>(std::countr_zero(bits))].head;
        if (uint64_t words = m_exactWords & (~uint64_t{0} << (w + 1))) {
            const uint64_t w2 = static_cast<uint64_t>(std::countr_zero(words));
            return m_exact[w2 * 64 + static_cast<uint64_t>(std::countr_zero(m_exactMap[w2]))].head;
        }
    }
    NelBlockHeader* best = nullptr;
    uint64_t bestSurplus = 0;
    for (NelBlockHeader* b = m_large.head; b; b = Links(b)->next) {
        if (b->size < need)
            continue;
        uint64_t surplus = b->size - need;
        if (!best || surplus < bestSurplus) {
            best = b;
            bestSurplus = surplus;
            if (surplus == 0)
                break;
        }
    }
    return best;
}

// ---- chunks -----------------------------------------------------------------

void NelMemBlock::AddChunk(const Chunk& c)
{
    auto at = std::upper_bound(m_chunks.begin(), m_chunks.end(), c.base,
                               [](uintptr_t base, const Chunk& x) { return base < x.base; });
    m_chunks.insert(at, c);
}

void NelMemBlock::RemoveChunk(uintptr_t base)
{
    auto at = std::lower_bound(m_chunks.begin(), m_chunks.end(), base,
                               [](const Chunk& x, uintptr_t b) { return x.base < b; });
    if (at != m_chunks.end() && at->base == base) {
        m_heapBytes -= at->bytes;
        m_chunks.erase(at);
    }
    if (base == m_hotBase)
        ForgetHotChunk();
}

// The chunk or oversized block whose memory holds address p: its start c
// satisfies c < p < c + bytes, compared as integers.
const NelMemBlock::Chunk* NelMemBlock::FindChunk(uintptr_t p) const
{
    auto at = std::upper_bound(m_chunks.begin(), m_chunks.end(), p,
                               [](uintptr_t addr, const Chunk& x) { return addr < x.base; });
    if (at == m_chunks.begin())
        return nullptr;
    --at;
    return p > at->base && p - at->base < at->bytes ? &*at : nullptr;
}

NelBlockHeader* NelMemBlock::Grow()
{
    if (!MayTake(m_size))
        throw NelBadAlloc();
    try {
        m_chunks.reserve(m_chunks.size() + 1);
    } catch (const std::bad_alloc&) {
        throw NelBadAlloc();
    }
    void* mem = std::malloc(m_size);
    if (!mem)
        throw NelBadAlloc();
    AddChunk({reinterpret_cast<uintptr_t>(mem), m_size, false});
    m_heapBytes += m_size;
    auto* b = static_cast<NelBlockHeader*>(mem);
    *b = NelBlockHeader{nullptr, m_size - kHeaderSize, 0, 0, 1, 0};
    return b;
}

// ---- allocation -------------------------------------------------------------

void NelMemBlock::Split(NelBlockHeader* b, uint64_t need)
{
    if (b->size < need + kHeaderSize + kMinBlock)
        return;  // the remainder could not hold a block: hand it out whole
    auto* newblk = reinterpret_cast<NelBlockHeader*>(bytes(b) + kHeaderSize + need);
    *newblk = NelBlockHeader{b, static_cast<uint32_t>(b->size - need - kHeaderSize), 0, 0, b->last, 0};
    b->last = 0;
    b->size = static_cast<uint32_t>(need);
    if (NelBlockHeader* after = Next(newblk))
        after->prev = newblk;
    NEL_ASSERT((b->size < m_size) && (newblk->size < m_size));
    List(newblk);
}

void* NelMemBlock::Alloc(uint32_t n)
{
    if (n - 1u < m_quickLimit) {
        // The common small request: below the size that merges the small
        // classes first, and served from a chunk. A block of exactly the
        // rounded size is the best fit and leaves nothing to split off.
        const uint64_t need = roundUp16(n);
        if (NelBlockHeader* b = m_exact[need / kAlign].head) {
            Unlist(b);
            b->free = 0;
            return b + 1;
        }
        return Carve(need);
    }
    if (n == 0)
        return nullptr;
    if (n > m_size - kHeaderSize)
        return AllocOversized(n);
    if (n >= kSmallMergeRequest)
        MergeSmallClasses();
    return Carve(roundUp16(n));
}

// The best fitting free block, or a new chunk, cut down to `need` bytes.
void* NelMemBlock::Carve(uint64_t need)
{
    NelBlockHeader* b = FindBestFit(need);
    if (b) {
        Unlist(b);
        b->free = 0;
    } else {
        b = Grow();
    }
    Split(b, need);
    return b + 1;
}

// Oversized: a heap block of its own that keeps the real size.
void* NelMemBlock::AllocOversized(uint32_t n)
{
    uint64_t total = uint64_t{n} + kHeaderSize;
    if (!MayTake(total))
        throw NelBadAlloc();
    try {
        m_chunks.reserve(m_chunks.size() + 1);
    } catch (const std::bad_alloc&) {
        throw NelBadAlloc();
    }
    void* mem = std::malloc(total);
    if (!mem)
        throw NelBadAlloc();
    AddChunk({reinterpret_cast<uintptr_t>(mem), total, true});
    m_heapBytes += total;
    auto* b = static_cast<NelBlockHeader*>(mem);
    *b = NelBlockHeader{nullptr, n, 0, 0, 1, 0};
    return b + 1;
}

// ---- freeing and merging ----------------------------------------------------

void NelMemBlock::Free(void* p)
{
    const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    uintptr_t base = m_hotBase;
    uint64_t bytes = m_hotBytes;
    if (addr - base - 1 >= bytes - 1) {
        // Not inside the chunk of the last free (nor null): look it up.
        if (!p)
            return;
        const Chunk* c = FindChunk(addr);
        if (!c)
            return;
        if (c->oversized) {
            if (addr != c->base + kHeaderSize)
                return;  // inside an oversized block, not its start
            base = c->base;
            RemoveChunk(base);
            std::free(reinterpret_cast<void*>(base));
            return;
        }
        base = m_hotBase = c->base;
        bytes = m_hotBytes = c->bytes;
    }
    NelBlockHeader* b = static_cast<NelBlockHeader*>(p) - 1;
    // A pool block starts on a 16-byte step behind the chunk's start, leaves
    // room for its header and ends inside the chunk.
    const uint64_t offset = addr - base;
    if (offset % kAlign != 0 || offset < kHeaderSize || offset > bytes - kMinBlock)
        return;
    bool fits = b->size >= kMinBlock && b->size <= bytes - offset;
    NEL_ASSERT(fits);
    if (!fits)
        return;
    NEL_ASSERT(b->free == 0);
    if (b->free != 0)
        return;
    if (b->size >= kMergeOnFree) {
        NelBlockHeader* next = Next(b);
        if ((b->prev && b->prev->free) || (next && next->free)) {
            b->free = 1;
            if (NelBlockHeader* head = MergeRun(b, false)) {
                FinishMerged(head);
                return;
            }
            b->free = 0;
        }
    }
    List(b);
}

// Joins the free block b with the free blocks directly in front of and behind
// it (bListed: whether b itself is on a free list). Returns the first block of
// the run, which then spans the whole run and is on no list, or null when b
// has no free neighbour. Every block of the run is marked.
NelBlockHeader* NelMemBlock::MergeRun(NelBlockHeader* b, bool bListed)
{
    NelBlockHeader* start = b;
    while (start->prev && start->prev->free) {
        NelBlockHeader* prev = start->prev;
        intptr_t delta = reinterpret_cast<intptr_t>(start) - reinterpret_cast<intptr_t>(prev);
        NEL_ASSERT(delta > 0);
        if (delta <= 0)
            break;
        start = prev;
    }
    NelBlockHeader* end = b;
    for (NelBlockHeader* next = Next(end); next && next->free; next = Next(end)) {
        intptr_t delta = reinterpret_cast<intptr_t>(next) - reinterpret_cast<intptr_t>(end);
        NEL_ASSERT(delta > 0);
        if (delta <= 0)
            break;
        end = next;
    }
    if (start == end)
        return nullptr;
    char* endOfRun = bytes(end) + kHeaderSize + end->size;
    bool last = end->last;
    for (NelBlockHeader* x = start;;) {
        NelBlockHeader* next = Next(x);
        if (x != b || bListed)
            Unlist(x);
        x->mark = 1;
        if (x == end)
            break;
        x = next;
    }
    start->size = static_cast<uint32_t>(endOfRun - bytes(start)) - kHeaderSize;
    start->last = last;
    if (NelBlockHeader* after = Next(start))
        after->prev = start;
    return start;
}

// A merged block that covers a whole later chunk goes back to the heap; any
// other merged block is listed as free again.
void NelMemBlock::FinishMerged(NelBlockHeader* head)
{
    head->mark = 0;
    if (head->size == m_size - kHeaderSize && head != m_pFirst) {
        uintptr_t base = reinterpret_cast<uintptr_t>(head);
        RemoveChunk(base);
        std::free(head);
        return;
    }
    List(head);
}

// Merges every listed block of sizes [fromSize, toSize) with its neighbours.
void NelMemBlock::MergeListed(uint64_t fromSize, uint64_t toSize)
{
    m_scratch.clear();
    m_merged.clear();
    try {
        for (uint64_t s = fromSize; s < toSize; s += kAlign)
            for (NelBlockHeader* b = ListFor(s).head; b; b = Links(b)->next)
                m_scratch.push_back(b);
        m_merged.reserve(m_scratch.size());
    } catch (const std::bad_alloc&) {
        return;  // no room to plan the merge: leave the blocks as they are
    }
    for (NelBlockHeader* b : m_scratch) {
        if (b->mark)
            continue;  // taken by an earlier run
        if (NelBlockHeader* head = MergeRun(b, true))
            m_merged.push_back(head);
    }
    for (NelBlockHeader* head : m_merged)
        FinishMerged(head);
    m_scratch.clear();
    m_merged.clear();
}

void NelMemBlock::MergeSmallClasses()
{
    // Classes 0 and 1 (below 16 bytes) never hold a block; class 2 is 16..31
    // bytes, class 3 is 32..63 bytes.
    MergeListed(kMinBlock, 32);
    MergeListed(32, 64);
}

// ---- diagnostics ------------------------------------------------------------

size_t NelMemBlock::GetChunkCount() const
{
    return static_cast<size_t>(
        std::count_if(m_chunks.begin(), m_chunks.end(), [](const Chunk& c) { return !c.oversized; }));
}

size_t NelMemBlock::GetOversizedCount() const { return m_chunks.size() - GetChunkCount(); }

size_t NelMemBlock::GetFreeBlockCount() const { return m_freeCount; }

bool NelMemBlock::Verify() const
{
    bool ok = true;
    size_t freeInChunks = 0;
    for (const Chunk& c : m_chunks) {
        if (c.oversized)
            continue;
        auto* b = reinterpret_cast<NelBlockHeader*>(c.base);
        NelBlockHeader* prev = nullptr;
        uint64_t walked = 0;
        for (;;) {
            bool headerOk = b->prev == prev && b->size >= kMinBlock && b->size % kAlign == 0 &&
                            b->mark == 0 && walked + kHeaderSize + b->size <= c.bytes;
            NEL_ASSERT(headerOk);
            if (!headerOk)
                return false;
            walked += kHeaderSize + b->size;
            if (b->free)
                ++freeInChunks;
            if (b->last)
                break;
            prev = b;
            b = reinterpret_cast<NelBlockHeader*>(reinterpret_cast<char*>(b + 1) + b->size);
        }
        bool covered = walked == c.bytes;
        NEL_ASSERT(covered);
        ok = ok && covered;
    }
    size_t listed = 0;
    auto checkList = [&](const FreeList& l, uint64_t lo, uint64_t hi) {
        NelBlockHeader* prev = nullptr;
        for (NelBlockHeader* b = l.head; b; b = Links(b)->next) {
            bool entryOk = b->free == 1 && b->size >= lo && b->size < hi && Links(b)->prev == prev;
            NEL_ASSERT(entryOk);
            ok = ok && entryOk;
            prev = b;
            ++listed;
        }
        bool tailOk = l.tail == prev;
        NEL_ASSERT(tailOk);
        ok = ok && tailOk;
    };
    for (uint32_t i = 0; i < kExactLists; ++i) {
        checkList(m_exact[i], uint64_t{i} * kAlign, uint64_t{i} * kAlign + 1);
        bool bit = (m_exactMap[i / 64] >> (i % 64)) & 1;
        bool word = (m_exactWords >> (i / 64)) & 1;
        bool mapOk = bit == (m_exact[i].head != nullptr) && word == (m_exactMap[i / 64] != 0);
        NEL_ASSERT(mapOk);
        ok = ok && mapOk;
    }
    checkList(m_large, kExactLimit, UINT64_MAX);
    bool countsOk = listed == m_freeCount && listed == freeInChunks;
    NEL_ASSERT(countsOk);
    return ok && countsOk;
}

// ---- the process-wide pool --------------------------------------------------

namespace {

struct ProcessPool {
    NelMutex lock;
    NelMemBlock pool{0x100000};
};

// Built on first use and never destroyed: threads still running at exit keep
// a valid pool.
ProcessPool& processPool()
{
    static ProcessPool* p = new ProcessPool;
    return *p;
}

}  // namespace

void* NelMemAlloc(uint32_t n)
{
    ProcessPool& pp = processPool();
    pp.lock.lock();
    void* p;
    try {
        p = pp.pool.Alloc(n);
    } catch (const std::bad_alloc&) {
        p = nullptr;
    }
    pp.lock.unlock();
    return p;
}

void NelMemFree(void* p)
{
    if (!p)
        return;
    ProcessPool& pp = processPool();
    pp.lock.lock();
    pp.pool.Free(p);
    pp.lock.unlock();
}

void NelMemSetHeapLimit(uint64_t bytes)
{
    ProcessPool& pp = processPool();
    pp.lock.lock();
    pp.pool.SetHeapLimit(bytes);
    pp.lock.unlock();
}

size_t NelMemChunkCount()
{
    ProcessPool& pp = processPool();
    pp.lock.lock();
    size_t n = pp.pool.GetChunkCount();
    pp.lock.unlock();
    return n;
}

void NelMemInspect(void (*f)(const NelMemBlock&, void*), void* context)
{
    ProcessPool& pp = processPool();
    pp.lock.lock();
    f(pp.pool, context);
    pp.lock.unlock();
}
