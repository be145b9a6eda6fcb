// Ready-made images of created arrays.
#include "meta_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Capacities count 512-byte sectors. A member can use 999,968 of these 1,000,000, since 32 sectors
// per disk are kept back, and that holds 488 whole MiB of 2048 sectors (999,424).
constexpr uint64_t kCap = 1'000'000;
constexpr uint64_t kGiB = 1024ull * 2048;

// Expected place of one member: the index of its disk, its entry slot there, the position byte
// stored in that entry and its first sector on the disk.
struct Where {
    unsigned disk;
    unsigned slot;
    uint8_t position;
    uint64_t first;
};

// One request with the result it must give. A sizeMiB of 0 asks for the largest array that fits,
// while memberSize and capacity are in sectors. The order of members matters, because the test
// compares them index by index with the layout result.
struct TypeCase {
    const char* name;
    uint8_t type;
    size_t disks;
    uint64_t sizeMiB;
    uint64_t memberSize;
    uint64_t capacity;
    std::vector<Where> members;
};

const std::vector<TypeCase>& typeCases()
{
    // The last row puts four members on two disks, so each disk uses both slots and the second
    // member starts at sector 204,800, right after the first. Positions of the second pair set the
    // top bit and count from 0 again. That pair names disk 1 before disk 0, which keeps positions
    // 0x00 and 0x80, equal in their low bits, on different disks.
    static const std::vector<TypeCase> cases = {
        {"span of one disk, as large as it goes", NEL_RAID_SPAN, 1, 0, 488 * 2048, 488 * 2048, {{0, 0, 0, 0}}},
        {"stripe of three", NEL_RAID_STRIPE, 3, 300, 204'800, 614'400, {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 0, 2, 0}}},
        {"mirror of two", NEL_RAID_MIRROR, 2, 100, 204'800, 204'800, {{0, 0, 0, 0}, {1, 0, 1, 0}}},
        {"mirror with a spare", NEL_RAID_MIRROR, 3, 100, 204'800, 204'800, {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 0, 2, 0}}},
        {"raid 5 of three", NEL_RAID_RAID5, 3, 200, 204'800, 409'600, {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 0, 2, 0}}},
        {"raid 5 of four", NEL_RAID_RAID5, 4, 300, 204'800, 614'400,
         {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 0, 2, 0}, {3, 0, 3, 0}}},
        {"raid 0+1 of four", NEL_RAID_RAID01, 4, 200, 204'800, 409'600,
         {{0, 0, 0x00, 0}, {1, 0, 0x01, 0}, {2, 0, 0x80, 0}, {3, 0, 0x81, 0}}},
        {"raid 0+1 of two", NEL_RAID_RAID01, 2, 200, 204'800, 409'600,
         {{0, 0, 0x00, 0}, {1, 0, 0x01, 0}, {1, 1, 0x80, 204'800}, {0, 1, 0x81, 204'800}}},
    };
    return cases;
}

}  // namespace

// Checks each layout twice: in the returned result and in the images that NelMetaLayArray wrote,
// so the two can't drift apart unnoticed.
TEST(MetaFixture, EveryTypeGivesTheImagesOfACreatedArray)
{
    for (const auto& c : typeCases()) {
        SCOPED_TRACE(c.name);
        TestDisks d(c.disks, kCap);
        NelMetaArrayRequest request;
        request.raidType = c.type;
        request.sizeMiB = c.sizeMiB;
        request.name = "Fixture";
        // The layout writes straight into d.images, which the checks below read back through
        // views.
        const NelMetaLayoutResult r = NelMetaLayArray(request, d.disks);
        ASSERT_TRUE(r.ok()) << NelMetaErrorText(r.error);
        EXPECT_EQ(r.memberSize, c.memberSize);
        EXPECT_EQ(r.capacity, c.capacity);
        // This must stop the test on a mismatch, because the loop over the members indexes
        // r.members with the expected count.
        ASSERT_EQ(r.members.size(), c.members.size());

        // Runs over disks, not members, since a disk with two entries still has one image with one
        // header and one disk id.
        for (size_t i = 0; i < c.disks; ++i) {
            const NelMetaVerdict v = NelMetaInspect(d.images[i], kCap);
            EXPECT_TRUE(v.ok()) << NelMetaErrorText(v.finding.error);
            EXPECT_TRUE(v.state.current());
            EXPECT_TRUE(NelMetaVerify(d.images[i]).allGood());
            EXPECT_EQ(NelMetaConstImage(d.images[i]).diskId(), d.disks[i].diskId);
        }
        for (size_t m = 0; m < c.members.size(); ++m) {
            SCOPED_TRACE(m);
            const Where& w = c.members[m];
            const NelMetaLayoutMember& got = r.members[m];
            EXPECT_EQ(got.disk, w.disk);
            EXPECT_EQ(got.slot, w.slot);
            EXPECT_EQ(got.position, w.position);
            EXPECT_EQ(got.firstSector, w.first);
            const NelMetaConstEntry e = NelMetaConstImage(d.images[w.disk]).entry(w.slot);
            // The third member of a mirror is its spare, and its id is one higher than the usual
            // disk id plus slot.
            const bool spare = c.type == NEL_RAID_MIRROR && m == 2;
            EXPECT_EQ(e.vdId(), d.disks[w.disk].diskId + w.slot + (spare ? 1 : 0));
            EXPECT_EQ(got.vdId, e.vdId());
            EXPECT_EQ(e.raidType(), c.type);
            // The count is of members, not disks: raid 0+1 over two disks stores 4.
            EXPECT_EQ(e.memberCount(), c.members.size());
            EXPECT_EQ(e.position(), w.position);
            // The position byte must lead back to the index in the member list. In raid 0+1 of
            // four members, for example, 0x80 gives 2.
            EXPECT_EQ(NelMetaMemberPlace(c.type, e.memberCount(), e.position()), int(m));
            EXPECT_EQ(e.firstSector(), w.first);
            EXPECT_EQ(e.size(), c.memberSize);
            EXPECT_EQ(e.memberSize(), c.memberSize);
            EXPECT_EQ(e.entryState(), NelMetaBits::EntryInUse);
            // Compared as a whole, so a new array that doesn't keep data must carry no sync or
            // migration bit.
            EXPECT_EQ(e.arrayState(), NelMetaBits::ArrayInUse | NelMetaBits::ArrayNamed);
            EXPECT_EQ(e.sourceMark(), 0u);
            EXPECT_EQ(e.arrayName(), "Fixture");
            // Striped types get 128 sectors, which is 64 KiB. The others read as 256, the value
            // that a stored block byte of 0 stands for.
            EXPECT_EQ(e.blockSectors(), NelMetaIsStriped(c.type) ? 128u : 256u);
            // Each member's entry carries the ids of all members in order, and the rest of the
            // eight places must be zero.
            for (unsigned k = 0; k < 8; ++k)
                EXPECT_EQ(e.memberId(k), k < r.members.size() ? r.members[k].vdId : 0u) << k;
        }
    }
}

TEST(MetaFixture, LargestStripeOfThreeUnequalDisks)
{
    // Largest free fragments of 100, 80 and 120 GiB allow 240 GiB.
    TestDisks d(3);
    // The extra 32 sectors are the ones no member may use, so the free fragments come to exactly
    // 100, 80 and 120 GiB.
    d.disks[0].capacity = 100 * kGiB + 32;
    d.disks[1].capacity = 80 * kGiB + 32;
    d.disks[2].capacity = 120 * kGiB + 32;
    NelMetaArrayRequest request;
    request.raidType = NEL_RAID_STRIPE;
    const NelMetaLayoutResult r = NelMetaLayArray(request, d.disks);
    ASSERT_TRUE(r.ok());
    // The smallest fragment limits every member of a stripe: 3 x 80 GiB is 240 GiB, and the
    // surplus on the other two disks stays free.
    EXPECT_EQ(r.capacity, 240 * kGiB);
    EXPECT_EQ(r.memberSize, 80 * kGiB);
}

// 128 KiB are 256 sectors, one more than a byte can hold, so 0 takes that meaning. The inspection
// has to accept such an entry too.
TEST(MetaFixture, BlockOf128KiBIsStoredAsZero)
{
    TestDisks d(3);
    NelMetaArrayRequest request;
    request.raidType = NEL_RAID_RAID5;
    request.blockKiB = 128;
    request.layoutOption = 7;
    request.sizeMiB = 10;
    ASSERT_TRUE(NelMetaLayArray(request, d.disks).ok());
    const NelMetaConstEntry e = NelMetaConstImage(d.images[1]).entry(0);
    EXPECT_EQ(e.blockByte(), 0);
    EXPECT_EQ(e.blockSectors(), 256u);
    EXPECT_EQ(e.layoutOption(), 7);
    EXPECT_TRUE(NelMetaInspect(d.images[1], kCap).ok());
}

// With keepData the striped types start as a pending migration, a span needs no extra work, and a
// mirror marks its first member as the source and its second as being synchronised. The third
// mirror member, the spare, is only marked as in use.
TEST(MetaFixture, KeepingTheDataMarksTheMembers)
{
    struct Want {
        uint16_t arrayState;
        uint8_t phase;
        uint32_t source;
    };
    const uint16_t used = NelMetaBits::ArrayInUse;
    const uint16_t migrate = used | NelMetaBits::ArrayMigrating | NelMetaBits::ArrayMigrationPending;
    const struct {
        const char* name;
        uint8_t type;
        size_t disks;
        // The phase byte holds two-bit fields, lowest first: 0x25 is 1, 1, 2 and 0x09 is 1, 2, 0.
        // In raid 5 and raid 0+1 only the first member gets 0x25.
        std::vector<Want> members;
    } cases[] = {
        {"stripe", NEL_RAID_STRIPE, 2, {{migrate, 0x25, 0}, {migrate, 0x25, 0}}},
        {"raid 5", NEL_RAID_RAID5, 3, {{migrate, 0x25, 0}, {migrate, 0x09, 0}, {migrate, 0x09, 0}}},
        {"raid 0+1", NEL_RAID_RAID01, 4, {{migrate, 0x25, 0}, {migrate, 0x09, 0}, {migrate, 0x09, 0}, {migrate, 0x09, 0}}},
        {"span", NEL_RAID_SPAN, 2, {{used, 0, 0}, {used, 0, 0}}},
        {"mirror", NEL_RAID_MIRROR, 3,
         {{used, 0, 1}, {uint16_t(used | NelMetaBits::ArraySyncRunning), 0, 0}, {used, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDisks d(c.disks);
        NelMetaArrayRequest request;
        request.raidType = c.type;
        request.keepData = true;
        const NelMetaLayoutResult r = NelMetaLayArray(request, d.disks);
        ASSERT_TRUE(r.ok()) << NelMetaErrorText(r.error);
        ASSERT_EQ(r.members.size(), c.members.size());
        for (size_t m = 0; m < c.members.size(); ++m) {
            SCOPED_TRACE(m);
            // The entry is looked up by the disk and slot of the result, so this test doesn't
            // depend on where members are placed.
            const NelMetaConstEntry e = NelMetaConstImage(d.images[r.members[m].disk]).entry(r.members[m].slot);
            EXPECT_EQ(e.arrayState(), c.members[m].arrayState);
            EXPECT_EQ(e.phaseByte(), c.members[m].phase);
            EXPECT_EQ(e.sourceMark(), c.members[m].source);
        }
        if (c.type == NEL_RAID_MIRROR) {  // a kept mirror holds the whole first disk
            // The size isn't rounded down to whole MiB as in the largest span above: 999,968
            // sectors, not 999,424. Rounding would cut off the end of the kept data.
            EXPECT_EQ(r.memberSize, kCap - 32);
        }
    }
}

TEST(MetaFixture, SecondArrayTakesTheSecondSlotAfterTheFirstRegion)
{
    TestDisks d(2);
    NelMetaArrayRequest first;
    first.raidType = NEL_RAID_MIRROR;
    first.sizeMiB = 100;
    ASSERT_TRUE(NelMetaLayArray(first, d.disks).ok());
    NelMetaArrayRequest second;
    second.raidType = NEL_RAID_STRIPE;
    // 200 MiB over two members take 100 MiB, or 204,800 sectors, on each disk.
    second.sizeMiB = 200;
    const NelMetaLayoutResult r = NelMetaLayArray(second, d.disks);
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r.members[i].slot, 1u);
        EXPECT_EQ(r.members[i].firstSector, 204'800u);
        EXPECT_EQ(r.members[i].vdId, d.disks[i].diskId + 1);
        const NelMetaConstImage v(d.images[i]);
        EXPECT_EQ(v.entryCount(), 2);
        // Bits 0 and 1 stand for slots 0 and 1.
        EXPECT_EQ(v.entryMask(), 3u);
        EXPECT_TRUE(NelMetaInspect(d.images[i], kCap).ok());
    }
    // Both slots are used now: a third array finds no room.
    const auto before = d.images;
    // The request needs only 204,800 sectors per disk and more than that is still free, so it is
    // the slots that run out here, not the space.
    EXPECT_EQ(NelMetaLayArray(first, d.disks).error, NelMetaError::NoRoom);
    EXPECT_EQ(d.images, before);
}

TEST(MetaFixture, SpanFillsFromTheLargestFragments)
{
    TestDisks d(2);
    d.disks[1].capacity = 500'000;
    NelMetaArrayRequest request;
    request.raidType = NEL_RAID_SPAN;
    request.sizeMiB = 600;  // 1,228,800 sectors
    const NelMetaLayoutResult r = NelMetaLayArray(request, d.disks);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.members[0].disk, 0u);
    EXPECT_EQ(r.members[0].size, kCap - 32);
    EXPECT_EQ(r.members[1].disk, 1u);
    // Disk 0 gives all of its 999,968 usable sectors and disk 1 the remaining 228,832. Span
    // members may differ in size.
    EXPECT_EQ(r.members[1].size, 1'228'800 - (kCap - 32));
    EXPECT_EQ(r.capacity, 1'228'800u);
    const NelMetaConstEntry e = NelMetaConstImage(d.images[1]).entry(0);
    EXPECT_EQ(e.memberCount(), 2);
    EXPECT_EQ(e.position(), 1);
    EXPECT_EQ(e.memberSize(), r.members[1].size);  // a span member's own size
    EXPECT_TRUE(NelMetaInspect(d.images[1], 500'000).ok());
}

// A refusal must return its error, list no members and leave the images byte for byte as they
// were.
TEST(MetaFixture, RefusedRequestsChangeNoImage)
{
    // Rows about a bad type, disk count or block size leave the other fields acceptable, so each
    // has a single reason to fail. 489 MiB are 1,001,472 sectors, just over a disk. Raid 0+1 of
    // two needs both slots of each disk, so one 10 MiB span on disk 0 is enough to refuse it.
    const struct {
        const char* name;
        uint8_t type;
        size_t disks;
        uint64_t sizeMiB;
        unsigned blockKiB;
        bool keepData;
        bool firstDiskUsed;  // disk 0 holds a span already
        NelMetaError error;
    } cases[] = {
        {"stripe of one", NEL_RAID_STRIPE, 1, 0, 64, false, false, NelMetaError::BadRequest},
        {"mirror of four", NEL_RAID_MIRROR, 4, 0, 64, false, false, NelMetaError::BadRequest},
        {"raid 5 of two", NEL_RAID_RAID5, 2, 0, 64, false, false, NelMetaError::BadRequest},
        {"raid 0+1 of three", NEL_RAID_RAID01, 3, 0, 64, false, false, NelMetaError::BadRequest},
        {"span of five", NEL_RAID_SPAN, 5, 0, 64, false, false, NelMetaError::BadRequest},
        {"unknown type", 7, 2, 0, 64, false, false, NelMetaError::BadRequest},
        {"block of 12 KiB", NEL_RAID_RAID5, 3, 0, 12, false, false, NelMetaError::BadRequest},
        {"block of 256 KiB", NEL_RAID_STRIPE, 2, 0, 256, false, false, NelMetaError::BadRequest},
        {"larger than the disks", NEL_RAID_MIRROR, 2, 489, 64, false, false, NelMetaError::NoRoom},
        {"keeping the data of a used disk", NEL_RAID_STRIPE, 2, 0, 64, true, true, NelMetaError::BadRequest},
        {"raid 0+1 of two on a used disk", NEL_RAID_RAID01, 2, 10, 64, false, true, NelMetaError::NoRoom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDisks d(c.disks);
        if (c.firstDiskUsed) {
            NelMetaArrayRequest span;
            span.raidType = NEL_RAID_SPAN;
            span.sizeMiB = 10;
            ASSERT_TRUE(NelMetaLayArray(span, std::span(d.disks).first(1)).ok());
        }
        // Taken after the optional span, so that the comparison covers only the refused request.
        const auto before = d.images;
        NelMetaArrayRequest request;
        request.raidType = c.type;
        request.sizeMiB = c.sizeMiB;
        request.blockKiB = c.blockKiB;
        request.keepData = c.keepData;
        const NelMetaLayoutResult r = NelMetaLayArray(request, d.disks);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.members.empty());
        EXPECT_EQ(d.images, before);
    }
}

// The two disks have different ids but share one image, where the second entry would land in the
// same metadata as the first. The ids alone wouldn't reveal this.
TEST(MetaFixture, TheSameDiskTwiceIsRefused)
{
    Image img = zeroImage();
    NelMetaLayoutDisk disks[2] = {{1, kCap, img}, {2, kCap, img}};
    NelMetaArrayRequest request;
    request.raidType = NEL_RAID_MIRROR;
    EXPECT_EQ(NelMetaLayArray(request, disks).error, NelMetaError::BadRequest);
    EXPECT_EQ(img, zeroImage());
}

TEST(MetaFixture, KeptMirrorNeedsRoomForTheWholeFirstDisk)
{
    TestDisks d(2);
    // One sector less than the first disk is enough for a refusal: a kept mirror isn't shrunk to
    // fit, because the second disk must take a copy of everything on the first.
    d.disks[1].capacity = kCap - 1;
    NelMetaArrayRequest request;
    request.raidType = NEL_RAID_MIRROR;
    request.keepData = true;
    EXPECT_EQ(NelMetaLayArray(request, d.disks).error, NelMetaError::NoRoom);
}
