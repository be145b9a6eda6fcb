// The query commands (codes 7 to 13, 16 and 17): each reads the request
// record, lets the library fill its part of it and returns the record behind
// the echo and the status. Queries leave no event-log item.
//
// The library's records are copied in and out of the payload rather than
// written in place, so that fields the library does not fill keep the bytes
// the client sent, as the client expects, and no record is ever addressed at
// an offset the library's types do not allow.
#include "NelRaidCmd.h"

#include "NelCmd.h"
#include "NelRaidApi.h"
#include "NelVdWire.h"

#include <algorithm>
#include <cstring>

namespace {

// Offsets inside the query records.
constexpr int kRecBody = 4;             // most records: the library's record
constexpr int kDeviceBody = 20;         // code 10: NelDeviceInfo
constexpr int kSortedCount = 4;         // code 11 sub-code 2
constexpr int kSortedList = 5;
constexpr int kPartSlot = 4;            // code 13
constexpr int kPartMagic = 8;
constexpr int kPartBody = 12;
constexpr int kSmartSlot = 4;           // code 16
constexpr int kSmartMagic = 8;
constexpr int kFreeCount = 2;           // code 17

// The library's record at `offset` of the request, read into `out`.
template <typename T>
T RecordAt(const NelCmd* cmd, int offset)
{
    T out;
    std::memcpy(&out, cmd->m_Payload + offset, sizeof out);
    return out;
}

template <typename T>
void StoreAt(NelCmd* cmd, int offset, const T& record)
{
    std::memcpy(cmd->m_Payload + offset, &record, sizeof record);
}

// A magic check failed: status 2, the request's length kept, no retry.
uint32_t MagicChanged(NelCmd* cmd)
{
    cmd->SetStatus(NEL_STATUS_MAGIC_CHANGED);
    return NEL_RAID_RESULT_NO_RETRY;
}

uint32_t Finish(NelCmd* cmd, uint16_t recordSize, int rc)
{
    NelReplyWithRecord(cmd, recordSize, static_cast<uint32_t>(rc));
    return static_cast<uint32_t>(rc);
}

// The presence mask travels with its two 8-byte halves swapped. At most two
// tries; a try that failed or saw an empty mask rescans the hardware.
template <typename GetMask>
int PresenceMaskTwoTries(NelCmd* cmd, GetMask getMask)
{
    int rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        NelPresenceMask mask{};
        rc = getMask(&mask);
        uint8_t raw[sizeof mask];
        std::memcpy(raw, &mask, sizeof raw);
        std::memcpy(cmd->m_Payload + kRecBody, raw + 8, 8);
        std::memcpy(cmd->m_Payload + kRecBody + 8, raw, 8);
        const bool empty = std::all_of(raw, raw + sizeof raw, [](uint8_t b) { return b == 0; });
        if (rc == 0 && !empty)
            break;
        qx_update_hardware_info();
    }
    return rc;
}

int SortedArraysTwoTries(NelCmd* cmd)
{
    int rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int count = 0;
        unsigned char list[32] = {};
        rc = qx_get_sorted_array_index(&count, list);
        if (rc == 0 && count > 0) {
            // The library's list has 32 places; a count beyond them is cut.
            const int listed = std::min<int>(count, sizeof list);
            cmd->m_Payload[kSortedCount] = static_cast<uint8_t>(listed);
            std::memcpy(cmd->m_Payload + kSortedList, list, static_cast<size_t>(listed));
            break;
        }
        cmd->m_Payload[kSortedCount] = 0;
        qx_update_hardware_info();
    }
    return rc;
}

}  // namespace

uint32_t NelRaidCmdController(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    uint8_t* rec = cmd->m_Payload;
    int rc;
    if (rec[0] == 1) {
        int count = 0;
        rc = qx_get_controller_num(&count);
        rec[1] = static_cast<uint8_t>(count);
        if (rc != 0 || count == 0)
            qx_update_hardware_info();
    } else if (rec[0] == 2) {
        auto info = RecordAt<NelControllerInfo>(cmd, kRecBody);
        rc = qx_get_controller_info(rec[1], &info);
        StoreAt(cmd, kRecBody, info);
        if (rc != 0)
            qx_update_hardware_info();
    } else {
        rc = NEL_RC_INVALID_PACKET;
    }
    return Finish(cmd, NEL_CONTROLLER_RECORD, rc);
}

uint32_t NelRaidCmdChannel(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    const uint8_t* rec = cmd->m_Payload;
    auto info = RecordAt<NelChannelInfo>(cmd, kRecBody);
    const int rc = qx_get_channel_info(rec[1], rec[2], &info);
    StoreAt(cmd, kRecBody, info);
    return Finish(cmd, NEL_CHANNEL_RECORD, rc);
}

uint32_t NelRaidCmdDeviceHub(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    const uint8_t* rec = cmd->m_Payload;
    auto info = RecordAt<NelDeviceHubInfo>(cmd, kRecBody);
    const int rc = qx_get_device_hub_Info(rec[1], rec[2], rec[3], &info);
    StoreAt(cmd, kRecBody, info);
    return Finish(cmd, NEL_DEVICE_HUB_RECORD, rc);
}

uint32_t NelRaidCmdDevice(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    const uint8_t* rec = cmd->m_Payload;
    int rc = NEL_RC_INVALID_PACKET;
    if (rec[0] == 1) {
        rc = PresenceMaskTwoTries(cmd, [](NelPresenceMask* m) { return qx_get_device_num_MIRELII(m); });
    } else if (rec[0] >= 2 && rec[0] <= 4) {
        auto info = RecordAt<NelDeviceInfo>(cmd, kDeviceBody);
        if (rec[0] == 2)
            rc = qx_get_device_info(rec[1], &info);
        else if (rec[0] == 3)
            rc = qx_get_device_info_by_phy_address(rec[1], rec[2], rec[3], &info);
        else
            rc = qx_get_device_info_by_array_pos(rec[1], rec[2], &info);
        StoreAt(cmd, kDeviceBody, info);
    }
    return Finish(cmd, NEL_DEVICE_RECORD, rc);
}

uint32_t NelRaidCmdArray(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    const uint8_t* rec = cmd->m_Payload;
    int rc = NEL_RC_INVALID_PACKET;
    if (rec[0] == 1) {
        const int controller = rec[1];
        rc = PresenceMaskTwoTries(cmd, [controller](NelPresenceMask* m) {
            return qx_get_array_num_MIRELII(controller, m);
        });
    } else if (rec[0] == 2) {
        rc = SortedArraysTwoTries(cmd);
    } else if (rec[0] == 3) {
        auto info = RecordAt<NelArrayInfo>(cmd, kRecBody);
        rc = qx_get_array_info(rec[1], &info);
        StoreAt(cmd, kRecBody, info);
    }
    return Finish(cmd, NEL_ARRAY_RECORD, rc);
}

uint32_t NelRaidCmdVd(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    uint8_t* rec = cmd->m_Payload;
    uint8_t library[NEL_VD_RECORD_SIZE] = {};
    NelConvertVdInfo(rec + kRecBody, library, 1);
    NelVdInfo vd;
    std::memcpy(&vd, library, sizeof vd);
    int rc = NEL_RC_INVALID_PACKET;
    if (rec[0] == 3)
        rc = qx_get_vd_info_by_pd_logic_index(rec[1], rec[2], &vd);
    else if (rec[0] == 4)
        rc = qx_get_vd_info_by_array_pos(rec[1], rec[2], &vd);
    std::memcpy(library, &vd, sizeof vd);
    NelConvertVdInfo(rec + kRecBody, library, 0);
    return Finish(cmd, NEL_VD_RECORD, rc);
}

uint32_t NelRaidCmdPartition(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    const uint8_t* rec = cmd->m_Payload;
    const uint8_t kind = rec[1];
    const uint8_t slot = rec[kPartSlot];
    const uint16_t magic = NelGetLe16(rec + kPartMagic);
    const bool same = kind == 0 ? NelCheckPdMagic(slot, magic) : NelCheckArrayMagic(slot, magic);
    if (!same)
        return MagicChanged(cmd);
    auto info = RecordAt<NelPartitionInfo>(cmd, kPartBody);
    const int rc = qx_get_partition_info(kind, slot, magic, &info);
    StoreAt(cmd, kPartBody, info);
    return Finish(cmd, NEL_PARTITION_RECORD, rc);
}

uint32_t NelRaidCmdSmart(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    // The reply is the whole request moved 5 up: a longer request would
    // not fit one frame, a shorter one has no header to read.
    if (cmd->m_CmdDataLen < NEL_SMART_HEADER || cmd->m_CmdDataLen > NEL_SMART_MAX_REQUEST) {
        NelReplyStatusOnly(cmd, NEL_RC_INVALID_PACKET);
        return NEL_RAID_RESULT_NO_RETRY;
    }
    const uint8_t* rec = cmd->m_Payload;
    const uint8_t sub = rec[0];
    const uint8_t slot = rec[kSmartSlot];
    const uint16_t magic = NelGetLe16(rec + kSmartMagic);
    if (sub >= 2 && sub <= 4 && !NelCheckPdMagic(slot, magic))
        return MagicChanged(cmd);
    int rc = NEL_RC_INVALID_PACKET;
    // The library writes its whole answer at offset 12, whatever the
    // request's data length says; the buffer holds it.
    if (sub == 2) {
        NelSmartData data{};
        rc = qx_exec_SMART_READ_DATA(slot, magic, &data);
        StoreAt(cmd, NEL_SMART_HEADER, data);
    } else if (sub == 3) {
        NelSmartThresholds data{};
        rc = qx_exec_SMART_READ_THRESHOLD(slot, magic, &data);
        StoreAt(cmd, NEL_SMART_HEADER, data);
    } else if (sub == 4) {
        unsigned char status = cmd->m_Payload[NEL_SMART_HEADER];
        rc = qx_get_PD_SMART_status_MIRELII(slot, magic, &status);
        cmd->m_Payload[NEL_SMART_HEADER] = status;
    } else if (sub == 5) {
        rc = qx_exec_SMART();
    }
    return Finish(cmd, cmd->m_CmdDataLen, rc);
}

uint32_t NelRaidCmdProtectFree(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    const uint8_t slot = cmd->m_Payload[1];
    NelDeviceInfo info{};
    int rc = qx_get_device_info(slot, &info);
    if (rc != 0) {
        NelReplyStatusOnly(cmd, static_cast<uint32_t>(rc));
        return static_cast<uint32_t>(rc);
    }
    // The list handed to the library always has the room of the most regions
    // a disk can hold, so a disk that changed since the count was read cannot
    // make it write past the list; only the counted records are sent.
    const int counted = std::min<int>(info.byProtectedCount, NEL_PROTECT_FREE_MAX);
    cmd->m_Payload[kFreeCount] = static_cast<uint8_t>(counted);
    cmd->m_Payload[3] = 0;
    if (counted == 0) {
        NelReplyStatusOnly(cmd, 0);
        return 0;
    }
    NelFreeSpaceInfo regions[NEL_PROTECT_FREE_MAX] = {};
    NelFreeSpaceInfo* list[NEL_PROTECT_FREE_MAX] = {&regions[0], &regions[1]};
    rc = qx_get_protect_free_info_by_pd(slot, list);
    if (rc != 0) {
        // No list on a failed answer: the records would hold nothing.
        NelReplyStatusOnly(cmd, static_cast<uint32_t>(rc));
        return static_cast<uint32_t>(rc);
    }
    for (int i = 0; i < counted; ++i)
        StoreAt(cmd, NEL_PROTECT_FREE_RECORD + 16 * i, regions[i]);
    return Finish(cmd, static_cast<uint16_t>(NEL_PROTECT_FREE_RECORD + 16 * counted), 0);
}
