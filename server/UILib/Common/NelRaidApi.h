// The exported qx_ functions of the RAID library. Every function returns a
// result code of NelRaidLibError (0 is success) unless noted. Arguments
// listed as u8 or u16 are passed as int; only their low byte or half counts.
#pragma once

#include "NelRecords.h"

#define NEL_API extern "C" __attribute__((visibility("default")))

NEL_API int qx_init();
NEL_API void qx_exit();
NEL_API int qx_get_version(int* major, int* minor, int* build);
// 1 when the controller raises driver events (or there is no controller), else 0.
NEL_API int qx_get_capability_wmi();
// Stores the host's driver-event callback and its parameter.
NEL_API int qx_set_param_for_wmi(int param, NelWmiCallback callback);
// Rescans the hardware and merges the model.
NEL_API int qx_update_hardware_info();

NEL_API int qx_get_controller_num(int* count);
NEL_API int qx_get_controller_info(int controller, NelControllerInfo* out);
NEL_API int qx_get_channel_info(int controller, int channel, NelChannelInfo* out);
NEL_API int qx_get_device_hub_Info(int controller, int channel, int hub, NelDeviceHubInfo* out);
NEL_API int qx_check_hotplug_byctlIndex(int controller, NelHotplugStatus* out);

NEL_API int qx_get_device_num_MIRELII(NelPresenceMask* out);
NEL_API int qx_get_device_info(int device, NelDeviceInfo* out);
NEL_API int qx_get_device_info_by_array_pos(int array, int position, NelDeviceInfo* out);
NEL_API int qx_get_device_info_by_phy_address(int controller, int channel, int device, NelDeviceInfo* out);
NEL_API int qx_get_PD_magicNum(int device, unsigned short* out);
NEL_API int qx_get_PD_Conf(int device, int magic, NelPdConf* out);
NEL_API int qx_get_protect_free_info_by_pd(int device, NelFreeSpaceInfo** list);
NEL_API int qx_clear_PD_Conf(int count, NelIndexMagic* devices);
// Removes arrays; results[i] receives the code of arrays[i].
NEL_API int qx_remove_raid_MIRELII(int count, NelIndexMagic* arrays, int* results);
NEL_API int qx_mirror_add_spare_MIRELII(int array, int arrayMagic, int device, int deviceMagic);
NEL_API int qx_mirror_remove_spare_MIRELII(int array, int magic);
NEL_API int qx_repair_mirror_with_spare_MIRELII(int array, int magic);
NEL_API int qx_repair_mirror_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic);
NEL_API int qx_repair_raid5_with_new_disk_MIRELII(int array, int arrayMagic, int device, int deviceMagic);
NEL_API int qx_repair_broken_raid01_MIRELII(int array, int magic, int count, NelIndexMagic* devices);

NEL_API int qx_get_array_num_MIRELII(int ignored, NelPresenceMask* out);
NEL_API int qx_get_array_info(int array, NelArrayInfo* out);
NEL_API int qx_get_Array_magicNum(int array, unsigned short* out);
NEL_API int qx_get_sorted_array_index(int* count, unsigned char list[32]);
NEL_API int qx_get_vd_info_by_array_pos(int array, int position, NelVdInfo* out);
NEL_API int qx_get_vd_info_by_pd_logic_index(int device, int index, NelVdInfo* out);
NEL_API int qx_get_SMR_Handles(NelSmrHandle* list);
// Creation of arrays; sizes in MiB as two words, low first; a flag of 1
// keeps the first disk's data as the array's content.
NEL_API int qx_create_span_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                   char* name, int keepData);
NEL_API int qx_create_stripe_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                     int blockKiB, char* name, int keepData);
NEL_API int qx_create_mirror_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                     char* name, int keepData);
NEL_API int qx_create_raid01_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                     int blockKiB, char* name, int keepData);
NEL_API int qx_create_raid5_MIRELII(int count, NelIndexMagic* devices, unsigned sizeLow, unsigned sizeHigh,
                                    int blockKiB, unsigned option, char* name, int keepData, int flag2);
NEL_API int qx_get_array_create_info_by_pds(int count, NelIndexMagic* devices, int raidType, int keepData,
                                            NelArrayCreateInfo* out);

NEL_API int qx_get_partition_info(int kind, int index, int magic, NelPartitionInfo* out);
NEL_API int qx_Get_PD_INODE_NAME(int device, int ignored, char* name);
NEL_API int qx_Get_RA_INODE_NAME(int array, int ignored, char* name);

NEL_API int qx_exec_SMART();
NEL_API int qx_exec_SMART_READ_DATA(int device, int magic, NelSmartData* out);
NEL_API int qx_exec_SMART_READ_THRESHOLD(int device, int magic, NelSmartThresholds* out);
NEL_API int qx_exec_SMART_cmd(int device, int magic, unsigned char* registers, void* data);
NEL_API int qx_get_PD_SMART_status_MIRELII(int device, int magic, unsigned char* status);

// Disk replacement and the driver reload. The replacement takes (slot, magic)
// of the source and the target disk; 255 names no disk when a pair is
// dissolved. A step writes the percentage done into *progress and returns 508
// once the target has taken the source's place.
NEL_API int qx_replace_pd_init_MIRELII(int source, int sourceMagic, int target, int targetMagic);
NEL_API int qx_replace_pd_remove_MIRELII(int source, int sourceMagic, int target, int targetMagic);
NEL_API int qx_replace_pd_MIRELII(int source, int sourceMagic, int target, int targetMagic,
                                  unsigned short* progress);
// Restarts the controller's driver once an administrator's account and
// password pass the account check (flag 0 refuses with 809).
NEL_API int qx_reload_driver(int flag, const char* user, const char* password);

// Synchronisation and migration steps. Each call moves at most 128 sectors
// and writes the position (a 64-bit sector as two words, low first) and the
// percentage done where the pointers are given; passing neither stops the
// running work. 304 / 503 report the finish. The RAID 0+1 mode selects the
// mirror pairs (bit i: pair i, 1..3) and its progress is one value per pair.
NEL_API int qx_sync_mirror_MIRELII(int array, int magic, unsigned* position, unsigned short* progress);
NEL_API int qx_sync_raid5_MIRELII(int array, int magic, unsigned* position, unsigned short* progress);
NEL_API int qx_sync_RAID01_MIRELII(int array, int magic, unsigned* position, unsigned short* progress, int mode);
NEL_API int qx_migration_raid_MIRELII(int array, int magic, unsigned* position, unsigned short* progress);
