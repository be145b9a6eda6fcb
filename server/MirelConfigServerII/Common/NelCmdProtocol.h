// The command set between the utility and the service: codes, result codes
// and the session commands (login, attach, logout) that the connection
// thread runs itself.
#pragma once
#include <cstdint>
#include <string>

class NelCmd;
class NelClientThread;
struct NelServerPrivate;

enum NelCmdCode : uint8_t {
    NEL_CMD_ASYNC_TASK = 1,
    NEL_CMD_CREATE_ARRAY = 2,
    NEL_CMD_REMOVE_ARRAY = 3,
    NEL_CMD_REPAIR = 4,
    NEL_CMD_ADD_SPARE = 5,
    NEL_CMD_REMOVE_SPARE = 6,
    NEL_CMD_CONTROLLER = 7,
    NEL_CMD_CHANNEL = 8,
    NEL_CMD_DEVICE_HUB = 9,
    NEL_CMD_DEVICE = 10,
    NEL_CMD_ARRAY = 11,
    NEL_CMD_VD = 12,
    NEL_CMD_PARTITION = 13,
    NEL_CMD_UPDATE_HW = 14,
    NEL_CMD_RELOAD_DRIVER = 15,
    NEL_CMD_SMART = 16,
    NEL_CMD_PROTECT_FREE = 17,
    NEL_CMD_LOGIN = 250,
    NEL_CMD_ATTACH = 251,
    NEL_CMD_NOTICE = 252,
    NEL_CMD_WELCOME = 253,
    NEL_CMD_REFUSE = 254,
    NEL_CMD_LOCAL = 255,
};

enum NelLocalSubCode : uint8_t {
    NEL_LOCAL_LOGOUT = 0,
    NEL_LOCAL_EVENTLOG_INFO = 1,
    NEL_LOCAL_EVENTLOG_CLEAR = 2,
    NEL_LOCAL_EVENTLOG_READ = 3,
    NEL_LOCAL_GET_BEEP = 4,
    NEL_LOCAL_SET_BEEP = 5,
    NEL_LOCAL_ACCOUNT = 6,
    NEL_LOCAL_GET_CHECK_INTERVAL = 7,
    NEL_LOCAL_SET_CHECK_INTERVAL = 8,
    NEL_LOCAL_RESERVED_INFO = 9,
};

// Service result codes.
inline constexpr uint32_t NEL_RC_INVALID_PACKET = 1002;
inline constexpr uint32_t NEL_RC_CLIENT_LOCK_FAILED = 1003;
inline constexpr uint32_t NEL_RC_DEAD_CLIENT = 1004;
inline constexpr uint32_t NEL_RC_SERVER_NOMEM = 1005;
inline constexpr uint32_t NEL_RC_LOGIN_INVALID = 1050;
inline constexpr uint32_t NEL_RC_LOGIN_TAKEOVER = 1051;
inline constexpr uint32_t NEL_RC_LOGIN_TOO_MANY = 1052;
inline constexpr uint32_t NEL_RC_LOGIN_REGISTER_FAILED = 1053;
inline constexpr uint32_t NEL_RC_SESSION_INVALID_ID = 1054;

inline constexpr uint16_t NEL_LOGIN_REPLY_LEN = 26;
inline constexpr uint16_t NEL_ATTACH_REPLY_LEN = 6;
inline constexpr uint32_t NEL_SESSION_ID_FIELD = 20;  // decimal text and its zero byte
// On a connection without a session: login (250), attach (251); false for
// every other code (the request is answered unchanged).
bool NelLocalCmdPreLogin(NelServerPrivate* ctx, NelCmd* cmd, NelClientThread* thread, std::string& eventText);
bool NelLocalCmdLogin(NelServerPrivate* ctx, NelCmd* cmd, NelClientThread* thread, std::string& eventText);
bool NelLocalCmdAttach(NelServerPrivate* ctx, NelCmd* cmd, NelClientThread* thread, std::string& eventText);
uint32_t NelLocalCmdLogout(NelServerPrivate* ctx, NelCmd* cmd, NelClientThread* thread, std::string& eventText);
