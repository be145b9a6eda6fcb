/*
 * Moves queued commands from the sessions to a single worker thread, runs them there and returns
 * each to the connection thread that waits for it. A pass under the dispatcher's lock pops at most
 * one command per session, records it in the session's running queue and then gives it to the
 * worker. The worker checks the right to run, calls a handler, takes the command out of the
 * running queue and either completes it or puts it back in the session's queue for another
 * attempt. A session in use outside the registry lock is held by a reference, taken and released
 * under its entry's mutex.
 */
#include "NelCmdParser.h"

#include "MirelDebug.h"
#include "MirelLog.h"
#include "NelAccountStore.h"
#include "NelClient.h"
#include "NelCmdHandlers.h"
#include "NelCmdProtocol.h"
#include "NelConnection.h"
#include "NelServer.h"

#include <unistd.h>

namespace {

// Upper bound of an idle wait: both thread loops look at their stop flags again at least this
// often, even when no wake arrives.
constexpr int kWakeWaitMs = 500;
// A pass that could hand nothing over (every session already has four
// commands at the worker) waits this long for the worker before the next.
constexpr int kBusyPassWaitMs = 5;

constexpr uint8_t kTaskQueryAll = 6;
constexpr uint8_t kTaskActionQuery = 3;

// Takes the command out of its session's running queue when the session is
// still registered (the read lock keeps the record alive meanwhile) and marks
// it CLIENT_GONE when the session is ending or gone. With refOut, a valid
// session's entry comes back referenced. False when the registry lock could
// not be had.
bool DetachFromSession(NelServerPrivate* ctx, NelCmd* cmd, NelClientEntry** refOut)
{
    // The caller has to tell two outcomes apart: false means nothing was changed and the command
    // is still in the running queue, so the call can be repeated; true with state CLIENT_GONE
    // means the session is ending or no longer registered.
    NelClientHash* hash = ctx->pClientHash;
    if (!hash->ReadLock(__FILE__, __LINE__))
        return false;
    NelClientEntry* entry = hash->Find(cmd->m_ClientId);
    bool valid = false;
    if (entry) {
        NelClientInfo* client = entry->pClient;
        client->m_runningQueue.Lock();
        bool removed = client->m_runningQueue.Remove(cmd);
        client->m_runningQueue.Unlock();
        // A registered session must list every command that is at the worker. A missing one means
        // the two queues disagree, and the server stops rather than go on with a record whose
        // owner is uncertain.
        if (!removed)
            NelFatalStop(101);
        entry->mutex.lock();
        valid = client->IsValid();
        // The reference is taken before the read lock is given up, because afterwards only the
        // reference keeps the entry usable for the caller, who has to release it.
        if (valid && refOut && client->AddRef())
            *refOut = entry;
        entry->mutex.unlock();
    }
    if (!valid)
        cmd->m_State = NEL_CMD_STATE_CLIENT_GONE;
    hash->ReadUnlock(__FILE__, __LINE__);
    return true;
}

}  // namespace

// The account bit tested first opens every command. Without it only the listed codes pass, some of
// them by payload, and anything unknown is refused. The length is tested before a payload byte is
// read, so a stale byte behind a short request cannot grant the right.
bool CheckPermission(const NelCmd* cmd, uint32_t level)
{
    if (level & NEL_ACCOUNT_LEVEL_CHANGE_PWD)
        return true;
    const uint8_t* payload = cmd->m_Payload;
    switch (cmd->m_Code) {
    case NEL_CMD_ASYNC_TASK:
        // Byte 1 equal to 3 is enough for any task, and byte 0 equal to 6 for any action: payload
        // 6,1 passes, 2,3 passes, 2,1 does not.
        return cmd->m_CmdDataLen >= 2 && (payload[1] == kTaskActionQuery || payload[0] == kTaskQueryAll);
    case NEL_CMD_CONTROLLER:
    case NEL_CMD_CHANNEL:
    case NEL_CMD_DEVICE_HUB:
    case NEL_CMD_DEVICE:
    case NEL_CMD_ARRAY:
    case NEL_CMD_VD:
    case NEL_CMD_PARTITION:
    case NEL_CMD_PROTECT_FREE:
        return true;
    case NEL_CMD_SMART:
        return cmd->m_CmdDataLen >= 1 && payload[0] >= 2 && payload[0] <= 4;
    default:
        break;
    }
    if (IsLocalCmd(cmd)) {
        // An empty request counts as sub-code 0, which is refused because local sub-codes start at
        // 1.
        uint8_t sub = cmd->m_CmdDataLen >= 1 ? payload[0] : 0;
        return sub == NEL_LOCAL_EVENTLOG_INFO || sub == NEL_LOCAL_EVENTLOG_READ || sub == NEL_LOCAL_GET_BEEP ||
               sub == NEL_LOCAL_GET_CHECK_INTERVAL;
    }
    return false;
}

bool NelSrvLocalCmd(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText)
{
    uint8_t sub = cmd->m_Payload[0];
    // Sub-codes from 10 up never reach the lookup. They and those without a handler end as FAILED,
    // which Finish does not retry, while a handler's nonzero result below is RETRYABLE.
    NelLocalCmdHandler handler = sub < 10 ? NelLocalCmdHandlerFor(sub) : nullptr;
    if (!handler) {
        cmd->m_State = NEL_CMD_STATE_FAILED;
        cmd->m_CmdDataLen = 5;
        cmd->SetStatus(NEL_STATUS_UNDEFINED_CMD);
        return false;
    }
    if (handler(ctx, cmd, eventText) == 0) {
        cmd->m_State = NEL_CMD_STATE_DONE;
        return true;
    }
    cmd->m_State = NEL_CMD_STATE_RETRYABLE;
    return false;
}

// ---- NelCmdWorker ----

NelCmdWorker::~NelCmdWorker()
{
    // The thread has to be stopped before the queue is drained, since Run pops from the same queue
    // and finishes commands itself.
    m_bStopping = true;
    m_evWake.Set();
    Stop();
    // What is still queued goes back unexecuted; the status says so.
    m_queue.Lock();
    NelCmd* cmd = nullptr;
    while (m_queue.PopFront(&cmd)) {
        // The command leaves the running queue before Abandon, because the connection thread may
        // destroy the record as soon as Abandon has returned it.
        if (m_pSrvPrivate)
            DetachFromSession(m_pSrvPrivate, cmd, nullptr);
        cmd->m_Place = NEL_CMD_PLACE_FINISHED;
        cmd->Abandon(NEL_STATUS_DISPATCH_FAILED);
    }
    m_queue.Unlock();
}

void NelCmdWorker::RequestStop()
{
    m_bStopping = true;
    m_evWake.Set();
}

void NelCmdWorker::Init(NelServerPrivate* ctx, NelNoticeSender* notice, NelCmdParser* parser)
{
    m_pSrvPrivate = ctx;
    m_pNotice = notice;
    m_pParser = parser;
}

bool NelCmdWorker::Enqueue(NelCmd* cmd)
{
    m_queue.Lock();
    bool added = m_queue.Add(cmd);
    // Only the step from empty to one needs a wake: Run waits only after it found the queue empty,
    // so with more commands queued it is already working through them.
    if (added && m_queue.Count() == 1)
        m_evWake.Set();
    m_queue.Unlock();
    return added;
}

void NelCmdWorker::ClientText(const NelCmd* cmd, std::string& text)
{
    NelClientRef ref(m_pSrvPrivate->pClientHash, cmd->m_ClientId);
    if (!ref.ok() || !cmd->m_pThread)
        return;
    text = "Client <" + NelLogSafeText(ref.client()->m_strUserName) + "> from <" + cmd->m_pThread->PeerText() +
           ">";
}

void NelCmdWorker::Run()
{
    while (!m_bStopping && !IsStopRequested()) {
        m_queue.Lock();
        NelCmd* cmd = nullptr;
        bool taken = m_queue.PopFront(&cmd);
        m_queue.Unlock();
        if (!taken) {
            m_evWake.Wait(kWakeWaitMs);
            continue;
        }
        // Two kinds of command skip execution and go straight to Finish: those whose client is
        // gone, and those that ran earlier but could not be detached because the registry was
        // busy.
        if (cmd->m_State != NEL_CMD_STATE_CLIENT_GONE && !cmd->m_bExecuted)
            ExecuteOne(cmd);
        // The place is set before Finish, since Finish may hand the record back to its owner,
        // after which it must not be touched here.
        cmd->m_Place = NEL_CMD_PLACE_FINISHED;
        Finish(cmd);
        m_pParser->WorkerFinished();
    }
}

void NelCmdWorker::ExecuteOne(NelCmd* cmd)
{
    std::string prefix;
    uint32_t level = 0;
    bool allowed = false;
    {
        // One lookup gives the item's prefix and the right to run.
        NelClientRef ref(m_pSrvPrivate->pClientHash, cmd->m_ClientId);
        // When the client cannot be looked up, allowed stays false, so a command is never run
        // without a known account level.
        if (ref.ok()) {
            if (cmd->m_pThread)
                prefix = "Client <" + NelLogSafeText(ref.client()->m_strUserName) + "> from <" +
                         cmd->m_pThread->PeerText() + ">";
            level = ref.client()->m_nLevel;
            allowed = CheckPermission(cmd, level);
        }
    }
    std::string eventText = prefix;
    if (!allowed) {
        eventText = std::string(NEL_LOG_ERROR) + "~" + prefix + " execute cmd failed due to permission denied";
        cmd->SetStatus(NEL_STATUS_PERMISSION_DENIED);
        if (cmd->m_CmdDataLen < 5)
            cmd->m_CmdDataLen = 5;
        cmd->m_State = NEL_CMD_STATE_FAILED;  // not executed, never retried
    } else if (m_executeHook) {
        m_executeHook(cmd, eventText);
    } else if (IsLocalCmd(cmd)) {
        NelSrvLocalCmd(m_pSrvPrivate, cmd, eventText);
    } else {
        NelRaidCmd(m_pSrvPrivate, cmd, eventText);
    }
    // From here on the command counts as run: a lock that times out below
    // puts it back only to be finished, never to run again.
    cmd->m_bExecuted = true;
    if (!eventText.empty() && m_pSrvPrivate->pLog)
        m_pSrvPrivate->pLog->Add(eventText);
}

void NelCmdWorker::Finish(NelCmd* cmd)
{
    NelClientEntry* entry = nullptr;
    bool failLookup = m_nFailFinishLookups > 0 && m_nFailFinishLookups-- > 0;
    // DetachFromSession is the only way on: until it succeeds the command stays in the running
    // queue and still counts against the session's limit of four. It goes to the end of the worker
    // queue with m_bExecuted set, so its reply is kept for the next turn.
    if (failLookup || !DetachFromSession(m_pSrvPrivate, cmd, &entry)) {
        // The registry is busy: try again later, without running it again.
        cmd->m_Place = NEL_CMD_PLACE_QUEUED;
        Enqueue(cmd);
        return;
    }
    if (cmd->m_State == NEL_CMD_STATE_CLIENT_GONE) {
        cmd->Abandon(NEL_STATUS_DISPATCH_FAILED);
    } else if (cmd->m_State == NEL_CMD_STATE_DONE || cmd->m_State == NEL_CMD_STATE_FAILED ||
               cmd->m_Retries == 0 || !entry) {
        cmd->SetDone();
    } else {
        NelClientInfo* client = entry->pClient;
        // The dispatcher's lock covers both the session's queue and the count of queued commands,
        // so no pass can see one changed without the other.
        m_pParser->Lock();
        cmd->m_Place = NEL_CMD_PLACE_QUEUED;
        // RETRYING has to be set before RestorePayload, which works in that state only. It
        // replaces the failed attempt's reply with the request, so that the next attempt reads
        // what the client sent.
        cmd->m_State = NEL_CMD_STATE_RETRYING;
        --cmd->m_Retries;
        cmd->m_bExecuted = false;
        cmd->RestorePayload();
        client->m_cmdQueue.Lock();
        bool queued = client->m_cmdQueue.Add(cmd);
        client->m_cmdQueue.Unlock();
        if (queued) {
            m_pParser->AddQueued();
        } else {
            // The restored request must not go back as if it were a reply.
            cmd->m_Place = NEL_CMD_PLACE_FINISHED;
            cmd->Abandon(NEL_STATUS_DISPATCH_FAILED);
        }
        m_pParser->Unlock();
    }
    if (entry) {
        entry->mutex.lock();
        entry->pClient->Release();
        entry->mutex.unlock();
    }
}

// ---- NelCmdParser ----

NelCmdParser::NelCmdParser(NelServerPrivate* ctx, NelNoticeSender* notice)
    : m_pSrvPrivate(ctx), m_pNotice(notice)
{
    m_pWorkers = new (std::nothrow) NelCmdWorker;
    if (!m_pWorkers)
        NelAssertFailed(__FILE__, __LINE__, "m_pWorkers[j] != NULL");
}

NelCmdParser::~NelCmdParser()
{
    m_bStopping = true;
    m_evWake.Set();
    Stop();
    delete m_pWorkers;
}

void NelCmdParser::AddQueued()
{
    // The dispatcher sleeps without work only while the count is 0, so later additions need no
    // wake of their own. The caller must hold the dispatcher's lock, as the count is not atomic.
    if (++m_nQueued == 1)
        m_evWake.Set();
}

void NelCmdParser::Run()
{
    if (m_pWorkers) {
        // Init precedes Start because the worker's loop uses the context and the parser pointer
        // without checking them.
        m_pWorkers->Init(m_pSrvPrivate, m_pNotice, this);
        m_pWorkers->Start();
    }
    while (!m_bStopping && !IsStopRequested()) {
        m_lock.lock();
        bool stop = false;
        while (m_nQueued == 0) {
            // The lock is released for the wait; otherwise no connection thread could queue the
            // command that ends it. Leaving through stop happens with the lock free, which is why
            // the outer loop then breaks without unlocking.
            m_lock.unlock();
            m_evWake.Wait(kWakeWaitMs);
            if (m_bStopping || IsStopRequested()) {
                stop = true;
                break;
            }
            m_lock.lock();
        }
        if (stop)
            break;
        PassResult result = PassLocked();
        m_lock.unlock();
        // In both cases commands are still waiting, so the loop would spin without a pause. The
        // flag set around the shorter wait lets WorkerFinished cut it short, and spares the event
        // while nobody waits for room.
        if (result == PassResult::kRegistryBusy) {
            usleep(10 * 1000);
        } else if (result == PassResult::kNoRoom) {
            m_bWaitingForWorker = true;
            m_evWake.Wait(kBusyPassWaitMs);
            m_bWaitingForWorker = false;
        }
    }
    if (m_pWorkers) {
        m_pWorkers->RequestStop();
        m_pWorkers->Stop();
    }
}

// One pass over the sessions in login order, with the dispatcher's lock held.
NelCmdParser::PassResult NelCmdParser::PassLocked()
{
    NelClientHash* hash = m_pSrvPrivate->pClientHash;
    if (!hash->ReadLock(__FILE__, __LINE__))
        return PassResult::kRegistryBusy;
    if (hash->GetCurClientNum() == 0)
        NelAssertFailed(__FILE__, __LINE__, "m_pSrvPrivate->pClientHash->GetCurClientNum() != 0");
    // The ids are copied so that the registry lock is not held over the whole pass. A session can
    // therefore disappear before its turn, and each id is looked up again.
    uint32_t ids[NelClientHash::kMaxClients * 2];
    uint32_t count = hash->GetCurClientNum() <= int32_t(std::size(ids)) ? hash->GetAllIds(ids) : 0;
    hash->ReadUnlock(__FILE__, __LINE__);

    uint32_t passTotal = 0;
    uint32_t given = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!hash->ReadLock(__FILE__, __LINE__))
            continue;
        NelClientEntry* entry = hash->Find(ids[i]);
        bool gives = false;
        if (entry) {
            NelClientInfo* client = entry->pClient;
            entry->mutex.lock();
            if (client->AddRef()) {
                client->m_cmdQueue.Lock();
                uint32_t q = client->m_cmdQueue.Count();
                client->m_cmdQueue.Unlock();
                client->m_runningQueue.Lock();
                uint32_t r = client->m_runningQueue.Count();
                client->m_runningQueue.Unlock();
                passTotal += q;
                // A session with 3 commands waiting and 4 at the worker gives nothing but still
                // adds 3 to passTotal. If no session gives, the result is kNoRoom. With 3 at the
                // worker it gives one, and its other two wait for a later pass.
                gives = q > 0 && r < NEL_MAX_CMDS_AT_WORKER_PER_CLIENT;
                if (!gives)
                    client->Release();
            }
            entry->mutex.unlock();
        }
        hash->ReadUnlock(__FILE__, __LINE__);
        if (!gives)
            continue;

        // From here the reference taken above, not the registry lock, keeps entry and client
        // alive. It is released at the end of the turn.
        NelClientInfo* client = entry->pClient;
        NelCmd* cmd = nullptr;
        client->m_cmdQueue.Lock();
        bool taken = client->m_cmdQueue.PopFront(&cmd);
        client->m_cmdQueue.Unlock();
        if (!taken) {
            NelAssertFailed(__FILE__, __LINE__, "pCmd != NULL");
        } else {
            cmd->m_Place = NEL_CMD_PLACE_AT_WORKER;
            // The running queue is filled before Enqueue, because the worker may finish the
            // command at once and stops the server if it is not listed there. After Enqueue the
            // record may already be destroyed, so it is not used again.
            client->m_runningQueue.Lock();
            bool running = client->m_runningQueue.Add(cmd);
            client->m_runningQueue.Unlock();
            if (!running || !m_pWorkers || !m_pWorkers->Enqueue(cmd))
                NelFatalStop(101);
            if (m_nQueued > 0)
                --m_nQueued;
            ++given;
        }
        entry->mutex.lock();
        client->Release();
        entry->mutex.unlock();
    }
    if (passTotal == 0 && m_nQueued != 0)
        m_nQueued = 0;
    return given == 0 && passTotal != 0 ? PassResult::kNoRoom : PassResult::kDone;
}

void NelCmdParser::QueuedLocked()
{
    // The command must already be in its session's queue, with the dispatcher's lock held, or this
    // pass would not find it.
    ++m_nQueued;
    // The thread that queued does the pass itself: waking the dispatcher
    // thread for it would cost a sleeping thread's wake-up per command. The
    // dispatcher thread takes over what this pass leaves.
    if (PassLocked() == PassResult::kDone && m_nQueued == 0)
        return;
    m_evWake.Set();
}
