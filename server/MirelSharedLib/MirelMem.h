// Pool allocator of the foundation library.
//
// `NelMemBlock` carves blocks out of large heap chunks. Every block carries a
// 16-byte header and a usable size that is a multiple of 16, so every block a
// caller receives is 16-byte aligned. Free blocks sit in size-class lists;
// an allocation takes the best fitting free block of the first class that can
// serve it, splits off what it does not need and gives neighbours back
// together when they are freed. Requests larger than a chunk can hold go to
// the heap on their own ("oversized" blocks).
//
// The process-wide pool behind NelMemAlloc/NelMemFree uses 1 MiB chunks and is
// guarded by its own lock; a NelMemBlock on its own takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Header in front of every block; the caller's memory starts right behind it.
// The blocks of one chunk follow each other without gaps, so the block behind
// this one starts `size` bytes behind the header's end unless `last` is set.
// The size field holds every request size whole (oversized blocks included).
struct NelBlockHeader {
    NelBlockHeader* prev;  // block physically in front in the same chunk, or null
    uint32_t size;         // usable bytes behind the header
    uint8_t free;          // 1 while the block is free
    uint8_t mark;          // set only during a merge, for blocks the merge has taken
    uint8_t last;          // last block of its chunk
    uint8_t reserved;
};
static_assert(sizeof(NelBlockHeader) == 16, "block header must stay 16 bytes");

// Thrown when the heap cannot give the pool any more memory. The pool stays
// usable: only the one allocation failed.
class NelBadAlloc : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "bad allocation"; }
};

class NelMemBlock {
public:
    static constexpr uint32_t kHeaderSize = sizeof(NelBlockHeader);
    static constexpr uint32_t kAlign = 16;
    static constexpr uint32_t kMinBlock = 16;  // smallest usable size of a block
    // A request of this many bytes or more first merges the small classes 0-3.
    static constexpr uint32_t kSmallMergeRequest = 8096;
    // Frees of blocks this large or larger merge with their free neighbours at once.
    static constexpr uint32_t kMergeOnFree = 64;

    class error_info : public std::exception {
    public:
        explicit error_info(const char* text) : m_text(text) {}
        ~error_info() override = default;
        const char* what() const noexcept override { return m_text.c_str(); }

    private:
        std::string m_text;
    };

    // chunkSize is rounded down to a multiple of 16; it must leave room for a
    // header and a 16-byte block ("Initial block size is too small\n" otherwise).
    explicit NelMemBlock(uint32_t chunkSize);
    ~NelMemBlock();
    NelMemBlock(const NelMemBlock&) = delete;
    NelMemBlock& operator=(const NelMemBlock&) = delete;

    // Null for 0; throws NelBadAlloc when the heap gives no memory.
    void* Alloc(uint32_t n);
    // Ignores pointers that are not blocks handed out by this pool.
    void Free(void* p);

    // Largest request served from a chunk; anything larger is an oversized block.
    uint32_t GetLargestInChunkRequest() const { return m_size - kHeaderSize; }
    uint32_t GetChunkSize() const { return m_size; }
    // Caps the bytes the pool holds from the heap (chunks and oversized blocks);
    // beyond it the heap counts as exhausted. 0 removes the cap.
    void SetHeapLimit(uint64_t bytes) { m_heapLimit = bytes; }

    // Diagnostics.
    size_t GetChunkCount() const;      // pool chunks, the first one included
    size_t GetOversizedCount() const;  // oversized blocks held
    size_t GetFreeBlockCount() const;  // blocks on the free lists
    uint64_t GetHeapBytes() const { return m_heapBytes; }
    // Walks every chunk and free list; false (with an assertion report) when
    // headers, neighbours or lists disagree.
    bool Verify() const;
    // Usable bytes of a block handed out by a pool (at least the request).
    static uint64_t BlockSize(const void* p);

private:
    struct Chunk {
        uintptr_t base;
        uint64_t bytes;
        bool oversized;
    };
    struct FreeLinks {
        NelBlockHeader* prev;
        NelBlockHeader* next;
    };
    struct FreeList {
        NelBlockHeader* head = nullptr;
        NelBlockHeader* tail = nullptr;
    };
    // Free blocks are kept in twelve size classes (class c >= 1 holds sizes
    // 8 << (c - 1) up to twice that, class 11 everything from 8192 bytes).
    // Below 8192 a class is split into one list per exact size (a multiple of
    // 16), each in listing order, so the best fit is the head of the first
    // non-empty list from the request upwards; class 11 is one list that is
    // searched for the smallest fitting block.
    static constexpr uint32_t kExactLimit = 8192;
    static constexpr uint32_t kExactLists = kExactLimit / kAlign;

    static FreeLinks* Links(NelBlockHeader* b) { return reinterpret_cast<FreeLinks*>(b + 1); }
    NelBlockHeader* Next(NelBlockHeader* b) const
    {
        return b->last ? nullptr
                       : reinterpret_cast<NelBlockHeader*>(reinterpret_cast<char*>(b + 1) + b->size);
    }
    FreeList& ListFor(uint64_t size) { return size < kExactLimit ? m_exact[size / kAlign] : m_large; }

    void List(NelBlockHeader* b);
    void Unlist(NelBlockHeader* b);
    NelBlockHeader* FindBestFit(uint64_t need);
    void* Carve(uint64_t need);
    void* AllocOversized(uint32_t n);
    NelBlockHeader* Grow();
    void Split(NelBlockHeader* b, uint64_t need);
    NelBlockHeader* MergeRun(NelBlockHeader* b, bool bListed);
    void FinishMerged(NelBlockHeader* head);
    void MergeSmallClasses();
    void MergeListed(uint64_t fromSize, uint64_t toSize);
    const Chunk* FindChunk(uintptr_t p) const;
    void ForgetHotChunk()
    {
        m_hotBase = 0;
        m_hotBytes = 1;  // no address passes the hot test
    }
    void AddChunk(const Chunk& c);
    void RemoveChunk(uintptr_t base);
    bool MayTake(uint64_t bytes) const { return m_heapLimit == 0 || m_heapBytes + bytes <= m_heapLimit; }

    uint32_t m_size;
    NelBlockHeader* m_pFirst;
    std::vector<Chunk> m_chunks;  // sorted by address
    uint32_t m_quickLimit = 0;  // requests 1..m_quickLimit may take the exact-size path
    // The pool chunk of the last free: an address p lies in it when
    // p - m_hotBase - 1 < m_hotBytes - 1 (unsigned).
    uintptr_t m_hotBase = 0;
    uint64_t m_hotBytes = 1;
    FreeList m_exact[kExactLists];
    FreeList m_large;
    uint64_t m_exactMap[kExactLists / 64] = {};  // bit i: m_exact[i] is not empty
    uint64_t m_exactWords = 0;                     // bit w: m_exactMap[w] is not 0
    size_t m_freeCount = 0;
    uint64_t m_heapBytes = 0;
    uint64_t m_heapLimit = 0;
    std::vector<NelBlockHeader*> m_scratch;
    std::vector<NelBlockHeader*> m_merged;
};

// The process-wide pool (1 MiB chunks), built on first use and never destroyed.
// NelMemAlloc returns null for 0 bytes and when memory runs out; NelMemFree
// ignores null and pointers the pool does not own.
void* NelMemAlloc(uint32_t n);
void NelMemFree(void* p);
// Caps the heap bytes the process-wide pool may hold (0: no cap); beyond it
// NelMemAlloc fails as on an exhausted heap.
void NelMemSetHeapLimit(uint64_t bytes);
// Pool chunks the process-wide pool holds (the first one included).
size_t NelMemChunkCount();
// Runs f(pool) under the process-wide pool's lock, for diagnostics.
void NelMemInspect(void (*f)(const NelMemBlock&, void*), void* context);

// Builds a T in the process-wide pool; null when memory runs out.
template <class T, class... Args>
T* NelMemNew(Args&&... args)
{
    static_assert(alignof(T) <= NelMemBlock::kAlign, "pool blocks are 16-byte aligned");
    void* p = NelMemAlloc(static_cast<uint32_t>(sizeof(T)));
    if (!p)
        return nullptr;
    try {
        return new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        NelMemFree(p);
        throw;
    }
}

// Destroys a T made by NelMemNew and gives its memory back; null is ignored.
template <class T>
void NelMemDelete(T* p)
{
    if (!p)
        return;
    void* block;
    if constexpr (std::is_polymorphic_v<T>)
        block = const_cast<void*>(dynamic_cast<const volatile void*>(p));
    else
        block = const_cast<void*>(static_cast<const volatile void*>(p));
    p->~T();
    NelMemFree(block);
}
