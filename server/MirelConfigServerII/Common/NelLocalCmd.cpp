// The local commands' handlers and their table.
#include "NelLocalCmd.h"

#include "MirelDebug.h"
#include "MirelLog.h"
#include "NelAccountStore.h"
#include "NelClient.h"
#include "NelCmd.h"
#include "NelCmdProtocol.h"
#include "NelConfig.h"
#include "MirelWatchDog.h"
#include "NelServer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <strings.h>

namespace {

// Payload bytes that stand before a reply's data: byte 0 echoes the sub-code and bytes 1 to 4 hold
// the status, so data starts at byte 5. A reply of exactly this length carries a status and
// nothing else.
constexpr uint16_t kReplyHead = 5;
// The longest reply payload that fits one frame.
constexpr uint16_t kMaxReply = 2055;

// A request byte; bytes beyond the request read as zero, whatever the buffer
// still holds from an earlier execution.
uint8_t RequestByte(const NelCmd* cmd, uint32_t offset)
{
    return offset < cmd->m_CmdDataLen ? cmd->m_Payload[offset] : 0;
}

// Builds a big-endian number one byte at a time through RequestByte, so a field cut short is
// filled with zeros on the right: if only 00 00 01 of the four bytes arrived, the result is
// 0x00000100, or 256.
uint32_t RequestU32(const NelCmd* cmd, uint32_t offset)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i)
        value = value << 8 | RequestByte(cmd, offset + i);
    return value;
}

// Finishes a command by turning the request length into the reply length. RequestByte is bounded
// by that same length, so a handler must have read its request fields before it calls this.
uint32_t Reply(NelCmd* cmd, uint16_t length, uint32_t status)
{
    cmd->m_CmdDataLen = length;
    return cmd->SetStatus(status);
}

// Does nothing without a context or a configuration; a changed setting then lives only in memory.
void SaveConfig(NelServerPrivate* ctx)
{
    if (ctx && ctx->pConfig)
        ctx->pConfig->Save();
}

// The three zero-terminated texts of a password change, each wholly inside
// the request; false when one runs past it.
bool SplitAccountTexts(const NelCmd* cmd, const char* texts[3])
{
    // Byte 0 is the sub-code, so the texts start at byte 1. In a 7-byte request holding the
    // sub-code, "a", "b" and "c", they start at offsets 1, 3 and 5.
    uint32_t offset = 1;
    for (int i = 0; i < 3; ++i) {
        // Also keeps the length passed to memchr from wrapping below zero. An empty text is
        // accepted as long as its terminator is there.
        if (offset >= cmd->m_CmdDataLen)
            return false;
        const void* end = std::memchr(cmd->m_Payload + offset, 0, cmd->m_CmdDataLen - offset);
        if (!end)
            return false;
        // The pointers lead into the payload itself, so they are good only until the buffer is
        // wiped or overwritten.
        texts[i] = reinterpret_cast<const char*>(cmd->m_Payload + offset);
        offset = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - cmd->m_Payload) + 1;
    }
    return true;
}

// The client is looked up before the texts are parsed, so a request from an unknown client gets
// the client's status even when it is malformed too.
uint32_t ChangePassword(NelServerPrivate* ctx, const NelCmd* cmd)
{
    if (!ctx || !ctx->pClientHash || !ctx->pAccountStore)
        return NEL_RC_DEAD_CLIENT;
    NelClientRef ref(ctx->pClientHash, cmd->m_ClientId);
    switch (ref.result()) {
    case NelClientRef::kOk: break;
    case NelClientRef::kLockFailed: return NEL_RC_CLIENT_LOCK_FAILED;
    case NelClientRef::kNotFound: return NEL_RC_DEAD_CLIENT;
    case NelClientRef::kInvalid: return NEL_ACCOUNT_UNKNOWN_USER;
    }
    const char* texts[3] = {};
    if (!SplitAccountTexts(cmd, texts))
        return NEL_RC_INVALID_PACKET;
    const NelClientInfo* client = ref.client();
    // The requester's name and level come from the server's own client entry, not from the
    // request, so a request cannot claim another identity or level.
    const NelAccountRecord requester(client->m_strUserName.c_str(), nullptr, client->m_nLevel);
    const NelAccountRecord target(texts[0], texts[1]);
    return ctx->pAccountStore->Update(&requester, &target, texts[2]);
}

}  // namespace

uint32_t NelLocalCmdEventLogInfo(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    if (!ctx || !ctx->pLog)
        return Reply(cmd, kReplyHead, NEL_RC_SERVER_INTERNAL_ERROR);
    const NelLog& log = *ctx->pLog;
    const uint64_t size = NelLog::GetFileSize(log.GetFileName().c_str());
    // This flag compares the size the log had when it was opened, whereas the size that follows is
    // read from the file now.
    cmd->PutU32(5, log.GetSizeAtOpen() > log.GetMaxSize() ? 1 : 0);
    // The 64-bit size goes out as two words, high one first: 5368709120 bytes are sent as 1 and
    // 1073741824.
    cmd->PutU32(9, static_cast<uint32_t>(size >> 32));
    cmd->PutU32(13, static_cast<uint32_t>(size));
    cmd->PutU32(17, static_cast<uint32_t>(log.GetCount()));
    return Reply(cmd, NEL_LOCAL_EVENTLOG_INFO_REPLY, 0);
}

uint32_t NelLocalCmdClearEventLog(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    if (!ctx || !ctx->pLog)
        return Reply(cmd, kReplyHead, NEL_RC_SERVER_INTERNAL_ERROR);
    ctx->pLog->Clear();
    return Reply(cmd, kReplyHead, 0);
}

uint32_t NelLocalCmdReadEventLog(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    if (cmd->m_CmdDataLen != NEL_LOCAL_EVENTLOG_READ_REQUEST)
        return Reply(cmd, kReplyHead, NEL_RC_INVALID_PACKET);
    if (!ctx || !ctx->pLog)
        return Reply(cmd, kReplyHead, NEL_RC_SERVER_INTERNAL_ERROR);
    NelLog& log = *ctx->pLog;
    // All request fields are copied to locals first, because the reply's counters and texts are
    // written over the same payload bytes.
    const bool backward = RequestByte(cmd, 1) != 0;
    const int32_t position = static_cast<int32_t>(RequestU32(cmd, 2));
    // No window can hold more items than the log; bounding the count keeps
    // the negation and the window's arithmetic inside 32 bits.
    int64_t count = static_cast<int32_t>(RequestU32(cmd, 6));
    count = std::clamp<int64_t>(count, -int64_t(log.GetCapacity()), int64_t(log.GetCapacity()));
    // The direction is carried by the sign of the window: a count of 50 with the backward byte set
    // becomes -50.
    if (backward)
        count = -count;
    int32_t window = static_cast<int32_t>(count);

    std::ifstream stream(log.GetFileName(), std::ios::in | std::ios::binary);
    NelList<std::string> texts;
    if (!stream || !log.Read(stream, &texts, position, &window))
        return Reply(cmd, kReplyHead, NEL_RC_SERVER_INTERNAL_ERROR);

    uint32_t copied = 0;
    uint32_t bytes = 0;
    uint8_t* out = cmd->m_Payload + NEL_LOCAL_EVENTLOG_READ_HEAD;
    for (auto* node = texts.GetHead(); node; node = node->m_pNext) {
        const std::string& text = node->m_val;
        // Only whole items are sent, with 2042 bytes of room for text. Items of 1000, 1000 and 100
        // bytes give two copied items and a reply of 2013 bytes, since the third would need 2113.
        // No separator is added between items.
        if (NEL_LOCAL_EVENTLOG_READ_HEAD + bytes + text.size() > kMaxReply)
            break;
        std::memcpy(out + bytes, text.data(), text.size());
        bytes += static_cast<uint32_t>(text.size());
        ++copied;
    }
    // Both totals are known only after the loop; they fill bytes 5 to 12, just before the texts.
    cmd->PutU32(5, copied);
    cmd->PutU32(9, bytes);
    return Reply(cmd, static_cast<uint16_t>(NEL_LOCAL_EVENTLOG_READ_HEAD + bytes), 0);
}

uint32_t NelLocalCmdGetBeep(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    NEL_ASSERT(cmd->m_CmdDataLen == 1);
    NelConfigLock().lock();
    cmd->m_Payload[5] = NEL_CFG_BEEP_ENABLE.load() ? 1 : 0;
    NelConfigLock().unlock();
    return Reply(cmd, NEL_LOCAL_GET_BEEP_REPLY, 0);
}

uint32_t NelLocalCmdSetBeep(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    NEL_ASSERT(cmd->m_CmdDataLen == 2);
    const uint8_t value = RequestByte(cmd, 1);
    NelConfigLock().lock();
    // A value above 1 leaves the switch as it was and is answered with NEL_RC_INVALID_PACKET.
    if (value <= 1)
        NEL_CFG_BEEP_ENABLE = value;
    NelConfigLock().unlock();
    SaveConfig(ctx);
    return Reply(cmd, kReplyHead, value <= 1 ? 0 : NEL_RC_INVALID_PACKET);
}

uint32_t NelLocalCmdAccount(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    // This must run before the wipe, as the texts it uses are still in the payload. The wipe
    // spares byte 0, which the reply echoes, and its length test keeps an empty request from
    // wrapping to a huge size.
    const uint32_t status = ChangePassword(ctx, cmd);
    // The passwords are not kept in the buffer once they were used.
    explicit_bzero(cmd->m_Payload + 1, cmd->m_CmdDataLen > 1 ? cmd->m_CmdDataLen - 1u : 0u);
    // Comes after the wipe, which needs the request's length that Reply replaces.
    return Reply(cmd, kReplyHead, status);
}

uint32_t NelLocalCmdGetCheckInterval(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    NelConfigLock().lock();
    // The setting is kept in milliseconds and the division drops any part of a minute, so 90000 is
    // reported as 1.
    const uint32_t minutes = NEL_CFG_CHECKDISK_INTERVAL.load() / NEL_MS_PER_MINUTE;
    NelConfigLock().unlock();
    NEL_ASSERT(cmd->m_CmdDataLen == 1);
    cmd->PutU32(5, minutes);
    return Reply(cmd, NEL_LOCAL_GET_INTERVAL_REPLY, 0);
}

uint32_t NelLocalCmdSetCheckInterval(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    NEL_ASSERT(cmd->m_CmdDataLen == 5);
    // An interval out of range is adjusted rather than refused: 0 becomes 1 and 100000 becomes
    // 71582. The upper bound gives 4294920000 ms, which still fits in 32 bits; one minute more
    // would wrap.
    const uint32_t minutes =
        std::clamp(RequestU32(cmd, 1), NEL_CHECK_INTERVAL_MIN_MINUTES, NEL_CHECK_INTERVAL_MAX_MINUTES);
    NelConfigLock().lock();
    NEL_CFG_CHECKDISK_INTERVAL = minutes * NEL_MS_PER_MINUTE;
    NelConfigLock().unlock();
    SaveConfig(ctx);
    // The disk-status timer takes the new period after its current interval.
    if (ctx && ctx->pWatchDog)
        ctx->pWatchDog->SetCheckInterval(minutes * NEL_MS_PER_MINUTE);
    return Reply(cmd, kReplyHead, 0);
}

uint32_t NelLocalCmdReservedInfo(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    cmd->m_Payload[5] = 0;
    // The block's size goes in a single byte, followed by that many zeros: 7 + 112 makes the
    // 119-byte reply.
    cmd->m_Payload[6] = NEL_LOCAL_RESERVED_SIZE;
    std::memset(cmd->m_Payload + 7, 0, NEL_LOCAL_RESERVED_SIZE);
    return Reply(cmd, NEL_LOCAL_RESERVED_REPLY, 0);
}

// The position in the table is the sub-code, so entries must keep their order and new ones go at
// the end. The result is null for 0 and for 10 and above, and the caller has to check for it.
NelLocalCmdHandler NelLocalCmdHandlerFor(uint8_t subCode)
{
    static const NelLocalCmdHandler kHandlers[] = {
        nullptr,  // 0 is the logout, which the connection thread runs
        NelLocalCmdEventLogInfo,
        NelLocalCmdClearEventLog,
        NelLocalCmdReadEventLog,
        NelLocalCmdGetBeep,
        NelLocalCmdSetBeep,
        NelLocalCmdAccount,
        NelLocalCmdGetCheckInterval,
        NelLocalCmdSetCheckInterval,
        NelLocalCmdReservedInfo,
    };
    return subCode < std::size(kHandlers) ? kHandlers[subCode] : nullptr;
}
