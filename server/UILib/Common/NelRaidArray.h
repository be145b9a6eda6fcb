// Array classes: an array built from the virtual devices of its members,
// one class per RAID type, and the free-disk pseudo-array that lets an
// unconfigured disk be listed among the arrays.
//
// The device manager owns arrays in its slot table. An array links to its
// member virtual devices and disks and they back to it, so deleting any of
// them, in any order, leaves the array without a dangling member: a member
// whose disk or virtual device goes simply counts as missing.
//
// Every table here is indexed by a member place that has been checked
// against the declared member count (NelMetaMemberPlace); no value read from
// an image indexes anything unchecked.
#pragma once

#include "NelRecords.h"
#include "NelDriver.h"

#include <cstdint>
#include <string>

class NelDeviceManage;
class NelPhyDevice;
class NelVirDevice;

// Running tasks of an array.
enum NelArrayTask : uint8_t {
    NEL_TASK_NONE = 0,
    NEL_TASK_SYNC = 1,
    NEL_TASK_MIGRATION = 2,
    NEL_TASK_REPLACE = 3,
};

// Metadata flag of an array.
inline constexpr uint8_t kNelArrayMetaVersion3 = 16;
inline constexpr uint8_t kNelArrayMetaConverted = 0;
inline constexpr uint8_t kNelArrayMetaFreeDisk = 255;

// The outputs of a synchronisation or migration step call: the position as
// two 32-bit words (low first) and the percentage done (RAID 0+1: one per
// mirror pair, indexed by pair number). Each is written only when given;
// neither given asks for a stop.
struct NelStepOutputs {
    uint32_t* position = nullptr;
    uint16_t* progress = nullptr;

    bool Stop() const { return !position && !progress; }
    void Position(uint64_t sector) const
    {
        if (position) {
            position[0] = static_cast<uint32_t>(sector);
            position[1] = static_cast<uint32_t>(sector >> 32);
        }
    }
    void Progress(uint16_t percent, int index = 0) const
    {
        if (progress)
            progress[index] = percent;
    }
};

// Percentage of done out of total (100 once total is reached; 100 for an
// empty total).
inline uint16_t NelPercent(uint64_t done, uint64_t total)
{
    return static_cast<uint16_t>(total == 0 || done >= total ? 100 : done * 100 / total);
}

class NelRaidArray {
public:
    static constexpr int kMaxMembers = 8;
    static constexpr uint8_t kNoSlot = 255;

    // A new empty array of a RAID type (stripe, mirror, RAID 5, span,
    // RAID 0+1); null for another type, which builds no array.
    static NelRaidArray* Create(NelDeviceManage* manager, uint8_t raidType);
    // The pseudo-array of an unconfigured disk (linked to the disk).
    static NelRaidArray* CreateFree(NelDeviceManage* manager, NelPhyDevice* disk);

    virtual ~NelRaidArray();
    NelRaidArray(const NelRaidArray&) = delete;
    NelRaidArray& operator=(const NelRaidArray&) = delete;

    // --- Per type ----------------------------------------------------------

    // The array record.
    virtual void FillArrayInfo(NelArrayInfo& out) const;
    // After every build and rescan: declared count, migration, member
    // order, member state bits, controller, flags, system state, pair flag.
    virtual void Update();
    // 0 when the array can be repaired now; 401 nothing to repair; 400 not
    // repairable.
    virtual int CheckRepair() const { return NEL_ERR_CANNOT_REPAIR; }
    // The synchronisation health value: 3 running, 0 not needed, 1 not
    // possible now, 2 ready. RAID 0+1 also writes the mask of the pairs to
    // synchronise into *pairMask (when given).
    virtual uint16_t HealthState(uint16_t* pairMask) const;

    // --- Build ---------------------------------------------------------------

    // Whether a virtual device joins this array: same RAID type, member count
    // and member-id list as the first member's entry (and, when both carry a
    // source mark, equal words at entry offsets 36 and 40), and its member
    // place is still free. An array with a single member never takes a
    // second one; the free disk takes none.
    bool Accepts(const NelVirDevice& vd) const;
    // Adds a member at its place (the first one also sets the type's
    // declared count, the member ids, the name when the entry names the
    // array, and the metadata flag from its disk), and its disk to the
    // disks. False, and nothing changed, when it does not fit.
    bool AddMember(NelVirDevice* vd);
    // Adds a disk to the member disks (each once); false when full.
    bool AddDisk(NelPhyDevice* disk);

    // --- Merge -------------------------------------------------------------

    // Same array across a rescan: same RAID type; a mirror the same two
    // member ids in either order, the other types the same eight ids in the
    // same order. Free disks: the same disk.
    bool SameArray(const NelRaidArray& known) const;
    // Takes the known array's slot and magic and remembers its member count,
    // flags, migration-pending flag and member ids for the magic refresh.
    void TakeOver(const NelRaidArray& known);
    // Keeps the magic when member count, flags, migration-pending flag and
    // member ids equal the previous scan's, else draws a new one. An array
    // not taken over always draws.
    void RefreshMagic();

    // --- Queries -------------------------------------------------------------

    bool IsRaid() const { return m_bRaid; }
    bool IsFreeDisk() const { return !m_bRaid; }
    uint8_t RaidType() const { return m_byRaidType; }
    uint8_t MetaFlag() const { return m_byMetaFlag; }
    bool IsVersion3() const { return m_byMetaFlag == kNelArrayMetaVersion3; }
    uint16_t Flags() const { return m_wFlags; }
    bool IsBroken() const { return (m_wFlags & NEL_RA_BROKEN) != 0; }
    uint8_t SystemState() const { return m_bySystemState; }
    const std::string& Name() const { return m_Name; }
    uint8_t DeclaredCount() const { return m_byDeclaredCount; }
    int PresentCount() const { return m_nPresent; }
    // Member at a place (0 .. declared count - 1); null when missing.
    NelVirDevice* Member(int place) const { return place >= 0 && place < kMaxMembers ? m_pMembers[place] : nullptr; }
    int DiskCount() const { return m_nDisks; }
    NelPhyDevice* Disk(int i) const { return i >= 0 && i < m_nDisks ? m_pDisks[i] : nullptr; }
    bool HasDisk(const NelPhyDevice* disk) const;
    uint32_t MemberId(int i) const { return i >= 0 && i < kMaxMembers ? m_dwMemberIds[i] : 0u; }
    // The first present member (lowest place), or null.
    NelVirDevice* FirstMember() const;
    // The free disk's disk (null for the RAID classes).
    NelPhyDevice* FreeDisk() const { return m_bRaid ? nullptr : Disk(0); }
    // Capacity in sectors as the record reports it.
    uint64_t Capacity() const;
    bool InReplacePair() const { return m_bInPair; }
    uint8_t RunningTask() const { return m_byTask; }
    void SetRunningTask(uint8_t task) { m_byTask = task; }
    uint8_t CtrlIndex() const { return m_byCtrlIndex; }
    uint8_t PacketId() const { return m_byPacketId; }

    bool MigrationPending() const { return m_bMigrationPending; }
    uint64_t MigrationPosition() const { return m_dw64MigrationPos; }
    // For the pending-work list: 3 a migration runs; 0 none pending; 1
    // pending but the array is broken or needs a restart; 2 pending and can
    // run.
    int MigrationState() const;

    uint8_t Slot() const { return m_bySlot; }
    void SetSlot(uint8_t slot) { m_bySlot = slot; }
    uint16_t Magic() const { return m_wMagic; }
    void SetMagic(uint16_t magic) { m_wMagic = magic; }
    bool TakenOver() const { return m_bTakenOver; }

    // --- Membership operations ------------------------------------------------
    // Called under the manager's write lock. Each makes all of its checks
    // before its first edit and only edits the members' working images; the
    // manager commits them.

    // Removes the array from its disks. A mirror keeps the data of its first
    // in-sync member that is not the spare as a stand-alone single-disk span;
    // a disk left without entries is marked for first-sector clearing.
    int Remove();

    // --- Migration (NelSyncMigration.cpp) -------------------------------------
    // One call of the migration machine, under the manager's write lock:
    // set-up on the first call, then a stop (no outputs), the finish (the
    // whole member size moved) or one step of at most 128 sectors. Returns 0,
    // 500 (none pending), 501, 502 or 503 (finished).
    int MigrationStep(const NelStepOutputs& out);
    // Member sectors of source data that one member sector holds: the
    // members (stripe, span), one less (RAID 5), half of them (RAID 0+1).
    unsigned MigrationWidth() const;
    // The driver's record of a finished migration: the entries say the
    // migration is over (its last phase field done, nothing pending) and
    // the key names the first member's region. A process that died between
    // the last image write and the driver's last checkpoint left the
    // record behind; ForgetFinishedMigration tells the driver it is over.
    bool MigrationFinished() const;
    uint64_t MigrationRecordKey() const;
    bool ForgetFinishedMigration();
    // Before the array is removed: the driver stops the synchronisation or
    // migration it runs on the array's regions and forgets their
    // checkpoints (the packets of a stop and of a finish), so that nothing
    // resumes onto regions that belong to nobody. True when the driver took
    // every packet.
    bool StopDriverWork();

    // --- Links (called by virtual devices and disks as they go) -------------

    void ForgetVd(NelVirDevice* vd);
    void ForgetDisk(NelPhyDevice* disk);

protected:
    NelRaidArray(NelDeviceManage* manager, uint8_t raidType, bool raid);

    // Class rules for the out-of-date bit (and bit 7) of the members.
    virtual void UpdateMemberStates() {}
    // Places that count as required members (a mirror's spare does not).
    virtual int RequiredPlaces() const { return m_byDeclaredCount; }
    // Common part of the update: flags and system state from the members.
    void UpdateFlags();
    // Record fields all types share.
    void FillCommon(NelArrayInfo& out) const;
    // Member size and block size from the first present member's entry.
    uint64_t FirstMemberSize() const;
    uint32_t FirstBlockKiB() const;
    bool MemberDiskHealthy(int place) const;
    bool CarriesSourceMark(int place) const;
    bool EntryArrayState(int place, uint16_t bit) const;
    bool EntryState(int place, uint16_t bit) const;
    void SetMemberBit(int place, uint16_t bit, bool on);
    bool NeedsRestartOrBroken() const { return (m_wFlags & (NEL_RA_BROKEN | NEL_RA_NEED_RESTART)) != 0; }

    // Steps (NelSyncMigration.cpp).
    // The region of the member at a place as the step packets name it.
    NelRegionRef MemberRef(int place) const;
    // Writes the members' changed working images at once (no batch); a
    // refused write puts the working images back as last written.
    bool WriteImagesNow();
    // Ends a synchronisation of one target whose members are the places
    // 0 .. places - 1: the driver's end of it, every member marked
    // synchronised, the driver's checkpoint cleared, then the members'
    // entries. 304, or 300 / 303 with the entries' checkpoint left in place.
    int FinishOneTargetSync(const NelRegionRef& target, int places, uint64_t totalSectors, const NelStepOutputs& out);
    // Writes the migration checkpoint at the current position into every
    // member's entry and records it with the driver; 501 when refused.
    int MigrationCheckpoint();
    void MigrationIdle();

    NelDeviceManage* m_pManager;
    bool m_bRaid;
    uint8_t m_byMetaFlag;
    uint8_t m_byRaidType;
    uint16_t m_wFlags = 0;
    uint8_t m_bySystemState = 0;
    uint16_t m_wMagic = 0;
    std::string m_Name;
    int m_nPresent = 0;
    int m_nDisks = 0;
    uint8_t m_byDeclaredCount = 0;
    uint8_t m_bySlot = kNoSlot;
    NelPhyDevice* m_pDisks[kMaxMembers] = {};
    NelVirDevice* m_pMembers[kMaxMembers] = {};
    uint32_t m_dwMemberIds[kMaxMembers] = {};
    bool m_bInPair = false;
    uint8_t m_byTask = NEL_TASK_NONE;
    uint8_t m_byCtrlIndex = 0;
    uint8_t m_byPacketId = 0;

    // Migration.
    bool m_bMigrationPending = false;
    uint64_t m_dw64MigrationPos = 0;
    uint64_t m_dw64MigrationCheckpoint = 0;
    uint64_t m_dw64MigrationTotal = 0;
    bool m_bMigrationFirstStep = true;
    uint32_t m_dwMigrationDiskId = 0;
    uint8_t m_byMigrationEntrySlot = 0;

    // Previous scan's values.
    bool m_bTakenOver = false;
    uint8_t m_byPrevCount = 0;
    uint16_t m_wPrevFlags = 0;
    bool m_bPrevMigrationPending = false;
    uint32_t m_dwPrevMemberIds[kMaxMembers] = {};
};

class NelRaid0 final : public NelRaidArray {
public:
    explicit NelRaid0(NelDeviceManage* manager) : NelRaidArray(manager, NEL_RAID_STRIPE, true) {}
};

class NelRaid1 final : public NelRaidArray {
public:
    explicit NelRaid1(NelDeviceManage* manager) : NelRaidArray(manager, NEL_RAID_MIRROR, true) {}
    uint16_t HealthState(uint16_t* pairMask) const override;

    // Writes a spare entry (position 2) for the mirror onto the disk and
    // gives every member the three-id member list.
    int AddSpare(NelPhyDevice* disk);
    // Removes the spare's entry and the third id from the others' lists.
    int RemoveSpare();
    // The spare takes the failed member's place; the survivor becomes the
    // source of the synchronisation.
    int RepairWithSpare();
    // Rebuilds the broken mirror onto a region of the disk: the survivor
    // becomes member 0 and the source, the new region member 1. *pairing
    // receives the survivor's region, which the batch pairs with itself.
    int RepairWithNewDisk(NelPhyDevice* disk, NelRegionRef* pairing);

    // One call of the synchronisation machine (NelSyncMigration.cpp): 0, 203,
    // 205, 300, 303, 304 (finished) or 800.
    int SyncStep(const NelStepOutputs& out);

protected:
    void UpdateMemberStates() override;
    int RequiredPlaces() const override { return m_byDeclaredCount < 2 ? m_byDeclaredCount : 2; }

private:
    int SyncSetUp();
    int SyncFinish(const NelStepOutputs& out);
    void SyncIdle();

    // Synchronisation.
    bool m_bSyncFirstStep = true;
    uint64_t m_dw64SyncPos = 0;
    uint64_t m_dw64SyncTotal = 0;
    uint32_t m_dwSyncChunk = 0;
    // Source and target members by place (never by pointer: members may go).
    int m_nSyncSource = -1;
    int m_nSyncTarget = -1;
    uint32_t m_dwSyncTargetDiskId = 0;
    uint8_t m_bySyncTargetEntry = 0;
};

class NelRaid5 final : public NelRaidArray {
public:
    explicit NelRaid5(NelDeviceManage* manager) : NelRaidArray(manager, NEL_RAID_RAID5, true) {}
    void FillArrayInfo(NelArrayInfo& out) const override;
    int CheckRepair() const override;
    uint16_t HealthState(uint16_t* pairMask) const override;
    // Writes the one missing member onto a region of the disk; the present
    // members become the source of its synchronisation.
    int RepairWithNewDisk(NelPhyDevice* disk);

    // One call of the synchronisation machine (NelSyncMigration.cpp).
    int SyncStep(const NelStepOutputs& out);

protected:
    void UpdateMemberStates() override;

private:
    int SyncSetUp();
    int SyncFinish(const NelStepOutputs& out);
    void SyncIdle();

    int m_nSyncTarget = -1;
    bool m_bSyncFirstStep = true;
    uint64_t m_dw64StripesDone = 0;
    uint64_t m_dw64StripeTotal = 0;
    uint32_t m_dwStripesPerStep = 0;
    uint32_t m_dwBlockSectors = 0;
    uint32_t m_dwSyncTargetDiskId = 0;
    uint8_t m_bySyncTargetEntry = 0;
};

class NelRaidSpan final : public NelRaidArray {
public:
    explicit NelRaidSpan(NelDeviceManage* manager) : NelRaidArray(manager, NEL_RAID_SPAN, true) {}
};

class NelRaid01 final : public NelRaidArray {
public:
    static constexpr int kMaxPairs = kMaxMembers / 2;
    explicit NelRaid01(NelDeviceManage* manager) : NelRaidArray(manager, NEL_RAID_RAID01, true) {}
    int CheckRepair() const override;
    uint16_t HealthState(uint16_t* pairMask) const override;
    // Places each missing member (whose partner is present) on one of the
    // listed disks, never on its partner's disk; each rebuilt member's
    // partner becomes its source. 209 when they cannot be laid out.
    int RepairWithNewDisks(NelPhyDevice* const* disks, int count);

    // One call of the synchronisation machine for the mirror pairs that the
    // mode selects (bit i: pair i); set up again whenever the mode changes.
    // Progress is one percentage per pair, at its pair number.
    int SyncStep(const NelStepOutputs& out, uint8_t mode);

protected:
    void UpdateMemberStates() override;

private:
    int Pairs() const { return m_byDeclaredCount / 2; }
    int SyncSetUp(uint8_t mode);
    int SyncFinish(const NelStepOutputs& out);
    void SyncClear();
    bool SyncSend(const bool* takingPart, uint64_t first, uint64_t count);
    uint64_t SyncPosition() const;
    // Mask of the pairs whose two members are on healthy disks and of which
    // exactly one carries the source mark.
    uint16_t SyncPairMask() const;

    // Synchronisation per mirror pair.
    uint8_t m_byPairList[kMaxPairs] = {};
    int m_nPairs = 0;
    uint8_t m_bySyncMode = 0;
    uint64_t m_dw64SyncPos[kMaxPairs] = {};
    int m_nSyncSource[kMaxPairs] = {-1, -1, -1, -1};
    int m_nSyncTarget[kMaxPairs] = {-1, -1, -1, -1};
    uint32_t m_dwSyncDiskId[kMaxPairs] = {};
    uint8_t m_bySyncEntry[kMaxPairs] = {};
    uint64_t m_dw64SyncTotal = 0;
    bool m_bSyncFirstStep = true;
};

class NelRaidFree final : public NelRaidArray {
public:
    explicit NelRaidFree(NelDeviceManage* manager) : NelRaidArray(manager, NEL_RAID_FREE_DISK, false) {}
    void FillArrayInfo(NelArrayInfo& out) const override;
    void Update() override;
};
