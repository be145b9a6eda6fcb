/*
 * Runs a command connection from the welcome frame to the close, one request at a time: each is
 * received, handled and answered before the next is read. HandleCmd offers requests to the
 * pre-login commands until one binds the connection to a session; after that it runs logout itself
 * and queues the rest for the parser, while Run waits for the result. Other threads may only shut
 * the socket down, which wakes the receive. The pool owns the threads and deletes those that have
 * ended.
 */
#include "NelConnection.h"

#include "MirelDebug.h"
#include "MirelLog.h"
#include "NelClient.h"
#include "NelCmd.h"
#include "NelCmdParser.h"
#include "NelCmdProtocol.h"
#include "NelFrame.h"
#include "NelServer.h"
#include "NelSocket.h"

#include <cstring>
#include <unistd.h>

namespace {

int SendFrame(int sock, uint8_t code, const uint8_t* payload, uint16_t length)
{
    uint8_t frame[NEL_FRAME_BUFFER_SIZE];
    if (NelBuildFrame(code, payload, length, frame) != 0)
        return -1;
    return NelSendAll(sock, frame, int(length) + int(NEL_FRAME_OVERHEAD));
}

// Callers start the text with the peer address, so it is empty only when the command handler
// cleared it, and then nothing is logged.
void LogEvent(NelServerPrivate* ctx, std::string& text)
{
    if (!text.empty() && ctx && ctx->pLog)
        ctx->pLog->Add(text);
}

}  // namespace

int NelSendGreeting(int sock)
{
    // sizeof counts the terminating zero byte, so it is sent as part of the greeting.
    return SendFrame(sock, NEL_CMD_WELCOME, reinterpret_cast<const uint8_t*>(NEL_WELCOME_TEXT),
                     uint16_t(sizeof(NEL_WELCOME_TEXT)));
}

// The socket is closed whether or not the frame could be sent, so the caller must not use it
// afterwards.
int NelRefuseConnection(int sock, uint8_t reason)
{
    SendFrame(sock, NEL_CMD_REFUSE, &reason, 1);
    ::close(sock);
    return 0;
}

int NelSendReply(int sock, const NelCmd* cmd)
{
    return SendFrame(sock, cmd->m_Code, cmd->m_Payload, cmd->m_CmdDataLen);
}

// ---- NelClientThread ----

NelClientThread::NelClientThread(NelServerPrivate* ctx, NelCmdParser* parser, int sock,
                                 const sockaddr_in& peer)
    : m_hSocket(sock), m_peer(peer), m_pSrvPrivate(ctx), m_pParser(parser)
{
}

NelClientThread::~NelClientThread()
{
    // The body uses our members: it must have ended before they go.
    Stop();
    uint32_t clientId = m_nClientId;
    if (clientId != 0 && m_pSrvPrivate && m_pSrvPrivate->pClientHash) {
        // Unlinked from the session even when it is ending, so that its
        // destruction never reaches a deleted thread. The read lock keeps
        // the record alive meanwhile.
        NelClientHash* hash = m_pSrvPrivate->pClientHash;
        // Retried until granted: giving up would leave the session with a pointer to this deleted
        // thread.
        while (!hash->ReadLock(__FILE__, __LINE__)) {
        }
        if (NelClientEntry* entry = hash->Find(clientId))
            entry->pClient->RemoveThread(this);
        hash->ReadUnlock(__FILE__, __LINE__);
    }
    if (m_pCurCmd)
        NelCmdDestroy(m_pCurCmd);
    CloseSocket();
}

std::string NelClientThread::PeerText() const { return NelAddressText(m_peer); }

void NelClientThread::Shutdown()
{
    // Without the lock the descriptor could be closed between the load and the shutdown, and its
    // number reused for another connection.
    m_socketLock.lock();
    int sock = m_hSocket.load();
    if (sock >= 0)
        NelShutdownSocket(sock);
    m_socketLock.unlock();
}

void NelClientThread::CloseSocket()
{
    m_socketLock.lock();
    // The swap to -1 makes a second call harmless, as when the destructor follows Run, and leaves
    // a detached socket alone.
    int sock = m_hSocket.exchange(-1);
    if (sock >= 0)
        ::close(sock);
    m_socketLock.unlock();
}

void NelClientThread::Run()
{
    int sock = m_hSocket.load();
    if (NelSendGreeting(sock) != 0) {
        CloseSocket();
        return;
    }
    m_nState = kStateGreeted;
    for (;;) {
        NelCmd* cmd = NelCmdCreate();
        if (!cmd)
            break;
        m_pCurCmd = cmd;
        cmd->m_pThread = this;
        int rc = NelRecvFrame(sock, &cmd->m_Code, cmd->m_Payload, &cmd->m_CmdDataLen, 2, 0, false,
                              NEL_CMD_PAYLOAD_SIZE);
        // A frame that arrives together with a stop request is dropped unanswered; its command is
        // destroyed after the loop.
        if (rc != NEL_FRAME_RECEIVED || IsStopRequested())
            break;
        cmd->PrepareCopy();
        int disposition = 3;
        if (HandleCmd(cmd, &disposition)) {
            // A queued command is finished by another thread, so it must not be answered or
            // destroyed before WaitDone returns. Commands run here are already done.
            if (disposition == 1)
                cmd->WaitDone();
        } else {
            cmd->SetStatus(NEL_STATUS_DISPATCH_FAILED);
            // A failure reply carries at least five payload bytes; a longer request keeps its
            // length.
            if (cmd->m_CmdDataLen < 5)
                cmd->m_CmdDataLen = 5;
        }
        // A command whose session went away while it waited gets no reply.
        bool replied = cmd->m_State == NEL_CMD_STATE_CLIENT_GONE || NelSendReply(sock, cmd) == 0;
        // Cleared before the destroy so that neither the code after the loop nor the destructor
        // frees the command again.
        m_pCurCmd = nullptr;
        NelCmdDestroy(cmd);
        if (!replied)
            break;
    }
    if (m_pCurCmd) {
        NelCmdDestroy(m_pCurCmd);
        m_pCurCmd = nullptr;
    }
    CloseSocket();
}

// Returns true when the command is done or queued. The disposition is 3 when it was run here, 1
// when it was queued and must be waited for, and 2 when it could not be queued.
bool NelClientThread::HandleCmd(NelCmd* cmd, int* disposition)
{
    *disposition = 3;
    if (m_nState == kStateGreeted) {
        std::string eventText = "IP: " + PeerText();
        // A failed attempt leaves the state as it is, so the client may try again on the same
        // connection.
        if (NelLocalCmdPreLogin(m_pSrvPrivate, cmd, this, eventText))
            m_nState = kStateBound;
        cmd->SetDone();
        LogEvent(m_pSrvPrivate, eventText);
        return true;
    }

    cmd->m_ClientId = m_nClientId;
    // The length is tested first because logout is subcode 0: a zero byte in an empty payload must
    // not count as a logout.
    if (IsLocalCmd(cmd) && cmd->m_CmdDataLen > 0 && cmd->m_Payload[0] == NEL_LOCAL_LOGOUT) {
        std::string eventText = "IP: " + PeerText();
        NelLocalCmdLogout(m_pSrvPrivate, cmd, this, eventText);
        cmd->SetDone();
        LogEvent(m_pSrvPrivate, eventText);
        return true;
    }

    NelClientRef ref(m_pSrvPrivate->pClientHash, m_nClientId);
    if (!ref.ok()) {
        *disposition = 2;
        return false;
    }
    NelClientInfo* client = ref.client();
    // The parser lock is taken before the queue lock; keep this order. The place is set before
    // Add, so the command is already marked when it enters the queue, and it is put back if Add
    // fails.
    m_pParser->Lock();
    cmd->m_Place = NEL_CMD_PLACE_QUEUED;
    client->m_cmdQueue.Lock();
    bool queued = client->m_cmdQueue.Add(cmd);
    client->m_cmdQueue.Unlock();
    // The session reference is dropped here, so it is not held while Run waits for the command.
    ref.Reset();
    if (queued) {
        m_pParser->QueuedLocked();
        *disposition = 1;
    } else {
        cmd->m_Place = NEL_CMD_PLACE_NEW;
        *disposition = 2;
    }
    m_pParser->Unlock();
    return queued;
}

// ---- NelClientThreadPool ----

NelClientThreadPool::~NelClientThreadPool()
{
    Lock();
    // All connections are shut down before the first Stop, so their receives end together and not
    // one after another.
    for (auto* n = m_list.GetHead(); n; n = n->m_pNext)
        n->m_val->Shutdown();
    NelClientThread* thread = nullptr;
    while (m_list.PopFront(&thread)) {
        thread->Stop();
        delete thread;
    }
    m_nCount = 0;
    Unlock();
}

void NelClientThreadPool::Add(NelClientThread* thread)
{
    if (m_list.Insert(thread))
        ++m_nCount;
}

bool NelClientThreadPool::Remove(NelClientThread* thread)
{
    if (!m_list.Remove(thread))
        return false;
    --m_nCount;
    return true;
}

bool NelClientThreadPool::Contains(NelClientThread* thread) const { return m_list.Find(thread) != nullptr; }

bool NelClientThreadPool::IsDead(NelClientThread* thread)
{
    // Contains comes first so that a pointer to an already deleted thread is never followed.
    if (!Contains(thread) || !thread->IsRunning())
        return true;
    // Gives a thread that is just ending 10 ms to finish; the caller holds the pool lock during
    // this wait.
    usleep(10 * 1000);
    return !thread->IsRunning();
}

void NelClientThreadPool::Reap()
{
    // When the lock is not granted within 5 seconds, ended threads stay in the list for a later
    // call.
    if (!Lock())
        return;
    // Collected first, because Remove would change the list during the walk.
    std::vector<NelClientThread*> dead;
    for (auto* n = m_list.GetHead(); n; n = n->m_pNext)
        if (!n->m_val->IsRunning())
            dead.push_back(n->m_val);
    for (NelClientThread* thread : dead) {
        Remove(thread);
        // The destructor may take the client hash's read lock, here inside the pool lock.
        delete thread;
    }
    Unlock();
}
