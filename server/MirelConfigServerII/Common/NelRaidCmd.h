// The RAID commands (codes 1 to 17): the dispatcher NelRaidCmd, the conventions
// that every handler shares and the handlers themselves.
//
// A handler works on the command's own payload buffer: the request record is
// in its first m_CmdDataLen bytes, the library's answer goes into the same
// record, and the buffer is left as the reply payload:
//   0  1  the request's byte 0 (the echo)
//   1  4  status, u32 big-endian
//   5  .. the record as the handler left it (moved 5 bytes up)
// The records keep the little-endian layout of the library's records.
//
// A handler returns a result that decides the command's state: 0 or 1112 done,
// NEL_RAID_RESULT_NO_RETRY (2) failed for good, anything else failed and may be
// executed again by the worker. It is not always the reply status.
#pragma once

#include "NelCmdProtocol.h"
#include "NelMutex.h"

#include <cstdint>
#include <string>

class NelCmd;
struct NelServerPrivate;

inline constexpr uint8_t NEL_CMD_RAID_LAST = NEL_CMD_PROTECT_FREE;

// Statuses the RAID commands write besides the library's result codes.
inline constexpr uint32_t NEL_STATUS_MAGIC_CHANGED = 2;     // a named disk or array changed

// Handler result that ends the command without another execution.
inline constexpr uint32_t NEL_RAID_RESULT_NO_RETRY = 2;

// Bytes in front of the record in a reply: the echo and the status.
inline constexpr uint16_t NEL_REPLY_HEAD = 5;

// Request record sizes of the fixed-size codes.
inline constexpr uint16_t NEL_CREATE_RECORD = 112;
inline constexpr uint16_t NEL_REMOVE_RECORD = 392;
inline constexpr uint16_t NEL_REPAIR_RECORD = 48;
inline constexpr uint16_t NEL_ADD_SPARE_RECORD = 24;
inline constexpr uint16_t NEL_REMOVE_SPARE_RECORD = 16;
inline constexpr uint16_t NEL_CONTROLLER_RECORD = 92;
inline constexpr uint16_t NEL_CHANNEL_RECORD = 32;
inline constexpr uint16_t NEL_DEVICE_HUB_RECORD = 52;
inline constexpr uint16_t NEL_DEVICE_RECORD = 296;
inline constexpr uint16_t NEL_ARRAY_RECORD = 120;
inline constexpr uint16_t NEL_VD_RECORD = 64;
inline constexpr uint16_t NEL_PARTITION_RECORD = 172;
inline constexpr uint16_t NEL_UPDATE_HW_RECORD = 4;
inline constexpr uint16_t NEL_RELOAD_RECORD = 44;
inline constexpr uint16_t NEL_SMART_HEADER = 12;
inline constexpr uint16_t NEL_PROTECT_FREE_RECORD = 4;
// A SMART request's reply (request + 5) must fit one frame's payload.
inline constexpr uint16_t NEL_SMART_MAX_REQUEST = 2050;

// Room of the lists inside the records.
inline constexpr int NEL_CREATE_MAX_DISKS = 8;
inline constexpr int NEL_REMOVE_MAX_ARRAYS = 32;
inline constexpr int NEL_REPAIR_MAX_DISKS = 4;
// A disk holds at most this many protected free regions.
inline constexpr int NEL_PROTECT_FREE_MAX = 2;

// The slot that names no object; its magic check always passes.
inline constexpr uint8_t NEL_NO_SLOT = 255;

using NelRaidCmdHandler = uint32_t (*)(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);

// Orders array creation (shared side) against array removal (exclusive side).
NelRWMutex& NelRaidCmdLock();

// True when the slot is 255, or when the library reports the disk (array) of
// that slot with exactly this magic number. An empty slot or a failed call
// gives false. Only the low byte of a slot and the low 16 bits of a magic
// field count, so callers pass them cut.
bool NelCheckPdMagic(uint8_t slot, uint16_t magic);
bool NelCheckArrayMagic(uint8_t slot, uint16_t magic);

// Reply helpers shared by the handlers.
// Moves the first `recordSize` payload bytes 5 up (byte 0 stays as the echo),
// sets the length to recordSize + 5 and writes the status.
void NelReplyWithRecord(NelCmd* cmd, uint16_t recordSize, uint32_t status);
// A reply of the echo and the status only.
void NelReplyStatusOnly(NelCmd* cmd, uint32_t status);
// The event-log text "LEVEL~message".
void NelSetEventItem(std::string& eventText, const char* level, const std::string& message);

// Little-endian fields of the RAID records.
uint32_t NelGetLe32(const uint8_t* p);
uint16_t NelGetLe16(const uint8_t* p);
void NelPutLe32(uint8_t* p, uint32_t value);

// The handlers, by code.
uint32_t NelRaidCmdAsyncTask(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdCreate(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdRemove(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdRepair(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdAddSpare(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdRemoveSpare(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdController(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdChannel(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdDeviceHub(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdDevice(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdArray(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdVd(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdPartition(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdUpdateHw(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdReloadDriver(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdSmart(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);
uint32_t NelRaidCmdProtectFree(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);

// The model refresh after creation and removal: up to five rescans, 100 ms
// apart, until one succeeds; the last rescan's result.
int NelRaidRefreshModel();
// Tests replace the rescan (null restores qx_update_hardware_info) and
// shorten the pause.
void NelRaidSetRefreshForTesting(int (*rescan)(), int pauseMs);
