// The yardstick of the round-trip benchmarks: a bare TCP echo on loopback
// that carries the same request and reply sizes as the exchange it stands
// beside, and the percentiles of a run of samples.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace benchecho {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Percentiles {
    double p50 = 0, p99 = 0;
};

inline Percentiles percentiles(std::vector<double> samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

inline bool sendAll(int fd, const uint8_t* data, size_t n)
{
    for (ssize_t sent; n > 0; data += sent, n -= size_t(sent))
        if ((sent = send(fd, data, n, MSG_NOSIGNAL)) <= 0)
            return false;
    return true;
}

inline bool recvAll(int fd, uint8_t* data, size_t n)
{
    for (ssize_t got; n > 0; data += got, n -= size_t(got))
        if ((got = recv(fd, data, n, 0)) <= 0)
            return false;
    return true;
}

inline void noDelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// `rounds` echoes of one exchange shape after `warmUp` unmeasured ones:
// `request` bytes in, `reply` bytes out; microseconds per round trip.
inline std::vector<double> echoRoundTrips(size_t request, size_t reply, int warmUp, int rounds)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    std::thread server([&] {
        int fd = accept(listener, nullptr, nullptr);
        noDelay(fd);
        std::vector<uint8_t> in(request), out(reply, 0xA5);
        while (recvAll(fd, in.data(), request) && sendAll(fd, out.data(), reply)) {
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    noDelay(fd);
    std::vector<uint8_t> out(request, 0x5A), in(reply);
    std::vector<double> samples;
    for (int i = 0; i < warmUp + rounds; ++i) {
        auto start = Clock::now();
        if (!sendAll(fd, out.data(), request) || !recvAll(fd, in.data(), reply))
            break;
        if (i >= warmUp)
            samples.push_back(micros(Clock::now() - start));
    }
    close(fd);
    server.join();
    close(listener);
    return samples;
}

}  // namespace benchecho
