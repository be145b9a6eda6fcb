/*
 * Replaces a disk by copying its array regions to another disk and handing its configuration over.
 * The manager's entries take the write lock and forward to NelReplacePD. SetUp clones the source's
 * metadata image to the target, marks both with roles and commits; FindPairs then recognises the
 * two by roles and ids, and Step copies one chunk per call until it returns NEL_REPLACE_FINISHED
 * or an error. The images hold what must outlast a rescan, namely the roles and the checkpoint
 * position. The object's own fields are just the cursor of one copy, which Prepare rebuilds from
 * the images.
 */
#include "NelReplacePD.h"

#include "NelDeviceManage.h"
#include "NelDriver.h"
#include "NelMetaImage.h"
#include "NelPhyDevice.h"
#include "NelRaidArray.h"
#include "NelUiLog.h"
#include "NelVirDevice.h"

#include <algorithm>
#include <cstring>

namespace {

// Header flag bits 2 to 5: the role and what goes with it.
constexpr uint16_t kHeaderPairBits = 0x3C;
// Passed to NelReplaceStep in place of an offset, with a count of 0, to ask for a checkpoint. All
// bits set cannot be mistaken for a real offset inside a region.
constexpr uint64_t kCheckpointOffset = ~uint64_t{0};

// A disk that takes part in a replacement pair by its image.
bool pairCandidate(const NelPhyDevice& disk)
{
    // A disk that already has a pair id is taken, which is why FindPairs resets all ids before it
    // starts matching.
    if (disk.PairId() != 0 || disk.ImageRole() == NEL_PAIR_NONE)
        return false;
    return (NelMetaConstImage(disk.WorkingImage()).headerFlags() & NelMetaBits::HeaderNoArray) == 0;
}

// The ids of the image's two entry slots (0 for a slot not in use).
void firstIds(const NelPhyDevice& disk, uint32_t ids[2])
{
    // Two ids are enough to compare images, since the target's image began as a clone of the
    // source's. An unused slot counts as 0, so a disk with one region compares as its id and 0.
    const NelMetaConstImage img(disk.WorkingImage());
    for (unsigned slot = 0; slot < 2; ++slot)
        ids[slot] = img.slotInUse(slot) ? img.entry(slot).vdId() : 0;
}

// Calls fn(entry, slot) for every entry in use of an image.
template <typename Fn>
void forEachEntry(NelMetaBytes bytes, Fn fn)
{
    const NelMetaImage img(bytes);
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        // The slot is tested before its entry is read, and the entry's own state is tested after
        // that.
        if (!img.slotInUse(slot))
            continue;
        // The entry is a view on the image's bytes: what fn sets through it lands in the image,
        // with no step to store it back.
        NelMetaEntry e = img.entry(slot);
        if (e.inUse())
            fn(e, slot);
    }
}

// The pair marks of one image: the role in the header and in every entry
// in use, the replacement position 0, array state bit 6.
void setImageMarks(NelMetaBytes bytes, unsigned role)
{
    NelMetaImage img(bytes);
    img.setRole(role);
    img.setReplacePosition(0);
    forEachEntry(bytes, [role](NelMetaEntry& e, unsigned) {
        // The old role bits are masked out first. Or-ing the new role onto a leftover one would
        // merge the two values into a third.
        e.setEntryState(static_cast<uint16_t>((e.entryState() & ~NelMetaBits::EntryRoleMask) |
                                              ((role & 3u) << NelMetaBits::EntryRoleShift)));
        e.setReplacePosition(0);
        e.setArrayState(static_cast<uint16_t>(e.arrayState() | NelMetaBits::ArrayReplacing));
    });
}

void clearImageMarks(NelMetaBytes bytes)
{
    NelMetaImage img(bytes);
    // Without a signature there is no header or entry to interpret, so the bytes stay as they are.
    if (!img.hasSignature())
        return;
    // 0x3C covers bits 2 to 5 and the other bits survive: flags of 0x0D become 0x01.
    img.setHeaderFlags(static_cast<uint16_t>(img.headerFlags() & ~kHeaderPairBits));
    img.setReplacePosition(0);
    forEachEntry(bytes, [](NelMetaEntry& e, unsigned) {
        e.setEntryState(static_cast<uint16_t>(e.entryState() & ~NelMetaBits::EntryRoleMask));
        e.setReplacePosition(0);
        e.setArrayState(static_cast<uint16_t>(e.arrayState() & ~NelMetaBits::ArrayReplacing));
    });
}

// Array state bit 6 in the member entries of every array that has a region
// on the disk.
void markArraysReplacing(const NelPhyDevice& disk, bool on)
{
    // Goes from the disk's regions to their arrays and on to each member's disk, because each
    // member's image has its own copy of the array state. The target is not a member in the model,
    // so setImageMarks has to mark it separately.
    for (int i = 0; i < disk.VdCount(); ++i) {
        const NelVirDevice* vd = disk.Vd(i);
        NelRaidArray* ra = vd ? vd->Array() : nullptr;
        if (!ra)
            continue;
        for (int place = 0; place < NelRaidArray::kMaxMembers; ++place) {
            const NelVirDevice* m = ra->Member(place);
            NelPhyDevice* d = m ? m->Disk() : nullptr;
            if (!d)
                continue;
            // Trusts the model's slot number without testing the entry, so this must run while the
            // images still match the model, before one of them is cleared.
            NelMetaEntry e = NelMetaImage(d->WorkingImage()).entry(m->EntrySlot());
            const uint16_t state = e.arrayState();
            e.setArrayState(static_cast<uint16_t>(on ? state | NelMetaBits::ArrayReplacing
                                                     : state & ~NelMetaBits::ArrayReplacing));
        }
    }
}

// The end of the disk's last region in use (0 without one).
uint64_t lastRegionEnd(const NelPhyDevice& disk)
{
    // Slots need not be in disk order, so the maximum is taken. A region at 400 of size 50 in slot
    // 0 and one at 100 of size 200 in slot 1 give 450.
    uint64_t end = 0;
    const NelMetaConstImage img(disk.WorkingImage());
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot)
        if (img.slotInUse(slot) && img.entry(slot).inUse())
            end = std::max(end, img.entry(slot).firstSector() + img.entry(slot).size());
    return end;
}

// Runs fn on the replacement object under the manager's write lock.
template <typename Fn>
int underWriteLock(NelRWMutex& lock, NelReplacePD* replace, Fn fn)
{
    // Getting the lock can time out. fn is then skipped, and the caller sees a lock error rather
    // than a half-done change.
    const NelWriteGuard guard(lock);
    if (!guard.held())
        return NEL_ERR_LOCK_TIMEOUT;
    return replace ? fn(*replace) : NEL_ERR_CONFIG_COMMAND;
}

}  // namespace

// ---------------------------------------------------------------------------
// The manager's entries

int NelDeviceManage::ReplacePdInit(int source, uint16_t sourceMagic, int target, uint16_t targetMagic)
{
    // SetUp takes no lock itself and relies on this one, which stays held through its checks, its
    // changes and its commit.
    return underWriteLock(m_NelRWLock, m_pReplace.get(),
                          [&](NelReplacePD& r) { return r.SetUp(source, sourceMagic, target, targetMagic); });
}

int NelDeviceManage::ReplacePdRemove(int source, uint16_t sourceMagic, int target, uint16_t targetMagic)
{
    return underWriteLock(m_NelRWLock, m_pReplace.get(),
                          [&](NelReplacePD& r) { return r.Dissolve(source, sourceMagic, target, targetMagic); });
}

int NelDeviceManage::ReplacePdStep(int source, uint16_t sourceMagic, int target, uint16_t targetMagic,
                                   uint16_t* progress)
{
    // The lock is taken once per chunk, so other users of the manager get their turn between two
    // steps of a long copy.
    return underWriteLock(m_NelRWLock, m_pReplace.get(), [&](NelReplacePD& r) {
        return r.Step(source, sourceMagic, target, targetMagic, progress);
    });
}

// ---------------------------------------------------------------------------
// Finding pairs

int NelReplacePD::FindPairs(NelPhyDevice* const* disks, int count)
{
    // A missing list counts as an empty one. The code below still runs, so the set-up flag is
    // cleared and a copy under way is forgotten.
    if (!disks || count < 0)
        count = 0;
    for (int i = 0; i < count; ++i)
        if (disks[i])
            disks[i]->SetPair(NEL_PAIR_NONE, 0);
    int pairs = 0;
    for (int i = 0; i < count; ++i) {
        NelPhyDevice* first = disks[i];
        if (!first || !pairCandidate(*first))
            continue;
        // A disk whose partner is gone still counts as a pair. That keeps m_bSetUp true and blocks
        // a new SetUp until the remaining half is dissolved. Ids start at 1 because 0 means no
        // pair.
        ++pairs;
        const uint8_t id = static_cast<uint8_t>(pairs);
        first->SetPair(static_cast<uint8_t>(first->ImageRole()), id);
        uint32_t ids[2];
        firstIds(*first, ids);
        // The search looks forward only: earlier disks were either given an id or are no
        // candidates.
        for (int j = i + 1; j < count; ++j) {
            NelPhyDevice* other = disks[j];
            if (!other || !pairCandidate(*other))
                continue;
            uint32_t otherIds[2];
            firstIds(*other, otherIds);
            // Ids 7 and 9 on both disks make a match. The search ends there, so a third disk with
            // the same ids gets a pair id of its own.
            if (otherIds[0] == ids[0] && otherIds[1] == ids[1]) {
                other->SetPair(static_cast<uint8_t>(other->ImageRole()), id);
                break;
            }
        }
    }
    m_bSetUp = pairs > 0;

    // The scan made new model objects: a copy under way marks them again
    // while its pair stands.
    if (!m_bIdle) {
        NelPhyDevice* source = nullptr;
        NelPhyDevice* target = nullptr;
        for (int i = 0; i < count; ++i) {
            if (disks[i] && disks[i]->Slot() == m_bySourceSlot)
                source = disks[i];
            if (disks[i] && disks[i]->Slot() == m_byTargetSlot)
                target = disks[i];
        }
        // Finding both slots occupied is not enough, as the scan may have put other disks there.
        // Roles and pair id must agree too, or the cursor would belong to the wrong disks.
        if (source && target && source->PairRole() == NEL_PAIR_SOURCE && target->PairRole() == NEL_PAIR_TARGET &&
            source->PairId() == target->PairId())
            MarkRunning(source, target, true);
        else
            Forget();
    }
    return pairs;
}

// ---------------------------------------------------------------------------
// Set up and dissolve

// The replacement runs under the manager's write lock, taken by the
// manager's forwarding functions; the analysis cannot follow it here.
int NelReplacePD::SetUp(int source, uint16_t sourceMagic, int target, uint16_t targetMagic) NEL_NO_THREAD_SAFETY_ANALYSIS
{
    if (m_bSetUp)
        return NEL_ERR_REPLACE_SET_UP;
    // The indexes come from the caller and are checked before they are used for a lookup.
    if (source < 0 || source >= NelDeviceManage::kDeviceSlots || target < 0 || target >= NelDeviceManage::kDeviceSlots)
        return NEL_ERR_INVALID_ARG;
    if (source == target)
        return NEL_ERR_INVALID_ARG;
    NelDeviceManage& dm = *m_pManager;
    NelPhyDevice* src = dm.Pd(source);
    NelPhyDevice* tgt = dm.Pd(target);
    if (!src || !tgt)
        return NEL_ERR_NOT_FOUND;
    if (src->Magic() != sourceMagic || tgt->Magic() != targetMagic)
        return NEL_ERR_MAGIC;
    if (src->IsFailed() || tgt->IsFailed())
        return NEL_ERR_DEVICE_FAILED;
    // A disk already in a pair (one whose partner went, say) belongs to it
    // until that pair is dissolved.
    if (src->PairId() != 0 || tgt->PairId() != 0 || src->ImageRole() != NEL_PAIR_NONE ||
        tgt->ImageRole() != NEL_PAIR_NONE)
        return NEL_ERR_REPLACE_SET_UP;
    // Nothing to copy: the source has no region of an array.
    if (src->VdCount() == 0 || !src->IsVersion3())
        return NEL_ERR_INVALID_ARG;
    // The target's own configuration would be overwritten: a region of
    // another array is refused, and so is the disk of the running system.
    if (tgt->VdCount() > 0)
        return NEL_ERR_DISK_BUSY;
    // The state kept in the model and a direct query are both consulted, and a 2 from either
    // refuses the disk.
    if (tgt->SystemState() == 2 || NelDiskHoldsSystem(tgt->PacketId(), tgt->DriverId()) == 2)
        return NEL_ERR_DISK_HOLDS_SYSTEM;
    // Every region lands at the same sectors of the target, ahead of the
    // reserved end of the disk.
    if (tgt->Capacity() < lastRegionEnd(*src) + kNelMetaReservedSectors)
        return NEL_ERR_NO_FREE_REGION;

    // All checks are done by now, so a refused request leaves both images unchanged. The clone
    // comes before the marks; otherwise the target would inherit the source's role.
    std::memcpy(tgt->WorkingImage().data(), src->WorkingImage().data(), kNelMetaImageSize);
    // The clone brought the source's disk id along. Without this line two disks would carry the
    // same id.
    NelMetaImage(tgt->WorkingImage()).setDiskId(tgt->DiskId());
    setImageMarks(src->WorkingImage(), NelMetaBits::RoleSource);
    setImageMarks(tgt->WorkingImage(), NelMetaBits::RoleTarget);
    markArraysReplacing(*src, true);
    // Drops any old cursor, so the first Step goes through Prepare and reads the new images.
    Forget();
    NelUiLog(3, "Replacement of disk %d by disk %d set up\n", source, target);
    // The rescan that follows finds the pair.
    return dm.Commit();
}

int NelReplacePD::Dissolve(int source, uint16_t sourceMagic, int target, uint16_t targetMagic) NEL_NO_THREAD_SAFETY_ANALYSIS
{
    // Stands for a disk that is not named, so that half a pair can be dissolved when its partner
    // is gone.
    constexpr int kNone = 255;
    if (source == kNone && target == kNone)
        return NEL_ERR_NOT_FOUND;
    NelDeviceManage& dm = *m_pManager;
    // A named disk must be there, with its magic and its role.
    auto named = [&dm](int slot, uint16_t magic, uint8_t role, NelPhyDevice** out) NEL_NO_THREAD_SAFETY_ANALYSIS {
        // An unnamed disk is no error. The output pointer stays null, which Unpair accepts for
        // either side.
        if (slot == kNone)
            return int{NEL_OK};
        NelPhyDevice* pd = dm.Pd(slot);
        if (!pd)
            return int{NEL_ERR_NOT_FOUND};
        if (pd->Magic() != magic)
            return int{NEL_ERR_MAGIC};
        if (pd->PairRole() != role)
            return int{NEL_ERR_NOT_FOUND};
        *out = pd;
        return int{NEL_OK};
    };
    NelPhyDevice* src = nullptr;
    NelPhyDevice* tgt = nullptr;
    // The source is checked first and its error wins; the target is looked up only when the source
    // passed.
    int rc = named(source, sourceMagic, NEL_PAIR_SOURCE, &src);
    if (rc == NEL_OK)
        rc = named(target, targetMagic, NEL_PAIR_TARGET, &tgt);
    if (rc != NEL_OK)
        return rc;
    // Two disks named together must be the two of one pair.
    if (src && tgt && src->PairId() != tgt->PairId())
        return NEL_ERR_NOT_FOUND;

    // Both disks have been verified before this first change, so an error above leaves the images
    // untouched.
    Unpair(src, tgt);
    NelUiLog(3, "Replacement pair of disks %d and %d dissolved\n", source, target);
    return dm.Commit();
}

void NelReplacePD::Unpair(NelPhyDevice* src, NelPhyDevice* tgt)
{
    // The target's image held a clone, so all of it goes. The source keeps its configuration and
    // loses just the marks.
    if (tgt) {
        tgt->ClearWorkingImage();
        tgt->SetReplacing(false);
        tgt->SetPair(NEL_PAIR_NONE, 0);
    }
    if (src) {
        // Needs the source to find the arrays whose running task must be reset. The target is
        // passed as null because it was handled above.
        MarkRunning(src, nullptr, false);
        clearImageMarks(src->WorkingImage());
        markArraysReplacing(*src, false);
        src->SetPair(NEL_PAIR_NONE, 0);
    }
    // The copy under way stops when its pair goes; another pair's goes on.
    if (!m_bIdle && ((src && src->Slot() == m_bySourceSlot) || (tgt && tgt->Slot() == m_byTargetSlot)))
        Forget();
    // Not final: the next FindPairs sets the flag again from the roles it finds in the images.
    m_bSetUp = false;
}

// ---------------------------------------------------------------------------
// Arrays removed from a source

void NelReplacePD::ArrayRemoved(const NelRaidArray& array) NEL_NO_THREAD_SAFETY_ANALYSIS
{
    NelDeviceManage& dm = *m_pManager;
    // Brings the target in line for each member of the removed array that lies on a source disk.
    // Just the working images change here; nothing is committed.
    for (int place = 0; place < NelRaidArray::kMaxMembers; ++place) {
        const NelVirDevice* vd = array.Member(place);
        NelPhyDevice* source = vd ? vd->Disk() : nullptr;
        if (!source || source->PairRole() != NEL_PAIR_SOURCE)
            continue;
        NelPhyDevice* target = nullptr;
        // Pairs are linked by id alone, so the partner is searched among all slots. The loop stops
        // at the first match.
        for (int slot = 0; slot < NelDeviceManage::kDeviceSlots && !target; ++slot) {
            NelPhyDevice* pd = dm.Pd(slot);
            if (pd && pd->PairRole() == NEL_PAIR_TARGET && pd->PairId() == source->PairId())
                target = pd;
        }
        // A source without its target has no clone to correct.
        if (target)
            FollowSourceEntry(*source, *target, vd->EntrySlot());
    }
}

void NelReplacePD::FollowSourceEntry(NelPhyDevice& source, NelPhyDevice& target, unsigned slot)
{
    const NelMetaConstImage src(source.WorkingImage());
    bool regionLeft = false;
    // The signature is tested before the slots, so an image that was already cleared counts as
    // having no region.
    for (unsigned s = 0; s < kNelMetaEntrySlots; ++s)
        regionLeft = regionLeft || (src.hasSignature() && src.slotInUse(s) && src.entry(s).inUse());
    if (!regionLeft) {
        NelUiLog(3, "Replacement source %d keeps no region: its pair with disk %d is dissolved\n",
                 static_cast<int>(source.Slot()), static_cast<int>(target.Slot()));
        // With no region left there is nothing to copy, and the target's clone describes arrays
        // that no longer lie on the source.
        Unpair(&source, &target);
        target.AddFlags(NEL_PD_CLEAR_FIRST_SECTOR);
        return;
    }
    // The source's image already shows the state after the removal: a freed slot is freed on the
    // target too, a changed one is copied again.
    if (!src.slotInUse(slot)) {
        NelMetaRemoveEntry(target.WorkingImage(), slot);
    } else {
        NelMetaEntry copy = NelMetaImage(target.WorkingImage()).entry(slot);
        const NelMetaConstEntry from = src.entry(slot);
        std::copy(from.bytes().begin(), from.bytes().end(), copy.bytes().begin());
        // The byte copy also brought over the source's role, so the target's role is put back.
        copy.setEntryState(static_cast<uint16_t>((copy.entryState() & ~NelMetaBits::EntryRoleMask) |
                                                 (NelMetaBits::RoleTarget << NelMetaBits::EntryRoleShift)));
    }
    NelUiLog(3, "Replacement target %d follows slot %u of source %d\n", static_cast<int>(target.Slot()), slot,
             static_cast<int>(source.Slot()));
    // The copy under way keeps its place among the regions that are left.
    if (!m_bIdle && source.Slot() == m_bySourceSlot) {
        // ReadRegions rebuilds the list, which makes the old region index meaningless; the sector
        // position stays valid. With regions 100 to 200 and 300 to 400, the copy at 350 and the
        // first region removed, Seek finds region 0 with 50 of 100 sectors done.
        const uint64_t at = m_dw64Pos;
        if (ReadRegions(source, target) == NEL_OK)
            Seek(at);
        else
            Forget();
    }
}

// ---------------------------------------------------------------------------
// Copy steps

void NelReplacePD::Forget()
{
    // This flag is what the other methods test. The region list and position may stay stale, since
    // they are not used again until Prepare has refilled them.
    m_bIdle = true;
    m_bySourceSlot = 255;
    m_byTargetSlot = 255;
    m_wSourceMagic = 0;
    m_wTargetMagic = 0;
}

void NelReplacePD::MarkRunning(NelPhyDevice* source, NelPhyDevice* target, bool on) NEL_NO_THREAD_SAFETY_ANALYSIS
{
    if (target)
        target->SetReplacing(on);
    if (!source)
        return;
    source->SetReplacing(on);
    if (!m_pManager)
        return;
    // Arrays are found through the source, which is their member; the target belongs to none while
    // the copy runs.
    for (NelRaidArray* ra : m_pManager->m_pRAs) {
        if (!ra || !ra->IsRaid() || !ra->HasDisk(source))
            continue;
        // Switching off resets just a replacement task, so a different task that an array shows is
        // left alone.
        if (on)
            ra->SetRunningTask(NEL_TASK_REPLACE);
        else if (ra->RunningTask() == NEL_TASK_REPLACE)
            ra->SetRunningTask(NEL_TASK_NONE);
    }
}

// Places the cursor at a sector and recounts the work done before it. It needs the list sorted by
// first sector. With regions 100 to 200 and 300 to 400, position 350 gives region 1 with 150 done,
// and position 250 in the gap gives region 1 with 100 done.
void NelReplacePD::Seek(uint64_t position)
{
    m_dw64Done = 0;
    // The count serves as "no region found" until the loop meets the first region that ends after
    // the position.
    m_nRegion = m_nRegions;
    for (int i = 0; i < m_nRegions; ++i) {
        const Region& r = m_Regions[i];
        if (position > r.first)
            m_dw64Done += std::min(position, r.end) - r.first;
        if (m_nRegion == m_nRegions && position < r.end)
            m_nRegion = i;
    }
    // The position lies behind all regions, so the copy counts as complete and the next step
    // finishes it.
    if (m_nRegion == m_nRegions) {
        m_dw64Pos = m_dw64EndPos;
        m_dw64Done = m_dw64Total;
    } else {
        // A position in a gap moves up to the next region's start, 250 to 300 in the example
        // above.
        m_dw64Pos = std::max(position, m_Regions[m_nRegion].first);
    }
}

int NelReplacePD::ReadRegions(const NelPhyDevice& source, const NelPhyDevice& target)
{
    // The list is rebuilt from scratch and can be partly filled when an error is returned, so
    // callers must not go on copying after one.
    m_nRegions = 0;
    m_dw64Total = 0;
    const NelMetaConstImage srcImg(source.WorkingImage());
    const NelMetaConstImage tgtImg(target.WorkingImage());
    // The second condition keeps the list within its fixed array.
    for (unsigned slot = 0; slot < kNelMetaEntrySlots && m_nRegions < kMaxRegions; ++slot) {
        if (!srcImg.slotInUse(slot) || !srcImg.entry(slot).inUse() || srcImg.entry(slot).size() == 0)
            continue;
        const NelMetaConstEntry e = srcImg.entry(slot);
        // The same virtual device on the target, by its id.
        int targetEntry = -1;
        // The same virtual device may sit in a different slot on the target, so its slot number is
        // looked up and stored separately.
        for (unsigned t = 0; t < kNelMetaEntrySlots; ++t)
            if (tgtImg.slotInUse(t) && tgtImg.entry(t).inUse() && tgtImg.entry(t).vdId() == e.vdId())
                targetEntry = static_cast<int>(t);
        if (targetEntry < 0)
            return NEL_ERR_REPLACE_TARGET;
        // The end is exclusive: first sector 100 with size 50 is stored as 100 and 150.
        m_Regions[m_nRegions++] = {e.firstSector(), e.firstSector() + e.size(), static_cast<uint8_t>(slot),
                                   static_cast<uint8_t>(targetEntry)};
        m_dw64Total += e.size();
    }
    // Also protects Step, which divides by the total to get a percentage.
    if (m_dw64Total == 0)
        return NEL_ERR_REPLACE_SOURCE;
    std::sort(m_Regions, m_Regions + m_nRegions, [](const Region& a, const Region& b) { return a.first < b.first; });
    return NEL_OK;
}

int NelReplacePD::Prepare(NelPhyDevice& source, NelPhyDevice& target)
{
    // Checks come first, and m_bIdle turns false only near the end, so a refused Prepare leaves no
    // copy marked as under way.
    if (source.PairRole() != NEL_PAIR_SOURCE)
        return NEL_ERR_REPLACE_SOURCE;
    if (target.PairRole() != NEL_PAIR_TARGET || target.PairId() != source.PairId())
        return NEL_ERR_REPLACE_TARGET;

    const int rc = ReadRegions(source, target);
    if (rc != NEL_OK)
        return rc;

    m_byCtrl = source.CtrlIndex();
    m_byPacketId = source.PacketId();
    m_wSourceId = source.DriverId();
    m_wTargetId = target.DriverId();
    // Must be set before Seek, which uses it when the recorded position is past the last region.
    m_dw64EndPos = source.UsableEnd();
    // The position comes from the source's image: 0 after SetUp, otherwise the last checkpoint.
    // That is how a copy resumes after a rescan or an error.
    Seek(NelMetaConstImage(source.WorkingImage()).replacePosition());
    m_bySourceSlot = source.Slot();
    m_wSourceMagic = source.Magic();
    m_byTargetSlot = target.Slot();
    m_wTargetMagic = target.Magic();
    m_bIdle = false;
    MarkRunning(&source, &target, true);
    NelUiLog(3, "Replacement copy from disk %d prepared at sector %llu (%llu of %llu done)\n",
             static_cast<int>(source.Slot()), static_cast<unsigned long long>(m_dw64Pos),
             static_cast<unsigned long long>(m_dw64Done), static_cast<unsigned long long>(m_dw64Total));
    return NEL_OK;
}

void NelReplacePD::Abandon(NelPhyDevice& source, NelPhyDevice& target)
{
    // Stops the copy but leaves roles and positions in the images, so calling Step again can pick
    // the pair up.
    MarkRunning(&source, &target, false);
    Forget();
    m_bSetUp = false;
}

bool NelReplacePD::WriteCheckpoint(NelPhyDevice& source, NelPhyDevice& target)
{
    // Room for one record from each of the two disks.
    uint8_t records[2 * kNelMetadataRecordSize];
    uint8_t count = 0;
    for (NelPhyDevice* pd : {&source, &target}) {
        NelMetaImage(pd->WorkingImage()).setReplacePosition(m_dw64Pos);
        forEachEntry(pd->WorkingImage(), [this](NelMetaEntry& e, unsigned) { e.setReplacePosition(m_dw64Pos); });
        // Records are packed without gaps: if only the target changed, its record goes to the
        // start of the buffer and count is 1.
        if (pd->CollectChangedImage(records + count * kNelMetadataRecordSize))
            ++count;
    }
    // Nothing changed means nothing to write, which counts as success.
    if (count > 0 && !NelWriteMetadata(m_byCtrl, records, count, nullptr))
        return false;
    // Reached only after a successful write or when none was needed, so an unwritten image is not
    // taken for a stored one.
    source.MarkWritten();
    target.MarkWritten();
    return true;
}

int NelReplacePD::Finish(NelPhyDevice& source, NelPhyDevice& target, uint16_t* progress) NEL_NO_THREAD_SAFETY_ANALYSIS
{
    // Runs before the source's image is cleared, because it reaches the source's entries through
    // the slots in the model.
    markArraysReplacing(source, false);
    MarkRunning(&source, &target, false);
    source.ClearWorkingImage();
    source.AddFlags(NEL_PD_CLEAR_FIRST_SECTOR);
    // The target keeps the cloned entries without the pair marks, so it stands in the source's
    // place after the commit.
    clearImageMarks(target.WorkingImage());
    Forget();
    NelUiLog(3, "Replacement of disk %d by disk %d finished\n", static_cast<int>(source.Slot()),
             static_cast<int>(target.Slot()));
    NelDeviceManage& dm = *m_pManager;
    // A failed commit returns its own code instead of the finished code, and 100 is not reported.
    const int rc = dm.Commit();
    if (rc != NEL_OK)
        return rc;
    *progress = 100;
    return NEL_REPLACE_FINISHED;
}

int NelReplacePD::Step(int source, uint16_t sourceMagic, int target, uint16_t targetMagic, uint16_t* progress) NEL_NO_THREAD_SAFETY_ANALYSIS
{
    if (!progress)
        return NEL_ERR_INVALID_ARG;
    NelDeviceManage& dm = *m_pManager;
    NelPhyDevice* src = dm.Pd(source);
    NelPhyDevice* tgt = dm.Pd(target);
    if (!src)
        return NEL_ERR_REPLACE_SOURCE;
    if (!tgt)
        return NEL_ERR_REPLACE_TARGET;
    if (src->Magic() != sourceMagic || tgt->Magic() != targetMagic)
        return NEL_ERR_MAGIC;

    // The cursor is continued only if slots and magics all match. A different disk in the same
    // slot has another magic and leads to a fresh Prepare.
    if (m_bIdle || source != m_bySourceSlot || target != m_byTargetSlot || sourceMagic != m_wSourceMagic ||
        targetMagic != m_wTargetMagic) {
        if (!m_bIdle) {
            // Another pair: the copy under way stops showing.
            MarkRunning(dm.Pd(m_bySourceSlot), dm.Pd(m_byTargetSlot), false);
            Forget();
        }
        const int rc = Prepare(*src, *tgt);
        if (rc != NEL_OK)
            return rc;
    }
    // Catches a resumed copy whose recorded position already lies behind the last region.
    if (m_nRegion >= m_nRegions)
        return Finish(*src, *tgt, progress);

    const Region& r = m_Regions[m_nRegion];
    // The last chunk of a region is shorter: with 10 sectors left, 10 are copied. The cast relies
    // on kChunkSectors fitting in 16 bits.
    const uint16_t chunk = static_cast<uint16_t>(std::min<uint64_t>(kChunkSectors, r.end - m_dw64Pos));
    const NelRegionRef from{m_byPacketId, m_wSourceId, r.sourceEntry};
    const NelRegionRef to{m_byPacketId, m_wTargetId, r.targetEntry};
    // The driver counts from the start of the region: position 350 in a region that starts at 300
    // is passed as 50.
    if (!NelReplaceStep(m_byCtrl, from, to, m_dw64Pos - r.first, chunk)) {
        NelUiLog(2, "Replacement copy at sector %llu failed\n", static_cast<unsigned long long>(m_dw64Pos));
        Abandon(*src, *tgt);
        return NEL_ERR_REPLACE_STEP;
    }
    // A checkpoint is made only when the whole percentage rises. With a total of 1000, going from
    // 95 to 105 crosses from 9 to 10 and makes one; going from 91 to 96 stays at 9 and does not.
    if ((m_dw64Done + chunk) * 100 / m_dw64Total > m_dw64Done * 100 / m_dw64Total) {
        // A copy resumed from this checkpoint repeats this chunk.
        if (!NelReplaceStep(m_byCtrl, from, to, kCheckpointOffset, 0)) {
            NelUiLog(2, "Replacement checkpoint failed\n");
            Abandon(*src, *tgt);
            return NEL_ERR_REPLACE_STEP;
        }
        // Comes after the driver's checkpoint succeeded and before the cursor moves, so the stored
        // position is the start of this chunk.
        if (!WriteCheckpoint(*src, *tgt)) {
            NelUiLog(2, "Replacement checkpoint could not be written\n");
            Abandon(*src, *tgt);
            return NEL_ERR_CONFIG_COMMAND;
        }
    }
    *progress = static_cast<uint16_t>(m_dw64Done * 100 / m_dw64Total);
    // The cursor moves only after the chunk and any checkpoint succeeded. Progress was computed
    // before this, so it leaves out the current chunk; 100 is reported by Finish.
    m_dw64Pos += chunk;
    m_dw64Done += chunk;
    // Skips the gap between regions: after 100 to 200 is done, the position jumps to 300.
    if (m_dw64Pos >= r.end) {
        ++m_nRegion;
        m_dw64Pos = m_nRegion < m_nRegions ? m_Regions[m_nRegion].first : m_dw64EndPos;
    }
    // The call that copies the last chunk also finishes, so the caller needs no extra step.
    if (m_nRegion >= m_nRegions)
        return Finish(*src, *tgt, progress);
    return NEL_OK;
}
