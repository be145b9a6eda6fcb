/*
 * Delivers notices over a client's second connection and removes clients that stay silent. A
 * listener thread accepts a socket, reads the session id from its first frame and hands the socket
 * to that session. Senders turn an id into a client reference, then frame and send under that
 * client's notice lock, which also covers replacing and closing the socket. The broadcast and the
 * keep-alive timer both copy the ids under the registry's read lock and release it before sending
 * anything.
 */
#include "MirelEvent.h"

#include "MirelDebug.h"
#include "NelClient.h"
#include "NelCmdProtocol.h"
#include "NelFrame.h"
#include "NelSocket.h"

#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRegistrationWaitSeconds = 2;

// A limit of 500 ms becomes 0 seconds and 500000 microseconds. Sends run under the client's notice
// lock, so without it a peer that stops reading would block the next sender too.
void SetSendTimeout(int sock)
{
    timeval limit{};
    limit.tv_sec = NEL_NOTICE_SEND_TIMEOUT_MS / 1000;
    limit.tv_usec = (NEL_NOTICE_SEND_TIMEOUT_MS % 1000) * 1000;
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Closes the client's notice connection; with its notice lock held.
void DropNoticeSocketLocked(NelClientInfo* client)
{
    if (client->m_hNoticeSocket >= 0)
        ::close(client->m_hNoticeSocket);
    client->m_hNoticeSocket = -1;
}

// The session id at the start of the registration's text: decimal digits
// up to the first other byte, non-zero and within 31 bits.
bool ParseRegistration(const uint8_t* payload, uint16_t length, uint32_t* id)
{
    // The byte 1 followed by "42" and a zero byte gives id 42; the leading byte has the value of
    // NEL_NOTICE_REGISTERED.
    if (length < 2 || payload[0] != 1)
        return false;
    uint64_t value = 0;
    uint16_t digits = 0;
    for (uint16_t i = 1; i < length && payload[i] >= '0' && payload[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (payload[i] - '0');
        // Tested after each digit, so a long run of digits is refused before the 64-bit value can
        // overflow: 2147483647 passes, 2147483648 does not.
        if (value > 0x7FFFFFFFu)
            return false;
    }
    if (digits == 0 || value == 0)
        return false;
    *id = uint32_t(value);
    return true;
}

}  // namespace

// ---- NelNoticeSender ----

bool NelNoticeSender::Send(const NelNotice* pNotice, const int* pSocket)
{
    NEL_ASSERT((pNotice != NULL) && (pSocket != NULL));
    if (!pNotice || !pSocket || *pSocket < 0)
        return false;
    // Tested before the copy below, which would otherwise run past the stack buffer.
    if (pNotice->dataLength + 10u > NEL_FRAME_BUFFER_SIZE)
        return false;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE];
    uint8_t frame[NEL_FRAME_BUFFER_SIZE];
    payload[0] = pNotice->type;
    if (pNotice->dataLength)
        std::memcpy(payload + 1, pNotice->data, pNotice->dataLength);
    const uint16_t length = uint16_t(pNotice->dataLength + 1);
    if (NelBuildFrame(NEL_CMD_NOTICE, payload, length, frame) != 0)
        return false;
    return NelSendAll(*pSocket, frame, int(length + NEL_FRAME_OVERHEAD)) == 0;
}

bool NelNoticeSender::SendToClient(NelClientInfo* client, const NelNotice& notice)
{
    client->m_noticeLock.lock();
    bool sent = false;
    if (client->m_hNoticeSocket >= 0) {
        // A notice too long for a frame also fails, but before a byte is sent, so the length test
        // below keeps the connection in that case.
        sent = Send(&notice, &client->m_hNoticeSocket);
        // Nothing more is sent to a client that does not take what it was
        // sent (or has gone): the others must not wait for it again. The
        // keep-alive round finds it without a notice connection.
        if (!sent && notice.dataLength + 10u <= NEL_FRAME_BUFFER_SIZE)
            DropNoticeSocketLocked(client);
    }
    client->m_noticeLock.unlock();
    return sent;
}

bool NelNoticeSender::SendToAll(const NelNotice& notice)
{
    if (!m_pClientHash->ReadLock(__FILE__, __LINE__))
        return false;
    uint32_t ids[NelClientHash::kMaxClients * 2];
    const uint32_t count =
        m_pClientHash->GetCurClientNum() <= int32_t(std::size(ids)) ? m_pClientHash->GetAllIds(ids) : 0;
    m_pClientHash->ReadUnlock(__FILE__, __LINE__);
    for (uint32_t i = 0; i < count; ++i) {
        NelClientRef ref(m_pClientHash, ids[i]);
        if (ref.result() == NelClientRef::kLockFailed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            --i;
            continue;
        }
        if (ref.ok())
            SendToClient(ref.client(), notice);
    }
    return true;
}

// True means the exchange was carried out for an existing client, not that the client answered;
// the outcome is left in m_nMissedKeepAlives for the caller to judge.
bool NelNoticeSender::KeepAlive(uint32_t clientId)
{
    NelClientRef ref(m_pClientHash, clientId);
    if (!ref.ok())
        return false;
    NelClientInfo* client = ref.client();
    NelNotice notice;
    notice.type = NEL_NOTICE_KEEPALIVE;
    // The echo is awaited on a copy of the handle, outside the notice lock:
    // the other notices to this client go on meanwhile, and a registration
    // that replaces the socket cannot close it under the wait.
    int echoSocket = -1;
    client->m_noticeLock.lock();
    if (client->m_hNoticeSocket >= 0) {
        if (Send(&notice, &client->m_hNoticeSocket))
            echoSocket = ::dup(client->m_hNoticeSocket);
        else
            DropNoticeSocketLocked(client);
    }
    client->m_noticeLock.unlock();
    bool echoed = false;
    if (echoSocket >= 0) {
        uint8_t command = 0;
        uint16_t length = 0;
        std::vector<uint8_t> payload(NEL_FRAME_BUFFER_SIZE);
        echoed = NelRecvFrame(echoSocket, &command, payload.data(), &length, NEL_NOTICE_ECHO_WAIT_MS / 1000,
                              (NEL_NOTICE_ECHO_WAIT_MS % 1000) * 1000, true) == NEL_FRAME_RECEIVED;
        ::close(echoSocket);
    }
    ref.entry()->mutex.lock();
    // A missing connection, a failed send and an absent echo each count as one miss; a single echo
    // resets the count.
    client->m_nMissedKeepAlives = echoed ? 0 : client->m_nMissedKeepAlives + 1;
    ref.entry()->mutex.unlock();
    return true;
}

// On true the client owns the socket; on false the caller still does and must close it. The
// acknowledgement goes out before the swap, so a new connection that fails at once leaves the old
// one in place.
bool NelAttachNoticeSocket(NelClientInfo* client, int sock, const sockaddr_in& peer)
{
    if (!client->IsFromLoginAddress(peer))
        return false;
    SetSendTimeout(sock);
    NelNotice ack;
    ack.type = NEL_NOTICE_REGISTERED;
    client->m_noticeLock.lock();
    const bool sent = NelNoticeSender::Send(&ack, &sock);
    if (sent) {
        // The connection it replaces is closed, not left open for ever.
        DropNoticeSocketLocked(client);
        client->m_hNoticeSocket = sock;
        client->m_noticePeer = peer;
    }
    client->m_noticeLock.unlock();
    return sent;
}

// ---- NelNoticeListener ----

NelNoticeListener::NelNoticeListener(NelClientHash* hash, uint16_t port, int backlog)
    : m_pClientHash(hash), m_nPort(port), m_nBacklog(backlog)
{
}

NelNoticeListener::~NelNoticeListener() { Stop(); }

// The flag is set before the shutdown so that Run, once woken, sees it and leaves its loop. The
// lock keeps the server object, a local of Run, alive during the Shutdown call.
bool NelNoticeListener::Stop()
{
    m_bStopping = true;
    {
        std::lock_guard<std::mutex> hold(m_serverLock);
        if (m_pServer)
            m_pServer->Shutdown();
    }
    const bool stopped = NelThread::Stop();
    m_bStopping = false;
    return stopped;
}

// Runs on the listener thread, so a peer that connects and says nothing delays further
// registrations by about two seconds. The socket ends up either owned by the client or closed
// here.
void NelNoticeListener::Register(int sock, const sockaddr_in& peer)
{
    uint8_t command = 0;
    uint16_t length = 0;
    std::vector<uint8_t> payload(NEL_FRAME_BUFFER_SIZE);
    uint32_t id = 0;
    bool attached = false;
    if (NelRecvFrame(sock, &command, payload.data(), &length, kRegistrationWaitSeconds, 0, true) ==
            NEL_FRAME_RECEIVED &&
        command == NEL_CMD_NOTICE && ParseRegistration(payload.data(), length, &id)) {
        NelClientRef ref(m_pClientHash, id);
        if (ref.ok())
            attached = NelAttachNoticeSocket(ref.client(), sock, peer);
    }
    if (!attached)
        ::close(sock);
}

void NelNoticeListener::Run()
{
    NelTcpServer server(m_nPort, m_nBacklog);
    m_nBoundPort = server.GetSocket() >= 0 ? server.LocalPort() : 0;
    {
        std::lock_guard<std::mutex> hold(m_serverLock);
        m_pServer = &server;
    }
    while (!m_bStopping && !IsStopRequested()) {
        if (!server.WaitAccept())
            continue;
        if (m_bStopping) {
            ::close(server.AcceptedSocket());
            continue;
        }
        Register(server.AcceptedSocket(), server.PeerAddress());
    }
    {
        // Withdrawn before the server object is closed and destroyed, so that Stop cannot reach a
        // dead one.
        std::lock_guard<std::mutex> hold(m_serverLock);
        m_pServer = nullptr;
    }
    server.Close();
}

// ---- NelCliAckTimerCb ----

void NelCliAckTimerCb::OnTimer()
{
    if (!m_pClientHash->ReadLock(__FILE__, __LINE__))
        return;
    uint32_t ids[NelClientHash::kMaxClients * 2];
    const uint32_t count =
        m_pClientHash->GetCurClientNum() <= int32_t(std::size(ids)) ? m_pClientHash->GetAllIds(ids) : 0;
    m_pClientHash->ReadUnlock(__FILE__, __LINE__);
    for (uint32_t i = 0; i < count; ++i) {
        bool remove = false;
        {
            NelClientRef ref(m_pClientHash, ids[i]);
            // A failed lock says nothing about the client, so it is left for the next round.
            if (ref.result() == NelClientRef::kLockFailed)
                continue;
            if (ref.ok()) {
                // KeepAlive takes its own reference and may wait seconds for the echo, so this one
                // is given up first.
                ref.Reset();
                bool answered = m_sender.KeepAlive(ids[i]);
                NelClientRef again(m_pClientHash, ids[i]);
                // Looked up again because the client may have gone during the wait.
                remove = answered && again.ok() && again.client()->m_nMissedKeepAlives >= NEL_NOTICE_MAX_MISSED;
            } else {
                remove = true;
            }
        }
        // The references above are out of scope by now, so this thread does not ask for the write
        // lock while still holding a client.
        if (remove && m_pClientHash->WriteLock(__FILE__, __LINE__)) {
            m_pClientHash->DeleteClient(ids[i], false);
            m_pClientHash->WriteUnlock(__FILE__, __LINE__);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
