// Disk replacement: the pairs of a source disk and the target disk that
// takes its place, recorded in both disks' metadata images and found again
// from the images after every scan. The copy steps come with their
// operation.
#pragma once

#include <cstdint>

class NelDeviceManage;
class NelPhyDevice;

class NelReplacePD {
public:
    explicit NelReplacePD(NelDeviceManage* manager) : m_pManager(manager) {}

    // Walks the disks in slot order (nulls skipped) and gives each disk of
    // a pair its pair id (1, 2, ...) and role: a disk with version 3
    // metadata whose header takes part in arrays and names a role starts a
    // pair; the next such disk whose first two virtual-device ids equal the
    // first one's joins it. Other disks lose any pair they had. The object
    // counts as set up when at least one pair was found. Returns the number
    // of pairs.
    int FindPairs(NelPhyDevice* const* disks, int count);

    bool IsSetUp() const { return m_bSetUp; }
    NelDeviceManage* Manager() const { return m_pManager; }

private:
    NelDeviceManage* m_pManager;
    bool m_bSetUp = false;
    // The pair remembered by the copy steps.
    uint8_t m_bySourceSlot = 255;
    uint16_t m_wSourceMagic = 0;
    uint8_t m_byTargetSlot = 255;
    uint16_t m_wTargetMagic = 0;
    bool m_bIdle = true;
};
