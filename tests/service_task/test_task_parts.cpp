// Parts of the background tasks, notices and signals driven directly, without
// the simulator: what must hold whatever the library answers.
#include "MirelAsyncTask.h"
#include "MirelEvent.h"
#include "MirelSignal.h"
#include "MirelSignalParser.h"
#include "MirelWatchDog.h"
#include "NelClient.h"
#include "NelFrame.h"
#include "NelServer.h"
#include "ServiceClient.h"

#include <zem/platform/Registry.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zem::servicetest;
using Clock = std::chrono::steady_clock;

namespace {

int msSince(Clock::time_point t)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

uint32_t QueuedSignals()
{
    NelSignal::QueueLock().readLock();
    const uint32_t n = NelSignal::nelSignalQueue().GetCount();
    NelSignal::QueueLock().readUnlock();
    return n;
}

class PartsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zem::plat::setRegistryDir(dir.file("registry"));
        clients = std::make_unique<NelClientHash>(&ctx);
        ctx.pClientHash = clients.get();
    }
    void TearDown() override
    {
        NelAsyncTask::FreeAll();
        NelSignal::ClearAll();
        clients.reset();
    }

    ScratchDir dir;
    NelServerPrivate ctx;
    std::unique_ptr<NelClientHash> clients;
};

// A signal whose code has no worker is dropped; it is never used as an
// index into the workers.
TEST_F(PartsTest, SignalsWithoutAWorkerAreDropped)
{
    NelSignalParser parser(&ctx);
    ASSERT_TRUE(parser.Start());
    const uint8_t data[4] = {};
    for (uint32_t code : {3u, 7u, 0x80000000u, 0xFFFFFFFFu, 0u})
        ASSERT_TRUE(NelPostSignal(code, data, sizeof data));
    auto since = Clock::now();
    while (QueuedSignals() != 0 && msSince(since) < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(QueuedSignals(), 0u);
}

// After the hook is taken out, a driver event reaches nothing, also once
// the watchdog is gone.
TEST_F(PartsTest, DriverEventAfterUninstallReachesNoDeletedWatchdog)
{
    auto watchdog = std::make_unique<NelWatchDog>(clients.get(), nullptr);
    NelWmiHookup hook(watchdog.get());
    EXPECT_EQ(NelWmiHookup::OnWmiEvent(nullptr, 0, 0), 0);
    hook.Uninstall();
    watchdog.reset();
    std::thread late([] {
        for (int i = 0; i < 100; ++i)
            NelWmiHookup::OnWmiEvent(nullptr, 0, 0);
    });
    late.join();
}

class NoticeSocketTest : public PartsTest {
protected:
    void SetUp() override
    {
        PartsTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        client.m_loginPeer = peer;
    }
    void TearDown() override
    {
        client.m_noticeLock.lock();
        client.m_hNoticeSocket = -1;  // closed below, not by the record
        client.m_noticeLock.unlock();
        ::close(fds[0]);
        ::close(fds[1]);
        PartsTest::TearDown();
    }
    // One frame from the client's end.
    bool readNotice(uint8_t* type, uint16_t* dataLength)
    {
        uint8_t command = 0, payload[NEL_FRAME_BUFFER_SIZE];
        uint16_t length = 0;
        if (NelRecvFrame(fds[1], &command, payload, &length, 1, 0, true) != NEL_FRAME_RECEIVED || command != 252)
            return false;
        *type = payload[0];
        *dataLength = uint16_t(length - 1);
        return true;
    }

    int fds[2] = {-1, -1};
    sockaddr_in peer{};
    NelClientInfo client{42};
};

TEST_F(NoticeSocketTest, RegistrationOnlyFromTheLoginAddress)
{
    sockaddr_in other = peer;
    other.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    EXPECT_FALSE(NelAttachNoticeSocket(&client, fds[0], other));
    EXPECT_EQ(client.m_hNoticeSocket, -1);
    ASSERT_TRUE(NelAttachNoticeSocket(&client, fds[0], peer));
    uint8_t type = 0;
    uint16_t length = 0;
    ASSERT_TRUE(readNotice(&type, &length));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(length, 0);
}

TEST_F(NoticeSocketTest, LongestNoticeFitsOneFrame)
{
    ASSERT_TRUE(NelAttachNoticeSocket(&client, fds[0], peer));
    uint8_t type = 0;
    uint16_t length = 0;
    ASSERT_TRUE(readNotice(&type, &length));
    std::vector<uint8_t> data(2055, 0xA5);
    NelNotice notice;
    notice.type = 5;
    notice.data = data.data();
    notice.dataLength = 2055;
    EXPECT_FALSE(NelNoticeSender::SendToClient(&client, notice));
    EXPECT_EQ(client.m_hNoticeSocket, fds[0]) << "a notice too long is not sent; the connection stays";
    notice.dataLength = 2054;
    std::thread reader([&] { EXPECT_TRUE(readNotice(&type, &length)); });
    EXPECT_TRUE(NelNoticeSender::SendToClient(&client, notice));
    reader.join();
    EXPECT_EQ(type, 5);
    EXPECT_EQ(length, 2054);
}

// A client that reads nothing: the sends fill its socket, the one that
// cannot finish gives up within its bound and the connection is dropped.
TEST_F(NoticeSocketTest, SendToAClientThatDoesNotReadIsBoundedAndDropsIt)
{
    ASSERT_TRUE(NelAttachNoticeSocket(&client, fds[0], peer));
    std::vector<uint8_t> data(2000, 1);
    NelNotice notice;
    notice.type = 5;
    notice.data = data.data();
    notice.dataLength = uint16_t(data.size());
    auto since = Clock::now();
    int sent = 0;
    while (NelNoticeSender::SendToClient(&client, notice) && sent < 10000)
        ++sent;
    const int took = msSince(since);
    std::printf("%d notices taken before the socket filled; %d ms\n", sent, took);
    EXPECT_LT(sent, 10000);
    EXPECT_LT(took, 3 * NEL_NOTICE_SEND_TIMEOUT_MS);
    EXPECT_EQ(client.m_hNoticeSocket, -1);
    fds[0] = -1;  // closed with the dropped connection
}

// The task manager on a library that answers nothing: a start whose task
// breaks before its first step says so, and a stop leaves it broken.
TEST_F(PartsTest, TaskThatBreaksIsReportedAndNeverTurnsStopped)
{
    NelAsyncTask::SetRetryPauseForTesting(10);
    NelAsyncTaskData req{};
    req.uTaskCode = NEL_ASYNC_TASK_SYNC_RAID1;
    req.uAction = NEL_ASYNC_ACTION_START;
    req.uObject1 = 3;
    req.uOwner = NEL_ASYNC_OWNER_CLIENT;
    EXPECT_FALSE(NelAsyncTask::Command(&req));
    EXPECT_EQ(req.dwResult, NEL_TASK_BROKEN);

    NelAsyncTaskData query = req;
    query.uAction = NEL_ASYNC_ACTION_QUERY;
    query.wMagic1 = 999;  // a query finds the task by its slot
    EXPECT_TRUE(NelAsyncTask::Command(&query));
    EXPECT_EQ(query.uStatus, NEL_ASYNC_TASK_STATUS_BREAK);
    EXPECT_EQ(query.dwResult, NEL_TASK_BROKEN);

    NelAsyncTaskData stop = req;
    stop.uAction = NEL_ASYNC_ACTION_STOP;
    NelAsyncTask::Command(&stop);
    EXPECT_EQ(stop.uStatus, NEL_ASYNC_TASK_STATUS_BREAK);
    query.uAction = NEL_ASYNC_ACTION_QUERY;
    EXPECT_TRUE(NelAsyncTask::Command(&query));
    EXPECT_EQ(query.dwResult, NEL_TASK_BROKEN) << "still broken, not stopped";

    NelAsyncTaskData none = req;
    none.uObject1 = 9;
    none.uAction = NEL_ASYNC_ACTION_STOP;
    EXPECT_FALSE(NelAsyncTask::Command(&none));
    EXPECT_EQ(none.dwResult, NEL_TASK_STOP_FAILED);
    EXPECT_EQ(none.uStatus, NEL_ASYNC_TASK_STATUS_NONE);
}

}  // namespace
