// The remote client of the configuration service: the session and transport
// (command connection, greeting, login, notice connection, attach, one
// request/reply exchange per call, notices, discovery, the service's local
// requests) and the qx_ stubs that run the RAID library's functions on the
// service (declared in NelRaidApi.h, the same names and signatures).
//
// Every function returns a result code: 0 for success, a client code below,
// or a status of the service or of the RAID library passed through.
#pragma once

#include <cstdint>

#include <netinet/in.h>

#include "NelAsyncTaskRecord.h"
#include "NelRaidApi.h"

#define NEL_CLIENT_API extern "C" __attribute__((visibility("default")))

class NelTcpClient;

// Client result codes.
enum NelClientError : uint32_t {
    NEL_CLIENT_NO_MATCHING_REPLY = 1002,  // no matching reply after three sends
    NEL_CLIENT_INVALID_ARG = 2000,        // null pointer, index out of range, text too long
    NEL_CLIENT_CONNECTION = 2001,         // send or receive failed, peer closed
    NEL_CLIENT_TIMEOUT = 2002,            // no reply in time
    NEL_CLIENT_INVALID_PACKET = 2003,     // unexpected command or type, reply that does not fit
    NEL_CLIENT_NO_MEMORY = 2004,
    NEL_CLIENT_REFUSED = 2010,            // connect failed or the service refused
    NEL_CLIENT_WRONG_STATE = 2012,        // login without a greeting
    NEL_CLIENT_BAD_LOGIN = 2013,          // wrong user name or password
    NEL_CLIENT_LOGIN_DENIED = 2014,       // client limit reached, or not registered
    NEL_CLIENT_BUFFER_TOO_SMALL = 2015,
};

// Ports the utility always uses.
inline constexpr uint16_t NEL_CLIENT_COMMAND_PORT = 8018;
inline constexpr uint16_t NEL_CLIENT_NOTICE_PORT = 8001;
inline constexpr uint16_t NEL_CLIENT_DISCOVERY_PORT = 7001;

// Session states.
inline constexpr uint32_t NEL_SESSION_NEW = 0;
inline constexpr uint32_t NEL_SESSION_GREETED = 3;
inline constexpr uint32_t NEL_SESSION_LOGGED_IN = 4;

// Notice kinds that NelRecvNotice reports (0: a keep-alive, answered).
inline constexpr uint32_t NEL_NOTICE_KIND_NONE = 0;
inline constexpr uint32_t NEL_NOTICE_KIND_HOTPLUG = 3;
inline constexpr uint32_t NEL_NOTICE_KIND_DISK_ABNORMAL = 4;
inline constexpr uint32_t NEL_NOTICE_KIND_TASK_PROGRESS = 5;
inline constexpr uint32_t NEL_NOTICE_KIND_HW_UPDATE = 6;
inline constexpr uint32_t NEL_NOTICE_KIND_KICKED = 7;

inline constexpr unsigned NEL_SESSION_ID_BYTES = 20;
inline constexpr unsigned NEL_SESSION_HOST_BYTES = 256;

// One session with a service: the process-wide one of the main window and
// the stubs, or a progress dialog's own. A new object is a closed session.
struct NelClientSession {
    char szSessionId[NEL_SESSION_ID_BYTES] = {};  // decimal text, NUL-terminated
    char szHostName[NEL_SESSION_HOST_BYTES] = {}; // reverse-resolved; empty when that fails
    uint8_t byLevel = 0;                          // privilege byte of the login or attach
    uint32_t dwState = NEL_SESSION_NEW;
    int hCommandSocket = -1;
    int hNoticeSocket = -1;
    sockaddr_in commandAddr = {};
    sockaddr_in noticeAddr = {};
    NelTcpClient* pCommand = nullptr;             // owned
    NelTcpClient* pNotice = nullptr;              // owned
};

// A query of all tasks answers a count byte and at most this many records;
// the caller's buffer must hold NEL_ASYNC_QUERY_ALL_BYTES.
inline constexpr unsigned NEL_ASYNC_QUERY_ALL_MAX = 32;
inline constexpr unsigned NEL_ASYNC_QUERY_ALL_BYTES = 1 + 16 * NEL_ASYNC_QUERY_ALL_MAX;

// The process-wide session that the login dialog connects and the stubs use.
NEL_CLIENT_API NelClientSession* NelGetMainSession();

// Builds the login key schedule. 0, or -1 on failure.
NEL_CLIENT_API int NelNetInit();
NEL_CLIENT_API void NelNetCleanup();

// Opens the command connection and waits for the service's greeting.
NEL_CLIENT_API int NelConnectServer(NelClientSession* session, const char* host, uint16_t port);
// Opens the notice connection and registers it with the session id (the
// given one, or the session's own when null).
NEL_CLIENT_API int InitEventListenSocket(NelClientSession* session, const char* sessionId,
                                         const char* host, uint16_t port);
// Closes both connections. 0, 2000 for a null session.
NEL_CLIENT_API int NelDisconnect(NelClientSession* session);
NEL_CLIENT_API int NelLogin(NelClientSession* session, const char* user, const char* password);
// Attaches this session's command connection to an existing session.
NEL_CLIENT_API int NelAttachSession(NelClientSession* session, const char* sessionId);
// A logout that the service carries out closes the connection: 2001 at once.
NEL_CLIENT_API int NelLogout(NelClientSession* session, const char* sessionId);

NEL_CLIENT_API int NelGetEventLogInfo(NelClientSession* session, uint32_t* oversize,
                                      uint64_t* fileSize, uint32_t* itemCount);
// direction 0 reads forward, anything else backward. On success *count is the
// number of items read and *length the bytes of their texts; the texts are
// copied when `buffer` is given and they fit `capacity` (2015 otherwise).
NEL_CLIENT_API int NelReadEventLog(NelClientSession* session, uint8_t direction, uint32_t first,
                                   uint32_t* count, uint8_t* buffer, uint32_t capacity,
                                   uint32_t* length);
NEL_CLIENT_API int NelChangePassword(NelClientSession* session, const char* user,
                                     const char* oldPassword, const char* newPassword);
NEL_CLIENT_API int NelGetCheckFreq(NelClientSession* session, uint32_t* minutes);
NEL_CLIENT_API int NelSetCheckFreq(NelClientSession* session, uint32_t minutes);

// One request and its reply on `sock`: the request's command and payload go
// out, the matching reply comes back in the same buffers (capacity bytes of
// payload). A reply of another command or first byte makes it send again,
// three sends in all (then 1002); a time-out is not retried (2002). With
// wantStatus the result is the reply's status, else 0.
NEL_CLIENT_API int NelTransact(int sock, uint8_t* command, uint8_t* payload, uint16_t* length,
                               uint32_t capacity, long seconds, bool wantStatus);

// Waits up to 3 s for one notice. `length` holds the data capacity on entry
// and the data length on return.
NEL_CLIENT_API int NelRecvNotice(NelClientSession* session, uint32_t* kind, uint8_t* data,
                                 uint16_t* length);

// Finds services by a UDP broadcast to the discovery address (setting
// ZEM_BROADCAST_ADDRESS, default 255.255.255.255) and writes one
// "address\nhost name\n" pair per service, in text order of the addresses.
NEL_CLIENT_API int ExecuteBroadCast(uint16_t port, char* buffer, uint32_t capacity, long seconds);

// Background-task request on any session (the progress dialogs use their
// own). For a query of all tasks, `task` points at NEL_ASYNC_QUERY_ALL_BYTES
// bytes that receive the count byte and the task records.
NEL_CLIENT_API int NelSyncMigReplace_NET(NelClientSession* session, NelAsyncTaskData* task);
// Sends one background-task record as it stands and copies the reply's
// record back.
NEL_CLIENT_API int NelSendAsyncTaskCmd(NelClientSession* session, NelAsyncTaskData* task);
