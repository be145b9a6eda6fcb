/*
 * Decides which operations the utility can offer, from the records held in the controller tree and
 * the array tree. ArrayStateBits condenses one array record into flags; their OR over the arrays
 * is the stateBits the other functions take, so a task on one array can block operations on the
 * others. The repair tests take a healthy member as the pattern and look for a disk that could
 * replace a missing one, either a given disk or any in the controller tree. ComputeButtonStates
 * combines these tests, and PairReplacementDisks fills in the partner links that its replace-pair
 * test reads.
 */
#include "ButtonState.h"

#include <algorithm>
#include <vector>

#include "DiskText.h"

namespace zukagui {

namespace {

constexpr std::uint16_t kVdRaw = 0x80;
constexpr std::uint16_t kVdNeedSync = 0x02;

bool Broken(const NelArrayInfo& arr) { return (arr.wFlags & NEL_RA_BROKEN) != 0; }
bool MemberBit(std::uint16_t mask, int m) { return (mask >> m) & 1u; }

template <typename F>
void ForEachDisk(const CtrlTreeContent& ctrl, F&& f)
{
    for (const CtrlTreeNode& n : ctrl.nodes)
        if (n.item.byKind == kCtrlKindDisk && n.item.layout)
            f(*n.item.layout);
}

template <typename F>
bool AnyDisk(const CtrlTreeContent& ctrl, F&& pred)
{
    bool found = false;
    ForEachDisk(ctrl, [&](const PdLayoutInfo& d) { found = found || pred(d); });
    return found;
}

// A disk that may take the place of a missing member whose healthy partner
// lies on `controller`, has `size` sectors and sits on disk `healthySlot`.
bool IsRepairCandidate(const NelArrayInfo& arr, const PdLayoutInfo& d, std::uint32_t controller,
                       std::uint64_t size, std::uint32_t healthySlot)
{
    const bool mirel = arr.byVersion3 == kArrayFormatMirel;
    if (!IsDiskAvailable(&d, false, false, true, false, true, false, mirel, true))
        return false;
    // Free space equal to the healthy member's size is enough. The disk holding that member is
    // ruled out, since its failure would then take two members at once.
    return d.dw64MaxFree >= size && d.wController == controller && d.dwPdIndex != healthySlot;
}

// With a given disk only that one is judged; with null any disk in the controller tree will do.
// The excluded slots rule out disks that already hold other members.
bool CandidateFor(const NelArrayInfo& arr, const PdLayoutInfo* disk, const CtrlTreeContent& ctrl,
                  std::uint32_t controller, std::uint64_t size, std::uint32_t healthySlot,
                  const std::vector<std::uint32_t>& excluded = {})
{
    auto ok = [&](const PdLayoutInfo& d) {
        for (std::uint32_t slot : excluded)
            if (d.dwPdIndex == slot)
                return false;
        return IsRepairCandidate(arr, d, controller, size, healthySlot);
    };
    return disk ? ok(*disk) : AnyDisk(ctrl, ok);
}

bool VdFailed(const NelVdInfo& vd) { return (vd.wMemberState & (kVdRaw | kVdNeedSync)) != 0; }

} // namespace

std::uint32_t ArrayStateBits(const NelArrayInfo& arr)
{
    std::uint32_t bits = 0;
    if (arr.wFlags & NEL_RA_NEED_SYNC)
        bits |= kStateNeedSync;
    if (arr.dwMigrationPending)
        bits |= kStateMigrationPending;
    if (arr.dwInReplacePair)
        bits |= kStateReplacePair;
    if (arr.wFlags & NEL_RA_BROKEN)
        bits |= kStateBroken;
    if (arr.wFlags & (1u << 5))
        bits |= kStateFlag5;
    if (arr.wFlags & (1u << 4))
        bits |= kStateFlag4;
    if (arr.wFlags & NEL_RA_NEED_RESTART)
        bits |= kStateNeedReboot;
    if (arr.wFlags & NEL_RA_MEMBER_STATE2)
        bits |= kStateMemberState;
    // dwRunningTask holds one value, so a record sets at most one running bit; the flags above are
    // independent and may combine.
    switch (arr.dwRunningTask) {
    case kRunningSync: bits |= kStateSyncRunning; break;
    case kRunningMigration: bits |= kStateMigrationRunning; break;
    case kRunningReplace: bits |= kStateReplaceRunning; break;
    default: break;
    }
    return bits;
}

bool IsDiskUsable(const PdLayoutInfo& info, std::uint32_t stateBits)
{
    return !TaskRuns(stateBits) && IsDiskAvailable(&info, false, false, true, true, true, false, true, true);
}

int CountUsableDisks(const CtrlTreeContent& ctrl, std::uint32_t stateBits, int controller)
{
    int n = 0;
    ForEachDisk(ctrl, [&](const PdLayoutInfo& d) {
        n += d.wController == controller && IsDiskUsable(d, stateBits);
    });
    return n;
}

int CountFreeDisks(const CtrlTreeContent& ctrl, std::uint32_t stateBits, int controller)
{
    int n = 0;
    ForEachDisk(ctrl, [&](const PdLayoutInfo& d) {
        n += d.wController == controller && IsDiskUsable(d, stateBits) && d.dwVdCount == 0;
    });
    return n;
}

// Every present member must lie on the disk's controller but on another disk. For a mirror on
// disks 0 and 1 of controller 0, disk 2 of that controller can pass, while disk 1 or a disk of
// controller 1 cannot.
bool IsDiskFitForSpare(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo& disk)
{
    if (arr.byVersion3 == 0 || arr.byRaidType != NEL_RAID_MIRROR || arr.byMemberCount >= 3)
        return false;
    if (disk.dw64MaxFree < arr.dw64Capacity || disk.bySystemDisk)
        return false;
    const int members = std::min<int>(arr.byMemberCount, kMaxMemberPos);
    for (int m = 0; m < members; ++m) {
        if ((map.wAbsentMask >> m) & 1u)
            continue; // a missing member has no disk to compare with
        const NelVdInfo& vd = map.VdInfo[m];
        if (vd.dwDiskSlot == disk.dwPdIndex || vd.byCtrlIndex != disk.wController)
            return false;
    }
    return true;
}

bool IsInReplacePair(const PdLayoutInfo& info) { return info.dwInReplacePair && info.dwPartnerPdIndex != -1; }

bool HasReplacePairDisk(const CtrlTreeContent& ctrl)
{
    return AnyDisk(ctrl, [](const PdLayoutInfo& d) { return d.dwInReplacePair != 0; });
}

// Links are cleared for the whole set before matching, so none survives from an earlier pairing.
// Disks 2 and 5 with the same byReplacePairId get each other as partner; a disk whose partner is
// not in the tree keeps -1, and IsInReplacePair then returns false for it. The collected pointers
// stay valid because no node is added here.
void PairReplacementDisks(CtrlTreeContent& ctrl)
{
    std::vector<PdLayoutInfo*> inPair;
    for (CtrlTreeNode& n : ctrl.nodes)
        if (n.item.byKind == kCtrlKindDisk && n.item.layout && n.item.layout->dwInReplacePair) {
            PdLayoutInfo* d = &*n.item.layout;
            d->dwPartnerPdIndex = -1;
            d->wPartnerMagic = 0;
            d->pPartnerItem = nullptr;
            inPair.push_back(d);
        }
    for (PdLayoutInfo* a : inPair)
        for (PdLayoutInfo* b : inPair)
            if (a != b && a->dwPdIndex != b->dwPdIndex && a->byReplacePairId == b->byReplacePairId) {
                a->dwPartnerPdIndex = static_cast<std::int32_t>(b->dwPdIndex);
                a->wPartnerMagic = b->wMagic;
                break;
            }
}

// A task recorded in the shared stateBits blocks removal even when this array's own dwRunningTask
// is 0.
bool IsArrayRemovable(const NelArrayInfo& arr, std::uint32_t stateBits)
{
    return !TaskRuns(stateBits) && arr.dwInReplacePair == 0 && arr.bySystem == 0 && arr.dwRunningTask == 0;
}

bool CanAddSpare(const NelArrayInfo& arr, const ArrayTreeContent& arrays, const CtrlTreeContent& ctrl)
{
    if (Broken(arr))
        return false;
    const ArrayTreeItem* own = FindArrayItem(arrays, static_cast<std::uint16_t>(arr.dwSlot));
    if (!own || !own->memberMap)
        return false;
    // From here on the tree's own record and member map are used together, so both come from the
    // same fill; arr serves only for the first check and the slot.
    const NelArrayInfo& a = own->ArrayRec;
    if (a.byRaidType != NEL_RAID_MIRROR || Broken(a) || a.dwInReplacePair || a.dwRunningTask
        || a.byMemberCount >= 3 || a.byVersion3 != kArrayFormatMirel)
        return false;
    const ArrayMemberMap& map = *own->memberMap;
    return AnyDisk(ctrl, [&](const PdLayoutInfo& d) {
        return IsDiskAvailable(&d, false, false, true, false, true, false, true, true)
               && d.dw64MaxFree >= a.dw64Capacity && d.wController == map.VdInfo[0].byCtrlIndex
               && d.dwPdIndex != map.VdInfo[0].dwDiskSlot && d.dwPdIndex != map.VdInfo[1].dwDiskSlot;
    });
}

// Both working members, at positions 0 and 1, must be present. The spare's own absent bit is not
// looked at, so a spare whose disk is gone still passes.
bool CanRemoveSpare(const NelArrayInfo& arr, const ArrayMemberMap& map)
{
    return arr.byVersion3 != 0 && arr.dwRunningTask == 0 && arr.dwInReplacePair == 0
           && arr.byRaidType == NEL_RAID_MIRROR && arr.byMemberCount == 3 && !Broken(arr)
           && !MemberBit(map.wAbsentMask, 0) && !MemberBit(map.wAbsentMask, 1);
}

bool CanRepairMirror(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo* disk,
                     const CtrlTreeContent& ctrl)
{
    if (MemberBit(map.wAbsentMask, 0) && MemberBit(map.wAbsentMask, 1))
        return false;
    // The healthy member is the one to copy from: with bit 0 set it is position 1, otherwise
    // position 0. Its controller, size and disk then set the terms for a new disk.
    const int healthy = MemberBit(map.wAbsentMask, 0) ? 1 : 0;
    const NelVdInfo& h = map.VdInfo[healthy];
    if ((arr.wFlags & NEL_RA_NEED_SYNC) && (h.wMemberState & kVdRaw))
        return false;
    // The shift drops the bits of the first two positions. With three members, mask 001 leaves 0
    // and the spare can be used, while mask 101 leaves 1 and a new disk has to be found.
    if (arr.byMemberCount > 2 && (map.wAbsentMask >> 2) == 0)
        return true; // the spare is there to repair with
    return CandidateFor(arr, disk, ctrl, h.byCtrlIndex, h.dw64Size, h.dwDiskSlot);
}

bool CanRepairRaid5(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo* disk,
                    const CtrlTreeContent& ctrl)
{
    int absent = 0;
    bool stale = false;
    std::uint32_t controller = 0, healthySlot = UINT32_MAX;
    std::uint64_t size = 0;
    std::vector<std::uint32_t> present;
    const int count = std::min<int>(static_cast<int>(map.byMemberCount), kMaxMemberPos);
    for (int m = 0; m < count; ++m) {
        if (MemberBit(map.wAbsentMask, m)) {
            ++absent;
            continue;
        }
        present.push_back(map.VdInfo[m].dwDiskSlot);
        if (VdFailed(map.VdInfo[m])) {
            stale = true;
            continue;
        }
        // Any healthy member will do as the pattern for size and controller; the last one wins.
        // With four members and position 2 missing, that is position 3, and the disks of 0, 1 and
        // 3 are all excluded as candidates.
        controller = map.VdInfo[m].byCtrlIndex;
        size = map.VdInfo[m].dw64Size;
        healthySlot = map.VdInfo[m].dwDiskSlot;
    }
    // A new disk can only take the place of the one missing member, rebuilt
    // from the others: with a stale member among those the parity cannot be
    // trusted, and the library refuses such a repair.
    if (absent != 1 || stale)
        return false;
    return CandidateFor(arr, disk, ctrl, controller, size, healthySlot, present);
}

bool CanRepairRaid01(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo* disk,
                     const CtrlTreeContent& ctrl)
{
    struct Need {
        std::uint32_t controller;
        std::uint64_t size;
        std::uint32_t healthySlot;
    };
    std::vector<Need> needs;
    const int pairs = std::min<int>(static_cast<int>(map.byMemberCount) / 2, kRaid01MirrorBase);
    for (int j = 0; j < pairs; ++j) {
        const int src = j, mir = j + kRaid01MirrorBase;
        const bool srcGone = MemberBit(map.wAbsentMask, src), mirGone = MemberBit(map.wAbsentMask, mir);
        if (srcGone && mirGone)
            return false;
        // This also covers pairs with nothing missing: one stale member anywhere refuses the
        // repair of the whole array.
        if ((!srcGone && VdFailed(map.VdInfo[src])) || (!mirGone && VdFailed(map.VdInfo[mir])))
            return false;
        if (srcGone || mirGone) {
            const NelVdInfo& h = map.VdInfo[srcGone ? mir : src];
            needs.push_back({h.byCtrlIndex, h.dw64Size, h.dwDiskSlot});
        }
    }
    if (disk) {
        // A chosen disk passes if it can take any one of the missing members; whether the other
        // gaps can be filled is not asked.
        for (const Need& n : needs)
            if (IsRepairCandidate(arr, *disk, n.controller, n.size, n.healthySlot))
                return true;
        return false;
    }
    for (const Need& n : needs)
        if (!CandidateFor(arr, nullptr, ctrl, n.controller, n.size, n.healthySlot))
            return false;
    // Each disk takes members up to two virtual devices in all.
    std::uint32_t room = 0;
    ForEachDisk(ctrl, [&](const PdLayoutInfo& d) {
        for (const Need& n : needs)
            if (IsRepairCandidate(arr, d, n.controller, n.size, n.healthySlot)) {
                // A disk is counted once, however many gaps it fits, and one that already holds
                // two virtual devices adds nothing. With two gaps, a single empty disk gives room
                // 2 and passes, while a single disk holding one virtual device gives 1 and fails.
                room += d.dwVdCount < 2 ? 2 - d.dwVdCount : 0;
                break;
            }
    });
    return room >= needs.size();
}

bool CanRepairArray(const NelArrayInfo& arr, const ArrayMemberMap& map, std::uint32_t stateBits,
                    const CtrlTreeContent& ctrl)
{
    if (arr.byVersion3 == 0 || TaskRuns(stateBits))
        return false;
    switch (arr.byRaidType) {
    case NEL_RAID_MIRROR: return CanRepairMirror(arr, map, nullptr, ctrl);
    case NEL_RAID_RAID5: return CanRepairRaid5(arr, map, nullptr, ctrl);
    case NEL_RAID_RAID01: return CanRepairRaid01(arr, map, nullptr, ctrl);
    default: return false;
    }
}

int CountFailedMembers(const NelArrayInfo& arr, const ArrayMemberMap& map)
{
    int failed = 0;
    // RAID 0+1 members are not contiguous: four of them sit at 0, 1, 8 and 9, so a loop bounded by
    // the member count would miss 8 and 9. All 16 bits are read instead.
    const int bits = arr.byRaidType == NEL_RAID_RAID01 ? kMaxMemberPos
                                                       : std::min<int>(static_cast<int>(map.byMemberCount), kMaxMemberPos);
    for (int m = 0; m < bits; ++m) {
        // Position 2 of a mirror is the spare, whose absence costs no working copy of the data.
        if (arr.byRaidType == NEL_RAID_MIRROR && m == 2)
            continue;
        failed += MemberBit(map.wAbsentMask, m);
    }
    return failed;
}

ButtonStates ComputeButtonStates(const CtrlTreeContent& ctrl, const ArrayTreeContent& arrays,
                                 std::uint32_t stateBits)
{
    ButtonStates b;
    if (TaskRuns(stateBits))
        return b;
    for (const ArrayTreeNode& n : arrays.nodes)
        if (n.item.byNodeType == kNodeArray && n.item.ArrayRec.byRaidType != NEL_RAID_FREE_DISK
            && IsArrayRemovable(n.item.ArrayRec, stateBits))
            b.remove = true;

    // A pair that already exists turns the button on by itself, and the candidate search below
    // then returns at once for each disk.
    ForEachDisk(ctrl, [&](const PdLayoutInfo& d) { b.hotSpare = b.hotSpare || IsInReplacePair(d); });
    b.create = AnyDisk(ctrl, [&](const PdLayoutInfo& d) { return IsDiskUsable(d, stateBits); });

    // Hot spare by candidates: a configured Mirel disk p and another disk q,
    // at least as large, that shares no array with p.
    ForEachDisk(ctrl, [&](const PdLayoutInfo& p) {
        if (b.hotSpare || !IsDiskAvailable(&p, false, false, false, true, false, false, true, false))
            return;
        b.hotSpare = AnyDisk(ctrl, [&](const PdLayoutInfo& q) {
            if (q.dwPdIndex == p.dwPdIndex || q.dw64Capacity < p.dw64Capacity
                || !IsDiskAvailable(&q, false, false, true, false, true, false, true, false))
                return false;
            // With p in array 1 and q in arrays 1 and 2, q is rejected, because one disk cannot
            // stand in for another within an array it already serves.
            for (std::uint32_t i = 0; i < q.dwVdCount && i < kPdMaxVd; ++i)
                for (std::uint32_t k = 0; k < p.dwVdCount && k < kPdMaxVd; ++k)
                    if (q.VdSeg[i].dwArrayIndex == p.VdSeg[k].dwArrayIndex)
                        return false;
            return true;
        });
    });

    // One flag covers both adding and removing a spare, so a single array that allows either is
    // enough.
    for (const ArrayTreeNode& n : arrays.nodes)
        if (n.item.byNodeType == kNodeArray && n.item.memberMap
            && (CanRemoveSpare(n.item.ArrayRec, *n.item.memberMap) || CanAddSpare(n.item.ArrayRec, arrays, ctrl)))
            b.spare = true;
    return b;
}

} // namespace zukagui
