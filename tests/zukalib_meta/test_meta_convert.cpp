// Images of versions 1 and 2: their configuration lives in the signature
// sector and is converted into a version 3 header and one entry in slot 0.
#include "NelMetaOldImages.h"
#include "meta_test_util.h"

#include <gtest/gtest.h>

namespace {

// Checks the conversion of old images against bytes written by hand. OldImage lays out the old
// fields at fixed offsets, NelMetaPrepare converts the result in place, and the tests compare the
// new header and entry with the expected values before NelMetaCheck judges them. Further tests
// cover which version bytes cause a conversion, and compare NelMetaBuildOldImage, the library's
// own builder, with the handwritten form.
constexpr uint64_t kCapacity = 2'000'000;

// Stores the low n bytes of v, lowest byte first, so 0xAA55 becomes 0x55, 0xAA. n may be at most 8
// and off + n must stay within the image; neither is checked.
void le(Image& img, size_t off, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        img[off + i] = uint8_t(v >> (8 * i));
}

// An old image written byte by byte as the old layout has it.
struct OldImage {
    uint8_t version = 2;
    // Bit 0 marks the entry as in use, the type starts at bit 3 and the position at bit 10. The
    // meaning of bits 12 to 14 depends on the type, as the cases below show.
    uint16_t attributes = 0;   // 0xA03
    // The low digit carries the member count and the high digit the block exponent, with blocks of
    // 8 << exponent sectors: 0x33 is 3 members and 64 sectors. A mirror stores its count less 2, a
    // RAID 0+1 the number of pairs.
    uint8_t countByte = 0;     // 0xA05
    uint64_t region = 0;       // 0xA06
    uint32_t diskId = 0x4321;  // 0xA0E
    uint8_t flags = 0;         // 0xA3E
    // Any nonzero value means a migration is under way; the cases use 1 and 7 and expect the same
    // phase and array state.
    uint8_t migration = 0;     // 0xA3F
    uint64_t migrationPosition = 0;  // 0xA40
    // Carried over as the layout option for RAID 5, where 2 stays 2. For a span the converted
    // entry has layout option 0 even when this byte is 3.
    uint8_t option = 0;        // 0xA48

    Image bytes() const
    {
        // Bytes not set below stay zero, which the comparison with the library's builder relies
        // on.
        Image img = zeroImage();
        le(img, 0xA00, 0xAA55, 2);
        img[0xA02] = version;
        le(img, 0xA03, attributes, 2);
        img[0xA05] = countByte;
        le(img, 0xA06, region, 8);
        le(img, 0xA0E, diskId, 4);
        // Eight different ids, so that a swapped or shifted member shows up after the conversion.
        for (unsigned i = 0; i < 8; ++i)
            le(img, 0xA12 + 4 * i, 0x9000 + i, 4);
        img[0xA3E] = flags;
        img[0xA3F] = migration;
        le(img, 0xA40, migrationPosition, 8);
        img[0xA48] = option;
        return img;
    }
};

// The table fills this by position, so a new or moved field shifts the values of every row.
struct Expect {
    uint8_t type, members, position;
    uint32_t source;
    // One byte cannot hold 256, so 0 stands for blocks of 256 sectors in a striped array. A mirror
    // or span has 0 here as well.
    uint8_t blockByte;
    uint16_t entryState, arrayState;
    uint8_t phase;
    uint64_t migrationPosition;
    uint8_t option;
};

struct ConvertCase {
    const char* name;
    OldImage old;
    Expect want;
    // The fault found while converting, as opposed to the verdict on the converted image in the
    // next field. Seven pairs convert without fault into 14 members, and only the check refuses
    // them; a block of 512 sectors fails in both.
    NelMetaError conversion;
    NelMetaError check;
};

// The faulty rows sit just past a limit where they can. The region starts at sector 0, so a size
// of 2,000,000 - 31 ends at 1,999,969, one sector beyond the usable 1,999,968; a migration
// position of 1001 is one past a region of 1000.
const ConvertCase kCases[] = {
    // Mirror: position bits 10..11, source mark bit 12, member count + 2.
    {"mirror second member with source mark",
     {.version = 2, .attributes = 0x0001 | (1 << 3) | (1 << 10) | (1 << 12), .countByte = 0, .region = 500'000},
     {1, 2, 1, 1, 0, 0x0009, 0x0009, 0, 0, 0}, NelMetaError::Ok, NelMetaError::Ok},
    {"mirror spare of three, version 1",
     {.version = 1, .attributes = 0x0001 | (1 << 3) | (2 << 10), .countByte = 1, .region = 500'000},
     {1, 3, 2, 0, 0, 0x0009, 0x0009, 0, 0, 0}, NelMetaError::Ok, NelMetaError::Ok},
    // RAID 0+1: bit 13 the mirror half, bit 14 the source mark, count doubled.
    {"raid 0+1 mirror half",
     {.attributes = 0x0001 | (9 << 3) | (1 << 10) | (1 << 13) | (1 << 14), .countByte = 0x42, .region = 400'000},
     {9, 4, 0x81, 1, 128, 0x0009, 0x0009, 0, 0, 0}, NelMetaError::Ok, NelMetaError::Ok},
    // RAID 5: source bit 13, layout option, migration under way.
    {"raid 5 with migration",
     {.attributes = 0x0001 | (5 << 3) | (2 << 10) | (1 << 13), .countByte = 0x33, .region = 300'000,
      .migration = 1, .migrationPosition = 4096, .option = 2},
     {5, 3, 2, 1, 64, 0x0009, 0x0229, 0x0D, 4096, 2}, NelMetaError::Ok, NelMetaError::Ok},
    {"stripe of 128 KiB blocks stores 0",
     {.attributes = 0x0001 | (1 << 10), .countByte = 0x52, .region = 300'000},
     {0, 2, 1, 0, 0, 0x0009, 0x0009, 0, 0, 0}, NelMetaError::Ok, NelMetaError::Ok},
    {"span with the old flags",
     {.attributes = 0x0001 | (8 << 3), .countByte = 0x79, .region = 300'000, .flags = 1, .option = 3},
     {8, 1, 0, 0, 0, 0x0009, 0x0509, 0, 0, 0}, NelMetaError::Ok, NelMetaError::Ok},
    // Faults of the disk.
    {"stripe block of 256 KiB does not fit",
     {.attributes = 0x0001, .countByte = 0x62, .region = 300'000},
     {0, 2, 0, 0, kNelMetaBlockUnstorable, 0x0009, 0x0009, 0, 0, 0}, NelMetaError::BlockSize, NelMetaError::BlockSize},
    {"raid 0+1 of seven pairs",
     {.attributes = 0x0001 | (9 << 3), .countByte = 0x47, .region = 300'000},
     {9, 14, 0, 0, 128, 0x0009, 0x0009, 0, 0, 0}, NelMetaError::Ok, NelMetaError::MemberCount},
    {"stripe of zero members",
     {.attributes = 0x0001, .countByte = 0x40, .region = 300'000},
     {0, 0, 0, 0, 128, 0x0009, 0x0009, 0, 0, 0}, NelMetaError::Ok, NelMetaError::MemberCount},
    {"mirror position beyond its members",
     {.attributes = 0x0001 | (1 << 3) | (3 << 10), .countByte = 0, .region = 300'000},
     {1, 2, 3, 0, 0, 0x0009, 0x0009, 0, 0, 0}, NelMetaError::Ok, NelMetaError::MemberPosition},
    {"region over the end of the disk",
     {.attributes = 0x0001 | (1 << 3), .countByte = 0, .region = kCapacity - 31},
     {1, 2, 0, 0, 0, 0x0009, 0x0009, 0, 0, 0}, NelMetaError::Ok, NelMetaError::RegionBeyondDisk},
    {"migration position beyond the region",
     {.attributes = 0x0001 | (5 << 3), .countByte = 0x33, .region = 1000, .migration = 7, .migrationPosition = 1001},
     {5, 3, 0, 0, 64, 0x0009, 0x0229, 0x0D, 1001, 0}, NelMetaError::Ok, NelMetaError::MigrationPosition},
};

}  // namespace

TEST(MetaConvert, OldImagesBecomeOneVersion3Entry)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Image raw = c.old.bytes();
        // The conversion works in place, so raw is kept for comparing the bytes that must survive
        // and for the separate inspection at the end.
        Image img = raw;
        const NelMetaReadState st = NelMetaPrepare(img);
        EXPECT_TRUE(st.converted);
        EXPECT_TRUE(st.hasMetadata);
        EXPECT_FALSE(st.current());
        EXPECT_EQ(st.conversion, c.conversion);

        NelMetaConstImage v(img);
        EXPECT_EQ(v.headerMagic(), 0xE2E4);
        EXPECT_EQ(v.headerVersion(), 3);
        EXPECT_EQ(v.entryCount(), 1);
        EXPECT_EQ(v.entryMask(), 1u);
        EXPECT_EQ(v.diskId(), c.old.diskId);
        EXPECT_EQ(v.origin(), 1);
        EXPECT_EQ(v.headerFlags(), 0);
        // The conversion must also leave valid checksums and magics in the header and entry it
        // writes.
        EXPECT_TRUE(NelMetaVerify(img).allGood());
        // The signature sector keeps the old fields; its version byte reads
        // 3, so that the image once written back is not converted again.
        EXPECT_EQ(img[0xA02], 3);
        // Two comparisons leave out only the version byte at 0xA02, so everything else from the
        // signature to the end of the image must be unchanged.
        EXPECT_TRUE(std::equal(img.begin() + 0xA00, img.begin() + 0xA02, raw.begin() + 0xA00));
        EXPECT_TRUE(std::equal(img.begin() + 0xA03, img.end(), raw.begin() + 0xA03));

        NelMetaConstEntry e = v.entry(0);
        EXPECT_EQ(e.magic(), 0xD4D6);
        EXPECT_EQ(e.slotNumber(), 0);
        EXPECT_EQ(e.vdId(), c.old.diskId);
        // The old layout has a region size but no start. The region begins at sector 0, which
        // makes its end, its size and the member size the same number.
        EXPECT_EQ(e.firstSector(), 0u);
        EXPECT_EQ(e.endSector(), c.old.region);
        EXPECT_EQ(e.size(), c.old.region);
        EXPECT_EQ(e.memberSize(), c.old.region);
        for (unsigned i = 0; i < 8; ++i)
            EXPECT_EQ(e.memberId(i), 0x9000u + i);
        EXPECT_EQ(e.raidType(), c.want.type);
        EXPECT_EQ(e.memberCount(), c.want.members);
        EXPECT_EQ(e.position(), c.want.position);
        EXPECT_EQ(e.sourceMark(), c.want.source);
        EXPECT_EQ(e.blockByte(), c.want.blockByte);
        EXPECT_EQ(e.entryState(), c.want.entryState);
        EXPECT_EQ(e.arrayState(), c.want.arrayState);
        EXPECT_EQ(e.phaseByte(), c.want.phase);
        EXPECT_EQ(e.migrationPosition(), c.want.migrationPosition);
        EXPECT_EQ(e.layoutOption(), c.want.option);

        EXPECT_EQ(NelMetaCheck(img, kCapacity), c.check);
        // Inspecting the raw image must give the same verdict as preparing and checking it in two
        // steps.
        EXPECT_EQ(NelMetaInspect(raw, kCapacity).finding.error, c.check);
    }
}

TEST(MetaConvert, BlockOf128KiBReadsAs256Sectors)
{
    // 0x52 has exponent 5, so a block is 8 << 5 = 256 sectors. This is stored as 0 and must read
    // back as 256, not as a block of no sectors.
    OldImage old{.attributes = 0x0001, .countByte = 0x52, .region = 300'000};
    Image img = old.bytes();
    NelMetaPrepare(img);
    EXPECT_EQ(NelMetaConstImage(img).entry(0).blockSectors(), 256u);
}

TEST(MetaConvert, AnOldEntryNotInUseLeavesNoMetadata)
{
    // Only the type bits are set and bit 0 is clear. The image is still converted, but its entry
    // is then dropped as not in use.
    OldImage old{.attributes = 1 << 3, .countByte = 0, .region = 300'000};
    Image img = old.bytes();
    const NelMetaReadState st = NelMetaPrepare(img);
    EXPECT_TRUE(st.converted);
    EXPECT_FALSE(st.hasMetadata);
    EXPECT_EQ(NelMetaCheck(img, kCapacity), NelMetaError::Ok);  // a free disk
}

TEST(MetaConvert, VersionByteDecides)
{
    struct Case {
        uint8_t version;
        bool converted;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.version));
        TestDisks d(2);
        NelMetaArrayRequest request;
        request.raidType = NEL_RAID_MIRROR;
        ASSERT_TRUE(NelMetaLayArray(request, d.disks).ok());
        Image img = d.images[0];
        img[0xA02] = c.version;
        // 0x41 is the in-use bit plus type 8 shifted by 3, a span. The image was laid as a mirror,
        // so the entry's type tells afterwards whether a conversion took place.
        img[0xA03] = 0x41;  // old-layout bytes that only a conversion reads
        img[0xA06] = 0x10;
        const Image before = img;
        const NelMetaReadState st = NelMetaPrepare(img);
        EXPECT_EQ(st.converted, c.converted);
        EXPECT_TRUE(st.hasMetadata);
        if (!c.converted) {
            // From version 3 on, not a single byte may change, even with old-layout fields present
            // in the signature sector.
            EXPECT_EQ(img, before);
            EXPECT_TRUE(st.current());
        } else {
            EXPECT_EQ(NelMetaConstImage(img).entry(0).raidType(), NEL_RAID_SPAN);
        }
    }
}

TEST(MetaConvert, OldImageBuilderWritesTheOldLayout)
{
    struct Case {
        const char* name;
        NelMetaOldFields oldFields;
        OldImage raw;
    };
    NelMetaOldFields raid01{.version = 1, .raidType = NEL_RAID_RAID01, .memberCount = 4, .position = 0x81,
                          .source = true, .blockExponent = 4, .regionSize = 400'000, .diskId = 0x4321};
    // No version is given here or in the matching raw image, so the two agree only while both
    // defaults are the same, 2.
    NelMetaOldFields raid5{.raidType = NEL_RAID_RAID5, .memberCount = 3, .position = 2, .source = true,
                         .blockExponent = 3, .regionSize = 300'000, .diskId = 0x4321, .migrating = true,
                         .migrationPosition = 4096, .layoutOption = 2};
    // OldImage writes these ids into every image, so the builder has to be given the same ones.
    for (auto* s : {&raid01, &raid5})
        for (unsigned i = 0; i < 8; ++i)
            s->memberIds[i] = 0x9000 + i;
    const Case cases[] = {
        {"raid 0+1", raid01,
         {.version = 1, .attributes = 0x0001 | (9 << 3) | (1 << 10) | (1 << 13) | (1 << 14), .countByte = 0x42,
          .region = 400'000}},
        {"raid 5", raid5,
         {.attributes = 0x0001 | (5 << 3) | (2 << 10) | (1 << 13), .countByte = 0x33, .region = 300'000,
          .migration = 1, .migrationPosition = 4096, .option = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image built;
        // Fills the buffer with a nonzero pattern first. A byte the builder fails to write, even
        // one that should be zero, then differs from the handwritten image.
        built.fill(0x5C);
        NelMetaBuildOldImage(built, c.oldFields);
        EXPECT_EQ(built, c.raw.bytes());
    }
}
