// zukaserv on the simulator under connections that come and go by the
// thousand, connections that send half a frame, a byte a second or
// nothing, simulator faults during a creation (failed, delayed past the
// lock time-outs, the daemon crashing), SIGKILL of the service and of the
// simulator in the middle of a creation, a full disk under the service's
// folder, and a look for passwords in everything the service writes.
#include "CmdRecords.h"
#include "ServiceClient.h"
#include "StressCounts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <random>
#include <set>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace zem::servicetest;
using cmdrec::Bytes;
using cmdrec::Ref;
using cmdrec::Reply;
using zem::simtest::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int msSince(Clock::time_point since)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Entries of a /proc folder of the process (open files, threads).
int procEntries(pid_t pid, const char* what)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

constexpr char kDisk0[] = "ZSIM1000";
constexpr char kDisk1[] = "ZSIM1001";

class StressFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        connectAdmin();
    }
    void TearDown() override
    {
        admin.reset();
        if (service.pid() > 0) {
            int elapsed = 0, status = -1;
            EXPECT_TRUE(service.terminate(&elapsed, &status));
            EXPECT_EQ(status, 0) << service.output();
        }
        expectNoSanitizerReport();
    }
    void expectNoSanitizerReport()
    {
        const std::string out = service.output();
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    }

    std::unique_ptr<Client> greeted()
    {
        auto c = std::make_unique<Client>(service.ports().command);
        EXPECT_TRUE(c->connected());
        EXPECT_TRUE(c->readWelcome());
        return c;
    }
    void connectAdmin(const std::string& password = "")
    {
        admin = greeted();
        Frame reply;
        ASSERT_TRUE(admin->login("admin", password.empty() ? service.password("admin") : password, &reply));
        ASSERT_TRUE(statusOf(reply) == 0 || statusOf(reply) == 1051) << statusOf(reply);
    }
    // One request on the admin connection; status 0xFFFFFFFF when no reply came.
    Reply call(uint8_t code, const Bytes& request, int ms = 30000)
    {
        Frame reply;
        if (!admin->roundTrip(code, request, &reply, ms))
            return Reply{};
        EXPECT_EQ(reply.code, code);
        return cmdrec::replyOf(reply.payload);
    }

    // The service's slot and magic of a disk by serial.
    Ref diskRef(const std::string& serial)
    {
        for (uint8_t slot = 0; slot < 32; ++slot) {
            Reply r = call(10, cmdrec::deviceBySlot(slot));
            if (r.status == 0 && std::string(reinterpret_cast<const char*>(r.record() + 20)) == serial)
                return {slot, uint32_t(r.record()[20 + 224] | r.record()[20 + 225] << 8)};
        }
        ADD_FAILURE() << "no disk " << serial;
        return {255, 0};
    }
    // The arrays the service reports: name -> slot and magic.
    std::map<std::string, Ref> serviceArrays()
    {
        std::map<std::string, Ref> out;
        for (uint8_t slot = 0; slot < 64; ++slot) {
            Reply r = call(11, cmdrec::arrayInfo(slot));
            // Type 255: the entry of a free disk, not an array.
            if (r.status != 0 || r.size() < 5 + 4 + 73 || r.record()[4 + 2] == 255)
                continue;
            const char* name = reinterpret_cast<const char*>(r.record() + 4 + 49);
            out[std::string(name, strnlen(name, 24))] = {slot, uint32_t(r.record()[4 + 42] | r.record()[4 + 43] << 8)};
        }
        return out;
    }
    uint32_t createSpan(const std::string& name, const std::string& disk, int ms = 30000)
    {
        cmdrec::Create c;
        c.kind = 1;
        c.disks = {diskRef(disk)};
        c.sizeMiB = 16;
        c.name = name;
        return call(2, cmdrec::create(c), ms).status;
    }
    // The simulator's arrays are whole (no member missing, no disagreeing
    // entries), their names unique, and the service, after a rescan, reports
    // the same ones. The names, for the caller.
    std::set<std::string> expectConsistent()
    {
        const json arrays = service.sim()->control({{"cmd", "arrays"}});
        std::set<std::string> names;
        for (const json& a : arrays["arrays"]) {
            EXPECT_EQ(a.value("missing", 0u), 0u) << a.dump();
            EXPECT_TRUE(names.insert(a.value("name", "")).second) << "two arrays named " << a.value("name", "");
        }
        EXPECT_TRUE(arrays["notes"].empty()) << arrays["notes"].dump();
        EXPECT_EQ(call(14, cmdrec::updateHw()).status, 0u);
        std::set<std::string> seen;
        for (const auto& [name, ref] : serviceArrays())
            seen.insert(name);
        EXPECT_EQ(seen, names);
        return names;
    }
    void removeAll()
    {
        for (const auto& [name, ref] : serviceArrays())
            EXPECT_EQ(call(3, cmdrec::remove({ref})).status, 0u) << name;
    }
    void restartService()
    {
        std::string error;
        ASSERT_TRUE(service.restartProgram(&error)) << error;
        connectAdmin();
    }

    // Logs the session of a login reply out; true when the service then
    // closed the connection (a logout has no reply).
    static bool logout(Client& c, const Frame& loginReply)
    {
        const std::string id = sessionIdOf(loginReply);
        // Sub-code 0, the id, its terminating zero.
        Bytes request(id.size() + 2, 0);
        std::copy(id.begin(), id.end(), request.begin() + 1);
        return c.send(255, request) && c.closedByPeer();
    }

    ServiceProcess service;
    std::unique_ptr<Client> admin;
};

TEST_F(StressFaults, ConnectCloseCyclesLeaveNoFilesOrThreads)
{
    const int cycles = zem::stress::count("CYCLES", 1000, 1000);
    const pid_t pid = service.pid();
    // A few cycles first, so that what the service opens once is open.
    for (int i = 0; i < 5; ++i)
        greeted();
    auto settled = [&](int fds, int tasks) {
        for (int waited = 0; waited < 10000; waited += 100) {
            if (procEntries(pid, "fd") <= fds && procEntries(pid, "task") <= tasks)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    const int fds = procEntries(pid, "fd"), tasks = procEntries(pid, "task");
    for (int i = 0; i < cycles; ++i)
        greeted();
    EXPECT_TRUE(settled(fds, tasks)) << "open files " << fds << " -> " << procEntries(pid, "fd") << ", threads "
                                     << tasks << " -> " << procEntries(pid, "task");
    const std::string guest = service.password("guest");
    for (int i = 0; i < cycles; ++i) {
        auto c = greeted();
        Frame reply;
        ASSERT_TRUE(c->login("guest", guest, &reply)) << i;
        ASSERT_EQ(statusOf(reply), 0u) << i;
        // A session outlives its connections (another may attach): only a
        // logout ends it.
        ASSERT_TRUE(logout(*c, reply)) << i;
    }
    EXPECT_TRUE(settled(fds, tasks)) << "open files " << fds << " -> " << procEntries(pid, "fd") << ", threads "
                                     << tasks << " -> " << procEntries(pid, "task");
    std::printf("cycles: %d without and %d with login; open files %d -> %d, threads %d -> %d\n", cycles, cycles,
                fds, procEntries(pid, "fd"), tasks, procEntries(pid, "task"));
    EXPECT_EQ(call(7, cmdrec::controllerCount()).status, 0u);
}

TEST_F(StressFaults, HalfFramesSlowBytesAndSilenceLeaveOthersServed)
{
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(greeted());  // silent
    for (int i = 0; i < 4; ++i) {
        auto c = greeted();
        // The header of a frame of 100 bytes, and 10 of them.
        const uint8_t half[] = {0x55, 0xAA, 'Z', 'E', 'M', 0x00, 101, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        ASSERT_EQ(::send(c->fd(), half, sizeof half, MSG_NOSIGNAL), ssize_t(sizeof half));
        idle.push_back(std::move(c));
    }
    auto slow = greeted();
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        const uint8_t frame[] = {0x55, 0xAA, 'Z', 'E', 'M', 0x00, 0x05, 200, 1, 2, 3, 4};
        for (size_t i = 0; i < sizeof frame && !stop; ++i) {
            ::send(slow->fd(), frame + i, 1, MSG_NOSIGNAL);
            for (int t = 0; t < 10 && !stop; ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    int slowest = 0;
    const auto since = Clock::now();
    int served = 0;
    while (msSince(since) < 6000) {
        const auto one = Clock::now();
        Reply r = call(10, cmdrec::deviceBySlot(0), 5000);
        slowest = std::max(slowest, msSince(one));
        EXPECT_EQ(r.status, 0u);
        ++served;
        // A new client is greeted and logs in meanwhile too.
        if (served % 20 == 0) {
            auto c = greeted();
            Frame reply;
            EXPECT_TRUE(c->login("guest", service.password("guest"), &reply));
            EXPECT_EQ(statusOf(reply), 0u);
            EXPECT_TRUE(logout(*c, reply));
        }
    }
    stop = true;
    dribble.join();
    std::printf("slow connections: %d requests served beside 4 silent, 4 half-frame and 1 dribbling "
                "connections, slowest %d ms\n",
                served, slowest);
    // A service held up by the dribbling connection would stall for its
    // twelve seconds.
    EXPECT_LT(slowest, 5000);
}

TEST_F(StressFaults, SimulatorFaultsDuringACreation)
{
    zem::simtest::SimProcess& sim = *service.sim();
    // A creation writes its metadata inside a batch packet.
    constexpr int kWriteMetadata = 0x50;

    // A failed metadata write: the creation fails and leaves nothing.
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "fail"}, {"opcode", kWriteMetadata}, {"count", 1}}));
    EXPECT_NE(createSpan("Failed", kDisk0), 0u);
    sim.ok({{"cmd", "clear-faults"}});
    EXPECT_TRUE(expectConsistent().empty());

    // A metadata write held back past the lock time-outs: the service keeps
    // answering (a query on another connection gets its reply or a defined
    // status in time), and the creation runs once.
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "delay"}, {"opcode", kWriteMetadata}, {"ms", 8000}, {"count", 1}}));
    std::atomic<uint32_t> slowStatus{0xFFFFFFFF};
    const Ref disk = diskRef(kDisk0);
    std::thread slow([&] {
        cmdrec::Create create;
        create.kind = 1;
        create.sizeMiB = 16;
        create.name = "Delayed";
        create.disks = {disk};
        Frame reply;
        if (admin->roundTrip(2, cmdrec::create(create), &reply, 60000))
            slowStatus = cmdrec::replyOf(reply.payload).status;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        auto guest = greeted();
        Frame reply;
        ASSERT_TRUE(guest->login("guest", service.password("guest"), &reply));
        const auto since = Clock::now();
        Frame answer;
        EXPECT_TRUE(guest->roundTrip(10, cmdrec::deviceBySlot(1), &answer, 30000));
        std::printf("query during a held-back creation answered in %d ms, status %u\n", msSince(since),
                    statusOf(answer));
    }
    slow.join();
    EXPECT_NE(slowStatus.load(), 0xFFFFFFFFu) << "the creation got its reply";
    sim.ok({{"cmd", "clear-faults"}});
    std::set<std::string> names = expectConsistent();
    EXPECT_LE(names.size(), 1u);
    EXPECT_EQ(names.count("Delayed"), slowStatus == 0 ? 1u : 0u);
    removeAll();

    // The daemon dies at the metadata write and comes back.
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "crash"}, {"opcode", kWriteMetadata}, {"when", "before"}}));
    const uint32_t crashed = createSpan("Crashed", kDisk1);
    EXPECT_NE(crashed, 0xFFFFFFFFu) << "the service answers although the controller went";
    EXPECT_TRUE(sim.waitEnded(5000));
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    // The model recovers: queries and a new creation work again.
    names = expectConsistent();
    EXPECT_LE(names.size(), 1u);
    EXPECT_EQ(createSpan("After", kDisk0), 0u);
    names = expectConsistent();
    EXPECT_EQ(names.count("After"), 1u);
}

TEST_F(StressFaults, KilledDuringCreationsMetadataStaysConsistent)
{
    const int kills = zem::stress::count("KILLS", 6, 200);
    std::mt19937 random(12345);
    int serviceKills = 0, simKills = 0, created = 0;
    for (int i = 0; i < kills; ++i) {
        const std::string name = "K" + std::to_string(i);
        const Ref disk = diskRef(i % 2 ? kDisk1 : kDisk0);
        cmdrec::Create c;
        c.kind = 1;
        c.disks = {disk};
        c.sizeMiB = 16;
        c.name = name;
        ASSERT_TRUE(admin->send(2, cmdrec::create(c)));
        // From at once (the request may not even be read) to past the end
        // of a creation.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
        const bool killSim = i % 3 == 2;
        if (killSim) {
            service.sim()->kill();
            ++simKills;
            std::string error;
            ASSERT_TRUE(service.sim()->start(&error)) << error;
        } else {
            ASSERT_EQ(kill(service.pid(), SIGKILL), 0);
            ++serviceKills;
        }
        // The service comes back (after its own kill or the controller's).
        restartService();
        const std::set<std::string> names = expectConsistent();
        created += int(names.count(name));
        EXPECT_LE(names.size(), 1u) << "only this round's array may exist";
        removeAll();
        if (HasFailure())
            break;
    }
    std::printf("kills during creations: %d of the service, %d of the simulator; %d creations had "
                "completed, none left half made\n",
                serviceKills, simKills, created);
}

// A small memory file system over the service's folder, so that the disk
// can be filled; unmounted when the test ends.
class MemoryMount {
public:
    explicit MemoryMount(const std::string& path) : path_(path)
    {
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
    }
    ~MemoryMount()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

TEST(StressFullDisk, AccountsAndConfigurationNeverHalfWritten)
{
    // The mount goes under the service's folder before the service writes
    // anything there, so its files all live on the small file system.
    ServiceProcess service;
    const std::string settings = readFile(service.dir().file("nel.config"));
    MemoryMount disk(service.dir().path());
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a memory file system here (needs root): " << std::strerror(errno);
    writeFile(service.dir().file("nel.config"), settings);
    fs::create_directories(service.registryDir());
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    auto admin = std::make_unique<Client>(service.ports().command);
    ASSERT_TRUE(admin->readWelcome());
    Frame reply;
    const std::string initial = service.password("admin");
    ASSERT_TRUE(admin->login("admin", initial, &reply));
    auto call = [&](const Bytes& request) {
        Frame r;
        EXPECT_TRUE(admin->roundTrip(255, request, &r, 15000));
        return statusOf(r);
    };
    // A first change writes the account file; a setting rewrites nel.config.
    ASSERT_EQ(call(cmdrec::account("admin", initial, "Before-Full-1")), 0u);
    ASSERT_EQ(call(cmdrec::setInterval(30)), 0u);
    const std::string accounts = readFile(service.dir().file("nel_account"));
    const std::string config = readFile(service.dir().file("nel.config"));
    ASSERT_FALSE(accounts.empty());
    ASSERT_FALSE(config.empty());

    // Fill the disk.
    {
        std::string block(64 * 1024, 'x');
        FILE* f = std::fopen(service.dir().file("filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
        // What a partial last block left may still be free: take it too.
        int fd = open(service.dir().file("filler2").c_str(), O_WRONLY | O_CREAT, 0600);
        char byte = 'y';
        while (write(fd, &byte, 1) == 1) {
        }
        close(fd);
    }
    // Changes fail with a status, the files stay whole, the service answers.
    EXPECT_NE(call(cmdrec::account("admin", "Before-Full-1", "During-Full-2")), 0u);
    EXPECT_NE(call(cmdrec::setInterval(45)), 0u);
    for (int i = 0; i < 20; ++i)
        call(cmdrec::local(1));  // event-log items that cannot be stored
    EXPECT_EQ(readFile(service.dir().file("nel_account")), accounts);
    EXPECT_EQ(readFile(service.dir().file("nel.config")), config);
    Frame answer;
    EXPECT_TRUE(admin->roundTrip(7, cmdrec::controllerCount(), &answer, 15000));
    EXPECT_EQ(statusOf(answer), 0u);

    // Room again: the old password still works, and a restart reads both files.
    fs::remove(service.dir().file("filler"));
    fs::remove(service.dir().file("filler2"));
    admin.reset();
    ASSERT_TRUE(service.restartProgram(&error)) << error;
    admin = std::make_unique<Client>(service.ports().command);
    ASSERT_TRUE(admin->readWelcome());
    ASSERT_TRUE(admin->login("admin", "Before-Full-1", &reply));
    EXPECT_EQ(statusOf(reply), 0u);
    int elapsed = 0, status = -1;
    EXPECT_TRUE(service.terminate(&elapsed, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(service.output().find("Sanitizer"), std::string::npos) << service.output();
}

TEST(StressSecrets, NoPasswordInAnyLogTraceOrOutput)
{
    ServiceProcess service;
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    const std::string adminInitial = service.password("admin");
    const std::string guestInitial = service.password("guest");
    std::string outputs = service.output();
    const std::vector<std::string> secrets = {adminInitial, guestInitial, "Changed-Secret-Admin-1",
                                              "Changed-Secret-Guest-2", "Wrong-Secret-3", "Reload-Secret-4"};
    {
        Client admin(service.ports().command);
        ASSERT_TRUE(admin.readWelcome());
        Frame reply;
        ASSERT_TRUE(admin.login("admin", adminInitial, &reply));
        auto local = [&](const Bytes& b) {
            Frame r;
            EXPECT_TRUE(admin.roundTrip(255, b, &r, 15000));
            return statusOf(r);
        };
        EXPECT_EQ(local(cmdrec::account("admin", adminInitial, secrets[2])), 0u);
        EXPECT_EQ(local(cmdrec::account("guest", guestInitial, secrets[3])), 0u);
        EXPECT_NE(local(cmdrec::account("guest", secrets[4], "x")), 0u);
        Frame r;
        admin.roundTrip(15, cmdrec::reload(1, "root", secrets[5]), &r, 30000);
        Client wrong(service.ports().command);
        ASSERT_TRUE(wrong.readWelcome());
        wrong.login("admin", secrets[4], &reply);
        EXPECT_EQ(statusOf(reply), 1050u);
    }
    outputs += service.output();
    ASSERT_TRUE(service.restartProgram(&error)) << error;
    outputs += service.output();
    // Everything the service and the library wrote in the service's folder
    // (event log, start-up log, trace, stdout) but the files that are meant
    // to hold secrets.
    std::string written;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(service.dir().path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file() && name != "nel_secrets" && name != "nel_account")
            written += readFile(it->path().string());
    }
    for (const std::string& secret : secrets) {
        EXPECT_EQ(outputs.find(secret), std::string::npos) << "in the output: " << secret;
        EXPECT_EQ(written.find(secret), std::string::npos) << "in a file: " << secret;
    }
    int elapsed = 0, status = -1;
    EXPECT_TRUE(service.terminate(&elapsed, &status));
}

}  // namespace
