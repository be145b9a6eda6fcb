// The dispatcher and its worker on their own: sessions registered by hand,
// commands queued the way a connection thread queues them, the handlers
// replaced by a hook that records what runs.
#include "NelClient.h"
#include "NelCmd.h"
#include "NelCmdParser.h"
#include "NelServer.h"
#include "ServiceProcess.h"

#include <zem/platform/Registry.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace zem::servicetest;

namespace {

// addClient derives the user name from the level: 14 makes "admin", anything else "guest".
constexpr uint32_t kAdminLevel = 14;
constexpr uint32_t kGuestLevel = 7;

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry folder is set before any server object exists, so none of them can touch a
        // real one.
        zem::plat::setRegistryDir(dir.file("registry"));
        clients = std::make_unique<NelClientHash>(&ctx);
        ctx.pClientHash = clients.get();
        parser = std::make_unique<NelCmdParser>(&ctx, nullptr);
        ctx.pCmdParser = parser.get();
        // The hook goes in before Start, so the worker has no chance to run a real handler.
        parser->Worker()->SetExecuteHookForTesting([this](NelCmd* cmd, std::string& text) { Execute(cmd, text); });
        ASSERT_TRUE(parser->Start());
    }

    void TearDown() override
    {
        // The parser goes before the session table it works on. It must also go before the
        // fixture's members are destroyed: mutex, cond and seen are declared after it, would be
        // destroyed first, and are used by the hook on another thread.
        parser.reset();
        clients.reset();
    }

    // Registers a session as a login does: under the write lock it asks for an unused id and adds
    // an entry carrying it.
    uint32_t addClient(uint32_t level)
    {
        EXPECT_TRUE(clients->WriteLock(__FILE__, __LINE__));
        uint32_t id = clients->CheckLogin();
        auto* entry = new NelClientEntry;
        entry->pClient = new NelClientInfo(id);
        entry->pClient->m_strUserName = level == kAdminLevel ? "admin" : "guest";
        entry->pClient->m_nLevel = level;
        EXPECT_TRUE(clients->Add(entry));
        clients->WriteUnlock(__FILE__, __LINE__);
        return id;
    }

    NelCmd* makeCmd(uint32_t clientId, uint8_t code, std::vector<uint8_t> payload)
    {
        NelCmd* cmd = NelCmdCreate();
        cmd->m_Code = code;
        cmd->m_CmdDataLen = uint16_t(payload.size());
        std::memcpy(cmd->m_Payload, payload.data(), payload.size());
        cmd->m_ClientId = clientId;
        // Called last, once code, data and session id are complete.
        cmd->PrepareCopy();
        return cmd;
    }

    // What a connection thread does to hand a command to the dispatcher.
    void queue(NelCmd* cmd, bool takeLock = true)
    {
        // Callers that already hold the parser's lock pass false, which lets them queue several
        // commands before the dispatcher sees one.
        if (takeLock)
            parser->Lock();
        NelClientRef ref(clients.get(), cmd->m_ClientId);
        ASSERT_TRUE(ref.ok());
        // The place is set before the command enters the queue, where other threads can reach it.
        cmd->m_Place = NEL_CMD_PLACE_QUEUED;
        ref.client()->m_cmdQueue.Lock();
        ASSERT_TRUE(ref.client()->m_cmdQueue.Add(cmd));
        ref.client()->m_cmdQueue.Unlock();
        parser->AddQueued();
        if (takeLock)
            parser->Unlock();
    }

    // Stands in for the command handlers. It records the request first and wakes waiting tests, so
    // a non-empty seen means that a command is running. Then it stays inside until blockExecution
    // is false. Tests read seen without the mutex only once the commands they queued are done.
    void Execute(NelCmd* cmd, std::string& text)
    {
        std::unique_lock<std::mutex> hold(mutex);
        seen.push_back({cmd->m_Code, cmd->m_ClientId,
                        std::vector<uint8_t>(cmd->m_Payload, cmd->m_Payload + cmd->m_CmdDataLen)});
        cond.notify_all();
        cond.wait(hold, [this] { return !blockExecution; });
        text.clear();
        // A reply that differs from the request, so a restored request shows.
        cmd->m_CmdDataLen = 9;
        cmd->SetStatus(resultStatus);
        // Fills bytes 5 to 8, the end of the 9-byte reply; the status sits in bytes 1 to 4.
        cmd->PutU32(5, 0xA5A5A5A5u);
        cmd->m_State = resultState;
    }

    struct Seen {
        uint8_t code;
        uint32_t clientId;
        std::vector<uint8_t> request;
    };

    ScratchDir dir;
    NelServerPrivate ctx;
    std::unique_ptr<NelClientHash> clients;
    std::unique_ptr<NelCmdParser> parser;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Seen> seen;
    // Changed under the mutex while a command may be waiting on it, followed by a notify;
    // otherwise the hook could miss the change and sleep on.
    bool blockExecution = false;
    uint8_t resultState = NEL_CMD_STATE_DONE;
    uint32_t resultStatus = 0;
};

}  // namespace

TEST_F(DispatcherTest, FailedCommandsRunAgainWithTheirRequestRestored)
{
    struct Case {
        uint8_t code;
        std::vector<uint8_t> request;
        size_t runs;
    };
    const Case cases[] = {
        {8, {0, 1, 2, 3, 4, 5, 6, 7}, 3},  // channel query: twice more
        {2, {1, 1, 1, 1, 1, 1}, 2},        // create array: once more
        {6, {6, 6, 6, 6, 6}, 2},
        {10, {2, 2, 2, 2, 2}, 1},          // device query: never again
        {17, {3, 3, 3, 3}, 1},
        {255, {1, 0, 0, 0, 0}, 3},         // local command
    };
    uint32_t id = addClient(kAdminLevel);
    // Every run asks for another one, so the number of calls shows the limit the dispatcher sets
    // for each code.
    resultState = NEL_CMD_STATE_RETRYABLE;
    resultStatus = 77;
    for (const Case& c : cases) {
        seen.clear();
        NelCmd* cmd = makeCmd(id, c.code, c.request);
        queue(cmd);
        cmd->WaitDone();
        EXPECT_EQ(seen.size(), c.runs) << "code " << int(c.code);
        // The hook overwrites status, value and length each time. For the 6-byte request of code
        // 2, a second run without restoring would show 9 bytes with 77 in the status.
        for (const Seen& s : seen)
            EXPECT_EQ(s.request, c.request) << "code " << int(c.code);
        EXPECT_EQ(cmd->GetStatus(), 77u) << "the reply of the last run";
        EXPECT_EQ(cmd->m_CmdDataLen, 9);
        NelCmdDestroy(cmd);
    }
}

TEST_F(DispatcherTest, CommandIsNotRunAgainWhenTheLookupAfterItTimesOut)
{
    uint32_t id = addClient(kAdminLevel);
    // Makes the lookups that follow the execution fail, so the command has to be finished without
    // its session record.
    parser->Worker()->FailFinishLookupsForTesting(2);
    NelCmd* cmd = makeCmd(id, 3, {0, 0, 0, 0, 0, 0, 0, 0});
    queue(cmd);
    cmd->WaitDone();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(cmd->m_State, NEL_CMD_STATE_DONE);
    // Bytes 5 to 7 of the request are zero, so copying it back would have wiped this value.
    EXPECT_EQ(cmd->GetU32(5), 0xA5A5A5A5u) << "the reply, not the request";
    NelCmdDestroy(cmd);
}

TEST_F(DispatcherTest, GuestRunsOnlyReadingCommands)
{
    uint32_t guest = addClient(kGuestLevel);
    struct Case {
        uint8_t code;
        std::vector<uint8_t> request;
        bool allowed;
    };
    // The code alone does not decide. Code 16 is allowed with first byte 2 but not 1, and code 1
    // with first byte 1 depends on the second byte: 3 passes and 1 is refused.
    const Case cases[] = {
        {2, std::vector<uint8_t>(112, 0), false}, {8, {0, 0, 0, 0, 0}, true},
        {16, {2, 0, 0, 0, 0}, true},              {16, {1, 0, 0, 0, 0}, false},
        {1, {6, 1, 0, 0, 0}, true},               {1, {1, 3, 0, 0, 0}, true},
        {1, {1, 1, 0, 0, 0}, false},              {255, {3, 0, 0, 0, 0}, true},
        {255, {6, 0, 0, 0, 0}, false},            {200, {0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        seen.clear();
        NelCmd* cmd = makeCmd(guest, c.code, c.request);
        queue(cmd);
        cmd->WaitDone();
        EXPECT_EQ(seen.size(), c.allowed ? 1u : 0u) << int(c.code) << "/" << int(c.request[0]);
        if (!c.allowed) {
            // A refused command never reaches the hook, so this status comes from the dispatcher's
            // side.
            EXPECT_EQ(cmd->GetStatus(), 3u);
            EXPECT_EQ(cmd->m_CmdDataLen, c.request.size()) << "the request's length stays";
        }
        NelCmdDestroy(cmd);
    }
}

TEST_F(DispatcherTest, SessionsTakeTurnsAtTheWorker)
{
    uint32_t first = addClient(kAdminLevel);
    uint32_t second = addClient(kGuestLevel);
    std::vector<NelCmd*> cmds;
    parser->Lock();  // all twenty are queued before the first pass
    for (int i = 0; i < 10; ++i)
        for (uint32_t id : {first, second}) {
            cmds.push_back(makeCmd(id, 8, {0, 0, 0, 0, uint8_t(i)}));
            // The lock is already held by this thread, so queue must not take it again.
            queue(cmds.back(), false);
        }
    parser->Unlock();
    for (NelCmd* cmd : cmds)
        cmd->WaitDone();
    ASSERT_EQ(seen.size(), 20u);
    // The first pass hands one of each over; after that neither session
    // gets ahead of the other by more than its four places at the worker.
    EXPECT_NE(seen[0].clientId, seen[1].clientId);
    int lead = 0;
    // Adds one for the first session and takes one off for the second: the order first, second,
    // first, first gives 1, 0, 1, 2. The absolute value may not exceed the limit at any point.
    for (const Seen& s : seen) {
        lead += s.clientId == first ? 1 : -1;
        EXPECT_LE(std::abs(lead), int(NEL_MAX_CMDS_AT_WORKER_PER_CLIENT));
    }
    for (NelCmd* cmd : cmds)
        NelCmdDestroy(cmd);
}

TEST_F(DispatcherTest, CommandsOfADeletedSessionComeBackWithoutReply)
{
    uint32_t id = addClient(kAdminLevel);
    blockExecution = true;
    NelCmd* running = makeCmd(id, 8, {0, 0, 0, 0, 0});
    queue(running);
    {
        // Waits until the hook holds the first command, so the ones queued next cannot run before
        // the session is deleted.
        std::unique_lock<std::mutex> hold(mutex);
        cond.wait(hold, [this] { return !seen.empty(); });
    }
    // Still in the session's queue when the session goes: four at the
    // worker is the limit, so the fifth to eighth wait here.
    std::vector<NelCmd*> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(makeCmd(id, 8, {0, 0, 0, 0, uint8_t(i)}));
        queue(waiting.back());
    }
    ASSERT_TRUE(clients->WriteLock(__FILE__, __LINE__));
    // Deletion succeeds although one of the session's commands is still being executed.
    EXPECT_TRUE(clients->DeleteClient(id, true));
    clients->WriteUnlock(__FILE__, __LINE__);
    {
        std::lock_guard<std::mutex> hold(mutex);
        blockExecution = false;
    }
    cond.notify_all();
    running->WaitDone();
    EXPECT_EQ(running->m_State, NEL_CMD_STATE_CLIENT_GONE);
    for (NelCmd* cmd : waiting) {
        cmd->WaitDone();
        EXPECT_EQ(cmd->m_State, NEL_CMD_STATE_CLIENT_GONE);
        // The first waiting request has zeros in bytes 1 to 4. Handed back untouched, it would
        // read as status 0, so a failure status must be written into it.
        EXPECT_EQ(cmd->GetStatus(), 4u) << "never a request read as success";
    }
    NelCmdDestroy(running);
    for (NelCmd* cmd : waiting)
        NelCmdDestroy(cmd);
    // Counts the commands still allocated; anything but zero means one was lost on the way back.
    EXPECT_EQ(NelCmdLiveCountForTesting(), 0u);
}

TEST_F(DispatcherTest, StopFinishesTheRunningCommandAndHandsBackTheRestUnexecuted)
{
    uint32_t id = addClient(kAdminLevel);
    blockExecution = true;
    resultStatus = 0;
    NelCmd* running = makeCmd(id, 8, {0, 0, 0, 0, 0});
    queue(running);
    {
        std::unique_lock<std::mutex> hold(mutex);
        cond.wait(hold, [this] { return !seen.empty(); });
    }
    NelCmd* waiting = makeCmd(id, 8, {0, 0, 0, 0, 0, 0, 0});  // its bytes 1-4 read as success
    queue(waiting);
    // Polls until the worker's queue holds a command, so the stop meets one that was already
    // handed over but not executed.
    for (uint32_t atWorker = 0; atWorker == 0;) {
        NelCmdQueue& workerQueue = parser->Worker()->Queue();
        workerQueue.Lock();
        atWorker = workerQueue.Count();
        workerQueue.Unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The stop runs on its own thread because this one still has to release the hook. The 50 ms
    // pause gives it time to begin while the command is blocked.
    std::thread stopper([this] { parser.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> hold(mutex);
        blockExecution = false;
    }
    cond.notify_all();
    stopper.join();
    running->WaitDone();
    waiting->WaitDone();
    EXPECT_EQ(running->m_State, NEL_CMD_STATE_DONE);
    EXPECT_EQ(running->GetU32(5), 0xA5A5A5A5u) << "the running command finished with its reply";
    EXPECT_EQ(seen.size(), 1u) << "nothing else ran after the stop";
    EXPECT_EQ(waiting->GetStatus(), 4u);
    // The handed-back command keeps its request's 7 bytes; just the status was replaced.
    EXPECT_EQ(waiting->m_CmdDataLen, 7);
    NelCmdDestroy(running);
    NelCmdDestroy(waiting);
}

TEST(ClientRegistry, IdsAreRandomUnusedAndFitTheSessionField)
{
    ScratchDir dir;
    zem::plat::setRegistryDir(dir.file("registry"));
    NelServerPrivate ctx;
    NelClientHash clients(&ctx);
    // The write lock is held to the end of the test, across all lookups and changes.
    ASSERT_TRUE(clients.WriteLock(__FILE__, __LINE__));
    std::vector<uint32_t> ids;
    for (int i = 0; i < NelClientHash::kMaxClients; ++i) {
        uint32_t id = clients.CheckLogin();
        ASSERT_NE(id, gDummyClientID);
        EXPECT_NE(id, 0u);
        EXPECT_LE(id, 0x7FFFFFFFu);
        // The id is sent as text in a 20-byte field, so fewer than 20 digits leave room for the
        // closing zero. The largest value allowed above has 10.
        EXPECT_LT(std::to_string(id).size(), 20u);
        for (uint32_t other : ids)
            EXPECT_NE(id, other);
        ids.push_back(id);
        auto* entry = new NelClientEntry;
        entry->pClient = new NelClientInfo(id);
        ASSERT_TRUE(clients.Add(entry));
    }
    // Not a counter: consecutive logins do not get neighbouring ids.
    int neighbours = 0;
    for (size_t i = 1; i < ids.size(); ++i)
        neighbours += ids[i] == ids[i - 1] + 1;
    // A counter would give 9 neighbouring pairs among ten ids. A few are tolerated, since random
    // ids may happen to be adjacent.
    EXPECT_LT(neighbours, 3);
    EXPECT_EQ(clients.CheckLogin(), gDummyClientID) << "at the limit of ten";

    // A record still referenced stays registered and invalid, and is
    // purged when a login needs its place.
    NelClientEntry* held = clients.Find(ids[0]);
    held->mutex.lock();
    held->pClient->AddRef();
    held->mutex.unlock();
    // The extra reference makes deletion report false, and the record still counts, so the total
    // stays at ten.
    EXPECT_FALSE(clients.DeleteClient(ids[0], false));
    EXPECT_EQ(clients.GetCurClientNum(), 10);
    held->mutex.lock();
    held->pClient->Release();
    held->mutex.unlock();
    // With the reference gone, CheckLogin removes the dead record to make room. It returns an id
    // without registering it, hence nine and not ten.
    EXPECT_NE(clients.CheckLogin(), gDummyClientID);
    EXPECT_EQ(clients.GetCurClientNum(), 9);
    clients.WriteUnlock(__FILE__, __LINE__);
}
