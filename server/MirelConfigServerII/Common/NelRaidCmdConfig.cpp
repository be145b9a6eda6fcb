// The commands that change the RAID configuration: array creation and size
// limits (code 2), removal (3), repair (4), spare disks (5, 6), rescan (14)
// and the driver reload (15). Each leaves an event-log item "LEVEL~" + the
// client prefix + what was done, except the size limits, the rescan and the
// reload.
#include "NelRaidCmd.h"

#include "MirelDebug.h"
#include "MirelLog.h"
#include "NelCmd.h"
#include "NelRaidApi.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Offsets of the creation record (code 2).
constexpr int kCreateKind = 0;
constexpr int kCreateCount = 1;
constexpr int kCreateFlag = 2;
constexpr int kCreateFlag2 = 3;
constexpr int kCreateBlock = 8;
constexpr int kCreateOption = 12;
constexpr int kCreateSizeLow = 16;
constexpr int kCreateSizeHigh = 20;
constexpr int kCreateName = 24;
constexpr int kCreateNameSize = 24;
constexpr int kCreateRaidType = 24;
constexpr int kCreateLimits = 32;
constexpr int kCreateDisks = 48;
constexpr uint8_t kKindSizeLimits = 6;

// Offsets of the removal record (code 3).
constexpr int kRemoveCount = 1;
constexpr int kRemoveArrays = 8;
constexpr int kRemoveResults = 264;

// Offsets shared by the repair and spare records (codes 4 to 6).
constexpr int kRepairKind = 0;
constexpr int kRepairCount = 1;
constexpr int kTargetArray = 8;
constexpr int kTargetArrayMagic = 12;
constexpr int kTargetDisk = 16;
constexpr int kTargetDiskMagic = 20;

// Offsets of the reload record (code 15).
constexpr int kReloadFlag = 1;
constexpr int kReloadUser = 4;
constexpr int kReloadPassword = 24;
constexpr int kReloadTextSize = 20;

// What an array that the library did not reach reports in its result word:
// not removed.
constexpr int kNotReached = NEL_ERR_NOT_ALL_REMOVED;

const char* CreateKindName(uint8_t kind)
{
    switch (kind) {
    case 1: return "span";
    case 2: return "raid0";
    case 3: return "raid1";
    case 4: return "raid01";
    case 5: return "raid5";
    default: return "";
    }
}

const char* RaidTypeName(uint8_t raidType)
{
    switch (raidType) {
    case NEL_RAID_STRIPE: return "raid0";
    case NEL_RAID_MIRROR: return "raid1";
    case NEL_RAID_RAID5: return "raid5";
    case NEL_RAID_RAID01: return "raid01";
    default: return "span";
    }
}

const char* RepairKindName(uint8_t kind)
{
    switch (kind) {
    case 1: return "raid1 with spare HD";
    case 2: return "raid1 with new HD";
    case 3: return "raid01";
    case 4: return "raid5";
    default: return "";
    }
}

// The slot-and-magic pair of a list entry: the low byte of the slot and the
// low 16 bits of the magic number count.
NelIndexMagic PairAt(const uint8_t* p)
{
    NelIndexMagic pair{};
    pair.nIndex = p[0];
    pair.wMagic = NelGetLe16(p + 4);
    return pair;
}

bool DisksUnchanged(const uint8_t* list, int count)
{
    for (int i = 0; i < count; ++i) {
        const NelIndexMagic pair = PairAt(list + 8 * i);
        if (!NelCheckPdMagic(static_cast<uint8_t>(pair.nIndex), pair.wMagic))
            return false;
    }
    return true;
}

// A request whose count does not fit its list: refused before anything is
// read from the list.
uint32_t RefuseMalformed(NelCmd* cmd)
{
    NelReplyStatusOnly(cmd, NEL_RC_INVALID_PACKET);
    return NEL_RAID_RESULT_NO_RETRY;
}

uint32_t MagicChanged(NelCmd* cmd, std::string& eventText, const std::string& prefix, const char* what)
{
    NelSetEventItem(eventText, NEL_LOG_ERROR, prefix + what);
    cmd->SetStatus(NEL_STATUS_MAGIC_CHANGED);
    return NEL_RAID_RESULT_NO_RETRY;
}

int CallCreate(uint8_t kind, const uint8_t* rec, NelIndexMagic* disks, NelCmd* cmd)
{
    const int count = rec[kCreateCount];
    const unsigned sizeLow = NelGetLe32(rec + kCreateSizeLow);
    const unsigned sizeHigh = NelGetLe32(rec + kCreateSizeHigh);
    const int block = rec[kCreateBlock];
    const int flag = rec[kCreateFlag];
    // The library reads at most the field's 24 bytes of the name.
    char name[kCreateNameSize + 1] = {};
    std::memcpy(name, rec + kCreateName, kCreateNameSize);
    switch (kind) {
    case 1: return qx_create_span_MIRELII(count, disks, sizeLow, sizeHigh, name, flag);
    case 2: return qx_create_stripe_MIRELII(count, disks, sizeLow, sizeHigh, block, name, flag);
    case 3: return qx_create_mirror_MIRELII(count, disks, sizeLow, sizeHigh, name, flag);
    case 4: return qx_create_raid01_MIRELII(count, disks, sizeLow, sizeHigh, block, name, flag);
    case 5:
        return qx_create_raid5_MIRELII(count, disks, sizeLow, sizeHigh, block, NelGetLe32(rec + kCreateOption), name,
                                       flag, rec[kCreateFlag2]);
    case kKindSizeLimits: {
        NelArrayCreateInfo limits{};
        const int rc = qx_get_array_create_info_by_pds(count, disks, rec[kCreateRaidType], flag, &limits);
        std::memcpy(cmd->m_Payload + kCreateLimits, &limits, sizeof limits);
        return rc;
    }
    default: return NEL_STATUS_UNDEFINED_CMD;
    }
}

std::string JoinNames(const std::string* names, const int* results, int count, bool wantRemoved)
{
    std::string joined;
    for (int i = 0; i < count; ++i) {
        if ((results[i] == 0) != wantRemoved)
            continue;
        if (!joined.empty())
            joined += ", ";
        joined += names[i];
    }
    return joined;
}

std::string RemovalMessage(const std::string& prefix, const std::string* names, const int* results, int count,
                           int rc)
{
    if (count == 1)
        return prefix + " remove " + names[0] + (rc == 0 ? " succeed" : " failed");
    if (rc == 0) {
        std::string all;
        for (int i = 0; i < count; ++i)
            all += (i ? ", " : "") + names[i];
        return prefix + " remove " + all + " succeed";
    }
    return prefix + " remove " + JoinNames(names, results, count, true) + " succeed;" + "and remove " +
           JoinNames(names, results, count, false) + " failed";
}

// True when a text of the record ends within its field.
bool Terminated(const uint8_t* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

}  // namespace

uint32_t NelRaidCmdCreate(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    NEL_ASSERT(cmd->m_CmdDataLen == NEL_CREATE_RECORD);
    const std::string prefix = eventText;
    eventText.clear();
    const uint8_t* rec = cmd->m_Payload;
    const uint8_t kind = rec[kCreateKind];
    const int count = rec[kCreateCount];
    if (count > NEL_CREATE_MAX_DISKS)
        return RefuseMalformed(cmd);
    if (!DisksUnchanged(rec + kCreateDisks, count))
        return MagicChanged(cmd, eventText, prefix, " create raid failed");

    NelIndexMagic disks[NEL_CREATE_MAX_DISKS] = {};
    for (int i = 0; i < count; ++i)
        disks[i] = PairAt(rec + kCreateDisks + 8 * i);
    const int rc = CallCreate(kind, rec, disks, cmd);

    if (kind >= 1 && kind <= 5)
        NelSetEventItem(eventText, rc == 0 ? NEL_LOG_INFO : NEL_LOG_WARNING,
                        prefix + " create " + CreateKindName(kind) + (rc == 0 ? " succeed" : " failed"));
    else if (kind != kKindSizeLimits)
        NelSetEventItem(eventText, NEL_LOG_WARNING, "received invalid create cmd for client");
    NelReplyWithRecord(cmd, NEL_CREATE_RECORD, static_cast<uint32_t>(rc));

    // The client's next queries must see the new array. Whatever the
    // refresh gives, the command is over once the library has been asked:
    // executing it again after a failed refresh would create a second array,
    // and the reply already carries the creation's own result.
    NelRaidRefreshModel();
    return 0;
}

uint32_t NelRaidCmdRemove(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    const std::string prefix = eventText;
    eventText.clear();
    const uint8_t* rec = cmd->m_Payload;
    const int count = rec[kRemoveCount];
    if (count > NEL_REMOVE_MAX_ARRAYS)
        return RefuseMalformed(cmd);

    NelIndexMagic arrays[NEL_REMOVE_MAX_ARRAYS] = {};
    std::string names[NEL_REMOVE_MAX_ARRAYS];
    for (int i = 0; i < count; ++i) {
        arrays[i] = PairAt(rec + kRemoveArrays + 8 * i);
        const uint8_t slot = static_cast<uint8_t>(arrays[i].nIndex);
        NelArrayInfo info{};
        if (!NelCheckArrayMagic(slot, arrays[i].wMagic) || qx_get_array_info(slot, &info) != 0)
            return MagicChanged(cmd, eventText, prefix, " remove array operation failed");
        names[i] = RaidTypeName(info.byRaidType);
    }

    int results[NEL_REMOVE_MAX_ARRAYS];
    std::fill(results, results + NEL_REMOVE_MAX_ARRAYS, kNotReached);
    const int rc = qx_remove_raid_MIRELII(count, arrays, results);
    for (int i = 0; i < count; ++i)
        NelPutLe32(cmd->m_Payload + kRemoveResults + 4 * i, static_cast<uint32_t>(results[i]));

    const std::string message = RemovalMessage(prefix, names, results, count, rc);
    NelSetEventItem(eventText, count == 1 && rc != 0 ? NEL_LOG_ERROR : NEL_LOG_INFO, message);
    NelReplyWithRecord(cmd, NEL_REMOVE_RECORD, static_cast<uint32_t>(rc));
    NelRaidRefreshModel();
    return 0;
}

uint32_t NelRaidCmdRepair(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    NEL_ASSERT(cmd->m_CmdDataLen == NEL_REPAIR_RECORD);
    const std::string prefix = eventText;
    eventText.clear();
    const uint8_t* rec = cmd->m_Payload;
    const uint8_t kind = rec[kRepairKind];
    const int count = rec[kRepairCount];
    if (count > NEL_REPAIR_MAX_DISKS)
        return RefuseMalformed(cmd);
    const uint8_t array = rec[kTargetArray];
    const uint16_t arrayMagic = NelGetLe16(rec + kTargetArrayMagic);
    if (!NelCheckArrayMagic(array, arrayMagic) || !DisksUnchanged(rec + kTargetDisk, count))
        return MagicChanged(cmd, eventText, prefix, " repair raid failed");

    const int disk = rec[kTargetDisk];
    const int diskMagic = NelGetLe16(rec + kTargetDiskMagic);
    int rc;
    switch (kind) {
    case 1: rc = qx_repair_mirror_with_spare_MIRELII(array, arrayMagic); break;
    case 2: rc = qx_repair_mirror_with_new_disk_MIRELII(array, arrayMagic, disk, diskMagic); break;
    case 3: {
        NelIndexMagic disks[NEL_REPAIR_MAX_DISKS] = {};
        for (int i = 0; i < count; ++i)
            disks[i] = PairAt(rec + kTargetDisk + 8 * i);
        rc = qx_repair_broken_raid01_MIRELII(array, arrayMagic, count, disks);
        break;
    }
    case 4: rc = qx_repair_raid5_with_new_disk_MIRELII(array, arrayMagic, disk, diskMagic); break;
    default: rc = NEL_STATUS_UNDEFINED_CMD; break;
    }

    if (rc == 0)
        NelSetEventItem(eventText, NEL_LOG_INFO, prefix + " repair " + RepairKindName(kind) + " succeed");
    else if (rc == static_cast<int>(NEL_STATUS_UNDEFINED_CMD))
        NelSetEventItem(eventText, NEL_LOG_WARNING, prefix + " repair failed, undefined command!");
    else
        NelSetEventItem(eventText, NEL_LOG_WARNING, prefix + " repair " + RepairKindName(kind) + " failed");
    cmd->SetStatus(static_cast<uint32_t>(rc));
    // An undefined kind stays undefined however often it is tried.
    return rc == static_cast<int>(NEL_STATUS_UNDEFINED_CMD) ? NEL_RAID_RESULT_NO_RETRY : static_cast<uint32_t>(rc);
}

uint32_t NelRaidCmdAddSpare(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    const std::string prefix = eventText;
    eventText.clear();
    const uint8_t* rec = cmd->m_Payload;
    const uint8_t array = rec[kTargetArray];
    const uint16_t arrayMagic = NelGetLe16(rec + kTargetArrayMagic);
    const uint8_t disk = rec[kTargetDisk];
    const uint16_t diskMagic = NelGetLe16(rec + kTargetDiskMagic);
    if (!NelCheckPdMagic(disk, diskMagic) || !NelCheckArrayMagic(array, arrayMagic))
        return MagicChanged(cmd, eventText, prefix, " add spare failed");
    const int rc = qx_mirror_add_spare_MIRELII(array, arrayMagic, disk, diskMagic);
    NelSetEventItem(eventText, rc == 0 ? NEL_LOG_INFO : NEL_LOG_ERROR,
                    prefix + (rc == 0 ? " add spare succeed" : " add spare failed"));
    return cmd->SetStatus(static_cast<uint32_t>(rc));
}

uint32_t NelRaidCmdRemoveSpare(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    const std::string prefix = eventText;
    eventText.clear();
    const uint8_t* rec = cmd->m_Payload;
    const uint8_t array = rec[kTargetArray];
    const uint16_t arrayMagic = NelGetLe16(rec + kTargetArrayMagic);
    if (!NelCheckArrayMagic(array, arrayMagic))
        return MagicChanged(cmd, eventText, prefix, " remove spare failed");
    const int rc = qx_mirror_remove_spare_MIRELII(array, arrayMagic);
    NelSetEventItem(eventText, rc == 0 ? NEL_LOG_INFO : NEL_LOG_ERROR,
                    prefix + (rc == 0 ? " remove spare succeed" : " remove spare failed"));
    return cmd->SetStatus(static_cast<uint32_t>(rc));
}

uint32_t NelRaidCmdUpdateHw(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    eventText.clear();
    const int rc = qx_update_hardware_info();
    NelReplyStatusOnly(cmd, static_cast<uint32_t>(rc));
    return static_cast<uint32_t>(rc);
}

uint32_t NelRaidCmdReloadDriver(NelServerPrivate*, NelCmd* cmd, std::string& eventText)
{
    // Nothing of this command goes into the event log: it carries a password.
    eventText.clear();
    uint8_t* rec = cmd->m_Payload;
    int rc = NEL_RC_INVALID_PACKET;
    if (Terminated(rec + kReloadUser, kReloadTextSize) && Terminated(rec + kReloadPassword, kReloadTextSize))
        rc = qx_reload_driver(rec[kReloadFlag], reinterpret_cast<const char*>(rec + kReloadUser),
                              reinterpret_cast<const char*>(rec + kReloadPassword));
    // The password is not kept in the buffer once it was used.
    explicit_bzero(rec + kReloadUser, 2 * kReloadTextSize);
    NelReplyStatusOnly(cmd, static_cast<uint32_t>(rc));
    // One request is one account check: a refused account is not tried
    // again, and a restart that failed is not repeated behind the user's back.
    return rc == 0 ? 0 : NEL_RAID_RESULT_NO_RETRY;
}
