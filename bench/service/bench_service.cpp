// zukaserv on loopback, on the simulator:
//  - round trip of a command the service answers without the library (an
//    undefined code on a logged-in session) against a bare TCP echo of the
//    same bytes, p50 and p99 over 10,000 requests, and their ratio;
//  - CPU of the idle service over 60 s (--idle-seconds N to change);
//  - how long the 32nd connection waits for its refusal.
#include "BenchEcho.h"
#include "ServiceClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zem::servicetest;
using benchecho::Clock;
using benchecho::micros;
using benchecho::noDelay;
using benchecho::Percentiles;
using benchecho::percentiles;

namespace {

// Both the service run and the echo run take these two counts, so their percentiles rest on
// equally many samples: p50 is sorted sample 5000, p99 sample 9900.
constexpr int kRequests = 10000;
constexpr int kWarmUp = 500;

// A failed exchange ends the loop early and leaves fewer than kRequests samples; main compares the
// size to notice it.
std::vector<double> serviceRoundTrips(Client& client, const std::vector<uint8_t>& payload)
{
    std::vector<double> samples;
    Frame reply;
    for (int i = 0; i < kWarmUp + kRequests; ++i) {
        auto start = Clock::now();
        if (!client.roundTrip(200, payload, &reply))
            break;
        if (i >= kWarmUp)
            samples.push_back(micros(Clock::now() - start));
    }
    return samples;
}

// utime + stime of a process in clock ticks.
long cpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name in parentheses may itself hold spaces or brackets, so splitting starts
    // after the last closing one. Skipping two characters passes the bracket and the space, which
    // makes the first word read field 3 of the line.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

}  // namespace

int main(int argc, char** argv)
{
    // A write to a connection the peer has closed then returns an error instead of ending the
    // program.
    std::signal(SIGPIPE, SIG_IGN);
    int idleSeconds = 60;
    // The bound guarantees that a value follows the option; if it is given twice, the last one
    // counts.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--idle-seconds") == 0)
            idleSeconds = std::atoi(argv[i + 1]);

    ServiceProcess service;
    std::string error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "cannot start zukaserv: %s\n", error.c_str());
        return 1;
    }

    {
        // The block ends this client's lifetime before the connections are counted further down.
        Client client(service.ports().command);
        Frame reply;
        if (!client.readWelcome() || !client.login("admin", service.password("admin"), &reply) ||
            statusOf(reply) != 0) {
            std::fprintf(stderr, "cannot log in\n");
            return 1;
        }
        // The echo sets the same option on both its ends; without it here, Nagle's algorithm could
        // delay small requests and distort the ratio.
        noDelay(client.fd());
        const std::vector<uint8_t> payload = {0, 0, 0, 0, 0};  // as long as the reply
        std::vector<double> viaService = serviceRoundTrips(client, payload);
        std::vector<double> viaEcho = benchecho::echoRoundTrips(payload.size() + 9, payload.size() + 9, kWarmUp, kRequests);
        // Checked before the percentiles, since an empty run would give zeros and a meaningless
        // ratio.
        if (viaService.size() != size_t(kRequests) || viaEcho.size() != size_t(kRequests)) {
            std::fprintf(stderr, "a round trip failed (%zu service, %zu echo)\n", viaService.size(), viaEcho.size());
            std::fprintf(stderr, "%s\n", service.output().c_str());
            return 1;
        }
        Percentiles s = percentiles(viaService), e = percentiles(viaEcho);
        std::printf("round trip over %d requests of %zu bytes (frame), microseconds:\n", kRequests,
                    payload.size() + 9);
        std::printf("  service (undefined code, logged in)  p50 %8.1f  p99 %8.1f\n", s.p50, s.p99);
        std::printf("  bare TCP echo                        p50 %8.1f  p99 %8.1f\n", e.p50, e.p99);
        std::printf("  ratio service / echo                 p50 %8.2f  p99 %8.2f  (aim: at most 1.5)\n",
                    s.p50 / e.p50, s.p99 / e.p99);
    }

    {
        // Holding these 31 clients until the block ends makes each further connection the 32nd.
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 31; ++i) {
            held.push_back(std::make_unique<Client>(service.ports().command));
            held.back()->readWelcome();
        }
        std::vector<double> waits;
        for (int i = 0; i < 20; ++i) {
            // The clock starts before the client is constructed, so connecting counts towards the
            // wait. Each refused client is destroyed at the end of its pass, before the next try.
            auto start = Clock::now();
            Client refused(service.ports().command);
            Frame frame;
            if (!refused.recv(&frame, 5000) || frame.code != 254) {
                std::fprintf(stderr, "the 32nd connection was not refused\n");
                return 1;
            }
            waits.push_back(micros(Clock::now() - start) / 1000.0);
        }
        // With 20 samples the p99 index is 20 * 99 / 100 = 19, the last one, so the maximum is
        // printed instead.
        Percentiles w = percentiles(waits);
        std::printf("32nd connection until its refusal, 20 tries, ms: p50 %.2f  max %.2f\n", w.p50,
                    *std::max_element(waits.begin(), waits.end()));
    }

    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the connections end
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    long before = cpuTicks(service.pid());
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    long after = cpuTicks(service.pid());
    // The sleep can overrun, so the load is divided by the measured time, not the requested one.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // At 100 ticks per second, 12 ticks over 60 s are 0.12 s of CPU, or 0.2%.
    double percent = 100.0 * double(after - before) / double(ticksPerSecond) / seconds;
    std::printf("idle service CPU over %.0f s: %.3f%% of one core (aim: under 0.2%%)\n", seconds, percent);
    // A missed aim shows only in the printed figures and does not change the exit status.
    return 0;
}
