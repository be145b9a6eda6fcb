// Disk replacement: a source disk whose every region is copied, step by
// step, onto a target disk that then takes its place. The pair is recorded
// in both disks' metadata images (header role bits, entry role bits, the
// replacement position at every checkpoint) and found again from the images
// after every scan, so a copy interrupted by a restart of the service or of
// the controller resumes from its last checkpoint.
//
// The device manager owns the object and calls it under its write lock.
#pragma once

#include <cstdint>

class NelDeviceManage;
class NelPhyDevice;
class NelRaidArray;

class NelReplacePD {
public:
    static constexpr int kMaxRegions = 2;
    // Sectors one copy step moves at most.
    static constexpr uint32_t kChunkSectors = 128;

    explicit NelReplacePD(NelDeviceManage* manager) : m_pManager(manager) {}

    // Walks the disks in slot order (nulls skipped) and gives each disk of
    // a pair its pair id (1, 2, ...) and role: a disk with version 3
    // metadata whose header takes part in arrays and names a role starts a
    // pair; the next such disk whose first two virtual-device ids equal the
    // first one's joins it. Other disks lose any pair they had. The object
    // counts as set up when at least one pair was found. A copy under way
    // whose pair is found again keeps its running marks on the new model
    // objects; one whose pair is gone is forgotten. Returns the number of
    // pairs.
    int FindPairs(NelPhyDevice* const* disks, int count);

    bool IsSetUp() const { return m_bSetUp; }
    NelDeviceManage* Manager() const { return m_pManager; }

    // --- Operations (the manager holds its write lock) ---------------------

    // The target becomes a copy of the source's configuration and both disks
    // carry the pair marks; the images are written at once. 504 a pair is
    // set up already (or a disk is in one), 201 a slot out of range, the
    // target is the source or the source has no region, 200 a disk missing,
    // 216 a wrong magic, 205 a failed disk, 215 a target that holds a
    // region of an array, 218 a target that holds the running system, 208 a
    // target too small for the source's regions. Nothing is written before
    // every check passed.
    int SetUp(int source, uint16_t sourceMagic, int target, uint16_t targetMagic);
    // Dissolves a pair; 255 names no disk. The target's configuration is
    // cleared, the source's pair marks too. 200 for both 255, a disk
    // missing, a disk without its role or two disks of different pairs; 216
    // a wrong magic.
    int Dissolve(int source, uint16_t sourceMagic, int target, uint16_t targetMagic);
    // One copy step; *progress receives the percentage done before it.
    // 0 while copying, 508 when finished (progress 100), 505/506 a source or
    // target missing or without its role, 216 a wrong magic, 507 a failed
    // copy or checkpoint, 900 a failed metadata write.
    int Step(int source, uint16_t sourceMagic, int target, uint16_t targetMagic, uint16_t* progress);
    // After an array lost its entries (the removal, before the manager's
    // commit): the target's copy of each of the array's regions on a pair's
    // source follows the source's entry, gone or changed, so that the pair
    // still stands and nothing is copied onto a region that belongs to
    // nobody; a copy under way skips what went. A source left without any
    // region has nothing to copy: its pair is dissolved as Dissolve does,
    // and the target's first sector, which holds a copy of the removed
    // data, is cleared with the freed disks'.
    void ArrayRemoved(const NelRaidArray& array);

    // --- State (tests) ------------------------------------------------------

    bool Idle() const { return m_bIdle; }
    uint64_t Position() const { return m_dw64Pos; }
    uint64_t TotalSectors() const { return m_dw64Total; }
    uint64_t DoneSectors() const { return m_dw64Done; }

private:
    struct Region {
        uint64_t first;       // first sector on the disk
        uint64_t end;         // first sector after it
        uint8_t sourceEntry;  // entry slot on the source
        uint8_t targetEntry;  // entry slot of the same virtual device on the target
    };

    // Reads the regions and the last checkpoint from the images; 505/506
    // when the disks are not the pair's source and target.
    int Prepare(NelPhyDevice& source, NelPhyDevice& target);
    // The regions of the source's entries and where the target holds them;
    // 506 when the target lacks one, 505 when there is nothing to copy.
    int ReadRegions(const NelPhyDevice& source, const NelPhyDevice& target);
    // The pair's marks go from both disks and from the model; a copy of
    // the pair under way stops.
    void Unpair(NelPhyDevice* source, NelPhyDevice* target);
    // The target's entry of a slot becomes the source's again (or goes with
    // it); see ArrayRemoved.
    void FollowSourceEntry(NelPhyDevice& source, NelPhyDevice& target, unsigned slot);
    // Places the copy at a disk position: done count and region from it.
    void Seek(uint64_t position);
    // Writes the position into both images and sends them; false on failure.
    bool WriteCheckpoint(NelPhyDevice& source, NelPhyDevice& target);
    // The source's configuration goes, the target takes its place. 508 or 900.
    int Finish(NelPhyDevice& source, NelPhyDevice& target, uint16_t* progress);
    // A failed step: running marks and task cleared, the copy to be
    // prepared again, the remembered pair forgotten.
    void Abandon(NelPhyDevice& source, NelPhyDevice& target);
    // Running marks of both disks and the task of the source's arrays.
    void MarkRunning(NelPhyDevice* source, NelPhyDevice* target, bool on);
    void Forget();

    NelDeviceManage* m_pManager;
    bool m_bSetUp = false;
    // The pair remembered by the copy steps.
    uint8_t m_bySourceSlot = 255;
    uint16_t m_wSourceMagic = 0;
    uint8_t m_byTargetSlot = 255;
    uint16_t m_wTargetMagic = 0;
    bool m_bIdle = true;
    // The prepared copy.
    uint8_t m_byCtrl = 0;
    uint8_t m_byPacketId = 0;
    uint16_t m_wSourceId = 0;
    uint16_t m_wTargetId = 0;
    Region m_Regions[kMaxRegions] = {};
    int m_nRegions = 0;
    uint64_t m_dw64Total = 0;
    uint64_t m_dw64Done = 0;
    uint64_t m_dw64Pos = 0;
    uint64_t m_dw64EndPos = 0;
    int m_nRegion = 0;
};
