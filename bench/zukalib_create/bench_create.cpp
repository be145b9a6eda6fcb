// Creation and removal of every array type on the simulator's four default
// disks. Each benchmark runs create + remove cycles and reports, besides the
// time, the controller commands that one creation and one removal sent;
// at the end the opcodes of one creation of each type are printed.
#include "NelDriver.h"
#include "NelRaidApi.h"
#include "BenchSim.h"

#include <zem/platform/Registry.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using zem::simtest::json;

// Set by main once the simulator has started and cleared again before that simulator object goes
// out of scope. The helpers below dereference it without a check, so they may run only between
// those two points.
zem::simtest::SimProcess* g_sim = nullptr;

struct Kind {
    const char* name;
    uint8_t type;
    int disks;
};
// The row number is the benchmark's argument, so the range registered for BM_CreateRemove has to
// match the number of rows here.
const Kind kKinds[] = {{"span", NEL_RAID_SPAN, 2},    {"stripe", NEL_RAID_STRIPE, 4}, {"mirror", NEL_RAID_MIRROR, 2},
                       {"raid01", NEL_RAID_RAID01, 4}, {"raid5", NEL_RAID_RAID5, 4}};

// Controller packets in the log from `since`, by opcode.
std::map<int, uint64_t> opcodesSince(uint64_t since)
{
    // An ordered map, so main prints the opcodes in ascending order.
    std::map<int, uint64_t> ops;
    for (const json& e : g_sim->log(since))
        if (e.value("where", "") == "controller" && e.contains("opcode") && e["opcode"].is_number())
            ++ops[e["opcode"].get<int>()];
    return ops;
}
uint64_t total(const std::map<int, uint64_t>& ops)
{
    uint64_t n = 0;
    for (const auto& [op, count] : ops)
        n += count;
    return n;
}
// Taken before an operation, this position marks where opcodesSince starts counting for it.
uint64_t logNext() { return g_sim->status()["logNext"].get<uint64_t>(); }

std::vector<NelIndexMagic> firstDisks(int n)
{
    std::vector<NelIndexMagic> out;
    // Empty slots are skipped: with disks in slots 0, 2 and 3 and n = 2, the result holds slots 0
    // and 2. Fewer than n entries come back when the 32 slots run out first.
    for (int slot = 0; slot < 32 && static_cast<int>(out.size()) < n; ++slot) {
        unsigned short magic = 0;
        if (qx_get_PD_magicNum(slot, &magic) == 0)
            out.push_back(NelIndexMagic{slot, magic, {0, 0}});
    }
    return out;
}

// Looks the disks up afresh on each call, so the magic numbers passed are the current ones.
// Returns the library's code, which the callers take as success when it is 0.
int createKind(const Kind& k)
{
    std::vector<NelIndexMagic> d = firstDisks(k.disks);
    char name[] = "Bench";
    const unsigned size = 256;
    switch (k.type) {
    case NEL_RAID_SPAN: return qx_create_span_MIRELII(k.disks, d.data(), size, 0, name, 0);
    case NEL_RAID_STRIPE: return qx_create_stripe_MIRELII(k.disks, d.data(), size, 0, 64, name, 0);
    case NEL_RAID_MIRROR: return qx_create_mirror_MIRELII(k.disks, d.data(), size, 0, name, 0);
    case NEL_RAID_RAID01: return qx_create_raid01_MIRELII(k.disks, d.data(), size, 0, 64, name, 0);
    default: return qx_create_raid5_MIRELII(k.disks, d.data(), size, 0, 64, 0, name, 0, 0);
    }
}

// Returns 0 also when there is nothing to remove, and -1 when the array list cannot be read;
// otherwise the library's code for the whole batch.
int removeAll()
{
    unsigned char list[32];
    int count = 0;
    if (qx_get_sorted_array_index(&count, list) != 0)
        return -1;
    std::vector<NelIndexMagic> arrays;
    // Gathers every array before removing any, so a single call takes them all and no index is
    // used after an earlier removal. Free-disk entries and those whose details cannot be read are
    // left out.
    for (int i = 0; i < count; ++i) {
        NelArrayInfo info{};
        unsigned short magic = 0;
        if (qx_get_array_info(list[i], &info) == 0 && info.byRaidType != NEL_RAID_FREE_DISK &&
            qx_get_Array_magicNum(list[i], &magic) == 0)
            arrays.push_back(NelIndexMagic{list[i], magic, {0, 0}});
    }
    if (arrays.empty())
        return 0;
    std::vector<int> results(arrays.size());
    return qx_remove_raid_MIRELII(static_cast<int>(arrays.size()), arrays.data(), results.data());
}

void BM_CreateRemove(benchmark::State& state)
{
    const Kind& k = kKinds[state.range(0)];
    state.SetLabel(k.name);
    // Arrays left by an earlier run would occupy the disks, so they go before the first cycle.
    if (qx_init() != 0 || removeAll() != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint64_t created = 0, removed = 0;
    for (auto _ : state) {
        const uint64_t a = logNext();
        if (createKind(k) != 0) {
            state.SkipWithError("creation failed");
            break;
        }
        state.PauseTiming();
        // Ends the creation's share of the log and starts the removal's. If a is 100 and creation
        // logs entries 100 to 111, b is 112; the creation is counted before removeAll runs, so
        // neither count includes the other's commands.
        const uint64_t b = logNext();
        created += total(opcodesSince(a));
        state.ResumeTiming();
        if (removeAll() != 0) {
            state.SkipWithError("removal failed");
            break;
        }
        state.PauseTiming();
        removed += total(opcodesSince(b));
        state.ResumeTiming();
    }
    // The totals span all cycles: 120 creation commands over 10 iterations are reported as 12.
    const double runs = static_cast<double>(state.iterations());
    state.counters["create_cmds"] = benchmark::Counter(static_cast<double>(created) / runs);
    state.counters["remove_cmds"] = benchmark::Counter(static_cast<double>(removed) / runs);
    qx_exit();
}
BENCHMARK(BM_CreateRemove)->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    zem::simtest::SimProcess sim;
    if (!startBenchSim(sim))
        return 1;
    // Done before the first qx_init, so the library starts with the registry kept in the
    // simulator's own folder.
    zem::plat::setRegistryDir(sim.baseDir() + "/registry");
    NelDriverSetPlatform(nullptr);
    g_sim = &sim;
    benchmark::RunSpecifiedBenchmarks();

    // The opcodes of one creation of each type.
    if (qx_init() == 0) {
        for (const Kind& k : kKinds) {
            // Clears the previous kind's array before the log position is taken, which keeps the
            // removal commands out of the printed opcodes.
            removeAll();
            const uint64_t since = logNext();
            const int rc = createKind(k);
            std::printf("creating a %s of %d disks (%d):", k.name, k.disks, rc);
            for (const auto& [op, count] : opcodesSince(since))
                std::printf(" 0x%02X x %llu", op, static_cast<unsigned long long>(count));
            std::printf("\n");
        }
        removeAll();
    }
    qx_exit();
    g_sim = nullptr;
    benchmark::Shutdown();
    return 0;
}
