// Library state and the exported qx_ functions.
#include "NelRaidApi.h"

#include "NelDeviceManage.h"
#include "NelDriver.h"
#include "NelMutex.h"
#include "NelUiLog.h"
#include "NelWmiEventSink.h"

#include <atomic>
#include <cstring>

namespace {

// State shared by the exports. initLock serialises qx_init and qx_exit only; the other exports
// read the atomics without taking it, so they do not wait for a scan in progress.
struct LibraryState {
    NelMutex initLock;
    std::atomic<bool> initialised{false};
    std::atomic<NelDeviceManage*> manager{nullptr};
    // Set by the first qx_init whose driver-event subscription succeeded.
    std::atomic<bool> wmiReady{false};
};

// Allocated once and never freed, so a call made while the process is exiting still finds valid
// state.
LibraryState& lib()
{
    static LibraryState* s = new LibraryState;
    return *s;
}

void traceReaderTimeout() { NelUiLog(2, "Can not get lock after 5 seconds!!!\n"); }

// A reader that gives up on the model lock leaves a trace line.
__attribute__((constructor)) void installLockHook() { NelLockSetTimeoutHook(traceReaderTimeout); }

// The gate that nearly all exports pass through. It yields null until qx_init has published a
// model, and again once qx_exit has withdrawn it; callers turn null into NEL_ERR_NOT_INITIALISED
// or, for the WMI capability, into 0.
NelDeviceManage* manager() { return lib().initialised.load() ? lib().manager.load() : nullptr; }

}  // namespace

// Gives exports defined outside this file the same gate, since manager() is local to it.
NelDeviceManage* NelCurrentManager() { return manager(); }

// Builds the model under initLock, so of two simultaneous calls the second waits for the first and
// then gets NEL_ERR_ALREADY_INITIALISED if that one succeeded. After a failed scan the library
// stays uninitialised and the call may be repeated.
int qx_init()
{
    LibraryState& s = lib();
    s.initLock.lock();  // waits without limit; it cannot fail
    if (s.initialised.load()) {
        s.initLock.unlock();
        return NEL_ERR_ALREADY_INITIALISED;
    }
    // Without a controller the library answers with an empty model.
    NelDriverLowLevelInit();
    NelSeedRandom();
    // A failed subscription does not fail the initialisation; it only leaves qx_set_param_for_wmi
    // refusing calls. Once set, the flag stays set, even when the scan below fails.
    if (NelWmiEventSink::Instance().Subscribe(NelDriverDevicePath(0)) >= 0)
        s.wmiReady.store(true);
    // The scan works on an object that no other export can reach yet, so a half-filled model is
    // never visible and can simply be deleted on failure.
    auto* dm = new NelDeviceManage;
    if (!dm->InitialScan()) {
        delete dm;
        s.initLock.unlock();
        return NEL_ERR_INIT_FAILED;
    }
    // The pointer goes in before the flag: a reader that sees initialised as true then finds the
    // model already in place.
    s.manager.store(dm);
    s.initialised.store(true);
    s.initLock.unlock();
    return NEL_OK;
}

// Without a prior qx_init this does nothing harmful: the exchange yields null, and deleting null
// has no effect. wmiReady is left as it is, and a later qx_init builds a new model.
void qx_exit()
{
    LibraryState& s = lib();
    s.initLock.lock();
    NelDeviceManage* dm = s.manager.exchange(nullptr);
    s.initialised.store(false);
    delete dm;
    s.initLock.unlock();
}

// Needs an initialised library even though the numbers are constants. All three pointers are
// checked before the first write, so a refused call changes none of them.
int qx_get_version(int* major, int* minor, int* build)
{
    if (!manager())
        return NEL_ERR_NOT_INITIALISED;
    if (!major || !minor || !build)
        return NEL_ERR_INVALID_ARG;
    *major = 1;
    *minor = 0;
    *build = 0;
    return NEL_OK;
}

// Has no error code: 0 means either that the library is not initialised or that the model reports
// no such capability.
int qx_get_capability_wmi()
{
    NelDeviceManage* dm = manager();
    if (!dm)
        return 0;
    return dm->CapabilityWmi() ? 1 : 0;
}

int qx_get_controller_num(int* count)
{
    NelDeviceManage* dm = manager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (!count)
        return NEL_ERR_INVALID_ARG;
    return dm->GetControllerCount(count);
}

// The controller number is tested before the pointer, so a wrong controller together with a null
// out gives NEL_ERR_NOT_FOUND. qx_get_channel_info tests them the other way round and answers
// NEL_ERR_INVALID_ARG.
int qx_get_controller_info(int controller, NelControllerInfo* out)
{
    NelDeviceManage* dm = manager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (controller != 0)
        return NEL_ERR_NOT_FOUND;
    if (!out)
        return NEL_ERR_INVALID_ARG;
    return dm->GetControllerInfo(controller, out);
}

int qx_get_channel_info(int controller, int channel, NelChannelInfo* out)
{
    NelDeviceManage* dm = manager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (controller != 0 || channel < 0 || channel > 1)
        return NEL_ERR_NOT_FOUND;
    return dm->GetChannelInfo(controller, channel, out);
}

// Asks for the status directly instead of going through the model; the manager is consulted only
// to see that the library is initialised.
int qx_check_hotplug_byctlIndex(int controller, NelHotplugStatus* out)
{
    if (!manager())
        return NEL_ERR_NOT_INITIALISED;
    if (controller != 0)
        return NEL_ERR_NOT_FOUND;
    if (!out)
        return NEL_ERR_INVALID_ARG;
    // The status lands in a local record first, so the caller's structure stays untouched when the
    // query fails. The assertion below ties both sizes together for the copy.
    uint8_t record[zem::proto::kHotRecordSize];
    if (!NelGetHotplugStatus(controller, record))
        return NEL_ERR_HOTPLUG;
    static_assert(sizeof out->data == sizeof record);
    std::memcpy(out->data, record, sizeof record);
    return NEL_OK;
}

// Depends on the event subscription and not on the model, so it also works after qx_exit or after
// a failed scan, provided that a subscription once succeeded.
int qx_set_param_for_wmi(int param, NelWmiCallback callback)
{
    if (!lib().wmiReady.load())
        return NEL_ERR_NOT_INITIALISED;
    NelWmiEventSink::Instance().SetParam(param, callback);
    return NEL_OK;
}

int qx_update_hardware_info()
{
    NelDeviceManage* dm = manager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    return dm->UpdateHardwareInfo();
}

namespace {

// These range checks run before an index reaches the model. Negative numbers are refused as well,
// because the exports take plain ints.
constexpr bool diskSlot(int i) { return i >= 0 && i < NelDeviceManage::kDeviceSlots; }
constexpr bool arraySlot(int i) { return i >= 0 && i < NelDeviceManage::kArraySlots; }
// Keeps the low 16 bits of the caller's int: 0x12345 becomes 0x2345, and -1 becomes 0xFFFF.
constexpr uint16_t magic16(int m) { return static_cast<uint16_t>(m); }

}  // namespace

// Declares dm in the calling function and returns from that function when there is no model. It is
// not wrapped in a block, since dm has to stay visible afterwards; hence it fits once per scope,
// as a statement of its own, in functions returning int.
#define NEL_NEED_MANAGER()                   \
    NelDeviceManage* dm = manager();         \
    if (!dm)                                 \
    return NEL_ERR_NOT_INITIALISED

int qx_get_device_hub_Info(int controller, int channel, int hub, NelDeviceHubInfo* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (controller != 0 || channel < 0 || channel > 1 || hub < 0 || hub > 1)
        return NEL_ERR_NOT_FOUND;
    return dm->GetHubInfo(controller, channel, hub, out);
}

int qx_get_device_num_MIRELII(NelPresenceMask* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    return dm->GetDeviceMask(out);
}

int qx_get_device_info(int device, NelDeviceInfo* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (!diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->GetDeviceInfo(device, out);
}

// Positions 0 to 15 and the special value 255 are passed on; 16 to 254 and negative ones are
// refused here.
int qx_get_device_info_by_array_pos(int array, int position, NelDeviceInfo* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (!arraySlot(array) || position < 0 || (position > 15 && position != 255))
        return NEL_ERR_NOT_FOUND;
    return dm->GetDeviceInfoByArrayPos(array, position, out);
}

// The device number is not a table slot, so only its sign is checked here; finding the matching
// disk is left to the model.
int qx_get_device_info_by_phy_address(int controller, int channel, int device, NelDeviceInfo* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (controller != 0 || channel < 0 || channel > 1 || device < 0)
        return NEL_ERR_NOT_FOUND;
    return dm->GetDeviceInfoByPhyAddress(controller, channel, device, out);
}

int qx_get_PD_magicNum(int device, unsigned short* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (!diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->GetPdMagic(device, out);
}

int qx_get_PD_Conf(int device, int magic, NelPdConf* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (!diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->GetPdConf(device, magic16(magic), out);
}

int qx_get_protect_free_info_by_pd(int device, NelFreeSpaceInfo** list)
{
    NEL_NEED_MANAGER();
    if (!list)
        return NEL_ERR_INVALID_ARG;
    if (!diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->GetProtectFreeInfo(device, list);
}

// Accepts 0 to 16 entries, and a null list only when the count is 0. Each index is checked before
// the model is called, so one bad entry refuses the whole list and no disk is cleared.
int qx_clear_PD_Conf(int count, NelIndexMagic* devices)
{
    NEL_NEED_MANAGER();
    if (count < 0 || count > 16 || (count > 0 && !devices))
        return NEL_ERR_INVALID_ARG;
    for (int i = 0; i < count; ++i)
        if (!diskSlot(devices[i].nIndex))
            return NEL_ERR_NOT_FOUND;
    return dm->ClearPdConf(count, devices);
}

// The first argument is accepted but ignored.
int qx_get_array_num_MIRELII(int, NelPresenceMask* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    return dm->GetArrayMask(out);
}

int qx_get_array_info(int array, NelArrayInfo* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    return dm->GetArrayInfo(array, out);
}

int qx_get_Array_magicNum(int array, unsigned short* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    return dm->GetArrayMagic(array, out);
}

// The 32 in the parameter does not bind the caller, as an array parameter is just a pointer; the
// caller has to provide that many bytes.
int qx_get_sorted_array_index(int* count, unsigned char list[32])
{
    NEL_NEED_MANAGER();
    if (!count || !list)
        return NEL_ERR_INVALID_ARG;
    return dm->GetSortedArrayIndex(count, list);
}

// The position is cut to its low byte instead of being refused: 256 turns into 0 and -1 into 255.
// Only the array index is range-checked.
int qx_get_vd_info_by_array_pos(int array, int position, NelVdInfo* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    return dm->GetVdInfoByArrayPos(array, position & 0xFF, out);
}

int qx_get_vd_info_by_pd_logic_index(int device, int index, NelVdInfo* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (!diskSlot(device) || index < 0 || index > 1)
        return NEL_ERR_NOT_FOUND;
    return dm->GetVdInfoByPdIndex(device, index, out);
}

int qx_get_SMR_Handles(NelSmrHandle* list)
{
    NEL_NEED_MANAGER();
    if (!list)
        return NEL_ERR_INVALID_ARG;
    return dm->GetSmrHandles(list);
}

// A count outside 1 to 8 gives NEL_ERR_NOT_FOUND, and that is decided before the pointers are
// looked at. The RAID type is cut to one byte, while keepData is passed on unchanged, unlike in
// createArray.
int qx_get_array_create_info_by_pds(int count, NelIndexMagic* devices, int raidType, int keepData,
                                    NelArrayCreateInfo* out)
{
    NEL_NEED_MANAGER();
    if (count < 1 || count > 8)
        return NEL_ERR_NOT_FOUND;
    if (!devices || !out)
        return NEL_ERR_INVALID_ARG;
    return dm->GetArrayCreateInfo(count, devices, static_cast<uint8_t>(raidType), keepData, out);
}

namespace {

// Bounds of the member count of each create export, and the code that a
// null device list or name gets.
struct CreateBounds {
    // Both bounds are inclusive; even additionally refuses odd counts within them.
    int least, most;
    bool even;
    int nullCode;
};

// Common path of the five create exports: checks the count against the bounds, then the pointers,
// and packs everything into one request for the model. The order decides the code returned: with
// bounds 2 to 4 and even set, 5 disks are too many, 3 are odd, and a null name is reported only
// once the count is right.
int createArray(uint8_t type, const CreateBounds& b, int count, const NelIndexMagic* devices, unsigned sizeLow,
                unsigned sizeHigh, int blockKiB, unsigned option, const char* name, int keepData, int flag2)
{
    NEL_NEED_MANAGER();
    if (count < b.least)
        return NEL_ERR_TOO_FEW_DISKS;
    if (count > b.most)
        return NEL_ERR_TOO_MANY_DISKS;
    if (b.even && count % 2 != 0)
        return NEL_ERR_ODD_DISKS;
    if (!devices || !name)
        return b.nullCode;
    // Zero-filling matters for the name: a shorter one is copied without its terminator, and the
    // bytes after it must already be zero. The count check above also bounds the writes into
    // members.
    NelCreateParams req{};
    req.nMemberCount = count;
    for (int i = 0; i < count; ++i)
        req.members[i] = devices[i];
    // The name field holds up to its full width; it need not end in a zero.
    std::memcpy(req.szName, name, strnlen(name, sizeof req.szName));
    req.dwSizeMiBLow = sizeLow;
    req.dwSizeMiBHigh = sizeHigh;
    req.dwRaid5Option = option;
    // Any non-zero value is normalised, so 5 is sent as 1.
    req.dwKeepData = keepData != 0 ? 1 : 0;
    req.dwLastArgument = static_cast<uint32_t>(flag2);
    req.byRaidType = type;
    req.byBlockKiB = static_cast<uint8_t>(blockKiB);
    return dm->CreateArray(req);
}

}  // namespace

// The only create export that takes a single disk. Block size, option and last argument do not
// apply here and go in as 0.
int qx_create_span_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh, char* name,
                           int keepData)
{
    return createArray(NEL_RAID_SPAN, {1, 4, false, NEL_ERR_NOT_FOUND}, count, devices, sizeLow, sizeHigh, 0, 0,
                       name, keepData, 0);
}

int qx_create_stripe_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh, int blockKiB,
                             char* name, int keepData)
{
    return createArray(NEL_RAID_STRIPE, {2, 4, false, NEL_ERR_INVALID_ARG}, count, devices, sizeLow, sizeHigh,
                       blockKiB, 0, name, keepData, 0);
}

// Takes two or three disks; there is no block size to choose, so 0 is sent.
int qx_create_mirror_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh, char* name,
                             int keepData)
{
    return createArray(NEL_RAID_MIRROR, {2, 3, false, NEL_ERR_INVALID_ARG}, count, devices, sizeLow, sizeHigh, 0,
                       0, name, keepData, 0);
}

// The even rule leaves just 2 and 4 as valid counts.
int qx_create_raid01_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh, int blockKiB,
                             char* name, int keepData)
{
    return createArray(NEL_RAID_RAID01, {2, 4, true, NEL_ERR_NOT_FOUND}, count, devices, sizeLow, sizeHigh,
                       blockKiB, 0, name, keepData, 0);
}

// Needs at least three disks, and is the only create export that passes on an option and flag2.
int qx_create_raid5_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh, int blockKiB,
                            unsigned option, char* name, int keepData, int flag2)
{
    return createArray(NEL_RAID_RAID5, {3, 4, false, NEL_ERR_INVALID_ARG}, count, devices, sizeLow, sizeHigh,
                       blockKiB, option, name, keepData, flag2);
}

// The kind is cut to a byte before it is tested, so 256 counts as 0 while -1 becomes 255 and is
// refused. Kind 1 checks the index against the array slots, kind 0 against the disk slots.
int qx_get_partition_info(int kind, int index, int magic, NelPartitionInfo* out)
{
    NEL_NEED_MANAGER();
    const uint8_t k = static_cast<uint8_t>(kind);
    if (!out || k > 1)
        return NEL_ERR_INVALID_ARG;
    if (k == 1 ? !arraySlot(index) : !diskSlot(index))
        return NEL_ERR_NOT_FOUND;
    return dm->GetPartitionInfo(k, index, magic16(magic), out);
}

// The middle argument is ignored, so no magic number is compared here; the same holds for
// qx_Get_RA_INODE_NAME.
int qx_Get_PD_INODE_NAME(int device, int, char* name)
{
    NEL_NEED_MANAGER();
    if (!name)
        return NEL_ERR_INVALID_ARG;
    if (!diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->GetPdInodeName(device, name);
}

int qx_Get_RA_INODE_NAME(int array, int, char* name)
{
    NEL_NEED_MANAGER();
    if (!name)
        return NEL_ERR_INVALID_ARG;
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    return dm->GetRaInodeName(array, name);
}

int qx_exec_SMART()
{
    NEL_NEED_MANAGER();
    return dm->ExecSmart();
}

int qx_exec_SMART_READ_DATA(int device, int magic, NelSmartData* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (!diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->SmartReadData(device, magic16(magic), out);
}

int qx_exec_SMART_READ_THRESHOLD(int device, int magic, NelSmartThresholds* out)
{
    NEL_NEED_MANAGER();
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (!diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->SmartReadThresholds(device, magic16(magic), out);
}

// Only registers is required. The data pointer is not checked here and reaches the model as given,
// null included.
int qx_exec_SMART_cmd(int device, int magic, unsigned char* registers, void* data)
{
    NEL_NEED_MANAGER();
    if (!registers)
        return NEL_ERR_INVALID_ARG;
    if (!diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->SmartCommand(device, magic16(magic), registers, static_cast<uint8_t*>(data));
}

int qx_get_PD_SMART_status_MIRELII(int device, int magic, unsigned char* status)
{
    NEL_NEED_MANAGER();
    if (!status)
        return NEL_ERR_INVALID_ARG;
    if (!diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->SmartStatus(device, magic16(magic), status);
}

// A count of 0 succeeds at once, even with null lists. Otherwise up to 31 entries are allowed, and
// a null list gives NEL_ERR_NOT_FOUND. The indexes are not checked here but handed to the model
// together with the results array.
int qx_remove_raid_MIRELII(int count, NelIndexMagic* arrays, int* results)
{
    NEL_NEED_MANAGER();
    if (count < 0 || count > 31)
        return NEL_ERR_INVALID_ARG;
    if (count == 0)
        return NEL_OK;
    if (!arrays || !results)
        return NEL_ERR_NOT_FOUND;
    return dm->RemoveArrays(count, arrays, results);
}

// Array and disk each come with their own magic number; both slots must be in range before either
// number is passed on.
int qx_mirror_add_spare_MIRELII(int array, int arrayMagic, int device, int deviceMagic)
{
    NEL_NEED_MANAGER();
    if (!arraySlot(array) || !diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->MirrorAddSpare(array, magic16(arrayMagic), device, magic16(deviceMagic));
}

int qx_mirror_remove_spare_MIRELII(int array, int magic)
{
    NEL_NEED_MANAGER();
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    return dm->MirrorRemoveSpare(array, magic16(magic));
}

int qx_repair_mirror_with_spare_MIRELII(int array, int magic)
{
    NEL_NEED_MANAGER();
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    return dm->RepairMirrorWithSpare(array, magic16(magic));
}

int qx_repair_mirror_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic)
{
    NEL_NEED_MANAGER();
    if (!arraySlot(array) || !diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->RepairMirrorWithNewDisk(array, magic16(arrayMagic), device, magic16(deviceMagic));
}

int qx_repair_raid5_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic)
{
    NEL_NEED_MANAGER();
    if (!arraySlot(array) || !diskSlot(device))
        return NEL_ERR_NOT_FOUND;
    return dm->RepairRaid5WithNewDisk(array, magic16(arrayMagic), device, magic16(deviceMagic));
}

// The array slot is tested first, so a bad array hides a bad list. An empty list is allowed, with
// or without a pointer, and reaches the model as count 0.
int qx_repair_broken_raid01_MIRELII(int array, int magic, int count, NelIndexMagic* devices)
{
    NEL_NEED_MANAGER();
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    // No model holds more disks than the table: a longer list is refused
    // before it is read.
    if (count < 0 || count > NelDeviceManage::kDeviceSlots || (count > 0 && !devices))
        return NEL_ERR_INVALID_ARG;
    // The whole list is checked before the repair is requested, so a bad entry at the end prevents
    // it just as one at the start does.
    for (int i = 0; i < count; ++i)
        if (!diskSlot(devices[i].nIndex))
            return NEL_ERR_NOT_FOUND;
    return dm->RepairRaid01WithNewDisks(array, magic16(magic), count, devices);
}
