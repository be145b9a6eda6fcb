// The utility's view of the RAID queries it makes through the client qx_
// functions. The program installs an object that forwards each call to the
// client export of the same name; tests install a fake. Every call returns
// the result code of the export (0 for success).
#pragma once

#include <cstdint>

#include "NelRecords.h"

namespace zukagui {

class QxApi {
public:
    virtual ~QxApi() = default;
    virtual int qx_get_controller_num(int* count) = 0;
    virtual int qx_get_controller_info(int controller, NelControllerInfo* out) = 0;
    virtual int qx_get_array_info(int array, NelArrayInfo* out) = 0;
    virtual int qx_get_vd_info_by_pd_logic_index(int device, int index, NelVdInfo* out) = 0;
    virtual int qx_get_vd_info_by_array_pos(int array, std::uint8_t position, NelVdInfo* out) = 0;
    // list: three pointers, one record per protected free region in start order.
    virtual int qx_get_protect_free_info_by_pd(int device, NelFreeSpaceInfo** list) = 0;
    // kind 0: a disk (index = disk slot), kind 1: an array (index = array slot).
    virtual int qx_get_partition_info(std::uint8_t kind, int index, std::uint16_t magic,
                                      NelPartitionInfo* out) = 0;

    // The calls below answer 2012 (the client is not ready) unless the
    // client in use overrides them, so that a client or a fake need only give
    // what it serves.
    virtual int qx_get_channel_info(int controller, int channel, NelChannelInfo* out);
    // hub: the side of the channel (0 master, 1 slave).
    virtual int qx_get_device_hub_Info(int controller, int channel, int hub, NelDeviceHubInfo* out);
    // device: the physical address on the channel (side x 4 + hub port).
    virtual int qx_get_device_info_by_phy_address(int controller, int channel, int device,
                                                  NelDeviceInfo* out);
    virtual int qx_get_device_info_by_array_pos(int array, int position, NelDeviceInfo* out);
    virtual int qx_get_sorted_array_index(int* count, unsigned char list[32]);
    // results[i] receives the code of arrays[i].
    virtual int qx_remove_raid_MIRELII(int count, NelIndexMagic* arrays, int* results);
    virtual int qx_mirror_remove_spare_MIRELII(int array, int magic);

    // The wizards' changes. Sizes in MiB as two words, low first; keepData 1
    // keeps the first disk's data as the array's content.
    virtual int qx_get_array_create_info_by_pds(int count, NelIndexMagic* devices, int raidType, int keepData,
                                                NelArrayCreateInfo* out);
    virtual int qx_create_span_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                       char* name, int keepData);
    virtual int qx_create_stripe_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                         int blockKiB, char* name, int keepData);
    virtual int qx_create_mirror_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                         char* name, int keepData);
    virtual int qx_create_raid01_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                         int blockKiB, char* name, int keepData);
    virtual int qx_create_raid5_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                        int blockKiB, unsigned option, char* name, int keepData, int flag2);
    virtual int qx_mirror_add_spare_MIRELII(int array, int arrayMagic, int device, int deviceMagic);
    virtual int qx_repair_mirror_with_spare_MIRELII(int array, int magic);
    virtual int qx_repair_mirror_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic);
    virtual int qx_repair_raid5_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic);
    virtual int qx_repair_broken_raid01_MIRELII(int array, int magic, int count, NelIndexMagic* devices);
    // A 16-byte background-task request (in/out) sent on the process-wide
    // session, as NelSyncMigReplace_NET sends it.
    virtual int NelSyncMigReplace_NET(unsigned char task[16]);

    // The main window's summary.
    virtual int qx_get_device_num_MIRELII(NelPresenceMask* mask);
    virtual int qx_get_array_num_MIRELII(int ignored, NelPresenceMask* mask);
    // The service checks the SMART status of every disk now.
    virtual int qx_exec_SMART();
    // The 512-byte ATA SMART data sector of a disk.
    virtual int qx_exec_SMART_READ_DATA(int device, int magic, NelSmartData* out);
    // The service reloads the RAID driver and restarts its machine after
    // checking the account of that machine (user and password of at most 19
    // characters each).
    virtual int qx_reload_driver(int flag, const char* user, const char* password);

    // Local requests on the main session.
    // oversize: whether the log outgrew its limit; size and count may be null.
    virtual int NelGetEventLogInfo(std::uint32_t* oversize, std::uint64_t* fileSize, std::uint32_t* itemCount);
    // Reads *count items from position first (direction 0 forward, else
    // backward) into buffer (capacity bytes); *count becomes the number read
    // and *length the length of the data.
    virtual int NelReadEventLog(std::uint8_t direction, std::uint32_t first, std::uint32_t* count,
                                std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* length);
    virtual int NelChangePassword(const char* user, const char* oldPassword, const char* newPassword);
    // The service's disk-check interval, in minutes.
    virtual int NelGetCheckFreq(std::uint32_t* minutes);
    virtual int NelSetCheckFreq(std::uint32_t minutes);
};

// What a call answers while no client serves it.
constexpr int kQxClientNotReady = 2012;

// The object every query goes through; nullptr until the program sets one.
// Without one every query answers 2012 (the client is not ready).
void SetQxApi(QxApi* api);
QxApi& Qx();

} // namespace zukagui
