// The service's local commands (code 255, sub-codes 1 to 9): the event log's
// size, reading and clearing it, the beep switch, an account's password, the
// disk-check interval and the reserved information.
//
// Numbers in these requests and replies are big-endian. Every reply is the
// echoed sub-code, the status and the data from byte 5; a handler's result is
// also its reply status. Request fields beyond the request's length read as
// zero. No local command leaves an event-log item.
#pragma once

#include "NelCmdHandlers.h"

#include <cstdint>
#include <string>

class NelCmd;
struct NelServerPrivate;

inline constexpr uint16_t NEL_LOCAL_EVENTLOG_INFO_REPLY = 21;
inline constexpr uint16_t NEL_LOCAL_EVENTLOG_READ_REQUEST = 10;
inline constexpr uint16_t NEL_LOCAL_EVENTLOG_READ_HEAD = 13;
inline constexpr uint16_t NEL_LOCAL_GET_BEEP_REPLY = 6;
inline constexpr uint16_t NEL_LOCAL_GET_INTERVAL_REPLY = 9;
inline constexpr uint16_t NEL_LOCAL_RESERVED_REPLY = 119;
inline constexpr uint16_t NEL_LOCAL_RESERVED_SIZE = 112;

// 1001: the event log could not be read.
inline constexpr uint32_t NEL_RC_SERVER_INTERNAL_ERROR = 1001;

// The disk-check interval in whole minutes: at least 1 (a zero interval
// would run the disk check without pause) and at most the largest number of
// minutes whose milliseconds fit in 32 bits.
inline constexpr uint32_t NEL_CHECK_INTERVAL_MIN_MINUTES = 1;
inline constexpr uint32_t NEL_CHECK_INTERVAL_MAX_MINUTES = 71582;
inline constexpr uint32_t NEL_MS_PER_MINUTE = 60000;

uint32_t NelLocalCmdEventLogInfo(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelLocalCmdClearEventLog(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelLocalCmdReadEventLog(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelLocalCmdGetBeep(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelLocalCmdSetBeep(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelLocalCmdAccount(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelLocalCmdGetCheckInterval(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelLocalCmdSetCheckInterval(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelLocalCmdReservedInfo(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
