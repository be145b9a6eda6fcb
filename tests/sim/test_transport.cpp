// The device layer's client side: enumeration, and that no reply, however
// its lengths are set, makes the client write past the caller's buffer.
#include "SimProcess.h"
#include "SimTestUtil.h"
#include "zem/platform/DeviceIo.h"
#include "zem/platform/SimWire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace simtest_util;
namespace wire = zem::plat::wire;
namespace fs = std::filesystem;

namespace {

// A run folder with one controller socket whose "daemon" answers every
// request with the bytes a test gives.
class FakeController {
public:
    explicit FakeController(std::vector<uint8_t> answer) : answer_(std::move(answer))
    {
        char tmpl[] = "/tmp/zemfake-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/controller0.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeController()
    {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        fs::remove_all(dir_);
    }
    const std::string& dir() const { return dir_; }
    const std::string& path() const { return path_; }

private:
    void serve()
    {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        uint8_t head[wire::kRequestHeaderSize];
        if (::recv(c, head, sizeof head, MSG_WAITALL) == ssize_t(sizeof head)) {
            std::vector<uint8_t> body(wire::RequestHeader::decode(head).length);
            if (!body.empty()) ::recv(c, body.data(), body.size(), MSG_WAITALL);
            ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
        ::shutdown(c, SHUT_WR);
        // Hold the connection until the client gives up on it, or keeps it
        // for a later open (the device layer keeps its connections).
        uint8_t b;
        pollfd p{c, POLLIN, 0};
        while (::poll(&p, 1, 2000) > 0 && ::recv(c, &b, 1, 0) > 0) {
        }
        ::close(c);
    }

    std::vector<uint8_t> answer_;
    std::string dir_, path_;
    int fd_ = -1;
    std::thread thread_;
};

std::vector<uint8_t> replyBytes(uint32_t status, uint32_t announced, size_t sent, uint8_t fill = 0xEE)
{
    std::vector<uint8_t> r(wire::kReplyHeaderSize + sent, fill);
    wire::ReplyHeader{status, announced}.encode(r.data());
    return r;
}

}  // namespace

TEST(DeviceLayer, NoRunFolderMeansNoController)
{
    ::setenv("ZEM_RUN_DIR", "/nonexistent/zemsim-run", 1);
    EXPECT_TRUE(zem::plat::enumerateControllers().empty());
    EXPECT_EQ(zem::plat::openDevice("/nonexistent/zemsim-run/controller0.sock"), nullptr);
    EXPECT_EQ(zem::plat::systemDrive(), "");
    EXPECT_TRUE(zem::plat::logicalDrives().empty());
    EXPECT_TRUE(zem::plat::diskDeviceNames().empty());
    EXPECT_EQ(zem::plat::openVolume("\\\\.\\C:"), nullptr);
    EXPECT_EQ(zem::plat::diskSerialOfDrive("C"), "");
    EXPECT_FALSE(zem::plat::requestRestart());
}

TEST(DeviceLayer, EnumerationListsOnlyControllerSockets)
{
    zem::simtest::SimProcess sim;
    ASSERT_TRUE(sim.start());
    // Files that only look like controllers are not listed.
    { std::ofstream(sim.runDir() + "/controller7.sock") << "not a socket"; }
    { std::ofstream(sim.runDir() + "/controllerX.sock") << ""; }
    auto list = zem::plat::enumerateControllers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], sim.controllerSocket(0));
}

// Each case: what the fake daemon sends back to a 128-byte request whose
// caller offers a 128-byte output buffer.
struct ReplyCase {
    const char* name;
    std::vector<uint8_t> answer;
    bool accepted;
    uint32_t returned;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class DeviceLayerReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(DeviceLayerReplies, NeverWritesPastTheOutputBuffer)
{
    const ReplyCase& c = GetParam();
    FakeController fake(c.answer);
    auto h = zem::plat::openDevice(fake.path());
    ASSERT_NE(h, nullptr);
    // An exact-size heap buffer: the address sanitizer sees any overrun,
    // and the bytes that were not part of a reply must stay as given.
    auto out = std::make_unique<uint8_t[]>(128);
    std::memset(out.get(), 0x11, 128);
    std::vector<uint8_t> in(128, 0x22);
    uint32_t got = 12345;
    EXPECT_EQ(h->control(0x4FC00, in.data(), 128, out.get(), 128, &got), c.accepted);
    EXPECT_EQ(got, c.returned);
    for (uint32_t i = c.returned; i < 128; ++i) ASSERT_EQ(out[i], 0x11) << "byte " << i;
    for (uint32_t i = 0; i < c.returned; ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLayerReplies,
    ::testing::Values(ReplyCase{"WholeReply", replyBytes(0, 128, 128), true, 128},
                      ReplyCase{"ShortReply", replyBytes(0, 40, 40), true, 40},
                      ReplyCase{"AnnouncesMoreThanTheBuffer", replyBytes(0, 4096, 4096), false, 0},
                      ReplyCase{"AnnouncesHugeLength", replyBytes(0, 0xFFFFFFFFu, 200), false, 0},
                      ReplyCase{"SendsLessThanAnnounced", replyBytes(0, 128, 60), false, 0},
                      ReplyCase{"SendsMoreThanAnnounced", replyBytes(0, 64, 128), false, 0},
                      ReplyCase{"FailureWithBody", replyBytes(1, 128, 128), false, 0},
                      ReplyCase{"HalfAHeader", std::vector<uint8_t>{0, 0, 0}, false, 0},
                      ReplyCase{"NoAnswer", std::vector<uint8_t>{}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceLayer, ReconnectsAfterTheSimulatorRestarts)
{
    zem::simtest::SimProcess sim;
    ASSERT_TRUE(sim.start());
    auto h = zem::plat::openDevice(sim.controllerSocket());
    ASSERT_NE(h, nullptr);
    auto p = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
    ASSERT_TRUE(send(*h, p));
    ASSERT_TRUE(sim.restart());
    // The first exchange may meet the closed connection; the next reconnects.
    auto q = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
    bool first = send(*h, q);
    if (!first) {
        q = packet(proto::kOpControllerInfo, proto::kLenControllerInfo);
        EXPECT_TRUE(send(*h, q));
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload(q) + proto::kCtrlVendorName)), proto::kMakerName);
}
