/*
 * Builds the feature and value rows for the selected node of the controller tree or the array
 * tree. ViewOfCtrlItem and ViewOfArrayItem choose the pane function by the node's kind, hand it
 * pointers to the records and add the layout for the disk space bar where one applies. The pane
 * functions keep no state; Rows looks up each label by key and appends it, so the order of the
 * calls is the order of the rows. A missing main record gives a title without rows.
 */
#include "InfoPanes.h"

#include "Common.h"
#include "DiskText.h"
#include "TextFormat.h"
#include "Trace.h"

namespace zukagui {

namespace {

std::string T(const char* key) { return ReadIniStringKey(key); }

// Holds a reference to the pane it fills, so it must not outlive that pane. AddText serves the
// formatters that write into a string argument: it hands them an empty string and adds what they
// leave in it, even when that is nothing.
class Rows {
public:
    explicit Rows(InfoPane& pane) : m_pane(pane) {}
    void Add(const char* key, std::string value) { m_pane.rows.emplace_back(T(key), std::move(value)); }
    template <typename F>
    void AddText(const char* key, F&& format)
    {
        std::string v;
        format(v);
        Add(key, std::move(v));
    }

private:
    InfoPane& m_pane;
};

std::string Number(std::int64_t v) { return FillText("%d", {v}); }

// Only blanks at the ends go; those inside a model name stay. A field of nothing but blanks gives
// an empty value, and the early return keeps npos out of substr.
std::string Trimmed(const char* field, std::size_t width)
{
    std::string s = FieldText(field, width);
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// A port with a hub shows the hub's type, or the not-exist text when no type comes back. A port
// that is neither a hub nor a disk also reads as not existing.
std::string PortText(std::uint8_t kind, const NelDeviceHubInfo* hub)
{
    if (kind == kPortHub) {
        std::string t;
        GetHubTypeText(hub, t);
        return t.empty() ? T("IDS_NOT_EXIST") : t;
    }
    return T(kind == kPortDisk ? "IDS_YES" : "IDS_NOT_EXIST");
}

std::string StripeSize(const NelArrayInfo& arr) { return FillText("%dK", {arr.dwBlockSizeKiB}); }

} // namespace

InfoPane ControllerPane(const NelControllerInfo* ctrl)
{
    InfoPane pane{T("IDS_CTRLER_FEATURES"), {}};
    if (!ctrl) {
        Trace("Controller not exist.\n");
        return pane;
    }
    Rows r(pane);
    r.Add("IDS_CHIP_NAME", FieldText(ctrl->szChipName, sizeof ctrl->szChipName));
    r.Add("IDS_MANUFACTORY", FieldText(ctrl->szVendorName, sizeof ctrl->szVendorName));
    r.AddText("IDS_SUPPORTED_PIO_MODE", [&](std::string& v) { FormatModeList(ctrl->byPioMode, v); });
    r.AddText("IDS_SUPPORTED_MULTIWORD_DMA", [&](std::string& v) { FormatModeList(ctrl->byMdmaMode, v); });
    r.AddText("IDS_SUPPORTED_ULTRA_DMA", [&](std::string& v) { FormatModeList(ctrl->byUdmaMode, v); });
    r.Add("IDS_CHANNEL_NUMBER", Number(ctrl->byChannelCount));
    return pane;
}

InfoPane ChannelPane(const NelChannelInfo* ch, const NelDeviceHubInfo* masterHub, const NelDeviceHubInfo* slaveHub)
{
    InfoPane pane{T("IDS_CHANNEL_FEATURES"), {}};
    if (!ch) {
        Trace("Channel not exist.\n");
        return pane;
    }
    Rows r(pane);
    r.Add("IDS_MASTER_DEVICE", PortText(ch->byMasterPort, masterHub));
    // The slave row is left out altogether on a channel without a slave, while the master row is
    // there even when its port is empty.
    if (ch->dwHasSlave)
        r.Add("IDS_SLAVE_DEVICE", PortText(ch->bySlavePort, slaveHub));
    // Copied out first: the record is packed, its fields cannot be bound by reference.
    const std::uint32_t io = ch->dwIoBase, control = ch->dwControlBase, busMaster = ch->dwBusMasterBase;
    const std::pair<const char*, std::uint32_t> bases[] = {
        {"IDS_IO_BASE", io},
        {"IDS_CONTROL_BASE", control},
        {"IDS_BUSMASTER_BASE", busMaster},
    };
    for (const auto& [key, base] : bases)
        if (base)
            r.Add(key, FillText("0x%X", {base}));
    // Only when all three bases are zero is the channel taken as memory mapped; one address row is
    // enough to leave this row out.
    if (!ch->dwIoBase && !ch->dwControlBase && !ch->dwBusMasterBase)
        r.Add("IDS_IO_MODE", T("IDS_MEMORY_MAPPED"));
    r.AddText("IDS_CABLE_TYPE", [&](std::string& v) { GetCableTypeText(ch, v); });
    return pane;
}

InfoPane HubPane(const NelDeviceHubInfo* hub)
{
    InfoPane pane{T("IDS_DEVICE_HUB_FEATURES"), {}};
    if (!hub) {
        Trace("Device Hub not exist.\n");
        return pane;
    }
    Rows r(pane);
    r.AddText("IDS_DEV_HUB_POS", [&](std::string& v) { GetHubPositionText(hub, v); });
    r.AddText("IDS_DEV_HUB_TYPE", [&](std::string& v) { GetHubTypeText(hub, v); });
    r.Add("IDS_VALID_DEV_NUM", Number(hub->sDeviceCount));
    r.Add("IDS_DEV_ID", Number(hub->dwDeviceId));
    r.Add("IDS_REVISION_INFO", Number(hub->dwRevision));
    r.Add("IDS_MAXMUM_VALID_DEVICE_NUMBER", Number(hub->byMaxDevices));
    return pane;
}

// The rows depend on the device: ATAPI devices get no geometry, capacity, array version or
// partition rows, and SATA devices get no multiword or Ultra DMA rows. With arr left null, as for
// the controller tree, role and stripe size are not shown.
InfoPane DiskPane(const NelDeviceInfo* dev, const NelArrayInfo* arr)
{
    InfoPane pane{T("IDS_DEVICE_FEATURES"), {}};
    if (!dev)
        return pane;
    Rows r(pane);
    const bool atapi = IsAtapiDevice(dev);
    r.AddText("IDS_PHYSICAL_POSITION", [&](std::string& v) { GetDiskPositionText(dev, v); });
    if (!atapi)
        r.AddText("IDS_ARRAY_VERSION", [&](std::string& v) { GetDiskFormatText(dev, v); });
    // The role is shown only for a disk that is not a Mirel member; the stripe size further needs
    // a KRaid member in an array of type stripe or RAID01.
    if (arr && !IsMirelMember(dev)) {
        r.AddText("IDS_ARRAY_POSITION", [&](std::string& v) { GetDiskRoleText(dev, arr, v); });
        if (IsKRaidMember(dev) && (arr->byRaidType == NEL_RAID_STRIPE || arr->byRaidType == NEL_RAID_RAID01))
            r.Add("IDS_STRIPE_SIZE", StripeSize(*arr));
    }
    r.AddText("IDS_DEVICE_STATUS", [&](std::string& v) { GetDiskStatusText(dev, v); });
    r.AddText("IDS_GENERAL_CONFIG", [&](std::string& v) { GetDeviceTypeText(dev, v); });
    r.Add("IDS_SERIAL_NUMBER", Trimmed(dev->szSerial, sizeof dev->szSerial));
    r.Add("IDS_FIRMWARE_REVISION", Trimmed(dev->szFirmware, sizeof dev->szFirmware));
    r.Add("IDS_MODEL_NAME", Trimmed(dev->szModel, sizeof dev->szModel));
    if (!atapi) {
        r.Add("IDS_CYCLINDER_NUMBER", Number(dev->dwCylinders));
        r.Add("IDS_HEADER_NUMBER", Number(dev->dwHeads));
        r.Add("IDS_SECTOR_NUMBER_PER_TRACK", Number(dev->dwSectorsPerTrack));
        r.AddText("IDS_CAPACITY", [&](std::string& v) { GetDiskCapacityText(dev, v); });
        if (dev->dwConfigured)
            r.AddText("IDS_REAL_CAPACITY", [&](std::string& v) { GetDiskRealCapacityText(dev, v); });
    }
    r.AddText("IDS_SUPPORTED_PIO_MODE", [&](std::string& v) { GetPioModesText(dev, v); });
    if (!IsSataDevice(dev)) {
        r.AddText("IDS_SUPPORTED_MULTIWORD_DMA", [&](std::string& v) { GetMwDmaModesText(dev, v); });
        r.AddText("IDS_SUPPORTED_ULTRA_DMA", [&](std::string& v) { GetUdmaModesText(dev, v); });
    }
    r.AddText("IDS_CURRENT_TRANSFER_MODE", [&](std::string& v) { GetTransferModeText(dev, v); });
    if (!atapi) {
        r.AddText("IDS_B_SYSTEM_DISK", [&](std::string& v) { GetSystemDiskText(dev, v); });
        r.AddText("IDS_PARTITION_INFO", [&](std::string& v) { GetPartitionText(dev, nullptr, v); });
        r.AddText("IDS_NCQ_CAP", [&](std::string& v) { GetNcqText(dev, v); });
    }
    return pane;
}

// Needs both the member's record and the disk's layout; with either missing only the title comes
// back. The array record may be null.
InfoPane VdPane(const NelVdInfo* vd, const NelDeviceInfo* dev, const NelArrayInfo* arr, const PdLayoutInfo* layout)
{
    InfoPane pane{T("IDS_VD_FEATURES"), {}};
    if (!vd || !layout) {
        Trace("VD not exist.\n");
        return pane;
    }
    Rows r(pane);
    std::string position, name;
    GetLayoutPositionText(layout, position);
    FormatDiskNameOf(dev, name);
    r.Add("IDS_PHYSICAL_POSITION", position + ", " + name);
    r.AddText("IDS_VD_STATUS", [&](std::string& v) { GetDiskStatusText(dev, v); });
    r.Add("IDS_PD_INDEX", Number(vd->dwDiskSlot));
    r.Add("IDS_VD_INDEX_ON_PD", Number(vd->dwIndexOnDisk));
    r.Add("IDS_VD_INDEX_IN_SYS", Number(vd->dwVdSlot));
    r.AddText("IDS_START_POSITION", [&](std::string& v) { GetSizeMbText(vd->dw64Start, v); });
    // A free-disk record in arr stands for no array, so it is treated like a null pointer here.
    if (arr && !IsFreeDiskRecord(arr))
        r.AddText("IDS_ARRAY_POSITION", [&](std::string& v) { GetVdRoleText(vd, arr, v); });
    else
        r.Add("IDS_ARRAY_POSITION", T("IDS_NOT_IN_ANY_DISK_ARRAY"));
    r.AddText("IDS_CAPACITY", [&](std::string& v) { GetVdSizeText(vd, v); });
    return pane;
}

InfoPane ArrayPane(const NelArrayInfo* arr)
{
    InfoPane pane{T("IDS_ARRAY_FEATURES"), {}};
    // An unconfigured disk also carries an array record, so the free-disk test keeps it from being
    // described as an array.
    if (!arr || IsFreeDiskRecord(arr))
        return pane;
    Rows r(pane);
    r.AddText("IDS_ARRAY_TYPE", [&](std::string& v) { GetArrayTypeText(arr, v); });
    r.AddText("IDS_ARRAY_NAME", [&](std::string& v) { GetArrayNameText(arr, v); });
    r.AddText("IDS_CAPACITY", [&](std::string& v) { GetArrayCapacityText(arr, v); });
    r.AddText("IDS_DISK_NUMBER", [&](std::string& v) { GetMemberCountText(arr, v); });
    if (arr->byRaidType == NEL_RAID_STRIPE || arr->byRaidType == NEL_RAID_RAID01)
        r.Add("IDS_STRIPE_SIZE", StripeSize(*arr));
    if (arr->byRaidType == NEL_RAID_RAID5)
        r.AddText("IDS_ACCESS_OPTIMIZED", [&](std::string& v) { GetAccessOptimizedText(arr, v); });
    r.AddText("IDS_ARRAY_STATUS", [&](std::string& v) { GetArrayStatusText(arr, v); });
    r.AddText("IDS_ARRAY_VERSION", [&](std::string& v) { GetArrayFormatText(arr, v); });
    r.AddText("IDS_CONTAIN_OS", [&](std::string& v) { GetContainsOsText(arr, v); });
    r.AddText("IDS_PARTITION_INFO", [&](std::string& v) { GetPartitionText(nullptr, arr, v); });
    return pane;
}

ItemView ViewOfCtrlItem(const CtrlTreeItem& item)
{
    ItemView view;
    switch (item.byKind) {
    case kCtrlKindController:
        // Each record of the item is an optional; an empty one is passed on as a null pointer,
        // which the pane functions test for.
        view.pane = ControllerPane(item.controller ? &*item.controller : nullptr);
        break;
    case kCtrlKindChannel:
        view.pane = ChannelPane(item.channel ? &*item.channel : nullptr, item.masterHub ? &*item.masterHub : nullptr,
                                item.slaveHub ? &*item.slaveHub : nullptr);
        break;
    case kCtrlKindHub: view.pane = HubPane(item.hub ? &*item.hub : nullptr); break;
    case kCtrlKindDisk:
        view.pane = DiskPane(item.device ? &*item.device : nullptr);
        if (item.layout && item.device) {
            // The bar gets a copy, so the tree item keeps its own layout while the total is
            // replaced with the capacity from the device record. ATAPI devices get no bar.
            PdLayoutInfo layout = *item.layout;
            layout.dw64Capacity = item.device->dw64Capacity;
            if (!IsAtapiDevice(&*item.device))
                view.bar = layout;
        }
        break;
    default: break;
    }
    return view;
}

ItemView ViewOfArrayItem(const ArrayTreeItem& item)
{
    ItemView view;
    switch (item.byNodeType) {
    case kNodeFreeDisk:
        view.pane = DiskPane(item.bHasDev ? &item.DevRec : nullptr, &item.ArrayRec);
        if (item.bHasDev && !IsAtapiDevice(&item.DevRec)) {
            // An unconfigured disk is drawn as one free extent on a nominal scale, not on its real
            // size. The extent runs from 0 to 33 short of the total: 17592186044415 - 33 =
            // 17592186044382.
            PdLayoutInfo whole{};
            whole.dw64Capacity = kFreeDiskBarTotal;
            whole.dwFreeCount = 1;
            whole.FreeSeg[0] = {item.DevRec.dwSlot, 0, kFreeDiskBarTotal - 33};
            view.bar = whole;
        }
        break;
    case kNodeArray: view.pane = ArrayPane(&item.ArrayRec); break;
    case kNodeMember: {
        // A negative index marks a member that is absent: it goes to VdPane as null and gives no
        // rows, while the bar is still set if the item has a layout.
        const bool present = item.dwIndex >= 0;
        view.pane = VdPane(present ? &item.VdRec : nullptr, item.bHasDev ? &item.DevRec : nullptr, &item.ArrayRec,
                           item.layout ? &*item.layout : nullptr);
        if (item.layout) {
            PdLayoutInfo layout = *item.layout;
            // For a stripe array the bar's total is the device's own capacity; the other types,
            // and a member without a device record, keep the total of the layout.
            if (item.ArrayRec.byRaidType == NEL_RAID_STRIPE && item.bHasDev)
                layout.dw64Capacity = item.DevRec.dw64Capacity;
            view.bar = layout;
        }
        break;
    }
    default: break; // stripe sets show nothing
    }
    return view;
}

} // namespace zukagui
