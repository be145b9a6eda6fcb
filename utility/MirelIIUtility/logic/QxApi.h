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

    // The main window's summary and actions. Each answers 2012 unless the
    // installed object forwards it.
    virtual int qx_get_device_num_MIRELII(NelPresenceMask* mask);
    virtual int qx_get_array_num_MIRELII(int ignored, NelPresenceMask* mask);
    // list: room for 64 array slots.
    virtual int qx_get_sorted_array_index(std::uint32_t* count, std::uint8_t* list);
    virtual int qx_repair_mirror_with_spare_MIRELII(int array, std::uint16_t magic);
    virtual int qx_repair_mirror_with_new_disk_MIRELII(int array, std::uint16_t arrayMagic, int device,
                                                       std::uint16_t deviceMagic);
    virtual int qx_repair_raid5_with_new_disk_MIRELII(int array, std::uint16_t arrayMagic, int device,
                                                      std::uint16_t deviceMagic);
    virtual int qx_repair_broken_raid01_MIRELII(int array, std::uint16_t magic, int count,
                                                const NelIndexMagic* refs);
    virtual int qx_mirror_remove_spare_MIRELII(int array, std::uint16_t magic);
    virtual int qx_remove_raid_MIRELII(int count, const NelIndexMagic* refs, std::int32_t* results);
    virtual int qx_exec_SMART();
    virtual int qx_exec_SMART_READ_DATA(int device, std::uint16_t magic, std::uint8_t* buffer512);
};

// The object every query goes through; nullptr until the program sets one.
// Without one every query answers 2012 (the client is not ready).
void SetQxApi(QxApi* api);
QxApi& Qx();

} // namespace zukagui
