/*
 * Represents one metadata entry on a physical disk, linked to that disk and optionally to an
 * array. Construction copies the entry and caches its main fields, so identity and type stay
 * readable after the disk is gone. Entry() and EditEntry() go to the disk's working image while
 * the link lasts. The Forget methods cut a link from this side, while the destructor notifies the
 * array first and then the disk.
 */
#include "NelVirDevice.h"

#include "NelDriver.h"
#include "NelPhyDevice.h"
#include "NelRaidArray.h"

#include <cstring>
#include <utility>

NelVirDevice::NelVirDevice(NelDeviceManage* manager, NelPhyDevice* disk, uint8_t entrySlot, uint8_t index)
    : m_pManager(manager),
      m_pDisk(disk),
      m_byCtrlIndex(disk ? disk->CtrlIndex() : 0),
      m_byChannel(disk ? disk->ChannelNumber() : 0),
      m_byDiskSlot(disk ? disk->Slot() : NelPhyDevice::kNoSlot),
      m_bMaster(disk ? disk->ChannelPort() == 0 : false),
      m_byEntrySlot(static_cast<uint8_t>(entrySlot % kNelMetaEntrySlots)),
      m_byIndex(index)
{
    if (disk) {
        // Uses the wrapped m_byEntrySlot, not the raw argument, so the index stays below
        // kNelMetaEntrySlots.
        const NelMetaConstEntry e = NelMetaConstImage(std::as_const(*disk).WorkingImage()).entry(m_byEntrySlot);
        std::memcpy(m_Copy, e.bytes().data(), sizeof m_Copy);
    }
    const NelMetaConstEntry e = BuiltEntry();
    m_dwVdId = e.vdId();
    m_dw64First = e.firstSector();
    m_dw64Size = e.size();
    m_byRaidType = e.raidType();
    m_byPosition = e.position();
    m_byMemberCount = e.memberCount();
    m_Name = e.vdName();
}

NelVirDevice::~NelVirDevice()
{
    if (m_pArray) {
        NelRaidArray* a = m_pArray;
        // Cleared before the call, so a ForgetArray coming back from the array would find no link
        // left.
        m_pArray = nullptr;
        a->ForgetVd(this);
    }
    if (m_pDisk) {
        NelPhyDevice* d = m_pDisk;
        m_pDisk = nullptr;
        d->UnlinkVd(this);
    }
}

NelMetaConstEntry NelVirDevice::BuiltEntry() const
{
    return NelMetaConstEntry(std::span<const uint8_t, kNelMetaEntrySize>(m_Copy, kNelMetaEntrySize));
}

NelMetaConstEntry NelVirDevice::Entry() const
{
    // Without a disk the entry as read at construction stands in, so later edits to the image
    // don't show in it.
    if (!m_pDisk)
        return BuiltEntry();
    const NelPhyDevice& disk = *m_pDisk;
    return NelMetaConstImage(disk.WorkingImage()).entry(m_byEntrySlot);
}

bool NelVirDevice::EditEntry(NelMetaEntry* out)
{
    // On failure *out is left untouched. Edits made through the result do not refresh the fields
    // cached at construction.
    if (!m_pDisk || !out)
        return false;
    *out = NelMetaImage(m_pDisk->WorkingImage()).entry(m_byEntrySlot);
    return true;
}

int NelVirDevice::Place() const
{
    if (!NelMetaIsArrayType(m_byRaidType))
        return -1;
    return NelMetaMemberPlace(m_byRaidType, m_byMemberCount, m_byPosition);
}

bool NelVirDevice::SameAs(const NelVirDevice& known) const
{
    // Position is compared too, so two members of the same array don't match each other. Name,
    // first sector and member count are ignored.
    return m_dwVdId == known.m_dwVdId && m_dw64Size == known.m_dw64Size && m_byRaidType == known.m_byRaidType &&
           m_byPosition == known.m_byPosition;
}

void NelVirDevice::DetermineSystemState(bool controllerPresent)
{
    if (!controllerPresent || !m_pDisk) {
        // With no controller or disk to ask about, the state is set to 1 without calling
        // NelVdHoldsSystem.
        m_bySystemState = 1;
        return;
    }
    m_bySystemState = static_cast<uint8_t>(NelVdHoldsSystem(m_pDisk->PacketId(), m_pDisk->DriverId(), m_byEntrySlot));
}

uint8_t NelVirDevice::DiskSlot() const
{
    return m_pDisk ? m_pDisk->Slot() : m_byDiskSlot;
}

void NelVirDevice::FillRecord(NelVdInfo& out) const
{
    // Clears fields that are not assigned below, and any padding.
    std::memset(&out, 0, sizeof out);
    const NelMetaConstEntry e = Entry();
    std::memcpy(out.szName, e.bytes().data() + 52, sizeof out.szName);
    out.wMemberState = m_wMemberState;
    out.byCtrlIndex = m_byCtrlIndex;
    out.byChannel = m_byChannel;
    out.dwMaster = m_bMaster ? 1 : 0;
    out.dwIndexOnDisk = m_byIndex;
    out.dwDiskSlot = DiskSlot();
    out.dwVdSlot = m_bySlot;
    out.dwOne = 1;
    out.bySystem = m_bySystemState;
    switch (m_byRaidType) {
    case NEL_RAID_MIRROR:
        out.wMemberPos = m_byPosition & 3u;
        break;
    case NEL_RAID_RAID01:
        // The half flag adds 8 to the low three bits: low bits of 2 give 10 with the flag and 2
        // without.
        out.wMemberPos = static_cast<uint16_t>((m_byPosition & 7u) + ((m_byPosition & NelMetaBits::PositionMirrorHalf) ? 8u : 0u));
        break;
    default:
        out.wMemberPos = m_byPosition & 7u;
        break;
    }
    out.wArraySlot = m_pArray ? m_pArray->Slot() : NelRaidArray::kNoSlot;
    // Size and start come from Entry(), so they follow the working image; the position above uses
    // cached values.
    out.dw64Size = e.memberSize();
    out.dw64Start = e.firstSector();
}

void NelVirDevice::ForgetArray(NelRaidArray* array)
{
    // A call from an array other than the linked one changes nothing.
    if (m_pArray == array)
        m_pArray = nullptr;
}

void NelVirDevice::ForgetDisk()
{
    // Saves the slot while the disk is still reachable, because DiskSlot() falls back to it
    // afterwards.
    if (m_pDisk)
        m_byDiskSlot = m_pDisk->Slot();
    m_pDisk = nullptr;
}
