// One driver command through the platform layer against a bare Unix-socket
// round trip of the same size.
//
// The command (opcode 0x01, controller information) goes the whole way:
// packet build, device open, the simulator transport, the simulator's
// checks and answer, the reply checks and the copy out. The bare round trip
// sends the same number of bytes to an echo process and reads the same
// number back, with a connection per exchange as the command has (each
// command opens and closes its device), and once more on a kept connection.
// At the end the ratio of the command to the bare exchange is printed.
#include "NelDriver.h"
#include "BenchSim.h"
#include "ZemDriverProto.h"

#include <zem/platform/SimWire.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace zem::proto;

// Bytes on the wire for one opcode-0x01 exchange of the simulator transport.
constexpr size_t kPacket = packetSize(kLenControllerInfo);
constexpr size_t kRequestBytes = zem::plat::wire::kRequestHeaderSize + kPacket;
constexpr size_t kReplyBytes = zem::plat::wire::kReplyHeaderSize + kPacket;

bool readAll(int fd, void* p, size_t n)
{
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t r = ::read(fd, b, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

sockaddr_un address(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// An echo process: answers every request of kRequestBytes with kReplyBytes.
struct EchoServer {
    std::string path;
    pid_t pid = -1;

    explicit EchoServer(const std::string& dir) : path(dir + "/echo.sock")
    {
        int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = address(path);
        ::unlink(path.c_str());
        if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0) {
            std::perror("echo server");
            std::exit(1);
        }
        pid = ::fork();
        if (pid == 0) {
            std::vector<uint8_t> in(kRequestBytes), out(kReplyBytes, 0x5A);
            for (;;) {
                int c = ::accept(lfd, nullptr, nullptr);
                if (c < 0)
                    continue;
                while (readAll(c, in.data(), in.size()) && writeAll(c, out.data(), out.size())) {
                }
                ::close(c);
            }
        }
        ::close(lfd);
    }
    ~EchoServer()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::unlink(path.c_str());
    }
    int connect() const
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = address(path);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

zem::simtest::SimProcess* g_sim = nullptr;
EchoServer* g_echo = nullptr;

void BM_DriverCommand(benchmark::State& state)
{
    uint8_t reply[kCtrlReplySize];
    for (auto _ : state) {
        if (!NelGetControllerInfo(0, reply)) {
            state.SkipWithError("the command failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kRequestBytes + kReplyBytes)));
}
BENCHMARK(BM_DriverCommand)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareRoundTripWithConnect(benchmark::State& state)
{
    std::vector<uint8_t> req(kRequestBytes, 0x11), rep(kReplyBytes);
    for (auto _ : state) {
        int fd = g_echo->connect();
        if (fd < 0 || !writeAll(fd, req.data(), req.size()) || !readAll(fd, rep.data(), rep.size())) {
            state.SkipWithError("echo failed");
            if (fd >= 0)
                ::close(fd);
            break;
        }
        ::close(fd);
        benchmark::DoNotOptimize(rep.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kRequestBytes + kReplyBytes)));
}
BENCHMARK(BM_BareRoundTripWithConnect)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareRoundTripKeptConnection(benchmark::State& state)
{
    std::vector<uint8_t> req(kRequestBytes, 0x11), rep(kReplyBytes);
    int fd = g_echo->connect();
    for (auto _ : state) {
        if (fd < 0 || !writeAll(fd, req.data(), req.size()) || !readAll(fd, rep.data(), rep.size())) {
            state.SkipWithError("echo failed");
            break;
        }
        benchmark::DoNotOptimize(rep.data());
    }
    if (fd >= 0)
        ::close(fd);
}
BENCHMARK(BM_BareRoundTripKeptConnection)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps each benchmark's median time per iteration (real and CPU) for the
// ratios; the median of five runs keeps a busy machine's noise out.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::pair<double, double>> ns;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                ns[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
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
    g_sim = &sim;
    if (NelEnumControllers() != 1 || NelDriverControllerCount() != 1) {
        std::fprintf(stderr, "the simulator's controller was not recognised\n");
        return 1;
    }
    EchoServer echo(sim.baseDir());
    g_echo = &echo;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto ratio = [&](const char* what, const char* a, const char* b) {
        auto x = reporter.ns.find(a), y = reporter.ns.find(b);
        if (x == reporter.ns.end() || y == reporter.ns.end() || y->second.first <= 0 || y->second.second <= 0)
            return;
        std::printf("ratio driver command / %s: %.2f real time, %.2f client CPU time\n", what,
                    x->second.first / y->second.first, x->second.second / y->second.second);
    };
    ratio("bare round trip with connect (aim: at most 1.5)", "BM_DriverCommand", "BM_BareRoundTripWithConnect");
    ratio("bare round trip on a kept connection", "BM_DriverCommand", "BM_BareRoundTripKeptConnection");
    return 0;
}
