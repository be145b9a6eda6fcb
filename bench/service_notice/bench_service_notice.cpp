// zukaserv on the simulator with notice clients on loopback:
//   1. a disk pulled (or plugged back) in the simulator to the hot-plug
//      notice at a client: median and p99 of 20;
//   2. the idle service's CPU with ten logged-in clients over 60 s
//      (ZEM_BENCH_IDLE_SECONDS shortens it);
//   3. the same latency at one client while another one has stopped reading
//      its notice connection.
#include "TaskTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace tasktest;

namespace {

long cpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15)
            ticks += std::stol(f);
    return ticks;
}

// Pulls and plugs one disk `rounds` times; the milliseconds from each change
// to the hot-plug notice at `watcher`.
std::vector<double> hotPlugLatencies(ServiceProcess& service, NoticeClient& watcher, int rounds)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const size_t before = watcher.count(3);
        const json change = i % 2 == 0 ? json{{"cmd", "pull"}, {"serial", serial(5)}}
                                       : json{{"cmd", "plug"}, {"serial", serial(5)}, {"channel", 0}, {"port", 1},
                                              {"hubPort", 1}};
        const auto at = Clock::now();
        if (!service.sim()->ok(change) || !watcher.waitFor(3, before + 1, 5000)) {
            std::printf("round %d: no notice\n", i);
            continue;
        }
        const Notice n = watcher.notices(3).back();
        ms.push_back(std::chrono::duration<double, std::milli>(n.at - at).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return ms;
}

void report(const char* what, std::vector<double> ms)
{
    if (ms.empty()) {
        std::printf("%s: no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    std::printf("%s: n=%zu median %.1f ms p99 %.1f ms (aim: under 300 ms)\n", what, ms.size(), median, p99);
}

}  // namespace

int main()
{
    ServiceProcess service;
    std::string error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Hardware hw(*service.sim());
    hw.disksOnHubs(8);
    waitUntil([&] { return service.output().find("Port Multiplier: plugged in") != std::string::npos; }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    std::vector<std::unique_ptr<Session>> sessions;
    sessions.push_back(std::make_unique<Session>(service, "admin"));
    for (int i = 0; i < 9; ++i)
        sessions.push_back(std::make_unique<Session>(service, "guest"));
    for (auto& s : sessions)
        if (!s->ok()) {
            std::fprintf(stderr, "a session did not log in\n");
            return 1;
        }

    report("pull/plug to hot-plug notice", hotPlugLatencies(service, sessions[0]->notices(), 20));

    int idleSeconds = 60;
    if (const char* env = std::getenv("ZEM_BENCH_IDLE_SECONDS"))
        idleSeconds = std::max(1, std::atoi(env));
    const long before = cpuTicks(service.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double cpu = double(cpuTicks(service.pid()) - before) / double(sysconf(_SC_CLK_TCK)) / idleSeconds * 100.0;
    std::printf("idle service, 10 clients, %d s: %.3f %% of one core (aim: under 0.2 %%)\n", idleSeconds, cpu);

    // A client that stops reading: its notice connection stays open but
    // nothing is taken from it, and it echoes no keep-alive.
    Session stuck(service, "guest");
    NoticeClient silent(service.ports().notice, stuck.id(), "127.0.0.1", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    report("hot-plug notice while another client stopped reading", hotPlugLatencies(service, sessions[1]->notices(), 20));

    int elapsed = 0, status = 0;
    service.terminate(&elapsed, &status);
    return 0;
}
