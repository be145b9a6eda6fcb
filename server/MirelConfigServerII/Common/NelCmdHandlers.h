// Entry points of the command handlers that the command worker calls. The
// handler group defines all of them together; until it is built,
// NelCmdHandlersDefault.cpp stands in and answers every command as undefined.
#pragma once
#include <cstdint>
#include <string>

class NelCmd;
struct NelServerPrivate;

// RAID commands (codes below 250). Writes the reply into the command, sets
// its state (NEL_CMD_STATE_*) and may replace the event text (the worker has
// set it to the client prefix; empty logs nothing). True when the state is
// NEL_CMD_STATE_DONE.
bool NelRaidCmd(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);

// A local command's handler (sub-codes 1 to 9 of codes 250-255): writes the
// reply into the command and may set the event text. 0 when done; any other
// result makes the command retryable.
using NelLocalCmdHandler = uint32_t (*)(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);

// The handler of a local sub-code, or null when there is none.
NelLocalCmdHandler NelLocalCmdHandlerFor(uint8_t subCode);
