// The utility's client adapter on the real service: a query thread and a
// thread that logs out and disconnects (as the event-listening thread does
// when the service goes away) never meet inside a connection, and a
// receiver waiting for a notice is woken by the disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "RemoteClient.h"
#include "ServiceProcess.h"

using namespace zukagui;
using namespace std::chrono_literals;
using zem::servicetest::ServiceProcess;

namespace {

class RemoteClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        const auto& p = service.ports();
        client.SetPorts({p.command, p.notice, p.discovery});
        client.Install();
        ASSERT_EQ(client.NetInit(), 0);
    }
    void LogIn()
    {
        ASSERT_EQ(client.ConnectServer("127.0.0.1", kCommandPort), 0);
        ASSERT_EQ(client.Login("admin", service.password("admin")), 0);
        ASSERT_EQ(client.InitEventListenSocket("127.0.0.1", kNoticePort), 0);
    }

    ServiceProcess service;
    RemoteClient client;
};

} // namespace

TEST_F(RemoteClientTest, QueriesAnswerThroughTheInstalledClient)
{
    ASSERT_NO_FATAL_FAILURE(LogIn());
    int controllers = 0;
    ASSERT_EQ(Qx().qx_get_controller_num(&controllers), 0);
    EXPECT_EQ(controllers, 1);
    EXPECT_FALSE(Session().SessionId().empty());
    EXPECT_EQ(Session().ServerAddress() & 0xFF, 127u); // first dotted part in the lowest byte
}

TEST_F(RemoteClientTest, ADisconnectWhileAnotherThreadQueriesAndListens)
{
    for (int round = 0; round < 5; ++round) {
        ASSERT_NO_FATAL_FAILURE(LogIn());
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::thread queries([&] {
            while (!stop.load()) {
                int count = 0;
                if (Qx().qx_get_controller_num(&count) == 0)
                    ++answered;
            }
        });
        std::atomic<int> noticeResult{-1};
        std::thread listener([&] {
            std::uint32_t kind = 0;
            std::uint8_t data[64];
            int rc = 0;
            // Keep-alives and time-outs until the connection goes.
            do {
                std::uint16_t length = sizeof data;
                rc = Session().RecvNotice(&kind, data, &length);
            } while (rc == 0 || rc == kClientTimeout);
            noticeResult = rc;
        });
        std::this_thread::sleep_for(100ms);
        const auto started = std::chrono::steady_clock::now();
        Session().Logout();
        Session().Disconnect();
        listener.join();
        // The waiting receiver was woken, not left to its 3 s wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
        EXPECT_EQ(noticeResult.load(), kClientConnectError);
        stop = true;
        queries.join();
        EXPECT_GT(answered.load(), 0);
        int count = 0;
        EXPECT_NE(Qx().qx_get_controller_num(&count), 0) << "a query after the disconnect";
    }
}
