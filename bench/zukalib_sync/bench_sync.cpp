// Throughput of a mirror synchronisation: a 1 GiB region copied onto an
// out-of-date member through the library's step export and the simulated
// driver, beside the simulator's disk store copying the same bytes in the
// same 128-sector pieces with no protocol at all. Both report MiB/s; the
// end prints their ratio.
#include "DiskStore.h"
#include "NelDriver.h"
#include "NelRaidApi.h"
#include "BenchSim.h"

#include <zem/platform/Registry.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zem::simtest::json;

constexpr uint64_t kMiB = 2048;            // sectors
constexpr uint64_t kRegionMiB = 1024;      // the region synchronised
constexpr uint64_t kDiskMiB = kRegionMiB + 16;
constexpr uint32_t kPiece = 128;           // sectors a step moves
constexpr uint64_t kSectorBytes = 512;

zem::simtest::SimProcess* g_sim = nullptr;
double g_libraryMiBs = 0, g_storeMiBs = 0;

bool control(const json& request)
{
    const json reply = g_sim->control(request);
    if (!reply.value("ok", false)) {
        std::fprintf(stderr, "%s -> %s\n", request.dump().c_str(), reply.dump().c_str());
        return false;
    }
    return true;
}

// Two fresh disks with a mirror whose first member holds a pattern over the
// whole region and whose second is out of date.
bool prepareMirror()
{
    static int round = 0;
    if (round == 0) {
        for (const char* s : {"ZSIM1000", "ZSIM1001"})
            g_sim->control({{"cmd", "pull"}, {"serial", s}});
    } else {
        for (int i : {2 * round - 2, 2 * round - 1})
            g_sim->control({{"cmd", "remove-disk"}, {"serial", "ZBEN" + std::to_string(i)}});
    }
    const std::string a = "ZBEN" + std::to_string(2 * round), b = "ZBEN" + std::to_string(2 * round + 1);
    ++round;
    return control({{"cmd", "add-disk"}, {"serial", a}, {"sizeMiB", kDiskMiB}, {"channel", 0}, {"port", 0}}) &&
           control({{"cmd", "add-disk"}, {"serial", b}, {"sizeMiB", kDiskMiB}, {"channel", 0}, {"port", 1}}) &&
           control({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {a, b}}, {"sizeMiB", kRegionMiB},
                    {"name", "Bench"}}) &&
           // The first member becomes the source: its source mark (entry
           // offset 44 of slot 0), the image sealed again.
           control({{"cmd", "write-image"},
                    {"serial", a},
                    {"patch", json::array({{{"offset", 0x700 + 44}, {"hex", "01000000"}}})},
                    {"seal", 1}}) &&
           control({{"cmd", "write-pattern"}, {"serial", a}, {"slot", 0}, {"seed", 1}});
}

int mirrorSlot()
{
    for (int s = 0; s < 64; ++s) {
        NelArrayInfo info{};
        if (qx_get_array_info(s, &info) == 0 && info.byRaidType == NEL_RAID_MIRROR)
            return s;
    }
    return -1;
}

void BM_MirrorSyncThroughLibrary(benchmark::State& state)
{
    uint64_t steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qx_exit();
        if (!prepareMirror() || qx_init() != 0) {
            state.SkipWithError("set-up failed");
            break;
        }
        const int slot = mirrorSlot();
        unsigned short magic = 0;
        if (slot < 0 || qx_get_Array_magicNum(slot, &magic) != 0) {
            state.SkipWithError("no mirror");
            break;
        }
        state.ResumeTiming();
        unsigned short progress = 0;
        int rc = 0;
        while ((rc = qx_sync_mirror_MIRELII(slot, magic, nullptr, &progress)) == 0)
            ++steps;
        if (rc != 304) {
            state.SkipWithError(("synchronisation ended with " + std::to_string(rc)).c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegionMiB * kMiB * kSectorBytes));
    state.counters["steps"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kAvgIterations);
    state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRegionMiB),
                                                 benchmark::Counter::kIsRate);
    qx_exit();
}
BENCHMARK(BM_MirrorSyncThroughLibrary)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// What one driver command costs with nothing to carry: as many controller
// queries (opcode 0x01) as the synchronisation sends steps.
void BM_PacketRoundTrip(benchmark::State& state)
{
    if (qx_init() != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint8_t reply[zem::proto::kCtrlReplySize];
    const uint64_t packets = kRegionMiB * kMiB / kPiece;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < packets; ++i)
            if (!NelGetControllerInfo(0, reply)) {
                state.SkipWithError("query refused");
                break;
            }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["us_per_packet"] =
        benchmark::Counter(seconds * 1e6 / static_cast<double>(packets * state.iterations()));
    qx_exit();
}
BENCHMARK(BM_PacketRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The disk store of the simulator on two sparse disk files of the same size,
// the source filled over the region: the same pieces read and written with
// no packet, no socket and no step logic.
void BM_DiskStoreCopy(benchmark::State& state)
{
    const std::string dir = g_sim->baseDir() + "/plain";
    ::mkdir(dir.c_str(), 0700);
    zem::sim::Disk src, dst;
    src.image = "source.img";
    dst.image = "target.img";
    src.sectors = dst.sectors = kDiskMiB * kMiB;
    for (const zem::sim::Disk* d : {&src, &dst}) {
        const std::string path = dir + "/" + d->image;
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(d->sectors * kSectorBytes)) != 0) {
            state.SkipWithError("cannot make the disk files");
            return;
        }
        ::close(fd);
    }
    zem::sim::DiskStore store(dir);
    std::vector<uint8_t> piece(kPiece * kSectorBytes);
    for (uint64_t s = 0; s < kRegionMiB * kMiB; s += kPiece) {
        for (uint32_t i = 0; i < kPiece; ++i) {
            const uint64_t sector = s + i;
            std::memcpy(piece.data() + i * kSectorBytes, &sector, sizeof sector);
            std::memset(piece.data() + i * kSectorBytes + 8, 0x5A, kSectorBytes - 8);
        }
        store.write(src, s, kPiece, piece.data());
    }
    for (auto _ : state) {
        for (uint64_t s = 0; s < kRegionMiB * kMiB; s += kPiece) {
            store.read(src, s, kPiece, piece.data());
            store.write(dst, s, kPiece, piece.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegionMiB * kMiB * kSectorBytes));
    state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRegionMiB),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiskStoreCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Keeps the MiB/s of each run for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            auto it = r.counters.find("MiB/s");
            if (it == r.counters.end() || r.error_occurred)
                continue;
            if (r.benchmark_name().find("ThroughLibrary") != std::string::npos)
                g_libraryMiBs = it->second.value;
            else if (r.benchmark_name().find("DiskStore") != std::string::npos)
                g_storeMiBs = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    zem::simtest::SimProcess sim;
    if (!startBenchSim(sim))
        return 1;
    zem::plat::setRegistryDir(sim.baseDir() + "/registry");
    NelDriverSetPlatform(nullptr);
    g_sim = &sim;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_libraryMiBs > 0 && g_storeMiBs > 0)
        std::printf("library %.1f MiB/s, disk store %.1f MiB/s: %.0f %% of the plain copy\n", g_libraryMiBs,
                    g_storeMiBs, 100.0 * g_libraryMiBs / g_storeMiBs);
    g_sim = nullptr;
    benchmark::Shutdown();
    return 0;
}
