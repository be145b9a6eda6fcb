// The per-disk RAID metadata image: 3072 bytes (six sectors) that the driver
// keeps on every disk of an array, and the 3084-byte record in which images
// travel to the driver with the metadata write command.
//
// The codec holds no state and writes no trace: views read and write the
// fields through explicit little-endian helpers, the functions return their
// findings and the caller decides what to trace. The library and the
// controller simulator share it.
//
// Image layout:
//   0x000  eight 256-byte entry slots, slot k at 0x700 - 0x100 * k (only
//          slots 0 and 1 are used: a disk holds at most two virtual devices)
//   0x800  disk header (checksum byte at 0x9FF)
//   0xA00  signature sector (0xAA55, version; older versions keep their
//          whole configuration here)
//
// Everything read from an image comes from a disk that anyone may plug in.
// NelMetaCheck bounds every value a reader uses as an index or a range, so
// that code which builds its tables only from checked images never reaches
// outside them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "NelRecords.h"
#include "ZemDriverProto.h"

// ---------------------------------------------------------------------------
// Field access by type, over the shared little-endian helpers. Never cast a
// buffer to a struct: every field goes through these.
namespace NelMetaLe {

template <class T>
T get(const uint8_t* p)
{
    if constexpr (sizeof(T) == 1)
        return static_cast<T>(p[0]);
    else if constexpr (sizeof(T) == 2)
        return static_cast<T>(zem::proto::getU16(p));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(zem::proto::getU32(p));
    else
        return static_cast<T>(zem::proto::getU64(p));
}
template <class T>
void put(uint8_t* p, T v)
{
    if constexpr (sizeof(T) == 1)
        p[0] = static_cast<uint8_t>(v);
    else if constexpr (sizeof(T) == 2)
        zem::proto::putU16(p, static_cast<uint16_t>(v));
    else if constexpr (sizeof(T) == 4)
        zem::proto::putU32(p, static_cast<uint32_t>(v));
    else
        zem::proto::putU64(p, static_cast<uint64_t>(v));
}

}  // namespace NelMetaLe

// ---------------------------------------------------------------------------
// Sizes and fixed values.
inline constexpr size_t kNelMetaImageSize = zem::proto::kMetadataImageSize;
inline constexpr uint8_t kNelMetaImageSectors = zem::proto::kMetadataSectors;
inline constexpr size_t kNelMetaEntrySize = 256;
inline constexpr unsigned kNelMetaLayoutSlots = 8;  // slots the layout has room for
inline constexpr unsigned kNelMetaEntrySlots = 2;   // slots a disk uses
inline constexpr size_t kNelMetaHeaderOffset = 0x800;
inline constexpr size_t kNelMetaHeaderChecksumOffset = 0x9FF;
inline constexpr size_t kNelMetaSignatureOffset = 0xA00;
inline constexpr uint16_t kNelMetaHeaderMagic = 0xE2E4;
inline constexpr uint16_t kNelMetaSignature = 0xAA55;
inline constexpr uint16_t kNelMetaEntryMagic = 0xD4D6;
inline constexpr uint8_t kNelMetaVersion = 3;
inline constexpr uint16_t kNelMetaOriginCurrent = 32;   // header word 0x80E
inline constexpr uint16_t kNelMetaOriginConverted = 1;  // ... in a converted image
inline constexpr uint64_t kNelMetaReservedSectors = 32; // end of the disk, not for regions
inline constexpr unsigned kNelMetaMaxMembers = 8;
inline constexpr size_t kNelMetaNameSize = 24;
inline constexpr size_t kNelIdentifySize = zem::proto::kIdReplySize;

// Block byte that a converted image gets when the old block size does not
// fit into a byte of sectors; it is never a valid block size.
inline constexpr uint8_t kNelMetaBlockUnstorable = 0xFF;

using NelMetaBytes = std::span<uint8_t, kNelMetaImageSize>;
using NelMetaConstBytes = std::span<const uint8_t, kNelMetaImageSize>;

// RAID types (NelRaidType) that build an array.
inline constexpr bool NelMetaIsArrayType(uint8_t type)
{
    return type == NEL_RAID_STRIPE || type == NEL_RAID_MIRROR || type == NEL_RAID_RAID5 ||
           type == NEL_RAID_SPAN || type == NEL_RAID_RAID01;
}
// Types whose members are striped in blocks.
inline constexpr bool NelMetaIsStriped(uint8_t type)
{
    return type == NEL_RAID_STRIPE || type == NEL_RAID_RAID5 || type == NEL_RAID_RAID01;
}

// Bits of the fields.
struct NelMetaBits {
    // Header flags (0x80C).
    static constexpr uint16_t HeaderNoArray = 1u << 0;
    static constexpr unsigned HeaderRoleShift = 2;
    static constexpr uint16_t HeaderRoleMask = 3u << 2;
    // Replacement roles (header bits 2..3, entry state bits 7..8).
    static constexpr unsigned RoleSource = 1;
    static constexpr unsigned RoleTarget = 2;
    static constexpr unsigned RolePairMember = 3;
    // Entry state (+32).
    static constexpr uint16_t EntryInUse = 1u << 0;
    static constexpr uint16_t EntryConverted = 1u << 3;
    static constexpr uint16_t EntrySyncCheckpoint = 1u << 4;
    static constexpr unsigned EntryRoleShift = 7;
    static constexpr uint16_t EntryRoleMask = 3u << 7;
    // Array state (+104).
    static constexpr uint16_t ArrayInUse = 1u << 0;
    static constexpr uint16_t ArrayNamed = 1u << 1;
    static constexpr uint16_t ArrayConverted = 1u << 3;
    static constexpr uint16_t ArraySyncRunning = 1u << 4;
    static constexpr uint16_t ArrayMigrating = 1u << 5;
    static constexpr uint16_t ArrayReplacing = 1u << 6;
    static constexpr uint16_t ArrayOldFlag8 = 1u << 8;
    static constexpr uint16_t ArrayMigrationPending = 1u << 9;
    static constexpr uint16_t ArrayOldFlag10 = 1u << 10;
    // Member position (+112): the mirror half of a RAID 0+1.
    static constexpr uint8_t PositionMirrorHalf = 0x80;
};

// What is wrong with an image, a record or a fixture request.
enum class NelMetaError : int {
    Ok = 0,
    // The image (an error of the disk: it builds nothing).
    MaskOutOfRange,        // entry mask has bits beyond slots 0 and 1
    TooManyEntries,        // entry count above two
    CountMismatch,         // entry count differs from the mask bits
    EntrySlot,             // an entry names another slot than its own
    RegionEmpty,           // region of size 0
    RegionEnd,             // end sector is not first sector + size, or overflows
    RegionBeyondDisk,      // region reaches into the reserved end of the disk or past it
    RegionsOverlap,        // the two regions of the disk overlap
    MemberCount,           // member count outside 1..8 (RAID 0+1: odd)
    MemberPosition,        // member position outside the member count
    BlockSize,             // stripe block size not 4..128 KiB in powers of two
    MemberSize,            // member size 0 or larger than the region
    SyncPosition,          // synchronisation position beyond the member size
    MigrationPosition,     // migration position beyond the region
    ReplacementPosition,   // replacement position beyond the usable disk
    // A record or a metadata write payload.
    RecordLength,
    RecordField,
    PayloadCount,
    // A fixture request.
    BadRequest,
    NoRoom,
};

// Short English text for traces and dumps.
const char* NelMetaErrorText(NelMetaError error);

// ---------------------------------------------------------------------------
// Typed views. A view does not own its bytes; NelMetaEntry / NelMetaImage
// read and write, the Const forms only read.

// A getter and a setter of a field at a fixed offset of the view's bytes.
#define NEL_META_FIELD(getter, setter, type, offset)                 \
    type getter() const { return NelMetaLe::get<type>(m_p + (offset)); } \
    void setter(type v)                                              \
    {                                                                \
        static_assert(kMutable, "read-only view");                   \
        NelMetaLe::put<type>(m_p + (offset), v);                     \
    }

template <class B>
class NelMetaEntryT {
    static constexpr bool kMutable = !std::is_const_v<B>;

public:
    explicit NelMetaEntryT(std::span<B, kNelMetaEntrySize> bytes) : m_p(bytes.data()) {}
    // A read-only view of a writable one.
    template <class O, class = std::enable_if_t<std::is_const_v<B> && !std::is_const_v<O>>>
    NelMetaEntryT(const NelMetaEntryT<O>& other) : m_p(other.bytes().data())
    {
    }

    std::span<B, kNelMetaEntrySize> bytes() const { return std::span<B, kNelMetaEntrySize>(m_p, kNelMetaEntrySize); }

    NEL_META_FIELD(magic, setMagic, uint16_t, 0)
    NEL_META_FIELD(slotNumber, setSlotNumber, uint8_t, 2)
    NEL_META_FIELD(vdId, setVdId, uint32_t, 4)
    NEL_META_FIELD(firstSector, setFirstSector, uint64_t, 8)
    NEL_META_FIELD(endSector, setEndSector, uint64_t, 16)
    NEL_META_FIELD(size, setSize, uint64_t, 24)
    NEL_META_FIELD(entryState, setEntryState, uint16_t, 32)
    NEL_META_FIELD(standalone, setStandalone, uint32_t, 36)
    NEL_META_FIELD(word40, setWord40, uint32_t, 40)
    NEL_META_FIELD(sourceMark, setSourceMark, uint32_t, 44)
    NEL_META_FIELD(secondMark, setSecondMark, uint32_t, 48)
    NEL_META_FIELD(replacePosition, setReplacePosition, uint64_t, 76)
    NEL_META_FIELD(raidType, setRaidType, uint8_t, 100)
    NEL_META_FIELD(memberCount, setMemberCount, uint8_t, 101)
    NEL_META_FIELD(arrayState, setArrayState, uint16_t, 104)
    NEL_META_FIELD(blockByte, setBlockByte, uint8_t, 108)
    NEL_META_FIELD(layoutOption, setLayoutOption, uint8_t, 109)
    NEL_META_FIELD(position, setPosition, uint8_t, 112)
    NEL_META_FIELD(memberListChecksum, setMemberListChecksum, uint8_t, 113)
    NEL_META_FIELD(phaseByte, setPhaseByte, uint8_t, 115)
    NEL_META_FIELD(migrationPosition, setMigrationPosition, uint64_t, 116)
    NEL_META_FIELD(syncPosition, setSyncPosition, uint64_t, 172)
    NEL_META_FIELD(memberSize, setMemberSize, uint64_t, 180)
    NEL_META_FIELD(checksum, setChecksum, uint8_t, 255)

    // Replacement role, entry state bits 7..8.
    unsigned role() const { return (entryState() & NelMetaBits::EntryRoleMask) >> NelMetaBits::EntryRoleShift; }
    bool inUse() const { return (entryState() & NelMetaBits::EntryInUse) != 0; }
    // An entry in use becomes a virtual device unless it is a replacement
    // target's.
    bool buildsVd() const { return inUse() && role() != NelMetaBits::RoleTarget; }

    // Stripe block size in sectors. The byte cannot hold 256 sectors
    // (128 KiB), which is stored as 0: a stored 0 reads as 256, so the
    // result is never 0. Everything that needs the block size uses this.
    unsigned blockSectors() const
    {
        const uint8_t b = blockByte();
        return b == 0 ? 256u : b;
    }
    // Stores 1..256 sectors (256 as 0) and 0 for "none" (mirror and span
    // entries); false and nothing stored for larger values.
    bool setBlockSectors(unsigned sectors)
    {
        if (sectors > 256)
            return false;
        setBlockByte(static_cast<uint8_t>(sectors == 256 ? 0 : sectors));
        return true;
    }

    // Migration phase fields: bits 0..1, 2..3 and 4..5 of the phase byte.
    unsigned phase(unsigned field) const { return field < 3 ? (phaseByte() >> (2 * field)) & 3u : 0u; }
    void setPhase(unsigned field, unsigned value)
    {
        if (field >= 3)
            return;
        const unsigned shift = 2 * field;
        setPhaseByte(static_cast<uint8_t>((phaseByte() & ~(3u << shift)) | ((value & 3u) << shift)));
    }

    // Member ids, i = 0..7 (other indexes read 0 and write nothing).
    uint32_t memberId(unsigned i) const { return i < kNelMetaMaxMembers ? zem::proto::getU32(m_p + 212 + 4 * i) : 0u; }
    void setMemberId(unsigned i, uint32_t id)
    {
        static_assert(kMutable, "read-only view");
        if (i < kNelMetaMaxMembers)
            zem::proto::putU32(m_p + 212 + 4 * i, id);
    }

    // Names: 24 bytes, not terminated when 24 characters long.
    std::string vdName() const { return readName(52); }
    void setVdName(std::string_view name, size_t maxLen = kNelMetaNameSize) { writeName(52, name, maxLen); }
    std::string arrayName() const { return readName(188); }
    void setArrayName(std::string_view name, size_t maxLen = kNelMetaNameSize) { writeName(188, name, maxLen); }


private:
    std::string readName(size_t off) const
    {
        size_t n = 0;
        while (n < kNelMetaNameSize && m_p[off + n] != 0)
            ++n;
        return std::string(reinterpret_cast<const char*>(m_p + off), n);
    }
    void writeName(size_t off, std::string_view name, size_t maxLen)
    {
        static_assert(kMutable, "read-only view");
        const size_t n = std::min({name.size(), maxLen, kNelMetaNameSize});
        std::memset(m_p + off, 0, kNelMetaNameSize);
        if (n > 0)
            std::memcpy(m_p + off, name.data(), n);
    }

    B* m_p;
};

using NelMetaEntry = NelMetaEntryT<uint8_t>;
using NelMetaConstEntry = NelMetaEntryT<const uint8_t>;

template <class B>
class NelMetaImageT {
    static constexpr bool kMutable = !std::is_const_v<B>;

public:
    explicit NelMetaImageT(std::span<B, kNelMetaImageSize> bytes) : m_p(bytes.data()) {}
    template <class O, class = std::enable_if_t<std::is_const_v<B> && !std::is_const_v<O>>>
    NelMetaImageT(const NelMetaImageT<O>& other) : m_p(other.bytes().data())
    {
    }

    std::span<B, kNelMetaImageSize> bytes() const { return std::span<B, kNelMetaImageSize>(m_p, kNelMetaImageSize); }

    // Signature sector.
    NEL_META_FIELD(signature, setSignature, uint16_t, 0xA00)
    NEL_META_FIELD(signatureVersion, setSignatureVersion, uint8_t, 0xA02)
    // Disk header.
    NEL_META_FIELD(headerMagic, setHeaderMagic, uint16_t, 0x800)
    NEL_META_FIELD(headerVersion, setHeaderVersion, uint8_t, 0x802)
    NEL_META_FIELD(entryCount, setEntryCount, uint8_t, 0x803)
    NEL_META_FIELD(entryMask, setEntryMask, uint32_t, 0x804)
    NEL_META_FIELD(diskId, setDiskId, uint32_t, 0x808)
    NEL_META_FIELD(headerFlags, setHeaderFlags, uint16_t, 0x80C)
    NEL_META_FIELD(origin, setOrigin, uint16_t, 0x80E)
    NEL_META_FIELD(replacePosition, setReplacePosition, uint64_t, 0x810)
    NEL_META_FIELD(headerChecksum, setHeaderChecksum, uint8_t, 0x9FF)
    // Layout of versions 1 and 2, kept in the signature sector.
    NEL_META_FIELD(oldAttributes, setOldAttributes, uint16_t, 0xA03)
    NEL_META_FIELD(oldCountByte, setOldCountByte, uint8_t, 0xA05)
    NEL_META_FIELD(oldRegionSize, setOldRegionSize, uint64_t, 0xA06)
    NEL_META_FIELD(oldDiskId, setOldDiskId, uint32_t, 0xA0E)
    NEL_META_FIELD(oldFlagsByte, setOldFlagsByte, uint8_t, 0xA3E)
    NEL_META_FIELD(oldMigrationFlag, setOldMigrationFlag, uint8_t, 0xA3F)
    NEL_META_FIELD(oldMigrationPosition, setOldMigrationPosition, uint64_t, 0xA40)
    NEL_META_FIELD(oldLayoutOption, setOldLayoutOption, uint8_t, 0xA48)


    uint32_t oldMemberId(unsigned i) const { return i < kNelMetaMaxMembers ? zem::proto::getU32(m_p + 0xA12 + 4 * i) : 0u; }
    void setOldMemberId(unsigned i, uint32_t id)
    {
        static_assert(kMutable, "read-only view");
        if (i < kNelMetaMaxMembers)
            zem::proto::putU32(m_p + 0xA12 + 4 * i, id);
    }

    bool hasSignature() const { return signature() == kNelMetaSignature; }
    // Replacement role of the disk, header flag bits 2..3.
    unsigned role() const { return (headerFlags() & NelMetaBits::HeaderRoleMask) >> NelMetaBits::HeaderRoleShift; }
    void setRole(unsigned role)
    {
        setHeaderFlags(static_cast<uint16_t>((headerFlags() & ~NelMetaBits::HeaderRoleMask) |
                                             ((role & 3u) << NelMetaBits::HeaderRoleShift)));
    }
    // A disk that takes part in no array, and a replacement target, build
    // nothing from their images.
    bool buildsNothing() const
    {
        return (headerFlags() & NelMetaBits::HeaderNoArray) != 0 || role() == NelMetaBits::RoleTarget;
    }
    // Slot k (0 or 1) is marked in use in the mask.
    bool slotInUse(unsigned slot) const { return slot < kNelMetaEntrySlots && ((entryMask() >> slot) & 1u) != 0; }

    // The entry of slot k (0 or 1 on a disk; the layout has room for 0..7,
    // larger numbers wrap inside the layout and never leave the image).
    NelMetaEntryT<B> entry(unsigned slot) const
    {
        const size_t off = 0x700 - 0x100 * (slot % kNelMetaLayoutSlots);
        return NelMetaEntryT<B>(std::span<B, kNelMetaEntrySize>(m_p + off, kNelMetaEntrySize));
    }

private:
    B* m_p;
};

#undef NEL_META_FIELD

using NelMetaImage = NelMetaImageT<uint8_t>;
using NelMetaConstImage = NelMetaImageT<const uint8_t>;

// ---------------------------------------------------------------------------
// Checksums.

// XOR of the header bytes 0x800..0x9FE.
uint8_t NelMetaHeaderChecksum(NelMetaConstBytes image);
// XOR of the entry bytes 212..243 (the member ids).
uint8_t NelMetaMemberListChecksum(std::span<const uint8_t, kNelMetaEntrySize> entry);
// XOR of the entry bytes 0..254.
uint8_t NelMetaEntryChecksum(std::span<const uint8_t, kNelMetaEntrySize> entry);

// Before writing: the header checksum and, for each slot marked in use,
// the member-list checksum and then the entry checksum.
void NelMetaSeal(NelMetaBytes image);

// Which stored checksums and magics disagree with the image. The reader
// does not refuse an image for these (the driver hands out what it holds);
// they are for traces, dumps and tests.
struct NelMetaIntegrity {
    bool headerMagic = true;
    bool headerChecksum = true;
    bool entryMagic[kNelMetaEntrySlots] = {true, true};       // slots in use only
    bool memberListChecksum[kNelMetaEntrySlots] = {true, true};
    bool entryChecksum[kNelMetaEntrySlots] = {true, true};
    bool allGood() const;
};
NelMetaIntegrity NelMetaVerify(NelMetaConstBytes image);

// ---------------------------------------------------------------------------
// Reading.

// State of a disk's image after it was read from the driver.
struct NelMetaReadState {
    bool hasMetadata = false;  // signature and at least one entry in use
    bool converted = false;    // an image of version 1 or 2, converted
    NelMetaError conversion = NelMetaError::Ok;
    // Version 3 metadata as the disk holds it.
    bool current() const { return hasMetadata && !converted; }
};

// Turns the image of a disk as read into the form the model builds from:
// an image without the signature carries no metadata; an image of a version
// below 3 is converted; a slot marked in the mask whose entry is not in use
// is dropped from mask and count; when count or mask end at 0 the disk
// carries no metadata.
NelMetaReadState NelMetaPrepare(NelMetaBytes image);

// Converts the configuration of a version 1 or 2 image (kept in the
// signature sector) into a version 3 header and an entry in slot 0. The
// version byte of the signature sector becomes 3 and the old fields stay:
// the disk counts as converted until its image is first written back, and
// as a version 3 disk from then on. An old block size that does not fit the byte gives BlockSize
// and the unstorable block byte, so that NelMetaCheck refuses it as well.
NelMetaError NelMetaConvert(NelMetaBytes image);

// Where a check found its fault.
struct NelMetaFinding {
    NelMetaError error = NelMetaError::Ok;
    int slot = -1;  // entry slot, -1 for the header
};

// Checks a prepared image against the disk it came from (capacity in
// sectors; regions must end before the disk's last 32 sectors). An image
// without the signature, or without entries, is fine: it builds a free disk.
// Any other result is an error of the disk: it builds no virtual device and
// no array.
NelMetaError NelMetaCheck(NelMetaConstBytes image, uint64_t capacity, NelMetaFinding* finding = nullptr);

// Prepare on a copy, then check: the verdict on an image as the disk holds it.
struct NelMetaVerdict {
    NelMetaReadState state;
    NelMetaFinding finding;
    bool ok() const { return finding.error == NelMetaError::Ok; }
};
NelMetaVerdict NelMetaInspect(NelMetaConstBytes image, uint64_t capacity);

// Place of a member in its array's member order (0..count-1), from its
// position; -1 when the position does not fit the count. RAID 0+1: bit 7
// marks the mirror half, whose places follow the first half's.
int NelMetaMemberPlace(uint8_t raidType, uint8_t memberCount, uint8_t position);
// Position of the member at a place (the inverse of NelMetaMemberPlace).
uint8_t NelMetaPositionOfPlace(uint8_t raidType, uint8_t memberCount, unsigned place);

// ---------------------------------------------------------------------------
// Editing.

// An empty version 3 image: signature, header, no entries, the disk id.
void NelMetaInitImage(NelMetaBytes image, uint32_t diskId);

// The lowest slot free in the mask (0, then 1); -1 when both are in use.
int NelMetaAllocSlot(NelMetaConstBytes image);

// What a new entry holds.
struct NelMetaEntryFields {
    uint8_t raidType = NEL_RAID_SPAN;
    uint8_t memberCount = 1;
    uint8_t position = 0;
    uint64_t firstSector = 0;
    uint64_t size = 0;            // region size in sectors
    uint64_t memberSize = 0;      // the array's member size in sectors
    unsigned blockSectors = 0;    // stripe block, 0 for mirror and span
    uint8_t layoutOption = 0;
    bool spareId = false;         // a mirror's spare: id = disk id + slot + 1
    std::string_view vdName;
    std::string_view arrayName;
};

// Writes a new entry into the lowest free slot and marks it in count and
// mask; an image without metadata is initialised first with diskId. The
// entry gets the in-use bits (and the array-name bit when a name is given),
// id = disk id + slot (+ 1 for a spare) and its own id as member id at its
// place; the caller sets the full member list. Returns the slot, or -1 when
// both slots are in use or the block size does not fit.
int NelMetaAddEntry(NelMetaBytes image, uint32_t diskId, const NelMetaEntryFields& fields);

// Removes the entry of a slot: clears its mask bit and lowers the count.
// When it was the last entry, the whole image is zeroed and true returned
// (the caller then marks the disk for first-sector clearing).
bool NelMetaRemoveEntry(NelMetaBytes image, unsigned slot);

// Slots (bit k for slot k) whose 256-byte entries differ between the
// working and the last-written image.
unsigned NelMetaChangedEntries(NelMetaConstBytes working, NelMetaConstBytes lastWritten);
bool NelMetaImagesDiffer(NelMetaConstBytes working, NelMetaConstBytes lastWritten);

// The disk id: the 32-bit sum of the 32-bit words of the serial number (20
// bytes at 8), the firmware revision (8 bytes at 40) and the model name (40
// bytes at 56) of the identify reply, each 16-bit word with its two bytes
// swapped.
uint32_t NelMetaDiskId(std::span<const uint8_t, kNelIdentifySize> identify);

// ---------------------------------------------------------------------------
// The record in which an image travels to the driver (3084 bytes):
//   +0 u32 3084, +4 u8 controller packet id, +5 u8 0, +6 u16 disk driver id,
//   +8 u8 0, +9 u8 6 (sectors), +10 the image, +3082 u16 0.
// A metadata write carries n records: +0 u8 n, +1 u8 0, +2 the records, and
// one zero byte after them (payload 3084 x n + 3).

inline constexpr size_t kNelMetadataRecordSize = zem::proto::kMetadataRecordSize;
inline constexpr size_t kNelMetaRecordImageOffset = zem::proto::kRecImageAt;
inline constexpr size_t kNelMetaPayloadRecordsOffset = zem::proto::kMetaWriteRecordsAt;
inline constexpr size_t kNelMetaMaxPayloadRecords = 255;

class NelMetadataRecord {
public:
    explicit NelMetadataRecord(std::span<const uint8_t, kNelMetadataRecordSize> bytes) : m_p(bytes.data()) {}
    uint32_t length() const { return zem::proto::getU32(m_p + zem::proto::kRecSize); }
    uint8_t packetId() const { return m_p[zem::proto::kRecPacketId]; }
    uint16_t driverId() const { return zem::proto::getU16(m_p + zem::proto::kRecDiskId); }
    uint8_t sectors() const { return m_p[zem::proto::kRecSectors]; }
    NelMetaConstBytes image() const { return NelMetaConstBytes(m_p + kNelMetaRecordImageOffset, kNelMetaImageSize); }

private:
    const uint8_t* m_p;
};

void NelMetaBuildRecord(std::span<uint8_t, kNelMetadataRecordSize> out, uint8_t packetId, uint16_t driverId,
                        NelMetaConstBytes image);
// Checks the fixed fields of a record.
NelMetaError NelMetaCheckRecord(std::span<const uint8_t, kNelMetadataRecordSize> record);

constexpr size_t NelMetaPayloadSize(size_t records)
{
    return zem::proto::lenWriteMetadata(static_cast<uint32_t>(records));
}
// Starts a payload of n records (zeroes it and writes the count); false when
// the buffer is not exactly NelMetaPayloadSize(n) or n is 0 or above 255.
bool NelMetaStartPayload(std::span<uint8_t> payload, size_t records);
// Record i of a payload; an empty span when i is outside it.
std::span<uint8_t> NelMetaPayloadRecord(std::span<uint8_t> payload, size_t index);
std::span<const uint8_t> NelMetaPayloadRecord(std::span<const uint8_t> payload, size_t index);
// Checks a received payload: length, count, the fixed bytes and every
// record. On success *records receives the count.
NelMetaError NelMetaCheckPayload(std::span<const uint8_t> payload, size_t* records);
