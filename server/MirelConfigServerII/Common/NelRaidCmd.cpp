// The RAID command dispatcher: picks the handler of the code, checks that the
// request has the size of its record, holds the creation/removal lock and
// turns the handler's result into the command's state.
#include "NelRaidCmd.h"

#include "MirelAsyncTask.h"
#include "MirelDebug.h"
#include "NelCmd.h"
#include "NelCmdHandlers.h"
#include "NelFrame.h"
#include "NelRaidApi.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

struct NelRaidCmdEntry {
    NelRaidCmdHandler handler;
    // Exact request size; 0 when the handler checks the length itself.
    uint16_t requestSize;
};

// Indexed by code; code 0 stays empty.
const NelRaidCmdEntry kRaidCmdTable[NEL_CMD_RAID_LAST + 1] = {
    {nullptr, 0},
    {NelRaidCmdAsyncTask, 0},
    {NelRaidCmdCreate, NEL_CREATE_RECORD},
    {NelRaidCmdRemove, NEL_REMOVE_RECORD},
    {NelRaidCmdRepair, NEL_REPAIR_RECORD},
    {NelRaidCmdAddSpare, NEL_ADD_SPARE_RECORD},
    {NelRaidCmdRemoveSpare, NEL_REMOVE_SPARE_RECORD},
    {NelRaidCmdController, NEL_CONTROLLER_RECORD},
    {NelRaidCmdChannel, NEL_CHANNEL_RECORD},
    {NelRaidCmdDeviceHub, NEL_DEVICE_HUB_RECORD},
    {NelRaidCmdDevice, NEL_DEVICE_RECORD},
    {NelRaidCmdArray, NEL_ARRAY_RECORD},
    {NelRaidCmdVd, NEL_VD_RECORD},
    {NelRaidCmdPartition, NEL_PARTITION_RECORD},
    {NelRaidCmdUpdateHw, NEL_UPDATE_HW_RECORD},
    {NelRaidCmdReloadDriver, NEL_RELOAD_RECORD},
    {NelRaidCmdSmart, 0},
    {NelRaidCmdProtectFree, NEL_PROTECT_FREE_RECORD},
};

constexpr int kRefreshPauseMs = 100;
std::atomic<int> g_refreshPauseMs{kRefreshPauseMs};
std::atomic<int (*)()> g_refreshRescan{nullptr};

uint32_t NotLocked(NelCmd* cmd, std::string& eventText, uint32_t status)
{
    NelAssertFailed(__FILE__, __LINE__, "NelRaidCmdLock held in time");
    eventText.clear();
    NelReplyStatusOnly(cmd, status);
    return status;
}

uint8_t StateOf(uint32_t result)
{
    if (result == 0 || result == NEL_TASK_COMPLETE)
        return NEL_CMD_STATE_DONE;
    if (result == NEL_RAID_RESULT_NO_RETRY)
        return NEL_CMD_STATE_FAILED;
    return NEL_CMD_STATE_RETRYABLE;
}

// Runs the handler with the side of the creation/removal lock its code needs.
// A lock not had in time runs nothing and answers as the library does when
// its own lock times out, so that the worker may try again.
uint32_t RunLocked(const NelRaidCmdEntry& entry, NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText)
{
    NelRWMutex& lock = NelRaidCmdLock();
    if (cmd->m_Code == NEL_CMD_CREATE_ARRAY) {
        NelReadGuard shared(lock);
        return shared.held() ? entry.handler(ctx, cmd, eventText) : NotLocked(cmd, eventText, NEL_ERR_LOCK_TIMEOUT);
    }
    if (cmd->m_Code == NEL_CMD_REMOVE_ARRAY) {
        NelWriteGuard exclusive(lock);
        return exclusive.held() ? entry.handler(ctx, cmd, eventText) : NotLocked(cmd, eventText, NEL_ERR_BATCH_SEND);
    }
    return entry.handler(ctx, cmd, eventText);
}

}  // namespace

NelRWMutex& NelRaidCmdLock()
{
    static auto* lock = new NelRWMutex;
    return *lock;
}

bool NelRaidCmd(NelServerPrivate* priv, NelCmd* pCmd, std::string& eventText)
{
    NEL_ASSERT(priv != NULL);
    NEL_ASSERT(pCmd != NULL);
    if (!pCmd)
        return false;
    // The handlers turn the client prefix in eventText into their item; a
    // command refused here leaves none.
    if (pCmd->m_Code == 0 || pCmd->m_Code > NEL_CMD_RAID_LAST) {
        eventText.clear();
        pCmd->m_State = NEL_CMD_STATE_FAILED;
        NelReplyStatusOnly(pCmd, NEL_STATUS_UNDEFINED_CMD);
        return false;
    }
    const NelRaidCmdEntry& entry = kRaidCmdTable[pCmd->m_Code];
    // Every record has one size; anything else is not a request of this
    // code, and the same bytes would be refused again on a retry.
    if (entry.requestSize != 0 && pCmd->m_CmdDataLen != entry.requestSize) {
        eventText.clear();
        pCmd->m_State = NEL_CMD_STATE_FAILED;
        NelReplyStatusOnly(pCmd, NEL_RC_INVALID_PACKET);
        return false;
    }
    const uint32_t result = RunLocked(entry, priv, pCmd, eventText);
    pCmd->m_State = StateOf(result);
    return pCmd->m_State == NEL_CMD_STATE_DONE;
}

bool NelCheckPdMagic(uint8_t slot, uint16_t magic)
{
    if (slot == NEL_NO_SLOT)
        return true;
    // The library leaves the output alone for an empty slot; starting from a
    // value that differs from `magic` makes an empty slot a mismatch.
    unsigned short found = static_cast<unsigned short>(~magic);
    return qx_get_PD_magicNum(slot, &found) == 0 && found == magic;
}

bool NelCheckArrayMagic(uint8_t slot, uint16_t magic)
{
    if (slot == NEL_NO_SLOT)
        return true;
    unsigned short found = static_cast<unsigned short>(~magic);
    return qx_get_Array_magicNum(slot, &found) == 0 && found == magic;
}

void NelReplyWithRecord(NelCmd* cmd, uint16_t recordSize, uint32_t status)
{
    // No reply may outgrow one frame's payload.
    NEL_ASSERT(uint32_t(recordSize) + NEL_REPLY_HEAD <= NEL_FRAME_MAX_PAYLOAD);
    std::memmove(cmd->m_Payload + NEL_REPLY_HEAD, cmd->m_Payload, recordSize);
    cmd->m_CmdDataLen = static_cast<uint16_t>(recordSize + NEL_REPLY_HEAD);
    cmd->SetStatus(status);
}

void NelReplyStatusOnly(NelCmd* cmd, uint32_t status)
{
    // A request without payload has no byte to echo.
    if (cmd->m_CmdDataLen == 0)
        cmd->m_Payload[0] = 0;
    cmd->m_CmdDataLen = NEL_REPLY_HEAD;
    cmd->SetStatus(status);
}

void NelSetEventItem(std::string& eventText, const char* level, const std::string& message)
{
    eventText.assign(level);
    eventText += '~';
    eventText += message;
}

uint32_t NelGetLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t NelGetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void NelPutLe32(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

int NelRaidRefreshModel()
{
    int rc = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int (*rescan)() = g_refreshRescan.load();
        rc = rescan ? rescan() : qx_update_hardware_info();
        if (rc == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_refreshPauseMs.load()));
    }
    return rc;
}

void NelRaidSetRefreshForTesting(int (*rescan)(), int pauseMs)
{
    g_refreshRescan = rescan;
    g_refreshPauseMs = rescan ? pauseMs : kRefreshPauseMs;
}
