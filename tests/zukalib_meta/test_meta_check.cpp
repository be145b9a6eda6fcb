// Checks of an image read from a disk: corrupt and crafted images are an
// error of the disk, so that nothing built from an image reaches outside
// its tables or its disk.
#include "meta_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>

namespace {

// Exercises the checks that stand between an image read from a disk and the tables built from it.
// The image tests start from one valid image with two entries, change a copy of it through a
// NelMetaImage view where a fault is wanted, and compare the resulting error with the expected
// one. NelMetaCheck judges an image as it is given, NelMetaPrepare first drops entries that are
// not in use, and NelMetaInspect takes the image as the disk holds it. The last two tests cover
// the mapping between positions and member places, and the error texts.
constexpr uint64_t kCapacity = 1'000'000;

// Disk 0 of a RAID 5 over three disks (slot 0) and of a mirror over disks
// 0 and 1 (slot 1).
Image twoEntryImage()
{
    // The order of the two layouts matters: the RAID 5 is laid first and takes slot 0, the mirror
    // follows into slot 1. The cases below address the entries by these numbers and rely on their
    // types, for example when they expect a block size error in slot 0 but none in slot 1.
    TestDisks d(3, kCapacity);
    NelMetaArrayRequest r5;
    r5.raidType = NEL_RAID_RAID5;
    r5.sizeMiB = 100;
    r5.name = "parity";
    EXPECT_TRUE(NelMetaLayArray(r5, d.disks).ok());
    NelMetaArrayRequest mirror;
    mirror.raidType = NEL_RAID_MIRROR;
    mirror.sizeMiB = 50;
    EXPECT_TRUE(NelMetaLayArray(mirror, std::span(d.disks).first(2)).ok());
    // Returns a copy, because the disks only refer to the images that d owns and d ends here.
    return d.images[0];
}

// One change to the valid base image and the verdict it must produce. A row should break a single
// rule, since only one error and one slot are reported for an image.
struct CheckCase {
    const char* name;
    // Takes the view by value. The setters still write into the image behind it, so the caller
    // sees the change in its own copy.
    std::function<void(NelMetaImage)> change;
    NelMetaError error;
    // The entry the error is blamed on, or -1 when the image passes or the fault lies in the
    // header.
    int slot;
};

// Moves an entry but keeps its size and the rule that the end is first plus size. Without the
// second setter a moved region would fail as RegionEnd before its place on the disk or an overlap
// could be tested.
void moveRegion(NelMetaEntry e, uint64_t first)
{
    e.setFirstSector(first);
    e.setEndSector(first + e.size());
}

// End of the usable sectors, exclusive: 1,000,000 - 32 = 999,968. A region may end exactly here
// and a replacement position may equal it; one more is refused.
const uint64_t kUsable = kCapacity - 32;
using E = NelMetaError;

const std::vector<CheckCase>& checkCases()
{
    // Limits are tested from both sides where possible, so that a check that is off by one fails a
    // row. A region ending at 999,968 passes and one ending at 999,969 does not; eight members
    // pass and nine do not; a region starting at the other's end touches it, while one sector
    // earlier would overlap.
    static const std::vector<CheckCase> cases = {
        {"unchanged", [](NelMetaImage) {}, E::Ok, -1},
        // Header.
        {"three entries", [](NelMetaImage i) { i.setEntryCount(3); }, E::TooManyEntries, -1},
        {"count two, one mask bit", [](NelMetaImage i) { i.setEntryMask(1); }, E::CountMismatch, -1},
        {"count one, two mask bits", [](NelMetaImage i) { i.setEntryCount(1); }, E::CountMismatch, -1},
        {"mask names slot 2", [](NelMetaImage i) { i.setEntryMask(0b101); }, E::MaskOutOfRange, -1},
        {"mask of all bits", [](NelMetaImage i) { i.setEntryMask(0xFFFFFFFF); }, E::MaskOutOfRange, -1},
        {"header replacement position past the disk",
         [](NelMetaImage i) { i.setReplacePosition(kUsable + 1); }, E::ReplacementPosition, -1},
        {"header replacement position at the usable end",
         [](NelMetaImage i) { i.setReplacePosition(kUsable); }, E::Ok, -1},
        {"wrong checksums and magics are not refused",
         [](NelMetaImage i) {
             // Damages one checksum and one magic in the header and in the entries. Ok is expected
             // because NelMetaCheck judges only whether the fields are usable; NelMetaVerify
             // reports on these separately.
             i.setHeaderChecksum(i.headerChecksum() ^ 1);
             i.setHeaderMagic(0);
             i.entry(0).setMagic(0);
             i.entry(1).setChecksum(i.entry(1).checksum() ^ 1);
         },
         E::Ok, -1},
        // Entry slot numbers index per-slot tables.
        {"entry names the other slot", [](NelMetaImage i) { i.entry(1).setSlotNumber(0); }, E::EntrySlot, 1},
        {"entry names slot 200", [](NelMetaImage i) { i.entry(0).setSlotNumber(200); }, E::EntrySlot, 0},
        // Regions against the disk.
        {"region of size 0", [](NelMetaImage i) { i.entry(0).setSize(0); }, E::RegionEmpty, 0},
        {"end is not first plus size",
         [](NelMetaImage i) { i.entry(0).setEndSector(i.entry(0).endSector() + 1); }, E::RegionEnd, 0},
        {"region wraps around",
         [](NelMetaImage i) {
             // The start is 2^64 - 11, so adding a size of S gives S - 11. The stored end then
             // matches first plus size in 64-bit arithmetic and even lies within the disk, which
             // means a plain comparison would accept it. The check has to notice the wrap itself.
             i.entry(1).setFirstSector(std::numeric_limits<uint64_t>::max() - 10);
             i.entry(1).setEndSector(i.entry(1).firstSector() + i.entry(1).size());  // wraps
         },
         E::RegionEnd, 1},
        {"region into the reserved end",
         [](NelMetaImage i) { moveRegion(i.entry(1), kUsable + 1 - i.entry(1).size()); }, E::RegionBeyondDisk, 1},
        {"region up to the usable end",
         [](NelMetaImage i) { moveRegion(i.entry(1), kUsable - i.entry(1).size()); }, E::Ok, -1},
        {"region past the disk",
         [](NelMetaImage i) { moveRegion(i.entry(0), kCapacity * 4); }, E::RegionBeyondDisk, 0},
        {"regions overlap",
         [](NelMetaImage i) { moveRegion(i.entry(1), i.entry(0).firstSector() + 1); }, E::RegionsOverlap, 1},
        {"regions overlap, second first",
         [](NelMetaImage i) {
             // Entry 1 now lies before entry 0 and ends at 500,001, so the two share just sector
             // 500,000. The overlap must be found whatever the order on the disk, and it is still
             // blamed on slot 1.
             moveRegion(i.entry(0), 500'000);
             moveRegion(i.entry(1), 500'000 - i.entry(1).size() + 1);
         },
         E::RegionsOverlap, 1},
        {"regions touch",
         [](NelMetaImage i) { moveRegion(i.entry(1), i.entry(0).endSector()); }, E::Ok, -1},
        {"entry replacement position past the disk",
         [](NelMetaImage i) { i.entry(1).setReplacePosition(kUsable + 1); }, E::ReplacementPosition, 1},
        // Member count and position index the array's member tables.
        {"no members", [](NelMetaImage i) { i.entry(0).setMemberCount(0); }, E::MemberCount, 0},
        {"nine members", [](NelMetaImage i) { i.entry(0).setMemberCount(9); }, E::MemberCount, 0},
        {"eight members", [](NelMetaImage i) { i.entry(0).setMemberCount(8); }, E::Ok, -1},
        {"raid 0+1 of three",
         [](NelMetaImage i) {
             // An odd count cannot be split into two mirror halves, so three is refused here
             // although the same count is valid for the RAID 5 this entry was.
             i.entry(0).setRaidType(NEL_RAID_RAID01);
             i.entry(0).setMemberCount(3);
         },
         E::MemberCount, 0},
        {"position at the count", [](NelMetaImage i) { i.entry(0).setPosition(3); }, E::MemberPosition, 0},
        {"mirror half bit outside a raid 0+1",
         [](NelMetaImage i) { i.entry(0).setPosition(0x80); }, E::MemberPosition, 0},
        {"raid 0+1 mirror half of its second pair",
         [](NelMetaImage i) {
             // Four members make halves of two. Bit 7 selects the second half and the low bits
             // give index 1, so 0x81 is place 2 + 1 = 3, the last valid one.
             i.entry(0).setRaidType(NEL_RAID_RAID01);
             i.entry(0).setMemberCount(4);
             i.entry(0).setPosition(0x81);
         },
         E::Ok, -1},
        {"raid 0+1 position beyond its half",
         [](NelMetaImage i) {
             // Index 2 is not below the half size of 2. Taken as 2 + 2 it would be place 4, one
             // past a table of four members.
             i.entry(0).setRaidType(NEL_RAID_RAID01);
             i.entry(0).setMemberCount(4);
             i.entry(0).setPosition(0x82);
         },
         E::MemberPosition, 0},
        {"mirror spare position 2 of 2", [](NelMetaImage i) { i.entry(1).setPosition(2); }, E::MemberPosition, 1},
        {"unknown type builds no array, whatever its count",
         [](NelMetaImage i) {
             // Each of these values would be refused in an array of a known type. They pass
             // because an unknown type builds no array, so nothing is indexed or divided by them;
             // the region rules still apply to the entry.
             i.entry(0).setRaidType(7);
             i.entry(0).setMemberCount(200);
             i.entry(0).setPosition(250);
             i.entry(0).setMemberSize(0);
         },
         E::Ok, -1},
        // Block size.
        {"block of 12 sectors", [](NelMetaImage i) { i.entry(0).setBlockByte(12); }, E::BlockSize, 0},
        {"block of 4 sectors", [](NelMetaImage i) { i.entry(0).setBlockByte(4); }, E::BlockSize, 0},
        {"block byte 0 is 128 KiB", [](NelMetaImage i) { i.entry(0).setBlockByte(0); }, E::Ok, -1},
        {"a mirror's block byte is not used", [](NelMetaImage i) { i.entry(1).setBlockByte(7); }, E::Ok, -1},
        // Sizes and positions that step machines count with.
        {"member size 0", [](NelMetaImage i) { i.entry(0).setMemberSize(0); }, E::MemberSize, 0},
        {"member larger than its region",
         [](NelMetaImage i) { i.entry(1).setMemberSize(i.entry(1).size() + 1); }, E::MemberSize, 1},
        {"sync position past the member",
         [](NelMetaImage i) { i.entry(1).setSyncPosition(i.entry(1).memberSize() + 1); }, E::SyncPosition, 1},
        {"sync position at the member's end",
         [](NelMetaImage i) { i.entry(1).setSyncPosition(i.entry(1).memberSize()); }, E::Ok, -1},
        {"migration position past the region",
         [](NelMetaImage i) { i.entry(0).setMigrationPosition(i.entry(0).size() + 1); }, E::MigrationPosition, 0},
    };
    return cases;
}

}  // namespace

TEST(MetaCheck, CraftedImages)
{
    const Image base = twoEntryImage();
    // The cases edit entries 0 and 1, so both must be in use or the expected errors would mean
    // nothing.
    ASSERT_EQ(NelMetaConstImage(base).entryMask(), 3u);
    for (const auto& c : checkCases()) {
        SCOPED_TRACE(c.name);
        Image img = base;
        c.change(NelMetaImage(img));
        // The finding is an optional third argument. It must carry the same error as the return
        // value, plus the slot.
        NelMetaFinding f;
        EXPECT_EQ(NelMetaCheck(img, kCapacity, &f), c.error) << NelMetaErrorText(NelMetaCheck(img, kCapacity));
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(f.slot, c.slot);
        // The verdict on the image as the disk holds it is the same.
        EXPECT_EQ(NelMetaInspect(img, kCapacity).finding.error, c.error);
    }
}

TEST(MetaCheck, ImagesWithoutEntriesBuildAFreeDisk)
{
    const Image base = twoEntryImage();
    // Each change also plants a fault that would be refused in an image with entries: a count of
    // 9, no members, a region of size 0. Ok therefore shows that a missing signature, a zero count
    // or a zero mask ends the check before the other fields are judged.
    const std::pair<const char*, std::function<void(NelMetaImage)>> cases[] = {
        {"no signature, garbage header", [](NelMetaImage i) { i.setSignature(0x55AA); i.setEntryCount(9); }},
        {"count 0", [](NelMetaImage i) { i.setEntryCount(0); i.entry(0).setMemberCount(0); }},
        {"mask 0", [](NelMetaImage i) { i.setEntryMask(0); i.entry(1).setSize(0); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        Image img = base;
        change(NelMetaImage(img));
        EXPECT_EQ(NelMetaCheck(img, kCapacity), NelMetaError::Ok);
        EXPECT_FALSE(NelMetaInspect(img, kCapacity).state.hasMetadata);
    }
}

TEST(MetaCheck, OneEntryInSlot1Builds)
{
    Image img = twoEntryImage();
    NelMetaImage v(img);
    // Count 1 with mask 0b10 leaves only slot 1 in use. Code that walks slots from 0 up to the
    // count would look at the wrong entry; the mask has to decide.
    v.setEntryCount(1);
    v.setEntryMask(2);
    const NelMetaVerdict verdict = NelMetaInspect(img, kCapacity);
    EXPECT_TRUE(verdict.ok());
    EXPECT_TRUE(verdict.state.hasMetadata);
    EXPECT_TRUE(verdict.state.current());
}

TEST(MetaCheck, TheDisksCapacityBoundsTheRegions)
{
    const Image img = twoEntryImage();
    const NelMetaConstImage v(img);
    // Takes the larger end so that the test does not depend on where the layout placed the two
    // regions.
    const uint64_t end = std::max(v.entry(0).endSector(), v.entry(1).endSector());
    EXPECT_EQ(NelMetaCheck(img, end + 32), NelMetaError::Ok);
    // With 32 reserved sectors, a capacity of end + 31 leaves end - 1 usable ones, one too few.
    EXPECT_EQ(NelMetaCheck(img, end + 31), NelMetaError::RegionBeyondDisk);
    // A capacity below the reserve must not be subtracted from blindly: 0 - 32 in unsigned
    // arithmetic is a huge number, and every region would fit.
    EXPECT_EQ(NelMetaCheck(img, 0), NelMetaError::RegionBeyondDisk);
}

// NelMetaPrepare clears the mask bit of a marked slot whose entry state says it is not in use and
// lowers the count with it. It does not repair a count that disagrees with the mask, since that
// would hide the fault from the check.
TEST(MetaPrepare, EntriesNotInUseAreDropped)
{
    struct Case {
        const char* name;
        uint8_t count;
        uint32_t mask;
        uint16_t state0, state1;
        uint8_t wantCount;
        uint32_t wantMask;
        bool metadata;
    } cases[] = {
        {"both in use", 2, 3, 1, 1, 2, 3, true},
        {"slot 1 not in use", 2, 3, 1, 0, 1, 1, true},
        {"slot 0 not in use", 2, 3, 0, 1, 1, 2, true},
        {"the only entry not in use", 1, 1, 0, 1, 0, 0, false},
        {"count already 0", 0, 1, 0, 1, 0, 0, false},
        {"count 2 but one bit: stays for the check", 2, 1, 1, 1, 2, 1, true},
        {"an unmarked slot is left alone", 1, 1, 1, 0, 1, 1, true},
    };
    const Image base = twoEntryImage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image img = base;
        NelMetaImage v(img);
        v.setEntryCount(c.count);
        v.setEntryMask(c.mask);
        v.entry(0).setEntryState(c.state0);
        v.entry(1).setEntryState(c.state1);
        const NelMetaReadState st = NelMetaPrepare(img);
        // The view refers to img, so it reads what NelMetaPrepare left there. In the row with
        // count already 0 the count must stay 0; stepping down once more would make it 255.
        EXPECT_EQ(v.entryCount(), c.wantCount);
        EXPECT_EQ(v.entryMask(), c.wantMask);
        EXPECT_EQ(st.hasMetadata, c.metadata);
        EXPECT_FALSE(st.converted);
    }
}

TEST(MetaCheck, CountTwoWithOneMaskBitIsAnErrorOfTheDisk)
{
    Image img = twoEntryImage();
    NelMetaImage(img).setEntryMask(1);
    const NelMetaVerdict v = NelMetaInspect(img, kCapacity);
    // The image still counts as having metadata. Otherwise the disk would pass as a free one and
    // the mismatch would never be reported.
    EXPECT_TRUE(v.state.hasMetadata);
    EXPECT_EQ(v.finding.error, NelMetaError::CountMismatch);
}

// For RAID 0+1 the low bits are the index within a half and bit 7 adds half the count: 0x83 of 8
// is 4 + 3 = 7. For the other types the position is the place itself. A position or count that
// does not fit gives -1.
TEST(MetaPlace, PositionsMapToPlacesWithinTheMembers)
{
    struct Case {
        uint8_t type, count, position;
        int place;
    } cases[] = {
        {NEL_RAID_RAID01, 4, 0x00, 0}, {NEL_RAID_RAID01, 4, 0x01, 1}, {NEL_RAID_RAID01, 4, 0x80, 2},
        {NEL_RAID_RAID01, 4, 0x81, 3}, {NEL_RAID_RAID01, 4, 0x02, -1}, {NEL_RAID_RAID01, 4, 0x82, -1},
        {NEL_RAID_RAID01, 8, 0x83, 7}, {NEL_RAID_RAID01, 3, 0x00, -1}, {NEL_RAID_RAID01, 10, 0x00, -1},
        {NEL_RAID_MIRROR, 3, 2, 2},    {NEL_RAID_MIRROR, 2, 2, -1},    {NEL_RAID_STRIPE, 4, 3, 3},
        {NEL_RAID_STRIPE, 4, 0x80, -1}, {NEL_RAID_SPAN, 0, 0, -1},      {NEL_RAID_RAID5, 9, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << "/" << int(c.count) << "/" << int(c.position));
        EXPECT_EQ(NelMetaMemberPlace(c.type, c.count, c.position), c.place);
        // The reverse mapping is defined only for a real place, and must give back the very same
        // position byte.
        if (c.place >= 0) {
            EXPECT_EQ(NelMetaPositionOfPlace(c.type, c.count, unsigned(c.place)), c.position);
        }
    }
}

TEST(MetaCheck, EveryErrorHasItsOwnText)
{
    std::set<std::string> texts;
    // Walks the codes from Ok to NoRoom as integers, so the enumeration must have no gaps and
    // NoRoom must stay its last code for new ones to be covered.
    for (int e = int(NelMetaError::Ok); e <= int(NelMetaError::NoRoom); ++e) {
        const std::string t = NelMetaErrorText(NelMetaError(e));
        EXPECT_FALSE(t.empty());
        EXPECT_NE(t, "unknown");
        texts.insert(t);
    }
    // The set drops duplicates, so two codes sharing a text make it smaller than the number of
    // codes. The count assumes that Ok is 0.
    EXPECT_EQ(texts.size(), size_t(int(NelMetaError::NoRoom) + 1));
}
