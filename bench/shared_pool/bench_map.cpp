// NelMap against std::map: insert, find and erase of 32-bit keys at 10, 10^3
// and 10^5 entries. Small maps are handled several at a time per iteration so
// that the timer's own cost stays out of the figures; rates are per key.
#include "MirelDataStructure.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Runs the same insert, find and erase bodies over two thin adapters, so that std::map and NelMap
// do identical work. The keys are 0 to n - 1 times an odd constant modulo 2^32, which keeps them
// distinct: 2 becomes 1013904226. A fixed seed then shuffles them, so runs are repeatable. Another
// seed gives the same keys in another order, and Find and Erase rely on this to hit on every key.
// Filling and emptying stay outside the timed part unless they are what is measured.
std::vector<uint32_t> shuffledKeys(size_t n, uint32_t seed)
{
    std::vector<uint32_t> keys(n);
    std::iota(keys.begin(), keys.end(), 0u);
    for (auto& k : keys)
        k = k * 2654435761u;  // spread the keys over the whole range
    std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
    return keys;
}

// Brings an iteration to about 10000 keys: 1000 maps of 10, 10 maps of 1000, or one map of 100000.
// n must not be zero, since it is the divisor.
size_t mapsPerIteration(size_t n) { return n >= 10000 ? 1 : 10000 / n; }

struct StdMap {
    std::map<uint32_t, uint32_t> m;
    void insert(uint32_t k) { m.emplace(k, k); }
    bool find(uint32_t k) const { return m.find(k) != m.end(); }
    void erase(uint32_t k) { m.erase(k); }
    void clear() { m.clear(); }
};

struct PoolMap {
    NelMap<uint32_t, uint32_t> m;
    void insert(uint32_t k) { m.Insert(k, k); }
    bool find(uint32_t k) const { return m.Find(k); }
    void erase(uint32_t k) { m.Remove(k); }
    void clear() { m.Clear(); }
};

template <class M>
void Insert(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t count = mapsPerIteration(n);
    auto keys = shuffledKeys(n, 1);
    // The maps are created once and reused by all iterations, so their construction is not timed.
    std::vector<std::unique_ptr<M>> maps(count);
    for (auto& m : maps)
        m = std::make_unique<M>();
    for (auto _ : state) {
        for (auto& m : maps)
            for (uint32_t k : keys)
                m->insert(k);
        // The maps must be empty again before the next pass, or it would insert keys that are
        // already there. The clock stops for that.
        state.PauseTiming();
        for (auto& m : maps)
            m->clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count * n));
}

template <class M>
void Find(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    auto keys = shuffledKeys(n, 2);
    M m;
    for (uint32_t k : keys)
        m.insert(k);
    // The same keys as in the map in a different order, so each lookup succeeds and a pass over 10
    // keys adds 10 to found.
    auto probes = shuffledKeys(n, 3);
    size_t found = 0;
    for (auto _ : state) {
        for (uint32_t k : probes)
            found += m.find(k);
    }
    // Using the total keeps the compiler from removing the lookups.
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <class M>
void Erase(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const size_t count = mapsPerIteration(n);
    auto keys = shuffledKeys(n, 4);
    auto order = shuffledKeys(n, 5);
    std::vector<std::unique_ptr<M>> maps(count);
    for (auto& m : maps)
        m = std::make_unique<M>();
    for (auto _ : state) {
        // The previous pass removed all keys, so the maps are refilled with the clock stopped.
        state.PauseTiming();
        for (auto& m : maps)
            for (uint32_t k : keys)
                m->insert(k);
        state.ResumeTiming();
        for (auto& m : maps)
            for (uint32_t k : order)
                m->erase(k);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count * n));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(10)->Arg(1000)->Arg(100000); }

}  // namespace

BENCHMARK_TEMPLATE(Insert, StdMap)->Apply(sizes);
BENCHMARK_TEMPLATE(Insert, PoolMap)->Apply(sizes);
BENCHMARK_TEMPLATE(Find, StdMap)->Apply(sizes);
BENCHMARK_TEMPLATE(Find, PoolMap)->Apply(sizes);
BENCHMARK_TEMPLATE(Erase, StdMap)->Apply(sizes);
BENCHMARK_TEMPLATE(Erase, PoolMap)->Apply(sizes);

BENCHMARK_MAIN();
