/*
 * Models one array through its linked members and disks, works out its state from the entries in
 * the disks' metadata, and edits those entries to remove or repair it. AddMember builds the array,
 * TakeOver carries slot and magic over from the known object of the same array, and Update derives
 * places, member bits and flags. TakeOver and Update both have to precede RefreshMagic, which
 * compares their results. The mirror, RAID 5 and RAID 0+1 types add their own rules for stale
 * members and health. Removal and repair change the disks' working images and flags, not the
 * fields of this object, so the model follows once the entries are read again.
 */
#include "NelRaidArray.h"

#include "NelMetaImage.h"
#include "NelPhyDevice.h"
#include "NelUiLog.h"
#include "NelVirDevice.h"

#include <algorithm>
#include <cstring>

// The metadata flag set here for a RAID array is provisional: AddMember replaces it when the first
// member shows whether its disk uses version 3.
NelRaidArray::NelRaidArray(NelDeviceManage* manager, uint8_t raidType, bool raid)
    : m_pManager(manager),
      m_bRaid(raid),
      m_byMetaFlag(raid ? kNelArrayMetaConverted : kNelArrayMetaFreeDisk),
      m_byRaidType(raidType)
{
}

// Returns a new object that the caller has to own, or null for a type without a class here.
// Callers must test for null.
NelRaidArray* NelRaidArray::Create(NelDeviceManage* manager, uint8_t raidType)
{
    switch (raidType) {
    case NEL_RAID_STRIPE: return new NelRaid0(manager);
    case NEL_RAID_MIRROR: return new NelRaid1(manager);
    case NEL_RAID_RAID5: return new NelRaid5(manager);
    case NEL_RAID_SPAN: return new NelRaidSpan(manager);
    case NEL_RAID_RAID01: return new NelRaid01(manager);
    default: return nullptr;
    }
}

// Wraps a disk in a free array that has a disk link but no members. The disk's system state is
// reduced to 2 or 0, so a state of 1 is reported as 0. A null disk gives an empty array.
NelRaidArray* NelRaidArray::CreateFree(NelDeviceManage* manager, NelPhyDevice* disk)
{
    auto* array = new NelRaidFree(manager);
    if (disk) {
        array->AddDisk(disk);
        array->m_bySystemState = disk->SystemState() == 2 ? 2 : 0;
        array->m_byCtrlIndex = disk->CtrlIndex();
        array->m_byPacketId = disk->PacketId();
    }
    return array;
}

NelRaidArray::~NelRaidArray()
{
    // Each pointer is cleared before the other side is told, so a call back into ForgetVd or
    // ForgetDisk would find no match and could not touch the link twice.
    for (auto*& vd : m_pMembers) {
        NelVirDevice* v = vd;
        vd = nullptr;
        if (v)
            v->ForgetArray(this);
    }
    m_nPresent = 0;
    for (int i = 0; i < m_nDisks; ++i) {
        NelPhyDevice* d = m_pDisks[i];
        m_pDisks[i] = nullptr;
        if (d)
            d->UnlinkArray(this);
    }
    m_nDisks = 0;
}

// ---------------------------------------------------------------------------
// Build

NelVirDevice* NelRaidArray::FirstMember() const
{
    // The scan goes by place, so the member at the lowest occupied place supplies the values that
    // stand for the whole array.
    for (NelVirDevice* vd : m_pMembers)
        if (vd)
            return vd;
    return nullptr;
}

bool NelRaidArray::HasDisk(const NelPhyDevice* disk) const
{
    for (int i = 0; i < m_nDisks; ++i)
        if (m_pDisks[i] == disk)
            return true;
    return false;
}

static bool carriesMark(NelMetaConstEntry e)
{
    return e.sourceMark() != 0 || e.secondMark() != 0;
}

// Decides whether a region belongs to this array. The first region needs just the right type, a
// disk, a valid place and no other array; later ones must also agree on the member count, find
// their place empty and list the same member ids in the same order.
bool NelRaidArray::Accepts(const NelVirDevice& vd) const
{
    if (!m_bRaid || vd.Array() || !vd.Disk() || vd.RaidType() != m_byRaidType)
        return false;
    const int place = vd.Place();
    if (place < 0 || place >= kMaxMembers)
        return false;
    const NelVirDevice* first = FirstMember();
    if (!first)
        return true;
    if (vd.MemberCount() != m_byDeclaredCount || m_pMembers[place])
        return false;
    const NelMetaConstEntry mine = first->Entry();
    const NelMetaConstEntry theirs = vd.Entry();
    for (unsigned i = 0; i < kNelMetaMaxMembers; ++i)
        if (mine.memberId(i) != theirs.memberId(i))
            return false;
    // Two members that both carry a mark must also agree on these two fields. A member without a
    // mark is let through, since the fields are compared only between marked entries.
    if (carriesMark(mine) && carriesMark(theirs) &&
        (mine.standalone() != theirs.standalone() || mine.word40() != theirs.word40()))
        return false;
    return true;
}

// Adds a region at its own place. The disk is linked before anything is recorded, so a refusal
// leaves the count, ids, name and members as they were.
bool NelRaidArray::AddMember(NelVirDevice* vd)
{
    if (!vd || !Accepts(*vd))
        return false;
    // Must be read before the member is stored below, because afterwards FirstMember would find
    // the new one.
    const bool first = FirstMember() == nullptr;
    if (!AddDisk(vd->Disk())) {
        NelUiLog(2, "ADDPD2arPDs failed\n");
        return false;
    }
    const int place = vd->Place();
    // The first member defines the array: Accepts measures later members against the count taken
    // here and against this member's id list.
    if (first) {
        const NelMetaConstEntry e = vd->Entry();
        m_byDeclaredCount = vd->MemberCount();
        for (unsigned i = 0; i < kNelMetaMaxMembers; ++i)
            m_dwMemberIds[i] = e.memberId(i);
        if (e.arrayState() & NelMetaBits::ArrayNamed)
            m_Name = e.arrayName();
        m_byMetaFlag = vd->Disk()->IsVersion3() ? kNelArrayMetaVersion3 : kNelArrayMetaConverted;
    }
    m_pMembers[place] = vd;
    vd->SetArray(this);
    ++m_nPresent;
    return true;
}

// Links a disk once, however many members lie on it: a disk already in the list counts as success.
// The list stays dense, with valid pointers in the first m_nDisks places, and the loops over it
// rely on that.
bool NelRaidArray::AddDisk(NelPhyDevice* disk)
{
    if (!disk)
        return false;
    if (HasDisk(disk))
        return true;
    // The capacity test comes first, so LinkArray is not called for a disk that the list has no
    // room to hold.
    if (m_nDisks >= kMaxMembers || !disk->LinkArray(this))
        return false;
    m_pDisks[m_nDisks++] = disk;
    return true;
}

// ---------------------------------------------------------------------------
// Merge

bool NelRaidArray::SameArray(const NelRaidArray& known) const
{
    if (m_bRaid != known.m_bRaid || m_byRaidType != known.m_byRaidType)
        return false;
    // Free arrays have no member ids, so they are the same when their disks are; an array without
    // a disk matches nothing.
    if (!m_bRaid) {
        const NelPhyDevice* a = FreeDisk();
        const NelPhyDevice* b = known.FreeDisk();
        return a && b && a->SameDisk(*b);
    }
    // The two halves of a mirror may have changed places, so ids 5 and 9 match 9 and 5. The third
    // id is not compared, which lets a mirror keep its identity when a spare is added or removed.
    if (m_byRaidType == NEL_RAID_MIRROR) {
        const uint32_t a0 = m_dwMemberIds[0], a1 = m_dwMemberIds[1];
        const uint32_t b0 = known.m_dwMemberIds[0], b1 = known.m_dwMemberIds[1];
        return (a0 == b0 && a1 == b1) || (a0 == b1 && a1 == b0);
    }
    return std::equal(m_dwMemberIds, m_dwMemberIds + kMaxMembers, known.m_dwMemberIds);
}

// Gives this object the slot and magic of the known one, and keeps a snapshot of its member count,
// flags, pending migration and ids for RefreshMagic to compare.
void NelRaidArray::TakeOver(const NelRaidArray& known)
{
    m_bySlot = known.m_bySlot;
    m_wMagic = known.m_wMagic;
    m_bTakenOver = true;
    m_byPrevCount = static_cast<uint8_t>(known.m_nPresent);
    m_wPrevFlags = known.m_wFlags;
    m_bPrevMigrationPending = known.m_bMigrationPending;
    std::copy(known.m_dwMemberIds, known.m_dwMemberIds + kMaxMembers, m_dwPrevMemberIds);
}

// Keeps the magic taken over as long as nothing in the snapshot differs; otherwise, or for an
// array that took over nothing, it draws a new one. The comparison uses the current flags and
// count, so Update has to run before it.
void NelRaidArray::RefreshMagic()
{
    if (m_bTakenOver && m_byPrevCount == m_nPresent && m_wPrevFlags == m_wFlags &&
        m_bPrevMigrationPending == m_bMigrationPending &&
        std::equal(m_dwMemberIds, m_dwMemberIds + kMaxMembers, m_dwPrevMemberIds))
        return;
    m_wMagic = NelRandomMagic();
}

// ---------------------------------------------------------------------------
// Update

bool NelRaidArray::MemberDiskHealthy(int place) const
{
    // An empty place counts as unhealthy, so a true result also guarantees that the member and its
    // disk are not null. The repair code dereferences both on that strength.
    const NelVirDevice* vd = Member(place);
    return vd && vd->Disk() && vd->Disk()->IsHealthy();
}

bool NelRaidArray::CarriesSourceMark(int place) const
{
    const NelVirDevice* vd = Member(place);
    return vd && vd->Entry().sourceMark() != 0;
}

bool NelRaidArray::EntryArrayState(int place, uint16_t bit) const
{
    const NelVirDevice* vd = Member(place);
    return vd && (vd->Entry().arrayState() & bit) != 0;
}

bool NelRaidArray::EntryState(int place, uint16_t bit) const
{
    const NelVirDevice* vd = Member(place);
    return vd && (vd->Entry().entryState() & bit) != 0;
}

// Changes one bit and leaves the others alone; an empty place is ignored, so callers need not test
// it. The cast is needed because the bit operators widen to int.
void NelRaidArray::SetMemberBit(int place, uint16_t bit, bool on)
{
    NelVirDevice* vd = Member(place);
    if (!vd)
        return;
    const uint16_t s = vd->MemberState();
    vd->SetMemberState(static_cast<uint16_t>(on ? (s | bit) : (s & ~bit)));
}

// Rebuilds the derived state from the entries. The steps depend on each other: the count is needed
// to find places, the places to set member bits, and the member bits to set the array flags.
void NelRaidArray::Update()
{
    NelVirDevice* first = FirstMember();
    if (first) {
        const NelMetaConstEntry e = first->Entry();
        // Bounded: the table has eight places whatever the entry says.
        m_byDeclaredCount = std::min<uint8_t>(e.memberCount(), kMaxMembers);
        // The position is taken over only while a migration is pending, so a leftover value in the
        // entry cannot pass for progress.
        m_bMigrationPending = (e.arrayState() & NelMetaBits::ArrayMigrationPending) != 0;
        m_dw64MigrationPos = m_bMigrationPending ? e.migrationPosition() : 0;
        // These two values name the disk and entry slot from which the migration state was read.
        m_dwMigrationDiskId = first->Disk() ? first->Disk()->DriverId() : 0;
        m_byMigrationEntrySlot = first->EntrySlot();
    } else {
        m_bMigrationPending = false;
        m_dw64MigrationPos = 0;
    }

    // Members in the order of their entries' positions. A member whose
    // position no longer fits the count, or whose place another member holds
    // already, leaves the array.
    NelVirDevice* present[kMaxMembers] = {};
    int n = 0;
    // The table is emptied completely before members are put back. Moving them one at a time could
    // overwrite a member that has not been moved yet, for example when two members swap places.
    for (auto*& vd : m_pMembers) {
        if (vd)
            present[n++] = vd;
        vd = nullptr;
    }
    m_nPresent = 0;
    for (int i = 0; i < n; ++i) {
        NelVirDevice* vd = present[i];
        // A position in the entry is not necessarily a place in the table; the type and count
        // decide the mapping. When two members claim one place, the one that stood earlier in the
        // old table keeps it.
        const int place = NelMetaMemberPlace(m_byRaidType, m_byDeclaredCount, vd->Entry().position());
        if (place < 0 || place >= kMaxMembers || m_pMembers[place]) {
            NelUiLog(3, "Member %u left its array: position does not fit\n", static_cast<unsigned>(vd->VdId()));
            // The member is already out of the table and is not counted in m_nPresent, so only its
            // own link back to the array remains to be cut.
            vd->ForgetArray(this);
            continue;
        }
        m_pMembers[place] = vd;
        ++m_nPresent;
    }

    // The bits every type shares, then the type's rules for bits 1 and 7.
    for (NelVirDevice* vd : m_pMembers) {
        if (!vd)
            continue;
        const NelPhyDevice* disk = vd->Disk();
        // The bits start from zero and replace the whole state word, so a condition that has
        // passed does not linger from the previous run.
        uint16_t bits = 0;
        if (!disk || disk->IsFailed())
            bits |= NEL_VD_DISK_FAILED;
        if (disk && disk->NeedsRestart())
            bits |= NEL_VD_NEED_RESTART;
        if (vd->Entry().entryState() & (1u << 2))
            bits |= NEL_VD_STATE_2;
        vd->SetMemberState(bits);
    }
    // Has to follow the loop above, which overwrites the state words, and precede UpdateFlags,
    // which turns the out-of-date bit into the need for a sync.
    UpdateMemberStates();

    if (first && first->Disk()) {
        m_byCtrlIndex = first->Disk()->CtrlIndex();
        m_byPacketId = first->Disk()->PacketId();
    }
    UpdateFlags();

    // One disk in a replacement pair is enough to mark the whole array as taking part; a pair id
    // of 0 means no pair.
    m_bInPair = false;
    for (int i = 0; i < m_nDisks; ++i)
        if (m_pDisks[i] && m_pDisks[i]->PairId() != 0)
            m_bInPair = true;
}

// Computes the flags and the system state afresh from the places and member bits. It reads no
// entries, so the Forget methods can call it after a member has gone.
void NelRaidArray::UpdateFlags()
{
    uint16_t flags = 0;
    if (m_nPresent == 0)
        flags |= NEL_RA_BROKEN;
    // Empty places beyond the required ones do not break the array. The limit to kMaxMembers keeps
    // the loop inside the table.
    const int required = std::min(RequiredPlaces(), kMaxMembers);
    for (int place = 0; place < required; ++place)
        if (!m_pMembers[place])
            flags |= NEL_RA_BROKEN;
    // The strongest state wins regardless of order: 2 beats 1 and 1 beats 0, so members with 1, 2
    // and 0 give 2.
    uint8_t system = 0;
    for (const NelVirDevice* vd : m_pMembers) {
        if (!vd)
            continue;
        const uint16_t s = vd->MemberState();
        if (s & NEL_VD_DISK_FAILED)
            flags |= NEL_RA_BROKEN;
        if (s & NEL_VD_NEED_RESTART)
            flags |= NEL_RA_NEED_RESTART;
        if (s & NEL_VD_OUT_OF_DATE)
            flags |= NEL_RA_NEED_SYNC;
        if (s & NEL_VD_STATE_2)
            flags |= NEL_RA_MEMBER_STATE2;
        if (vd->SystemState() == 2)
            system = 2;
        else if (vd->SystemState() == 1 && system == 0)
            system = 1;
    }
    m_wFlags = flags;
    m_bySystemState = system;
}

// Returns 3 while a migration task runs, 0 when none is pending, 1 when one is pending but the
// array is broken or needs a restart, and 2 when it can go on. The running task is tested first,
// so it wins over the entry's pending bit.
int NelRaidArray::MigrationState() const
{
    if (m_byTask == NEL_TASK_MIGRATION)
        return 3;
    if (!m_bMigrationPending)
        return 0;
    return NeedsRestartOrBroken() ? 1 : 2;
}

// Answer for types without a sync of their own. The types that have one use the same scale: 0
// nothing to do, 1 needed but not possible now, 2 ready to start, 3 running.
uint16_t NelRaidArray::HealthState(uint16_t* pairMask) const
{
    if (pairMask)
        *pairMask = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Records

uint64_t NelRaidArray::FirstMemberSize() const
{
    // The result is 0 when the array has no members. The repair methods treat that as a size no
    // region can be made for.
    const NelVirDevice* first = FirstMember();
    return first ? first->Entry().memberSize() : 0;
}

// The entry holds the block size in 512-byte sectors, so halving gives KiB: 128 sectors are 64
// KiB. Types without striping report 0.
uint32_t NelRaidArray::FirstBlockKiB() const
{
    const NelVirDevice* first = FirstMember();
    return first && NelMetaIsStriped(m_byRaidType) ? first->Entry().blockSectors() / 2 : 0;
}

// Usable size in the unit of the member sizes. With four members of 1000, a stripe gives 4000,
// RAID 5 gives 3000 and RAID 0+1 gives 2000; a mirror gives 1000 whether or not it has a spare.
uint64_t NelRaidArray::Capacity() const
{
    const uint64_t member = FirstMemberSize();
    switch (m_byRaidType) {
    case NEL_RAID_STRIPE: return m_byDeclaredCount * member;
    case NEL_RAID_MIRROR: return member;
    case NEL_RAID_RAID5: return m_byDeclaredCount > 0 ? (m_byDeclaredCount - 1u) * member : 0;
    case NEL_RAID_RAID01: return m_byDeclaredCount / 2u * member;
    // Members of a span may differ in size, so their own sizes are added. One missing member makes
    // the sum meaningless and the result is 0.
    case NEL_RAID_SPAN: {
        uint64_t sum = 0;
        for (int place = 0; place < m_byDeclaredCount && place < kMaxMembers; ++place) {
            if (!m_pMembers[place])
                return 0;
            sum += m_pMembers[place]->Entry().size();
        }
        return sum;
    }
    default: return 0;
    }
}

void NelRaidArray::FillCommon(NelArrayInfo& out) const
{
    // Clearing the record first gives 0 to the fields a type does not fill, and ends a name that
    // is shorter than its field.
    std::memset(&out, 0, sizeof out);
    out.wFlags = m_wFlags;
    out.byRaidType = m_byRaidType;
    out.byMemberCount = m_byDeclaredCount;
    out.bySystem = m_bySystemState;
    out.bySlot = m_bySlot;
    out.wMagic = m_wMagic;
    out.dwSlot = m_bySlot;
    out.byVersion3 = m_bRaid && IsVersion3() ? kNelArrayMetaVersion3 : 0;
    std::memcpy(out.szName, m_Name.data(), std::min(m_Name.size(), sizeof out.szName));
    out.dwInReplacePair = m_bInPair ? 1 : 0;
    for (int i = 0; i < kMaxMembers; ++i)
        out.dwMemberIds[i] = m_dwMemberIds[i];
    out.dwRunningTask = m_byTask;
}

void NelRaidArray::FillArrayInfo(NelArrayInfo& out) const
{
    FillCommon(out);
    out.dw64Capacity = Capacity();
    out.dwBlockSizeKiB = FirstBlockKiB();
    // A mirror reports no pending migration here even if its entry has the bit set.
    out.dwMigrationPending = m_bMigrationPending && m_byRaidType != NEL_RAID_MIRROR ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Links

void NelRaidArray::ForgetVd(NelVirDevice* vd)
{
    // Drops the member but keeps the disk link and the declared count, so the empty place shows as
    // broken if the type requires it. The member's own link is left to the caller.
    bool gone = false;
    for (auto*& m : m_pMembers) {
        if (m && m == vd) {
            m = nullptr;
            --m_nPresent;
            gone = true;
        }
    }
    if (gone)
        UpdateFlags();
}

// Removes a disk with the members that lie on it. The scan does not stop at the first hit because
// one disk can carry two members of an array.
void NelRaidArray::ForgetDisk(NelPhyDevice* disk)
{
    bool gone = false;
    for (auto*& m : m_pMembers) {
        if (m && m->Disk() == disk) {
            // The place is emptied and the count lowered before the member is told, so a call back
            // into this array finds it gone and does not count it twice.
            NelVirDevice* v = m;
            m = nullptr;
            --m_nPresent;
            v->ForgetArray(this);
            gone = true;
        }
    }
    // Closes the gap while keeping the order: A, B, C without B becomes A, C, and the freed tail
    // is set to null. This preserves the dense list that AddDisk and the loops over it expect.
    int kept = 0;
    for (int i = 0; i < m_nDisks; ++i) {
        if (m_pDisks[i] == disk) {
            gone = true;
            continue;
        }
        m_pDisks[kept++] = m_pDisks[i];
    }
    for (int i = kept; i < m_nDisks; ++i)
        m_pDisks[i] = nullptr;
    m_nDisks = kept;
    // A free array has no members, so UpdateFlags would mark it as broken; it is left out.
    if (gone && m_bRaid)
        UpdateFlags();
}

// ---------------------------------------------------------------------------
// Membership operations

namespace {

// Array state bits a stand-alone region drops, and the ones it carries.
constexpr uint16_t kStandaloneDropped = (1u << 2) | (1u << 3) | (1u << 7) | (1u << 10) | (1u << 11);
// Remove sets both of these bits whatever the entry held before. A state of 0x0418 thus becomes
// 0x0013: bits 3 and 10 are dropped, bit 4 stays, and bits 0 and 1 are added.
constexpr uint16_t kStandaloneKept = (1u << 0) | (1u << 1);
// Array state bits a member that is rebuilt from a survivor drops.
constexpr uint16_t kRebuildDropped = (1u << 10) | (1u << 11);

// Takes the member's entry out of the disk's working image. The disk is flagged for clearing its
// first sector only when NelMetaRemoveEntry reports true.
void RemoveMemberEntry(NelVirDevice* vd)
{
    NelPhyDevice* disk = vd->Disk();
    if (disk && NelMetaRemoveEntry(disk->WorkingImage(), vd->EntrySlot()))
        disk->AddFlags(NEL_PD_CLEAR_FIRST_SECTOR);
}

// A live entry of a member, for the edits after the checks.
NelMetaEntry EntryOf(NelVirDevice* vd)
{
    // The entry is a view into the working image, so setters on the returned value change the
    // image directly. The member must have a disk, as there is no test here.
    return NelMetaImage(vd->Disk()->WorkingImage()).entry(vd->EntrySlot());
}

// Fills the complete id table and zeroes the places past count, so no id of a former member stays
// behind. Accepts compares the full table, which makes leftovers matter.
void SetMemberList(NelMetaEntry e, const uint32_t* ids, unsigned count)
{
    for (unsigned i = 0; i < kNelMetaMaxMembers; ++i)
        e.setMemberId(i, i < count ? ids[i] : 0u);
}

}  // namespace

// Dissolves the array in the working images. Without version 3 metadata the complete image of each
// linked disk is cleared; with it, only this array's entries are touched, so another array on the
// same disks keeps its own.
int NelRaidArray::Remove()
{
    if (!IsVersion3()) {
        for (int i = 0; i < m_nDisks; ++i) {
            m_pDisks[i]->ClearWorkingImage();
            // The disks of a mirror are not flagged, so their first sector is left as it is.
            if (m_byRaidType != NEL_RAID_MIRROR)
                m_pDisks[i]->AddFlags(NEL_PD_CLEAR_FIRST_SECTOR);
        }
        return NEL_OK;
    }
    // For a mirror, the first of the two halves that is not out of date stays as a region of its
    // own; -1 means that no entry is kept. A spare at place 2 is not considered and loses its
    // entry.
    int keep = -1;
    if (m_byRaidType == NEL_RAID_MIRROR)
        for (int place = 0; place < 2 && keep < 0; ++place) {
            const NelVirDevice* vd = Member(place);
            if (vd && vd->Disk() && !(vd->MemberState() & NEL_VD_OUT_OF_DATE))
                keep = place;
        }
    for (int place = 0; place < kMaxMembers; ++place) {
        NelVirDevice* vd = Member(place);
        if (!vd || !vd->Disk())
            continue;
        if (place != keep) {
            RemoveMemberEntry(vd);
            continue;
        }
        // The kept half becomes a span with one member: count 1, position 0, no marks, no array
        // name and just its own id in the list. Its first sector and size are not changed, so the
        // region still covers the same data.
        NelMetaEntry e = EntryOf(vd);
        e.setRaidType(NEL_RAID_SPAN);
        e.setMemberCount(1);
        e.setArrayState(static_cast<uint16_t>((e.arrayState() & ~kStandaloneDropped) | kStandaloneKept));
        e.setPosition(0);
        e.setStandalone(1);
        e.setSourceMark(0);
        e.setSecondMark(0);
        e.setArrayName("");
        const uint32_t own = e.vdId();
        SetMemberList(e, &own, 1);
        // A single region has no partner to match, so the member size can grow to the full size of
        // the region.
        e.setMemberSize(e.size());
    }
    return NEL_OK;
}

// Adds a third member to a complete mirror of two. The disk must not be null. The checks and the
// new entry come before the edits of the old members, so a refusal leaves those entries unchanged.
int NelRaid1::AddSpare(NelPhyDevice* disk)
{
    if (m_byDeclaredCount != 2)
        return NEL_ERR_INVALID_ARG;
    if (IsBroken())
        return NEL_ERR_ARRAY_BROKEN;
    if (HasDisk(disk))
        return NEL_ERR_DISK_BUSY;
    if (disk->IsFailed())
        return NEL_ERR_DEVICE_FAILED;
    const uint64_t memberSize = FirstMemberSize();
    NelFreeFragment frag[2];
    const int n = disk->FreeFragmentsForNewArray(frag, 2);
    // The first fragment is the largest, so if it is too small the second cannot help. A member
    // size of 0 would let any fragment pass and is refused.
    if (n < 1 || frag[0].dw64Length < memberSize || memberSize == 0)
        return NEL_ERR_NO_FREE_REGION;
    NelVirDevice* members[2] = {Member(0), Member(1)};
    for (NelVirDevice* vd : members)
        if (vd && vd->Disk() && vd->Entry().raidType() != NEL_RAID_MIRROR)
            return NEL_ERR_CONFIG_COMMAND;

    const NelVirDevice* first = FirstMember();
    // Names are cut to one character less than the field size.
    const std::string vdName = first ? first->Entry().vdName().substr(0, kNelMetaNameSize - 1) : std::string();
    const std::string arrayName = m_Name.substr(0, kNelMetaNameSize - 1);
    NelMetaEntryFields fields;
    fields.raidType = NEL_RAID_MIRROR;
    fields.memberCount = 3;
    fields.position = 2;
    fields.firstSector = frag[0].dw64Start;
    fields.size = memberSize;
    fields.memberSize = memberSize;
    fields.spareId = true;
    fields.vdName = vdName;
    fields.arrayName = arrayName;
    const int slot = NelMetaAddEntry(disk->WorkingImage(), disk->DiskId(), fields);
    if (slot < 0)
        return NEL_ERR_NO_FREE_REGION;
    NelMetaEntry spare = NelMetaImage(disk->WorkingImage()).entry(static_cast<unsigned>(slot));
    // The spare's id exists only once its entry has been added. The same three ids, in the same
    // order, then go into the members' entries, because Accepts rejects a member whose list
    // differs.
    const uint32_t ids[3] = {MemberId(0), MemberId(1), spare.vdId()};
    SetMemberList(spare, ids, 3);
    for (NelVirDevice* vd : members) {
        if (!vd || !vd->Disk())
            continue;
        NelMetaEntry e = EntryOf(vd);
        e.setMemberCount(3);
        SetMemberList(e, ids, 3);
    }
    return NEL_OK;
}

// Turns a mirror of three back into one of two. Members on failed disks are passed over, in the
// checks as well as in the edits.
int NelRaid1::RemoveSpare()
{
    if (IsBroken())
        return NEL_ERR_ARRAY_BROKEN;
    if (m_byDeclaredCount <= 2)
        return NEL_ERR_INVALID_ARG;
    auto usable = [](const NelVirDevice* vd) { return vd && vd->Disk() && !vd->Disk()->IsFailed(); };
    for (int place = 0; place < 3; ++place)
        if (usable(Member(place)) && Member(place)->Entry().raidType() != NEL_RAID_MIRROR)
            return NEL_ERR_CONFIG_COMMAND;
    if (usable(Member(2)))
        RemoveMemberEntry(Member(2));
    for (int place = 0; place < 2; ++place) {
        if (!usable(Member(place)))
            continue;
        NelMetaEntry e = EntryOf(Member(place));
        // The count drops from 3 to 2 and the third id is cleared, so the list and the count in
        // the entry continue to agree.
        e.setMemberCount(static_cast<uint8_t>(e.memberCount() - 1));
        e.setMemberId(2, 0);
    }
    return NEL_OK;
}

// Lets the spare take the place of the failed half. Exactly one of the two halves must be healthy:
// with none there is no source, with both there is nothing to repair.
int NelRaid1::RepairWithSpare()
{
    if (m_byDeclaredCount <= 2)
        return NEL_ERR_NO_SPARE;
    NelVirDevice* spare = Member(2);
    if (!MemberDiskHealthy(2))
        return NEL_ERR_CANNOT_REPAIR;
    const bool healthy0 = MemberDiskHealthy(0);
    const bool healthy1 = MemberDiskHealthy(1);
    if (!healthy0 && !healthy1)
        return NEL_ERR_CANNOT_REPAIR;
    if (healthy0 && healthy1)
        return NEL_ERR_NOTHING_TO_REPAIR;
    NelVirDevice* survivor = Member(healthy0 ? 0 : 1);
    // The survivor becomes the source of the copy, so one that is itself out of date or an
    // unfinished copy cannot be used.
    if (survivor->MemberState() & (NEL_VD_OUT_OF_DATE | NEL_VD_LAST_OF_HALF))
        return NEL_ERR_CANNOT_REPAIR;
    NelMetaEntry se = EntryOf(spare);
    NelMetaEntry ve = EntryOf(survivor);
    if (se.raidType() != NEL_RAID_MIRROR || ve.raidType() != NEL_RAID_MIRROR)
        return NEL_ERR_CONFIG_COMMAND;
    // The survivor moves to position 0 and the spare to position 1, whichever half failed. If the
    // half with id 9 survives and the spare has id 12, both entries list 9, 12.
    const uint32_t ids[2] = {ve.vdId(), se.vdId()};
    se.setMemberCount(2);
    se.setPosition(1);
    SetMemberList(se, ids, 2);
    se.setArrayState(static_cast<uint16_t>(se.arrayState() & ~kRebuildDropped));
    ve.setMemberCount(2);
    ve.setPosition(0);
    SetMemberList(ve, ids, 2);
    // A mark on the survivor alone makes UpdateMemberStates treat the other half as out of date,
    // which sets the need for a sync and lets HealthState report 2.
    ve.setSourceMark(1);
    return NEL_OK;
}

// The largest free fragment of the disk for a new member region: 208 when
// it does not hold the member size.
static int FragmentFor(const NelPhyDevice* disk, uint64_t memberSize, uint64_t* start)
{
    NelFreeFragment frag[2];
    const int n = disk->FreeFragmentsForNewArray(frag, 2);
    // The start is written only on success. A member size of 0, as from an array without members,
    // is refused because any fragment would seem large enough.
    if (n < 1 || memberSize == 0 || frag[0].dw64Length < memberSize)
        return NEL_ERR_NO_FREE_REGION;
    *start = frag[0].dw64Start;
    return NEL_OK;
}

// Rebuilds a broken mirror onto a disk that is not yet part of it. Neither pointer may be null,
// and pairing is filled in only on success.
int NelRaid1::RepairWithNewDisk(NelPhyDevice* disk, NelRegionRef* pairing)
{
    if (!IsBroken())
        return NEL_ERR_NOTHING_TO_REPAIR;
    if (!disk->IsHealthy())
        return NEL_ERR_DEVICE_FAILED;
    if (HasDisk(disk))
        return NEL_ERR_DISK_BUSY;
    const uint64_t memberSize = FirstMemberSize();
    uint64_t start = 0;
    if (const int rc = FragmentFor(disk, memberSize, &start); rc != NEL_OK)
        return rc;
    const bool healthy0 = MemberDiskHealthy(0);
    const bool healthy1 = MemberDiskHealthy(1);
    if (!healthy0 && !healthy1)
        return NEL_ERR_CANNOT_REPAIR;
    if (healthy0 && healthy1)
        return NEL_ERR_NOTHING_TO_REPAIR;
    // A disk that already holds two regions gets no third one.
    if (disk->VdCount() >= 2)
        return NEL_ERR_NOT_FOUND;
    NelVirDevice* survivor = Member(healthy0 ? 0 : 1);
    NelMetaEntry ve = EntryOf(survivor);
    if (ve.raidType() != NEL_RAID_MIRROR)
        return NEL_ERR_CONFIG_COMMAND;

    const std::string vdName = ve.vdName().substr(0, kNelMetaNameSize - 1);
    const std::string arrayName = m_Name.substr(0, kNelMetaNameSize - 1);
    NelMetaEntryFields fields;
    fields.raidType = NEL_RAID_MIRROR;
    fields.memberCount = 2;
    fields.position = 1;
    fields.firstSector = start;
    fields.size = memberSize;
    fields.memberSize = memberSize;
    fields.vdName = vdName;
    fields.arrayName = arrayName;
    const int slot = NelMetaAddEntry(disk->WorkingImage(), disk->DiskId(), fields);
    if (slot < 0)
        return NEL_ERR_NO_FREE_REGION;
    NelMetaEntry ne = NelMetaImage(disk->WorkingImage()).entry(static_cast<unsigned>(slot));
    const uint32_t ids[2] = {ve.vdId(), ne.vdId()};
    SetMemberList(ne, ids, 2);
    // The survivor is moved to position 0 to match the new entry, which was created at position 1.
    // The count is set to 2, so a former spare is no longer part of the array.
    ve.setMemberCount(2);
    ve.setPosition(0);
    SetMemberList(ve, ids, 2);
    ve.setSourceMark(1);
    // Tells the caller which region is the source, by its packet, driver id and entry slot.
    const NelPhyDevice* sd = survivor->Disk();
    *pairing = {sd->PacketId(), sd->DriverId(), survivor->EntrySlot()};
    return NEL_OK;
}

// Fills the one empty place of a RAID 5 with a region on a new disk. The disk must not be null;
// every test on the existing members precedes the new entry, so their edits cannot stop halfway.
int NelRaid5::RepairWithNewDisk(NelPhyDevice* disk)
{
    if (disk->IsFailed())
        return NEL_ERR_DEVICE_FAILED;
    if (HasDisk(disk))
        return NEL_ERR_DISK_BUSY;
    const uint64_t memberSize = FirstMemberSize();
    uint64_t start = 0;
    if (const int rc = FragmentFor(disk, memberSize, &start); rc != NEL_OK)
        return rc;
    int missing = -1, absent = 0;
    // Only places without a member count as missing. A member whose disk has failed still holds
    // its place, so it does not count here.
    for (int place = 0; place < m_byDeclaredCount; ++place)
        if (!Member(place)) {
            missing = place;
            ++absent;
        }
    if (absent == 0)
        return NEL_ERR_NOTHING_TO_REPAIR;
    if (absent > 1)
        return NEL_ERR_CANNOT_REPAIR;
    const NelVirDevice* first = FirstMember();
    if (!first || !first->Disk())
        return NEL_ERR_CANNOT_REPAIR;
    const NelMetaConstEntry fe = first->Entry();
    // The block value must be at most 128 and have a single bit set: 64 passes, while 96 fails
    // because 96 & 95 is 64. The layout option must lie in 0 to 3.
    if (fe.raidType() != NEL_RAID_RAID5 || fe.blockByte() > 128 || (fe.blockByte() & (fe.blockByte() - 1)) != 0 ||
        fe.layoutOption() > 3)
        return NEL_ERR_CANNOT_REPAIR;
    for (int place = 0; place < m_byDeclaredCount; ++place)
        if (Member(place) && !Member(place)->Disk())
            return NEL_ERR_CANNOT_REPAIR;

    const std::string vdName = fe.vdName().substr(0, kNelMetaNameSize - 1);
    const std::string arrayName = m_Name.substr(0, kNelMetaNameSize - 1);
    NelMetaEntryFields fields;
    fields.raidType = NEL_RAID_RAID5;
    fields.memberCount = m_byDeclaredCount;
    // The entry stores a position, not a place, so the empty place is translated back; Update
    // makes the opposite step.
    fields.position = NelMetaPositionOfPlace(NEL_RAID_RAID5, m_byDeclaredCount, static_cast<unsigned>(missing));
    fields.firstSector = start;
    fields.size = memberSize;
    fields.memberSize = memberSize;
    fields.blockSectors = fe.blockSectors();
    fields.layoutOption = fe.layoutOption();
    fields.vdName = vdName;
    fields.arrayName = arrayName;
    const int slot = NelMetaAddEntry(disk->WorkingImage(), disk->DiskId(), fields);
    if (slot < 0)
        return NEL_ERR_NO_FREE_REGION;
    NelMetaEntry ne = NelMetaImage(disk->WorkingImage()).entry(static_cast<unsigned>(slot));
    uint32_t ids[kMaxMembers] = {};
    // The new id takes the missing place and the others stay where they are, so the order of the
    // blocks across the members does not change.
    for (int place = 0; place < m_byDeclaredCount; ++place)
        ids[place] = place == missing ? ne.vdId() : MemberId(place);
    SetMemberList(ne, ids, m_byDeclaredCount);
    // Exactly one place is empty and the others were found to have disks, so Member and EntryOf
    // can be used without further tests.
    for (int place = 0; place < m_byDeclaredCount; ++place) {
        if (place == missing)
            continue;
        NelMetaEntry e = EntryOf(Member(place));
        SetMemberList(e, ids, m_byDeclaredCount);
        // The survivors are marked as sources and the new entry gets no mark here, so
        // UpdateMemberStates singles out the new member as the one to rebuild.
        e.setSourceMark(1);
        e.setArrayState(static_cast<uint16_t>(e.arrayState() & ~kRebuildDropped));
    }
    return NEL_OK;
}

// Fills one or two empty places, given one or two disks. Place p is mirrored at p + half: with
// four members the pairs are 0 and 2, and 1 and 3.
int NelRaid01::RepairWithNewDisks(NelPhyDevice* const* disks, int count)
{
    const int n = m_byDeclaredCount;
    const int half = n / 2;
    int missing[2] = {-1, -1};
    int nMissing = 0;
    for (int place = 0; place < n; ++place) {
        if (Member(place))
            continue;
        const NelVirDevice* partner = Member(place < half ? place + half : place - half);
        // A missing member can be rebuilt only from its partner, so a pair without either half
        // ends the repair, as does a third missing member.
        if (!partner || !partner->Disk() || nMissing == 2)
            return NEL_ERR_BAD_BLOCK_SIZE;
        missing[nMissing++] = place;
    }
    if (nMissing == 0 || count < 1)
        return NEL_ERR_BAD_BLOCK_SIZE;
    auto partnerDisk = [&](int place) { return Member(place < half ? place + half : place - half)->Disk(); };

    // Which listed disk takes each missing member.
    NelPhyDevice* target[2] = {disks[0], nullptr};
    if (nMissing == 2) {
        // A single disk takes both missing members. With two disks the order given by the caller
        // is not binding: they are swapped when one would land on its own partner's disk.
        target[1] = count == 1 ? disks[0] : disks[1];
        if (count > 1 && (target[0] == partnerDisk(missing[0]) || target[1] == partnerDisk(missing[1])))
            std::swap(target[0], target[1]);
    }
    // Tested again after the swap, since a member and its mirror on the same disk would be lost
    // together.
    for (int k = 0; k < nMissing; ++k)
        if (target[k] == partnerDisk(missing[k]))
            return NEL_ERR_BAD_BLOCK_SIZE;

    // Regions: the first free fragment, largest first, that holds the
    // member size; two members on one disk share its fragments.
    const uint64_t memberSize = FirstMemberSize();
    const NelVirDevice* first = FirstMember();
    if (memberSize == 0 || !first)
        return NEL_ERR_BAD_BLOCK_SIZE;
    const NelMetaConstEntry fe = first->Entry();
    uint64_t start[2] = {};
    // Both regions are chosen before an entry is added, so the free fragments still describe the
    // unchanged disks. That is why the second region has to allow for the first itself.
    for (int k = 0; k < nMissing; ++k) {
        NelFreeFragment frag[2];
        int nf = target[k]->FreeFragmentsForNewArray(frag, 2);
        const bool shared = k == 1 && target[1] == target[0];
        // A disk that takes both members must hold no regions yet.
        if (shared && target[0]->VdCount() > 0)
            return NEL_ERR_BAD_BLOCK_SIZE;
        int pick = -1;
        for (int f = 0; f < nf && pick < 0; ++f) {
            uint64_t at = frag[f].dw64Start, len = frag[f].dw64Length;
            // With a fragment at 100 of length 1000 and a member size of 400, the first member
            // takes 100 to 499; the second then sees 600 sectors starting at 500.
            if (shared && start[0] >= at && start[0] < at + len) {
                // The first member took the beginning of this fragment.
                len -= start[0] + memberSize - at;
                at = start[0] + memberSize;
            }
            if (len >= memberSize) {
                pick = f;
                start[k] = at;
            }
        }
        if (pick < 0)
            return NEL_ERR_BAD_BLOCK_SIZE;
    }

    uint32_t ids[kMaxMembers] = {};
    for (int place = 0; place < n; ++place)
        ids[place] = MemberId(place);
    const std::string vdName = fe.vdName().substr(0, kNelMetaNameSize - 1);
    const std::string arrayName = m_Name.substr(0, kNelMetaNameSize - 1);
    // These initial values are placeholders, as the array needs them to be declared; the loop
    // below replaces each one that is used.
    NelMetaEntry added[2] = {NelMetaImage(target[0]->WorkingImage()).entry(0),
                             NelMetaImage(target[0]->WorkingImage()).entry(0)};
    for (int k = 0; k < nMissing; ++k) {
        NelMetaEntryFields fields;
        fields.raidType = NEL_RAID_RAID01;
        fields.memberCount = static_cast<uint8_t>(n);
        fields.position = NelMetaPositionOfPlace(NEL_RAID_RAID01, static_cast<uint8_t>(n), static_cast<unsigned>(missing[k]));
        fields.firstSector = start[k];
        fields.size = memberSize;
        fields.memberSize = memberSize;
        fields.blockSectors = fe.blockSectors();
        fields.vdName = vdName;
        fields.arrayName = arrayName;
        const int slot = NelMetaAddEntry(target[k]->WorkingImage(), target[k]->DiskId(), fields);
        if (slot < 0)
            return NEL_ERR_BAD_BLOCK_SIZE;
        added[k] = NelMetaImage(target[k]->WorkingImage()).entry(static_cast<unsigned>(slot));
        // An id is known only after its entry has been added. The lists are therefore written in a
        // second pass, when the ids of both new members are present.
        ids[missing[k]] = added[k].vdId();
    }
    for (int k = 0; k < nMissing; ++k)
        SetMemberList(added[k], ids, static_cast<unsigned>(n));
    for (int place = 0; place < n; ++place) {
        NelVirDevice* vd = Member(place);
        if (!vd || !vd->Disk())
            continue;
        NelMetaEntry e = EntryOf(vd);
        SetMemberList(e, ids, static_cast<unsigned>(n));
        // Only the partner of a rebuilt member becomes a source. The place is compared as well as
        // the disk, because one disk can carry more than one member.
        for (int k = 0; k < nMissing; ++k)
            if (partnerDisk(missing[k]) == vd->Disk() &&
                place == (missing[k] < half ? missing[k] + half : missing[k] - half))
                e.setSourceMark(1);
    }
    return NEL_OK;
}

// ---------------------------------------------------------------------------
// Mirror

void NelRaid1::UpdateMemberStates()
{
    // With both halves present, a mark on just one makes the other out of date. Marks on both or
    // on neither name no source, so neither half is flagged.
    const bool both = Member(0) && Member(1);
    if (both) {
        const bool mark0 = CarriesSourceMark(0);
        const bool mark1 = CarriesSourceMark(1);
        SetMemberBit(0, NEL_VD_OUT_OF_DATE, mark1 && !mark0);
        SetMemberBit(1, NEL_VD_OUT_OF_DATE, mark0 && !mark1);
        return;
    }
    // A lone half that was in a running sync and carries no source mark was the target of the
    // copy. It may be incomplete, and this bit keeps RepairWithSpare from using it as a source.
    for (int place = 0; place < 2; ++place) {
        if (!Member(place))
            continue;
        SetMemberBit(place, NEL_VD_LAST_OF_HALF,
                     EntryArrayState(place, NelMetaBits::ArraySyncRunning) && !CarriesSourceMark(place));
    }
}

uint16_t NelRaid1::HealthState(uint16_t* pairMask) const
{
    if (pairMask)
        *pairMask = 0;
    if (m_byTask == NEL_TASK_SYNC)
        return 3;
    // Counts the marks on the two halves; a mark or an interrupted sync asks for work even when no
    // member is flagged as out of date.
    int marked = 0;
    bool needed = (m_wFlags & NEL_RA_NEED_SYNC) != 0;
    for (int place = 0; place < 2; ++place) {
        if (CarriesSourceMark(place)) {
            ++marked;
            needed = true;
        }
        if (EntryArrayState(place, NelMetaBits::ArraySyncRunning))
            needed = true;
    }
    if (!needed)
        return 0;
    if (NeedsRestartOrBroken())
        return 1;
    // A sync can start only when exactly one half is marked, since that half is the source.
    // Without a mark, or with two, the direction is unknown.
    return marked == 1 ? 2 : 1;
}

// ---------------------------------------------------------------------------
// RAID 5

void NelRaid5::UpdateMemberStates()
{
    // Marks take precedence: if a member has a source mark, those without either mark are out of
    // date. If no member is marked but a sync was running, none can be singled out and all of them
    // are flagged.
    bool anyMark = false;
    bool anySyncRunning = false;
    for (int place = 0; place < m_byDeclaredCount; ++place) {
        if (!Member(place))
            continue;
        anyMark = anyMark || CarriesSourceMark(place);
        anySyncRunning = anySyncRunning || EntryArrayState(place, NelMetaBits::ArraySyncRunning);
    }
    for (int place = 0; place < m_byDeclaredCount; ++place) {
        const NelVirDevice* vd = Member(place);
        if (!vd)
            continue;
        bool outOfDate = anySyncRunning;
        if (anyMark) {
            const NelMetaConstEntry e = vd->Entry();
            outOfDate = e.sourceMark() == 0 && e.secondMark() == 0;
        }
        SetMemberBit(place, NEL_VD_OUT_OF_DATE, outOfDate);
    }
}

void NelRaid5::FillArrayInfo(NelArrayInfo& out) const
{
    NelRaidArray::FillArrayInfo(out);
    const NelVirDevice* first = FirstMember();
    // The layout is reported in steps of 256, so option 0 gives 256 and option 3 gives 1024; 0
    // means there is no member to read it from.
    out.dwRaid5Layout = first ? (first->Entry().layoutOption() + 1u) * 256u : 0;
}

// Tells whether a repair is possible without changing anything. RAID 5 can rebuild one missing
// member from the others, so a second missing one or an outdated survivor rules it out.
int NelRaid5::CheckRepair() const
{
    int missing = 0;
    bool outOfDate = false;
    for (int place = 0; place < m_byDeclaredCount; ++place) {
        const NelVirDevice* vd = Member(place);
        if (!vd)
            ++missing;
        else if (vd->MemberState() & NEL_VD_OUT_OF_DATE)
            outOfDate = true;
    }
    if (missing == 0)
        return NEL_ERR_NOTHING_TO_REPAIR;
    if (missing > 1 || outOfDate)
        return NEL_ERR_CANNOT_REPAIR;
    return NEL_OK;
}

uint16_t NelRaid5::HealthState(uint16_t* pairMask) const
{
    if (pairMask)
        *pairMask = 0;
    if (m_byTask == NEL_TASK_SYNC)
        return 3;
    // The flag comes from the out-of-date bits through UpdateFlags, so the answer is as current as
    // the last Update.
    if (!(m_wFlags & NEL_RA_NEED_SYNC))
        return 0;
    return NeedsRestartOrBroken() ? 1 : 2;
}

// ---------------------------------------------------------------------------
// RAID 0+1

void NelRaid01::UpdateMemberStates()
{
    // Pair i consists of places i and i + pairs, and pairs are judged independently: one may need
    // a sync while the other is in order.
    const int pairs = Pairs();
    for (int i = 0; i < pairs; ++i) {
        const int a = i;
        const int b = i + pairs;
        if (Member(a) && Member(b)) {
            const bool markA = CarriesSourceMark(a);
            const bool markB = CarriesSourceMark(b);
            SetMemberBit(a, NEL_VD_OUT_OF_DATE, markB && !markA);
            SetMemberBit(b, NEL_VD_OUT_OF_DATE, markA && !markB);
            SetMemberBit(a, NEL_VD_LAST_OF_HALF, EntryState(a, NelMetaBits::EntrySyncCheckpoint));
            SetMemberBit(b, NEL_VD_LAST_OF_HALF, EntryState(b, NelMetaBits::EntrySyncCheckpoint));
            continue;
        }
        // Without the partner's mark to compare, a lone half counts as out of date when a sync was
        // running and it is not the source.
        for (int place : {a, b}) {
            if (!Member(place))
                continue;
            SetMemberBit(place, NEL_VD_OUT_OF_DATE,
                         EntryArrayState(place, NelMetaBits::ArraySyncRunning) && !CarriesSourceMark(place));
            SetMemberBit(place, NEL_VD_LAST_OF_HALF, EntryState(place, NelMetaBits::EntrySyncCheckpoint));
        }
    }
}

int NelRaid01::CheckRepair() const
{
    if (m_byDeclaredCount != 4)
        return NEL_ERR_CANNOT_REPAIR;
    bool allHealthy = true;
    for (int place = 0; place < 4; ++place)
        allHealthy = allHealthy && MemberDiskHealthy(place);
    if (allHealthy)
        return NEL_ERR_NOTHING_TO_REPAIR;
    // Each pair needs at least one half that is healthy, up to date and not an unfinished copy. A
    // single pair without such a half makes the array impossible to repair.
    for (int i = 0; i < 2; ++i) {
        bool usable = false;
        for (int place : {i, i + 2}) {
            if (!MemberDiskHealthy(place))
                continue;
            const uint16_t s = Member(place)->MemberState();
            if (!(s & (NEL_VD_OUT_OF_DATE | NEL_VD_LAST_OF_HALF)))
                usable = true;
        }
        if (!usable)
            return NEL_ERR_CANNOT_REPAIR;
    }
    return NEL_OK;
}

// Bit i is set when pair i can be synchronised: both disks are healthy and exactly one half is
// marked as the source. If only pair 1 qualifies, the mask is 2.
uint16_t NelRaid01::SyncPairMask() const
{
    uint16_t mask = 0;
    const int pairs = Pairs();
    for (int i = 0; i < pairs && i < kMaxPairs; ++i) {
        const int a = i;
        const int b = i + pairs;
        if (MemberDiskHealthy(a) && MemberDiskHealthy(b) && CarriesSourceMark(a) != CarriesSourceMark(b))
            mask = static_cast<uint16_t>(mask | (1u << i));
    }
    return mask;
}

// The mask is filled in only when the array is otherwise ready for a sync; in the earlier returns
// it stays 0. The pointer may be null.
uint16_t NelRaid01::HealthState(uint16_t* pairMask) const
{
    if (pairMask)
        *pairMask = 0;
    if (m_byTask == NEL_TASK_SYNC)
        return 3;
    bool needed = (m_wFlags & NEL_RA_NEED_SYNC) != 0;
    for (int place = 0; place < m_byDeclaredCount && place < kMaxMembers; ++place)
        if (CarriesSourceMark(place) || EntryArrayState(place, NelMetaBits::ArraySyncRunning))
            needed = true;
    if (!needed)
        return 0;
    if (NeedsRestartOrBroken())
        return 1;
    const uint16_t mask = SyncPairMask();
    if (pairMask)
        *pairMask = mask;
    // Work is needed, but if no pair has both healthy disks and a clear source, the state is 1
    // rather than 2.
    return mask != 0 ? 2 : 1;
}

// ---------------------------------------------------------------------------
// Free disk

void NelRaidFree::Update()
{
}

// Reports just the common fields. The capacity and block size stay at the 0 that FillCommon
// writes, because a free disk has no members to take them from.
void NelRaidFree::FillArrayInfo(NelArrayInfo& out) const
{
    FillCommon(out);
    out.byMemberCount = 0;
    out.byVersion3 = 0;
}
