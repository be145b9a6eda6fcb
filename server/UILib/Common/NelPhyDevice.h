// Device model: one physical disk as the driver reports it, with its
// identify data, its two metadata copies (the working image that operations
// edit and the image as last written), its virtual devices, its fragment
// list and its place in a replacement pair.
//
// The device manager owns disks in its slot tables. Every link between model
// objects is kept on both sides, so deleting any object in any order leaves
// no pointer to it behind: a disk that goes unlinks itself from its port,
// its virtual devices and every array that lists it.
#pragma once

#include "NelMetaImage.h"
#include "NelRecords.h"
#include "ZemDriverProto.h"

#include <cstdint>
#include <vector>

class NelDeviceManage;
class NelCtrlChannel;
class NelDeviceHub;
class NelVirDevice;
class NelRaidArray;

// Kinds of the nodes of a disk's fragment list.
enum NelFragKind : uint8_t {
    NEL_FRAG_FREE = 0,       // free, offered for new arrays
    NEL_FRAG_VD = 1,         // a virtual device's region
    NEL_FRAG_PROTECTED = 2,  // free but kept for a single-disk region's migration
};

struct NelFragment {
    uint8_t byKind;
    uint64_t dw64Start;   // first sector
    uint64_t dw64Length;  // sectors
};

// A free fragment offered for a new array.
struct NelFreeFragment {
    uint8_t bySlot;       // device slot of the disk
    uint16_t wMagic;      // its magic number
    uint64_t dw64Start;
    uint64_t dw64Length;
};

// Replacement-pair roles of a disk (the header's role bits).
enum NelPairRole : uint8_t {
    NEL_PAIR_NONE = 0,
    NEL_PAIR_SOURCE = 1,
    NEL_PAIR_TARGET = 2,
    NEL_PAIR_MEMBER = 3,  // in a pair, without a role of its own
};

// Entry-slot clear word: bit 4 asks that the first sector of the region be
// cleared at the next commit.
inline constexpr uint16_t kNelSlotClearFirstSector = 1u << 4;

class NelPhyDevice {
public:
    static constexpr uint8_t kNoSlot = 255;
    static constexpr uint8_t kNotOnHub = 255;
    static constexpr int kMaxVds = 2;
    // Arrays that may list one disk at a time: its two virtual devices' arrays
    // and the free-disk pseudo-array, with room to spare.
    static constexpr int kMaxArrayLinks = 4;
    // Fragments a disk can have: two regions and three gaps.
    static constexpr int kMaxFragments = 5;

    // A disk on a channel port (hub null, hubPort ignored) or on a hub port.
    // The packet id is the controller's, used to address the disk in packets.
    NelPhyDevice(NelDeviceManage* manager, NelCtrlChannel* channel, NelDeviceHub* hub, uint8_t ctrlIndex,
                 uint8_t packetId, uint8_t channelNumber, uint8_t channelPort, uint8_t hubPort);
    ~NelPhyDevice();
    NelPhyDevice(const NelPhyDevice&) = delete;
    NelPhyDevice& operator=(const NelPhyDevice&) = delete;

    // --- Scan --------------------------------------------------------------

    // Opcode 0x04 (hub byte = the hub number or the port on the channel,
    // hub port = the port on the hub or 0).
    bool Identify();
    // Takes an identify reply as the driver gave it (the scan, and tests).
    void SetIdentify(const uint8_t reply[zem::proto::kIdReplySize], uint16_t trailer);
    // System state from the kept system-volume record: 2 holds the running
    // operating system, else 0.
    void DetermineSystemState();

    // Opcode 0x0C into the working image, then LoadImage. Skipped for a
    // device that is not a RAID-capable disk and for a failed disk. A failed
    // read leaves the image zero and the flags exactly NEL_PD_FAILED.
    bool ReadConfiguration();
    // Takes an image as read from the disk: converts an older version,
    // drops slots not in use, checks every bound against the disk's capacity
    // and copies the result to the last-written image. An image that fails
    // the check is an error of the disk (MetaError() tells which): the disk
    // builds nothing, offers no free space and keeps its image as it is.
    void LoadImage(const uint8_t image[kNelMetaImageSize]);

    // Creates the disk's virtual devices from its working image, one per
    // entry in use that is not a replacement target's, linked to this disk
    // (index 0, 1 in slot order). Returns their number (0: an unconfigured
    // disk, which becomes a free-disk pseudo-array), or -1 when the disk
    // builds nothing at all: an error of the disk, a header that takes part
    // in no array, or a replacement target. The caller registers and owns
    // the new objects; on -1 nothing was created.
    int BuildVirtualDevices(NelVirDevice* out[kMaxVds]);
    // Whether the disk becomes a free-disk pseudo-array: no error, no
    // refusal by the header, and no virtual device built.
    bool IsUnconfigured() const;

    // --- Identity and merge -------------------------------------------------

    // Two disk objects stand for the same disk when the 32 bytes of their
    // serial-number texts are equal.
    bool SameDisk(const NelPhyDevice& other) const;
    // A rescan's disk takes a known disk's slot and magic and remembers the
    // known disk's virtual-device count, flags and pair role as the previous
    // scan's values.
    void TakeOver(const NelPhyDevice& known);
    // After a rescan: a known disk whose previous flags had NEL_PD_SMART_FAILS
    // keeps it. Call before RefreshMagic, so that the carried bit does not
    // count as a change.
    void CarrySmartState();
    // After a rescan: keeps the magic when the virtual-device count, flags
    // and pair role equal the previous scan's, else draws a new one. A disk
    // not taken over from a known one always draws.
    void RefreshMagic();

    // --- Fragments -----------------------------------------------------------

    // Rebuilds the fragment list from the virtual devices (after every scan).
    void BuildFragments();
    int FragmentCount() const { return m_nFragments; }
    const NelFragment* Fragments() const { return m_Fragments; }
    // Free fragments for a new array: up to (2 - virtual-device count),
    // largest first. Returns the number written (at most max).
    int FreeFragmentsForNewArray(NelFreeFragment* out, int max) const;
    // Protected free space in ascending start order; returns the number
    // written (at most max; a disk has at most two).
    int ProtectedFragments(NelFreeSpaceInfo* out, int max) const;
    int ProtectedCount() const { return m_nProtected; }
    // The disk's usable end: capacity minus the 32 reserved sectors.
    uint64_t UsableEnd() const;

    // --- First-sector clearing and images ----------------------------------

    // Asks that the first sector of the region of an entry slot (as the
    // working image holds it now) be cleared.
    void MarkSlotForClearing(unsigned entrySlot);
    // Reads and zeroes sector 0 when NEL_PD_CLEAR_FIRST_SECTOR is set, then
    // the first sector of each marked region; clears each mark done. A
    // failed transfer stops and returns false.
    bool ClearFirstSectors();
    // The sectors the marks ask to clear (0 for the disk's own first
    // sector, then the marked regions'); the marks are taken off.
    std::vector<uint64_t> TakeClearMarks();
    // Reads and zeroes one sector; true when the disk has no such sector.
    bool ClearSector(uint64_t sector);

    // When the working image differs from the last-written one: marks each
    // virtual device whose entry differs as changed, seals the working image
    // and writes one metadata record for it into `record`; true then.
    bool CollectChangedImage(uint8_t record[kNelMetadataRecordSize]);
    // The working image becomes the last-written one.
    void MarkWritten();
    // Zeroes the working image (its configuration is cleared at the next
    // commit).
    void ClearWorkingImage();

    // --- SMART pass-through --------------------------------------------------

    // Opcode 0x53 with a SMART feature (byte 0 of the register block) and
    // the sector count for log commands. 201 without a data buffer where the
    // feature needs one, 804 for a device that is not a RAID-capable disk,
    // 900 without a controller, 805 for an unknown feature or a failed call.
    int SmartCommand(uint8_t feature, uint8_t sectorCount, uint8_t* data);

    // --- Record ----------------------------------------------------------------

    void FillRecord(NelDeviceInfo& out) const;

    // --- Links (kept on both sides; called by the other objects) -------------

    bool LinkVd(NelVirDevice* vd);
    void UnlinkVd(NelVirDevice* vd);
    bool LinkArray(NelRaidArray* array);
    void UnlinkArray(NelRaidArray* array);
    // The channel or hub that holds the disk goes.
    void ForgetPort();

    // --- Fields ----------------------------------------------------------------

    NelDeviceManage* Manager() const { return m_pManager; }
    NelCtrlChannel* Channel() const { return m_pChannel; }
    NelDeviceHub* Hub() const { return m_pHub; }
    uint8_t CtrlIndex() const { return m_byCtrlIndex; }
    uint8_t PacketId() const { return m_byPacketId; }
    uint8_t ChannelNumber() const { return m_byChannel; }
    uint8_t ChannelPort() const { return m_byChannelPort; }
    bool OnHub() const { return m_bOnHub; }
    uint8_t HubPort() const { return m_byHubPort; }

    uint8_t Slot() const { return m_bySlot; }
    void SetSlot(uint8_t slot) { m_bySlot = slot; }
    uint16_t Magic() const { return m_wMagic; }
    void SetMagic(uint16_t magic) { m_wMagic = magic; }

    const uint8_t* IdentifyData() const { return m_Identify; }
    uint16_t DriverId() const { return zem::proto::getU16(m_Identify + zem::proto::kIdDriverId); }
    // Disk id of the metadata (sum of the identify texts).
    uint32_t DiskId() const { return m_dwDiskId; }
    uint64_t Capacity() const { return zem::proto::getU64(m_Identify + zem::proto::kIdCapacity); }
    bool NotRaidDisk() const { return m_Identify[zem::proto::kIdNotRaidDisk] != 0; }
    uint8_t SystemState() const { return m_bySystemState; }
    void SetSystemState(uint8_t state) { m_bySystemState = state; }

    uint16_t Flags() const { return m_wFlags; }
    void SetFlags(uint16_t flags) { m_wFlags = flags; }
    void AddFlags(uint16_t bits) { m_wFlags = static_cast<uint16_t>(m_wFlags | bits); }
    void ClearFlags(uint16_t bits) { m_wFlags = static_cast<uint16_t>(m_wFlags & ~bits); }
    // Failed whatever other bits are set.
    bool IsFailed() const { return (m_wFlags & NEL_PD_FAILED) != 0; }
    bool NeedsRestart() const { return (m_wFlags & NEL_PD_NEED_REBOOT) != 0; }
    // Neither failed nor in need of a restart.
    bool IsHealthy() const { return (m_wFlags & (NEL_PD_FAILED | NEL_PD_NEED_REBOOT)) == 0; }
    uint16_t SlotClearWord(unsigned entrySlot) const;

    // Metadata.
    NelMetaBytes WorkingImage() { return NelMetaBytes(m_Working, kNelMetaImageSize); }
    NelMetaConstBytes WorkingImage() const { return NelMetaConstBytes(m_Working, kNelMetaImageSize); }
    NelMetaConstBytes LastWrittenImage() const { return NelMetaConstBytes(m_LastWritten, kNelMetaImageSize); }
    bool HasMetadata() const { return m_ReadState.hasMetadata; }
    bool IsVersion3() const { return m_ReadState.current(); }
    bool IsConverted() const { return m_ReadState.hasMetadata && m_ReadState.converted; }
    NelMetaError MetaError() const { return m_Finding.error; }
    NelMetaFinding MetaFinding() const { return m_Finding; }

    int VdCount() const { return m_nVds; }
    NelVirDevice* Vd(int index) const { return index >= 0 && index < kMaxVds ? m_pVds[index] : nullptr; }
    int ArrayLinkCount() const;
    NelRaidArray* ArrayLink(int i) const { return i >= 0 && i < kMaxArrayLinks ? m_pArrays[i] : nullptr; }

    // Replacement pair.
    uint8_t PairRole() const { return m_byPairRole; }
    uint8_t PairId() const { return m_byPairId; }
    void SetPair(uint8_t role, uint8_t pairId) { m_byPairRole = role; m_byPairId = pairId; }
    bool Replacing() const { return m_bReplacing; }
    void SetReplacing(bool on) { m_bReplacing = on; }
    // The header's role bits, 0 for a disk without version 3 metadata.
    unsigned ImageRole() const;

    // Previous scan's values.
    bool TakenOver() const { return m_bTakenOver; }
    uint8_t PrevVdCount() const { return m_byPrevVdCount; }
    uint16_t PrevFlags() const { return m_wPrevFlags; }
    uint8_t PrevPairRole() const { return m_byPrevPairRole; }

private:
    void InsertFragment(const NelFragment& f);

    NelDeviceManage* m_pManager;
    NelCtrlChannel* m_pChannel;
    NelDeviceHub* m_pHub;
    uint8_t m_byCtrlIndex;
    uint8_t m_byPacketId;
    uint8_t m_byChannel;
    uint8_t m_byChannelPort;
    bool m_bOnHub;
    uint8_t m_byHubPort;
    uint8_t m_byHubType = 0;

    uint8_t m_bySlot = kNoSlot;
    uint16_t m_wMagic = 0;

    uint8_t m_Identify[zem::proto::kIdReplySize] = {};
    uint16_t m_wIdentifyTrailer = 0;
    uint32_t m_dwDiskId = 0;
    uint8_t m_bySystemState = 0;

    uint8_t m_byPairRole = NEL_PAIR_NONE;
    uint8_t m_byPairId = 0;
    bool m_bReplacing = false;

    NelVirDevice* m_pVds[kMaxVds] = {};
    int m_nVds = 0;
    NelRaidArray* m_pArrays[kMaxArrayLinks] = {};

    uint8_t m_Working[kNelMetaImageSize] = {};
    uint8_t m_LastWritten[kNelMetaImageSize] = {};
    NelMetaReadState m_ReadState;
    NelMetaFinding m_Finding;

    uint16_t m_wFlags = 0;
    uint16_t m_wSlotClear[kNelMetaEntrySlots] = {};
    uint64_t m_dw64ClearSector[kNelMetaEntrySlots] = {};  // first sector of each marked region

    NelFragment m_Fragments[kMaxFragments] = {};
    int m_nFragments = 0;
    // Indexes into m_Fragments of the free (kind 0) fragments, largest first.
    int m_FreeOrder[kMaxFragments] = {};
    int m_nFree = 0;
    int m_nProtected = 0;

    bool m_bTakenOver = false;
    uint8_t m_byPrevVdCount = 0;
    uint16_t m_wPrevFlags = 0;
    uint8_t m_byPrevPairRole = 0;
};
