// Session and transport of the remote client: the command connection with
// its greeting, login, attach and logout, the notice connection, the one
// request/reply exchange with its retry and drain rules, and notices.
#include "NelClientInternal.h"

#include "MirelDebug.h"
#include "NelAes.h"
#include "NelFrame.h"
#include "NelMutex.h"
#include "NelSocket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr uint8_t kCmdLogin = 250;
constexpr uint8_t kCmdAttach = 251;
constexpr uint8_t kCmdNotice = 252;
constexpr uint8_t kCmdWelcome = 253;
constexpr uint8_t kCmdRefuse = 254;
// The first payload byte of this command selects the request: 0 logout, 1 event log information, 3
// event log read, 6 password change, 7 and 8 reading and setting the check frequency.
constexpr uint8_t kCmdLocal = 255;

constexpr uint8_t kNoticeRegister = 1;
constexpr uint8_t kNoticeKeepAlive = 2;

// The echoed first byte, 4 status bytes, 20 bytes of session id and the privilege byte: 1 + 4 + 20
// + 1 = 26.
constexpr unsigned kLoginReplyBytes = 26;
// With the zero byte after each text this makes 96 bytes, exactly six AES blocks.
constexpr unsigned kMaxLoginText = 94;   // user name and password together
constexpr unsigned kMaxSessionIdText = 255;
constexpr unsigned kSends = 3;

// Set when an exchange failed or met a reply that did not match: whatever
// that reply's late twin is must not be taken for the next answer, on any
// connection of the process.
std::atomic<bool> g_drain{false};

// The object is never destroyed, so code that runs during process exit can still read it. Access
// is not synchronised: replace the values only while no exchange is running.
NelClientTimeouts& Timeouts()
{
    static NelClientTimeouts* timeouts = new NelClientTimeouts;
    return *timeouts;
}

// True also for a closed or failed socket, which the next recv then reports. A signal restarts the
// full wait, and a negative wait has no limit.
bool WaitReadable(int sock, int milliseconds)
{
    pollfd p{sock, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, milliseconds);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// Throws away what is waiting on the socket once it becomes readable within
// the wait: a late reply, or several. A closed peer ends it at once.
void DiscardWaiting(int sock, int waitMs)
{
    if (sock < 0 || !WaitReadable(sock, waitMs))
        return;
    uint8_t scrap[NEL_FRAME_BUFFER_SIZE];
    // Only the first read is preceded by a wait; the others take what is already there. The limit
    // of 16 keeps a peer that goes on sending from holding the caller here.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t r = recv(sock, scrap, sizeof scrap, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
    }
}

// NEL_FRAME_* of one frame received within waitMs into a full-size buffer.
int ReceiveFrame(int sock, uint8_t* command, uint8_t* payload, uint16_t* length, int waitMs)
{
    // The wait is split into seconds and microseconds: 2500 ms become 2 s and 500000 us. A
    // negative wait becomes 0 here, not an endless one.
    const long ms = std::max(waitMs, 0);
    return NelRecvFrame(sock, command, payload, length, ms / 1000, (ms % 1000) * 1000, true,
                        NEL_FRAME_BUFFER_SIZE);
}

// Sets the drain flag as well as translating the code, because the answer to a timed-out request
// may still arrive and must not be read as the reply to the next one.
int TransportFailure(int frameResult)
{
    g_drain = true;
    return frameResult == NEL_FRAME_TIMEOUT ? NEL_CLIENT_TIMEOUT : NEL_CLIENT_CONNECTION;
}

// `sock` is only a copy of the client's descriptor, so it is reset and not closed separately. Both
// variables are cleared through their references, which makes a second call harmless.
void CloseConnection(NelTcpClient*& client, int& sock)
{
    if (client) {
        client->Close();
        delete client;
        client = nullptr;
    }
    sock = -1;
}

// Opens a connection to host:port; 0, 2004 or 2010.
int OpenConnection(const char* host, uint16_t port, NelTcpClient*& client, int& sock,
                   sockaddr_in& address, char* hostName)
{
    // The pointer is overwritten without a look at its old value, so callers must have closed an
    // earlier connection first. When connecting fails, CloseConnection leaves the pair as null and
    // -1.
    client = new (std::nothrow) NelTcpClient(host, port);
    if (!client)
        return NEL_CLIENT_NO_MEMORY;
    if (!client->Connect()) {
        CloseConnection(client, sock);
        return NEL_CLIENT_REFUSED;
    }
    sock = client->GetSocket();
    address = client->ServerAddress();
    // At most 255 characters are copied into the zeroed 256-byte field, so the name always ends in
    // a zero byte.
    std::memset(hostName, 0, NEL_SESSION_HOST_BYTES);
    std::memcpy(hostName, client->HostName(), strnlen(client->HostName(), NEL_SESSION_HOST_BYTES - 1));
    return 0;
}

// One request with a status on the session's command connection: the reply
// is at least `minimumReply` bytes when the status is 0, else it is no
// record the client can read (2003).
int SessionExchange(NelClientSession* session, uint8_t command, uint8_t* payload, uint16_t length,
                    uint16_t minimumReply, uint16_t* replyLength = nullptr)
{
    // `length` carries the request's length in and the reply's length out. The minimum applies
    // only to status 0, so a short reply with an error status still hands that status to the
    // caller.
    const int rc = NelExchangeMs(session->hCommandSocket, &command, payload, &length,
                                 NEL_FRAME_BUFFER_SIZE, Timeouts().replyMs, true, nullptr);
    if (rc == 0 && length < minimumReply)
        return NEL_CLIENT_INVALID_PACKET;
    if (replyLength)
        *replyLength = length;
    return rc;
}

int LocalExchange(NelClientSession* session, uint8_t* payload, uint16_t length,
                  uint16_t minimumReply, uint16_t* replyLength = nullptr)
{
    return SessionExchange(session, kCmdLocal, payload, length, minimumReply, replyLength);
}

// Writes the session id text (the given one, or the session's own) and its
// zero byte at `offset` of a request; false when it is too long for one.
bool PutSessionIdText(const NelClientSession* session, const char* given, uint8_t* payload,
                      unsigned offset, uint16_t* end)
{
    const char* id = given ? given : session->szSessionId;
    // Looking at 256 characters at most is enough to tell a text of 255 from one that is too long.
    // A 10-character id at offset 1 gives *end = 12, its zero byte included.
    const size_t idLength = strnlen(id, kMaxSessionIdText + 1);
    if (idLength > kMaxSessionIdText)
        return false;
    std::memcpy(payload + offset, id, idLength);
    payload[offset + idLength] = 0;
    *end = uint16_t(offset + idLength + 1);
    return true;
}

}  // namespace

const NelClientTimeouts& NelClientTimeoutsNow()
{
    return Timeouts();
}

void NelSetClientTimeoutsForTesting(const NelClientTimeouts& timeouts)
{
    Timeouts() = timeouts;
}

bool NelDrainFlagForTesting()
{
    return g_drain.load();
}

void NelClearDrainFlagForTesting()
{
    g_drain = false;
}

// The functions in this file do not take this lock themselves. Threads that share the main session
// must hold it around a call, or one could read the other's reply.
NelMutex& NelRequestLock()
{
    static NelMutex* lock = new NelMutex;
    return *lock;
}

NelClientSession* NelGetMainSession()
{
    static NelClientSession* session = new NelClientSession;
    return session;
}

// Must have succeeded before NelLogin, which encrypts with the key schedule built here.
int NelNetInit()
{
    NelSocketStartup();
    return NelAesInit() == 0 ? 0 : -1;
}

void NelNetCleanup() {}

namespace {

// The reply goes into a buffer of its own, and `payload` is overwritten only by a matching one.
// The request's first byte therefore stays available for the comparison in every round.
int ExchangeFrame(int sock, const uint8_t* frame, uint8_t* command, uint8_t* payload,
                  uint16_t* length, uint32_t capacity, int waitMs, bool wantStatus, bool* replied)
{
    const uint8_t requestCommand = *command;
    const uint16_t requestLength = *length;
    // Only a reply that does not match leads to another send; a failed send or receive ends the
    // exchange. A request can therefore reach the service up to three times. The mismatch sets the
    // drain flag, so the next round empties the socket before it sends; after the third one the
    // flag is left for the next exchange.
    for (unsigned send = 0; send < kSends; ++send) {
        if (g_drain.exchange(false))
            DiscardWaiting(sock, Timeouts().drainMs);
        if (NelSendAll(sock, frame, int(requestLength + NEL_FRAME_OVERHEAD)) != 0) {
            g_drain = true;
            return NEL_CLIENT_CONNECTION;
        }
        uint8_t replyCommand = 0;
        uint16_t replyLength = 0;
        uint8_t reply[NEL_FRAME_BUFFER_SIZE];
        const int r = ReceiveFrame(sock, &replyCommand, reply, &replyLength, waitMs);
        if (r != NEL_FRAME_RECEIVED)
            return TransportFailure(r);
        // The local buffer holds any frame, but the caller's may be smaller, so this check must
        // come before the copy into `payload`.
        if (replyLength > capacity) {
            g_drain = true;
            return NEL_CLIENT_INVALID_PACKET;
        }
        // The service repeats the request's first byte, which tells apart local requests that
        // share command 255: a late reply starting with 3 is not accepted for request 7. An empty
        // request is matched by its command alone.
        const bool sameFirstByte =
            requestLength == 0 || (replyLength > 0 && reply[0] == payload[0]);
        if (replyCommand != requestCommand || !sameFirstByte) {
            g_drain = true;
            continue;
        }
        // A reply without its status is no answer the caller can use.
        if (wantStatus && replyLength < 5)
            return NEL_CLIENT_INVALID_PACKET;
        *command = replyCommand;
        std::memcpy(payload, reply, replyLength);
        *length = replyLength;
        *replied = true;
        // The status is in bytes 1 to 4, after the echoed byte, hence the minimum of 5. A reply
        // starting 07 00 00 04 1A carries status 1050. `replied` is true for such an error status
        // too.
        return wantStatus ? int(GetU32BE(reply, 1)) : 0;
    }
    return NEL_CLIENT_NO_MATCHING_REPLY;
}

}  // namespace

// `payload` serves both directions, so `capacity` must allow for the reply and not just for the
// request. `replied` is cleared before the arguments are checked, so it is false on that exit as
// well.
int NelExchangeMs(int sock, uint8_t* command, uint8_t* payload, uint16_t* length,
                  uint32_t capacity, int waitMs, bool wantStatus, bool* replied)
{
    bool matched = false;
    if (replied)
        *replied = false;
    if (!command || !payload || !length || *length > capacity || *length > NEL_FRAME_MAX_PAYLOAD)
        return NEL_CLIENT_INVALID_ARG;
    uint8_t frame[NEL_FRAME_BUFFER_SIZE];
    NelBuildFrame(*command, payload, *length, frame);
    const int rc =
        ExchangeFrame(sock, frame, command, payload, length, capacity, waitMs, wantStatus, &matched);
    // The request may carry a password (a password change, the driver reload).
    explicit_bzero(frame, sizeof frame);
    if (replied)
        *replied = matched;
    return rc;
}

int NelTransact(int sock, uint8_t* command, uint8_t* payload, uint16_t* length, uint32_t capacity,
                long seconds, bool wantStatus)
{
    // 2000000 s are 2000000000 ms, which still fits a 32-bit int (at most 2147483647). Negative
    // seconds become a wait of 0.
    const long ms = std::clamp(seconds, 0L, 2000000L) * 1000;
    return NelExchangeMs(sock, command, payload, length, capacity, int(ms), wantStatus, nullptr);
}

// Only the connections are released: the session id, the privilege byte and dwState keep their
// values until NelConnectServer resets the whole object.
int NelDisconnect(NelClientSession* session)
{
    if (!session)
        return NEL_CLIENT_INVALID_ARG;
    CloseConnection(session->pCommand, session->hCommandSocket);
    CloseConnection(session->pNotice, session->hNoticeSocket);
    return 0;
}

// `host` must not point into the session, because its fields are cleared before the new connection
// is opened.
int NelConnectServer(NelClientSession* session, const char* host, uint16_t port)
{
    if (!session || !host)
        return NEL_CLIENT_INVALID_ARG;
    NelDisconnect(session);  // a reconnect must not leak the old connections
    *session = NelClientSession{};
    if (const int rc = OpenConnection(host, port, session->pCommand, session->hCommandSocket,
                                      session->commandAddr, session->szHostName))
        return rc;

    uint8_t command = 0;
    uint16_t length = 0;
    uint8_t greeting[NEL_FRAME_BUFFER_SIZE];
    // The service speaks first, so this is a plain receive and not an exchange. The drain flag is
    // not needed on failure: the socket that a late greeting could reach is closed below.
    const int r = ReceiveFrame(session->hCommandSocket, &command, greeting, &length,
                               Timeouts().replyMs);
    int rc = 0;
    if (r != NEL_FRAME_RECEIVED)
        rc = r == NEL_FRAME_TIMEOUT ? NEL_CLIENT_TIMEOUT : NEL_CLIENT_CONNECTION;
    else if (command == kCmdRefuse)
        rc = NEL_CLIENT_REFUSED;
    else if (command != kCmdWelcome)
        rc = NEL_CLIENT_INVALID_PACKET;
    if (rc) {
        CloseConnection(session->pCommand, session->hCommandSocket);
        return rc;
    }
    session->dwState = NEL_SESSION_GREETED;
    return 0;
}

int InitEventListenSocket(NelClientSession* session, const char* sessionId, const char* host,
                          uint16_t port)
{
    if (!session || !host)
        return NEL_CLIENT_INVALID_ARG;
    // The id is read before the connection replaces anything in the session.
    uint8_t payload[NEL_FRAME_BUFFER_SIZE] = {};
    const char* id = sessionId ? sessionId : session->szSessionId;
    payload[0] = kNoticeRegister;
    // The id occupies a fixed field of 20 bytes, with the rest left zero: "12345" fills bytes 1 to
    // 5 and bytes 6 to 20 stay 0. The request is therefore always 21 bytes long.
    std::memcpy(payload + 1, id, strnlen(id, NEL_SESSION_ID_BYTES));

    CloseConnection(session->pNotice, session->hNoticeSocket);
    if (const int rc = OpenConnection(host, port, session->pNotice, session->hNoticeSocket,
                                      session->noticeAddr, session->szHostName))
        return rc;
    uint8_t command = kCmdNotice;
    uint16_t length = 1 + NEL_SESSION_ID_BYTES;
    // No status is asked for: a reply with the same command and first byte is the confirmation. On
    // failure only the notice connection is closed, and the command connection stays usable.
    const int rc = NelExchangeMs(session->hNoticeSocket, &command, payload, &length,
                                 sizeof payload, Timeouts().replyMs, false, nullptr);
    if (rc)
        CloseConnection(session->pNotice, session->hNoticeSocket);
    return rc;
}

int NelLogin(NelClientSession* session, const char* user, const char* password)
{
    if (!session || !user || !password)
        return NEL_CLIENT_INVALID_ARG;
    // Each length is cut off at 95, which is already over the limit, so the sum stays small
    // however long the texts are.
    const size_t userLength = strnlen(user, kMaxLoginText + 1);
    const size_t passwordLength = strnlen(password, kMaxLoginText + 1);
    if (userLength + passwordLength > kMaxLoginText)
        return NEL_CLIENT_INVALID_ARG;
    if (session->dwState != NEL_SESSION_GREETED)
        return NEL_CLIENT_WRONG_STATE;

    // The plain text is the user name, a zero byte, the password and a zero byte, zero-padded to
    // whole 16-byte blocks. Lengths 5 and 6 give 13 bytes and one block of 16; the maximum of 94
    // gives 96, the size of this array.
    uint8_t plain[kMaxLoginText + 2] = {};
    std::memcpy(plain, user, userLength);
    std::memcpy(plain + userLength + 1, password, passwordLength);
    const uint16_t cipherLength = uint16_t((userLength + passwordLength + 2 + 15) / 16 * 16);
    uint8_t payload[NEL_FRAME_BUFFER_SIZE] = {};
    const int encrypted = NelAesEncrypt(plain, payload, cipherLength);
    explicit_bzero(plain, sizeof plain);
    if (encrypted != 0)
        return NEL_CLIENT_INVALID_ARG;

    uint8_t command = kCmdLogin;
    uint16_t uCommandDataLen = cipherLength;
    bool replied = false;
    const int rc = NelExchangeMs(session->hCommandSocket, &command, payload, &uCommandDataLen,
                                 sizeof payload, Timeouts().replyMs, true, &replied);
    // Without a reply rc is a client code and is returned as it stands. Past this point it is the
    // service's status, which the switch below translates.
    if (!replied)
        return rc;
    NEL_ASSERT(uCommandDataLen == 26);
    if (uCommandDataLen != kLoginReplyBytes)
        return NEL_CLIENT_INVALID_PACKET;
    switch (rc) {
    case 0:
    // Status 1051 is accepted as a login just like 0, and the reply's id and privilege byte are
    // taken over in both cases.
    case 1051: {
        // The id must be a text within its 20 bytes, or nothing later can
        // use it safely.
        const uint8_t* id = payload + 5;
        if (!std::memchr(id, 0, NEL_SESSION_ID_BYTES))
            return NEL_CLIENT_INVALID_PACKET;
        std::memcpy(session->szSessionId, id, NEL_SESSION_ID_BYTES);
        session->byLevel = payload[25];
        session->dwState = NEL_SESSION_LOGGED_IN;
        return 0;
    }
    case 1050:
        return NEL_CLIENT_BAD_LOGIN;
    case 1052:
    case 1053:
        return NEL_CLIENT_LOGIN_DENIED;
    default:
        return rc;
    }
}

// The minimum of 6 is the echoed byte, the status and the privilege byte at offset 5. Only byLevel
// is updated: szSessionId and dwState stay as they were, even when another id was given.
int NelAttachSession(NelClientSession* session, const char* sessionId)
{
    if (!session)
        return NEL_CLIENT_INVALID_ARG;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE] = {};
    uint16_t length = 0;
    if (!PutSessionIdText(session, sessionId, payload, 0, &length))
        return NEL_CLIENT_INVALID_ARG;
    const int rc = SessionExchange(session, kCmdAttach, payload, length, 6);
    if (rc == 0)
        session->byLevel = payload[5];
    return rc;
}

int NelLogout(NelClientSession* session, const char* sessionId)
{
    if (!session)
        return NEL_CLIENT_INVALID_ARG;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE] = {};
    uint16_t length = 0;
    payload[0] = 0;  // the logout's sub-code
    if (!PutSessionIdText(session, sessionId, payload, 1, &length))
        return NEL_CLIENT_INVALID_ARG;
    const int rc = LocalExchange(session, payload, length, 5);
    // The service closes the connection when it removes the session; the
    // close (or a late reply) is taken here rather than by the next request.
    DiscardWaiting(session->hCommandSocket, Timeouts().logoutDrainMs);
    return rc;
}

int NelGetEventLogInfo(NelClientSession* session, uint32_t* oversize, uint64_t* fileSize,
                       uint32_t* itemCount)
{
    if (!session || !oversize)
        return NEL_CLIENT_INVALID_ARG;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE] = {1};
    // The 21 bytes are the echoed byte, the status, a 4-byte value, the 8-byte file size and the
    // 4-byte item count.
    const int rc = LocalExchange(session, payload, 1, 21);
    if (rc)
        return rc;
    *oversize = GetU32BE(payload, 5);
    // The size comes as two big-endian halves, the high one first: halves of 1 and 0 mean
    // 4294967296 bytes.
    if (fileSize)
        *fileSize = uint64_t(GetU32BE(payload, 9)) << 32 | GetU32BE(payload, 13);
    if (itemCount)
        *itemCount = GetU32BE(payload, 17);
    return 0;
}

int NelReadEventLog(NelClientSession* session, uint8_t direction, uint32_t first, uint32_t* count,
                    uint8_t* buffer, uint32_t capacity, uint32_t* length)
{
    if (!session || !count)
        return NEL_CLIENT_INVALID_ARG;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE] = {3, direction};
    PutU32BE(first, payload, 2);
    PutU32BE(*count, payload, 6);
    uint16_t replyLength = 0;
    // The request has 10 bytes: sub-code, direction, first item and count. The reply has 13 bytes
    // before the texts: echoed byte, status, item count at 5 and text length at 9.
    const int rc = LocalExchange(session, payload, 10, 13, &replyLength);
    if (rc)
        return rc;
    const uint32_t dataLength = GetU32BE(payload, 9);
    // The minimum of 13 already enforced keeps the subtraction from going negative. A reply of 113
    // bytes may announce at most 100 bytes of text.
    if (dataLength > uint32_t(replyLength - 13))
        return NEL_CLIENT_INVALID_PACKET;
    *count = GetU32BE(payload, 5);
    if (!length) {
        *count = 0;
        return NEL_CLIENT_BUFFER_TOO_SMALL;
    }
    *length = dataLength;
    // Without a buffer the call only reports the count and the length. Both are also set when the
    // texts turn out not to fit, so the caller can see how much room they need.
    if (!buffer)
        return 0;
    // Texts that do not fit are not cut: the caller asks again for fewer.
    if (dataLength > capacity)
        return NEL_CLIENT_BUFFER_TOO_SMALL;
    std::memcpy(buffer, payload + 13, dataLength);
    return 0;
}

int NelChangePassword(NelClientSession* session, const char* user, const char* oldPassword,
                      const char* newPassword)
{
    if (!session || !user || !oldPassword || !newPassword)
        return NEL_CLIENT_INVALID_ARG;
    // The 4 bytes set aside are the sub-code and one zero byte after each of the three texts.
    constexpr size_t kMaxTexts = NEL_FRAME_MAX_PAYLOAD - 4;  // 2051
    const char* texts[3] = {user, oldPassword, newPassword};
    size_t total = 0;
    for (const char* t : texts)
        total += strnlen(t, kMaxTexts + 1);
    if (total > kMaxTexts)
        return NEL_CLIENT_BUFFER_TOO_SMALL;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE] = {6};
    size_t at = 1;
    for (const char* t : texts) {
        // The total has been checked by now, so every text is known to end within the limit and
        // strlen stays short. The zero bytes between the texts are those of the cleared payload:
        // lengths 1, 2 and 3 give a request of 10 bytes.
        const size_t n = std::strlen(t);
        std::memcpy(payload + at, t, n);
        at += n + 1;
    }
    const int rc = LocalExchange(session, payload, uint16_t(at), 5);
    // A reply overwrites only as many bytes as it has itself, so the passwords further back would
    // otherwise remain on the stack.
    explicit_bzero(payload, sizeof payload);
    return rc;
}

int NelGetCheckFreq(NelClientSession* session, uint32_t* minutes)
{
    if (!session)
        return NEL_CLIENT_INVALID_ARG;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE] = {7};
    // The frequency follows the echoed byte and the status, hence at least 9 bytes. *minutes is
    // written only on success.
    const int rc = LocalExchange(session, payload, 1, 9);
    if (rc == 0 && minutes)
        *minutes = GetU32BE(payload, 5);
    return rc;
}

int NelSetCheckFreq(NelClientSession* session, uint32_t minutes)
{
    if (!session)
        return NEL_CLIENT_INVALID_ARG;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE] = {8};
    PutU32BE(minutes, payload, 1);
    return LocalExchange(session, payload, 5, 5);
}

int NelRecvNotice(NelClientSession* session, uint32_t* kind, uint8_t* data, uint16_t* length)
{
    if (!session || !kind)
        return NEL_CLIENT_INVALID_ARG;
    uint8_t command = 0;
    uint16_t payloadLength = 0;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE];
    // Notices arrive unasked, so they are received directly, without the matching, resending and
    // drain flag of an exchange. On a time-out or a lost connection *kind is left unchanged.
    const int r = ReceiveFrame(session->hNoticeSocket, &command, payload, &payloadLength,
                               Timeouts().noticeMs);
    if (r != NEL_FRAME_RECEIVED)
        return r == NEL_FRAME_TIMEOUT ? NEL_CLIENT_TIMEOUT : NEL_CLIENT_CONNECTION;
    *kind = NEL_NOTICE_KIND_NONE;
    if (command != kCmdNotice || payloadLength == 0)
        return NEL_CLIENT_INVALID_PACKET;

    // The data after the type byte, cut to the caller's capacity; `length`
    // then tells how many bytes were written.
    auto giveData = [&](uint16_t available) {
        // *length is the capacity on entry: with 10 bytes available and a capacity of 4, 4 are
        // copied and *length becomes 4. Without a data pointer it becomes 0.
        if (!length)
            return;
        const uint16_t n = std::min(available, *length);
        if (data && n)
            std::memcpy(data, payload + 1, n);
        *length = data ? n : 0;
    };
    switch (payload[0]) {
    case kNoticeKeepAlive: {
        // A keep-alive is answered by sending the same command and payload back. The call then
        // returns 0 with kind 0 and leaves *length alone, so a result of 0 does not by itself mean
        // that there is a notice to handle.
        uint8_t frame[NEL_FRAME_BUFFER_SIZE];
        NelBuildFrame(command, payload, payloadLength, frame);
        if (NelSendAll(session->hNoticeSocket, frame, int(payloadLength + NEL_FRAME_OVERHEAD)) != 0)
            return NEL_CLIENT_CONNECTION;
        return 0;
    }
    case NEL_NOTICE_KIND_HOTPLUG:
    case NEL_NOTICE_KIND_HW_UPDATE:
    case NEL_NOTICE_KIND_KICKED:
        *kind = payload[0];
        // These kinds carry no data for the caller: bytes after the type byte are ignored and
        // *length becomes 0.
        giveData(0);
        return 0;
    case NEL_NOTICE_KIND_DISK_ABNORMAL:
        *kind = payload[0];
        giveData(uint16_t(payloadLength - 1));
        return 0;
    case NEL_NOTICE_KIND_TASK_PROGRESS:
        // A truncated task record is refused before *kind is set, so the caller never sees this
        // kind without a full record behind it. Bytes beyond the record are ignored.
        if (payloadLength < 1 + sizeof(NelAsyncTaskData))
            return NEL_CLIENT_INVALID_PACKET;
        *kind = payload[0];
        // With `length` null no capacity is known and the whole record is copied, so `data` must
        // then have room for a full NelAsyncTaskData.
        if (length)
            giveData(sizeof(NelAsyncTaskData));
        else if (data)
            std::memcpy(data, payload + 1, sizeof(NelAsyncTaskData));
        return 0;
    default:
        return NEL_CLIENT_INVALID_PACKET;
    }
}
