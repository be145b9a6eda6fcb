#include "ButtonState.h"

#include <algorithm>
#include <set>

#include "DiskText.h"

namespace zukagui {

namespace {

constexpr std::uint16_t kMemberFailed = 0x80;
constexpr std::uint16_t kMemberStale = 0x02;

bool Bit(std::uint32_t mask, int i) { return (mask >> i) & 1u; }

bool IsRaid1(const NelArrayInfo& a) { return a.byRaidType == NEL_RAID_MIRROR; }
bool IsBroken(const NelArrayInfo& a) { return a.wFlags & NEL_RA_BROKEN; }

// A disk that may take the place of a missing member whose healthy partner
// is `healthy`.
bool IsRepairCandidate(const NelArrayInfo& arr, const NelVdInfo& healthy, const PdLayoutInfo& disk)
{
    const bool mirel = arr.byVersion3 == kArrayFormatMirel;
    if (arr.byVersion3 != 0 && !mirel)
        return false;
    if (!IsDiskAvailable(&disk, false, false, true, false, true, false, mirel, true))
        return false;
    return disk.dw64MaxFree >= healthy.dw64Size && disk.wController == healthy.byCtrlIndex
           && disk.dwPdIndex != healthy.dwDiskSlot;
}

template <typename Fn>
bool AnyLayout(const TreeSnapshot& trees, Fn&& fn)
{
    for (const DiskNode& d : trees.disks)
        if (d.hasLayout && fn(d.layout))
            return true;
    return false;
}

} // namespace

std::uint32_t ArrayStateBits(const NelArrayInfo& arr)
{
    std::uint32_t bits = 0;
    if (arr.wFlags & (1u << 2))
        bits |= kStateNeedSync;
    if (arr.dwMigrationPending)
        bits |= kStateMigrationPending;
    if (arr.dwInReplacePair)
        bits |= kStateReplacePair;
    if (arr.wFlags & (1u << 0))
        bits |= kStateBroken;
    if (arr.wFlags & (1u << 5))
        bits |= kStateFlag5;
    if (arr.wFlags & (1u << 4))
        bits |= kStateFlag4;
    if (arr.wFlags & (1u << 1))
        bits |= kStateNeedReboot;
    if (arr.wFlags & (1u << 3))
        bits |= kStateMemberState;
    switch (arr.dwRunningTask) {
    case 1: bits |= kStateSyncRunning; break;
    case 2: bits |= kStateMigrationRunning; break;
    case 3: bits |= kStateReplaceRunning; break;
    default: break;
    }
    return bits;
}

bool IsDiskUsable(const PdLayoutInfo& info, bool taskRunning)
{
    return !taskRunning && IsDiskAvailable(&info, false, false, true, true, true, false, true, true);
}

int CountUsableDisks(const TreeSnapshot& trees, std::uint8_t controller, bool taskRunning)
{
    int n = 0;
    for (const DiskNode& d : trees.disks)
        if (d.hasLayout && d.layout.wController == controller && IsDiskUsable(d.layout, taskRunning))
            ++n;
    return n;
}

int CountFreeDisks(const TreeSnapshot& trees, std::uint8_t controller, bool taskRunning)
{
    int n = 0;
    for (const DiskNode& d : trees.disks)
        if (d.hasLayout && d.layout.wController == controller && d.layout.dwVdCount == 0
            && IsDiskUsable(d.layout, taskRunning))
            ++n;
    return n;
}

bool IsInReplacePair(const PdLayoutInfo& info) { return info.dwInReplacePair && info.dwPartnerPdIndex != -1; }

bool HasReplacePairDisk(const TreeSnapshot& trees)
{
    return AnyLayout(trees, [](const PdLayoutInfo& l) { return l.dwInReplacePair != 0; });
}

bool IsArrayRemovable(const NelArrayInfo& arr, bool taskRunning)
{
    return !taskRunning && arr.dwInReplacePair == 0 && arr.bySystem == 0 && arr.dwRunningTask == 0;
}

bool CanAddSpare(const NelArrayInfo& arr, const TreeSnapshot& trees)
{
    if (IsBroken(arr))
        return false;
    for (const ArrayNode& node : trees.arrays) {
        const NelArrayInfo& a = node.array;
        if (a.dwSlot != arr.dwSlot || !IsRaid1(a) || IsBroken(a) || a.dwInReplacePair || a.dwRunningTask
            || a.byMemberCount >= 3 || a.byVersion3 != kArrayFormatMirel)
            continue;
        const NelVdInfo& first = node.members.VdInfo[0];
        const NelVdInfo& second = node.members.VdInfo[1];
        if (AnyLayout(trees, [&](const PdLayoutInfo& l) {
                return IsDiskAvailable(&l, false, false, true, false, true, false, true, true)
                       && l.dw64MaxFree >= arr.dw64Capacity && l.wController == first.byCtrlIndex
                       && l.dwPdIndex != first.dwDiskSlot && l.dwPdIndex != second.dwDiskSlot;
            }))
            return true;
    }
    return false;
}

bool IsDiskFitForSpare(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo& disk)
{
    if (arr.byVersion3 == 0 || !IsRaid1(arr) || arr.byMemberCount >= 3)
        return false;
    if (disk.dw64MaxFree < arr.dw64Capacity)
        return false;
    const int members = std::min<int>(arr.byMemberCount, kMaxMemberPos);
    for (int m = 0; m < members; ++m)
        if (map.VdInfo[m].dwDiskSlot == disk.dwPdIndex || map.VdInfo[m].byCtrlIndex != disk.wController)
            return false;
    return disk.bySystemDisk == 0;
}

bool CanRemoveSpare(const NelArrayInfo& arr, const ArrayMemberMap& map)
{
    return arr.byVersion3 != 0 && arr.dwRunningTask == 0 && arr.dwInReplacePair == 0 && IsRaid1(arr)
           && arr.byMemberCount == 3 && !IsBroken(arr) && !Bit(map.wAbsentMask, 0) && !Bit(map.wAbsentMask, 1);
}

bool CanRepairMirror(const NelArrayInfo& arr, const ArrayMemberMap& map, const TreeSnapshot& trees,
                     const PdLayoutInfo* disk)
{
    if (Bit(map.wAbsentMask, 0) && Bit(map.wAbsentMask, 1))
        return false;
    const NelVdInfo& healthy = map.VdInfo[Bit(map.wAbsentMask, 0) ? 1 : 0];
    if ((arr.wFlags & NEL_RA_NEED_SYNC) && (healthy.wMemberState & kMemberFailed))
        return false;
    // The spare is there to repair with.
    if (arr.byMemberCount > 2 && (map.wAbsentMask & ~0x3u) == 0)
        return true;
    if (disk)
        return IsRepairCandidate(arr, healthy, *disk);
    return AnyLayout(trees, [&](const PdLayoutInfo& l) { return IsRepairCandidate(arr, healthy, l); });
}

bool CanRepairRaid5(const NelArrayInfo& arr, const ArrayMemberMap& map, const TreeSnapshot& trees,
                    const PdLayoutInfo* disk)
{
    const int members = std::min<int>(arr.byMemberCount, kMaxMemberPos);
    int failed = 0;
    const NelVdInfo* healthy = nullptr;
    std::set<std::uint32_t> present;
    for (int m = 0; m < members; ++m) {
        const NelVdInfo& vd = map.VdInfo[m];
        if (!Bit(map.wAbsentMask, m))
            present.insert(vd.dwDiskSlot);
        if (Bit(map.wAbsentMask, m) || (vd.wMemberState & (kMemberFailed | kMemberStale)))
            ++failed;
        else
            healthy = &vd;
    }
    if (failed > 1 || !healthy)
        return false;
    auto fits = [&](const PdLayoutInfo& l) {
        return IsRepairCandidate(arr, *healthy, l) && !present.count(l.dwPdIndex);
    };
    return disk ? fits(*disk) : AnyLayout(trees, fits);
}

bool CanRepairRaid01(const NelArrayInfo& arr, const ArrayMemberMap& map, const TreeSnapshot& trees,
                     const PdLayoutInfo* disk)
{
    const int pairs = std::min<int>(arr.byMemberCount / 2, 8);
    int failed = 0;
    std::vector<const NelVdInfo*> needing; // the present member of each pair that lost one
    for (int j = 0; j < pairs; ++j) {
        const bool srcAbsent = Bit(map.wAbsentMask, j), mirAbsent = Bit(map.wAbsentMask, j + 8);
        if (srcAbsent && mirAbsent)
            return false;
        for (int pos : {j, j + 8})
            if (!Bit(map.wAbsentMask, pos) && (map.VdInfo[pos].wMemberState & (kMemberFailed | kMemberStale)))
                return false;
        if (srcAbsent || mirAbsent) {
            ++failed;
            needing.push_back(&map.VdInfo[srcAbsent ? j + 8 : j]);
        }
    }
    if (disk) {
        for (const NelVdInfo* healthy : needing)
            if (IsRepairCandidate(arr, *healthy, *disk))
                return true;
        return false;
    }
    // Every pair needs a candidate; each disk takes members up to two
    // virtual devices in all.
    std::set<std::uint32_t> takers;
    for (const NelVdInfo* healthy : needing) {
        bool any = false;
        for (const DiskNode& d : trees.disks)
            if (d.hasLayout && IsRepairCandidate(arr, *healthy, d.layout)) {
                any = true;
                takers.insert(d.layout.dwPdIndex);
            }
        if (!any)
            return false;
    }
    int room = 0;
    for (const DiskNode& d : trees.disks)
        if (d.hasLayout && takers.count(d.layout.dwPdIndex))
            room += std::max(0, kPdMaxVd - static_cast<int>(d.layout.dwVdCount));
    return room >= failed;
}

bool CannotRepair(const NelArrayInfo&, const ArrayMemberMap&, const PdLayoutInfo*) { return false; }

bool CanRepairArray(const NelArrayInfo& arr, const ArrayMemberMap& map, const TreeSnapshot& trees,
                    bool taskRunning)
{
    if (arr.byVersion3 == 0 || taskRunning)
        return false;
    switch (arr.byRaidType) {
    case NEL_RAID_MIRROR: return CanRepairMirror(arr, map, trees, nullptr);
    case NEL_RAID_RAID5: return CanRepairRaid5(arr, map, trees, nullptr);
    case NEL_RAID_RAID01: return CanRepairRaid01(arr, map, trees, nullptr);
    default: return false;
    }
}

void CountFailedMembers(const NelArrayInfo& arr, const ArrayMemberMap& map, int* out)
{
    int n = 0;
    if (arr.byRaidType == NEL_RAID_RAID01) {
        for (int i = 0; i < 16; ++i)
            n += Bit(map.wAbsentMask, i);
    } else {
        const int members = std::min<int>(arr.byMemberCount, kMaxMemberPos);
        for (int i = 0; i < members; ++i)
            if (!(IsRaid1(arr) && i == 2))
                n += Bit(map.wAbsentMask, i);
    }
    *out = n;
}

void PairReplaceDisks(TreeSnapshot& trees)
{
    for (DiskNode& d : trees.disks)
        if (d.hasLayout && d.layout.dwInReplacePair) {
            d.layout.dwPartnerPdIndex = -1;
            d.layout.wPartnerMagic = 0;
            d.layout.pPartnerItem = nullptr;
        }
    for (DiskNode& d : trees.disks) {
        if (!d.hasLayout || !d.layout.dwInReplacePair)
            continue;
        for (DiskNode& o : trees.disks) {
            if (&o == &d || !o.hasLayout || !o.layout.dwInReplacePair || o.layout.dwPdIndex == d.layout.dwPdIndex
                || o.layout.byReplacePairId != d.layout.byReplacePairId)
                continue;
            d.layout.dwPartnerPdIndex = static_cast<std::int32_t>(o.layout.dwPdIndex);
            d.layout.wPartnerMagic = o.layout.wMagic;
            d.layout.pPartnerItem = o.item;
            o.layout.dwPartnerPdIndex = static_cast<std::int32_t>(d.layout.dwPdIndex);
            o.layout.wPartnerMagic = d.layout.wMagic;
            o.layout.pPartnerItem = d.item;
            break;
        }
    }
}

namespace {

std::set<std::uint32_t> ArraysOf(const PdLayoutInfo& l)
{
    std::set<std::uint32_t> arrays;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(l.dwVdCount, kPdMaxVd); ++i)
        arrays.insert(l.VdSeg[i].dwArrayIndex);
    return arrays;
}

bool HasHotSpareCandidates(const TreeSnapshot& trees)
{
    for (const DiskNode& p : trees.disks) {
        if (!p.hasLayout || !IsDiskAvailable(&p.layout, false, false, false, true, false, false, true, false))
            continue;
        const std::set<std::uint32_t> pArrays = ArraysOf(p.layout);
        for (const DiskNode& q : trees.disks) {
            if (&q == &p || !q.hasLayout
                || !IsDiskAvailable(&q.layout, false, false, true, false, true, false, true, false)
                || q.layout.dw64Capacity < p.layout.dw64Capacity)
                continue;
            bool shares = false;
            for (std::uint32_t a : ArraysOf(q.layout))
                shares |= pArrays.count(a) != 0;
            if (q.layout.dwVdCount == 0 || !shares)
                return true;
        }
    }
    return false;
}

} // namespace

ActionButtons ComputeActionButtons(TreeSnapshot& trees, bool taskRunning)
{
    ActionButtons b;
    for (const ArrayNode& a : trees.arrays)
        if (a.array.byRaidType != NEL_RAID_FREE_DISK && IsArrayRemovable(a.array, taskRunning))
            b.removeArray = true;
    PairReplaceDisks(trees);
    for (const DiskNode& d : trees.disks)
        if (d.hasLayout && IsInReplacePair(d.layout) && !taskRunning)
            b.hotSpare = true;
    b.create = AnyLayout(trees, [&](const PdLayoutInfo& l) { return IsDiskUsable(l, taskRunning); });
    if (HasHotSpareCandidates(trees))
        b.hotSpare = true;
    for (const ArrayNode& a : trees.arrays)
        if (CanRemoveSpare(a.array, a.members) || CanAddSpare(a.array, trees))
            b.addRemoveSpare = true;
    return b;
}

} // namespace zukagui
