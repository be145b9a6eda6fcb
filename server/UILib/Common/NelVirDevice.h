// Device model: a virtual device, the region of one disk that belongs to one
// array, described by one entry of the disk's metadata image.
//
// The device manager owns virtual devices in its slot table; the disk and
// the array link to them and they to both, each link kept on both sides.
// While its disk lives, the virtual device reads and edits its entry inside
// the disk's working image; once the disk is gone it answers from the copy
// taken when it was built and edits nothing.
#pragma once

#include "NelMetaImage.h"
#include "NelRecords.h"

#include <cstdint>
#include <string>

class NelDeviceManage;
class NelPhyDevice;
class NelRaidArray;

// Member state bits (set by the array's update).
enum NelMemberState : uint16_t {
    NEL_VD_NEED_RESTART = 1u << 0,  // its disk needs a restart of the system
    NEL_VD_OUT_OF_DATE = 1u << 1,   // must be synchronised from the other members
    NEL_VD_STATE_2 = 1u << 2,       // its entry state has bit 2 (carried into the array flags)
    NEL_VD_DISK_FAILED = 1u << 3,   // its disk failed or is gone (the array is broken)
    NEL_VD_LAST_OF_HALF = 1u << 7,  // the last member of a mirror half whose entry asks for it
};

class NelVirDevice {
public:
    static constexpr uint8_t kNoSlot = 255;

    // A virtual device for the entry in `entrySlot` (0 or 1) of the disk's
    // working image, the `index`-th on the disk. Takes the copy of the entry.
    // The disk links it with LinkVd.
    NelVirDevice(NelDeviceManage* manager, NelPhyDevice* disk, uint8_t entrySlot, uint8_t index);
    ~NelVirDevice();
    NelVirDevice(const NelVirDevice&) = delete;
    NelVirDevice& operator=(const NelVirDevice&) = delete;

    // The entry: the disk's working entry while the disk lives, else the copy.
    NelMetaConstEntry Entry() const;
    // The disk's working entry, through which operations edit the
    // configuration; false (and nothing to edit) once the disk is gone.
    bool EditEntry(NelMetaEntry* out);
    // The 256 bytes taken when the virtual device was built.
    NelMetaConstEntry BuiltEntry() const;

    // Values derived from the entry at build time.
    uint8_t EntrySlot() const { return m_byEntrySlot; }
    uint8_t Index() const { return m_byIndex; }
    uint32_t VdId() const { return m_dwVdId; }
    uint64_t FirstSector() const { return m_dw64First; }
    uint64_t Size() const { return m_dw64Size; }
    uint8_t RaidType() const { return m_byRaidType; }
    uint8_t Position() const { return m_byPosition; }
    uint8_t MemberCount() const { return m_byMemberCount; }
    const std::string& Name() const { return m_Name; }
    // Place in the member order of an array of its type and member count;
    // -1 when the position does not fit (never use the position unchecked).
    int Place() const;

    // Same virtual device across a rescan: equal id, size, RAID type and
    // member position.
    bool SameAs(const NelVirDevice& known) const;

    // System state from the kept system-volume record: 2 holds the running
    // operating system, 0 not, 1 when the disk or its controller is missing.
    void DetermineSystemState(bool controllerPresent);

    void FillRecord(NelVdInfo& out) const;

    NelDeviceManage* Manager() const { return m_pManager; }
    NelPhyDevice* Disk() const { return m_pDisk; }
    NelRaidArray* Array() const { return m_pArray; }
    uint8_t CtrlIndex() const { return m_byCtrlIndex; }
    uint8_t ChannelNumber() const { return m_byChannel; }
    uint8_t DiskSlot() const;

    uint8_t Slot() const { return m_bySlot; }
    void SetSlot(uint8_t slot) { m_bySlot = slot; }
    uint16_t Magic() const { return m_wMagic; }
    void SetMagic(uint16_t magic) { m_wMagic = magic; }
    uint16_t MemberState() const { return m_wMemberState; }
    void SetMemberState(uint16_t bits) { m_wMemberState = bits; }
    uint8_t SystemState() const { return m_bySystemState; }
    void SetSystemState(uint8_t state) { m_bySystemState = state; }
    // Whether its entry changed since the last write (it then draws a new
    // magic at the next merge).
    bool Changed() const { return m_bChanged; }
    void SetChanged(bool changed) { m_bChanged = changed; }

    // Links (kept on both sides; called by the disk and the array).
    void SetArray(NelRaidArray* array) { m_pArray = array; }
    void ForgetArray(NelRaidArray* array);
    void ForgetDisk();

private:
    NelDeviceManage* m_pManager;
    NelPhyDevice* m_pDisk;
    NelRaidArray* m_pArray = nullptr;
    uint8_t m_byCtrlIndex;
    uint8_t m_byChannel;
    uint8_t m_byDiskSlot;  // the disk's slot, kept for when the disk is gone
    bool m_bMaster;
    uint8_t m_byEntrySlot;
    uint8_t m_byIndex;
    uint8_t m_bySlot = kNoSlot;
    uint16_t m_wMagic = 0;

    uint8_t m_Copy[kNelMetaEntrySize] = {};

    uint32_t m_dwVdId = 0;
    uint64_t m_dw64First = 0;
    uint64_t m_dw64Size = 0;
    uint8_t m_byRaidType = 0;
    uint8_t m_byPosition = 0;
    uint8_t m_byMemberCount = 0;
    std::string m_Name;

    uint16_t m_wMemberState = 0;
    uint8_t m_bySystemState = 1;
    bool m_bChanged = false;
};
