// Many clients at once through the client library against zukaserv on the
// simulator: each client is a process of its own (the library keeps one
// main session per process), logs in as guest, and makes its requests in a
// loop, every reply compared with the first answer to the same query (the
// hardware does not change meanwhile). None may fail, none may differ.
#include "NelClient.h"
#include "NelClientInternal.h"
#include "NelRaidApi.h"
#include "ServiceClient.h"
#include "StressCounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace zem::servicetest;
using Clock = std::chrono::steady_clock;

struct ClientResult {
    int requests = 0;
    int errors = 0;     // failed calls
    int different = 0;  // replies that differ from the first answer
    int maxMs = 0;
};

// The queries of a refresh, each filling a record that is compared whole.
struct Query {
    const char* what;
    size_t size;
    int (*call)(uint8_t* out);
};

const Query kQueries[] = {
    {"controller", sizeof(NelControllerInfo),
     [](uint8_t* o) { return qx_get_controller_info(0, reinterpret_cast<NelControllerInfo*>(o)); }},
    {"device mask", sizeof(NelPresenceMask),
     [](uint8_t* o) { return qx_get_device_num_MIRELII(reinterpret_cast<NelPresenceMask*>(o)); }},
    {"device 0", sizeof(NelDeviceInfo),
     [](uint8_t* o) { return qx_get_device_info(0, reinterpret_cast<NelDeviceInfo*>(o)); }},
    {"device 3", sizeof(NelDeviceInfo),
     [](uint8_t* o) { return qx_get_device_info(3, reinterpret_cast<NelDeviceInfo*>(o)); }},
    {"array mask", sizeof(NelPresenceMask),
     [](uint8_t* o) { return qx_get_array_num_MIRELII(0, reinterpret_cast<NelPresenceMask*>(o)); }},
    {"channel", sizeof(NelChannelInfo),
     [](uint8_t* o) { return qx_get_channel_info(0, 1, reinterpret_cast<NelChannelInfo*>(o)); }},
};
constexpr size_t kQueryCount = sizeof kQueries / sizeof kQueries[0];

// The body of one client process.
ClientResult runClient(uint16_t port, const std::string& password, int requests, int seed)
{
    ClientResult r;
    NelClientSession* main = NelGetMainSession();
    if (NelNetInit() != 0 || NelConnectServer(main, "127.0.0.1", port) != 0 ||
        NelLogin(main, "guest", password.c_str()) != 0) {
        r.errors = requests;
        return r;
    }
    std::vector<std::vector<uint8_t>> first(kQueryCount);
    for (size_t q = 0; q < kQueryCount; ++q) {
        first[q].assign(kQueries[q].size, 0);
        if (kQueries[q].call(first[q].data()) != 0)
            ++r.errors;
    }
    std::vector<uint8_t> out;
    for (int i = 0; i < requests; ++i) {
        const size_t q = size_t(i + seed) % kQueryCount;
        out.assign(kQueries[q].size, 0xA5);
        const auto since = Clock::now();
        const int rc = kQueries[q].call(out.data());
        const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
        r.maxMs = std::max(r.maxMs, ms);
        ++r.requests;
        if (rc != 0)
            ++r.errors;
        else if (out != first[q])
            ++r.different;
    }
    NelLogout(main, main->szSessionId);
    NelDisconnect(main);
    return r;
}

TEST(StressLoad, ManyClientsEveryReplyCorrect)
{
    const int clients = zem::stress::count("CLIENTS", 10, 10);
    const int requests = zem::stress::count("REQUESTS", 1000, 10000);
    ServiceProcess service;
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    const std::string password = service.password("guest");

    struct Child {
        pid_t pid;
        int fd;
    };
    std::vector<Child> children;
    const auto since = Clock::now();
    for (int c = 0; c < clients; ++c) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            const ClientResult r = runClient(service.ports().command, password, requests, c);
            const ssize_t n = write(fds[1], &r, sizeof r);
            _exit(n == ssize_t(sizeof r) ? 0 : 1);
        }
        close(fds[1]);
        children.push_back({pid, fds[0]});
    }
    ClientResult total;
    for (const Child& child : children) {
        ClientResult r;
        r.errors = requests;
        const ssize_t n = read(child.fd, &r, sizeof r);
        close(child.fd);
        int status = 0;
        waitpid(child.pid, &status, 0);
        EXPECT_EQ(n, ssize_t(sizeof r));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        total.requests += r.requests;
        total.errors += r.errors;
        total.different += r.different;
        total.maxMs = std::max(total.maxMs, r.maxMs);
    }
    const double seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count() / 1000.0;
    std::printf("load: %d clients x %d requests: %d answered, %d errors, %d different, slowest %d ms, "
                "%.0f requests/s\n",
                clients, requests, total.requests, total.errors, total.different, total.maxMs,
                total.requests / seconds);
    EXPECT_EQ(total.requests, clients * requests);
    EXPECT_EQ(total.errors, 0);
    EXPECT_EQ(total.different, 0);

    int elapsed = 0, status = -1;
    EXPECT_TRUE(service.terminate(&elapsed, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(service.output().find("Sanitizer"), std::string::npos) << service.output();
}

}  // namespace
