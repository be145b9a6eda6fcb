/*
 * Converts, validates, edits and packs the RAID metadata image of a disk. On the way in,
 * NelMetaPrepare brings the bytes to the version 3 form and settles which slots count, and
 * NelMetaCheck then tests that form against the disk's capacity. On the way out, entries are added
 * or removed in a working image, NelMetaSeal recomputes the checksums, and the image is copied
 * into a record of a write payload. Editing and preparing leave the checksums as they were, so
 * sealing has to follow the last change and come before the copy.
 */
#include "NelMetaImage.h"

#include <bit>
#include <limits>

// These asserts tie the literal offsets and lengths used below to the shared protocol constants.
// For instance 10 + 3072 + 2 = 3084: the image and the closing u16 fill the record exactly.
static_assert(kNelMetaImageSize == 3072 && kNelMetaImageSectors == 6 && kNelIdentifySize == 224);
static_assert(kNelMetadataRecordSize == 3084 && kNelMetaRecordImageOffset == 10);
static_assert(kNelMetaRecordImageOffset + kNelMetaImageSize + 2 == kNelMetadataRecordSize);
static_assert(NelMetaPayloadSize(2) == 2 * 3084 + 3 && kNelMetaPayloadRecordsOffset == 2);

namespace {

using EntryBytes = std::span<const uint8_t, kNelMetaEntrySize>;

// An empty or all-zero range gives 0, so a zeroed block agrees with a zero checksum byte.
uint8_t xorRange(const uint8_t* p, size_t n)
{
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}

// The order matters: the member-list checksum is stored at byte 113, inside the range that the
// entry checksum covers. Stored the other way round, it would invalidate the entry checksum.
void sealEntry(NelMetaEntry e)
{
    e.setMemberListChecksum(NelMetaMemberListChecksum(e.bytes()));
    e.setChecksum(NelMetaEntryChecksum(e.bytes()));
}

// Clamps at 0 so that the unsigned subtraction cannot wrap on a tiny disk. With 20 sectors the
// usable end is 0, and a region of any size is refused.
uint64_t usableEnd(uint64_t capacity)
{
    return capacity > kNelMetaReservedSectors ? capacity - kNelMetaReservedSectors : 0;
}

// Accepts 8, 16, 32, 64, 128 and 256 sectors. A stored byte of 0 arrives here as 256 and passes,
// while kNelMetaBlockUnstorable arrives as 255 and fails.
bool validBlock(unsigned sectors)
{
    return sectors >= 8 && sectors <= 256 && std::has_single_bit(sectors);
}

// Bounds of one entry in use.
NelMetaError checkEntry(NelMetaConstEntry e, unsigned slot, uint64_t usable)
{
    // The entry must name the slot it was found in, so an entry copied into the other slot is
    // refused.
    if (e.slotNumber() != slot)
        return NelMetaError::EntrySlot;
    const uint64_t first = e.firstSector();
    const uint64_t size = e.size();
    if (size == 0)
        return NelMetaError::RegionEmpty;
    // The first half proves that first + size does not overflow, and short-circuiting keeps the
    // addition from running otherwise. The later sums, including those of the overlap test in
    // NelMetaCheck, depend on this.
    if (first > std::numeric_limits<uint64_t>::max() - size || e.endSector() != first + size)
        return NelMetaError::RegionEnd;
    // The region's end is exclusive, so a region may end exactly at the usable end.
    if (first + size > usable)
        return NelMetaError::RegionBeyondDisk;
    if (e.replacePosition() > usable)
        return NelMetaError::ReplacementPosition;

    const uint8_t type = e.raidType();
    // Member count, position and block size stay untested for such a type, so they must not be
    // used as bounds when the type builds no array.
    if (!NelMetaIsArrayType(type))
        return NelMetaError::Ok;  // builds a virtual device but no array
    // The count is settled before the position, because the position only has meaning relative to
    // a count in range.
    const uint8_t count = e.memberCount();
    if (count == 0 || count > kNelMetaMaxMembers || (type == NEL_RAID_RAID01 && (count & 1) != 0))
        return NelMetaError::MemberCount;
    const int place = NelMetaMemberPlace(type, count, e.position());
    if (place < 0)
        return NelMetaError::MemberPosition;
    // Mirror and span entries store 0 for "none", which reads back as 256 sectors, so the block
    // size is tested for striped types alone.
    if (NelMetaIsStriped(type) && !validBlock(e.blockSectors()))
        return NelMetaError::BlockSize;
    if (type == NEL_RAID_SPAN) {
        // Span members differ in size; only the first one's region is the
        // migration's total.
        if (place == 0 && e.migrationPosition() > size)
            return NelMetaError::MigrationPosition;
        // A span returns before the member size and synchronisation position are looked at.
        return NelMetaError::Ok;
    }
    // The member size is bounded by the region first; the synchronisation position is then bounded
    // by the member size, and so by the region too. Equality is allowed in both cases, so a
    // position may stand at the very end.
    const uint64_t memberSize = e.memberSize();
    if (memberSize == 0 || memberSize > size)
        return NelMetaError::MemberSize;
    if (e.syncPosition() > memberSize)
        return NelMetaError::SyncPosition;
    if (e.migrationPosition() > size)
        return NelMetaError::MigrationPosition;
    return NelMetaError::Ok;
}

// Swaps the two bytes of each 16-bit word and adds the little-endian 32-bit values, wrapping
// modulo 2^32. Bytes 1, 2, 3, 4 become 2, 1, 4, 3 and add 0x03040102. A tail shorter than four
// bytes is not counted.
uint32_t sumSwappedWords(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const uint8_t swapped[4] = {p[i + 1], p[i], p[i + 3], p[i + 2]};
        sum += zem::proto::getU32(swapped);
    }
    return sum;
}

}  // namespace

// Returns string literals, so the caller never frees the text. The switch has no default; a value
// outside the enumeration falls through to "unknown".
const char* NelMetaErrorText(NelMetaError error)
{
    switch (error) {
    case NelMetaError::Ok: return "ok";
    case NelMetaError::MaskOutOfRange: return "entry mask names slots beyond 0 and 1";
    case NelMetaError::TooManyEntries: return "more than two entries";
    case NelMetaError::CountMismatch: return "entry count differs from the entry mask";
    case NelMetaError::EntrySlot: return "entry names another slot";
    case NelMetaError::RegionEmpty: return "region of size 0";
    case NelMetaError::RegionEnd: return "region end is not first sector plus size";
    case NelMetaError::RegionBeyondDisk: return "region reaches beyond the usable disk";
    case NelMetaError::RegionsOverlap: return "regions overlap";
    case NelMetaError::MemberCount: return "member count out of range";
    case NelMetaError::MemberPosition: return "member position out of range";
    case NelMetaError::BlockSize: return "invalid stripe block size";
    case NelMetaError::MemberSize: return "member size 0 or larger than the region";
    case NelMetaError::SyncPosition: return "synchronisation position beyond the member";
    case NelMetaError::MigrationPosition: return "migration position beyond the region";
    case NelMetaError::ReplacementPosition: return "replacement position beyond the disk";
    case NelMetaError::RecordLength: return "metadata record of wrong length";
    case NelMetaError::RecordField: return "metadata record with a wrong fixed field";
    case NelMetaError::PayloadCount: return "metadata write without records";
    case NelMetaError::BadRequest: return "array request not possible";
    case NelMetaError::NoRoom: return "no room for the array on the disks";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------
// Checksums.

uint8_t NelMetaHeaderChecksum(NelMetaConstBytes image)
{
    // Covers 511 bytes and stops before the checksum byte itself, so the result is the same before
    // and after the checksum is stored.
    return xorRange(image.data() + kNelMetaHeaderOffset, kNelMetaHeaderChecksumOffset - kNelMetaHeaderOffset);
}

uint8_t NelMetaMemberListChecksum(EntryBytes entry)
{
    // Eight member ids of four bytes each, starting where setMemberId writes them. Unused ids take
    // part too.
    return xorRange(entry.data() + 212, 32);
}

uint8_t NelMetaEntryChecksum(EntryBytes entry)
{
    return xorRange(entry.data(), kNelMetaEntrySize - 1);
}

// Entries are sealed by their mask bit, not by their entry state, so the mask has to be final
// before this call. A slot outside the mask keeps whatever bytes and checksums it has.
void NelMetaSeal(NelMetaBytes bytes)
{
    NelMetaImage img(bytes);
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot)
        if (img.slotInUse(slot))
            sealEntry(img.entry(slot));
    img.setHeaderChecksum(NelMetaHeaderChecksum(bytes));
}

// Slots that are not in use keep their default of true and therefore never spoil the result.
bool NelMetaIntegrity::allGood() const
{
    bool good = headerMagic && headerChecksum;
    for (unsigned k = 0; k < kNelMetaEntrySlots; ++k)
        good = good && entryMagic[k] && memberListChecksum[k] && entryChecksum[k];
    return good;
}

// Meant for the bytes as they were read: NelMetaPrepare may change mask and count without
// resealing, after which the header checksum can disagree although the disk's copy was consistent.
NelMetaIntegrity NelMetaVerify(NelMetaConstBytes bytes)
{
    NelMetaIntegrity r;
    NelMetaConstImage img(bytes);
    r.headerMagic = img.headerMagic() == kNelMetaHeaderMagic;
    r.headerChecksum = img.headerChecksum() == NelMetaHeaderChecksum(bytes);
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        if (!img.slotInUse(slot))
            continue;
        const NelMetaConstEntry e = img.entry(slot);
        r.entryMagic[slot] = e.magic() == kNelMetaEntryMagic;
        r.memberListChecksum[slot] = e.memberListChecksum() == NelMetaMemberListChecksum(e.bytes());
        r.entryChecksum[slot] = e.checksum() == NelMetaEntryChecksum(e.bytes());
    }
    return r;
}

// ---------------------------------------------------------------------------
// Reading.

NelMetaError NelMetaConvert(NelMetaBytes bytes)
{
    NelMetaImage img(bytes);
    // The old configuration begins at 0xA03, beyond the range cleared below, so it survives the
    // conversion in the image as well as in these locals.
    const uint16_t attr = img.oldAttributes();
    const uint8_t attrByte = static_cast<uint8_t>(attr);
    const uint8_t countByte = img.oldCountByte();
    const uint64_t region = img.oldRegionSize();
    const uint32_t diskId = img.oldDiskId();
    uint32_t ids[kNelMetaMaxMembers];
    for (unsigned i = 0; i < kNelMetaMaxMembers; ++i)
        ids[i] = img.oldMemberId(i);
    const uint8_t flagsByte = img.oldFlagsByte();
    const bool migrating = img.oldMigrationFlag() != 0;
    const uint64_t migrationPosition = img.oldMigrationPosition();
    const uint8_t option = img.oldLayoutOption();

    // Entries and header are rebuilt from the old configuration alone.
    std::fill(bytes.begin(), bytes.begin() + kNelMetaSignatureOffset, uint8_t{0});

    img.setHeaderMagic(kNelMetaHeaderMagic);
    img.setHeaderVersion(kNelMetaVersion);
    // Count and mask claim slot 0 even when the old configuration is not in use. The entry state
    // then lacks its in-use bit, and NelMetaPrepare drops the slot again.
    img.setEntryCount(1);
    img.setEntryMask(1);
    img.setDiskId(diskId);
    img.setOrigin(kNelMetaOriginConverted);
    // Once written back, the image is a version 3 image: the checkpoints
    // that its entry then carries count at the next scan, instead of the
    // old fields converting it again from where it stood.
    img.setSignatureVersion(kNelMetaVersion);

    NelMetaEntry e = img.entry(0);
    e.setMagic(kNelMetaEntryMagic);
    e.setSlotNumber(0);
    e.setVdId(diskId);
    e.setFirstSector(0);
    // The old layout gives only a size, so the region starts at sector 0 and its end equals its
    // size.
    e.setEndSector(region);
    e.setSize(region);
    const bool inUse = (attrByte & 1) != 0;
    const uint16_t used = inUse ? static_cast<uint16_t>(NelMetaBits::EntryInUse | NelMetaBits::EntryConverted) : 0;
    e.setEntryState(used);

    // Bits 3 to 6 hold the type and bit 0 the in-use mark: an attribute byte of 0x29 means in use
    // with type 5.
    const uint8_t type = (attrByte >> 3) & 0x0F;
    e.setRaidType(type);
    // Three bits hold the count in a form that depends on the type: a mirror stores it less two, a
    // RAID 0+1 stores the members of one half. A stored 2 thus means 4 members in both cases.
    // Results above 8, such as 7 + 2 = 9, are kept here and refused later by checkEntry.
    unsigned count = countByte & 7u;
    if (type == NEL_RAID_MIRROR)
        count += 2;
    else if (type == NEL_RAID_RAID01)
        count *= 2;
    e.setMemberCount(static_cast<uint8_t>(count));

    uint16_t arrayState = used;  // bits 0 and 3, as the entry state
    if (flagsByte & 1)
        arrayState |= NelMetaBits::ArrayOldFlag8;
    if (countByte & 0x08)
        arrayState |= NelMetaBits::ArrayOldFlag10;

    uint8_t position = 0;
    bool source = false;
    // The position starts at bit 10, but its width depends on the type, and with it the place of
    // the source bit. For a RAID 0+1, high bits of 0x2400 give position 1 plus the mirror-half bit
    // 13, stored as 0x81; the source bit 14 is clear.
    switch (type) {
    case NEL_RAID_MIRROR:
        position = (attr >> 10) & 3;
        source = (attr >> 12) & 1;
        break;
    case NEL_RAID_RAID5:
        position = (attr >> 10) & 7;
        source = (attr >> 13) & 1;
        break;
    case NEL_RAID_RAID01:
        position = static_cast<uint8_t>(((attr >> 10) & 7) | (((attr >> 13) & 1) ? NelMetaBits::PositionMirrorHalf : 0));
        source = (attr >> 14) & 1;
        break;
    default:
        position = (attr >> 10) & 7;
        break;
    }
    e.setPosition(position);
    e.setSourceMark(source ? 1 : 0);

    NelMetaError result = NelMetaError::Ok;
    if (NelMetaIsStriped(type)) {
        // The high nibble counts powers of two from 8 sectors. Nibble 4 gives 128 sectors, and
        // nibble 5 gives 256, which setBlockSectors stores as 0. Nibble 6 would need 512, more
        // than the byte can express.
        const unsigned exponent = (countByte >> 4) + 3u;
        if (exponent <= 8) {
            e.setBlockSectors(1u << exponent);
        } else {
            e.setBlockByte(kNelMetaBlockUnstorable);
            // The conversion carries on after this error, so the rest of the entry is still filled
            // in and sealed.
            result = NelMetaError::BlockSize;
        }
    }
    if (type == NEL_RAID_RAID5)
        e.setLayoutOption(option);
    // Without the flag, the migration position and phase stay 0 from the clearing above, whatever
    // the old position field holds.
    if (migrating) {
        arrayState |= NelMetaBits::ArrayMigrating | NelMetaBits::ArrayMigrationPending;
        e.setPhaseByte(0x0D);
        e.setMigrationPosition(migrationPosition);
    }
    e.setArrayState(arrayState);
    // The old layout has one size for both, so a converted member takes up its whole region.
    e.setMemberSize(region);
    for (unsigned i = 0; i < kNelMetaMaxMembers; ++i)
        e.setMemberId(i, ids[i]);

    // Sealing comes last because the checksums cover the fields set above.
    NelMetaSeal(bytes);
    return result;
}

// Works in place. Without a signature the bytes stay untouched and the default state, no metadata,
// is returned.
NelMetaReadState NelMetaPrepare(NelMetaBytes bytes)
{
    NelMetaReadState state;
    NelMetaImage img(bytes);
    if (!img.hasSignature())
        return state;
    // Conversion must come before mask and count are read, since it rewrites both.
    if (img.signatureVersion() < kNelMetaVersion) {
        state.converted = true;
        state.conversion = NelMetaConvert(bytes);
    }
    uint32_t mask = img.entryMask();
    uint8_t count = img.entryCount();
    // Looks at slots 0 and 1 alone. Higher mask bits are left standing so that NelMetaCheck can
    // report them.
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        if (((mask >> slot) & 1u) != 0 && !img.entry(slot).inUse()) {
            mask &= ~(1u << slot);
            // The guard keeps a count that is already 0 from wrapping to 255. With mask 3, count 2
            // and slot 1 not in use, the result is mask 1 and count 1.
            if (count > 0)
                --count;
        }
    }
    img.setEntryMask(mask);
    img.setEntryCount(count);
    state.hasMetadata = count != 0 && mask != 0;
    return state;
}

NelMetaError NelMetaCheck(NelMetaConstBytes bytes, uint64_t capacity, NelMetaFinding* finding)
{
    auto fail = [finding](NelMetaError error, int slot) {
        if (finding)
            *finding = NelMetaFinding{error, slot};
        return error;
    };
    // Cleared first, so that the early Ok returns do not leave an older finding with the caller.
    if (finding)
        *finding = NelMetaFinding{};

    NelMetaConstImage img(bytes);
    if (!img.hasSignature())
        return NelMetaError::Ok;
    const uint32_t mask = img.entryMask();
    const unsigned count = img.entryCount();
    // Either value being 0 means a free disk, even if the other is not 0, so this test precedes
    // the ones on range and agreement.
    if (count == 0 || mask == 0)
        return NelMetaError::Ok;
    if (count > kNelMetaEntrySlots)
        return fail(NelMetaError::TooManyEntries, -1);
    if ((mask & ~3u) != 0)
        return fail(NelMetaError::MaskOutOfRange, -1);
    // With the range tests passed, this leaves three combinations: mask 1 or 2 with count 1, and
    // mask 3 with count 2.
    if (count != static_cast<unsigned>(std::popcount(mask)))
        return fail(NelMetaError::CountMismatch, -1);

    const uint64_t usable = usableEnd(capacity);
    if (img.replacePosition() > usable)
        return fail(NelMetaError::ReplacementPosition, -1);
    // Stops at the first entry with a fault, so the finding names the lowest faulty slot.
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        if (!img.slotInUse(slot))
            continue;
        const NelMetaError e = checkEntry(img.entry(slot), slot, usable);
        if (e != NelMetaError::Ok)
            return fail(e, static_cast<int>(slot));
    }
    if (mask == 3) {
        const NelMetaConstEntry a = img.entry(0);
        const NelMetaConstEntry b = img.entry(1);
        // Both regions are half-open, so touching ones do not overlap: 0..100 and 100..200 pass,
        // because 100 < 100 is false. The sums cannot wrap, as checkEntry has accepted both
        // entries by now. An overlap is reported against slot 1.
        if (a.firstSector() < b.firstSector() + b.size() && b.firstSector() < a.firstSector() + a.size())
            return fail(NelMetaError::RegionsOverlap, 1);
    }
    return NelMetaError::Ok;
}

// The caller's image stays as it is because conversion and slot dropping happen in a local copy.
// The result of NelMetaCheck is not used, since the finding carries the same error.
NelMetaVerdict NelMetaInspect(NelMetaConstBytes bytes, uint64_t capacity)
{
    uint8_t copy[kNelMetaImageSize];
    std::memcpy(copy, bytes.data(), kNelMetaImageSize);
    NelMetaVerdict v;
    v.state = NelMetaPrepare(copy);
    NelMetaCheck(copy, capacity, &v.finding);
    return v;
}

// With 4 members in a RAID 0+1, positions 0, 1, 0x80 and 0x81 give places 0, 1, 2 and 3; position
// 2 gives -1 because each half has two members. For other types bit 7 has no special meaning, so
// 0x80 is simply too large.
int NelMetaMemberPlace(uint8_t raidType, uint8_t memberCount, uint8_t position)
{
    if (memberCount == 0 || memberCount > kNelMetaMaxMembers)
        return -1;
    if (raidType == NEL_RAID_RAID01) {
        if ((memberCount & 1) != 0)
            return -1;
        const unsigned half = memberCount / 2u;
        const unsigned low = position & 0x7Fu;
        if (low >= half)
            return -1;
        return static_cast<int>(low + ((position & NelMetaBits::PositionMirrorHalf) ? half : 0u));
    }
    return position < memberCount ? position : -1;
}

// Does not test the place, so the caller has to pass one below the member count. For a RAID 0+1 of
// 6 members, place 4 lies in the second half as number 1 and becomes 0x81.
uint8_t NelMetaPositionOfPlace(uint8_t raidType, uint8_t memberCount, unsigned place)
{
    if (raidType == NEL_RAID_RAID01) {
        const unsigned half = memberCount / 2u;
        if (place >= half)
            return static_cast<uint8_t>(((place - half) & 0x7Fu) | NelMetaBits::PositionMirrorHalf);
    }
    return static_cast<uint8_t>(place);
}

// ---------------------------------------------------------------------------
// Editing.

void NelMetaInitImage(NelMetaBytes bytes, uint32_t diskId)
{
    // Clearing everything leaves count and mask at 0 and drops any older configuration in the
    // signature sector. The header checksum stays 0 until NelMetaSeal runs.
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    NelMetaImage img(bytes);
    img.setSignature(kNelMetaSignature);
    img.setSignatureVersion(kNelMetaVersion);
    img.setHeaderMagic(kNelMetaHeaderMagic);
    img.setHeaderVersion(kNelMetaVersion);
    img.setDiskId(diskId);
    img.setOrigin(kNelMetaOriginCurrent);
}

// Judges by the mask alone. A slot whose mask bit is set but whose entry is not in use still
// counts as taken until NelMetaPrepare has dropped it.
int NelMetaAllocSlot(NelMetaConstBytes bytes)
{
    NelMetaConstImage img(bytes);
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot)
        if (!img.slotInUse(slot))
            return static_cast<int>(slot);
    return -1;
}

int NelMetaAddEntry(NelMetaBytes bytes, uint32_t diskId, const NelMetaEntryFields& fields)
{
    // Tested before anything is written, so a refused request leaves the image unchanged.
    if (fields.blockSectors > 256)
        return -1;
    NelMetaImage img(bytes);
    // Only an image without metadata takes the diskId argument. One that already holds an entry
    // keeps its own disk id, and the new entry's id is derived from that.
    if (!img.hasSignature() || img.entryCount() == 0 || (img.entryMask() & 3u) == 0)
        NelMetaInitImage(bytes, diskId);
    const int slot = NelMetaAllocSlot(bytes);
    if (slot < 0)
        return -1;

    NelMetaEntry e = img.entry(static_cast<unsigned>(slot));
    // NelMetaRemoveEntry leaves the old entry bytes in place, so they are cleared here before the
    // slot is used again.
    std::fill(e.bytes().begin(), e.bytes().end(), uint8_t{0});
    // With disk id 1000, slot 1 gets id 1001, or 1002 for a spare.
    const uint32_t vdId = img.diskId() + static_cast<uint32_t>(slot) + (fields.spareId ? 1u : 0u);
    e.setMagic(kNelMetaEntryMagic);
    e.setSlotNumber(static_cast<uint8_t>(slot));
    e.setVdId(vdId);
    e.setFirstSector(fields.firstSector);
    // Region and member values are stored as given; NelMetaCheck is the function that tests them
    // against the disk.
    e.setEndSector(fields.firstSector + fields.size);
    e.setSize(fields.size);
    e.setEntryState(NelMetaBits::EntryInUse);
    e.setArrayState(static_cast<uint16_t>(NelMetaBits::ArrayInUse | (fields.arrayName.empty() ? 0 : NelMetaBits::ArrayNamed)));
    e.setRaidType(fields.raidType);
    e.setMemberCount(fields.memberCount);
    e.setPosition(fields.position);
    e.setBlockSectors(fields.blockSectors);
    e.setLayoutOption(fields.layoutOption);
    e.setMemberSize(fields.memberSize);
    e.setVdName(fields.vdName);
    e.setArrayName(fields.arrayName);
    const int place = NelMetaMemberPlace(fields.raidType, fields.memberCount, fields.position);
    // A position that does not fit the member count gives no place, and the entry then starts with
    // no member id at all.
    if (place >= 0)
        e.setMemberId(static_cast<unsigned>(place), vdId);

    // Count and mask are changed last, once the entry is complete. The checksums still await
    // NelMetaSeal.
    img.setEntryMask(img.entryMask() | (1u << slot));
    img.setEntryCount(static_cast<uint8_t>(img.entryCount() + 1));
    return slot;
}

bool NelMetaRemoveEntry(NelMetaBytes bytes, unsigned slot)
{
    NelMetaImage img(bytes);
    // False is returned here as well as after removing one of two entries, so it does not tell
    // whether anything was removed. The test also limits the slot to 0 or 1 for the shift below.
    if (!img.slotInUse(slot))
        return false;
    const uint32_t mask = img.entryMask() & ~(1u << slot);
    const uint8_t count = img.entryCount() > 0 ? static_cast<uint8_t>(img.entryCount() - 1) : 0;
    // Either value reaching 0 is enough. The clearing takes the signature too, so the disk then
    // reads as one without metadata.
    if (count == 0 || (mask & 3u) == 0) {
        std::fill(bytes.begin(), bytes.end(), uint8_t{0});
        return true;
    }
    // The removed entry's own bytes stay, so NelMetaChangedEntries need not show the removal;
    // NelMetaImagesDiffer sees it through the header.
    img.setEntryMask(mask);
    img.setEntryCount(count);
    return false;
}

// Compares raw bytes without regard to the mask, so a slot that is not in use can be reported, and
// a difference in the checksum bytes counts as well.
unsigned NelMetaChangedEntries(NelMetaConstBytes working, NelMetaConstBytes lastWritten)
{
    unsigned changed = 0;
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        const NelMetaConstEntry a = NelMetaConstImage(working).entry(slot);
        const NelMetaConstEntry b = NelMetaConstImage(lastWritten).entry(slot);
        if (std::memcmp(a.bytes().data(), b.bytes().data(), kNelMetaEntrySize) != 0)
            changed |= 1u << slot;
    }
    return changed;
}

bool NelMetaImagesDiffer(NelMetaConstBytes working, NelMetaConstBytes lastWritten)
{
    return std::memcmp(working.data(), lastWritten.data(), kNelMetaImageSize) != 0;
}

uint32_t NelMetaDiskId(std::span<const uint8_t, kNelIdentifySize> identify)
{
    using namespace zem::proto;
    const uint8_t* p = identify.data();
    // The three sums are added with the same 32-bit wrap-around. With 20, 8 and 40 bytes, 17 words
    // take part.
    return sumSwappedWords(p + kIdSerial, kIdSerialIdBytes) + sumSwappedWords(p + kIdFirmware, kIdFirmwareIdBytes) +
           sumSwappedWords(p + kIdModel, kIdModelIdBytes);
}

// ---------------------------------------------------------------------------
// Records.

void NelMetaBuildRecord(std::span<uint8_t, kNelMetadataRecordSize> out, uint8_t packetId, uint16_t driverId,
                        NelMetaConstBytes image)
{
    using namespace zem::proto;
    uint8_t* p = out.data();
    // Supplies the zero bytes at 5 and 8 and the closing u16, which NelMetaCheckRecord insists on.
    std::memset(p, 0, kNelMetadataRecordSize);
    putU32(p + kRecSize, static_cast<uint32_t>(kNelMetadataRecordSize));
    p[kRecPacketId] = packetId;
    putU16(p + kRecDiskId, driverId);
    p[kRecSectors] = kNelMetaImageSectors;
    // The image is copied as it stands, so it has to be sealed beforehand.
    std::memcpy(p + kRecImageAt, image.data(), kNelMetaImageSize);
}

// Tests the framing alone: the packet id, the driver id and the image itself are not judged here.
NelMetaError NelMetaCheckRecord(std::span<const uint8_t, kNelMetadataRecordSize> record)
{
    using namespace zem::proto;
    const uint8_t* p = record.data();
    if (getU32(p + kRecSize) != kNelMetadataRecordSize)
        return NelMetaError::RecordLength;
    // Bytes 5 and 8 and the closing u16 are zero.
    if (p[5] != 0 || p[8] != 0 || p[kRecSectors] != kNelMetaImageSectors ||
        getU16(p + kRecImageAt + kNelMetaImageSize) != 0)
        return NelMetaError::RecordField;
    return NelMetaError::Ok;
}

namespace {

// One body for the writable and the read-only overload. The length test comes first because the
// subtraction of 3 below would wrap on a shorter payload.
template <class B>
std::span<B> payloadRecord(std::span<B> payload, size_t index)
{
    if (payload.size() < NelMetaPayloadSize(1))
        return {};
    // The record count is derived from the length, not from the count byte. A payload of 6171
    // bytes gives (6171 - 3) / 3084 = 2 records; 6172 also divides to 2 but fails the exact
    // comparison.
    const size_t records = (payload.size() - 3) / kNelMetadataRecordSize;
    if (payload.size() != NelMetaPayloadSize(records) || index >= records)
        return {};
    // Record 1 starts at 2 + 3084 = 3086.
    return payload.subspan(kNelMetaPayloadRecordsOffset + kNelMetadataRecordSize * index, kNelMetadataRecordSize);
}

}  // namespace

bool NelMetaStartPayload(std::span<uint8_t> payload, size_t records)
{
    // The count travels in a single byte, hence the upper limit. On failure the buffer is not
    // touched.
    if (records == 0 || records > kNelMetaMaxPayloadRecords || payload.size() != NelMetaPayloadSize(records))
        return false;
    // Also sets the second byte and the closing byte, which NelMetaCheckPayload expects to be 0.
    std::fill(payload.begin(), payload.end(), uint8_t{0});
    payload[zem::proto::kMetaWriteCount] = static_cast<uint8_t>(records);
    return true;
}

std::span<uint8_t> NelMetaPayloadRecord(std::span<uint8_t> payload, size_t index)
{
    return payloadRecord(payload, index);
}

std::span<const uint8_t> NelMetaPayloadRecord(std::span<const uint8_t> payload, size_t index)
{
    return payloadRecord(payload, index);
}

NelMetaError NelMetaCheckPayload(std::span<const uint8_t> payload, size_t* records)
{
    // Ensures that the count byte and the fixed bytes can be read at all.
    if (payload.size() < 3)
        return NelMetaError::RecordLength;
    const size_t n = payload[zem::proto::kMetaWriteCount];
    if (n == 0)
        return NelMetaError::PayloadCount;
    // An exact match guarantees that each index below n yields a full record, which the fixed-size
    // first() in the loop requires.
    if (payload.size() != NelMetaPayloadSize(n))
        return NelMetaError::RecordLength;
    if (payload[1] != 0 || payload[payload.size() - 1] != 0)
        return NelMetaError::RecordField;
    for (size_t i = 0; i < n; ++i) {
        const std::span<const uint8_t> r = NelMetaPayloadRecord(payload, i);
        const NelMetaError e = NelMetaCheckRecord(r.first<kNelMetadataRecordSize>());
        if (e != NelMetaError::Ok)
            return e;
    }
    // The pointer may be null, and on an error the caller's value is left alone.
    if (records)
        *records = n;
    return NelMetaError::Ok;
}
