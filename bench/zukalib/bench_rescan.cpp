// The initial scan (qx_init) and the rescan (qx_update_hardware_info) of a
// controller with every port filled: two channels, a hub of four ports on
// each of their four ports, sixteen disks, carrying two mirrors, two
// three-disk RAID 5 arrays, a four-disk stripe and two free disks.
//
// Besides the time, each benchmark reports the driver commands it sent per
// scan, counted in the simulator's packet log (controller packets and the
// system-volume question), and at the end the opcodes of one rescan.
#include "NelDriver.h"
#include "NelRaidApi.h"
#include "BenchSim.h"

#include <zem/platform/Registry.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>

namespace {

using zem::simtest::json;

// Times the library's first scan and its rescan against a simulated controller, and counts the
// commands from the simulator's packet log. A count takes a log position before the work and
// tallies the entries from there on afterwards. The benchmarks reach the simulator through g_sim,
// so main starts it, builds the disks and arrays, and sets the pointer before running them. The
// initial scan closes and reopens the library in each pass, while the rescan works on a library
// that is already open.
zem::simtest::SimProcess* g_sim = nullptr;

uint64_t logNext() { return g_sim->status()["logNext"].get<uint64_t>(); }

// Commands in the packet log since `since`, by where they went.
std::map<std::string, uint64_t> commandsSince(uint64_t since, std::map<int, uint64_t>* byOpcode = nullptr)
{
    // A destination that was never seen reads as zero, so callers can index the result without a
    // check.
    std::map<std::string, uint64_t> n;
    const json log = g_sim->log(since);
    for (const json& e : log) {
        const std::string where = e.value("where", "");
        if (where != "controller" && where != "volume")
            continue;
        ++n[where];
        // Opcodes are tallied only when the caller passes a map, and an entry without a numeric
        // opcode still counts by destination.
        if (byOpcode && e.contains("opcode") && e["opcode"].is_number())
            ++(*byOpcode)[e["opcode"].get<int>()];
    }
    return n;
}

bool setUp(zem::simtest::SimProcess& sim, std::string* error)
{
    // Sends one control request. A reply without an ok field counts as a refusal, and the error
    // then holds both the request and the reply.
    auto must = [&](const json& r) {
        json reply = sim.control(r);
        if (!reply.value("ok", false)) {
            *error = r.dump() + " -> " + reply.dump();
            return false;
        }
        return true;
    };
    const char* defaults[] = {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"};
    // The four starting disks are taken out first and come back below, behind the hubs, as disks 0
    // to 3.
    for (const char* s : defaults)
        if (!must({{"cmd", "pull"}, {"serial", s}}))
            return false;
    int n = 0;
    for (int channel = 0; channel < 2; ++channel) {
        for (int port = 0; port < 2; ++port) {
            if (!must({{"cmd", "add-hub"}, {"controller", 0}, {"channel", channel}, {"port", port}}))
                return false;
            // n runs on across all the loops: channel 1, port 0, hub port 2 is disk 10, added as
            // ZB10. Disks below 4 are plugged back in instead of created.
            for (int hubPort = 0; hubPort < 4; ++hubPort, ++n) {
                json at = {{"channel", channel}, {"port", port}, {"hubPort", hubPort}};
                json r = n < 4 ? json{{"cmd", "plug"}, {"serial", defaults[n]}}
                               : json{{"cmd", "add-disk"}, {"serial", "ZB" + std::to_string(n)}, {"sizeGiB", 2}};
                r.update(at);
                if (!must(r))
                    return false;
            }
        }
    }
    // Must name the disks just as the loop above did, since the arrays are described by disk
    // number.
    auto serial = [&](int i) { return i < 4 ? std::string(defaults[i]) : "ZB" + std::to_string(i); };
    // The ranges are 0-1, 2-3, 4-6, 7-9 and 10-13, which leaves disks 14 and 15 free.
    struct Array {
        const char* type;
        int first, count;
    } arrays[] = {{"mirror", 0, 2}, {"mirror", 2, 2}, {"raid5", 4, 3}, {"raid5", 7, 3}, {"stripe", 10, 4}};
    int k = 0;
    for (const Array& a : arrays) {
        json disks = json::array();
        for (int i = a.first; i < a.first + a.count; ++i)
            disks.push_back(serial(i));
        if (!must({{"cmd", "write-array"}, {"type", a.type}, {"disks", disks}, {"sizeMiB", 512},
                   {"name", "A" + std::to_string(k++)}}))
            return false;
    }
    return true;
}

void BM_InitialScan(benchmark::State& state)
{
    uint64_t commands = 0, volume = 0;
    for (auto _ : state) {
        // Closing the library and reading the log are not part of the scan, so the clock stops for
        // both.
        state.PauseTiming();
        qx_exit();
        NelDriverSetPlatform(nullptr);
        // Taken after qx_exit, so that nothing sent while closing is counted.
        const uint64_t since = logNext();
        state.ResumeTiming();
        if (qx_init() != 0) {
            state.SkipWithError("qx_init failed");
            break;
        }
        state.PauseTiming();
        auto n = commandsSince(since);
        commands += n["controller"];
        volume += n["volume"];
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    // An average per scan: 600 commands over 20 passes are reported as 30.
    state.counters["commands"] = benchmark::Counter(static_cast<double>(commands) / runs);
    state.counters["volume"] = benchmark::Counter(static_cast<double>(volume) / runs);
}
BENCHMARK(BM_InitialScan)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Rescan(benchmark::State& state)
{
    const int rc = qx_init();
    NelPresenceMask mask{};
    if ((rc != 0 && rc != 102) || qx_get_device_num_MIRELII(&mask) != 0) {
        state.SkipWithError("qx_init failed");
        return;
    }
    // The mask has one bit per disk, so sixteen disks such as 0xFFFF count as 16. A model with
    // fewer would give a time that cannot be compared.
    if (__builtin_popcountll(mask.dw64Mask) != 16) {
        state.SkipWithError("the model does not hold sixteen disks");
        return;
    }
    // Taken after qx_init, so that the commands of the initial scan stay out of the rescan's
    // count.
    const uint64_t since = logNext();
    for (auto _ : state) {
        if (qx_update_hardware_info() != 0) {
            state.SkipWithError("qx_update_hardware_info failed");
            break;
        }
    }
    // The log is read once, after the loop, so the timed passes need no pauses.
    auto n = commandsSince(since);
    const double runs = static_cast<double>(state.iterations());
    state.counters["commands"] = benchmark::Counter(static_cast<double>(n["controller"]) / runs);
    state.counters["volume"] = benchmark::Counter(static_cast<double>(n["volume"]) / runs);
}
// A fixed count keeps every repetition's commands inside the simulator's
// bounded packet log.
BENCHMARK(BM_Rescan)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(100)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    zem::simtest::SimProcess sim;
    if (!startBenchSim(sim))
        return 1;
    if (std::string error; !setUp(sim, &error)) {
        std::fprintf(stderr, "cannot set up the simulator: %s\n", error.c_str());
        return 1;
    }
    // Has to precede the first qx_init, which happens inside the benchmarks. The directory lies
    // under the simulator's own.
    zem::plat::setRegistryDir(sim.baseDir() + "/registry");
    g_sim = &sim;
    benchmark::RunSpecifiedBenchmarks();

    // The opcodes of one rescan, as the simulator received them.
    qx_init();
    // Marked after qx_init, so the listing holds the commands of the one rescan that follows.
    const uint64_t since = logNext();
    qx_update_hardware_info();
    std::map<int, uint64_t> ops;
    auto n = commandsSince(since, &ops);
    std::printf("one rescan of sixteen disks: %llu controller commands, %llu system-volume question(s)\n",
                static_cast<unsigned long long>(n["controller"]), static_cast<unsigned long long>(n["volume"]));
    // The map is ordered, so the opcodes print in ascending order.
    for (auto& [op, count] : ops)
        std::printf("  opcode 0x%02X x %llu\n", op, static_cast<unsigned long long>(count));
    // The library is closed while the simulator is still running, as sim is destroyed only when
    // main returns.
    qx_exit();
    g_sim = nullptr;
    benchmark::Shutdown();
    return 0;
}
