// The qx_ stubs of the client library against zukaserv on the simulator
// (sixteen disks, eight arrays), on loopback:
//  - the round trip of qx_get_controller_info, p50 and p99, beside a bare
//    TCP echo of the same request and reply sizes in the same run (aim: the
//    stub within 1.5 times the echo plus the library's own time);
//  - a full read of the model as the utility makes it on a refresh, p50 and
//    p99 (aim: under 5 ms);
//  - ten client processes reading the model at once: requests per second
//    and the p99 of one request and of one model read.
// A plain program: it starts the simulator and the service itself.
#include "BenchEcho.h"
#include "CmdSimHardware.h"
#include "NelClient.h"
#include "ServiceProcess.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace zem::servicetest;
using benchecho::Clock;
using benchecho::micros;
using benchecho::Percentiles;
using benchecho::percentiles;

namespace {

constexpr int kRounds = 2000;
constexpr int kWarmUp = 200;
constexpr int kModelReads = 300;
constexpr int kProcesses = 10;
constexpr int kLoadSeconds = 3;
// qx_get_controller_info on the wire: 9 bytes of frame around a 92-byte
// request and a 97-byte reply.
constexpr size_t kControllerRequestBytes = 9 + 92, kControllerReplyBytes = 9 + 97;

// Every stub the utility calls on a refresh: the controller, its channels
// and hubs, every disk with its free space, every array with its members'
// virtual devices. The number of requests, or -1 when one failed; with
// `perRequest`, the microseconds of each.
int readModel(std::vector<double>* perRequest = nullptr)
{
    int requests = 0;
    bool failed = false;
    auto call = [&](int rc) {
        ++requests;
        // A status of the library (a position an array does not have) is an
        // answer like any other; only the transport's codes fail the read.
        const bool transport = rc == NEL_CLIENT_NO_MATCHING_REPLY || rc >= int(NEL_CLIENT_INVALID_ARG);
        if (transport && !failed)
            std::fprintf(stderr, "request %d of the model read: result %d\n", requests, rc);
        failed |= transport;
    };
    auto timed = [&](auto&& stub) {
        const auto start = Clock::now();
        call(stub());
        if (perRequest)
            perRequest->push_back(micros(Clock::now() - start));
    };
    int count = 0;
    NelControllerInfo controller;
    NelChannelInfo channel;
    NelDeviceHubInfo hub;
    NelPresenceMask mask;
    NelDeviceInfo device;
    NelArrayInfo array;
    NelVdInfo vd;
    unsigned char order[32] = {};
    NelFreeSpaceInfo regions[32];
    NelFreeSpaceInfo* freeList[32];
    for (int i = 0; i < 32; ++i)
        freeList[i] = &regions[i];

    timed([&] { return qx_get_controller_num(&count); });
    timed([&] { return qx_get_controller_info(0, &controller); });
    for (int c = 0; c < 2; ++c) {
        timed([&] { return qx_get_channel_info(0, c, &channel); });
        for (int h = 0; h < 2; ++h)
            timed([&] { return qx_get_device_hub_Info(0, c, h, &hub); });
    }
    timed([&] { return qx_get_device_num_MIRELII(&mask); });
    for (int d = 0; d < cmdsim::kDisks; ++d) {
        timed([&] { return qx_get_device_info(d, &device); });
        timed([&] { return qx_get_protect_free_info_by_pd(d, freeList); });
    }
    timed([&] { return qx_get_array_num_MIRELII(0, &mask); });
    int arrays = 0;
    timed([&] { return qx_get_sorted_array_index(&arrays, order); });
    for (int i = 0; i < arrays && i < 32; ++i) {
        timed([&] { return qx_get_array_info(order[i], &array); });
        const int members = array.byMemberCount;
        for (int m = 0; m < members; ++m)
            timed([&] { return qx_get_vd_info_by_array_pos(order[i], m, &vd); });
    }
    return failed ? -1 : requests;
}

bool connectMain(const ServiceProcess& service, const char* attachTo)
{
    NelClientSession* main = NelGetMainSession();
    if (NelNetInit() != 0 || NelConnectServer(main, "127.0.0.1", service.ports().command) != 0)
        return false;
    if (attachTo)
        return NelAttachSession(main, attachTo) == 0;
    return NelLogin(main, "admin", service.password("admin").c_str()) == 0;
}

// The RAID library's own time for the same call in this process, median in
// microseconds (-1 when it cannot be loaded). It exports the stubs' names,
// so it is loaded with its own symbols first, beside the client library.
double libraryMicros(const ServiceProcess& service)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)service;
    return -1;  // the sanitizers' runtimes refuse a library loaded with its own symbols first
#endif
    void* lib = dlopen(ZUKALIB_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib)
        return -1;
    using Init = int (*)();
    using Exit = void (*)();
    using ControllerInfo = int (*)(int, NelControllerInfo*);
    auto init = reinterpret_cast<Init>(dlsym(lib, "qx_init"));
    auto exit = reinterpret_cast<Exit>(dlsym(lib, "qx_exit"));
    auto info = reinterpret_cast<ControllerInfo>(dlsym(lib, "qx_get_controller_info"));
    std::filesystem::create_directories(service.dir().file("bench-registry"));
    setenv("ZEM_REGISTRY_DIR", service.dir().file("bench-registry").c_str(), 1);
    double p50 = -1;
    if (init && exit && info && init() == 0) {
        NelControllerInfo record;
        std::vector<double> samples;
        for (int i = 0; i < kWarmUp + kRounds; ++i) {
            const auto start = Clock::now();
            info(0, &record);
            if (i >= kWarmUp)
                samples.push_back(micros(Clock::now() - start));
        }
        p50 = percentiles(samples).p50;
        exit();
    }
    dlclose(lib);
    return p50;
}

void singleClient(double libraryP50)
{
    NelControllerInfo info;
    std::vector<double> stub;
    for (int i = 0; i < kWarmUp + kRounds; ++i) {
        const auto start = Clock::now();
        if (qx_get_controller_info(0, &info) != 0) {
            std::fprintf(stderr, "qx_get_controller_info failed\n");
            return;
        }
        if (i >= kWarmUp)
            stub.push_back(micros(Clock::now() - start));
    }
    const Percentiles s = percentiles(stub);
    const Percentiles e =
        percentiles(benchecho::echoRoundTrips(kControllerRequestBytes, kControllerReplyBytes, kWarmUp, kRounds));
    std::printf("one client, microseconds over %d round trips (p50 / p99)\n", kRounds);
    std::printf("  qx_get_controller_info  %8.1f / %8.1f\n", s.p50, s.p99);
    std::printf("  bare TCP echo %zu/%zu B  %8.1f / %8.1f\n", kControllerRequestBytes, kControllerReplyBytes, e.p50,
                e.p99);
    std::printf("  the library's own time  %8.1f\n", libraryP50);
    const double aim = 1.5 * e.p50 + std::max(libraryP50, 0.0);
    std::printf("  stub p50 / (1.5 x echo + library): %.2f %s\n", s.p50 / aim, s.p50 <= aim ? "met" : "MISSED");

    std::vector<double> reads;
    int requests = 0;
    for (int i = 0; i < kWarmUp / 10 + kModelReads; ++i) {
        const auto start = Clock::now();
        requests = readModel();
        if (requests < 0) {
            std::fprintf(stderr, "the model read failed\n");
            return;
        }
        if (i >= kWarmUp / 10)
            reads.push_back(micros(Clock::now() - start));
    }
    const Percentiles m = percentiles(reads);
    std::printf("  full model read, %d requests, %d reads: p50 %.2f ms, p99 %.2f ms (aim: under 5 ms) %s\n", requests,
                kModelReads, m.p50 / 1000, m.p99 / 1000, m.p50 < 5000 ? "met" : "MISSED");
}

// Pipes between the processes carry the start byte and the samples.
bool readAllFrom(int fd, void* data, size_t n)
{
    auto* bytes = static_cast<uint8_t*>(data);
    for (ssize_t got; n > 0; bytes += got, n -= size_t(got))
        if ((got = read(fd, bytes, n)) <= 0)
            return false;
    return true;
}

bool writeAllTo(int fd, const void* data, size_t n)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (ssize_t put; n > 0; bytes += put, n -= size_t(put))
        if ((put = write(fd, bytes, n)) <= 0)
            return false;
    return true;
}

struct LoadCounts {
    uint64_t ok, requests, reads;
    double seconds;  // how long the process read the model
};

// One of the load processes: attaches to the session, waits for the start
// byte, reads the model until the time is up and writes its counts and
// samples into `out`.
[[noreturn]] void loadProcess(const ServiceProcess& service, const std::string& sessionId, int go, int out)
{
    std::vector<double> perRequest, perRead;
    perRequest.reserve(1 << 20);
    uint8_t byte = 0;
    bool ok = connectMain(service, sessionId.c_str());
    if (!ok)
        std::fprintf(stderr, "a load process cannot attach to the session\n");
    ok = read(go, &byte, 1) == 1 && ok;
    const auto began = Clock::now();
    const auto until = began + std::chrono::seconds(kLoadSeconds);
    while (ok && Clock::now() < until) {
        const auto start = Clock::now();
        ok = readModel(&perRequest) > 0;
        perRead.push_back(micros(Clock::now() - start));
    }
    const double seconds = micros(Clock::now() - began) / 1e6;
    NelDisconnect(NelGetMainSession());
    const LoadCounts counts{ok ? 1u : 0u, perRequest.size(), perRead.size(), seconds};
    (void)(writeAllTo(out, &counts, sizeof counts) &&
           writeAllTo(out, perRequest.data(), perRequest.size() * sizeof(double)) &&
           writeAllTo(out, perRead.data(), perRead.size() * sizeof(double)));
    _exit(0);  // no destructors: the service and the simulator belong to the parent
}

void tenClients(const ServiceProcess& service)
{
    // The load processes attach to one session, as the utility's progress
    // dialogs do: a second login of the same account would take the first
    // one over.
    NelClientSession anchor;
    if (NelConnectServer(&anchor, "127.0.0.1", service.ports().command) != 0 ||
        NelLogin(&anchor, "admin", service.password("admin").c_str()) != 0) {
        std::fprintf(stderr, "cannot log in for the load\n");
        return;
    }
    int go[2];
    if (pipe(go) != 0)
        return;
    std::vector<pid_t> children;
    std::vector<int> results;
    for (int i = 0; i < kProcesses; ++i) {
        int out[2];
        if (pipe(out) != 0)
            break;
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(out[0]);
            loadProcess(service, anchor.szSessionId, go[0], out[1]);
        }
        close(out[1]);
        children.push_back(pid);
        results.push_back(out[0]);
    }
    close(go[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all attached
    const std::vector<uint8_t> bytes(children.size(), 1);
    writeAllTo(go[1], bytes.data(), bytes.size());
    close(go[1]);

    std::vector<double> perRequest, perRead;
    double seconds = 0;  // the longest of the processes' reading times
    bool allOk = true;
    for (int fd : results) {
        LoadCounts counts{};
        allOk &= readAllFrom(fd, &counts, sizeof counts) && counts.ok == 1;
        seconds = std::max(seconds, counts.seconds);
        std::vector<double> requests(counts.requests), reads(counts.reads);
        allOk &= readAllFrom(fd, requests.data(), requests.size() * sizeof(double)) &&
                 readAllFrom(fd, reads.data(), reads.size() * sizeof(double));
        perRequest.insert(perRequest.end(), requests.begin(), requests.end());
        perRead.insert(perRead.end(), reads.begin(), reads.end());
        close(fd);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "a load process ended with status 0x%x\n", unsigned(status));
    }
    NelDisconnect(&anchor);
    const Percentiles r = percentiles(perRequest), m = percentiles(perRead);
    std::printf("%d client processes reading the model for %d s%s\n", kProcesses, kLoadSeconds,
                allOk ? "" : " (SOME FAILED)");
    std::printf("  %.0f requests/s, %.0f model reads/s\n", double(perRequest.size()) / seconds,
                double(perRead.size()) / seconds);
    std::printf("  one request: p50 %.1f us, p99 %.1f us; one model read: p50 %.2f ms, p99 %.2f ms\n", r.p50, r.p99,
                m.p50 / 1000, m.p99 / 1000);
}

}  // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    ServiceProcess service;
    std::string error;
    if (!service.start(&error) || !cmdsim::build(*service.sim(), cmdsim::eightArrays(), &error)) {
        std::fprintf(stderr, "cannot start: %s\n", error.c_str());
        return 1;
    }
    if (!connectMain(service, nullptr) || qx_update_hardware_info() != 0) {
        std::fprintf(stderr, "cannot log in or rescan\n");
        return 1;
    }
    singleClient(libraryMicros(service));
    // The load logs in anew, which ends this session.
    NelDisconnect(NelGetMainSession());
    tenClients(service);
    int elapsed = 0, status = 0;
    service.terminate(&elapsed, &status);
    return 0;
}
