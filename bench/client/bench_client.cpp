// Round trips of the qx_ stubs against the fake service on loopback, beside
// a bare TCP echo of the same bytes, with p50 and p99 per benchmark:
//   - one qx_get_controller_info (a 101-byte request, a 106-byte reply),
//   - a full model read as the utility makes it on a refresh (controller,
//     channels, hubs, sixteen disks with their free space, eight arrays with
//     two members each: 67 exchanges),
//   - the echo: the same 101 bytes out and back on a plain TCP connection.
// The fake answers at once, so the figures are the client's own cost plus
// the loopback; the real service adds its work on top.
#include "FakeService.h"
#include "NelClient.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using zemtest::Bytes;

void Percentiles(benchmark::State& state, std::vector<double>& us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <typename F>
void Timed(benchmark::State& state, F&& once)
{
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!once()) {
            state.SkipWithError("exchange failed");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Percentiles(state, us);
}

// The fake service with every request answered by a zero record of the
// request's own size, status 0: enough for every stub the refresh uses.
struct ConnectedClient {
    zemtest::FakeService service;
    bool ok = false;
    ConnectedClient()
    {
        service.SetHandler([](const zemtest::Request& r) {
            return zemtest::StatusReply(r, 0, Bytes(r.payload.size()));
        });
        ok = NelNetInit() == 0 && NelConnectServer(NelGetMainSession(), "127.0.0.1", service.Port()) == 0;
    }
    ~ConnectedClient() { NelDisconnect(NelGetMainSession()); }
};

void BM_ControllerInfo(benchmark::State& state)
{
    ConnectedClient client;
    if (!client.ok) {
        state.SkipWithError("no connection");
        return;
    }
    NelControllerInfo info;
    Timed(state, [&] { return qx_get_controller_info(0, &info) == 0; });
}
BENCHMARK(BM_ControllerInfo)->UseRealTime();

bool ReadModel()
{
    int rc = 0, count = 0;
    NelControllerInfo ctrl;
    NelChannelInfo channel;
    NelDeviceHubInfo hub;
    NelPresenceMask mask;
    NelDeviceInfo device;
    NelArrayInfo array;
    NelVdInfo vd;
    unsigned char sorted[32];
    NelFreeSpaceInfo frees[3];
    NelFreeSpaceInfo* freeList[3] = {&frees[0], &frees[1], &frees[2]};
    rc |= qx_get_controller_num(&count);
    rc |= qx_get_controller_info(0, &ctrl);
    for (int c = 0; c < 2; ++c) {
        rc |= qx_get_channel_info(0, c, &channel);
        for (int h = 0; h < 2; ++h)
            rc |= qx_get_device_hub_Info(0, c, h, &hub);
    }
    rc |= qx_get_device_num_MIRELII(&mask);
    for (int d = 0; d < 16; ++d) {
        rc |= qx_get_device_info(d, &device);
        rc |= qx_get_protect_free_info_by_pd(d, freeList);
    }
    rc |= qx_get_array_num_MIRELII(0, &mask);
    rc |= qx_get_sorted_array_index(&count, sorted);
    for (int a = 0; a < 8; ++a) {
        rc |= qx_get_array_info(a, &array);
        for (int m = 0; m < 2; ++m)
            rc |= qx_get_vd_info_by_array_pos(a, m, &vd);
    }
    return rc == 0;
}

void BM_FullModelRead(benchmark::State& state)
{
    ConnectedClient client;
    if (!client.ok) {
        state.SkipWithError("no connection");
        return;
    }
    Timed(state, ReadModel);
}
BENCHMARK(BM_FullModelRead)->UseRealTime();

// A plain TCP echo on loopback, no framing, no lock.
struct EchoServer {
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    EchoServer()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            const int s = accept(listener, nullptr, nullptr);
            const int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[4096];
            for (;;) {
                const ssize_t n = recv(s, buf, sizeof buf, 0);
                if (n <= 0 || send(s, buf, size_t(n), MSG_NOSIGNAL) != n)
                    break;
            }
            close(s);
        });
    }
    ~EchoServer()
    {
        thread.join();
        close(listener);
    }
};

void BM_TcpEcho(benchmark::State& state)
{
    EchoServer echo;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(echo.port);
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("no echo");
        close(s);
        return;
    }
    uint8_t out[101] = {0x55}, in[101];
    Timed(state, [&] {
        if (send(s, out, sizeof out, MSG_NOSIGNAL) != ssize_t(sizeof out))
            return false;
        size_t got = 0;
        while (got < sizeof in) {
            const ssize_t n = recv(s, in + got, sizeof in - got, 0);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    });
    close(s);
}
BENCHMARK(BM_TcpEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
