// The per-disk layout record: what lies where on a disk, and whether the
// disk may take part in a new array, a spare or a replacement.

#include <algorithm>
#include <cstring>
#include <vector>

#include "Common.h"
#include "DiskText.h"
#include "QxApi.h"
#include "ResultText.h"
#include "TextFormat.h"

namespace zukagui {

namespace {

constexpr int kErrNoDevice = 204;

struct Run {
    std::uint64_t start, end; // inclusive
};

// Turns a start and a length into an inclusive end, capped at UINT64_MAX instead of wrapping:
// start 100 with length 50 gives 149. Length 0 returns the start, which looks the same as length
// 1, so callers have to test the length itself.
std::uint64_t RunEnd(std::uint64_t start, std::uint64_t length)
{
    if (length == 0)
        return start;
    return length - 1 > UINT64_MAX - start ? UINT64_MAX : start + (length - 1);
}

// Cuts the text to dstSize - 1 bytes and always terminates it; src may fill its whole field
// without a terminator. dstSize must be at least 1, or the subtraction wraps.
void CopyText(char* dst, std::size_t dstSize, const char* src, std::size_t srcSize)
{
    std::size_t n = std::min(strnlen(src, srcSize), dstSize - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Free extents of a configured disk: everything up to its last usable sector
// (capacity - 33) that no virtual device and no protected fragment covers.
// The occupied runs are merged first, so the extents never overlap what is
// used nor each other, and never wrap around where runs touch or nest.
void BuildFreeExtents(PdLayoutInfo* info, const std::uint64_t (&fragLength)[kPdMaxProt])
{
    if (info->dw64Capacity <= kPdReservedTail)
        return;
    // Inclusive, like every end here. The check above keeps the subtraction from going below zero.
    const std::uint64_t lastUsable = info->dw64Capacity - kPdReservedTail - 1;

    std::vector<Run> used;
    for (std::uint32_t i = 0; i < info->dwVdCount && i < kPdMaxVd; ++i) {
        const PdVdSegment& s = info->VdSeg[i];
        if (s.dw64Size)
            used.push_back({s.dw64StartLba, RunEnd(s.dw64StartLba, s.dw64Size)});
    }
    for (std::uint32_t k = 0; k < info->dwProtCount && k < kPdMaxProt; ++k) {
        // A fragment of length 0 is stored with end == start but covers nothing.
        const PdExtent& p = info->ProtSeg[k];
        if (fragLength[k] && p.dw64End >= p.dw64Start)
            used.push_back({p.dw64Start, p.dw64End});
    }
    if (used.empty())
        return;
    std::stable_sort(used.begin(), used.end(), [](const Run& a, const Run& b) { return a.start < b.start; });

    std::vector<Run> merged;
    for (const Run& r : used) {
        // Runs that touch are joined as well as those that overlap: 0-99 and 100-199 become 0-199.
        // UINT64_MAX is tested first because end + 1 would wrap to 0 there. The max keeps the
        // longer end when a run lies inside the one before it.
        if (!merged.empty() && (merged.back().end == UINT64_MAX || r.start <= merged.back().end + 1))
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }

    std::vector<Run> gaps;
    std::uint64_t next = 0; // first sector not yet accounted for
    bool covered = false;   // everything up to the end of the disk is used
    for (const Run& r : merged) {
        // With next at 0, a run 100-199 yields the gap 0-99 and moves next to 200. A run that
        // starts beyond the usable area has its gap cut at lastUsable.
        if (r.start > next && next <= lastUsable)
            gaps.push_back({next, std::min(r.start - 1, lastUsable)});
        if (r.end == UINT64_MAX) {
            covered = true;
            break;
        }
        next = std::max(next, r.end + 1);
    }
    // The tail after the last used run is listed only from 1 GiB on.
    const std::uint64_t lastEnd = merged.back().end;
    // Gaps in front of a run are kept whatever their size; only this tail has a minimum. lastEnd <
    // lastUsable is tested before the subtraction so that it cannot wrap.
    if (!covered && lastEnd < lastUsable && (lastUsable + 1) - lastEnd >= kPdMinTailFree)
        gaps.push_back({lastEnd + 1, lastUsable});

    // Largest first, so the cut at kPdMaxFree drops the smallest gaps and the first two entries
    // give dw64MaxFree and dw64SecondFree. Gaps of equal size stay in disk order.
    std::stable_sort(gaps.begin(), gaps.end(),
                     [](const Run& a, const Run& b) { return a.end - a.start > b.end - b.start; });
    info->dwFreeCount = 0;
    for (const Run& g : gaps) {
        if (info->dwFreeCount == kPdMaxFree)
            break;
        PdExtent& e = info->FreeSeg[info->dwFreeCount++];
        e.dwPdIndex = info->dwPdIndex;
        e.dw64Start = g.start;
        e.dw64End = g.end;
    }
    if (info->dwFreeCount > 0)
        info->dw64MaxFree = info->FreeSeg[0].dw64End - info->FreeSeg[0].dw64Start + 1;
    if (info->dwFreeCount > 1)
        info->dw64SecondFree = info->FreeSeg[1].dw64End - info->FreeSeg[1].dw64Start + 1;
}

} // namespace

// Fills the record in stages, from identity through texts and controller to segments and free
// space. An early return leaves the later fields zero, so a null device gives an empty record with
// partner -1. buildFree matters only for a configured disk; an unconfigured one gets its single
// extent either way.
void BuildPdLayoutInfo(PdLayoutInfo* out, const NelDeviceInfo* dev, bool buildFree)
{
    if (!out)
        return;
    std::memset(out, 0, sizeof *out);
    out->dwPartnerPdIndex = -1;
    if (!dev)
        return;

    out->dwPdIndex = dev->dwSlot;
    out->wMagic = dev->wMagic;
    out->wController = dev->byCtrlIndex;
    out->byChannel = dev->byChannelId;
    out->byHub = dev->byHub;
    out->byHubPort = dev->byHubPort;
    out->dwMaster = dev->dwMaster;
    out->bySystemDisk = dev->bySystemDisk;
    out->wStatus = dev->wFlags;
    out->byDevType = dev->byNotRaidDisk;
    out->dwInReplacePair = dev->dwInReplacePair;
    out->dwReplaceSource = dev->dwReplaceSource;
    out->byReplacePairId = dev->byReplacePairId;
    out->dw64Capacity = dev->dw64Capacity;
    if (out->dw64Capacity == 0)
        return;

    CopyText(out->szModel, sizeof out->szModel, dev->szModel, sizeof dev->szModel);
    CopyText(out->szSerial, sizeof out->szSerial, dev->szSerial, sizeof dev->szSerial);
    NelControllerInfo ctrl;
    std::memset(&ctrl, 0, sizeof ctrl);
    if (int rc = Qx().qx_get_controller_info(dev->byCtrlIndex, &ctrl); rc != 0) {
        ShowRaidLibError(rc);
        return;
    }
    out->dwControllerId = ctrl.dwCtrlNumber;

    if (dev->dwConfigured == 0) {
        if (out->dw64Capacity > kPdReservedTail) {
            PdExtent& e = out->FreeSeg[0];
            e.dwPdIndex = out->dwPdIndex;
            e.dw64Start = 0;
            e.dw64End = out->dw64Capacity - kPdReservedTail - 1;
            out->dwFreeCount = 1;
            out->dw64MaxFree = out->dw64Capacity - kPdReservedTail;
        }
        return;
    }

    // The counts are cut to the array sizes because the loops here and in BuildFreeExtents index
    // by them.
    out->dwVdCount = std::min<std::uint32_t>(dev->byVdCount, kPdMaxVd);
    out->dwProtCount = std::min<std::uint32_t>(dev->byProtectedCount, kPdMaxProt);
    out->bKRaid = dev->dwVersion3 == 0 ? 1 : 0;
    const std::string arrayText = ReadIniStringKey("IDS_ARRAY");
    for (std::uint32_t i = 0; i < out->dwVdCount; ++i) {
        NelVdInfo vd;
        std::memset(&vd, 0, sizeof vd);
        int rc = Qx().qx_get_vd_info_by_pd_logic_index(static_cast<int>(out->dwPdIndex), static_cast<int>(i), &vd);
        if (rc != 0) {
            if (rc != kErrNoDevice) // an empty slot is no error
                ShowRaidLibError(rc);
            // Segments keep the index of their slot: an empty slot stays zeroed in VdSeg, still
            // counts in dwVdCount, and with size 0 adds no used run.
            continue;
        }
        NelArrayInfo arr;
        std::memset(&arr, 0, sizeof arr);
        rc = Qx().qx_get_array_info(vd.wArraySlot, &arr);
        if (rc != 0) {
            ShowRaidLibError(rc);
            continue;
        }
        // Collects the tasks of every array read from this disk; one running task is enough for
        // IsDiskAvailable to refuse it.
        out->dwTaskBits |= arr.dwRunningTask;
        PdVdSegment& s = out->VdSeg[i];
        // For array slot 2 and member 1 the label ends in "2-1"; with a negative member number it
        // ends in "2".
        int member = arr.byRaidType == NEL_RAID_RAID01 ? GetRaid01MemberNumber(&vd, &arr) : vd.wMemberPos;
        // A RAID 0+1 member without a matching entry has no number to show.
        std::string label = member >= 0 ? FillText("%s %d-%d", {arrayText, vd.wArraySlot, member})
                                        : FillText("%s %d", {arrayText, vd.wArraySlot});
        CopyText(s.szLabel, sizeof s.szLabel, label.c_str(), label.size() + 1);
        s.bMarked = 0;
        s.dwArrayIndex = vd.wArraySlot;
        s.dwPdIndex = out->dwPdIndex;
        s.dwVdIndex = vd.dwVdSlot;
        s.wMemberPos = vd.wMemberPos;
        s.byRaidType = arr.byRaidType;
        s.dw64StartLba = vd.dw64Start;
        s.dw64Size = vd.dw64Size;
        s.wVdStatus = vd.wMemberState;
    }

    std::uint64_t fragLength[kPdMaxProt] = {};
    if (out->dwProtCount) {
        NelFreeSpaceInfo frag[kPdMaxProt];
        std::memset(frag, 0, sizeof frag);
        // The three pointers are written out by hand, so this line has to change together with
        // kPdMaxProt: a smaller value does not compile, a larger one leaves null entries.
        NelFreeSpaceInfo* list[kPdMaxProt] = {&frag[0], &frag[1], &frag[2]};
        if (int rc = Qx().qx_get_protect_free_info_by_pd(static_cast<int>(out->dwPdIndex), list); rc != 0) {
            ShowRaidLibError(rc);
            out->dwProtCount = 0;
        }
        for (std::uint32_t k = 0; k < out->dwProtCount; ++k) {
            PdExtent& p = out->ProtSeg[k];
            p.dwPdIndex = out->dwPdIndex;
            p.dw64Start = frag[k].dw64Start;
            p.dw64End = RunEnd(frag[k].dw64Start, frag[k].dw64Length);
            // The raw length is kept beside the extent because lengths 0 and 1 give the same end.
            fragLength[k] = frag[k].dw64Length;
        }
    }

    if (buildFree)
        BuildFreeExtents(out, fragLength);
}

// Every condition must pass. Setting f1, f4, f5, f6 or f7 lifts a restriction, while setting f2,
// f3 or f8 adds one. f2 and f3 together refuse every disk, since one demands kPdAtRisk and the
// other excludes it.
bool IsDiskAvailable(const PdLayoutInfo* info, bool f1, bool f2, bool f3, bool f4,
                     bool f5, bool f6, bool f7, bool f8)
{
    if (!info)
        return false;
    if (!f1 && info->dwControllerId == MakerVendorId())
        return false;
    if (f2 && info->wStatus != kPdAtRisk)
        return false;
    if (f3 && info->wStatus == kPdAtRisk)
        return false;
    if (!f4 && info->bySystemDisk)
        return false;
    if (!f6 && info->bKRaid)
        return false;
    if (!f5 && info->dwVdCount == 0)
        return false;
    // With f5 and f7 both false, only a bKRaid disk that has virtual devices gets past these
    // tests, and that in turn needs f6.
    if (!f7 && !info->bKRaid && info->dwVdCount)
        return false;
    // A failed disk stays failed whatever other bits it carries.
    if (info->wStatus & kPdFailed)
        return false;
    if (info->byDevType == kDevAtapi || info->byDevType == kDevRaid)
        return false;
    if (info->dwInReplacePair)
        return false;
    // Asks for a spare virtual device slot and a free extent. A configured disk's record must have
    // been built with buildFree, otherwise dwFreeCount is 0 and the disk is refused.
    if (f8 && (info->dwVdCount >= kPdMaxVd || info->dwFreeCount == 0))
        return false;
    return info->dwTaskBits == 0;
}

} // namespace zukagui
