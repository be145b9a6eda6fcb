/*
 * Turns the service's records of disks, arrays, hubs and virtual disks into the texts the program
 * shows, with the words looked up by language key. The text getters clear the output first and
 * leave it empty for a null record; the partition text is the exception and falls back to an
 * "unknown" text. Shared helpers build positions, sizes, roles and flag lists, and the report
 * functions put those pieces together into blocks of several lines. The last part works out sync
 * directions and member numbers and tests the controllers' chip numbers, in part by asking the
 * service again.
 */
#include "DiskText.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Common.h"
#include "QxApi.h"
#include "ResultText.h"
#include "TextFormat.h"
#include "Trace.h"
#include "ZemDriverProto.h"

namespace zukagui {

namespace {

std::string T(const char* key) { return ReadIniStringKey(key); }

// Returns a view into the caller's text, which has to outlive it. Only spaces and tabs at the ends
// go; a text of nothing but blanks becomes empty.
std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The separator goes only between parts: one part comes back unchanged and an empty list gives an
// empty text.
std::string Join(const std::vector<std::string>& parts, std::string_view sep)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

// Dividing by 2048, the number of 512-byte sectors in a megabyte of 2^20 bytes, and rounding down:
// 4095 sectors give 1.
std::uint64_t ToMb(std::uint64_t sectors) { return sectors >> 11; }

std::string Thousands(std::uint64_t v)
{
    std::string digits = std::to_string(v);
    std::string out;
    // The first group takes the digits left over from groups of three: "1234567" has one and
    // becomes "1,234,567". With "123456" the remainder is 0 and has to become 3, or the text would
    // start with a comma.
    std::size_t lead = digits.size() % 3;
    if (lead == 0)
        lead = 3;
    out = digits.substr(0, lead);
    for (std::size_t i = lead; i < digits.size(); i += 3)
        out += "," + digits.substr(i, 3);
    return out;
}

// Counts the types from 0, as byHubType in a hub record does. Disk and layout records hold the
// type plus one, which PositionText takes off again.
const char* HubKeyByType(int type)
{
    switch (type) {
    case 0: return "IDS_PORT_MULTIPLIER";
    case 1: return "IDS_USB_HUB";
    case 2: return "IDS_1394_HUB";
    case 3: return "IDS_SATA_NOVENDER_HUB";
    case 4: return "IDS_ATA_NOVENDER_HUB";
    case 5: return "IDS_RAID_HUB";
    default: return "IDS_UNKNOWN_HUB";
    }
}

// Position text shared by disks and layout records; hubByte 0 = on the channel.
std::string PositionText(int controller, int channel, bool master, int hubByte, int hubPort)
{
    std::string side = T(master ? "IDS_MASTER" : "IDS_SLAVE");
    std::string out = T("IDS_CONTROLLER") + FillText(" %d, ", {controller}) + T("IDS_CHANNEL");
    // Without a hub the text ends after the side; there is no port to name.
    if (hubByte == 0)
        return out + FillText(" %d, %s ", {channel, side});
    // Hub byte 1 is type 0, the port multiplier.
    return out + FillText(" %d, %s, ", {channel, side}) + T(HubKeyByType(hubByte - 1)) + ", " + T("IDS_PORT")
           + FillText(" %d", {hubPort});
}

// Sectors as whole megabytes, grouped by thousands, and the unit: "12,345 MB".
std::string SizeMbText(std::uint64_t sectors) { return Thousands(ToMb(sectors)) + " " + T("IDS_MB"); }

// Needs a record that is not null; the callers test that first.
std::string ArrayName(const NelArrayInfo* arr) { return FieldText(arr->szName, sizeof arr->szName); }

} // namespace

// The chip number is in the high half and the vendor number in the low half, the form in which
// BeIDEmode compares them with a controller's dwCtrlNumber.
const std::uint32_t kIdeModeChipIds[5] = {
    (0x3101u << 16) | zem::proto::kVendorId, (0x3102u << 16) | zem::proto::kVendorId,
    (0x3103u << 16) | zem::proto::kVendorId, (0x3111u << 16) | zem::proto::kVendorId,
    (0x3112u << 16) | zem::proto::kVendorId,
};

std::uint32_t MakerVendorId() { return zem::proto::kVendorId; }

// --- record tests ---

bool IsAtapiDevice(const NelDeviceInfo* dev) { return dev && dev->byNotRaidDisk == kDevAtapi; }
// Despite its name byNotRaidDisk holds the device type: these tests and GetDeviceTypeText all read
// it that way.
bool IsSataDevice(const NelDeviceInfo* dev) { return dev && dev->byNotRaidDisk == kDevSata; }
// For a record that is not null exactly one of this test and the next two holds: not configured,
// configured with version 0, or configured with another version.
bool IsNonRaidDisk(const NelDeviceInfo* dev) { return dev && dev->dwConfigured == 0; }
bool IsKRaidMember(const NelDeviceInfo* dev) { return dev && dev->dwConfigured != 0 && dev->dwVersion3 == 0; }
bool IsMirelMember(const NelDeviceInfo* dev) { return dev && dev->dwConfigured != 0 && dev->dwVersion3 != 0; }
// Free disks also come as array records, told apart only by this RAID type.
bool IsFreeDiskRecord(const NelArrayInfo* arr) { return arr && arr->byRaidType == NEL_RAID_FREE_DISK; }

// A record's text field may fill its whole width without a closing zero, so the length is searched
// only up to the width.
std::string FieldText(const char* field, std::size_t width)
{
    return std::string(field, strnlen(field, width));
}

// --- names and positions ---

void FormatDiskName(std::string_view model, std::string_view serial, std::string& out)
{
    out.clear();
    // The blank between the parts is added even if one of them is empty, so a disk without a
    // serial ends in a space. Neither view may point into out, which is cleared before they are
    // read.
    out.append(TrimBlanks(model)).append(" ").append(TrimBlanks(serial));
}

void FormatDiskNameOf(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (!dev)
        return;
    // The two temporary strings live until the call returns, which is long enough for the views
    // made from them.
    FormatDiskName(FieldText(dev->szModel, sizeof dev->szModel), FieldText(dev->szSerial, sizeof dev->szSerial), out);
}

void GetDiskPositionText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (dev)
        out = PositionText(dev->byCtrlIndex, dev->byChannelId, dev->dwMaster != 0, dev->byHub, dev->byHubPort);
}

void GetLayoutPositionText(const PdLayoutInfo* info, std::string& out)
{
    out.clear();
    if (info)
        out = PositionText(info->wController, info->byChannel, info->dwMaster != 0, info->byHub, info->byHubPort);
}

void GetHubTypeText(const NelDeviceHubInfo* hub, std::string& out)
{
    out.clear();
    if (hub)
        out = T(HubKeyByType(hub->byHubType));
}

void GetHubPositionText(const NelDeviceHubInfo* hub, std::string& out)
{
    out.clear();
    if (!hub)
        return;
    // Names the place of the hub itself, so unlike a disk's position it has no port.
    out = T("IDS_CONTROLLER") + FillText(" %d, ", {hub->byCtrlIndex}) + T("IDS_CHANNEL")
          + FillText(" %d, %s", {hub->byChannel, T(hub->byOnMaster ? "IDS_MASTER" : "IDS_SLAVE")});
}

void GetCableTypeText(const NelChannelInfo* channel, std::string& out)
{
    out.clear();
    if (!channel)
        return;
    switch (channel->byCableType) {
    case 0: out = T("IDS_40_PINS"); break;
    case 1: out = T("IDS_80_PINS"); break;
    case 2: out = T("IDS_SATA"); break;
    case 3: out = T("IDS_QUORVID"); break;
    default: out = T("IDS_UNKNOWN"); break;
    }
}

// --- disks ---

void GetDiskFormatText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (!dev)
        return;
    out = T(IsNonRaidDisk(dev) ? "IDS_NON_RAID" : IsKRaidMember(dev) ? "IDS_KRAID" : "IDS_MIREL");
}

void GetStatusWordText(std::uint16_t status, bool replacing, std::string& out)
{
    out.clear();
    // The replacing mark counts only while no status bit is set; with any bit set the bits alone
    // decide.
    if (status == 0) {
        out = T(replacing ? "IDS_REPLACING" : "IDS_NORMAL");
        return;
    }
    // Unplugged and failed each stand alone, in this order, and hide the rest. The bits below can
    // occur together: at risk plus need sync gives both texts with a comma between them.
    if (status & kPdUnplugged) {
        out = T("IDS_UNPLUGGED");
        return;
    }
    if (status & kPdFailed) {
        out = T("IDS_FAILED");
        return;
    }
    std::vector<std::string> parts;
    if (status & kPdAtRisk)
        parts.push_back(T("IDS_RISK_OF_DATA_LOSS"));
    if (status & kPdNeedReboot)
        parts.push_back(T("IDS_NEED_SYSTEM_REBOOT"));
    if (status & kPdNeedSync)
        parts.push_back(T("IDS_NEED_BE_SYNCHRONIZED"));
    if (status & kPdRaw)
        parts.push_back(T("IDS_RAW"));
    out = Join(parts, ", ");
}

void GetDiskStatusText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (dev)
        GetStatusWordText(dev->wFlags, dev->dwReplacing != 0, out);
}

void GetDeviceTypeTextByCode(int type, std::string& out)
{
    static const char* const keys[] = {"IDS_ATA_DEVICE", "IDS_ATAPI_DEVICE", "IDS_SATA",
                                       "IDS_USB_DEVICE", "IDS_1394_DEVICE", "IDS_RAID_DEVICE"};
    // The range test keeps the index inside the six keys; any other code gets the unknown text.
    out = T(type >= 0 && type <= 5 ? keys[type] : "IDS_UNKNOWN_DEVICE_TYPE");
}

void GetDeviceTypeText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (dev)
        GetDeviceTypeTextByCode(dev->byNotRaidDisk, out);
}

void GetDiskCapacityText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (dev)
        out = SizeMbText(dev->dw64Capacity);
}

void GetDiskRealCapacityText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    // Reads the second capacity field, not the one GetDiskCapacityText shows, and ends with a
    // space.
    if (dev)
        out = SizeMbText(dev->dw64CapacityAgain) + " ";
}

void GetSystemDiskText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    // Only the value 2 counts as yes; 1 gives no, just like 0.
    if (dev)
        out = T(dev->bySystemDisk == 2 ? "IDS_YES" : "IDS_NO");
}

// Lists every mode from 0 up to the highest: 2 gives the mode 0 text followed by ", 1, 2", and 0
// gives the mode 0 text alone. The value 255 stands for no support.
void FormatModeList(std::uint8_t highest, std::string& out)
{
    out.clear();
    if (highest == 255) {
        out = T("IDS_UNSUPPORTED");
        return;
    }
    out = T("IDS_MODE0");
    for (int m = 1; m <= highest; ++m)
        out += FillText(", %d", {m});
}

void GetPioModesText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (dev)
        FormatModeList(dev->byModes[kModeHighestPio], out);
}

void GetMwDmaModesText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (dev)
        FormatModeList(dev->byModes[kModeHighestMwDma], out);
}

void GetUdmaModesText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (dev)
        FormatModeList(dev->byModes[kModeHighestUdma], out);
}

void GetTransferModeText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (!dev)
        return;
    std::uint8_t mode = dev->byModes[kModeCurrent];
    const char* key;
    // The top three bits choose the family and the low five are the mode number: 0x45 gives 2 and
    // 5, Ultra DMA mode 5. Families 3 to 7 are shown as unknown, still with their number.
    switch (mode >> 5) {
    case 0: key = "IDS_PIO_MODE"; break;
    case 1: key = "IDS_MULTIWORD_DMA_MODE"; break;
    case 2: key = "IDS_ULTRA_DMA_MODE"; break;
    default: key = "IDS_UNKNOWN_TRANSFER_MODE"; break;
    }
    out = FillText("%s %d", {T(key), mode & 0x1F});
}

void GetNcqText(const NelDeviceInfo* dev, std::string& out)
{
    out.clear();
    if (!dev)
        return;
    // The first field tells whether the disk supports NCQ at all; only then does the second one
    // choose between enabled and disabled.
    if (dev->dwDriver216 == 0)
        out = T("IDS_NCQ_NOT_SUPPORT");
    else
        out = T(dev->byDriver217 ? "IDS_NCQ_SUPPORT_ENABLE" : "IDS_NCQ_SUPPORT_DISABLE");
}

// Begins with the array's name and adds the role that the position has in this RAID type. RAID 6,
// simple and unknown types show no position.
void FormatMemberRole(int raidType, int memberPos, std::string_view arrayName, std::string& out)
{
    out = T("IDS_ARRAY") + FillText(" %s ", {arrayName});
    switch (raidType) {
    case NEL_RAID_STRIPE:
        out += T("IDS_RAID_0_STRIPE_DISK") + FillText(" %d", {memberPos});
        break;
    case NEL_RAID_MIRROR:
        // In a mirror the position is the role itself: 0 source, 1 mirror, 2 spare; a higher one
        // is unknown.
        out += T(memberPos == 0   ? "IDS_RAID_1_SOURCE_DISK"
                 : memberPos == 1 ? "IDS_RAID_1_MIRROR_DISK"
                 : memberPos == 2 ? "IDS_RAID_1_SPARE_DISK"
                                  : "IDS_UNKNOWN_ARRAY_DISK_TYPE");
        break;
    case NEL_RAID_RAID5:
        out += T("IDS_RAID_5_STRIPE_DISK") + FillText(" %d", {memberPos});
        break;
    case kRaidType6:
        out += T("IDS_RAID_6");
        break;
    case NEL_RAID_SPAN:
        out += T("IDS_SPAN_SPAN_DISK") + FillText(" %d", {memberPos});
        break;
    case NEL_RAID_RAID01: {
        // Positions from 8 on belong to the mirror side and are counted from 0 again: position 9
        // is stripe disk 1 of the mirror.
        bool mirror = memberPos >= 8;
        out += T("IDS_RAID_0_1") + FillText(", %s ", {T(mirror ? "IDS_S_MIRROR" : "IDS_S_SOURCE")})
               + T("IDS_STRIPE_DISK") + FillText(" %d", {mirror ? memberPos - 8 : memberPos});
        break;
    }
    case kRaidTypeSimple:
        out += T("IDS_SIMPLE_RAID");
        break;
    default:
        out += T("IDS_UNKNOWN_ARRAY_TYPE");
        break;
    }
}

// Only a KRAID member gets a role from the disk record, where w255a is its position. For a Mirel
// member the text stays empty; GetVdRoleText gives the role of each virtual disk.
void GetDiskRoleText(const NelDeviceInfo* dev, const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (!dev)
        return;
    if (IsKRaidMember(dev)) {
        if (arr)
            FormatMemberRole(arr->byRaidType, dev->w255a, ArrayName(arr), out);
        else
            out = T("IDS_UNKNOWN");
    } else if (IsMirelMember(dev)) {
        // shown per virtual device
    } else if (IsNonRaidDisk(dev)) {
        out = T("IDS_NOT_IN_ANY_DISK_ARRAY");
    } else {
        out = T("IDS_UNKNOWN");
    }
}

void GetVdRoleText(const NelVdInfo* vd, const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (!vd || !arr)
        return;
    // The counterpart of GetDiskRoleText for the other format: the position comes from the virtual
    // disk, and an array of another format gives the unknown text.
    if (arr->byVersion3 == kArrayFormatMirel)
        FormatMemberRole(arr->byRaidType, vd->wMemberPos, ArrayName(arr), out);
    else
        out = T("IDS_UNKNOWN");
}

// Gives 1 when the service answered, even if it named no partition, and 0 otherwise. In both cases
// out ends up with some text.
int GetPartitionText(const NelDeviceInfo* dev, const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    int ok = 0;
    NelPartitionInfo info;
    std::memset(&info, 0, sizeof info);
    // With neither a disk nor an array no query is made, and this value leads to the unknown text.
    // If both are given the disk is used.
    int rc = -1;
    if (dev)
        rc = Qx().qx_get_partition_info(0, static_cast<int>(dev->dwSlot), dev->wMagic, &info);
    else if (arr)
        rc = Qx().qx_get_partition_info(1, static_cast<int>(arr->dwSlot), arr->wMagic, &info);
    if (rc == 0) {
        ok = 1;
        // The count comes from the service: never read past the entries.
        std::uint32_t n = std::min<std::uint32_t>(info.dwCount, 26);
        std::vector<std::string> names;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string name = FieldText(reinterpret_cast<const char*>(info.drives[i]), sizeof info.drives[i]);
            // Unnamed entries are skipped, or the joined list would show commas with nothing
            // between them.
            if (!name.empty())
                names.push_back(name);
        }
        out = Join(names, ", ");
    }
    // The pane is filled by every refresh, and a task ending in between
    // renews the array's magic number: a failed read is shown as an unknown
    // partition in the pane, never as a box the user did not ask for.
    if (out.empty())
        out = T("IDS_UNKNOWN_PARTITION");
    return ok;
}

// --- arrays ---

void GetRaidTypeText(int raidType, std::string& out)
{
    // Each branch sets out, so it needs no clearing first. An unexpected type is also written to
    // the trace.
    switch (raidType) {
    case NEL_RAID_STRIPE: out = T("IDS_RAID0_STRIPING"); break;
    case NEL_RAID_MIRROR: out = T("IDS_RAID1_MIRRORING"); break;
    case NEL_RAID_RAID5: out = T("IDS_RAID_5"); break;
    case kRaidType6: out = T("IDS_RAID_6"); break;
    case NEL_RAID_SPAN: out = T("IDS_SPAN_JBOD"); break;
    case NEL_RAID_RAID01: out = T("IDS_RAID01_STRIPING_MIRRORING"); break;
    case kRaidTypeSimple: out = T("IDS_SIMPLE_RAID"); break;
    default:
        Trace(FillText("!!! CRightView::ShowArrayInfo: Unexpected raid type 0x%x\n", {raidType}));
        out = T("IDS_UNEXPECTED_RAID_TYPE");
        break;
    }
}

void GetArrayTypeText(const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (arr)
        GetRaidTypeText(arr->byRaidType, out);
}

void GetArrayFormatText(const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (!arr)
        return;
    out = T(arr->byVersion3 == 0 ? "IDS_KRAID"
            : arr->byVersion3 == kArrayFormatMirel ? "IDS_MIREL"
                                                   : "IDS_UNKNOWN_ARRAY_TYPE");
}

void GetArrayNameText(const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (arr)
        out = ArrayName(arr);
}

void GetMemberCountText(const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (arr)
        out = FillText("%d", {arr->byMemberCount});
}

void GetArrayCapacityText(const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (!arr)
        return;
    // A capacity of 0 is shown as unknown, not as a size of zero.
    if (arr->dw64Capacity == 0)
        out = T("IDS_UNKNOWN");
    else
        out = SizeMbText(arr->dw64Capacity);
}

void GetContainsOsText(const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (arr)
        out = T(arr->bySystem == 2 ? "IDS_YES" : "IDS_NO");
}

void GetAccessOptimizedText(const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (arr)
        out = T(arr->dwRaid5Layout ? "IDS_YES" : "IDS_NO");
}

void GetArrayStatusText(const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (!arr)
        return;
    // Short names for the flags, the replacement mark, the pending migration and the running task.
    // In the task, bit 0x1 is read as a sync and bit 0x2 as a migration.
    const std::uint32_t F = arr->wFlags, R = arr->dwInReplacePair, M = arr->dwMigrationPending,
                        T_ = arr->dwRunningTask;
    // Being in a replacement outranks everything else, a broken array included. Either task bit
    // makes the text say that it is running.
    if (R) {
        out = T((T_ & 0x3) ? "IDS_REPLACING" : "IDS_ARRAY_IN_REPLACEMENT");
        return;
    }
    if (F == 0 && M == 0) {
        out = T("IDS_NORMAL");
        return;
    }
    if (F & NEL_RA_BROKEN) {
        out = T("IDS_BROKEN");
        return;
    }
    std::vector<std::string> parts;
    if (F & NEL_RA_NEED_RESTART)
        parts.push_back(T("IDS_NEED_SYSTEM_REBOOT"));
    // The same flag gives two texts: with the sync bit set in the running task the array is
    // syncing, without it the sync is still needed.
    if (F & NEL_RA_NEED_SYNC)
        parts.push_back(T((T_ & 0x1) ? "IDS_SYNCING" : "IDS_NEED_BE_SYNCHRONIZED"));
    if (F & NEL_RA_MEMBER_STATE2)
        parts.push_back(T("IDS_WARINING"));
    const std::uint8_t type = arr->byRaidType;
    // Only these four types can show a migration; for a mirror the pending mark adds no text.
    bool migrates = type == NEL_RAID_STRIPE || type == NEL_RAID_RAID5 || type == NEL_RAID_SPAN
                    || type == NEL_RAID_RAID01;
    if (migrates && M)
        parts.push_back(T((T_ & 0x2) ? "IDS_MIGRATING" : "IDS_NEED_TO_MIGRATE"));
    out = Join(parts, ", ");
}

// --- sizes ---

void FormatThousands(std::uint32_t value, std::string& out) { out = Thousands(value); }
void FormatThousands64(std::uint64_t value, std::string& out) { out = Thousands(value); }

void GetSizeText(std::uint64_t sectors, std::string& out)
{
    // Like GetSizeMbText, but with a space at the end, which the reports take over.
    out = SizeMbText(sectors) + " ";
}

void GetSizeMbText(std::uint64_t sectors, std::string& out) { out = SizeMbText(sectors); }

void GetVdSizeText(const NelVdInfo* vd, std::string& out)
{
    out.clear();
    if (vd)
        GetSizeText(vd->dw64Size, out);
}

namespace {

std::uint64_t TotalFree(const PdLayoutInfo* info)
{
    std::uint64_t total = 0;
    // Keeps the loop inside the segment table when the record claims more entries than the table
    // has.
    std::uint32_t n = std::min<std::uint32_t>(info->dwFreeCount, kPdMaxFree);
    // Both ends belong to the segment: 100 to 199 counts 100 sectors. A segment whose end is
    // before its start is skipped, since the unsigned difference would wrap to a huge number.
    for (std::uint32_t i = 0; i < n; ++i)
        if (info->FreeSeg[i].dw64End >= info->FreeSeg[i].dw64Start)
            total += info->FreeSeg[i].dw64End - info->FreeSeg[i].dw64Start + 1;
    return total;
}

std::string ReportLine(const char* key, const std::string& value)
{
    return "   " + T(key) + ": " + value;
}

// A block's title ends with a colon like its neighbours', whether or not
// the language text has one.
std::string Block(const char* key, const std::string& value)
{
    std::string title = T(key);
    // The empty test has to come first, because back() needs at least one character.
    if (title.empty() || title.back() != ':')
        title += ':';
    return title + "   " + value + " ";
}

} // namespace

void GetTotalFreeSpaceText(const PdLayoutInfo* info, std::string& out)
{
    out.clear();
    if (info)
        GetSizeText(TotalFree(info), out);
}

// --- reports ---

void FormatDiskReport(const PdLayoutInfo* info, std::string& out)
{
    out.clear();
    if (!info)
        return;
    std::string capacity, position, total, maxFree, type;
    GetSizeText(info->dw64Capacity, capacity);
    GetLayoutPositionText(info, position);
    GetTotalFreeSpaceText(info, total);
    GetSizeText(info->dw64MaxFree, maxFree);
    GetDeviceTypeTextByCode(info->byDevType, type);
    std::vector<std::string> lines = {
        ReportLine("IDS_CAPACITY", capacity),
        ReportLine("IDS_PHYSICAL_POSITION", position),
        ReportLine("IDS_TOTAL_FREE_SPACE", total),
        ReportLine("IDS_MAX_FREE_SPACE", maxFree),
        ReportLine("IDS_B_SYSTEM_DISK", T(info->bySystemDisk ? "IDS_YES" : "IDS_NO")),
        ReportLine("IDS_GENERAL_CONFIG", type),
    };
    // Begins with a line break and ends without one, unlike the array report, where each line
    // carries its own.
    out = "\r\n" + Join(lines, "\r\n");
}

void FormatArrayReport(const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (!arr)
        return;
    std::string type, name, version, status, capacity, os;
    GetArrayTypeText(arr, type);
    GetArrayNameText(arr, name);
    GetArrayFormatText(arr, version);
    GetArrayStatusText(arr, status);
    GetArrayCapacityText(arr, capacity);
    GetContainsOsText(arr, os);
    out = "\r\n";
    for (const std::string& line :
         {ReportLine("IDS_ARRAY_TYPE", type), ReportLine("IDS_ARRAY_NAME", name),
          ReportLine("IDS_ARRAY_INDEX", FillText("%d", {arr->dwSlot})), ReportLine("IDS_ARRAY_VERSION", version),
          ReportLine("IDS_ARRAY_STATUS", status), ReportLine("IDS_CAPACITY", capacity),
          ReportLine("IDS_CONTAIN_OS", os), ReportLine("IDS_VD_NUMBER", FillText("%d", {arr->byMemberCount}))})
        out += line + "\r\n";
}

// The array report as a task window shows it: no status and no member count, and a blank line
// between the entries.
void FormatTaskArrayReport(const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    if (!arr)
        return;
    std::string type, name, version, capacity, os;
    GetArrayTypeText(arr, type);
    GetArrayNameText(arr, name);
    GetArrayFormatText(arr, version);
    GetArrayCapacityText(arr, capacity);
    GetContainsOsText(arr, os);
    std::vector<std::string> lines = {
        ReportLine("IDS_ARRAY_TYPE", type),
        ReportLine("IDS_ARRAY_NAME", name),
        ReportLine("IDS_ARRAY_INDEX", FillText("%d", {arr->dwSlot})),
        ReportLine("IDS_ARRAY_VERSION", version),
        ReportLine("IDS_CAPACITY", capacity),
        ReportLine("IDS_CONTAIN_OS", os),
    };
    out = "\r\n" + Join(lines, "\r\n\r\n");
}

void FormatSyncArrayReport(const NelArrayInfo* arr, std::string& out) { FormatTaskArrayReport(arr, out); }

void FormatMirrorSyncReport(const NelDeviceInfo* source, const NelDeviceInfo* mirror,
                            const NelArrayInfo* arr, std::string& out)
{
    out.clear();
    std::string sourcePos, mirrorPos, capacity;
    GetDiskPositionText(source, sourcePos);
    GetDiskPositionText(mirror, mirrorPos);
    // Without an array the capacity block is still printed, with an empty value.
    if (arr)
        GetSizeText(arr->dw64Capacity, capacity);
    // Only direction 2 turns the arrow round. Direction 0, where neither side is marked or a disk
    // is missing, reads as source to mirror, the same as 1.
    const char* direction =
        GetMirrorSyncDirection(source, mirror) == 2 ? "IDS_MIRROR_TO_SOURCE" : "IDS_SOURCE_TO_MIRROR";
    out = "\r\n" + Block("IDS_SOURCE_DISK_LOCATION", sourcePos) + "\r\n\r\n"
          + Block("IDS_MIRROR_DISK_LOCATION", mirrorPos) + "\r\n\r\n" + Block("IDS_CAPACITY", capacity)
          + "\r\n\r\n" + Block("IDS_COPY_DIRECTION", T(direction)) + "\r\n\r\n\r\n";
}

void FormatReplaceReport(const NelDeviceInfo* source, const NelDeviceInfo* target, std::string& out)
{
    out.clear();
    std::string sourcePos, targetPos, capacity;
    GetDiskPositionText(source, sourcePos);
    GetDiskPositionText(target, targetPos);
    // The size shown is the source disk's. The direction is fixed as well, because a replacement
    // copies from the source to the target.
    GetDiskRealCapacityText(source, capacity);
    out = "\r\n" + Block("IDS_SOURCE_HDD_LOCATION", sourcePos) + "\r\n\r\n"
          + Block("IDS_TARGET_HDD_LOCATION", targetPos) + "\r\n\r\n" + Block("IDS_REAL_CAPACITY", capacity)
          + "\r\n\r\n" + Block("IDS_COPY_DIRECTION", T("IDS_SOURCE_TO_TARGET")) + "\r\n\r\n\r\n";
}

namespace {

// The side marked as needing a sync is the one written to: 2 copies from mirror to source, 1 from
// source to mirror, and 0 means neither is marked. With both marked the source's mark wins and
// gives 2.
int SyncDirection(std::uint16_t source, std::uint16_t mirror)
{
    if (source & kPdNeedSync)
        return 2;
    return (mirror & kPdNeedSync) ? 1 : 0;
}

} // namespace

int GetMirrorSyncDirection(const NelDeviceInfo* source, const NelDeviceInfo* mirror)
{
    if (!source || !mirror)
        return 0;
    return SyncDirection(source->wFlags, mirror->wFlags);
}

// The same rule as for two disks, but on the member states in the map. The range test guards the
// index, and a position outside it counts as nothing to sync.
int GetMemberSyncDirection(const ArrayMemberMap* map, int source, int mirror)
{
    if (!map || source < 0 || source >= kMaxMemberPos || mirror < 0 || mirror >= kMaxMemberPos)
        return 0;
    return SyncDirection(map->VdInfo[source].wMemberState, map->VdInfo[mirror].wMemberState);
}

// --- RAID 0+1 helpers and IDE mode ---

int GetRaid01MemberNumber(const NelVdInfo* vd, const NelArrayInfo* arr)
{
    if (!vd || !arr)
        return -1;
    // The first two positions of each side, so the result runs from 0 to 3: positions 0 and 1 keep
    // their number, 8 becomes 2 and 9 becomes 3.
    static const std::uint8_t positions[] = {0, 1, 8, 9};
    for (std::uint8_t pos : positions) {
        NelVdInfo other;
        std::memset(&other, 0, sizeof other);
        // A position the array does not have simply fails: that is no error here.
        if (Qx().qx_get_vd_info_by_array_pos(static_cast<int>(arr->dwSlot), pos, &other) != 0)
            continue;
        // The virtual disk is recognised by its slot; if none of the four positions holds it, the
        // result is -1.
        if (other.dwVdSlot == vd->dwVdSlot)
            return pos < 8 ? pos : pos - 8 + 2;
    }
    return -1;
}

// Bit i stands for the pair of positions i and i + 8. With four members of which only position 9
// needs a sync, pair 1 is marked and the mask is 0x2.
std::uint16_t GetRaid01SyncPairMask(const ArrayMemberMap* map, const NelArrayInfo* arr)
{
    if (!map || !arr)
        return 0;
    std::uint16_t mask = 0;
    // Half the members are pairs. The limit of 8 keeps i + 8 at 15 or below, within sixteen
    // positions.
    int pairs = std::min<int>(arr->byMemberCount / 2, 8);
    for (int i = 0; i < pairs; ++i) {
        // Both halves have to be present, as a copy needs one to read and one to write.
        if ((map->wAbsentMask >> i) & 1 || (map->wAbsentMask >> (i + 8)) & 1)
            continue;
        if (GetMemberSyncDirection(map, i, i + 8) == 0)
            continue;
        std::uint16_t a = map->VdInfo[i].wMemberState, b = map->VdInfo[i + 8].wMemberState;
        // One failed or reboot-pending half is enough to leave the pair out, even if it needs a
        // sync.
        if ((a | b) & (kPdFailed | kPdNeedReboot))
            continue;
        mask |= static_cast<std::uint16_t>(1u << i);
    }
    return mask;
}

// True when no controller that could be read has a chip number outside the list. No controllers at
// all therefore also gives true, while a failed count gives false.
bool BeIDEmode()
{
    int count = 0;
    int rc = Qx().qx_get_controller_num(&count);
    if (rc != 0) {
        ShowRaidLibError(rc);
        return false;
    }
    for (int c = 0; c < count; ++c) {
        NelControllerInfo info;
        std::memset(&info, 0, sizeof info);
        rc = Qx().qx_get_controller_info(c, &info);
        if (rc != 0) {
            ShowRaidLibError(rc);
            // A controller that cannot be read is shown in the error box and then has no say in
            // the result.
            continue;
        }
        if (std::find(std::begin(kIdeModeChipIds), std::end(kIdeModeChipIds), info.dwCtrlNumber)
            != std::end(kIdeModeChipIds))
            continue;
        // One controller with another chip number settles the answer, so the rest are not asked.
        return false;
    }
    return true;
}

} // namespace zukagui
