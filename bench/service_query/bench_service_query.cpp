// The query commands through zukaserv on loopback, on the simulator with
// sixteen disks and eight arrays:
//  - for each query, the round trip (p50, p99) beside a bare TCP echo that
//    carries the same request and reply sizes in the same run, and the
//    library's own time for the same call in this process;
//  - a full read of the model, every query the utility makes on a refresh,
//    p50 and p99 (aim: under 5 ms).
#include "BenchEcho.h"
#include "CmdRecords.h"
#include "CmdSimHardware.h"
#include "NelRaidApi.h"
#include "ServiceClient.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

using namespace zem::servicetest;
using cmdrec::Bytes;
using benchecho::Clock;
using benchecho::micros;
using benchecho::noDelay;
using benchecho::Percentiles;
using benchecho::percentiles;

namespace {

// Starts a service process on a simulated controller and times one query at a time over a single
// logged-in connection, then the matching direct library call, then an echo of equal sizes. A
// table row compares the three, and a second phase replays a longer request list as one full
// refresh. The order of setup matters: the simulator is filled before login, the rescan must
// succeed before the queries, and this process's own library starts last. All timed round trips
// write into the same reply frame, so what is needed from a reply is read before the next request.
constexpr int kRounds = 2000;
// Untimed passes that come first: a query loop runs 2200 passes and keeps the last 2000. The model
// read uses a tenth of this, so 20 passes come before its 300 samples.
constexpr int kWarmUp = 200;
constexpr int kModelReads = 300;

struct Query {
    const char* name;
    uint8_t code;
    Bytes request;
    std::function<int()> library;  // the same query through the library of this process
};

}  // namespace

int main()
{
    // With the signal ignored, a write to a closed socket returns an error instead of ending the
    // process, so the failure branches below can still print their message.
    std::signal(SIGPIPE, SIG_IGN);
    ServiceProcess service;
    std::string error;
    // The short circuit matters here, because service.sim() is only dereferenced once the start
    // has succeeded.
    if (!service.start(&error) || !cmdsim::build(*service.sim(), cmdsim::eightArrays(), &error)) {
        std::fprintf(stderr, "cannot start: %s\n", error.c_str());
        return 1;
    }
    Client client(service.ports().command);
    Frame reply;
    // A delivered reply and a zero status are separate conditions, and both are needed for the
    // login and for the rescan (code 14).
    if (!client.readWelcome() || !client.login("admin", service.password("admin"), &reply) ||
        statusOf(reply) != 0 || !client.roundTrip(14, cmdrec::updateHw(), &reply) || statusOf(reply) != 0) {
        std::fprintf(stderr, "cannot log in or rescan\n");
        return 1;
    }
    noDelay(client.fd());
    std::filesystem::create_directories(service.dir().file("bench-registry"));
    // Must come before qx_init, so that the library of this process starts with its own directory
    // in the environment. The last argument replaces a value that is already set.
    setenv("ZEM_REGISTRY_DIR", service.dir().file("bench-registry").c_str(), 1);
    if (qx_init() != 0) {
        std::fprintf(stderr, "the library of the benchmark cannot start\n");
        return 1;
    }

    // A disk and an array as the service sees them (slot and magic).
    Bytes disk0 = cmdrec::deviceBySlot(0);
    client.roundTrip(10, disk0, &reply);
    // The magic is two bytes, low byte first, at payload offsets 249 and 250. Bytes 0x34 and 0x12
    // give 0x1234, since the shift binds tighter than the OR.
    const uint32_t diskMagic = reply.payload[5 + 20 + 224] | reply.payload[5 + 20 + 225] << 8;
    // The magic as this process's library reports it, used for the direct calls. The requests to
    // the service carry diskMagic instead.
    unsigned short mine = 0;
    qx_get_PD_magicNum(0, &mine);

    // Static storage lets the lambdas below name these buffers without capturing them. Only the
    // two that use the local variable mine need a capture, and it is by reference, so mine must
    // outlive the table.
    static NelControllerInfo ci;
    static NelChannelInfo ch;
    static NelDeviceHubInfo hub;
    static NelPresenceMask mask;
    static NelDeviceInfo dev;
    static NelArrayInfo arr;
    static NelVdInfo vd;
    static NelPartitionInfo part;
    static NelSmartData smart;
    static int count;
    static unsigned char order[32];
    // A row pairs a request with its direct counterpart. The undefined code has an empty lambda,
    // so its library time is just the cost of the call and the clock. The free space row uses the
    // device query as its counterpart.
    const std::vector<Query> queries = {
        // The command path alone: a code no handler serves.
        {"200 undefined code", 200, Bytes(5), [] { return 0; }},
        {"7/1 controller count", 7, cmdrec::controllerCount(), [] { return qx_get_controller_num(&count); }},
        {"7/2 controller", 7, cmdrec::controllerInfo(0), [] { return qx_get_controller_info(0, &ci); }},
        {"8 channel", 8, cmdrec::channel(0, 0), [] { return qx_get_channel_info(0, 0, &ch); }},
        {"9 device hub", 9, cmdrec::deviceHub(0, 0, 0), [] { return qx_get_device_hub_Info(0, 0, 0, &hub); }},
        {"10/1 device mask", 10, cmdrec::deviceMask(), [] { return qx_get_device_num_MIRELII(&mask); }},
        {"10/2 device", 10, cmdrec::deviceBySlot(0), [] { return qx_get_device_info(0, &dev); }},
        {"10/3 device by address", 10, cmdrec::deviceByPhy(0, 0, 0),
         [] { return qx_get_device_info_by_phy_address(0, 0, 0, &dev); }},
        {"10/4 device by position", 10, cmdrec::deviceByArrayPos(0, 0),
         [] { return qx_get_device_info_by_array_pos(0, 0, &dev); }},
        {"11/1 array mask", 11, cmdrec::arrayMask(0), [] { return qx_get_array_num_MIRELII(0, &mask); }},
        {"11/2 array order", 11, cmdrec::sortedArrays(), [] { return qx_get_sorted_array_index(&count, order); }},
        {"11/3 array", 11, cmdrec::arrayInfo(0), [] { return qx_get_array_info(0, &arr); }},
        {"12/3 vd by disk", 12, cmdrec::vdByDisk(0, 0), [] { return qx_get_vd_info_by_pd_logic_index(0, 0, &vd); }},
        {"12/4 vd by position", 12, cmdrec::vdByArrayPos(0, 0), [] { return qx_get_vd_info_by_array_pos(0, 0, &vd); }},
        {"13 partition", 13, cmdrec::partition(0, 0, diskMagic), [&] { return qx_get_partition_info(0, 0, mine, &part); }},
        {"16/2 SMART data", 16, cmdrec::smart(2, 0, diskMagic), [&] { return qx_exec_SMART_READ_DATA(0, mine, &smart); }},
        {"17 free space", 17, cmdrec::protectFree(0), [] { return qx_get_device_info(0, &dev); }},
    };

    std::printf("round trips over %d requests, microseconds (sixteen disks, eight arrays)\n", kRounds);
    std::printf("%-24s %6s %6s | %9s %9s | %9s %9s | %8s | %6s %6s\n", "query", "req", "reply", "svc p50", "svc p99",
                "echo p50", "echo p99", "lib p50", "ratio", "aim");
    for (const Query& q : queries) {
        std::vector<double> svc, lib;
        size_t replySize = 0;
        for (int i = 0; i < kWarmUp + kRounds; ++i) {
            // The clock also covers the status check, which is part of the loop condition below.
            auto start = Clock::now();
            // The undefined code has to be answered with status 1 and the others with 0. Any other
            // answer ends the run, so that an error reply is not timed as a query.
            if (!client.roundTrip(q.code, q.request, &reply) || statusOf(reply) != (q.code == 200 ? 1u : 0u)) {
                std::fprintf(stderr, "%s failed: %u\n", q.name, statusOf(reply));
                return 1;
            }
            if (i >= kWarmUp)
                svc.push_back(micros(Clock::now() - start));
            // The size of the last reply sets the size of the echo's reply.
            replySize = reply.payload.size();
        }
        // A loop of its own, so that library calls do not fall between the timed round trips.
        for (int i = 0; i < kWarmUp + kRounds; ++i) {
            auto start = Clock::now();
            q.library();
            if (i >= kWarmUp)
                lib.push_back(micros(Clock::now() - start));
        }
        // Nine bytes are added to both payload sizes, here and in the table, so a 5-byte request
        // is echoed and shown as 14.
        const Percentiles s = percentiles(svc), e = percentiles(benchecho::echoRoundTrips(q.request.size() + 9, replySize + 9, kWarmUp, kRounds)),
                          l = percentiles(lib);
        // With an echo p50 of 20 and a library p50 of 4 the aim is 34. The ratio column divides by
        // the plain sum, so a service p50 of 30 prints 1.25 and still counts as met.
        const double aim = 1.5 * e.p50 + l.p50;
        std::printf("%-24s %6zu %6zu | %9.1f %9.1f | %9.1f %9.1f | %8.1f | %6.2f %6s\n", q.name, q.request.size() + 9,
                    replySize + 9, s.p50, s.p99, e.p50, e.p99, l.p50, s.p50 / (e.p50 + l.p50),
                    s.p50 <= aim ? "met" : "MISSED");
    }

    // One refresh of the utility's views: the controller, its channels and
    // hubs, every disk, every array with its members' virtual devices, and
    // the free space of every disk.
    std::vector<std::pair<uint8_t, Bytes>> refresh = {{7, cmdrec::controllerCount()}, {7, cmdrec::controllerInfo(0)}};
    // Two channels with two hubs each add six requests.
    for (uint8_t c = 0; c < 2; ++c) {
        refresh.push_back({8, cmdrec::channel(0, c)});
        for (uint8_t h = 0; h < 2; ++h)
            refresh.push_back({9, cmdrec::deviceHub(0, c, h)});
    }
    refresh.push_back({10, cmdrec::deviceMask()});
    // Two requests per disk. With sixteen disks the list holds 43 requests once the array mask and
    // order are added, before the arrays themselves.
    for (uint8_t d = 0; d < cmdsim::kDisks; ++d) {
        refresh.push_back({10, cmdrec::deviceBySlot(d)});
        refresh.push_back({17, cmdrec::protectFree(d)});
    }
    refresh.push_back({11, cmdrec::arrayMask(0)});
    refresh.push_back({11, cmdrec::sortedArrays()});
    // The remaining requests depend on which slots hold arrays, so the list is asked for once,
    // outside the timing.
    client.roundTrip(11, cmdrec::sortedArrays(), &reply);
    // The count is at byte 9 and the slots start at byte 10. A payload too short to hold the count
    // gives no arrays.
    const int arrays = reply.payload.size() > 9 ? reply.payload[9] : 0;
    for (int i = 0; i < arrays; ++i) {
        const uint8_t slot = reply.payload[10 + i];
        refresh.push_back({11, cmdrec::arrayInfo(slot)});
        // A separate frame, because reply still holds the slot list this loop is walking.
        Frame info;
        client.roundTrip(11, cmdrec::arrayInfo(slot), &info);
        // Byte 12 of the array reply is the bound: a value of 3 adds positions 0, 1 and 2.
        for (uint8_t pos = 0; pos < info.payload[5 + 4 + 3]; ++pos)
            refresh.push_back({12, cmdrec::vdByArrayPos(slot, pos)});
    }
    std::vector<double> reads;
    for (int i = 0; i < kWarmUp / 10 + kModelReads; ++i) {
        auto start = Clock::now();
        // One sample spans the whole list, sent one request after another on the same connection.
        for (const auto& [code, request] : refresh)
            if (!client.roundTrip(code, request, &reply)) {
                std::fprintf(stderr, "the model read failed\n");
                return 1;
            }
        if (i >= kWarmUp / 10)
            reads.push_back(micros(Clock::now() - start));
    }
    const Percentiles m = percentiles(reads);
    // The samples are microseconds, hence the limit of 5000 and the division by 1000. The verdict
    // looks at p50 alone: 4.2 ms with a p99 of 7 ms prints met.
    std::printf("full model read: %zu queries, over %d reads: p50 %.2f ms, p99 %.2f ms (aim: under 5 ms) %s\n",
                refresh.size(), kModelReads, m.p50 / 1000, m.p99 / 1000, m.p50 < 5000 ? "met" : "MISSED");
    qx_exit();
    int elapsed = 0, status = 0;
    service.terminate(&elapsed, &status);
    return 0;
}
