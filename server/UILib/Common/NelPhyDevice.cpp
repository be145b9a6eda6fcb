/*
 * Carries one disk from the scan through rescan and commit. The identify reply gives the capacity
 * and driver id, the metadata read uses them to load and check the image, the virtual devices are
 * built from that image, and the fragment list is derived from both, so the steps must run in that
 * order. Edits go into the working image, and a commit compares it with the last-written copy to
 * find out whether a record is needed. Links to ports, virtual devices and arrays are raw
 * pointers, so each side has to clear the other's when it goes.
 */
#include "NelPhyDevice.h"

#include "NelDevice.h"
#include "NelDriver.h"
#include "NelRaidArray.h"
#include "NelUiLog.h"
#include "NelVirDevice.h"

#include <algorithm>
#include <cstring>

using namespace zem::proto;

// The hub type is copied here, and m_bOnHub is kept apart from the pointer, so FillRecord can
// still describe the place of the disk after ForgetPort has cleared m_pHub.
NelPhyDevice::NelPhyDevice(NelDeviceManage* manager, NelCtrlChannel* channel, NelDeviceHub* hub, uint8_t ctrlIndex,
                           uint8_t packetId, uint8_t channelNumber, uint8_t channelPort, uint8_t hubPort)
    : m_pManager(manager),
      m_pChannel(channel),
      m_pHub(hub),
      m_byCtrlIndex(ctrlIndex),
      m_byPacketId(packetId),
      m_byChannel(channelNumber),
      m_byChannelPort(channelPort),
      m_bOnHub(hub != nullptr),
      m_byHubPort(hub ? hubPort : kNotOnHub),
      m_byHubType(hub ? hub->HubType() : 0)
{
}

NelPhyDevice::~NelPhyDevice()
{
    if (m_pHub)
        m_pHub->ForgetDisk(this);
    if (m_pChannel)
        m_pChannel->ForgetDisk(this);
    // Arrays drop the disk and its members; virtual devices fall back to
    // their copies.
    for (auto*& array : m_pArrays) {
        // The place is emptied before the array is told, so a call back into UnlinkArray would
        // find nothing left to remove.
        NelRaidArray* a = array;
        array = nullptr;
        if (a)
            a->ForgetDisk(this);
    }
    for (auto*& vd : m_pVds) {
        // Same order as for the arrays; here it also keeps a call back into UnlinkVd from lowering
        // m_nVds, which is set to 0 once at the end.
        NelVirDevice* v = vd;
        vd = nullptr;
        if (v)
            v->ForgetDisk();
    }
    m_nVds = 0;
}

// ---------------------------------------------------------------------------
// Scan

bool NelPhyDevice::Identify()
{
    uint8_t reply[kIdReplySize];
    uint16_t trailer = 0;
    const uint8_t hubByte = m_byChannelPort;
    // A disk directly on a channel stores kNotOnHub (255) as its hub port, but the identify call
    // is given 0 for it.
    const uint8_t hubPort = m_bOnHub ? m_byHubPort : 0;
    if (!NelIdentifyDevice(m_byCtrlIndex, m_byChannel, hubByte, hubPort, reply, &trailer))
        return false;
    // Reached only after a successful call, so a failed identify leaves the earlier data in place.
    SetIdentify(reply, trailer);
    return true;
}

// Only the disk id is computed here. Capacity, driver id and the RAID-disk test are read from the
// copied bytes at each call, so they change together with it.
void NelPhyDevice::SetIdentify(const uint8_t reply[kIdReplySize], uint16_t trailer)
{
    std::memcpy(m_Identify, reply, sizeof m_Identify);
    m_wIdentifyTrailer = trailer;
    m_dwDiskId = NelMetaDiskId(std::span<const uint8_t, kIdReplySize>(m_Identify, kIdReplySize));
}

void NelPhyDevice::DetermineSystemState()
{
    m_bySystemState = static_cast<uint8_t>(NelDiskHoldsSystem(m_byPacketId, DriverId()));
}

bool NelPhyDevice::ReadConfiguration()
{
    // Having nothing to read counts as success; the image and the flags stay as they were.
    if (NotRaidDisk() || IsFailed())
        return true;
    uint8_t image[kNelMetaImageSize];
    if (!NelReadMetadata(m_byCtrlIndex, m_byPacketId, DriverId(), image)) {
        // Both copies are zeroed so that they stay equal, and a later commit finds no change to
        // write to a disk that could not be read.
        std::memset(m_Working, 0, sizeof m_Working);
        std::memset(m_LastWritten, 0, sizeof m_LastWritten);
        m_ReadState = NelMetaReadState{};
        m_Finding = NelMetaFinding{};
        // An assignment, not AddFlags: all other flags are dropped. While the failed bit stays
        // set, further calls return true without reading.
        m_wFlags = NEL_PD_FAILED;
        return false;
    }
    LoadImage(image);
    return true;
}

void NelPhyDevice::LoadImage(const uint8_t image[kNelMetaImageSize])
{
    std::memcpy(m_Working, image, sizeof m_Working);
    m_ReadState = NelMetaPrepare(WorkingImage());
    NelMetaCheck(WorkingImage(), Capacity(), &m_Finding);
    if (m_Finding.error != NelMetaError::Ok)
        NelUiLog(3, "Disk %u: metadata refused (%s)\n", static_cast<unsigned>(DriverId()),
                 NelMetaErrorText(m_Finding.error));
    // Copied after the preparation, so a conversion from an older version does not count as a
    // change by itself; it reaches the disk only when a later edit makes the images differ.
    std::memcpy(m_LastWritten, m_Working, sizeof m_LastWritten);
}

int NelPhyDevice::BuildVirtualDevices(NelVirDevice* out[kMaxVds])
{
    // Cleared before any return, so the caller can walk all places whatever the result is.
    for (int i = 0; i < kMaxVds; ++i)
        out[i] = nullptr;
    if (m_Finding.error != NelMetaError::Ok)
        return -1;
    if (!m_ReadState.hasMetadata)
        return 0;
    const NelMetaConstImage img(WorkingImage());
    if (img.buildsNothing())
        return -1;
    if (m_nVds != 0)
        return -1;  // built once per scan
    int n = 0;
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        if (!img.slotInUse(slot) || !img.entry(slot).buildsVd())
            continue;
        // The slot and the index can differ: when slot 0 builds nothing and slot 1 does, the
        // device gets slot 1 and index 0.
        auto* vd = new NelVirDevice(m_pManager, this, static_cast<uint8_t>(slot), static_cast<uint8_t>(n));
        // The link cannot fail for lack of room: the table was empty at the start and an image has
        // no more slots than the table has places.
        LinkVd(vd);
        out[n++] = vd;
    }
    return n;
}

// Meaningful only after BuildVirtualDevices has run; before that the count is 0 for a configured
// disk too.
bool NelPhyDevice::IsUnconfigured() const
{
    if (m_Finding.error != NelMetaError::Ok)
        return false;
    if (m_ReadState.hasMetadata && NelMetaConstImage(WorkingImage()).buildsNothing())
        return false;
    return m_nVds == 0;
}

// ---------------------------------------------------------------------------
// Identity and merge

bool NelPhyDevice::SameDisk(const NelPhyDevice& other) const
{
    // The whole field is compared byte by byte, padding included.
    return std::memcmp(m_Identify + kIdSerial, other.m_Identify + kIdSerial, kIdSerialLength) == 0;
}

// Copies values only and keeps no pointer to the known disk. The previous values are those at the
// moment of this call, so it has to come before the known disk is changed or deleted.
void NelPhyDevice::TakeOver(const NelPhyDevice& known)
{
    m_bySlot = known.m_bySlot;
    m_wMagic = known.m_wMagic;
    m_bTakenOver = true;
    m_byPrevVdCount = static_cast<uint8_t>(known.m_nVds);
    m_wPrevFlags = known.m_wFlags;
    m_byPrevPairRole = known.m_byPairRole;
}

void NelPhyDevice::CarrySmartState()
{
    if (m_bTakenOver && (m_wPrevFlags & NEL_PD_SMART_FAILS))
        m_wFlags = static_cast<uint16_t>(m_wFlags | NEL_PD_SMART_FAILS);
}

void NelPhyDevice::RefreshMagic()
{
    // For example, a known disk that had one virtual device and now has two gets a new magic, even
    // with equal flags and pair role.
    if (m_bTakenOver && m_byPrevVdCount == m_nVds && m_wPrevFlags == m_wFlags && m_byPrevPairRole == m_byPairRole)
        return;
    m_wMagic = NelRandomMagic();
}

// ---------------------------------------------------------------------------
// Fragments

uint64_t NelPhyDevice::UsableEnd() const
{
    const uint64_t capacity = Capacity();
    // The comparison keeps the unsigned subtraction from wrapping: a capacity of 1000 sectors
    // gives 968, one of 32 or less gives 0.
    return capacity > kNelMetaReservedSectors ? capacity - kNelMetaReservedSectors : 0;
}

void NelPhyDevice::InsertFragment(const NelFragment& f)
{
    if (m_nFragments >= kMaxFragments) {
        NelUiLog(2, "Insert PD Frag Info to list failed\n");
        return;
    }
    m_Fragments[m_nFragments++] = f;
}

void NelPhyDevice::BuildFragments()
{
    // The counts are reset before the early returns, so a disk that offers nothing ends with an
    // empty list and not with that of the previous scan.
    m_nFragments = 0;
    m_nFree = 0;
    m_nProtected = 0;
    const uint64_t end = UsableEnd();
    const NelMetaConstImage img(WorkingImage());

    // A disk whose image was refused, a replacement target and a disk whose
    // header keeps it out of arrays offer nothing: their space is not known
    // to be free.
    if (m_Finding.error != NelMetaError::Ok)
        return;
    if (!m_ReadState.hasMetadata) {
        if (end > 0)
            InsertFragment({NEL_FRAG_FREE, 0, end});
    } else {
        if (img.buildsNothing())
            return;
        // Regions of every entry in use (checked: inside the usable disk
        // and not overlapping), sorted by first sector.
        NelFragment regions[kNelMetaEntrySlots];
        int n = 0;
        // Regions come from the slots in use and not from m_pVds, so an entry that built no
        // virtual device still blocks its space.
        for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
            if (!img.slotInUse(slot))
                continue;
            const NelMetaConstEntry e = img.entry(slot);
            regions[n++] = {NEL_FRAG_VD, e.firstSector(), e.size()};
        }
        static_assert(kNelMetaEntrySlots == 2, "a disk holds at most two regions");
        if (n == 2 && regions[1].dw64Start < regions[0].dw64Start)
            std::swap(regions[0], regions[1]);
        // Fills the gaps between the regions. With an end of 968 and regions of 200 sectors at 100
        // and 100 sectors at 500, the list is free 0+100, region 100+200, free 300+200, region
        // 500+100, free 600+368.
        uint64_t at = 0;
        for (int i = 0; i < n; ++i) {
            if (regions[i].dw64Start > at)
                InsertFragment({NEL_FRAG_FREE, at, regions[i].dw64Start - at});
            InsertFragment(regions[i]);
            at = std::max(at, regions[i].dw64Start + regions[i].dw64Length);
        }
        if (end > at)
            InsertFragment({NEL_FRAG_FREE, at, end - at});

        // The free space of a disk whose only virtual device is the first
        // member of an array waiting to migrate belongs to that migration.
        bool protect = false;
        // The single device may sit in either place of the table, since unlinking leaves a gap,
        // hence the search.
        if (m_nVds == 1) {
            for (const NelVirDevice* vd : m_pVds) {
                if (!vd)
                    continue;
                const NelMetaConstEntry e = vd->Entry();
                protect = (e.arrayState() & NelMetaBits::ArrayMigrationPending) != 0 && e.position() == 0;
            }
        }
        // The kind must change before the free order is built below, or protected space would be
        // offered for new arrays.
        if (protect)
            for (int i = 0; i < m_nFragments; ++i)
                if (m_Fragments[i].byKind == NEL_FRAG_FREE)
                    m_Fragments[i].byKind = NEL_FRAG_PROTECTED;
    }
    for (int i = 0; i < m_nFragments; ++i) {
        if (m_Fragments[i].byKind == NEL_FRAG_FREE)
            m_FreeOrder[m_nFree++] = i;
        else if (m_Fragments[i].byKind == NEL_FRAG_PROTECTED)
            ++m_nProtected;
    }
    // Sorts indexes and leaves the fragments in start order. Gaps of 100, 200 and 368 sectors at
    // indexes 0, 2 and 4 give the order 4, 2, 0; equal lengths keep the lower start first.
    std::stable_sort(m_FreeOrder, m_FreeOrder + m_nFree,
                     [this](int a, int b) { return m_Fragments[a].dw64Length > m_Fragments[b].dw64Length; });
}

int NelPhyDevice::FreeFragmentsForNewArray(NelFreeFragment* out, int max) const
{
    if (!out || max <= 0)
        return 0;
    int used = 0;
    const NelMetaConstImage img(WorkingImage());
    if (m_ReadState.hasMetadata)
        for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot)
            used += img.slotInUse(slot) ? 1 : 0;
    // The larger count is taken because an entry may have built no virtual device, and a device
    // may outlive its entry in the working image. With one slot used, three free fragments and a
    // max of 8, only the largest fragment is offered.
    const int room = std::min({static_cast<int>(kNelMetaEntrySlots) - std::max(used, m_nVds), m_nFree, max});
    for (int i = 0; i < room; ++i) {
        const NelFragment& f = m_Fragments[m_FreeOrder[i]];
        out[i] = {m_bySlot, m_wMagic, f.dw64Start, f.dw64Length};
    }
    return std::max(room, 0);
}

int NelPhyDevice::ProtectedFragments(NelFreeSpaceInfo* out, int max) const
{
    if (!out)
        return 0;
    int n = 0;
    for (int i = 0; i < m_nFragments && n < max; ++i)
        if (m_Fragments[i].byKind == NEL_FRAG_PROTECTED)
            out[n++] = {m_Fragments[i].dw64Start, m_Fragments[i].dw64Length};
    return n;
}

// ---------------------------------------------------------------------------
// First-sector clearing and images

uint16_t NelPhyDevice::SlotClearWord(unsigned entrySlot) const
{
    return entrySlot < kNelMetaEntrySlots ? m_wSlotClear[entrySlot] : 0;
}

void NelPhyDevice::MarkSlotForClearing(unsigned entrySlot)
{
    if (entrySlot >= kNelMetaEntrySlots)
        return;
    m_wSlotClear[entrySlot] = static_cast<uint16_t>(m_wSlotClear[entrySlot] | kNelSlotClearFirstSector);
    // The sector is remembered now because the entry may be edited or zeroed before the clearing
    // takes place. Marking a slot again replaces it with the current start.
    m_dw64ClearSector[entrySlot] = NelMetaConstImage(WorkingImage()).entry(entrySlot).firstSector();
}

bool NelPhyDevice::ClearSector(uint64_t at)
{
    // Counts as done, so that ClearFirstSectors drops the mark and goes on.
    if (at >= Capacity())
        return true;  // nothing of the disk to clear there
    uint8_t sector[kSectorSize];
    const uint8_t zeros[kSectorSize] = {};
    // The sector is written only if it could be read first; the data read is not used.
    return NelReadSectors(m_byCtrlIndex, m_byPacketId, DriverId(), at, 1, sector) &&
           NelWriteSectors(m_byCtrlIndex, m_byPacketId, DriverId(), at, 1, zeros);
}

// The marks go before anything is cleared, so the returned list is then the only record of the
// sectors and the caller must see the work through.
std::vector<uint64_t> NelPhyDevice::TakeClearMarks()
{
    std::vector<uint64_t> sectors;
    if (m_wFlags & NEL_PD_CLEAR_FIRST_SECTOR)
        sectors.push_back(0);
    ClearFlags(NEL_PD_CLEAR_FIRST_SECTOR);
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        if (m_wSlotClear[slot] & kNelSlotClearFirstSector)
            sectors.push_back(m_dw64ClearSector[slot]);
        m_wSlotClear[slot] = static_cast<uint16_t>(m_wSlotClear[slot] & ~kNelSlotClearFirstSector);
    }
    return sectors;
}

// A mark is removed only after its own sector is done. If the second region fails, the marks
// before it are gone and its own stays, so another call resumes there.
bool NelPhyDevice::ClearFirstSectors()
{
    auto clear = [&](uint64_t at) { return ClearSector(at); };
    if (m_wFlags & NEL_PD_CLEAR_FIRST_SECTOR) {
        if (!clear(0))
            return false;
        ClearFlags(NEL_PD_CLEAR_FIRST_SECTOR);
    }
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        if (!(m_wSlotClear[slot] & kNelSlotClearFirstSector))
            continue;
        if (!clear(m_dw64ClearSector[slot]))
            return false;
        m_wSlotClear[slot] = static_cast<uint16_t>(m_wSlotClear[slot] & ~kNelSlotClearFirstSector);
    }
    return true;
}

bool NelPhyDevice::CollectChangedImage(uint8_t record[kNelMetadataRecordSize])
{
    if (!NelMetaImagesDiffer(WorkingImage(), LastWrittenImage()))
        return false;
    const unsigned changed = NelMetaChangedEntries(WorkingImage(), LastWrittenImage());
    // Bit n of the mask stands for entry slot n: a value of 2 marks only the device of slot 1.
    // Devices without a difference keep the changed state they had.
    for (NelVirDevice* vd : m_pVds)
        if (vd && vd->EntrySlot() < kNelMetaEntrySlots && ((changed >> vd->EntrySlot()) & 1u))
            vd->SetChanged(true);
    // Sealed before the record is built, so that the record carries the sealed image. The
    // last-written copy is left alone until MarkWritten, so a write that fails is collected again
    // next time.
    NelMetaSeal(WorkingImage());
    NelMetaBuildRecord(std::span<uint8_t, kNelMetadataRecordSize>(record, kNelMetadataRecordSize), m_byPacketId,
                       DriverId(), WorkingImage());
    return true;
}

void NelPhyDevice::MarkWritten()
{
    std::memcpy(m_LastWritten, m_Working, sizeof m_LastWritten);
}

// Only the image is zeroed. The last-written copy keeps the old content, which is how the commit
// notices the change; virtual devices, fragments and the read state stay.
void NelPhyDevice::ClearWorkingImage()
{
    std::memset(m_Working, 0, sizeof m_Working);
}

unsigned NelPhyDevice::ImageRole() const
{
    if (!m_ReadState.current() || m_Finding.error != NelMetaError::Ok)
        return 0;
    return NelMetaConstImage(WorkingImage()).role();
}

// ---------------------------------------------------------------------------
// SMART pass-through

int NelPhyDevice::SmartCommand(uint8_t feature, uint8_t sectorCount, uint8_t* data)
{
    uint32_t length = 0;
    bool needsBuffer = false;
    switch (feature) {
    case 0xD0:
    case 0xD1:
        length = 512;
        needsBuffer = true;
        break;
    case 0xD5:
    case 0xD6:
        // The count is one byte but the packet length has 16 bits: with 512-byte sectors, 127
        // sectors make 65024 bytes and pass, while 128 make 65536 and are refused below. A count
        // of 0 still requires a buffer.
        length = static_cast<uint32_t>(sectorCount) * kSectorSize;
        needsBuffer = true;
        break;
    case 0xDA:
        length = 1;
        needsBuffer = true;
        break;
    case 0xD2:
    case 0xD4:
    case 0xD8:
    case 0xD9:
        length = 0;
        break;
    default:
        // A marker for an unknown feature, beyond what a log transfer can reach. It is tested
        // late, so an unknown feature on a device that is no RAID disk returns 804 and not 805.
        length = UINT32_MAX;
        break;
    }
    if (needsBuffer && !data)
        return NEL_ERR_INVALID_ARG;
    if (NotRaidDisk())
        return NEL_ERR_SMART_NOT_DISK;
    if (!m_pChannel || !m_pChannel->Controller())
        return NEL_ERR_CONFIG_COMMAND;
    if (length == UINT32_MAX)
        return NEL_ERR_SMART_FAILED;
    // A log transfer must fit the packet's 16-bit length.
    if (length > UINT16_MAX)
        return NEL_ERR_INVALID_ARG;
    if (!NelSmartCommand(m_byCtrlIndex, m_byPacketId, DriverId(), feature, data, static_cast<uint16_t>(length)))
        return NEL_ERR_SMART_FAILED;
    return NEL_OK;
}

// ---------------------------------------------------------------------------
// Record

void NelPhyDevice::FillRecord(NelDeviceInfo& out) const
{
    // Zeroing first gives padding and fields not set below a fixed value. The texts are then
    // copied at full field width, with no terminator added.
    std::memset(&out, 0, sizeof out);
    std::memcpy(out.szSerial, m_Identify + kIdSerial, sizeof out.szSerial);
    std::memcpy(out.szFirmware, m_Identify + kIdFirmware, sizeof out.szFirmware);
    std::memcpy(out.szModel, m_Identify + kIdModel, sizeof out.szModel);
    std::memcpy(out.szSecondText, m_Identify + kIdSecondText, sizeof out.szSecondText);
    out.dwCylinders = getU32(m_Identify + kIdCylinders);
    out.dwHeads = getU32(m_Identify + kIdHeads);
    out.dwSectorsPerTrack = getU32(m_Identify + kIdSectorsPerTrack);
    out.dw64Capacity = Capacity();
    out.dw64CapacityAgain = Capacity();
    out.wStatus = getU16(m_Identify + kIdStatus);
    std::memcpy(out.byModes, m_Identify + kIdModes, sizeof out.byModes);
    out.byCtrlIndex = m_byCtrlIndex;
    out.byChannelId = m_byChannel;
    // Shifted by one so that 0 can mean no hub: a hub of type 0 is reported as 1.
    out.byHub = m_bOnHub ? static_cast<uint8_t>(m_byHubType + 1) : 0;
    out.byHubPort = m_bOnHub ? m_byHubPort : kNotOnHub;
    out.dwMaster = m_byChannelPort == 0 ? 1 : 0;
    out.dwSlot = m_bySlot;
    out.wMagic = m_wMagic;
    out.byVdCount = static_cast<uint8_t>(m_nVds);
    out.byNotRaidDisk = NotRaidDisk() ? 1 : 0;
    // Only state 2 is passed on; any other value is reported as 0.
    out.bySystemDisk = m_bySystemState == 2 ? 2 : 0;
    out.wFlags = m_wFlags;
    out.dwVersion3 = IsVersion3() ? 1 : 0;
    out.dwConfigured = m_ReadState.hasMetadata && m_nVds > 0 ? 1 : 0;
    out.w255a = 255;
    out.w255b = 255;
    out.by255 = 255;
    out.dwZero = 0;
    // Membership is judged by the pair id, where 0 means no pair, and the source by the role, so
    // SetPair has to be given both.
    out.dwInReplacePair = m_byPairId != 0 ? 1 : 0;
    out.dwReplaceSource = m_byPairRole == NEL_PAIR_SOURCE ? 1 : 0;
    out.dwReplacing = m_bReplacing ? 1 : 0;
    out.byReplacePairId = m_byPairId;
    out.byDriver217 = m_Identify[kIdDriverByte217];
    out.dwDriver216 = m_Identify[kIdDriverByte216];
    out.byProtectedCount = static_cast<uint8_t>(m_nProtected);
}

// ---------------------------------------------------------------------------
// Links

namespace {

// Puts a pointer into the first free place of a small table; true when it
// is there (it may have been there already). *added tells whether it is new.
template <class T, size_t N>
bool linkInto(T* (&places)[N], T* object, bool* added)
{
    *added = false;
    // A null object would match an empty place in the search below and be reported as linked.
    if (!object)
        return false;
    // The whole table is searched before a place is taken, because an unlink can leave a gap in
    // front of an object that is already linked.
    for (T* p : places)
        if (p == object)
            return true;
    for (auto*& p : places) {
        if (!p) {
            p = object;
            *added = true;
            return true;
        }
    }
    return false;
}

}  // namespace

bool NelPhyDevice::LinkVd(NelVirDevice* vd)
{
    bool added = false;
    const bool linked = linkInto(m_pVds, vd, &added);
    // Counting only new links keeps m_nVds equal to the number of filled places when the same
    // device is linked twice.
    if (added)
        ++m_nVds;
    return linked;
}

void NelPhyDevice::UnlinkVd(NelVirDevice* vd)
{
    for (auto*& v : m_pVds) {
        // Without the null test, a null argument would match the empty places and lower the count
        // for each.
        if (v && v == vd) {
            v = nullptr;
            --m_nVds;
        }
    }
}

bool NelPhyDevice::LinkArray(NelRaidArray* array)
{
    bool added = false;
    return linkInto(m_pArrays, array, &added);
}

void NelPhyDevice::UnlinkArray(NelRaidArray* array)
{
    for (auto*& a : m_pArrays)
        if (a == array)
            a = nullptr;
}

int NelPhyDevice::ArrayLinkCount() const
{
    int n = 0;
    for (NelRaidArray* a : m_pArrays)
        n += a ? 1 : 0;
    return n;
}

// Called while the port still exists, so that the destructor does not call into it later.
// SmartCommand returns 900 from then on.
void NelPhyDevice::ForgetPort()
{
    m_pChannel = nullptr;
    m_pHub = nullptr;
}
