// Pool allocation against malloc/free for the sizes the service uses:
// container nodes (8-40 bytes), log items (200 bytes) and command records
// (2 KiB). "Pair" allocates and frees one block at a time; "Batch" holds 256
// blocks and frees them in shuffled order. NelMemAlloc is the process-wide,
// locked pool; NelMemBlock is a pool of the thread's own without a lock.
#include "MirelMem.h"
#include "NelMutex.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

enum SizeSet { kNodes = 0, kLogItem = 1, kCommand = 2 };

uint32_t sizeFor(int set, size_t i)
{
    static const uint32_t nodes[] = {8, 16, 24, 32, 40};
    switch (set) {
    case kNodes:
        return nodes[i % 5];
    case kLogItem:
        return 200;
    default:
        return 2048;
    }
}

const char* nameOf(int set)
{
    switch (set) {
    case kNodes:
        return "nodes8-40";
    case kLogItem:
        return "log200";
    default:
        return "cmd2048";
    }
}

struct Malloc {
    void* alloc(uint32_t n) { return std::malloc(n); }
    void free(void* p) { std::free(p); }
};

struct ProcessPool {
    void* alloc(uint32_t n) { return NelMemAlloc(n); }
    void free(void* p) { NelMemFree(p); }
};

struct OwnPool {
    NelMemBlock pool{0x100000};
    void* alloc(uint32_t n) { return pool.Alloc(n); }
    void free(void* p) { pool.Free(p); }
};

template <class A>
void Pair(benchmark::State& state)
{
    A a;
    const int set = static_cast<int>(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        void* p = a.alloc(sizeFor(set, i++));
        benchmark::DoNotOptimize(p);
        static_cast<char*>(p)[0] = 1;
        a.free(p);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(nameOf(set));
}

template <class A>
void Batch(benchmark::State& state)
{
    constexpr size_t kBatch = 256;
    A a;
    const int set = static_cast<int>(state.range(0));
    std::vector<void*> blocks(kBatch);
    std::vector<size_t> order(kBatch);
    for (size_t i = 0; i < kBatch; ++i)
        order[i] = i;
    std::mt19937 rng(static_cast<uint32_t>(state.thread_index()) + 1);
    std::shuffle(order.begin(), order.end(), rng);
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            blocks[i] = a.alloc(sizeFor(set, i));
            static_cast<char*>(blocks[i])[0] = 1;
        }
        for (size_t i : order)
            a.free(blocks[i]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.SetLabel(nameOf(set));
}

// What the process-wide pool's lock adds: one lock and unlock of a NelMutex,
// next to a plain std::mutex. NelMemAlloc and NelMemFree take it once each.
void LockUnlock_NelMutex(benchmark::State& state)
{
    NelMutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}

void LockUnlock_StdMutex(benchmark::State& state)
{
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(kNodes)->Arg(kLogItem)->Arg(kCommand);
}

}  // namespace

BENCHMARK_TEMPLATE(Pair, Malloc)->Apply(sizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(Pair, ProcessPool)->Apply(sizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(Pair, OwnPool)->Apply(sizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(Batch, Malloc)->Apply(sizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(Batch, ProcessPool)->Apply(sizes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(Batch, OwnPool)->Apply(sizes)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK(LockUnlock_NelMutex);
BENCHMARK(LockUnlock_StdMutex);

BENCHMARK_MAIN();
