// Layout of the image, its views, checksums and the editing functions.
#include "meta_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// One field under test. The accessors go through the views, while offset and size describe the raw
// bytes, so a setter and getter that share the same wrong offset still fail.
struct FieldCase {
    const char* name;
    size_t offset;  // in the image
    size_t size;
    // Takes the view by value and still changes the caller's image, since a view only refers to
    // the bytes. The value is cut to the width of the field.
    std::function<void(NelMetaImage, uint64_t)> set;
    // Widens the field to 64 bits, so that one comparison serves all sizes.
    std::function<uint64_t(NelMetaConstImage)> get;
};

// Every field of the header, the signature sector and entry slot 1 (at
// 0x600), with the offsets of the layout table. Writing a field must put its
// value there, little-endian, and touch no other byte.
std::vector<FieldCase> fieldCases()
{
    const size_t e = entryOffset(1);
    // The rows capture these two helpers by copy, because the returned functions outlive this call
    // and a reference to a local would dangle.
    auto E = [](NelMetaImage i) { return i.entry(1); };
    auto C = [](NelMetaConstImage i) { return i.entry(1); };
    // Some wide fields start at odd offsets, such as the two bytes at 0xA03, so the accessors
    // can't rely on alignment. For the lists of eight ids the last one is tested as well: id 7
    // lies 28 bytes after id 0.
    return {
        {"signature", 0xA00, 2, [](NelMetaImage i, uint64_t v) { i.setSignature(uint16_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.signature()); }},
        {"signature version", 0xA02, 1, [](NelMetaImage i, uint64_t v) { i.setSignatureVersion(uint8_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.signatureVersion()); }},
        {"header magic", 0x800, 2, [](NelMetaImage i, uint64_t v) { i.setHeaderMagic(uint16_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.headerMagic()); }},
        {"header version", 0x802, 1, [](NelMetaImage i, uint64_t v) { i.setHeaderVersion(uint8_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.headerVersion()); }},
        {"entry count", 0x803, 1, [](NelMetaImage i, uint64_t v) { i.setEntryCount(uint8_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.entryCount()); }},
        {"entry mask", 0x804, 4, [](NelMetaImage i, uint64_t v) { i.setEntryMask(uint32_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.entryMask()); }},
        {"disk id", 0x808, 4, [](NelMetaImage i, uint64_t v) { i.setDiskId(uint32_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.diskId()); }},
        {"header flags", 0x80C, 2, [](NelMetaImage i, uint64_t v) { i.setHeaderFlags(uint16_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.headerFlags()); }},
        {"origin", 0x80E, 2, [](NelMetaImage i, uint64_t v) { i.setOrigin(uint16_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.origin()); }},
        {"header replacement position", 0x810, 8, [](NelMetaImage i, uint64_t v) { i.setReplacePosition(v); }, [](NelMetaConstImage i) { return i.replacePosition(); }},
        {"header checksum", 0x9FF, 1, [](NelMetaImage i, uint64_t v) { i.setHeaderChecksum(uint8_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.headerChecksum()); }},
        {"old attributes", 0xA03, 2, [](NelMetaImage i, uint64_t v) { i.setOldAttributes(uint16_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.oldAttributes()); }},
        {"old count byte", 0xA05, 1, [](NelMetaImage i, uint64_t v) { i.setOldCountByte(uint8_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.oldCountByte()); }},
        {"old region size", 0xA06, 8, [](NelMetaImage i, uint64_t v) { i.setOldRegionSize(v); }, [](NelMetaConstImage i) { return i.oldRegionSize(); }},
        {"old disk id", 0xA0E, 4, [](NelMetaImage i, uint64_t v) { i.setOldDiskId(uint32_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.oldDiskId()); }},
        {"old member id 7", 0xA12 + 28, 4, [](NelMetaImage i, uint64_t v) { i.setOldMemberId(7, uint32_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.oldMemberId(7)); }},
        {"old flags byte", 0xA3E, 1, [](NelMetaImage i, uint64_t v) { i.setOldFlagsByte(uint8_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.oldFlagsByte()); }},
        {"old migration flag", 0xA3F, 1, [](NelMetaImage i, uint64_t v) { i.setOldMigrationFlag(uint8_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.oldMigrationFlag()); }},
        {"old migration position", 0xA40, 8, [](NelMetaImage i, uint64_t v) { i.setOldMigrationPosition(v); }, [](NelMetaConstImage i) { return i.oldMigrationPosition(); }},
        {"old layout option", 0xA48, 1, [](NelMetaImage i, uint64_t v) { i.setOldLayoutOption(uint8_t(v)); }, [](NelMetaConstImage i) { return uint64_t(i.oldLayoutOption()); }},
        {"entry magic", e + 0, 2, [E](NelMetaImage i, uint64_t v) { E(i).setMagic(uint16_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).magic()); }},
        {"entry slot", e + 2, 1, [E](NelMetaImage i, uint64_t v) { E(i).setSlotNumber(uint8_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).slotNumber()); }},
        {"vd id", e + 4, 4, [E](NelMetaImage i, uint64_t v) { E(i).setVdId(uint32_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).vdId()); }},
        {"first sector", e + 8, 8, [E](NelMetaImage i, uint64_t v) { E(i).setFirstSector(v); }, [C](NelMetaConstImage i) { return C(i).firstSector(); }},
        {"end sector", e + 16, 8, [E](NelMetaImage i, uint64_t v) { E(i).setEndSector(v); }, [C](NelMetaConstImage i) { return C(i).endSector(); }},
        {"size", e + 24, 8, [E](NelMetaImage i, uint64_t v) { E(i).setSize(v); }, [C](NelMetaConstImage i) { return C(i).size(); }},
        {"entry state", e + 32, 2, [E](NelMetaImage i, uint64_t v) { E(i).setEntryState(uint16_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).entryState()); }},
        {"stand-alone word", e + 36, 4, [E](NelMetaImage i, uint64_t v) { E(i).setStandalone(uint32_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).standalone()); }},
        {"word 40", e + 40, 4, [E](NelMetaImage i, uint64_t v) { E(i).setWord40(uint32_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).word40()); }},
        {"source mark", e + 44, 4, [E](NelMetaImage i, uint64_t v) { E(i).setSourceMark(uint32_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).sourceMark()); }},
        {"second mark", e + 48, 4, [E](NelMetaImage i, uint64_t v) { E(i).setSecondMark(uint32_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).secondMark()); }},
        {"entry replacement position", e + 76, 8, [E](NelMetaImage i, uint64_t v) { E(i).setReplacePosition(v); }, [C](NelMetaConstImage i) { return C(i).replacePosition(); }},
        {"raid type", e + 100, 1, [E](NelMetaImage i, uint64_t v) { E(i).setRaidType(uint8_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).raidType()); }},
        {"member count", e + 101, 1, [E](NelMetaImage i, uint64_t v) { E(i).setMemberCount(uint8_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).memberCount()); }},
        {"array state", e + 104, 2, [E](NelMetaImage i, uint64_t v) { E(i).setArrayState(uint16_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).arrayState()); }},
        {"block byte", e + 108, 1, [E](NelMetaImage i, uint64_t v) { E(i).setBlockByte(uint8_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).blockByte()); }},
        {"layout option", e + 109, 1, [E](NelMetaImage i, uint64_t v) { E(i).setLayoutOption(uint8_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).layoutOption()); }},
        {"position", e + 112, 1, [E](NelMetaImage i, uint64_t v) { E(i).setPosition(uint8_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).position()); }},
        {"member list checksum", e + 113, 1, [E](NelMetaImage i, uint64_t v) { E(i).setMemberListChecksum(uint8_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).memberListChecksum()); }},
        {"phase byte", e + 115, 1, [E](NelMetaImage i, uint64_t v) { E(i).setPhaseByte(uint8_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).phaseByte()); }},
        {"migration position", e + 116, 8, [E](NelMetaImage i, uint64_t v) { E(i).setMigrationPosition(v); }, [C](NelMetaConstImage i) { return C(i).migrationPosition(); }},
        {"sync position", e + 172, 8, [E](NelMetaImage i, uint64_t v) { E(i).setSyncPosition(v); }, [C](NelMetaConstImage i) { return C(i).syncPosition(); }},
        {"member size", e + 180, 8, [E](NelMetaImage i, uint64_t v) { E(i).setMemberSize(v); }, [C](NelMetaConstImage i) { return C(i).memberSize(); }},
        {"member id 0", e + 212, 4, [E](NelMetaImage i, uint64_t v) { E(i).setMemberId(0, uint32_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).memberId(0)); }},
        {"member id 7", e + 240, 4, [E](NelMetaImage i, uint64_t v) { E(i).setMemberId(7, uint32_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).memberId(7)); }},
        {"entry checksum", e + 255, 1, [E](NelMetaImage i, uint64_t v) { E(i).setChecksum(uint8_t(v)); }, [C](NelMetaConstImage i) { return uint64_t(C(i).checksum()); }},
    };
}

}  // namespace

TEST(MetaLayout, EveryFieldSitsAtItsOffsetLittleEndian)
{
    // Eight different bytes, none of them zero, so that a swapped, missing or misplaced byte shows
    // up. In little-endian order they lie in memory as 1, 2, 3 and so on.
    const uint64_t value = 0x0807060504030201ull;
    for (const auto& c : fieldCases()) {
        SCOPED_TRACE(c.name);
        // A fresh image for each field, or bytes of the previous row would count as stray writes.
        Image img = zeroImage();
        c.set(NelMetaImage(img), value);
        for (size_t b = 0; b < kNelMetaImageSize; ++b) {
            // Byte n of the field must hold n + 1 and the rest of the image 0. The disk id at
            // 0x808, for instance, becomes 01 02 03 04 and reads back as 0x04030201.
            const uint8_t want = (b >= c.offset && b < c.offset + c.size) ? uint8_t(b - c.offset + 1) : 0;
            ASSERT_EQ(img[b], want) << "byte " << b;
        }
        // A full-width field needs its own branch, because shifting a 64-bit value by 64 is
        // undefined. Two bytes give the mask 0xFFFF.
        const uint64_t mask = c.size == 8 ? ~0ull : ((1ull << (8 * c.size)) - 1);
        EXPECT_EQ(c.get(NelMetaConstImage(img)), value & mask);
    }
}

// Slot k starts at 0x700 - 0x100 * k, so slot 0 is at 0x700 and slot 1 below it at 0x600. A
// different magic per slot shows when two slots overlap or change places.
TEST(MetaLayout, EntrySlotsLieDownwardsFrom0x700)
{
    Image img = zeroImage();
    NelMetaImage v(img);
    for (unsigned k = 0; k < kNelMetaLayoutSlots; ++k)
        v.entry(k).setMagic(uint16_t(0xD400 + k));
    // Reads the raw bytes instead of the view, which could hide a wrong slot order by making the
    // same mistake twice.
    for (unsigned k = 0; k < kNelMetaLayoutSlots; ++k)
        EXPECT_EQ(zem::proto::getU16(img.data() + 0x700 - 0x100 * k), 0xD400 + k);
    // Slot numbers beyond the layout stay inside the image.
    EXPECT_EQ(v.entry(9).bytes().data(), v.entry(1).bytes().data());
}

// The role is a two-bit number in bits 2 and 3 of the header flags, but in bits 7 and 8 of the
// entry state. The phase byte packs four such numbers, with phase 0 in the lowest bits.
TEST(MetaLayout, ReplacementRolesAndPhaseFields)
{
    Image img = zeroImage();
    NelMetaImage v(img);
    v.setHeaderFlags(NelMetaBits::HeaderNoArray);
    v.setRole(NelMetaBits::RoleTarget);
    // Role 2 shifted by two bits is 8, and the flag 1 set before must survive: 8 + 1 = 9.
    EXPECT_EQ(v.headerFlags(), 0x0009);
    EXPECT_EQ(v.role(), 2u);
    NelMetaEntry e = v.entry(0);
    // The in-use bit shares this word with the role and must not leak into it.
    e.setEntryState(NelMetaBits::EntryInUse | (1u << 7));
    EXPECT_EQ(e.role(), 1u);
    e.setPhase(0, 1);
    e.setPhase(1, 1);
    e.setPhase(2, 2);
    // 1 + (1 << 2) + (2 << 4) = 1 + 4 + 32 = 0x25.
    EXPECT_EQ(e.phaseByte(), 0x25);
    // Overwriting a phase has to clear its old bits first. Merely adding the 2 to the 1 already
    // there would give 3 and a byte of 0x2D, not 0x29.
    e.setPhase(1, 2);
    EXPECT_EQ(e.phaseByte(), 0x29);
    EXPECT_EQ(e.phase(2), 2u);
    EXPECT_EQ(e.phase(3), 0u);
}

// The disk's answer comes from the header flags and the entry's from its own state word, so the
// two can differ, as in the second row. An entry builds a virtual disk when it is in use and its
// role isn't target.
TEST(MetaLayout, WhatBuildsNothing)
{
    // The role is compared as a number, not bit by bit: 0x0181 holds role 3, which includes the
    // bit of role 2, and still builds.
    const struct {
        uint16_t headerFlags;
        uint16_t entryState;
        bool diskBuildsNothing;
        bool entryBuildsVd;
    } cases[] = {
        {0x0000, 0x0001, false, true},
        {0x0001, 0x0001, true, true},    // takes part in no array
        {0x0004, 0x0081, false, true},   // replacement source
        {0x0008, 0x0101, true, false},   // replacement target
        {0x000C, 0x0181, false, true},   // pair member without a role
        {0x0000, 0x0000, false, false},  // entry not in use
    };
    for (const auto& c : cases) {
        Image img = zeroImage();
        NelMetaImage v(img);
        v.setHeaderFlags(c.headerFlags);
        v.entry(0).setEntryState(c.entryState);
        EXPECT_EQ(v.buildsNothing(), c.diskBuildsNothing) << c.headerFlags;
        EXPECT_EQ(v.entry(0).buildsVd(), c.entryBuildsVd) << c.entryState;
    }
}

// Reading and writing must agree on the special meaning of 0, and a size the byte can't express
// must be turned down.
TEST(MetaLayout, BlockSizeOf128KiBIsStoredAsZeroAndReadAs256)
{
    Image img = zeroImage();
    NelMetaEntry e = NelMetaImage(img).entry(0);
    EXPECT_EQ(e.blockSectors(), 256u);  // a stored 0 never reads as 0
    ASSERT_TRUE(e.setBlockSectors(256));
    EXPECT_EQ(e.blockByte(), 0);
    EXPECT_EQ(e.blockSectors(), 256u);
    ASSERT_TRUE(e.setBlockSectors(128));
    EXPECT_EQ(e.blockByte(), 128);
    // The low byte of 512 is 0, so a plain cut to one byte would silently store 256 sectors. The
    // call returns false instead and keeps the old 128.
    EXPECT_FALSE(e.setBlockSectors(512));
    EXPECT_EQ(e.blockByte(), 128);
}

// A name may fill its field with no terminating zero, so a reader must stop after 24 bytes, and a
// writer must not run on into the member ids that follow directly.
TEST(MetaLayout, NamesUseAll24BytesAndAreCut)
{
    Image img = zeroImage();
    NelMetaEntry e = NelMetaImage(img).entry(0);
    const std::string full(24, 'x');
    // 32 characters for a field of 24: the ninth from the end is the last one to be stored.
    e.setArrayName(full + "overflow");
    EXPECT_EQ(e.arrayName(), full);
    EXPECT_EQ(img[entryOffset(0) + 188 + 24], 0);  // member ids untouched
    // The 5 limits the name to its first five characters.
    e.setVdName("spare of data", 5);
    EXPECT_EQ(e.vdName(), "spare");
    // A shorter name has to clear the rest of the field, or the tail of the old one would remain
    // and read as "abare".
    e.setVdName("ab");
    EXPECT_EQ(e.vdName(), "ab");  // the longer old name is gone
}

TEST(MetaChecksum, HeaderOfZeroBytesIsZero)
{
    Image img = zeroImage();
    EXPECT_EQ(NelMetaHeaderChecksum(img), 0);
    // Leaving this byte out lets the sum be compared with the stored value whether or not the
    // header has been sealed.
    img[0x9FF] = 0x5A;  // the checksum byte itself is not summed
    EXPECT_EQ(NelMetaHeaderChecksum(img), 0);
}

// Each byte set here has a different bit, so a wrong range shows in the result which byte was
// wrongly taken in or left out.
TEST(MetaChecksum, XorOfTheirRanges)
{
    Image img = zeroImage();
    img[0x800] = 0x01;
    img[0x9FE] = 0x10;
    img[0x7FF] = 0x80;  // before the header
    img[0xA00] = 0x40;  // after it
    // The header sum runs from 0x800 to 0x9FE: 0x01 ^ 0x10 = 0x11. The neighbours 0x7FF and 0xA00
    // would add 0x80 and 0x40.
    EXPECT_EQ(NelMetaHeaderChecksum(img), 0x11);

    const size_t e = entryOffset(0);
    img[e + 211] = 0x01;  // before the member list
    img[e + 212] = 0x02;
    img[e + 243] = 0x04;
    img[e + 244] = 0x08;  // after it
    img[e + 0] = 0x20;
    NelMetaConstEntry entry = NelMetaConstImage(img).entry(0);
    // The list covers bytes 212 to 243 of the entry, eight ids of four bytes: 0x02 ^ 0x04 = 0x06.
    EXPECT_EQ(NelMetaMemberListChecksum(entry.bytes()), 0x06);
    // 0x7FF is the entry's own checksum byte, which is not summed.
    EXPECT_EQ(NelMetaEntryChecksum(entry.bytes()), 0x01 ^ 0x02 ^ 0x04 ^ 0x08 ^ 0x20);
}

// Sealing has to fill in the member-list checksum before the entry checksum, whose range includes
// it. In the other order the entry checksum would be out of date at once.
TEST(MetaChecksum, SealMakesEveryChecksumRightAndVerifyFindsEachFault)
{
    Image img = zeroImage();
    NelMetaEntryFields fields;
    fields.raidType = NEL_RAID_MIRROR;
    fields.memberCount = 2;
    fields.size = fields.memberSize = 5000;
    ASSERT_EQ(NelMetaAddEntry(img, 0xABCD, fields), 0);
    // Adding an entry fills in only the id of the member itself, so the partner's id is written by
    // hand. This must come before the seal, which would otherwise no longer match.
    NelMetaImage(img).entry(0).setMemberId(1, 0x1234);
    NelMetaSeal(img);
    ASSERT_TRUE(NelMetaVerify(img).allGood());
    // The member-list checksum is part of the entry checksum.
    const uint8_t list = img[entryOffset(0) + 113];
    EXPECT_EQ(list, NelMetaMemberListChecksum(NelMetaConstImage(img).entry(0).bytes()));
    // With a list sum of 0 the test couldn't tell a written checksum from one that was never
    // stored.
    EXPECT_NE(list, 0);

    struct Case {
        const char* name;
        size_t offset;
        // True means that this check still passes after the byte was changed.
        bool header, listSum, entrySum, entryMagic;
    };
    // A fault shows in each sum that covers the byte. A changed member id breaks both the list and
    // the entry sum, while a changed magic breaks the entry sum and the magic check. The header
    // sum notices neither, since the entries lie outside its range.
    const Case cases[] = {
        {"header byte", 0x810, false, true, true, true},
        {"member id", entryOffset(0) + 220, true, false, false, true},
        {"entry byte", entryOffset(0) + 24, true, true, false, true},
        {"entry magic", entryOffset(0) + 0, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image bad = img;
        // Flipping one bit always changes an XOR sum, so no fault can cancel itself out.
        bad[c.offset] ^= 0x01;
        const NelMetaIntegrity r = NelMetaVerify(bad);
        EXPECT_EQ(r.headerChecksum, c.header);
        EXPECT_EQ(r.memberListChecksum[0], c.listSum);
        EXPECT_EQ(r.entryChecksum[0], c.entrySum);
        EXPECT_EQ(r.entryMagic[0], c.entryMagic);
        EXPECT_FALSE(r.allGood());
    }
}

// Slots whose mask bit is clear are neither sealed nor judged. The stale 0x33 doesn't match the
// stored checksum of 0, and the image still verifies as good.
TEST(MetaChecksum, SealLeavesSlotsNotInUseAlone)
{
    Image img = zeroImage();
    NelMetaInitImage(img, 7);
    img[entryOffset(1) + 24] = 0x33;  // stale bytes in the unused slot
    NelMetaSeal(img);
    EXPECT_EQ(img[entryOffset(1) + 255], 0);
    EXPECT_EQ(img[entryOffset(1) + 113], 0);
    EXPECT_TRUE(NelMetaVerify(img).allGood());
}

TEST(MetaEdit, EmptyImage)
{
    Image img;
    // Starts from filled memory to show that initialising overwrites the whole image and doesn't
    // rely on zeros being there.
    img.fill(0xEE);
    NelMetaInitImage(img, 0x11223344);
    NelMetaConstImage v(img);
    EXPECT_TRUE(v.hasSignature());
    EXPECT_EQ(v.signatureVersion(), 3);
    EXPECT_EQ(v.headerMagic(), 0xE2E4);
    EXPECT_EQ(v.headerVersion(), 3);
    EXPECT_EQ(v.entryCount(), 0);
    EXPECT_EQ(v.entryMask(), 0u);
    EXPECT_EQ(v.diskId(), 0x11223344u);
    EXPECT_EQ(v.origin(), 32);
    EXPECT_EQ(img[0], 0);
    EXPECT_EQ(img[0xBFF], 0);
}

// Bit k of the mask stands for slot k, and the lowest clear bit wins. Mask 2 therefore gives slot
// 0 again, and mask 3 gives -1. The entry count stays 0 throughout, so the choice depends on the
// mask.
TEST(MetaEdit, SlotsAreTakenLowestFirst)
{
    Image img = zeroImage();
    NelMetaInitImage(img, 1);
    EXPECT_EQ(NelMetaAllocSlot(img), 0);
    NelMetaImage(img).setEntryMask(2);
    EXPECT_EQ(NelMetaAllocSlot(img), 0);
    NelMetaImage(img).setEntryMask(1);
    EXPECT_EQ(NelMetaAllocSlot(img), 1);
    NelMetaImage(img).setEntryMask(3);
    EXPECT_EQ(NelMetaAllocSlot(img), -1);
}

// Adding returns the slot taken, or -1 when no slot is free or a field can't be stored. The first
// entry also starts the header, and later ones only raise its count and mask.
TEST(MetaEdit, AddEntryWritesTheEntryAndCountsIt)
{
    Image img;
    img.fill(0x77);  // no signature: the image is started afresh
    NelMetaEntryFields fields;
    fields.raidType = NEL_RAID_MIRROR;
    fields.memberCount = 3;
    fields.position = 2;
    fields.firstSector = 100;
    fields.size = 900;
    fields.memberSize = 900;
    fields.spareId = true;
    fields.vdName = "vd";
    fields.arrayName = "data";
    ASSERT_EQ(NelMetaAddEntry(img, 0x500, fields), 0);
    // A view, not a copy: the checks after the second call see the new entry through the same
    // object.
    NelMetaConstImage v(img);
    EXPECT_EQ(v.entryCount(), 1);
    EXPECT_EQ(v.entryMask(), 1u);
    EXPECT_EQ(v.diskId(), 0x500u);
    NelMetaConstEntry e = v.entry(0);
    EXPECT_EQ(e.magic(), 0xD4D6);
    EXPECT_EQ(e.slotNumber(), 0);
    EXPECT_EQ(e.vdId(), 0x501u);  // spare: disk id + slot + 1
    EXPECT_EQ(e.firstSector(), 100u);
    // The end is exclusive, 100 + 900 = 1000, so the next entry can start at sector 1000.
    EXPECT_EQ(e.endSector(), 1000u);
    EXPECT_EQ(e.size(), 900u);
    EXPECT_EQ(e.entryState(), NelMetaBits::EntryInUse);
    EXPECT_EQ(e.arrayState(), NelMetaBits::ArrayInUse | NelMetaBits::ArrayNamed);
    // The entry's own id goes to the index given by its position, here 2. The other ids are left
    // to the caller.
    EXPECT_EQ(e.memberId(2), 0x501u);
    EXPECT_EQ(e.memberId(0), 0u);
    EXPECT_EQ(e.arrayName(), "data");
    EXPECT_EQ(e.vdName(), "vd");

    fields.spareId = false;
    fields.firstSector = 1000;
    fields.arrayName = {};
    // The id 0x999 passed here is ignored in favour of the one in the header, so slot 1 gets 0x500
    // + 1 = 0x501.
    ASSERT_EQ(NelMetaAddEntry(img, 0x999, fields), 1);
    EXPECT_EQ(v.entryCount(), 2);
    EXPECT_EQ(v.entryMask(), 3u);
    EXPECT_EQ(v.diskId(), 0x500u);  // the header keeps its id
    EXPECT_EQ(v.entry(1).vdId(), 0x501u);
    // An empty name leaves the named bit clear.
    EXPECT_EQ(v.entry(1).arrayState(), NelMetaBits::ArrayInUse);
    EXPECT_EQ(NelMetaAddEntry(img, 0x500, fields), -1);

    Image other = zeroImage();
    // 300 sectors don't fit the block byte. The refusal has to come before the image is started,
    // or the blank image would already hold a signature and a header.
    fields.blockSectors = 300;
    EXPECT_EQ(NelMetaAddEntry(other, 1, fields), -1);
    EXPECT_EQ(other, zeroImage());
}

// The return value tells whether the last entry has gone. In that case the signature and header
// are wiped as well, so nothing of the metadata remains on the image.
TEST(MetaEdit, RemovingTheLastEntryZeroesTheImage)
{
    Image img = zeroImage();
    NelMetaEntryFields fields;
    fields.size = fields.memberSize = 10;
    ASSERT_EQ(NelMetaAddEntry(img, 1, fields), 0);
    fields.firstSector = 10;
    ASSERT_EQ(NelMetaAddEntry(img, 1, fields), 1);

    EXPECT_FALSE(NelMetaRemoveEntry(img, 0));
    EXPECT_EQ(NelMetaConstImage(img).entryCount(), 1);
    // The remaining entry keeps slot 1 and isn't moved down, so the mask goes from 3 to 2.
    EXPECT_EQ(NelMetaConstImage(img).entryMask(), 2u);
    EXPECT_FALSE(NelMetaRemoveEntry(img, 0));  // not in use any more: nothing happens
    EXPECT_EQ(NelMetaConstImage(img).entryCount(), 1);

    EXPECT_TRUE(NelMetaRemoveEntry(img, 1));
    EXPECT_EQ(img, zeroImage());
    NelMetaSeal(img);
    EXPECT_EQ(img, zeroImage());  // a sealed empty image stays zero
}

// The result is a mask with bit k for slot k and covers the entries only. Changes to the header
// are reported by NelMetaImagesDiffer alone.
TEST(MetaEdit, ChangedEntriesAreFoundPerSlot)
{
    Image work = zeroImage();
    NelMetaEntryFields fields;
    fields.size = fields.memberSize = 10;
    NelMetaAddEntry(work, 1, fields);
    Image last = work;
    EXPECT_FALSE(NelMetaImagesDiffer(work, last));
    EXPECT_EQ(NelMetaChangedEntries(work, last), 0u);
    NelMetaImage(work).entry(1).setSyncPosition(5);
    // Slot 1 isn't in use here, yet its change is reported: the comparison goes by bytes, not by
    // the entry mask.
    EXPECT_EQ(NelMetaChangedEntries(work, last), 2u);
    NelMetaImage(work).setHeaderFlags(1);
    // Puts slot 1 back to its old bytes, so that the header flags are the only difference left.
    NelMetaImage(work).entry(1).setSyncPosition(0);
    EXPECT_TRUE(NelMetaImagesDiffer(work, last));
    EXPECT_EQ(NelMetaChangedEntries(work, last), 0u);
}

// The bytes of each 16-bit word are swapped, as ATA identify data stores its texts, and every four
// bytes are then added as one little-endian number.
TEST(MetaDiskId, SumsTheByteSwappedWordsOfThreeTexts)
{
    std::array<uint8_t, kNelIdentifySize> id{};
    // Serial number (20 bytes at 8): first word.
    id[8] = 0x01; id[9] = 0x02; id[10] = 0x03; id[11] = 0x04;
    // Firmware revision (8 bytes at 40): first byte.
    id[40] = 0x10;
    // Model name (40 bytes at 56): last byte.
    id[95] = 0x80;
    // Bytes outside the three texts count for nothing.
    id[28] = id[48] = id[96] = id[7] = 0xFF;
    // 01 02 03 04 swapped in pairs is 02 01 04 03, which reads as 0x03040102. The 0x10 moves to
    // the second byte of its word, and the 0x80 from the fourth byte to the third.
    EXPECT_EQ(NelMetaDiskId(id), 0x03040102u + 0x00001000u + 0x00800000u);

    // The sum wraps at 32 bits.
    std::array<uint8_t, kNelIdentifySize> all{};
    // The 20 bytes of the serial number make five words of 0xFFFFFFFF. Each adds -1 modulo 2^32,
    // so the sum is 0xFFFFFFFB.
    for (size_t i = 8; i < 28; ++i) all[i] = 0xFF;
    EXPECT_EQ(NelMetaDiskId(all), uint32_t(5ull * 0xFFFFFFFFull));
}
