// Notices: the second TCP connection of every logged-in client, on which the
// service tells it what changed without being asked. The listener binds each
// new notice connection to its session, the sender frames a notice and sends
// it to one client or to all, and the keep-alive round finds clients that
// stopped answering.
//
// A client that stops reading its notice connection must not hold up the
// others: every send on a notice socket is bounded in time, and a send that
// does not complete drops that notice connection.
#pragma once

#include "MirelTimer.h"
#include "NelThread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>

class NelTcpServer;

class NelClientHash;
class NelClientInfo;

enum NelNoticeType : uint8_t {
    NEL_NOTICE_REGISTERED = 1,
    NEL_NOTICE_KEEPALIVE = 2,
    NEL_NOTICE_HOTPLUG = 3,
    NEL_EVENT_DISK_ABNORMAL = 4,
    NEL_NOTICE_TASK_PROGRESS = 5,
    NEL_NOTICE_HW_UPDATE = 6,
    NEL_NOTICE_KICKED = 7,
};

// The longest data of one notice: type byte and data fill a frame.
inline constexpr uint16_t NEL_NOTICE_MAX_DATA = 2054;
// How long one send on a notice socket may take before that connection is
// dropped, and how long a keep-alive waits for its echo.
inline constexpr int NEL_NOTICE_SEND_TIMEOUT_MS = 500;
inline constexpr int NEL_NOTICE_ECHO_WAIT_MS = 2000;
// Missed keep-alives in a row after which a client is removed.
inline constexpr uint32_t NEL_NOTICE_MAX_MISSED = 1000;

struct NelNotice {
    uint8_t type = 0;
    uint16_t dataLength = 0;
    const uint8_t* data = nullptr;  // not owned
};

class NelNoticeSender {
public:
    explicit NelNoticeSender(NelClientHash* hash) : m_pClientHash(hash) {}

    // Frames one notice and sends it on one socket; false when it does not
    // fit a frame or the send fails (or takes too long).
    static bool Send(const NelNotice* pNotice, const int* pSocket);
    // Sends on the client's notice connection under its notice lock; a
    // failed send drops that connection. False when there is none.
    static bool SendToClient(NelClientInfo* client, const NelNotice& notice);
    // Every logged-in client; false only when the registry could not be read.
    bool SendToAll(const NelNotice& notice);
    // One keep-alive exchange; false when the client is gone or invalid.
    bool KeepAlive(uint32_t clientId);

private:
    NelClientHash* m_pClientHash;
};

// Binds a new notice socket to a client: the socket replaces (and closes)
// the one it had. Only from the address that logged the session in.
bool NelAttachNoticeSocket(NelClientInfo* client, int sock, const sockaddr_in& peer);

class NelNoticeListener : public NelThread {
public:
    NelNoticeListener(NelClientHash* hash, uint16_t port, int backlog);
    ~NelNoticeListener() override;
    void Run() override;
    // Wakes the wait for a connection, so that the stop takes no second.
    bool Stop() override;
    // The port it listens on once running (0 before, or when it cannot).
    uint16_t BoundPort() const { return m_nBoundPort; }

private:
    void Register(int sock, const sockaddr_in& peer);

    NelClientHash* m_pClientHash;
    uint16_t m_nPort;
    int m_nBacklog;
    std::atomic<uint16_t> m_nBoundPort{0};
    std::mutex m_serverLock;
    NelTcpServer* m_pServer = nullptr;  // under m_serverLock, while Run listens
    std::atomic<bool> m_bStopping{false};
};

// The keep-alive round of the "CliAckTimer" (every 2000 ms).
class NelCliAckTimerCb : public NelTimerCallBack {
public:
    explicit NelCliAckTimerCb(NelClientHash* hash) : m_pClientHash(hash), m_sender(hash) {}
    ~NelCliAckTimerCb() override = default;
    void OnTimer() override;
    bool IsReady() override { return true; }

private:
    NelClientHash* m_pClientHash;
    NelNoticeSender m_sender;
};
