// The device manager: the library's single model of the hardware and its
// configuration. It owns every model object in fixed slot tables, builds
// them from a scan of the driver, merges each rescan into the existing slots
// so that slots and magic numbers stay stable, and serialises every access
// with its reader/writer lock.
#pragma once

#include "NelMutex.h"
#include "NelRecords.h"
#include "NelSlotTable.h"
#include "NelThreadAnnotations.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zem::plat {
class RegistryKey;
}

class NelSataController;
class NelPhyDevice;
class NelVirDevice;
class NelRaidArray;
class NelReplacePD;
class NelSmart;
class NelUCmdPacket;

// Registry key and value of the disks that need a restart of the system.
inline constexpr char kNelRebootKey[] = "Zem\\ZUKALIB";
inline constexpr char kNelRebootValue[] = "Need Reboot Status";

class NelDeviceManage {
public:
    static constexpr int kDeviceSlots = 32;
    static constexpr int kVdSlots = 64;
    static constexpr int kArraySlots = 64;
    static constexpr int kSortedPlaces = 32;
    // The hardware has at most 16 disk positions (2 channels x 2 ports x 4
    // hub ports) and at most two virtual devices per disk.
    static constexpr int kScanDisks = 16;
    static constexpr int kScanVds = 32;
    static constexpr int kScanArrays = 32;

    NelDeviceManage();
    ~NelDeviceManage();
    NelDeviceManage(const NelDeviceManage&) = delete;
    NelDeviceManage& operator=(const NelDeviceManage&) = delete;

    // The first scan of the driver, under the write lock.
    bool InitialScan();
    // qx_update_hardware_info: the rescan and merge under the write lock;
    // 106 on a lock time-out, else 0 (a failed rescan is traced).
    int UpdateHardwareInfo();

    // --- Queries (each under the read lock; 106 when it cannot be had) -----

    int GetControllerCount(int* count);
    int GetControllerInfo(int ctrl, NelControllerInfo* out);
    int GetChannelInfo(int ctrl, int channel, NelChannelInfo* out);
    int GetHubInfo(int ctrl, int channel, int hub, NelDeviceHubInfo* out);
    int GetDeviceInfo(int slot, NelDeviceInfo* out);
    int GetDeviceInfoByPhyAddress(int ctrl, int channel, int device, NelDeviceInfo* out);
    int GetDeviceInfoByArrayPos(int array, int position, NelDeviceInfo* out);
    int GetVdInfoByArrayPos(int array, int position, NelVdInfo* out);
    int GetVdInfoByPdIndex(int slot, int index, NelVdInfo* out);
    int GetDeviceMask(NelPresenceMask* out);
    int GetArrayMask(NelPresenceMask* out);
    int GetArrayInfo(int array, NelArrayInfo* out);
    int GetArrayMagic(int array, uint16_t* out);
    int GetPdMagic(int slot, uint16_t* out);
    int GetPdConf(int slot, uint16_t magic, NelPdConf* out);
    int GetProtectFreeInfo(int slot, NelFreeSpaceInfo** list);
    int GetSortedArrayIndex(int* count, uint8_t list[kSortedPlaces]);
    int GetSmrHandles(NelSmrHandle* list);
    int GetPartitionInfo(uint8_t kind, int index, uint16_t magic, NelPartitionInfo* out);
    int GetPdInodeName(int slot, char name[128]);
    int GetRaInodeName(int array, char name[128]);
    int GetArrayCreateInfo(int count, const NelIndexMagic* devices, uint8_t raidType, int keepData,
                           NelArrayCreateInfo* out);

    // SMART. The health checks set the disks' SMART flag, so they run under
    // the write lock; the reads under the read lock.
    int ExecSmart();
    int SmartStatus(int slot, uint16_t magic, uint8_t* status);
    int SmartReadData(int slot, uint16_t magic, NelSmartData* out);
    int SmartReadThresholds(int slot, uint16_t magic, NelSmartThresholds* out);
    int SmartCommand(int slot, uint16_t magic, const uint8_t* regs, uint8_t* data);

    // --- Changes (each under the write lock) -------------------------------

    // Zeroes the listed disks' working images and commits.
    int ClearPdConf(int count, const NelIndexMagic* devices);
    // Removes the listed arrays; results[i] receives each array's code.
    // 217 when the commit succeeded but some array was not removed.
    int RemoveArrays(int count, const NelIndexMagic* arrays, int* results);
    // Mirror spares and the repair of a mirror with its spare.
    int MirrorAddSpare(int array, uint16_t arrayMagic, int device, uint16_t deviceMagic);
    int MirrorRemoveSpare(int array, uint16_t magic);
    int RepairMirrorWithSpare(int array, uint16_t magic);
    // Rebuilds a broken mirror or RAID 5 onto a region of a disk.
    int RepairMirrorWithNewDisk(int array, uint16_t arrayMagic, int device, uint16_t deviceMagic);
    int RepairRaid5WithNewDisk(int array, uint16_t arrayMagic, int device, uint16_t deviceMagic);
    int RepairRaid01WithNewDisks(int array, uint16_t magic, int count, const NelIndexMagic* devices);
    // Creates an array of the request's type over its disks (NelCreateArray.cpp).
    int CreateArray(const NelCreateParams& request);

    // --- Disk replacement (NelReplacePD.cpp): forwarded to the replacement
    // object under the write lock; 106 on a lock time-out, 900 without it.
    int ReplacePdInit(int source, uint16_t sourceMagic, int target, uint16_t targetMagic);
    int ReplacePdRemove(int source, uint16_t sourceMagic, int target, uint16_t targetMagic);
    int ReplacePdStep(int source, uint16_t sourceMagic, int target, uint16_t targetMagic, uint16_t* progress);
    // The replacement object (tests).
    NelReplacePD* ReplaceObject() const { return m_pReplace.get(); }
    friend class NelReplacePD;

    // --- Synchronisation and migration steps (NelSyncMigration.cpp): the
    // entry checks under the write lock (106 on a time-out), one call of the
    // array's machine, and the notification of the finish (0x0F through a
    // batch, then a rescan; 900 when the notification fails).
    int SyncMirror(int array, uint16_t magic, uint32_t* position, uint16_t* progress);
    int SyncRaid5(int array, uint16_t magic, uint32_t* position, uint16_t* progress);
    int SyncRaid01(int array, uint16_t magic, uint32_t* position, uint16_t* progress, uint8_t mode);
    int MigrateArray(int array, uint16_t magic, uint32_t* position, uint16_t* progress);
    // Writes every changed working image at once as one metadata write (no
    // batch) without a rescan; a refused write puts the working images back
    // as they were last written. True when nothing had changed.
    bool WriteChangedImagesNow(int ctrl) NEL_REQUIRES(m_NelRWLock);
    // Tells a controller that the configuration changed (0x0F through a
    // batch) and rescans; 900 when the notification was refused.
    int NotifyStepFinished(int ctrl) NEL_REQUIRES(m_NelRWLock);
    // The driver forgot the record of the finished migration with this key
    // (NelRaidArray::MigrationRecordKey); no scan needs to tell it again.
    void NoteMigrationRecordGone(uint64_t key) { m_MigrationRecordsGone.insert(key); }

    // Whether the model has no controller or its controller raises events;
    // read without the lock.
    bool CapabilityWmi() const { return m_bCapabilityWmi.load(); }

    // --- For tests ---------------------------------------------------------

    // Makes the next rescan's merge stop at a step, as a failed merge
    // would: 1 the disk merge, 2 the array merge, 3 the virtual-device
    // merge, 0 none.
    void FailNextMerge(int step) { m_nFailMergeAt = step; }
    // Checks every link of the model against the tables: every pointer in a
    // table, list or link names a live object of the tables, masks and
    // counts match the tables. An empty text when consistent, else what is
    // wrong. Takes the read lock.
    std::string CheckConsistency();

    // --- Tests of the changes: the model's objects, to mark them as a
    // running operation would. Null for an empty slot; valid until the next
    // rescan.
    NelPhyDevice* DiskInSlot(int slot) const NEL_NO_THREAD_SAFETY_ANALYSIS { return Pd(slot); }
    NelRaidArray* ArrayInSlot(int slot) const NEL_NO_THREAD_SAFETY_ANALYSIS { return Ra(slot); }

    NelRWMutex m_NelRWLock;

private:
    void ResetCounts() NEL_REQUIRES(m_NelRWLock);
    void RebuildMasks() NEL_REQUIRES(m_NelRWLock);
    void RebuildSortedList() NEL_REQUIRES(m_NelRWLock);
    // Steps shared by the initial scan and the rescan.
    bool ScanHardware(bool initial) NEL_REQUIRES(m_NelRWLock);
    void BuildDiskArrays(NelPhyDevice* pd, bool initial) NEL_REQUIRES(m_NelRWLock);
    void FinishScan(bool initial) NEL_REQUIRES(m_NelRWLock);
    // Tells the driver to forget the records of finished migrations that a
    // process which died at the finish left behind (once per array).
    void ForgetLeftoverMigrationRecords() NEL_REQUIRES(m_NelRWLock);
    bool RegisterPD(NelPhyDevice* pd) NEL_REQUIRES(m_NelRWLock);
    bool RegisterVD(NelVirDevice* vd) NEL_REQUIRES(m_NelRWLock);
    bool RegisterRA(NelRaidArray* ra) NEL_REQUIRES(m_NelRWLock);
    // The rescan; its steps, and what is left behind when it stops.
    bool UpdateDMAfterNotifyBusChanged() NEL_REQUIRES(m_NelRWLock);
    bool MergePDArray() NEL_REQUIRES(m_NelRWLock);
    bool MergeRAArray() NEL_REQUIRES(m_NelRWLock);
    bool MergeVDArray() NEL_REQUIRES(m_NelRWLock);
    void DiscardScanLists() NEL_REQUIRES(m_NelRWLock);
    // Commits the changed working images (Need Reboot Status, metadata,
    // notification, batch) and rescans. Returns 0, 900 or 801. `prelude`
    // queues commands ahead of the metadata into the open batch (false:
    // nothing is sent, 900); `afterSend` runs once the batch was sent
    // successfully, before the first sectors are cleared (900 when one
    // that this commit asked for fails) and the rescan. A batch that cannot be sent gives
    // sendFailure (107 for the operations that build their own batch).
    int Commit(const std::function<bool(NelUCmdPacket&)>& prelude = {},
               const std::function<void()>& afterSend = {}, int sendFailure = 900) NEL_REQUIRES(m_NelRWLock);
    // The size limits of a planned array; the caller holds the lock.
    int PlanArrayCreate(int count, const NelIndexMagic* devices, uint8_t raidType, int keepData,
                        NelArrayCreateInfo* out) NEL_REQUIRES_SHARED(m_NelRWLock);
    void WriteNeedRebootStatus() NEL_REQUIRES(m_NelRWLock);
    // Clears the first sectors that the edits marked and those that earlier
    // commits could not clear; run only once a commit was sent, so that a
    // failed commit leaves the arrays it would have removed with their first
    // sectors. A sector whose clearing fails stays asked for (its disk shows
    // NEL_PD_CLEAR_FIRST_SECTOR for its own first sector) and is tried
    // again at the next commit. False when a clearing this commit asked for
    // failed.
    bool ClearMarkedFirstSectors() NEL_REQUIRES(m_NelRWLock);
    // Asks that a sector of a disk be cleared once the commit was sent.
    void AskToClear(const NelPhyDevice& pd, uint64_t sector) NEL_REQUIRES(m_NelRWLock);
    // The marks of the clearings still asked for, put on the rescanned disks.
    void ShowPendingClears() NEL_REQUIRES(m_NelRWLock);
    // The array in the slot with the magic: 200, 216, or 0 with *out set.
    int LookUpArray(int array, uint16_t magic, NelRaidArray** out) const NEL_REQUIRES_SHARED(m_NelRWLock);

    // Under the lock the guard takes: the SMART object, the disk in the slot
    // and its magic checked, then fn(disk).
    template <typename Guard, typename Fn>
    int WithSmartDisk(int slot, uint16_t magic, Fn fn);

    NelPhyDevice* Pd(int slot) const NEL_REQUIRES_SHARED(m_NelRWLock) { return slot >= 0 && slot < kDeviceSlots ? m_pPDs[slot] : nullptr; }
    NelRaidArray* Ra(int slot) const NEL_REQUIRES_SHARED(m_NelRWLock) { return slot >= 0 && slot < kArraySlots ? m_pRAs[slot] : nullptr; }

    uint8_t m_byCtrlCount NEL_GUARDED_BY(m_NelRWLock) = 0;
    uint8_t m_byPdCount NEL_GUARDED_BY(m_NelRWLock) = 0;
    uint8_t m_byVdCount NEL_GUARDED_BY(m_NelRWLock) = 0;
    uint8_t m_byRaCount NEL_GUARDED_BY(m_NelRWLock) = 0;
    NelSataController* m_pController NEL_GUARDED_BY(m_NelRWLock) = nullptr;
    NelSlotTable<NelPhyDevice, kDeviceSlots> m_pPDs NEL_GUARDED_BY(m_NelRWLock);
    NelSlotTable<NelVirDevice, kVdSlots> m_pVDs NEL_GUARDED_BY(m_NelRWLock);
    NelSlotTable<NelRaidArray, kArraySlots> m_pRAs NEL_GUARDED_BY(m_NelRWLock);
    NelRaidArray* m_pSortedRA[kSortedPlaces] NEL_GUARDED_BY(m_NelRWLock) = {};
    int m_nSorted NEL_GUARDED_BY(m_NelRWLock) = 0;

    // Scan lists, used only during a rescan.
    NelSataController* m_pNewCtrl = nullptr;
    NelSlotTable<NelPhyDevice, kScanDisks> m_pNewPDs;
    NelSlotTable<NelRaidArray, kScanArrays> m_pNewRAs;
    NelSlotTable<NelVirDevice, kScanVds> m_pNewVDs;
    // Known disks out of the table, deleted once the arrays are merged: the
    // known arrays keep the previous scan's members and flags for the
    // merge and the magic refresh, and the known free-disk arrays their
    // disks for the match.
    NelSlotTable<NelPhyDevice, kDeviceSlots> m_pRetiredPDs;

    NelPresenceMask m_PdMask = {};
    NelPresenceMask m_VdMask = {};
    NelPresenceMask m_RaMask = {};

    std::unique_ptr<NelReplacePD> m_pReplace;
    std::unique_ptr<NelSmart> m_pSmart;
    std::unique_ptr<zem::plat::RegistryKey> m_pRebootKey;

    std::set<uint64_t> m_MigrationRecordsGone;
    // Sectors to clear that committed operations asked for, by disk id;
    // `fresh` while the commit that asked has not tried them yet.
    struct PendingClear {
        uint32_t diskId;
        uint64_t sector;
        bool fresh;
    };
    std::vector<PendingClear> m_PendingClears;

    std::atomic<bool> m_bCapabilityWmi{true};
    int m_nFailMergeAt = 0;
};

// The library's device manager while it is initialised, else null (tests).
NelDeviceManage* NelCurrentManager();
