// Many clients at once through the client library against zukaserv on the
// simulator, while a RAID 1 synchronisation that a client started runs
// underneath (its steps held back by the simulator, more or less, so that it
// outlasts the load whatever the machine's speed): each client is a process of its own (the library keeps one
// main session per process), logs in as guest, and makes its requests in a
// loop. Every reply about the hardware is compared with the first answer to
// the same query (nothing is plugged or pulled meanwhile); what the
// synchronisation changes is checked for sense: the array keeps what it is,
// its task keeps running and its percentage never goes down. None may fail.
// Afterwards the synchronisation runs to its end and the mirror holds the
// first disk's data.
#include "NelClient.h"
#include "NelClientInternal.h"
#include "NelRaidApi.h"
#include "ServiceClient.h"
#include "StressCounts.h"
#include "TaskTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace zem::servicetest;
using Clock = std::chrono::steady_clock;

struct ClientResult {
    int requests = 0;
    int errors = 0;     // failed calls
    int different = 0;  // replies that differ from the first answer
    int nonsense = 0;   // synchronisation replies that make no sense
    int maxMs = 0;
    int firstPercent = -1, lastPercent = -1;
};

// What the client processes tell the test while they run: the requests
// made so far and the highest percentage of the synchronisation seen.
struct LoadProgress {
    std::atomic<int> requests{0};
    std::atomic<int> syncPercent{0};

    void sawPercent(int percent)
    {
        int seen = syncPercent.load();
        while (percent > seen && !syncPercent.compare_exchange_weak(seen, percent)) {
        }
    }
};

// A task's state in its record while it runs.
constexpr uint8_t kTaskRunning = 5;

// The mirror under synchronisation, as the clients name it.
struct SyncedArray {
    uint8_t slot = 0;
    uint16_t magic = 0;
};

// What the synchronisation may change in the array's record: its flags and
// the running task. Everything else stays as it is.
bool SameArray(NelArrayInfo a, NelArrayInfo b)
{
    a.wFlags = b.wFlags = 0;
    a.dwRunningTask = b.dwRunningTask = 0;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One query of the synchronisation's task. Sense: the task is there and
// running, its percentage within 0..100 and never below the last one seen.
bool QuerySync(NelClientSession* session, const SyncedArray& array, ClientResult* r, LoadProgress* shared)
{
    NelAsyncTaskData task{};
    task.uTaskCode = NEL_ASYNC_TASK_SYNC_RAID1;
    task.uAction = NEL_ASYNC_ACTION_QUERY;
    task.uObject1 = array.slot;
    task.wMagic1 = array.magic;
    if (NelSyncMigReplace_NET(session, &task) != 0)
        return false;
    const int percent = task.uPercent;
    if (task.uStatus != kTaskRunning || percent > 100 || percent < r->lastPercent)
        ++r->nonsense;
    if (r->firstPercent < 0)
        r->firstPercent = percent;
    r->lastPercent = std::max(r->lastPercent, percent);
    shared->sawPercent(percent);
    return true;
}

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
ClientResult runClient(uint16_t port, const std::string& password, int requests, int seed, SyncedArray array,
                       LoadProgress* shared)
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
    NelArrayInfo firstArray{};
    if (qx_get_array_info(array.slot, &firstArray) != 0)
        ++r.errors;
    // The hardware queries, then the array's record, then its task.
    const size_t rounds = kQueryCount + 2;
    std::vector<uint8_t> out;
    for (int i = 0; i < requests; ++i) {
        const size_t q = size_t(i + seed) % rounds;
        const auto since = Clock::now();
        bool ok = false;
        if (q < kQueryCount) {
            out.assign(kQueries[q].size, 0xA5);
            ok = kQueries[q].call(out.data()) == 0;
            if (ok && out != first[q])
                ++r.different;
        } else if (q == kQueryCount) {
            NelArrayInfo info;
            std::memset(&info, 0xA5, sizeof info);
            ok = qx_get_array_info(array.slot, &info) == 0;
            if (ok && !SameArray(info, firstArray))
                ++r.different;
        } else {
            ok = QuerySync(main, array, &r, shared);
        }
        const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
        r.maxMs = std::max(r.maxMs, ms);
        ++r.requests;
        shared->requests.fetch_add(1);
        if (!ok)
            ++r.errors;
    }
    NelLogout(main, main->szSessionId);
    NelDisconnect(main);
    return r;
}

// The simulator's synchronisation step, held back by a delay fault.
constexpr int kOpSyncStep = 0x09;

// Keeps the synchronisation behind the load: while its percentage is ahead
// of the share of requests made (scaled to 90 %), each step is held back
// longer, otherwise briefly. The library holds its lock through a step and
// the queries get in between two steps (about one a step under the brief
// hold, a few under the long one), so the long hold slows the load too: the
// disks are sized for the brief hold, the long one keeps a fast machine
// from finishing early.
class SyncPacer {
public:
    SyncPacer(zem::simtest::SimProcess& sim, const LoadProgress& progress, int totalRequests)
        : sim_(sim), progress_(progress), total_(totalRequests)
    {
    }
    bool start() { return setDelay(kBriefMs); }
    // One look, every 100 ms while the load runs.
    void pace()
    {
        const int target = int(90.0 * progress_.requests.load() / total_);
        const bool ahead = progress_.syncPercent.load() > target;
        if (ahead != holding_) {
            holding_ = ahead;
            ++switches_;
            setDelay(ahead ? kLongMs : kBriefMs);
        }
    }
    int switches() const { return switches_; }

private:
    static constexpr int kBriefMs = 1, kLongMs = 30;
    bool setDelay(int ms) { return sim_.ok({{"cmd", "fault"}, {"type", "delay"}, {"opcode", kOpSyncStep}, {"ms", ms}}); }

    zem::simtest::SimProcess& sim_;
    const LoadProgress& progress_;
    const int total_;
    bool holding_ = false;
    int switches_ = 0;
};

// A mirror over the first two disks that keeps the first disk's data: a
// pattern at the start and at the end of the first disk, which the second
// lacks. The array's hash.
std::string KeptDataMirror(tasktest::Hardware& hw, const std::string& name)
{
    const zem::simtest::json made = hw.must({{"cmd", "write-array"}, {"type", "mirror"},
                                             {"disks", {tasktest::serial(0), tasktest::serial(1)}}, {"sizeMiB", 1},
                                             {"keepData", 1}, {"name", name}});
    if (!made.contains("members"))
        return {};
    const zem::simtest::json region = {{"serial", tasktest::serial(0)}, {"slot", made["members"][0]["slot"]}};
    const uint64_t sectors = hw.must({{"cmd", "hash"}, {"serial", region["serial"]}, {"slot", region["slot"]}})
                                 .value("sectors", uint64_t(0));
    const uint64_t patterned = std::min<uint64_t>(sectors / 2, 32768);  // 16 MiB
    for (uint64_t first : {uint64_t(0), sectors - patterned})
        hw.must({{"cmd", "write-pattern"}, {"serial", region["serial"]}, {"slot", region["slot"]}, {"first", first},
                 {"count", patterned}, {"seed", 11 + int(first % 7)}});
    return hw.hash(name);
}

tasktest::TaskRecord SyncRecord(const tasktest::ObjectRef& array, uint8_t action)
{
    tasktest::TaskRecord r;
    r.code = NEL_ASYNC_TASK_SYNC_RAID1, r.action = action, r.object1 = array.slot, r.magic1 = array.magic;
    return r;
}

// Starts the synchronisation as the utility does, by the admin, and waits
// for its first step; the admin leaves again, as the load takes every login
// there is. The array's slot, or 255.
tasktest::ObjectRef StartSync(ServiceProcess& service, const std::string& name)
{
    tasktest::Session admin(service);
    if (!admin.ok() || admin.call(14, cmdrec::updateHw()).status != 0)
        return {};
    const tasktest::ObjectRef mirror = tasktest::arrayRef(admin, name);
    if (mirror.slot == 255 || admin.task(SyncRecord(mirror, NEL_ASYNC_ACTION_START)).status != 0)
        return {};
    const bool running = tasktest::waitUntil(
        [&] { return admin.task(SyncRecord(mirror, NEL_ASYNC_ACTION_QUERY)).record().status == kTaskRunning; }, 5000);
    admin.logout();
    return running ? mirror : tasktest::ObjectRef{};
}

struct Child {
    pid_t pid;
    int fd;
};

ClientResult Collect(const std::vector<Child>& children, int requests)
{
    ClientResult total;
    total.firstPercent = 100;
    for (const Child& child : children) {
        ClientResult r;
        r.errors = requests;
        const ssize_t n = read(child.fd, &r, sizeof r);
        close(child.fd);
        EXPECT_EQ(n, ssize_t(sizeof r));
        total.requests += r.requests;
        total.errors += r.errors;
        total.different += r.different;
        total.nonsense += r.nonsense;
        total.maxMs = std::max(total.maxMs, r.maxMs);
        total.firstPercent = std::min(total.firstPercent, r.firstPercent);
        total.lastPercent = std::max(total.lastPercent, r.lastPercent);
    }
    return total;
}

TEST(StressLoad, ManyClientsEveryReplyCorrectWhileAMirrorSynchronises)
{
    const int clients = zem::stress::count("CLIENTS", 10, 10);
    const int requests = zem::stress::count("REQUESTS", 1000, 10000);
    // The array waits for the client's start; nothing else starts it.
    ServiceProcess service(std::map<std::string, std::string>{{"NEL_CFG_AUTO_SMR", "FALSE"}});
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    const std::string password = service.password("guest");

    // A RAID 1 whose second member is out of date: its content is the first
    // disk's. It synchronises in steps of 64 KiB (16 a MiB), a step and a
    // quarter for each request; the full load stops at 6 GiB (the
    // synchronisation writes the disk whole), where the pacing makes up.
    tasktest::Hardware hw(*service.sim());
    const int diskMiB = std::clamp(int(int64_t(clients) * requests * 5 / 4 / 16), 64, 6144);
    hw.disksOnHubs({diskMiB, diskMiB, 64, 64});
    const std::string keptHash = KeptDataMirror(hw, "Load");
    ASSERT_EQ(hw.error(), "");
    ASSERT_FALSE(keptHash.empty());

    auto* progress = static_cast<LoadProgress*>(
        mmap(nullptr, sizeof(LoadProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(progress, MAP_FAILED);
    new (progress) LoadProgress;
    SyncPacer pacer(*service.sim(), *progress, clients * requests);
    ASSERT_TRUE(pacer.start());
    const tasktest::ObjectRef mirror = StartSync(service, "Load");
    ASSERT_NE(mirror.slot, 255) << service.output();

    std::vector<Child> children;
    const auto since = Clock::now();
    for (int c = 0; c < clients; ++c) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            const ClientResult r =
                runClient(service.ports().command, password, requests, c, {mirror.slot, mirror.magic}, progress);
            const ssize_t n = write(fds[1], &r, sizeof r);
            _exit(n == ssize_t(sizeof r) ? 0 : 1);
        }
        close(fds[1]);
        children.push_back({pid, fds[0]});
    }
    // The results are a few bytes each: they wait in their pipes.
    for (size_t running = children.size(); running > 0;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended > 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            --running;
            continue;
        }
        ASSERT_EQ(ended, 0);
        pacer.pace();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count() / 1000.0;
    const ClientResult total = Collect(children, requests);
    munmap(progress, sizeof(LoadProgress));
    std::printf("load: %d clients x %d requests: %d answered, %d errors, %d different, %d senseless, "
                "slowest %d ms, %.0f requests/s in %.1f s; sync %d%% -> %d%% meanwhile (pace changed %d times)\n",
                clients, requests, total.requests, total.errors, total.different, total.nonsense, total.maxMs,
                total.requests / seconds, seconds, total.firstPercent, total.lastPercent, pacer.switches());
    EXPECT_EQ(total.requests, clients * requests);
    EXPECT_EQ(total.errors, 0);
    EXPECT_EQ(total.different, 0);
    EXPECT_EQ(total.nonsense, 0);

    // The synchronisation ran under the whole load and is not over yet; let
    // go, it ends, and the mirror holds what the first disk held.
    {
        tasktest::Session admin(service);
        ASSERT_TRUE(admin.ok());
        const tasktest::Reply during = admin.task(SyncRecord(mirror, NEL_ASYNC_ACTION_QUERY));
        EXPECT_EQ(during.status, 0u);
        EXPECT_EQ(during.record().status, kTaskRunning) << "the synchronisation outlasts the load";
        EXPECT_LT(during.record().percent, 100);
        EXPECT_GE(during.record().percent, total.lastPercent);
        ASSERT_TRUE(service.sim()->ok({{"cmd", "clear-faults"}}));
        EXPECT_TRUE(tasktest::waitUntil(
            [&] { return admin.task(SyncRecord(mirror, NEL_ASYNC_ACTION_QUERY)).status == 1112u; }, 120000, 200))
            << service.output();
        admin.logout();
    }
    EXPECT_TRUE(hw.mirrorEqual("Load"));
    EXPECT_EQ(hw.hash("Load"), keptHash);
    EXPECT_EQ(hw.error(), "");

    tasktest::stopAndCheck(service);
}

}  // namespace
