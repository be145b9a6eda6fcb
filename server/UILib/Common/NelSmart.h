// SMART of the disks: enabling it, the health check with the attribute
// tables and the raw commands. Holds only the manager; the manager hands in
// the disks it has looked up under its lock.
#pragma once

#include "NelRecords.h"

#include <cstdint>

class NelDeviceManage;
class NelPhyDevice;

// SMART features (the ATA SMART command's feature register).
enum NelSmartFeature : uint8_t {
    NEL_SMART_READ_DATA = 0xD0,
    NEL_SMART_READ_THRESHOLDS = 0xD1,
    NEL_SMART_AUTOSAVE = 0xD2,
    NEL_SMART_OFFLINE_IMMEDIATE = 0xD4,
    NEL_SMART_READ_LOG = 0xD5,
    NEL_SMART_WRITE_LOG = 0xD6,
    NEL_SMART_ENABLE = 0xD8,
    NEL_SMART_DISABLE = 0xD9,
    NEL_SMART_RETURN_STATUS = 0xDA,
};

// Health status of a disk.
enum NelSmartStatus : uint16_t {
    NEL_SMART_OK = 0,
    NEL_SMART_ATTRIBUTE_BELOW = 2,   // an attribute is below its threshold
    NEL_SMART_THRESHOLD_EXCEEDED = 3, // the disk itself says so
};

class NelSmart {
public:
    // Attribute entries evaluated: 30 entries of 12 bytes from byte 2.
    static constexpr int kAttributes = 30;
    static constexpr int kEntrySize = 12;
    static constexpr int kFirstEntry = 2;

    explicit NelSmart(NelDeviceManage* manager) : m_pManager(manager) {}

    // SMART ENABLE OPERATIONS on every disk given (nulls skipped); results
    // are ignored.
    void EnableAll(NelPhyDevice* const* disks, int count);
    // Health of every disk given: 803 when any disk's status is not 0, else 0.
    int CheckAll(NelPhyDevice* const* disks, int count);
    // Health of one disk (the caller has checked slot and magic): RETURN
    // STATUS, then when that is 0 the attribute tables. A status other than
    // 0 sets the disk's NEL_PD_SMART_FAILS. Returns 0, or the SMART command's
    // code when a command failed (the status is then left at 0).
    int Health(NelPhyDevice* disk, uint16_t* status);
    // 512 bytes each.
    int ReadData(NelPhyDevice* disk, NelSmartData* out);
    int ReadThresholds(NelPhyDevice* disk, NelSmartThresholds* out);
    // A raw command: regs[0] the feature, regs[1] the sector count for log
    // commands; data as the feature needs it.
    int Raw(NelPhyDevice* disk, const uint8_t* regs, uint8_t* data);

    // Status from the two tables: 2 when one of the first 30 attribute
    // entries has a current value not 0 below the threshold of the entry
    // with the same index, else 0.
    static uint16_t Evaluate(const uint8_t data[512], const uint8_t thresholds[512]);

    NelDeviceManage* Manager() const { return m_pManager; }

private:
    NelDeviceManage* m_pManager;
};
