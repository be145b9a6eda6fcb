// The utility's view of its session with a service: connecting, the
// greeting and login, the notice connection, the notices themselves, the
// logout and the discovery broadcast. The program installs an object that
// forwards each call to the client library's session functions on the
// process-wide session; tests install a fake. Every call returns the result
// code of the client (0 for success, 2000-2015 and 1002 of the client, or a
// status of the service passed through).
//
// Each method has a body answering 2012 (the client is not ready), so that
// an object which forwards only some of them still builds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zukagui {

// Client result codes the utility looks at.
constexpr int kClientInvalidArg = 2000;
constexpr int kClientConnectError = 2001;
constexpr int kClientTimeout = 2002;
constexpr int kClientInvalidPacket = 2003;
constexpr int kClientNotReady = 2012;

// The service's ports; the utility always uses these.
constexpr std::uint16_t kCommandPort = 8018;
constexpr std::uint16_t kNoticePort = 8001;
constexpr std::uint16_t kDiscoveryPort = 7001;

// Notice kinds that RecvNotice hands back.
enum NoticeKind : std::uint32_t {
    kNoticeNone = 0,
    kNoticeHotPlug = 3,
    kNoticeDiskAbnormal = 4,
    kNoticeTaskProgress = 5,
    kNoticeHardwareUpdated = 6,
    kNoticeTakenOver = 7,
};

// A command connection of its own, attached to a logged-in session: what a
// progress dialog's worker talks to the service through, so that it never
// shares the process-wide session's connection or its request lock. Every
// method answers 2012 unless the object forwards it.
class AttachedSession {
public:
    virtual ~AttachedSession() = default;
    // Opens the connection and waits for the greeting.
    virtual int ConnectServer(const std::string& host, std::uint16_t port);
    // Joins the connection to the session with that id (the service answers
    // 1054 for an id it does not know).
    virtual int Attach(const std::string& sessionId);
    // The background-task command: the 16-byte task record goes out and the
    // reply's record replaces it (also for 1112, the task is complete).
    virtual int SyncMigReplace(std::uint8_t record[16]);
    virtual int Disconnect() { return kClientNotReady; }
};

class ClientSession {
public:
    virtual ~ClientSession() = default;

    // Prepares the client (0, or -1 when it cannot).
    virtual int NetInit() { return -1; }
    virtual void NetCleanup() {}
    // Opens the command connection and waits for the greeting.
    virtual int ConnectServer(const std::string& host, std::uint16_t port);
    virtual int Login(const std::string& user, const std::string& password);
    // Opens the notice connection and registers it with this session.
    virtual int InitEventListenSocket(const std::string& host, std::uint16_t port);
    virtual int Logout() { return kClientNotReady; }
    // Closes every connection of the session.
    virtual int Disconnect() { return kClientNotReady; }
    // One notice within 3 s; keep-alives are answered inside and give kind 0.
    // data gets at most *length bytes; *length is the count copied.
    virtual int RecvNotice(std::uint32_t* kind, std::uint8_t* data, std::uint16_t* length);
    // One discovery round to the client's discovery address (the setting
    // ZEM_BROADCAST_ADDRESS, default 255.255.255.255; tests use
    // 127.255.255.255) and port: the services that answer within `seconds`,
    // as lines "address\nname\n" in text order of the address, into buffer.
    virtual int ExecuteBroadCast(std::uint16_t port, char* buffer, std::uint32_t capacity, long seconds);
    // The background-task command on this session; the record is replaced
    // by the reply.
    virtual int SendAsyncTaskCmd(std::uint8_t record[16]);
    // A new connection object for a progress dialog, not yet connected. The
    // default one answers 2012 to everything.
    virtual std::unique_ptr<AttachedSession> NewAttachedSession();

    // What the session knows about its server.
    virtual std::string HostName() const { return {}; }
    // The command server's IPv4 address, first dotted part in the lowest byte.
    virtual std::uint32_t ServerAddress() const { return 0; }
    virtual std::string SessionId() const { return {}; }
    virtual std::uint8_t Level() const { return 0; }
};

// The session every part of the utility uses; nullptr until the program
// sets one, and then every call answers 2012.
void SetClientSession(ClientSession* session);
ClientSession& Session();

} // namespace zukagui
