// A client that stops reading its notice connection, while the service
// raises notices as fast as it does (hot-plug changes, a synchronisation
// started and stopped over and over, abnormal disks): its receive buffer
// fills, the notices pile up on the service's side, and still every other
// client gets its notices in time and every command is answered. The silent
// connection asks for the smallest receive buffer and a small segment size,
// which keep the service's send buffer for it small too, so that within
// a minute or so a send to it can no longer go on at all: the service then
// lets go of the connection, and the others are still served as before.
// (When that point comes depends on the kernel, which now and then still
// finds room for a few bytes; the test goes on until then, within a bound.)
#include "NelFrame.h"
#include "StressCounts.h"
#include "TaskTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace tasktest;

namespace {

constexpr uint8_t kNoticeHotplug = 3, kNoticeDiskAbnormal = 4, kNoticeTaskProgress = 5;
constexpr int kNoticeInTimeMs = 3000;
constexpr int kCommandInTimeMs = 3000;

// A notice connection that takes the registration's acknowledgement and
// then nothing more. Its receive buffer and segment size are the least the
// kernel gives, asked for before the connection is made.
class SilentNoticeConnection {
public:
    SilentNoticeConnection(uint16_t port, const std::string& sessionId)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // A segment of 300 bytes gives the service's end about the smallest
        // send buffer (it is sized from the segment size, and tiny segments
        // cost more per byte).
        const int tiny = 1, segment = 300;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return;
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        localPort_ = ntohs(local.sin_port);
        Bytes registration(21, 0);
        registration[0] = 1;
        std::memcpy(registration.data() + 1, sessionId.data(), std::min<size_t>(sessionId.size(), 20));
        uint8_t frame[NEL_FRAME_BUFFER_SIZE];
        if (NelBuildFrame(252, registration.data(), uint16_t(registration.size()), frame) != 0 ||
            NelSendAll(fd_, frame, int(registration.size() + NEL_FRAME_OVERHEAD)) != 0)
            return;
        uint8_t command = 0;
        uint16_t length = 0;
        uint8_t payload[NEL_FRAME_BUFFER_SIZE];
        registered_ = NelRecvFrame(fd_, &command, payload, &length, 3, 0, true) == NEL_FRAME_RECEIVED &&
                      command == 252 && length == 1 && payload[0] == 1;
    }
    ~SilentNoticeConnection()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool registered() const { return registered_; }
    uint16_t localPort() const { return localPort_; }
    // Bytes waiting in the receive buffer.
    int queued() const
    {
        int n = 0;
        return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
    }
private:
    int fd_ = -1;
    uint16_t localPort_ = 0;
    bool registered_ = false;
};

// The service's end of a loopback connection, as the kernel lists it: its
// state and the bytes it still has to send.
struct PeerEnd {
    bool found = false;
    int state = 0;  // 1 established, 4 closed by the program with data left (FIN-WAIT-1)
    long unsent = 0;
};

PeerEnd ServiceEndOf(uint16_t servicePort, uint16_t clientPort)
{
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", servicePort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    PeerEnd end;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state, queues;
        if (!(fields >> slot >> l >> r >> state >> queues) || l != local || r != remote)
            continue;
        end.found = true;
        end.state = std::stoi(state, nullptr, 16);
        end.unsent = std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return end;
}

class SilentNoticeClientTest : public ::testing::Test {
protected:
    // The disks' SMART status is checked as often as the service does it
    // (about once a second), a hot-plug change is looked at within 10 ms,
    // and the synchronisation waits for the client.
    SilentNoticeClientTest()
        : service(std::map<std::string, std::string>{
              {"NEL_CFG_CHECKDISK_INTERVAL", "20"}, {"NEL_CFG_HOTPLUG_INTERVAL", "10"}, {"NEL_CFG_AUTO_SMR", "FALSE"}})
    {
    }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        Hardware hw(*service.sim());
        hw.disksOnHubs(12);
        hw.outOfDateMirror("Cycled", 0, 1, 3);
        ASSERT_EQ(hw.error(), "");
        // The service sees the three hubs come (their disks with them).
        ASSERT_TRUE(waitUntil([&] { return itemCount("Port Multiplier: plugged in") == 3; }, 10000))
            << service.output();
    }
    void TearDown() override { stopAndCheck(service); }
    size_t itemCount(const std::string& text) const { return countIn(service.output(), text); }
    bool ctl(const json& r) { return service.sim()->ok(r); }

    ServiceProcess service;
};

// Starts and stops the synchronisation of "Cycled" on the admin's command
// connection, once a second until told to stop: two task-progress notices a
// cycle. (Not faster: every command waits while a stop is carried out.)
class SyncCycler {
public:
    explicit SyncCycler(Session& admin) : admin_(admin)
    {
        mirror_ = arrayRef(admin_, "Cycled");
        if (mirror_.slot != 255)
            thread_ = std::thread([this] { Run(); });
    }
    ~SyncCycler() { stop(); }
    bool running() const { return thread_.joinable(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int cycles() const { return cycles_; }
    int failures() const { return failures_; }

private:
    void Run()
    {
        TaskRecord task;
        task.code = 1, task.object1 = mirror_.slot, task.magic1 = mirror_.magic;
        while (!stop_) {
            task.action = 1;
            const uint32_t started = admin_.task(task).status;
            task.action = 2;
            const uint32_t stopped = admin_.task(task).status;
            if (started != 0 || stopped != 0)
                ++failures_;
            ++cycles_;
            for (int i = 0; i < 10 && !stop_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    Session& admin_;
    ObjectRef mirror_;
    std::atomic<bool> stop_{false};
    std::atomic<int> cycles_{0}, failures_{0};
    std::thread thread_;
};

TEST_F(SilentNoticeClientTest, OthersGetTheirNoticesAndAnswersInTime)
{
    // The notices pile up until the service's send buffer for the silent
    // client is full (some forty seconds at the rate the service raises
    // them, on a quiet machine); then a number of rounds more, after the
    // service let go.
    const int limitSeconds = zem::stress::count("NOTICE_SECONDS", 60, 600);
    const int roundsAfter = zem::stress::count("NOTICE_ROUNDS_AFTER", 20, 500);

    Session admin(service);
    Session asker(service, "guest");
    ASSERT_TRUE(admin.ok() && asker.ok());
    ASSERT_EQ(admin.call(14, cmdrec::updateHw()).status, 0u);

    Client silentCommands(service.ports().command);
    Frame login;
    ASSERT_TRUE(silentCommands.readWelcome());
    ASSERT_TRUE(silentCommands.login("guest", service.password("guest"), &login));
    ASSERT_EQ(statusOf(login), 0u);
    SilentNoticeConnection silent(service.ports().notice, sessionIdOf(login));
    ASSERT_TRUE(silent.registered());
    auto serviceEnd = [&] { return ServiceEndOf(service.ports().notice, silent.localPort()); };
    ASSERT_TRUE(serviceEnd().found);

    // Eight abnormal disks: a notice of 17 data bytes every check.
    for (int d = 2; d < 10; ++d)
        ASSERT_TRUE(ctl({{"cmd", "set-smart"}, {"serial", serial(d)}, {"status", 1}}));
    SyncCycler cycler(admin);
    ASSERT_TRUE(cycler.running());

    // A disk goes and comes back, again and again: the admin is told of each
    // change in time, and the guest's command is answered in time.
    int rounds = 0, slowestNotice = 0, slowestCommand = 0, queuedFull = -1, letGoAfterMs = -1;
    long mostUnsent = 0;
    PeerEnd end;
    const auto since = Clock::now();
    for (int left = roundsAfter; left > 0 && msSince(since) < limitSeconds * 1000; ++rounds) {
        const size_t before = admin.notices().count(kNoticeHotplug);
        const auto changedAt = Clock::now();
        const json change = rounds % 2 == 0 ? json{{"cmd", "pull"}, {"serial", serial(11)}}
                                            : json{{"cmd", "plug"}, {"serial", serial(11)}, {"channel", 1},
                                                   {"port", 0}, {"hubPort", 3}};
        ASSERT_TRUE(ctl(change));
        ASSERT_TRUE(admin.notices().waitFor(kNoticeHotplug, before + 1, kNoticeInTimeMs))
            << "round " << rounds << "\n"
            << service.output();
        slowestNotice = std::max(slowestNotice, msSince(changedAt));

        const auto askedAt = Clock::now();
        EXPECT_EQ(asker.call(7, cmdrec::controllerCount(), kCommandInTimeMs).status, 0u) << "round " << rounds;
        slowestCommand = std::max(slowestCommand, msSince(askedAt));

        if (letGoAfterMs >= 0) {
            --left;
            continue;
        }
        end = serviceEnd();
        mostUnsent = std::max(mostUnsent, end.unsent);
        if (end.state != 1) {
            letGoAfterMs = msSince(since);
            queuedFull = silent.queued();
        }
    }
    cycler.stop();

    // Every kind of notice kept coming to the others all along.
    std::vector<Clock::time_point> times;
    for (uint8_t type : {kNoticeHotplug, kNoticeDiskAbnormal, kNoticeTaskProgress})
        for (const Notice& n : asker.notices().notices(type))
            times.push_back(n.at);
    std::sort(times.begin(), times.end());
    int longestGap = 0;
    for (size_t i = 1; i < times.size(); ++i)
        longestGap = std::max(longestGap, int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  times[i] - times[i - 1])
                                                  .count()));
    std::printf("%d rounds in %d s: slowest hot-plug notice %d ms, slowest command %d ms; the guest got %zu "
                "notices (%zu progress of %d sync cycles), longest gap %d ms; the silent client held %d bytes "
                "and the service %ld more; let go after %d ms (-1: not within the bound)\n",
                rounds, msSince(since) / 1000, slowestNotice, slowestCommand, times.size(),
                asker.notices().count(kNoticeTaskProgress), cycler.cycles(), longestGap, queuedFull, mostUnsent,
                letGoAfterMs);
    EXPECT_EQ(cycler.failures(), 0);
    EXPECT_LT(longestGap, kNoticeInTimeMs);
    EXPECT_GE(asker.notices().count(kNoticeTaskProgress), size_t(cycler.cycles()));

    // The silent client's receive buffer filled and the notices piled up at
    // the service's end. When a send could not go on any more, the service
    // gave up on the connection (closed with data left, or gone) instead of
    // waiting on it; the session itself stays until it has missed enough
    // keep-alives, and its commands are answered.
    EXPECT_GT(mostUnsent, 0);
    if (letGoAfterMs >= 0) {
        EXPECT_GT(queuedFull, 0);
    }
    Frame reply;
    EXPECT_TRUE(silentCommands.roundTrip(7, cmdrec::controllerCount(), &reply, kCommandInTimeMs));
    EXPECT_EQ(statusOf(reply), 0u);
}

}  // namespace
