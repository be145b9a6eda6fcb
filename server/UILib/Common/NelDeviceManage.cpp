/*
 * Keeps the model of disks, virtual devices and arrays, and carries out the operations that change
 * it. A scan builds objects from the driver's answers; a rescan builds them in separate lists and
 * merges them into the tables, so that known objects keep their slots. Changing operations edit
 * the disks' working images under the write lock and pass them to Commit, which sends one batch
 * and then rescans. Queries take the read lock and copy records out. Callers name objects by slot
 * and magic, so no pointer into the model leaves it, and inside it none may be used after a
 * rescan.
 */
#include "NelDeviceManage.h"

#include "NelDevice.h"
#include "NelDriver.h"
#include "NelMetaLayout.h"
#include "NelPhyDevice.h"
#include "NelRaidArray.h"
#include "NelReplacePD.h"
#include "NelSmart.h"
#include "NelUiLog.h"
#include "NelVirDevice.h"

#include <zem/platform/Registry.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace zem::proto;

namespace {

using ReadGuard = NelReadGuard;
using WriteGuard = NelWriteGuard;

// Returns -1 when the table is full. Taking the lowest gap means that a slot freed by a lost
// object is the next to be reused.
template <typename T, size_t N>
int lowestFree(const NelSlotTable<T, N>& table)
{
    for (size_t i = 0; i < N; ++i)
        if (!table[i])
            return static_cast<int>(i);
    return -1;
}

// For the scan lists: the item gets neither slot number nor magic, and no count changes. On false
// the caller still owns the item and must delete it.
template <typename T, size_t N>
bool appendTo(NelSlotTable<T, N>& list, T* item)
{
    const int i = lowestFree(list);
    if (i < 0)
        return false;
    list.put(static_cast<size_t>(i), std::unique_ptr<T>(item));
    return true;
}

// Compares pointers without following them, and a null item counts as not listed.
template <typename T, size_t N>
bool listed(const NelSlotTable<T, N>& table, const T* item)
{
    return item && std::find(table.begin(), table.end(), item) != table.end();
}

// A new object takes the lowest free slot of its table and a fresh magic.
template <typename T, size_t N>
bool registerIn(NelSlotTable<T, N>& table, T* item, uint8_t& count)
{
    // The slot is looked for before the pointer is wrapped in a unique_ptr, so on failure nothing
    // was taken and the caller still owns the item.
    const int slot = lowestFree(table);
    if (slot < 0)
        return false;
    table.put(static_cast<size_t>(slot), std::unique_ptr<T>(item));
    item->SetSlot(static_cast<uint8_t>(slot));
    item->SetMagic(NelRandomMagic());
    ++count;
    return true;
}

// The second half of every merge: the new objects that matched nothing go
// to free slots; one that finds none is traced and deleted. False then.
template <typename T, size_t N, size_t M>
bool registerRest(NelSlotTable<T, N>& table, NelSlotTable<T, M>& fresh, uint8_t& count, const char* trace)
{
    // Stays true when nothing was left to register. One object without a slot makes it false, but
    // the loop still tries the rest.
    bool all = true;
    for (size_t f = 0; f < M; ++f) {
        std::unique_ptr<T> item = fresh.take(f);
        if (!item)
            continue;
        // registerIn takes ownership through the raw pointer when it succeeds, so the local owner
        // must let go or the object would be deleted twice. When it fails, the local owner deletes
        // the object at the end of the turn.
        if (registerIn(table, item.get(), count)) {
            item.release();
            continue;
        }
        if (trace)
            NelUiLog(2, "%s", trace);
        all = false;
    }
    return all;
}

// The first half of every merge: each new object that `same` says stands
// for a known one takes the known one's slot (`take` runs first, while the
// known object is still in its slot); every known object leaving its slot,
// taken over or not found again, goes to `drop`. The new objects that took
// a slot leave the scan list.
template <typename T, size_t N, size_t M, typename Same, typename Take, typename Drop>
void mergeKnown(NelSlotTable<T, N>& table, NelSlotTable<T, M>& fresh, Same same, Take take, Drop drop)
{
    // Marks slots that already received a new object. Without it a second new object with the same
    // identity could push out the first, and the last loop would drop the objects just placed.
    // Example: new object 0 takes slot 3; new object 1 also fits it, finds the slot taken and
    // stays on the scan list.
    bool taken[N] = {};
    for (size_t f = 0; f < M; ++f) {
        T* item = fresh[f];
        if (!item)
            continue;
        for (size_t s = 0; s < N; ++s) {
            T* known = table[s];
            if (known && !taken[s] && same(*item, *known)) {
                // The order matters: values are carried over while the known object still exists,
                // then it leaves the slot, and then the new one moves in. The raw pointer stays
                // valid, because moving the owner does not move the object.
                take(*item, *known);
                drop(table.take(s), s);
                item->SetSlot(static_cast<uint8_t>(s));
                table.put(s, fresh.take(f));
                taken[s] = true;
                break;
            }
        }
    }
    // What is still unmarked here matched no new object, so the hardware behind it was not found
    // again.
    for (size_t s = 0; s < N; ++s)
        if (table[s] && !taken[s])
            drop(table.take(s), s);
}

template <typename T, size_t N>
NelPresenceMask maskOf(const NelSlotTable<T, N>& table, uint8_t* count)
{
    NelPresenceMask m = {};
    uint8_t n = 0;
    // The bound of 64 keeps the shift inside the width of the mask. With slots 0 and 3 filled the
    // mask is 9 and the count is 2.
    for (size_t i = 0; i < N && i < 64; ++i) {
        if (table[i]) {
            m.dw64Mask |= uint64_t{1} << i;
            ++n;
        }
    }
    if (count)
        *count = n;
    return m;
}

// Array names compared as lower-case ASCII over at most 24 characters.
int compareNames(const std::string& a, const std::string& b)
{
    // One byte longer than the name and zeroed, so a name that fills its whole field is still
    // terminated for NelToLower.
    char x[kNelMetaNameSize + 1] = {};
    char y[kNelMetaNameSize + 1] = {};
    std::memcpy(x, a.data(), std::min(a.size(), kNelMetaNameSize));
    std::memcpy(y, b.data(), std::min(b.size(), kNelMetaNameSize));
    NelToLower(x);
    NelToLower(y);
    return std::strncmp(x, y, kNelMetaNameSize);
}

// Whether the array at place j must come before the one at place i.
bool comesFirst(const NelRaidArray& j, const NelRaidArray& i)
{
    if (j.IsFreeDisk())
        return false;  // a free disk never comes before an array; two are never exchanged
    if (i.IsFreeDisk())
        return true;
    return compareNames(j.Name(), i.Name()) < 0;
}

// Puts the Windows device prefix before a name, so that C: becomes \\.\C: and opens the volume and
// not a path.
std::string volumeName(const std::string& name) { return "\\\\.\\" + name; }

void copyName(char out[128], const std::string& name)
{
    // Cuts the name to 127 characters to leave room for the terminator in the 128-byte field.
    const size_t n = std::min<size_t>(name.size(), 127);
    std::memcpy(out, name.data(), n);
    out[n] = 0;
}

}  // namespace

// The key may fail to open; WriteNeedRebootStatus tests it and then records nothing.
NelDeviceManage::NelDeviceManage() : m_pRebootKey(zem::plat::RegistryKey::open(kNelRebootKey, true)) {}

NelDeviceManage::~NelDeviceManage()
{
    // The controller goes while the disks still exist, because its channels and hubs call
    // ForgetPort on the disks they link to.
    delete m_pController;
    m_pController = nullptr;
    DiscardScanLists();
    // Arrays go before their virtual devices, and those before their disks, so the users of an
    // object are destroyed ahead of it.
    m_pRAs.clear();
    m_pVDs.clear();
    m_pPDs.clear();
    std::fill(std::begin(m_pSortedRA), std::end(m_pSortedRA), nullptr);
    m_pReplace.reset();
    m_pSmart.reset();
    m_pRebootKey.reset();
    NelUiLog(4, "destroy NelDeviceManage 0x%x end\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

void NelDeviceManage::ResetCounts()
{
    // Zeroed although the tables keep their objects. Registration adds to these counts during a
    // scan, and RebuildMasks later sets them from the tables, which also covers the slots that
    // were taken over.
    m_byPdCount = 0;
    m_byVdCount = 0;
    m_byRaCount = 0;
    m_PdMask = {};
    m_VdMask = {};
    m_RaMask = {};
    // The sorted list is rebuilt at the end of every scan, also of one that
    // stops: until then it lists nothing, so it never names an array that
    // the merge deleted.
    std::fill(std::begin(m_pSortedRA), std::end(m_pSortedRA), nullptr);
    m_nSorted = 0;
}

void NelDeviceManage::RebuildMasks()
{
    // The table is the source: mask and count are both derived from it in one pass, so they agree
    // with each other whatever the counters held before.
    m_PdMask = maskOf(m_pPDs, &m_byPdCount);
    m_VdMask = maskOf(m_pVDs, &m_byVdCount);
    m_RaMask = maskOf(m_pRAs, &m_byRaCount);
}

bool NelDeviceManage::RegisterPD(NelPhyDevice* pd) { return registerIn(m_pPDs, pd, m_byPdCount); }

bool NelDeviceManage::RegisterVD(NelVirDevice* vd) { return registerIn(m_pVDs, vd, m_byVdCount); }

bool NelDeviceManage::RegisterRA(NelRaidArray* ra) { return registerIn(m_pRAs, ra, m_byRaCount); }

void NelDeviceManage::RebuildSortedList()
{
    // Emptied in full, because the new list can be shorter than the old one and the places behind
    // it must not keep old pointers.
    std::fill(std::begin(m_pSortedRA), std::end(m_pSortedRA), nullptr);
    m_nSorted = 0;
    for (NelRaidArray* ra : m_pRAs)
        if (ra && m_nSorted < kSortedPlaces)
            m_pSortedRA[m_nSorted++] = ra;
    // An exchange sort over the pointers: when the inner loop ends, place i holds the array that
    // comes first among those left. Free disks end up behind the named arrays, so b, free, A
    // becomes A, b, free.
    for (int i = 0; i < m_nSorted; ++i)
        for (int j = i + 1; j < m_nSorted; ++j)
            if (comesFirst(*m_pSortedRA[j], *m_pSortedRA[i]))
                std::swap(m_pSortedRA[i], m_pSortedRA[j]);
}

// ---------------------------------------------------------------------------
// Scans
// ---------------------------------------------------------------------------

bool NelDeviceManage::ScanHardware(bool initial)
{
    // A reference to the member, so assigning it below fills m_pController on the first scan and
    // m_pNewCtrl on a rescan. The model's own controller is thus untouched until the rescan has
    // succeeded.
    NelSataController*& controller = initial ? m_pController : m_pNewCtrl;
    // The registrar runs within this scan, under the caller's write lock.
    const NelDiskRegistrar registrar =
        initial ? NelDiskRegistrar([this](NelPhyDevice* pd) NEL_NO_THREAD_SAFETY_ANALYSIS { return RegisterPD(pd); })
                : NelDiskRegistrar([this](NelPhyDevice* pd) { return appendTo(m_pNewPDs, pd); });
    // The driver's count is kept as it is, even though at most one controller is modelled.
    m_byCtrlCount = NelDriverControllerCount();
    for (uint8_t ctrl = 0; ctrl < m_byCtrlCount; ++ctrl) {
        auto* c = new NelSataController(this, ctrl);
        // Once one controller answered, the others are not queried: the test stops at the first
        // half. If controller 0 does not answer, controller 1 is tried in its place.
        if (controller || !c->GetIDEControllerInfo()) {
            // Only one controller is modelled.
            delete c;
            continue;
        }
        controller = c;
        if (!c->ScanChannels(initial ? NelScanMode::Initial : NelScanMode::Rescan, registrar))
            NelUiLog(2, "Scan Ctrl Hardware failed\n");
    }
    // A controller that the driver listed but that does not answer now
    // leaves the model as it was.
    if (m_byCtrlCount > 0 && !controller)
        NelUiLog(2, "Scan Ctrl Hardware failed\n");
    // Tells a silent driver from an empty one. With a count of 1 and no answer the rescan stops
    // and the known disks stay. With a count of 0 it goes on with empty lists, and the merge then
    // drops the known disks.
    if (!initial && m_byCtrlCount > 0 && !controller)
        return false;

    const int count = initial ? kDeviceSlots : kScanDisks;
    for (int i = 0; i < count; ++i) {
        // Runs once the whole hardware scan is over, in table order. An array that spans several
        // disks is created by the first disk that names it, and later disks join it.
        if (NelPhyDevice* pd = initial ? m_pPDs[i] : m_pNewPDs[i]) {
            pd->ReadConfiguration();
            BuildDiskArrays(pd, initial);
        }
    }
    return true;
}

void NelDeviceManage::BuildDiskArrays(NelPhyDevice* pd, bool initial)
{
    // The first scan works on the model's tables and a rescan on the scan lists; the two small
    // lambdas hide the difference from the code below.
    const int arrayCount = initial ? kArraySlots : kScanArrays;
    auto arrayAt = [&](int a) NEL_NO_THREAD_SAFETY_ANALYSIS { return initial ? m_pRAs[a] : m_pNewRAs[a]; };
    auto addArray = [&](NelRaidArray* ra) NEL_NO_THREAD_SAFETY_ANALYSIS {
        if (initial ? RegisterRA(ra) : appendTo(m_pNewRAs, ra))
            return true;
        NelUiLog(2, "Register RA failed\n");
        delete ra;
        return false;
    };

    // Zeroed, because the loop below skips null places and BuildVirtualDevices may fill fewer than
    // the maximum.
    NelVirDevice* vds[NelPhyDevice::kMaxVds] = {};
    const int n = pd->BuildVirtualDevices(vds);
    // A negative result is a failure, unlike 0, which means a disk without virtual devices. The
    // disk then gets no array here, not even a free one.
    if (n < 0) {
        if (!initial && pd->MetaError() != NelMetaError::Ok)
            NelUiLog(2, "Build VD Array failed\n");
        return;
    }
    if (n == 0) {
        // A disk that holds no virtual device is shown as an array of its own, the free disk, so
        // array queries can list it as well.
        if (NelRaidArray* ra = NelRaidArray::CreateFree(this, pd))
            addArray(ra);
        return;
    }
    const bool controllerPresent = (initial ? m_pController : m_pNewCtrl) != nullptr;
    // The virtual devices are handled one by one, and a failure skips just that one: the second
    // can still join an array when the first could not be registered.
    for (int i = 0; i < n && i < NelPhyDevice::kMaxVds; ++i) {
        NelVirDevice* vd = vds[i];
        if (!vd)
            continue;
        if (!(initial ? RegisterVD(vd) : appendTo(m_pNewVDs, vd))) {
            // The merge of a rescan traces its own "RegisterVD failed".
            NelUiLog(4, "RegisterVD Failed\n");
            delete vd;
            continue;
        }
        // Done before the virtual device is offered to an array, so the array receives it with its
        // system state set.
        vd->DetermineSystemState(controllerPresent);
        NelRaidArray* ra = nullptr;
        // The first array that accepts the virtual device wins, and the search ends there. A new
        // array is created only when none accepts it.
        for (int a = 0; a < arrayCount && !ra; ++a)
            if (arrayAt(a) && arrayAt(a)->Accepts(*vd))
                ra = arrayAt(a);
        bool created = false;
        if (!ra) {
            ra = NelRaidArray::Create(this, vd->RaidType());
            // addArray deletes the array when no slot is free, so nothing may be done with the
            // pointer after it returns false.
            if (!ra || !addArray(ra))
                continue;  // a type that builds no array: the virtual device stays alone
            created = true;
        }
        if (!ra->AddMember(vd)) {
            NelUiLog(2, "ADDPD2arPDs failed\n");
            // Limited to an array created in this turn: an older one has members from other disks
            // and must survive a refused addition.
            if (created && ra->PresentCount() == 0) {
                // An array that never got a member is no array.
                for (int a = 0; a < arrayCount; ++a)
                    if (arrayAt(a) == ra)
                        initial ? m_pRAs.take(a).reset() : m_pNewRAs.take(a).reset();
                // RegisterRA counted the array on the first scan, so the count is taken back. The
                // scan lists keep no count.
                if (initial)
                    --m_byRaCount;
            }
        }
    }
}

void NelDeviceManage::FinishScan(bool initial)
{
    // Pairs come first, then the arrays, then the free fragments, then the sorted list. Keep this
    // order when adding a step: the arrays are updated while the disks already know their
    // replacement pairs.
    m_pReplace->FindPairs(m_pPDs.pointers().data(), kDeviceSlots);
    for (NelRaidArray* ra : m_pRAs)
        if (ra)
            ra->Update();
    for (NelPhyDevice* pd : m_pPDs)
        if (pd)
            pd->BuildFragments();
    RebuildSortedList();
    if (initial) {
        // On the first scan SMART is switched on for the disks and then checked. A rescan does
        // neither for the whole table and checks just the disks that are new.
        m_pSmart->EnableAll(m_pPDs.pointers().data(), kDeviceSlots);
        m_pSmart->CheckAll(m_pPDs.pointers().data(), kDeviceSlots);
    } else {
        for (NelPhyDevice* pd : m_pPDs) {
            if (!pd)
                continue;
            // Carried first: a disk that keeps failing SMART keeps its magic.
            pd->CarrySmartState();
            pd->RefreshMagic();
            // A disk that took over a known one has had its SMART state carried above, so the
            // check is spent on disks seen for the first time.
            if (!pd->TakenOver()) {
                uint16_t status = 0;
                m_pSmart->Health(pd, &status);
            }
        }
        for (NelRaidArray* ra : m_pRAs)
            if (ra)
                ra->RefreshMagic();
    }
    // Comes after the last change to the tables, which the masks must mirror; CheckConsistency
    // compares the two.
    RebuildMasks();
    // Without a controller the flag is true; with one it follows the controller's own capability
    // bit.
    m_bCapabilityWmi.store(!m_pController || m_pController->RaisesEvents());
    // A rescan replaces the disk objects and with them their flags, so the pending mark is put on
    // the new objects again.
    ShowPendingClears();
    ForgetLeftoverMigrationRecords();
}

void NelDeviceManage::ForgetLeftoverMigrationRecords()
{
    for (NelRaidArray* ra : m_pRAs) {
        if (!ra || !ra->MigrationFinished())
            continue;
        // The key is remembered once the record is gone, so later scans do not clear it again. A
        // failed attempt is not remembered, and the next scan tries once more.
        const uint64_t key = ra->MigrationRecordKey();
        if (m_MigrationRecordsGone.count(key))
            continue;
        if (ra->ForgetFinishedMigration())
            m_MigrationRecordsGone.insert(key);
        else
            NelUiLog(2, "Clearing the record of a finished migration failed\n");
    }
}

bool NelDeviceManage::InitialScan()
{
    WriteGuard lock(m_NelRWLock);
    if (!lock.held()) {
        NelUiLog(2, "Try to Lock m_NelRWLock time out\n");
        return false;
    }
    ResetCounts();
    // Created before the scan, as FinishScan uses both helpers without a null test. A second call
    // keeps the existing ones.
    if (!m_pReplace)
        m_pReplace = std::make_unique<NelReplacePD>(this);
    if (!m_pSmart)
        m_pSmart = std::make_unique<NelSmart>(this);
    ScanHardware(true);
    FinishScan(true);
    return true;
}

void NelDeviceManage::DiscardScanLists()
{
    // Safe to call with empty lists: deleting null does nothing. The pointer is cleared at once,
    // because this runs both before a rescan and after one that stopped.
    delete m_pNewCtrl;
    m_pNewCtrl = nullptr;
    m_pNewRAs.clear();
    m_pNewVDs.clear();
    m_pNewPDs.clear();
    m_pRetiredPDs.clear();
}

bool NelDeviceManage::MergePDArray()
{
    // Known disks out of the table (taken over or not found again) live on
    // until the arrays are merged, so that the known arrays still show the
    // previous scan's values.
    mergeKnown(
        m_pPDs, m_pNewPDs, [](const NelPhyDevice& pd, const NelPhyDevice& known) { return pd.SameDisk(known); },
        [](NelPhyDevice& pd, const NelPhyDevice& known) { pd.TakeOver(known); },
        [this](std::unique_ptr<NelPhyDevice> known, size_t s) { m_pRetiredPDs.put(s, std::move(known)); });
    // With the value 1 the merge stops here: known disks have been matched, but new ones have no
    // slot yet. The values 2 and 3 do the same in the two merges below.
    if (m_nFailMergeAt == 1)
        return false;
    // A disk that finds no free slot makes this false, which stops the rescan. The array and
    // virtual-device merges trace such a case and go on.
    const bool ok = registerRest(m_pPDs, m_pNewPDs, m_byPdCount, nullptr);
    RebuildMasks();
    return ok;
}

bool NelDeviceManage::MergeRAArray()
{
    // Dropping an array deletes it at once, as the unnamed parameter owns it. Disks are parked and
    // not deleted, because the known arrays are still compared here.
    mergeKnown(
        m_pRAs, m_pNewRAs, [](const NelRaidArray& ra, const NelRaidArray& known) { return ra.SameArray(known); },
        [](NelRaidArray& ra, const NelRaidArray& known) { ra.TakeOver(known); },
        [](std::unique_ptr<NelRaidArray>, size_t) {});
    // The known arrays are gone: so can their disks.
    m_pRetiredPDs.clear();
    if (m_nFailMergeAt == 2)
        return false;
    // The result is ignored on purpose: an array without a free slot is traced and deleted, and
    // the rest of the model stays usable.
    registerRest(m_pRAs, m_pNewRAs, m_byRaCount, "register Ra failed\n");
    RebuildMasks();
    return true;
}

bool NelDeviceManage::MergeVDArray()
{
    // Runs last, when the known arrays and the disks they used are already gone. Matching gives
    // the new virtual device the slot of the known one.
    mergeKnown(
        m_pVDs, m_pNewVDs, [](const NelVirDevice& vd, const NelVirDevice& known) { return vd.SameAs(known); },
        [](NelVirDevice& vd, const NelVirDevice& known) {
            // A virtual device whose entry changed since the last write
            // draws a new magic.
            vd.SetMagic(known.Changed() ? NelRandomMagic() : known.Magic());
        },
        [](std::unique_ptr<NelVirDevice>, size_t) {});
    if (m_nFailMergeAt == 3)
        return false;
    registerRest(m_pVDs, m_pNewVDs, m_byVdCount, "RegisterVD failed\n");
    RebuildMasks();
    return true;
}

bool NelDeviceManage::UpdateDMAfterNotifyBusChanged()
{
    // Remembered so that the value is cleared after this rescan: it affects one rescan and not the
    // next.
    const int failAt = m_nFailMergeAt;
    // Clears counts, masks and sorted list first, since the merges delete arrays that the sorted
    // list still points to. The caller must hold the write lock for the whole function.
    ResetCounts();
    NelRefreshSystemVolume();
    DiscardScanLists();

    // A driver that was absent when the library started (or while it
    // restarted) is looked for again, so that the model recovers by itself.
    if (NelDriverControllerCount() == 0)
        NelEnumControllers();
    bool ok = ScanHardware(false);
    if (ok) {
        // The old controller is deleted while the known disks still exist, so its ports can unlink
        // from them. The new pointer is cleared after the handover, or DiscardScanLists would
        // delete the controller now in use.
        delete m_pController;
        m_pController = m_pNewCtrl;
        m_pNewCtrl = nullptr;
        // The new arrays work out their state before they are compared with the known ones and
        // before the disk merge takes the known disks out of the table.
        for (NelRaidArray* ra : m_pNewRAs)
            if (ra)
                ra->Update();
        // Disks, then arrays, then virtual devices. The array merge is skipped when the disk merge
        // failed, and the virtual devices are merged only after both succeeded.
        if (!MergePDArray() || !MergeRAArray()) {
            NelUiLog(2, "MergePDArray failed\n");
            ok = false;
        } else if (!MergeVDArray()) {
            NelUiLog(2, "MergeVDArray failed\n");
            ok = false;
        }
    }
    if (failAt != 0)
        m_nFailMergeAt = 0;
    // Success takes the full closing steps. The path below repeats just the ones that make the
    // tables agree, without SMART checks or new magics.
    if (ok) {
        FinishScan(false);
        return true;
    }
    // A rescan that stopped leaves the tables as far as it got. Whatever
    // was not merged goes, and every link that named a deleted object is
    // gone with it (the objects unlink themselves); the arrays, fragments,
    // sorted list and masks are brought in line with what is left.
    DiscardScanLists();
    for (NelRaidArray* ra : m_pRAs)
        if (ra)
            ra->Update();
    for (NelPhyDevice* pd : m_pPDs)
        if (pd)
            pd->BuildFragments();
    RebuildSortedList();
    RebuildMasks();
    m_bCapabilityWmi.store(!m_pController || m_pController->RaisesEvents());
    return false;
}

int NelDeviceManage::UpdateHardwareInfo()
{
    WriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    // A failed rescan is traced but still answers NEL_OK; the lock time-out is the one error a
    // caller sees.
    if (!UpdateDMAfterNotifyBusChanged())
        NelUiLog(2, "UpdateDMAfterNotifyBusChanged Failed\n");
    return NEL_OK;
}

// ---------------------------------------------------------------------------
// Commit
// ---------------------------------------------------------------------------

void NelDeviceManage::WriteNeedRebootStatus()
{
    if (!m_pRebootKey)
        return;
    // One byte per disk slot, 1 where the disk needs a restart. With such a disk in slot 2 alone,
    // the third byte is 1 and the others are 0. The whole array is written every time, so an old 1
    // is overwritten.
    uint8_t status[kDeviceSlots] = {};
    for (int s = 0; s < kDeviceSlots; ++s)
        status[s] = (m_pPDs[s] && m_pPDs[s]->NeedsRestart()) ? 1 : 0;
    m_pRebootKey->setBinary(kNelRebootValue, status, sizeof status);
}

int NelDeviceManage::Commit(const std::function<bool(NelUCmdPacket&)>& prelude,
                            const std::function<void()>& afterSend, int sendFailure)
{
    int rc = NEL_OK;
    {
        // The inner braces end the batch before the rescan below starts. Commands queued here take
        // effect together when CloseAndSend succeeds.
        NelUCmdPacket batch(this);
        batch.Open();
        // The caller's commands go in first, ahead of the metadata. When they fail, the later
        // steps that depend on rc are skipped, and the batch is not sent.
        if (prelude && !prelude(batch))
            rc = NEL_ERR_CONFIG_COMMAND;
        WriteNeedRebootStatus();
        // Falls back to 0 without a controller; the notification below is then left out.
        const int ctrl = m_pController ? m_pController->CtrlIndex() : 0;
        std::vector<uint8_t> records;
        uint8_t count = 0;
        for (NelPhyDevice* pd : m_pPDs) {
            uint8_t record[kNelMetadataRecordSize];
            // The changed images are joined into one block: two changed disks give two records of
            // kNelMetadataRecordSize bytes and a count of 2. An empty table slot or an unchanged
            // disk adds nothing.
            if (pd && pd->CollectChangedImage(record)) {
                records.insert(records.end(), record, record + sizeof record);
                ++count;
            }
        }
        // With no changed image the metadata write is left out, but the batch is still sent, so
        // the commands of the prelude go through on their own.
        if (rc == NEL_OK && count > 0 && !NelWriteMetadata(ctrl, records.data(), count, &batch))
            rc = NEL_ERR_CONFIG_COMMAND;
        if (rc == NEL_OK && m_pController && !NelNotifyConfigChanged(ctrl, &batch))
            rc = NEL_ERR_CONFIG_COMMAND;
        // The caller chooses the code for a batch that cannot be sent. Earlier failures keep their
        // own code, as rc is tested first.
        if (rc == NEL_OK && !batch.CloseAndSend())
            rc = sendFailure;
        // Runs after a failure too. The rescan below then reads the configuration from the disks
        // again, so edits that were not sent do not stay in the model.
        for (NelPhyDevice* pd : m_pPDs)
            if (pd)
                pd->MarkWritten();
        // Depends on a sent batch: afterSend and the clearing of sectors write to the disks, and a
        // refused commit must leave their contents alone.
        if (rc == NEL_OK && afterSend)
            afterSend();
        if (rc == NEL_OK && !ClearMarkedFirstSectors())
            rc = NEL_ERR_CONFIG_COMMAND;
    }
    // Follows failure as well as success, and replaces the objects in the tables. Callers must
    // read what they need from a disk or an array before Commit and may not touch those pointers
    // afterwards.
    if (!UpdateDMAfterNotifyBusChanged())
        NelUiLog(2, "UpdateDMAfterNotifyBusChanged Failed\n");
    return rc;
}

int NelDeviceManage::ClearPdConf(int count, const NelIndexMagic* devices)
{
    WriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    // Two passes: the whole list is checked before the first image is cleared, so one wrong magic
    // at the end leaves the earlier disks untouched.
    for (int i = 0; i < count; ++i) {
        NelPhyDevice* pd = Pd(devices[i].nIndex);
        if (!pd)
            return NEL_ERR_NOT_FOUND;
        if (pd->Magic() != devices[i].wMagic)
            return NEL_ERR_MAGIC;
    }
    for (int i = 0; i < count; ++i)
        Pd(devices[i].nIndex)->ClearWorkingImage();
    return Commit();
}

void NelDeviceManage::AskToClear(const NelPhyDevice& pd, uint64_t sector)
{
    // A request that is already pending is not added again and keeps its state, so a leftover from
    // an earlier commit does not become fresh.
    for (PendingClear& p : m_PendingClears)
        if (p.diskId == pd.DiskId() && p.sector == sector)
            return;
    m_PendingClears.push_back({pd.DiskId(), sector, true});
}

bool NelDeviceManage::ClearMarkedFirstSectors()
{
    // Takes the marks off the disks and keeps them by disk id, because the rescan after a commit
    // replaces the disk objects and a pointer would not survive it.
    for (NelPhyDevice* pd : m_pPDs)
        if (pd)
            for (uint64_t sector : pd->TakeClearMarks())
                AskToClear(*pd, sector);
    bool ok = true;
    std::vector<uint32_t> stopped;  // a failed transfer stops a disk's clearing
    std::vector<PendingClear> left;
    for (PendingClear& p : m_PendingClears) {
        NelPhyDevice* pd = nullptr;
        for (NelPhyDevice* d : m_pPDs)
            if (d && d->DiskId() == p.diskId)
                pd = d;
        if (!pd)
            continue;  // the disk is gone, and its configuration with it
        // A failed disk is not tried, nor is one whose transfer failed earlier in this pass. The
        // sector stays pending in both cases.
        const bool tried = !pd->IsFailed() && std::find(stopped.begin(), stopped.end(), p.diskId) == stopped.end();
        if (tried && pd->ClearSector(p.sector))
            continue;
        if (tried) {
            NelUiLog(2, "Clear sector %llu of disk %d failed\n", static_cast<unsigned long long>(p.sector),
                     static_cast<int>(pd->Slot()));
            stopped.push_back(p.diskId);
        }
        // Only a request made since the last pass can fail the commit. Example: sector 0 cannot be
        // cleared, and this commit reports it; the entry stays as not fresh, and if the next
        // commit fails on it again, that commit's result is unchanged.
        if (p.fresh)
            ok = false;
        left.push_back({p.diskId, p.sector, false});
    }
    // Replaced after the loop, since the loop holds references into the old list.
    m_PendingClears = std::move(left);
    ShowPendingClears();
    return ok;
}

void NelDeviceManage::ShowPendingClears()
{
    // The flag stands for sector 0 alone. Other pending sectors are retried too but do not show on
    // the disk.
    for (const PendingClear& p : m_PendingClears)
        if (p.sector == 0)
            for (NelPhyDevice* pd : m_pPDs)
                if (pd && pd->DiskId() == p.diskId)
                    pd->AddFlags(NEL_PD_CLEAR_FIRST_SECTOR);
}

int NelDeviceManage::RemoveArrays(int count, const NelIndexMagic* arrays, int* results)
{
    // A lock time-out answers NEL_ERR_BATCH_SEND here and in MirrorAddSpare, where the other
    // operations answer NEL_ERR_LOCK_TIMEOUT.
    WriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_BATCH_SEND;
    // An array named twice refuses the whole request before anything changes. The results are not
    // written in that case.
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j)
            if (arrays[i].nIndex == arrays[j].nIndex)
                return NEL_ERR_NOT_FOUND;
    bool allRemoved = true;
    for (int i = 0; i < count; ++i) {
        // The arrays are judged one by one, and a refused one does not stop the others. The last
        // branch is reached only by an array that was found, is not a free disk and does not hold
        // the system.
        NelRaidArray* ra = nullptr;
        int rc = LookUpArray(arrays[i].nIndex, arrays[i].wMagic, &ra);
        if (rc == NEL_OK && ra->IsFreeDisk())
            rc = NEL_ERR_NOT_FOUND;
        else if (rc == NEL_OK && ra->SystemState() == 2)
            rc = NEL_ERR_ARRAY_HOLDS_SYSTEM;
        else if (rc == NEL_OK) {
            // Stopping comes before the removal, while the array still describes its work. A
            // failure is traced and the removal goes on.
            if (!ra->StopDriverWork())
                NelUiLog(2, "Stopping the driver's work on array %d failed\n", arrays[i].nIndex);
            rc = ra->Remove();
            if (rc == NEL_OK && m_pReplace)
                m_pReplace->ArrayRemoved(*ra);
        }
        results[i] = rc;
        allRemoved = allRemoved && rc == NEL_OK;
    }
    const int rc = Commit();
    // A failed commit outranks the single results. Example: of three arrays one has a wrong magic;
    // the other two are removed, its result is NEL_ERR_MAGIC, and after a good commit the call
    // returns NEL_ERR_NOT_ALL_REMOVED.
    return rc == NEL_OK && !allRemoved ? NEL_ERR_NOT_ALL_REMOVED : rc;
}

int NelDeviceManage::LookUpArray(int array, uint16_t magic, NelRaidArray** out) const
{
    // The magic guards against an old index: a new array in a reused slot draws a fresh one, so a
    // caller still holding the old pair is refused. The output is written on success only.
    NelRaidArray* ra = Ra(array);
    if (!ra)
        return NEL_ERR_NOT_FOUND;
    if (ra->Magic() != magic)
        return NEL_ERR_MAGIC;
    *out = ra;
    return NEL_OK;
}

// The spare operations commit whatever they returned; a failed commit turns
// a success into 900.
static int SpareResult(int rc, int commit)
{
    // The operation's own error wins: NEL_ERR_MAGIC stays NEL_ERR_MAGIC even when the commit fails
    // as well.
    return rc == NEL_OK && commit != NEL_OK ? NEL_ERR_CONFIG_COMMAND : rc;
}

int NelDeviceManage::MirrorAddSpare(int array, uint16_t arrayMagic, int device, uint16_t deviceMagic)
{
    WriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_BATCH_SEND;
    NelRaidArray* ra = nullptr;
    int rc = LookUpArray(array, arrayMagic, &ra);
    // The disk is looked up even when the array was refused; the chain below tests rc first, so
    // the array's error is the one kept. A null disk is caught before its magic is read.
    NelPhyDevice* pd = Pd(device);
    if (rc == NEL_OK && !pd)
        rc = NEL_ERR_NOT_FOUND;
    else if (rc == NEL_OK && pd->Magic() != deviceMagic)
        rc = NEL_ERR_MAGIC;
    else if (rc == NEL_OK && pd->SystemState() == 2)
        rc = NEL_ERR_DISK_HOLDS_SYSTEM;
    else if (rc == NEL_OK && ra->RaidType() != NEL_RAID_MIRROR)
        rc = NEL_ERR_UNSUPPORTED_TYPE;
    else if (rc == NEL_OK)
        rc = static_cast<NelRaid1*>(ra)->AddSpare(pd);
    return SpareResult(rc, Commit());
}

int NelDeviceManage::MirrorRemoveSpare(int array, uint16_t magic)
{
    WriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = nullptr;
    // A wrong index, magic or type returns here without a commit and so without a rescan.
    // MirrorAddSpare differs: it commits after these refusals too.
    if (const int rc = LookUpArray(array, magic, &ra); rc != NEL_OK)
        return rc;
    if (ra->RaidType() != NEL_RAID_MIRROR)
        return NEL_ERR_INVALID_ARG;
    // The cast relies on the type check above. The result is taken before Commit, whose rescan
    // replaces the array object.
    const int rc = static_cast<NelRaid1*>(ra)->RemoveSpare();
    return SpareResult(rc, Commit());
}

int NelDeviceManage::RepairMirrorWithSpare(int array, uint16_t magic)
{
    WriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = nullptr;
    if (const int rc = LookUpArray(array, magic, &ra); rc != NEL_OK)
        return rc;
    if (ra->RaidType() != NEL_RAID_MIRROR)
        return NEL_ERR_UNSUPPORTED_TYPE;
    // Edits the working images; the Commit in the next statement writes them and rescans, whether
    // or not the repair was accepted.
    const int rc = static_cast<NelRaid1*>(ra)->RepairWithSpare();
    return SpareResult(rc, Commit());
}

// The repairs onto a new disk commit whatever the operation returned; a
// failed commit replaces the operation's code.
static int RepairResult(int rc, int commit)
{
    // The opposite order to SpareResult: when both fail, the commit's code is returned.
    return commit != NEL_OK ? commit : rc;
}

int NelDeviceManage::RepairMirrorWithNewDisk(int array, uint16_t arrayMagic, int device, uint16_t deviceMagic)
{
    WriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = Ra(array);
    NelPhyDevice* pd = Pd(device);
    if (!ra || !pd)
        return NEL_ERR_NOT_FOUND;
    // Both objects are known to exist here, so both magics can be compared at once, and either
    // mismatch gives the same code.
    if (ra->Magic() != arrayMagic || pd->Magic() != deviceMagic)
        return NEL_ERR_MAGIC;
    if (pd->SystemState() == 2)
        return NEL_ERR_DISK_HOLDS_SYSTEM;
    if (ra->RaidType() != NEL_RAID_MIRROR)
        return NEL_ERR_UNSUPPORTED_TYPE;
    // Filled in by the repair and sent later from the prelude, so that the pairing and the new
    // metadata go out in the same batch.
    NelRegionRef pairing{};
    const int rc = static_cast<NelRaid1*>(ra)->RepairWithNewDisk(pd, &pairing);
    const int ctrl = ra->CtrlIndex();
    auto queuePairing = [&](NelUCmdPacket& batch) {
        // After a refused repair the prelude queues nothing and reports success, so the commit
        // still runs. The region is paired with itself: both arguments are the same.
        return rc != NEL_OK || NelPairRegions(ctrl, pairing, pairing, &batch);
    };
    return RepairResult(rc, Commit(queuePairing, {}, NEL_ERR_BATCH_SEND));
}

int NelDeviceManage::RepairRaid5WithNewDisk(int array, uint16_t arrayMagic, int device, uint16_t deviceMagic)
{
    WriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = Ra(array);
    if (!ra)
        return NEL_ERR_NOT_FOUND;
    NelPhyDevice* pd = Pd(device);
    if (!pd)
        return NEL_ERR_NO_DEVICE;
    if (ra->Magic() != arrayMagic || pd->Magic() != deviceMagic)
        return NEL_ERR_MAGIC;
    if (pd->SystemState() == 2)
        return NEL_ERR_DISK_HOLDS_SYSTEM;
    if (ra->RaidType() != NEL_RAID_RAID5)
        return NEL_ERR_UNSUPPORTED_TYPE;
    // The array is checked before the state of the disk, so an array that cannot be repaired gives
    // its own code even when the disk is unusable too.
    if (const int rc = ra->CheckRepair(); rc != NEL_OK)
        return rc;
    if (pd->Flags() == NEL_PD_FAILED)
        return NEL_ERR_DEVICE_FAILED;
    const int rc = static_cast<NelRaid5*>(ra)->RepairWithNewDisk(pd);
    return RepairResult(rc, Commit({}, {}, NEL_ERR_BATCH_SEND));
}

int NelDeviceManage::RepairRaid01WithNewDisks(int array, uint16_t magic, int count, const NelIndexMagic* devices)
{
    WriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    // The repair opens its batch before its checks, so the rescan follows
    // every answer, a refusal included; whatever a failed placement wrote
    // into the working images goes with it.
    // The lambdas below run inside this locked scope.
    auto rescanned = [this](int rc) NEL_NO_THREAD_SAFETY_ANALYSIS {
        if (!UpdateDMAfterNotifyBusChanged())
            NelUiLog(2, "UpdateDMAfterNotifyBusChanged Failed\n");
        return rc;
    };
    // The count is held against the disks present, which also keeps the loops below inside the
    // disks array.
    if (count < 0 || count > m_byPdCount)
        return rescanned(NEL_ERR_INVALID_ARG);
    // The range of the whole list is checked ahead of the array lookup. An index outside the table
    // therefore gives NEL_ERR_NOT_FOUND, while an empty slot gives NEL_ERR_NO_DEVICE further down.
    for (int i = 0; i < count; ++i)
        if (devices[i].nIndex < 0 || devices[i].nIndex >= kDeviceSlots)
            return rescanned(NEL_ERR_NOT_FOUND);
    NelRaidArray* ra = nullptr;
    if (const int rc = LookUpArray(array, magic, &ra); rc != NEL_OK)
        return rescanned(rc);
    if (ra->RaidType() != NEL_RAID_RAID01)
        return rescanned(NEL_ERR_UNSUPPORTED_TYPE);
    if (const int rc = ra->CheckRepair(); rc != NEL_OK)
        return rescanned(rc);
    NelPhyDevice* disks[kDeviceSlots] = {};
    for (int i = 0; i < count; ++i) {
        NelPhyDevice* pd = Pd(devices[i].nIndex);
        if (!pd)
            return rescanned(NEL_ERR_NO_DEVICE);
        if (pd->Magic() != devices[i].wMagic)
            return rescanned(NEL_ERR_MAGIC);
        if (pd->IsFailed())
            return rescanned(NEL_ERR_DEVICE_FAILED);
        if (pd->SystemState() == 2)
            return rescanned(NEL_ERR_DISK_HOLDS_SYSTEM);
        disks[i] = pd;
    }
    // Any failure of the placement is reported as this one code. The rescan drops what it had
    // already written into the working images.
    if (static_cast<NelRaid01*>(ra)->RepairWithNewDisks(disks, count) != NEL_OK)
        return rescanned(NEL_ERR_BAD_BLOCK_SIZE);
    // No extra rescan is needed on this path, because Commit ends with one.
    return Commit({}, {}, NEL_ERR_BATCH_SEND);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

int NelDeviceManage::GetControllerCount(int* count)
{
    // The answer is the number the driver listed at the last scan, which can be larger than the
    // one controller that is modelled.
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    *count = m_byCtrlCount;
    return NEL_OK;
}

int NelDeviceManage::GetControllerInfo(int ctrl, NelControllerInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    if (ctrl > m_byCtrlCount || !m_pController)
        return NEL_ERR_NOT_FOUND;
    m_pController->FillRecord(*out);
    return NEL_OK;
}

int NelDeviceManage::GetChannelInfo(int, int channel, NelChannelInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    if (!m_pController || channel < 0 || channel > m_pController->ChannelsModelled())
        return NEL_ERR_NOT_FOUND;
    // Looked up by id and not by slot. A channel marked invalid carries the id 255, so asking for
    // its number finds nothing.
    NelCtrlChannel* ch = m_pController->ChannelById(static_cast<uint32_t>(channel));
    if (!ch)
        return NEL_ERR_NOT_FOUND;
    ch->FillRecord(*out);
    return NEL_OK;
}

int NelDeviceManage::GetHubInfo(int, int channel, int hub, NelDeviceHubInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    if (!m_pController || channel < 0 || channel > m_pController->ChannelsModelled())
        return NEL_ERR_NOT_FOUND;
    NelCtrlChannel* ch = m_pController->ChannelById(static_cast<uint32_t>(channel));
    // The hub number is the port it sits on, 0 for master and 1 for slave. A port with a plain
    // disk has no hub and gives NEL_ERR_NOT_FOUND.
    NelDeviceHub* h = ch ? ch->HubOnPort(hub) : nullptr;
    if (!h)
        return NEL_ERR_NOT_FOUND;
    h->FillRecord(*out);
    return NEL_OK;
}

int NelDeviceManage::GetDeviceInfo(int slot, NelDeviceInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelPhyDevice* pd = Pd(slot);
    if (!pd)
        return NEL_ERR_NOT_FOUND;
    pd->FillRecord(*out);
    return NEL_OK;
}

int NelDeviceManage::GetDeviceInfoByPhyAddress(int ctrl, int channel, int device, NelDeviceInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    if (ctrl < 0 || ctrl >= m_byCtrlCount || channel < 0 || channel > 1 || device < 0 || device > 7)
        return NEL_ERR_NO_DEVICE;
    NelCtrlChannel* ch = m_pController ? m_pController->Channel(channel) : nullptr;
    if (!ch)
        return NEL_ERR_NO_DEVICE;
    // The device number packs two things: bit 2 is the side and the low two bits the hub port.
    // Device 6 is side 1, hub port 2. Without a hub on that side the low bits are not used, and
    // the disk on the port itself is returned.
    const int side = device >> 2;
    NelDeviceHub* hub = ch->HubOnPort(side);
    NelPhyDevice* pd = hub ? hub->DiskOnPort(device & 3) : ch->DiskOnPort(side);
    if (!pd)
        return NEL_ERR_NO_DEVICE;
    pd->FillRecord(*out);
    return NEL_OK;
}

namespace {

// The member place that an array position names: RAID 0+1 positions 8 and
// up are the mirror half; -1 when it is outside the member count.
int placeOfPosition(const NelRaidArray& ra, int position)
{
    // In a RAID 0+1 with 4 members, position 9 is the second disk of the mirror half: (9 & 7) + 2
    // * 1 gives place 3. Position 8 gives place 2. For other types the position is the place.
    const int members = ra.DeclaredCount();
    int place = position;
    if (ra.RaidType() == NEL_RAID_RAID01)
        place = (position & 7) + (members / 2) * (position >> 3);
    return place >= 0 && place < members && place < NelRaidArray::kMaxMembers ? place : -1;
}

}  // namespace

int NelDeviceManage::GetDeviceInfoByArrayPos(int array, int position, NelDeviceInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = Ra(array);
    if (!ra)
        return NEL_ERR_NOT_FOUND;
    if (ra->IsFreeDisk()) {
        // A free disk has no member positions and answers to 255 alone.
        if (position != 255)
            return NEL_ERR_NOT_FOUND;
        NelPhyDevice* pd = ra->FreeDisk();
        if (!pd)
            return NEL_ERR_NO_DEVICE;
        pd->FillRecord(*out);
        return NEL_OK;
    }
    const int place = placeOfPosition(*ra, position);
    if (place < 0)
        return NEL_ERR_NOT_FOUND;
    NelVirDevice* vd = ra->Member(place);
    NelPhyDevice* pd = vd ? vd->Disk() : nullptr;
    // The position is valid here but its member or disk is missing, so the code differs from that
    // for a position outside the array.
    if (!pd)
        return NEL_ERR_NO_DEVICE;
    pd->FillRecord(*out);
    return NEL_OK;
}

int NelDeviceManage::GetVdInfoByArrayPos(int array, int position, NelVdInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = Ra(array);
    if (!ra || ra->IsFreeDisk())
        return NEL_ERR_NOT_FOUND;
    if (placeOfPosition(*ra, position) < 0)
        return NEL_ERR_NOT_FOUND;
    const bool raid01 = ra->RaidType() == NEL_RAID_RAID01;
    // RAID 0+1 virtual devices store the mirror half in bit 7, while callers pass it in bit 3.
    // Position 9 therefore becomes 129: 1 shifted to 128, plus 1.
    const unsigned wanted = raid01 ? (((static_cast<unsigned>(position) >> 3) << 7) | (position & 3))
                                   : static_cast<unsigned>(position);
    // Searches by the stored position and not by table place, so the lookup does not depend on
    // where a member was put.
    for (int p = 0; p < NelRaidArray::kMaxMembers; ++p) {
        NelVirDevice* vd = ra->Member(p);
        if (vd && vd->Position() == wanted) {
            vd->FillRecord(*out);
            return NEL_OK;
        }
    }
    return NEL_ERR_NO_DEVICE;
}

int NelDeviceManage::GetVdInfoByPdIndex(int slot, int index, NelVdInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelPhyDevice* pd = Pd(slot);
    if (!pd)
        return NEL_ERR_NOT_FOUND;
    for (int i = 0; i < NelPhyDevice::kMaxVds; ++i) {
        NelVirDevice* vd = pd->Vd(i);
        // The index asked for is the virtual device's own, which need not equal its place on the
        // disk. One that belongs to no array counts as not found.
        if (vd && vd->Index() == index) {
            if (!vd->Array())
                return NEL_ERR_NOT_FOUND;
            vd->FillRecord(*out);
            return NEL_OK;
        }
    }
    return NEL_ERR_NOT_FOUND;
}

int NelDeviceManage::GetDeviceMask(NelPresenceMask* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    *out = maskOf(m_pPDs, nullptr);
    return NEL_OK;
}

int NelDeviceManage::GetArrayMask(NelPresenceMask* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    *out = maskOf(m_pRAs, nullptr);
    return NEL_OK;
}

int NelDeviceManage::GetArrayInfo(int array, NelArrayInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = Ra(array);
    if (!ra)
        return NEL_ERR_NOT_FOUND;
    ra->FillArrayInfo(*out);
    return NEL_OK;
}

int NelDeviceManage::GetArrayMagic(int array, uint16_t* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    // An empty slot also answers NEL_OK and leaves the output as the caller set it, so callers
    // should give it a starting value. GetPdMagic behaves the same.
    if (NelRaidArray* ra = Ra(array))
        *out = ra->Magic();
    return NEL_OK;
}

int NelDeviceManage::GetPdMagic(int slot, uint16_t* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    if (NelPhyDevice* pd = Pd(slot))
        *out = pd->Magic();
    return NEL_OK;
}

int NelDeviceManage::GetPdConf(int slot, uint16_t magic, NelPdConf* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    const NelPhyDevice* pd = Pd(slot);
    // An empty slot is no error, and the output is not written.
    if (!pd)
        return NEL_OK;
    if (pd->Magic() != magic)
        return NEL_ERR_MAGIC;
    const NelMetaConstBytes image = pd->WorkingImage();
    // Ties the size of the record to the size of the image, so the copy cannot run past either of
    // them.
    static_assert(sizeof out->image == kNelMetaImageSize);
    std::memcpy(out->image, image.data(), sizeof out->image);
    return NEL_OK;
}

int NelDeviceManage::GetProtectFreeInfo(int slot, NelFreeSpaceInfo** list)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    const NelPhyDevice* pd = Pd(slot);
    if (!pd)
        return NEL_ERR_NOT_FOUND;
    NelFreeSpaceInfo regions[2] = {};
    const int n = pd->ProtectedFragments(regions, 2);
    // Null entries in the caller's list are skipped, and entries beyond the regions found are left
    // untouched.
    for (int i = 0; i < n && i < 2; ++i)
        if (list[i])
            *list[i] = regions[i];
    return NEL_OK;
}

int NelDeviceManage::GetSortedArrayIndex(int* count, uint8_t list[kSortedPlaces])
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    // Fills the whole list: unused places get 255, so a caller may read it without looking at the
    // count.
    for (int i = 0; i < kSortedPlaces; ++i)
        list[i] = (i < m_nSorted && m_pSortedRA[i]) ? m_pSortedRA[i]->Slot() : 255;
    *count = m_nSorted;
    return NEL_OK;
}

int NelDeviceManage::GetSmrHandles(NelSmrHandle* list)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    int n = 0;
    // Hands out the next entry, already zeroed. It does not check for room: the list must hold one
    // replacement and up to two entries per array, for a migration and a synchronisation.
    auto next = [&]() -> NelSmrHandle& {
        NelSmrHandle& h = list[n++];
        std::memset(&h, 0, sizeof h);
        return h;
    };
    // The first replacement pair, source first.
    for (NelPhyDevice* source : m_pPDs) {
        // A pair id of 0 means no pair, so such a disk is passed over even if its role says
        // source.
        if (!source || source->PairRole() != NEL_PAIR_SOURCE || source->PairId() == 0)
            continue;
        NelPhyDevice* target = nullptr;
        for (NelPhyDevice* pd : m_pPDs)
            if (pd && pd != source && pd->PairRole() == NEL_PAIR_TARGET && pd->PairId() == source->PairId())
                target = pd;
        // A source whose target is not present is skipped, and the search goes on with the next
        // one. The break below then ends it after one complete pair.
        if (!target)
            continue;
        NelSmrHandle& h = next();
        h.byKind = NEL_SMR_REPLACE;
        h.nIndex = source->Slot();
        h.wMagic = source->Magic();
        h.nSecond = target->Slot();
        h.wSecondMagic = target->Magic();
        break;
    }
    for (NelRaidArray* ra : m_pRAs) {
        if (!ra || ra->IsFreeDisk() || !ra->IsVersion3())
            continue;
        // Tested apart from the health check below, so an array that is in both states yields two
        // entries, the migration first.
        if (ra->MigrationState() == 2) {
            NelSmrHandle& h = next();
            h.byKind = NEL_SMR_MIGRATION;
            h.nIndex = ra->Slot();
            h.wMagic = ra->Magic();
        }
        uint16_t pairs = 0;
        const uint16_t health = ra->HealthState(&pairs);
        if (health == 2) {
            NelSmrHandle& h = next();
            switch (ra->RaidType()) {
            case NEL_RAID_MIRROR: h.byKind = NEL_SMR_SYNC_MIRROR; break;
            case NEL_RAID_RAID01: h.byKind = NEL_SMR_SYNC_RAID01; break;
            case NEL_RAID_RAID5: h.byKind = NEL_SMR_SYNC_RAID5; break;
            default: h.byKind = NEL_SMR_SYNC_OTHER; break;
            }
            h.nIndex = ra->Slot();
            h.wMagic = ra->Magic();
            h.nSecond = health;
        }
    }
    if (n == 0)
        std::memset(&list[0], 0, sizeof list[0]);
    // The total is stored in the first entry. It has to be set last, because handing out that
    // entry clears it.
    list[0].byCount = static_cast<uint8_t>(n);
    return NEL_OK;
}

int NelDeviceManage::GetPartitionInfo(uint8_t kind, int index, uint16_t magic, NelPartitionInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    NelRaidArray* ra = nullptr;
    NelPhyDevice* pd = nullptr;
    // Kind 1 names an array, any other value a disk. Exactly one of ra and pd is set from here on,
    // and the loop below relies on that.
    if (kind == 1) {
        ra = Ra(index);
        if (!ra || ra->IsFreeDisk())
            return NEL_ERR_NOT_FOUND;
        if (ra->Magic() != magic)
            return NEL_ERR_MAGIC;
    } else {
        pd = Pd(index);
        if (!pd)
            return NEL_ERR_NOT_FOUND;
        if (pd->Magic() != magic)
            return NEL_ERR_MAGIC;
    }
    const std::vector<char> drives = NelGetLogicalDrives();
    if (drives.empty())
        return NEL_ERR_PARTITION;
    std::memset(out, 0, sizeof *out);
    for (char drive : drives) {
        // Drive A is left out, and 26 is the most that is stored. The output was cleared after the
        // error checks, so an early refusal leaves it as it was.
        if (drive == 'A' || drive == 'a' || out->dwCount >= 26)
            continue;
        uint8_t record[kVolRecordSize] = {};
        if (!NelQueryVolumeRecord(volumeName(std::string(1, drive) + ":"), record))
            continue;
        bool match = false;
        if (pd) {
            match = NelDiskHoldsSystem(record, pd->PacketId(), pd->DriverId()) != 0;
        } else {
            // One matching member is enough: the loop stops there, so a drive spread over several
            // members is listed once.
            for (int p = 0; p < NelRaidArray::kMaxMembers && !match; ++p) {
                const NelVirDevice* vd = ra->Member(p);
                const NelPhyDevice* disk = vd ? vd->Disk() : nullptr;
                if (disk)
                    match = NelVdHoldsSystem(record, disk->PacketId(), disk->DriverId(), vd->EntrySlot()) != 0;
            }
        }
        if (match)
            out->drives[out->dwCount++][0] = static_cast<uint8_t>(drive);
    }
    return NEL_OK;
}

int NelDeviceManage::GetPdInodeName(int slot, char name[128])
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    const NelPhyDevice* pd = Pd(slot);
    if (!pd)
        return NEL_ERR_NOT_FOUND;
    for (const std::string& n : NelGetDiskDeviceNames()) {
        uint8_t record[kVolRecordSize] = {};
        // The names are tried in order, and the first device whose volume record places it on this
        // disk is the answer.
        if (NelQueryVolumeRecord(volumeName(n), record) && NelDiskHoldsSystem(record, pd->PacketId(), pd->DriverId())) {
            copyName(name, n);
            return NEL_OK;
        }
    }
    return NEL_ERR_CONFIG_COMMAND;
}

int NelDeviceManage::GetRaInodeName(int array, char name[128])
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    const NelRaidArray* ra = Ra(array);
    if (!ra)
        return NEL_ERR_NOT_FOUND;
    // A free disk has no device of its own as an array; the call succeeds and the name is not
    // written.
    if (ra->IsFreeDisk())
        return NEL_OK;
    for (const std::string& n : NelGetDiskDeviceNames()) {
        uint8_t record[kVolRecordSize] = {};
        if (!NelQueryVolumeRecord(volumeName(n), record))
            continue;
        for (int p = 0; p < NelRaidArray::kMaxMembers; ++p) {
            const NelVirDevice* vd = ra->Member(p);
            const NelPhyDevice* disk = vd ? vd->Disk() : nullptr;
            // Also compares the entry slot, unlike the disk lookup above, because one disk can
            // carry virtual devices of two arrays.
            if (disk && NelVdHoldsSystem(record, disk->PacketId(), disk->DriverId(), vd->EntrySlot())) {
                copyName(name, n);
                return NEL_OK;
            }
        }
    }
    return NEL_ERR_CONFIG_COMMAND;
}

int NelDeviceManage::GetArrayCreateInfo(int count, const NelIndexMagic* devices, uint8_t raidType, int keepData,
                                        NelArrayCreateInfo* out)
{
    ReadGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    // The planning is separate so that CreateArray can run the same checks under its write lock.
    return PlanArrayCreate(count, devices, raidType, keepData, out);
}

int NelDeviceManage::PlanArrayCreate(int count, const NelIndexMagic* devices, uint8_t raidType, int keepData,
                                     NelArrayCreateInfo* out)
{
    // Takes no lock itself; the caller holds one, for reading or writing. The bound also protects
    // the fixed arrays below, which have kMaxMembers places.
    if (count < 1 || count > NelRaidArray::kMaxMembers)
        return NEL_ERR_NOT_FOUND;
    // A disk is busy while its flags say so, while a replacement of it runs
    // and while an array on it runs a synchronisation, a migration or a
    // replacement: a new region would change the images under the running
    // operation.
    auto busy = [this](const NelPhyDevice* pd) NEL_REQUIRES_SHARED(m_NelRWLock) {
        if ((pd->Flags() & NEL_PD_BUSY_MASK) || pd->Replacing())
            return true;
        for (const NelRaidArray* ra : m_pRAs)
            if (ra && ra->RunningTask() != 0 && ra->HasDisk(pd))
                return true;
        return false;
    };
    NelPhyDevice* disks[NelRaidArray::kMaxMembers] = {};
    for (int i = 0; i < count; ++i) {
        // The whole index is the slot: one beyond the table names no disk.
        NelPhyDevice* pd = Pd(devices[i].nIndex);
        if (!pd)
            return NEL_ERR_NO_DEVICE;
        if (pd->IsFailed())
            return NEL_ERR_DEVICE_FAILED;
        // A disk named twice is already a member of the planned array: its
        // two members would take the same region.
        if (busy(pd) || std::find(disks, disks + i, pd) != disks + i)
            return NEL_ERR_DISK_BUSY;
        if (pd->Magic() != devices[i].wMagic)
            return NEL_ERR_MAGIC;
        // The system disk is accepted only as the first disk and only when its data is kept; in
        // any other place its contents would be lost.
        if (pd->SystemState() == 2 && !(keepData && i == 0))
            return NEL_ERR_DISK_HOLDS_SYSTEM;
        disks[i] = pd;
    }
    // Bounds by type: a RAID 5 of two disks is too few, and a mirror of four too many. An unknown
    // type gets the widest bounds and is refused further down, after the checks on free space.
    int least = 1, most = 4;
    switch (raidType) {
    case NEL_RAID_STRIPE: least = 2; most = 4; break;
    case NEL_RAID_MIRROR: least = 2; most = 3; break;
    case NEL_RAID_RAID5: least = 3; most = 4; break;
    case NEL_RAID_RAID01: least = 2; most = 4; break;
    case NEL_RAID_SPAN: least = 1; most = 4; break;
    default: least = 1; most = NelRaidArray::kMaxMembers; break;
    }
    if (count < least)
        return NEL_ERR_TOO_FEW_DISKS;
    if (count > most)
        return NEL_ERR_TOO_MANY_DISKS;
    if (raidType == NEL_RAID_RAID01 && count % 2 != 0)
        return NEL_ERR_ODD_DISKS;

    // Candidates: each disk's free fragments for a new array, largest first.
    constexpr int kCandidates = 6;
    NelFreeFragment frags[NelRaidArray::kMaxMembers][kCandidates] = {};
    int nFrags[NelRaidArray::kMaxMembers] = {};
    for (int i = 0; i < count; ++i) {
        nFrags[i] = disks[i]->FreeFragmentsForNewArray(frags[i], kCandidates);
        if (nFrags[i] <= 0)
            return NEL_ERR_NO_ROOM;
        // A RAID 0+1 on two disks puts two members on each, so a disk that already carries a
        // virtual device has no room.
        if (raidType == NEL_RAID_RAID01 && count == 2 && disks[i]->VdCount() != 0)
            return NEL_ERR_NO_ROOM;
    }
    if (!NelMetaIsArrayType(raidType))
        return NEL_ERR_UNSUPPORTED_TYPE;

    // The same rule as the layout that creation writes.
    std::vector<std::vector<uint64_t>> lengths(static_cast<size_t>(count));
    // Becomes the smallest of the disks' largest fragments; the first fragment is the largest one
    // of its disk.
    uint64_t s = UINT64_MAX;
    for (int i = 0; i < count; ++i) {
        s = std::min(s, frags[i][0].dw64Length);
        for (int k = 0; k < nFrags[i]; ++k)
            lengths[static_cast<size_t>(i)].push_back(frags[i][k].dw64Length);
    }
    // The largest fragment of the first disk stands for the data to keep. Sizes stay in sectors
    // until they are written to the output.
    const uint64_t f = frags[0][0].dw64Length;
    const uint64_t max = NelMetaLargestArraySectors(raidType, lengths);
    constexpr uint64_t kSectorsPerMiB = 2048;
    if (!keepData) {
        // Rounded down to whole MiB: 5000 sectors give a range of 1 to 2, while 2047 sectors give
        // 0 to 0, so CreateArray refuses any size.
        out->dw64MaxMiB = max / kSectorsPerMiB;
        out->dw64MinMiB = out->dw64MaxMiB != 0 ? 1 : 0;
        return NEL_OK;
    }
    // Writes zeros as well as returning the error, so a caller that looks at the limits finds no
    // usable size.
    auto cannotHoldTheData = [out] {
        out->dw64MinMiB = out->dw64MaxMiB = 0;
        return NEL_ERR_NO_FREE_REGION;
    };
    if (raidType == NEL_RAID_MIRROR) {
        // True when some other disk has less room than the first, whose data it would have to hold
        // in full.
        if (f > s)
            return cannotHoldTheData();
        // Minimum and maximum are equal, so a mirror that keeps data has one possible size: 4096
        // sectors on the first disk give exactly 2 MiB.
        out->dw64MinMiB = out->dw64MaxMiB = f / kSectorsPerMiB;
        return NEL_OK;
    }
    // The array must be larger than the first disk's data. Where even the
    // largest size is not (a two-disk RAID 0+1 never is, its members taking
    // half of the first disk), no size would do.
    if (max / kSectorsPerMiB < f / kSectorsPerMiB + 1)
        return cannotHoldTheData();
    out->dw64MaxMiB = max / kSectorsPerMiB;
    // One MiB above the first disk's size. With 204800 sectors on it (100 MiB) and a largest array
    // of 409600, the range is 101 to 200.
    out->dw64MinMiB = f / kSectorsPerMiB + 1;
    return NEL_OK;
}

// ---------------------------------------------------------------------------
// SMART
// ---------------------------------------------------------------------------

int NelDeviceManage::ExecSmart()
{
    WriteGuard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    // The helper is created by InitialScan, so this is the answer before a first scan got the
    // lock.
    if (!m_pSmart)
        return NEL_ERR_CONFIG_COMMAND;
    return m_pSmart->CheckAll(m_pPDs.pointers().data(), kDeviceSlots);
}

template <typename Guard, typename Fn>
int NelDeviceManage::WithSmartDisk(int slot, uint16_t magic, Fn fn)
{
    // The guard type picks the lock, for reading or writing, and it is held while fn runs. The
    // disk passed to fn is therefore present and matches the magic for the whole call.
    Guard lock(m_NelRWLock);
    if (!lock.held())
        return NEL_ERR_LOCK_TIMEOUT;
    if (!m_pSmart)
        return NEL_ERR_CONFIG_COMMAND;
    NelPhyDevice* pd = Pd(slot);
    if (!pd)
        return NEL_ERR_NOT_FOUND;
    if (pd->Magic() != magic)
        return NEL_ERR_MAGIC;
    return fn(pd);
}

int NelDeviceManage::SmartStatus(int slot, uint16_t magic, uint8_t* status)
{
    return WithSmartDisk<WriteGuard>(slot, magic, [&](NelPhyDevice* pd) {
        // Starts at 0 because the status is written whatever Health returns. This call takes the
        // write lock, where the three below share the read lock.
        uint16_t value = 0;
        const int rc = m_pSmart->Health(pd, &value);
        *status = static_cast<uint8_t>(value);
        return rc;
    });
}

int NelDeviceManage::SmartReadData(int slot, uint16_t magic, NelSmartData* out)
{
    return WithSmartDisk<ReadGuard>(slot, magic, [&](NelPhyDevice* pd) { return m_pSmart->ReadData(pd, out); });
}

int NelDeviceManage::SmartReadThresholds(int slot, uint16_t magic, NelSmartThresholds* out)
{
    return WithSmartDisk<ReadGuard>(slot, magic, [&](NelPhyDevice* pd) { return m_pSmart->ReadThresholds(pd, out); });
}

int NelDeviceManage::SmartCommand(int slot, uint16_t magic, const uint8_t* regs, uint8_t* data)
{
    return WithSmartDisk<ReadGuard>(slot, magic, [&](NelPhyDevice* pd) { return m_pSmart->Raw(pd, regs, data); });
}

// ---------------------------------------------------------------------------
// Consistency
// ---------------------------------------------------------------------------

std::string NelDeviceManage::CheckConsistency()
{
    ReadGuard lock(m_NelRWLock);
    // Here the text means that nothing was checked, not that a mismatch was found.
    if (!lock.held())
        return "lock time-out";
    std::string why;
    // Keeps the first mismatch and ignores the later ones, so the order of the checks decides
    // which is reported.
    auto fail = [&](const std::string& text) {
        if (why.empty())
            why = text;
    };
    for (int s = 0; s < kDeviceSlots; ++s) {
        NelPhyDevice* pd = m_pPDs[s];
        if (!pd)
            continue;
        if (pd->Slot() != s)
            fail("disk in slot " + std::to_string(s) + " says slot " + std::to_string(pd->Slot()));
        // Links are checked from both ends: the virtual device must be in the table and must name
        // this disk in return. The table test comes first, so a stale pointer is not followed.
        for (int i = 0; i < NelPhyDevice::kMaxVds; ++i)
            if (NelVirDevice* vd = pd->Vd(i); vd && (!listed(m_pVDs, vd) || vd->Disk() != pd))
                fail("disk " + std::to_string(s) + " names a virtual device outside the table");
        for (int i = 0; i < NelPhyDevice::kMaxArrayLinks; ++i)
            if (NelRaidArray* ra = pd->ArrayLink(i); ra && (!listed(m_pRAs, ra) || !ra->HasDisk(pd)))
                fail("disk " + std::to_string(s) + " names an array outside the table");
    }
    for (int s = 0; s < kVdSlots; ++s) {
        NelVirDevice* vd = m_pVDs[s];
        if (!vd)
            continue;
        if (vd->Slot() != s)
            fail("virtual device in slot " + std::to_string(s) + " says another slot");
        // A virtual device may lack a disk or an array; only a link that is set has to lead into
        // the tables.
        if (vd->Disk() && !listed(m_pPDs, vd->Disk()))
            fail("virtual device " + std::to_string(s) + " names a disk outside the table");
        if (vd->Array() && !listed(m_pRAs, vd->Array()))
            fail("virtual device " + std::to_string(s) + " names an array outside the table");
    }
    for (int s = 0; s < kArraySlots; ++s) {
        NelRaidArray* ra = m_pRAs[s];
        if (!ra)
            continue;
        if (ra->Slot() != s)
            fail("array in slot " + std::to_string(s) + " says another slot");
        // A member must point back to this array, which also catches a virtual device held by two
        // arrays.
        for (int p = 0; p < NelRaidArray::kMaxMembers; ++p)
            if (NelVirDevice* vd = ra->Member(p); vd && (!listed(m_pVDs, vd) || vd->Array() != ra))
                fail("array " + std::to_string(s) + " names a member outside the table");
        for (int i = 0; i < ra->DiskCount(); ++i)
            if (!listed(m_pPDs, ra->Disk(i)))
                fail("array " + std::to_string(s) + " names a disk outside the table");
    }
    // Goes over all places and not just those in use, so a pointer left behind the end of the list
    // is found too.
    for (int i = 0; i < kSortedPlaces; ++i)
        if (m_pSortedRA[i] && !listed(m_pRAs, m_pSortedRA[i]))
            fail("sorted list names an array outside the table");
    if (m_pController) {
        for (int c = 0; c < kMaxChannels; ++c) {
            NelCtrlChannel* ch = m_pController->Channel(c);
            if (!ch)
                continue;
            // Ports only link to disks, so a link that outlived its disk shows up here. The disks
            // behind a hub are checked in the same way.
            for (int port = 0; port < 2; ++port) {
                if (NelPhyDevice* pd = ch->DiskOnPort(port); pd && !listed(m_pPDs, pd))
                    fail("a channel port names a disk outside the table");
                if (NelDeviceHub* hub = ch->HubOnPort(port))
                    for (int hp = 0; hp < kHubPorts; ++hp)
                        if (NelPhyDevice* pd = hub->DiskOnPort(hp); pd && !listed(m_pPDs, pd))
                            fail("a hub port names a disk outside the table");
            }
        }
    }
    // The scan lists hold objects during a rescan alone. Anything found here was neither merged
    // nor discarded.
    if (m_pNewCtrl || std::any_of(std::begin(m_pNewPDs), std::end(m_pNewPDs), [](auto* p) { return p; }) ||
        std::any_of(std::begin(m_pNewVDs), std::end(m_pNewVDs), [](auto* p) { return p; }) ||
        std::any_of(std::begin(m_pNewRAs), std::end(m_pNewRAs), [](auto* p) { return p; }) ||
        std::any_of(std::begin(m_pRetiredPDs), std::end(m_pRetiredPDs), [](auto* p) { return p; }))
        fail("scan lists not empty");
    // Counts the tables afresh and compares with the stored masks and counts, which would differ
    // after a change that was not followed by RebuildMasks.
    uint8_t n = 0;
    if (maskOf(m_pPDs, &n).dw64Mask != m_PdMask.dw64Mask || n != m_byPdCount)
        fail("disk mask or count");
    if (maskOf(m_pVDs, &n).dw64Mask != m_VdMask.dw64Mask || n != m_byVdCount)
        fail("virtual-device mask or count");
    if (maskOf(m_pRAs, &n).dw64Mask != m_RaMask.dw64Mask || n != m_byRaCount)
        fail("array mask or count");
    return why;
}
