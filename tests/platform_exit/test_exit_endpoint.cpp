/*
 * Checks how running utilities are told to exit: ExitEndpoint::start opens a socket under a
 * caption, and sendExitCommand reaches the endpoints with exactly that caption and returns how
 * many it reached. Each test points the run folder variable at a temporary folder of its own,
 * which keeps utilities running on the machine out of the counts. The callbacks count in atomics,
 * so the counts hold whichever thread runs them.
 */
#include "zem/platform/ExitEndpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using zem::plat::ExitEndpoint;
using zem::plat::sendExitCommand;

class ExitEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zem-exit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        // Only named here, not created, so start has to make the folder itself.
        m_runDir = m_root + "/run";
        ::setenv(zem::plat::kUtilityRunDirEnv, m_runDir.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(zem::plat::kUtilityRunDirEnv);
        fs::remove_all(m_root);
    }
    std::string m_root;
    std::string m_runDir;
};

TEST_F(ExitEndpointTest, OnlyTheNamedCaptionIsClosed) {
    std::atomic<int> firstExits{0}, secondExits{0};
    std::string error;
    auto first = ExitEndpoint::start("ZEM Mirel", [&] { ++firstExits; }, &error);
    ASSERT_TRUE(first) << error;
    auto second = ExitEndpoint::start("Other program", [&] { ++secondExits; }, &error);
    ASSERT_TRUE(second) << error;

    EXPECT_EQ(sendExitCommand("ZEM Mirel", 1000), 1);
    // Read without waiting, so the callback must have run by the time sendExitCommand returns.
    EXPECT_EQ(firstExits.load(), 1);
    EXPECT_EQ(secondExits.load(), 0);
    EXPECT_EQ(sendExitCommand("ZEM", 1000), 0) << "a prefix of a caption is not that caption";

    second->setCaption("ZEM Mirel");
    // The first endpoint still answers after its earlier command, so both are counted now.
    EXPECT_EQ(sendExitCommand("ZEM Mirel", 1000), 2);
    EXPECT_EQ(secondExits.load(), 1);
}

TEST_F(ExitEndpointTest, FolderAndSocketAreOwnerOnly) {
    auto endpoint = ExitEndpoint::start("ZEM Mirel", nullptr, nullptr);
    ASSERT_TRUE(endpoint);
    struct stat st {};
    ASSERT_EQ(::stat(m_runDir.c_str(), &st), 0);
    // The mask keeps the bits of group and others: 0700 gives 0, while 0755 would leave 055.
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::stat(endpoint->socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Copied, because the endpoint is gone when the path is looked up.
    const std::string path = endpoint->socketPath();
    endpoint.reset();
    EXPECT_FALSE(fs::exists(path)) << "the socket goes with its endpoint";
}

TEST_F(ExitEndpointTest, FolderThatOthersMayWriteIsRefused) {
    ASSERT_EQ(::mkdir(m_runDir.c_str(), 0700), 0);
    // A separate chmod, since the umask would strip write bits from the mode given to mkdir.
    ASSERT_EQ(::chmod(m_runDir.c_str(), 0777), 0);
    std::string error;
    EXPECT_FALSE(ExitEndpoint::start("ZEM Mirel", nullptr, &error));
    EXPECT_NE(error.find(m_runDir), std::string::npos) << error;
}

TEST_F(ExitEndpointTest, StaleSocketIsRemovedAndOthersStillReached) {
    std::atomic<int> exits{0};
    auto live = ExitEndpoint::start("ZEM Mirel", [&] { ++exits; }, nullptr);
    ASSERT_TRUE(live);
    // A socket left behind by a utility that died: bound, never listened on.
    const std::string stale = m_runDir + "/zukagui-999999-0.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address and the byte held back keep the path NUL-terminated.
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    EXPECT_EQ(sendExitCommand("ZEM Mirel", 1000), 1);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(ExitEndpointTest, MalformedCaptionsAreNotSent) {
    std::atomic<int> exits{0};
    auto endpoint = ExitEndpoint::start("ZEM Mirel", [&] { ++exits; }, nullptr);
    ASSERT_TRUE(endpoint);
    // The second line looks like a command of its own, so the caption must be refused whole.
    EXPECT_EQ(sendExitCommand("ZEM Mirel\nEXIT ZEM Mirel", 1000), 0);
    EXPECT_EQ(sendExitCommand(std::string(zem::plat::kExitCaptionMax + 1, 'x'), 1000), 0);
    EXPECT_EQ(exits.load(), 0);
}

} // namespace
