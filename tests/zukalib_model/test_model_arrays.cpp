// Arrays built from the disks' images: types, members, capacities, states,
// records and the per-type rules of update, repair test and health.
#include "NelMetaOldImages.h"
#include "ModelHarness.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using mtest::Model;

constexpr uint64_t kGiB = 1ull << 21;  // sectors

// One array of each type laid over fresh disks.
struct TypeCase {
    // One request and the values its record should show. disks and members differ for a RAID 0+1
    // over two disks, where each disk carries two of the four members.
    const char* name;
    uint8_t type;
    int disks;
    uint64_t sizeMiB;
    unsigned blockKiB;
    uint8_t option;
    uint8_t members;
    uint32_t recordBlock;
    // The raid5 case asks for layout option 2 and expects 3 * 256 = 768 here. The other types
    // expect 0.
    uint32_t recordLayout;
};

class ArrayTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ArrayTypes, RecordShowsTypeMembersCapacityAndState)
{
    const TypeCase& c = GetParam();
    auto disks = mtest::makeDisks(c.disks, 2 * kGiB);
    std::vector<int> which;
    for (int i = 0; i < c.disks; ++i)
        which.push_back(i);
    NelMetaArrayRequest request;
    request.raidType = c.type;
    request.sizeMiB = c.sizeMiB;
    request.blockKiB = c.blockKiB;
    request.layoutOption = c.option;
    request.name = "Data";
    const NelMetaLayoutResult laid = mtest::layArray(disks, which, request);
    ASSERT_TRUE(laid.ok()) << NelMetaErrorText(laid.error);

    Model m;
    mtest::buildFrom(m, disks);
    // Exactly one array and no free disk: each disk found its way into the same array.
    ASSERT_EQ(m.raid().size(), 1u);
    ASSERT_TRUE(m.free().empty());
    NelRaidArray* a = m.raid()[0];

    NelArrayInfo info;
    a->FillArrayInfo(info);
    EXPECT_EQ(V(info.byRaidType), c.type);
    EXPECT_EQ(V(info.byMemberCount), c.members);
    EXPECT_EQ(V(info.dw64Capacity), laid.capacity);
    EXPECT_EQ(V(info.wFlags), 0);
    EXPECT_EQ(V(info.dwBlockSizeKiB), c.recordBlock);
    EXPECT_EQ(V(info.dwRaid5Layout), c.recordLayout);
    EXPECT_EQ(V(info.byVersion3), 16);
    // The length is bounded because a name that fills all 24 bytes need not end in a zero.
    EXPECT_EQ(std::string(info.szName, strnlen(info.szName, 24)), "Data");
    EXPECT_EQ(V(info.dwRunningTask), 0u);
    EXPECT_EQ(V(info.dwMigrationPending), 0u);
    EXPECT_EQ(a->PresentCount(), c.members);

    // Members in member order; their ids and records agree with the layout.
    for (unsigned k = 0; k < laid.members.size(); ++k) {
        // Member() is indexed by member number, the order of laid.members, and not by disk slot.
        NelVirDevice* vd = a->Member(static_cast<int>(k));
        ASSERT_NE(vd, nullptr) << k;
        EXPECT_EQ(vd->VdId(), laid.members[k].vdId);
        EXPECT_EQ(V(info.dwMemberIds[k]), laid.members[k].vdId);
        NelVdInfo vi;
        vd->FillRecord(vi);
        EXPECT_EQ(V(vi.dw64Start), laid.members[k].firstSector);
        // The member's record points to its array, disk and own slot by number, so these must
        // agree with the slots the harness assigned.
        EXPECT_EQ(V(vi.wArraySlot), a->Slot());
        EXPECT_EQ(V(vi.wMemberState), 0);
        EXPECT_EQ(V(vi.dwOne), 1u);
        EXPECT_EQ(V(vi.dwDiskSlot), vd->Disk()->Slot());
        EXPECT_EQ(V(vi.dwVdSlot), vd->Slot());
        // In a RAID 0+1 the second half starts again at 8. With four members the positions are 0,
        // 1, 8 and 9; other types count straight through.
        const uint16_t expectPos = c.type == NEL_RAID_RAID01 && k >= c.members / 2u
                                       ? static_cast<uint16_t>(k - c.members / 2u + 8u)
                                       : static_cast<uint16_t>(k);
        EXPECT_EQ(V(vi.wMemberPos), expectPos) << k;
    }
    // Each disk is listed once.
    EXPECT_EQ(a->DiskCount(), c.disks);
    // A complete RAID 5 or RAID 0+1 has nothing to repair. The other types in the list, mirrors
    // included, answer that they can't be repaired this way.
    EXPECT_EQ(a->CheckRepair(), c.type == NEL_RAID_RAID5 || c.type == NEL_RAID_RAID01 ? NEL_ERR_NOTHING_TO_REPAIR
                                                                                        : NEL_ERR_CANNOT_REPAIR);
    // Set to all ones first, so a zero afterwards shows that HealthState wrote the mask.
    uint16_t mask = 0xFFFF;
    EXPECT_EQ(a->HealthState(&mask), 0);
    EXPECT_EQ(mask, 0);
}

// The two mirror cases differ by a third disk, which counts as a member. Types without blocks pass
// a block size of 0 and expect 0 in the record.
INSTANTIATE_TEST_SUITE_P(
    Types, ArrayTypes,
    ::testing::Values(TypeCase{"stripe", NEL_RAID_STRIPE, 3, 3000, 64, 0, 3, 64, 0},
                      TypeCase{"mirror", NEL_RAID_MIRROR, 2, 1000, 0, 0, 2, 0, 0},
                      TypeCase{"mirror_with_spare", NEL_RAID_MIRROR, 3, 1000, 0, 0, 3, 0, 0},
                      TypeCase{"raid5", NEL_RAID_RAID5, 3, 2000, 32, 2, 3, 32, 3 * 256},
                      TypeCase{"span", NEL_RAID_SPAN, 2, 3000, 0, 0, 2, 0, 0},
                      TypeCase{"raid01", NEL_RAID_RAID01, 4, 2000, 16, 0, 4, 16, 0},
                      TypeCase{"raid01_two_disks", NEL_RAID_RAID01, 2, 1000, 128, 0, 4, 128, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A RAID 1, a three-disk RAID 5 and a free disk, as the fixture.
class Fixture : public ::testing::Test {
protected:
    // Disks 0 and 1 carry the mirror, 2 to 4 the RAID 5, and disk 5 stays empty and becomes the
    // free disk.
    std::vector<mfake::Disk> disks = mtest::makeDisks(6, 2 * kGiB);
    NelMetaLayoutResult mirror, raid5;
    Model m;

    void SetUp() override
    {
        NelMetaArrayRequest s1;
        s1.raidType = NEL_RAID_MIRROR;
        s1.sizeMiB = 500;
        s1.name = "Mirror";
        mirror = mtest::layArray(disks, {0, 1}, s1);
        NelMetaArrayRequest s5;
        s5.raidType = NEL_RAID_RAID5;
        s5.sizeMiB = 900;
        s5.name = "Parity";
        raid5 = mtest::layArray(disks, {2, 3, 4}, s5);
        ASSERT_TRUE(mirror.ok() && raid5.ok());
    }
    // Kept apart from SetUp so that a test can build from some of the disks instead.
    void build()
    {
        mtest::buildFrom(m, disks);
    }
    // Returns the first match, which is enough as the fixture has at most one array of each type.
    NelRaidArray* ofType(uint8_t type)
    {
        for (auto* a : m.arrays)
            if (a->RaidType() == type)
                return a;
        return nullptr;
    }
};

TEST_F(Fixture, MirrorRaid5AndFreeDisk)
{
    build();
    ASSERT_EQ(m.arrays.size(), 3u);
    NelRaidArray* r1 = ofType(NEL_RAID_MIRROR);
    NelRaidArray* r5 = ofType(NEL_RAID_RAID5);
    NelRaidArray* fr = ofType(NEL_RAID_FREE_DISK);
    ASSERT_TRUE(r1 && r5 && fr);
    // One MiB is 2048 sectors, so 500 MiB are 1,024,000.
    EXPECT_EQ(r1->Capacity(), 500u * 2048);
    // The usable size, without parity. Dividing and multiplying by 2 rounds down to a multiple of
    // the two data members; 1,843,200 is already even, so nothing is lost.
    EXPECT_EQ(r5->Capacity(), 900u * 2048 / 2 * 2);
    EXPECT_EQ(fr->FreeDisk(), m.disks[5]);
    // A free disk is linked to one array too, the one that stands for the free disk itself.
    EXPECT_EQ(m.disks[5]->ArrayLinkCount(), 1);
    NelArrayInfo info;
    fr->FillArrayInfo(info);
    EXPECT_EQ(V(info.byRaidType), NEL_RAID_FREE_DISK);
    EXPECT_EQ(V(info.dw64Capacity), 0u);
    EXPECT_EQ(V(info.byVersion3), 0);
    EXPECT_EQ(V(info.byMemberCount), 0);

    NelDeviceInfo di;
    m.disks[2]->FillRecord(di);
    EXPECT_EQ(V(di.byVdCount), 1);
    EXPECT_EQ(V(di.dwVersion3), 1u);
    EXPECT_EQ(V(di.dwConfigured), 1u);
    // The same record is filled again, so the zeros below must replace the values of the RAID 5
    // disk.
    m.disks[5]->FillRecord(di);
    EXPECT_EQ(V(di.byVdCount), 0);
    EXPECT_EQ(V(di.dwConfigured), 0u);
    EXPECT_EQ(V(di.dwVersion3), 0u);
}

TEST_F(Fixture, Raid5WithAMemberGoneIsBrokenAndRepairable)
{
    build();
    NelRaidArray* r5 = ofType(NEL_RAID_RAID5);
    // Fetched before the deletion, because Member(1) is null afterwards.
    NelPhyDevice* gone = r5->Member(1)->Disk();
    m.deleteDisk(gone);
    // The array holds no pointer to the deleted disk nor to a member on it.
    EXPECT_FALSE(r5->HasDisk(gone));
    // Checked before Update(): deleting the disk must clear the links by itself, without waiting
    // for the next refresh.
    EXPECT_EQ(r5->DiskCount(), 2);
    EXPECT_EQ(r5->Member(1), nullptr);
    EXPECT_TRUE(r5->IsBroken());
    // Update() must not turn the state back to healthy.
    r5->Update();
    EXPECT_TRUE(r5->IsBroken());
    EXPECT_EQ(r5->PresentCount(), 2);
    // With two of three members left the lost one can be computed from the others, so a repair is
    // possible.
    EXPECT_EQ(r5->CheckRepair(), NEL_OK);
    NelArrayInfo info;
    r5->FillArrayInfo(info);
    EXPECT_EQ(info.wFlags & NEL_RA_BROKEN, NEL_RA_BROKEN);
    // The declared number of members stays 3 while PresentCount() drops to 2.
    EXPECT_EQ(V(info.byMemberCount), 3);
}

// Disks 0 and 1 form the mirror and 5 is free, so the RAID 5 is left with the member on disk 2.
// One of three can't restore the rest.
TEST_F(Fixture, Raid5WithTwoMembersGoneCannotBeRepaired)
{
    // Build from only one of the three members' disks.
    for (int i : {0, 1, 2, 5})
        m.addDisk(disks[static_cast<size_t>(i)]);
    m.build();
    NelRaidArray* r5 = ofType(NEL_RAID_RAID5);
    ASSERT_NE(r5, nullptr);
    EXPECT_EQ(r5->PresentCount(), 1);
    EXPECT_TRUE(r5->IsBroken());
    EXPECT_EQ(r5->CheckRepair(), NEL_ERR_CANNOT_REPAIR);
    // Two data members of 921,600 sectors give 1,843,200, even though just one member is present.
    EXPECT_EQ(r5->Capacity(), 900u * 2048);  // from the declared count
}

TEST_F(Fixture, FailedDiskWithOtherBitsStillBreaksItsArray)
{
    build();
    NelRaidArray* r1 = ofType(NEL_RAID_MIRROR);
    NelPhyDevice* pd = r1->Member(0)->Disk();
    // Several bits at once, so a comparison of the whole value with NEL_PD_FAILED would miss the
    // failure. The bit has to be tested by itself.
    pd->SetFlags(NEL_PD_FAILED | NEL_PD_SMART_FAILS | NEL_PD_NEED_REBOOT);
    EXPECT_TRUE(pd->IsFailed());
    EXPECT_FALSE(pd->IsHealthy());
    // A changed disk flag reaches the array and its member through Update().
    r1->Update();
    EXPECT_TRUE(r1->IsBroken());
    EXPECT_TRUE(r1->Flags() & NEL_RA_NEED_RESTART);
    EXPECT_TRUE(r1->Member(0)->MemberState() & NEL_VD_DISK_FAILED);
}

TEST_F(Fixture, SameArrayAcrossScansAndMagicRefresh)
{
    build();
    // Built from the same disks, this stands for a second scan whose objects are all new.
    Model again;
    mtest::buildFrom(again, disks);
    // Each known array must match one new array and no other, the free disk included.
    for (auto* known : m.arrays) {
        int matches = 0;
        for (auto* fresh : again.arrays)
            matches += fresh->SameArray(*known) ? 1 : 0;
        EXPECT_EQ(matches, 1) << int(known->RaidType());
    }
    NelRaidArray* known = ofType(NEL_RAID_RAID5);
    // Values that a fresh array is unlikely to have by itself, so finding them later shows that
    // they were taken over.
    known->SetMagic(4321);
    known->SetSlot(9);
    NelRaidArray* fresh = nullptr;
    for (auto* a : again.arrays)
        if (a->SameArray(*known))
            fresh = a;
    ASSERT_NE(fresh, nullptr);
    // Takes the old magic and slot first. RefreshMagic() then compares the members and keeps the
    // magic, because none has changed.
    fresh->TakeOver(*known);
    fresh->RefreshMagic();
    EXPECT_EQ(fresh->Magic(), 4321);
    EXPECT_EQ(fresh->Slot(), 9);

    // A member fewer: a new magic (three tries: a random draw may repeat once).
    bool changed = false;
    for (int i = 0; i < 3 && !changed; ++i) {
        // Leaves out disk 4, so the RAID 5 comes back with two members. It must still count as the
        // same array, or there would be nothing to take over.
        Model less;
        for (int k : {0, 1, 2, 3, 5})
            less.addDisk(disks[static_cast<size_t>(k)]);
        less.build();
        for (auto* a : less.arrays)
            if (a->SameArray(*known)) {
                a->TakeOver(*known);
                a->RefreshMagic();
                changed = a->Magic() != 4321;
            }
    }
    EXPECT_TRUE(changed);
}

TEST(ArraySameness, MirrorMatchesIdsInEitherOrderOthersInOrder)
{
    auto disks = mtest::makeDisks(4, kGiB);
    NelMetaArrayRequest s;
    s.raidType = NEL_RAID_MIRROR;
    s.sizeMiB = 100;
    ASSERT_TRUE(mtest::layArray(disks, {0, 1}, s).ok());
    auto swapped = disks;
    // The same mirror with its member list written the other way round.
    for (int i : {0, 1}) {
        NelMetaImage img(NelMetaBytes(swapped[static_cast<size_t>(i)].image.data(), kNelMetaImageSize));
        NelMetaEntry e = img.entry(0);
        // Both ids are read before either is written, as the setters change the image at once.
        const uint32_t a = e.memberId(0), b = e.memberId(1);
        e.setMemberId(0, b);
        e.setMemberId(1, a);
        // The position moves with the list: the disk at position 0 of {A, B} is at position 1 of
        // {B, A}, so it still points to its own id.
        e.setPosition(static_cast<uint8_t>(1 - e.position()));
        // Brings the checksums in line with the edited entry.
        NelMetaSeal(img.bytes());
    }
    Model one, two;
    one.addDisk(disks[0]);
    one.addDisk(disks[1]);
    two.addDisk(swapped[0]);
    two.addDisk(swapped[1]);
    one.build();
    two.build();
    ASSERT_EQ(one.raid().size(), 1u);
    ASSERT_EQ(two.raid().size(), 1u);
    EXPECT_TRUE(two.raid()[0]->SameArray(*one.raid()[0]));

    s.raidType = NEL_RAID_STRIPE;
    auto sd = mtest::makeDisks(2, kGiB);
    ASSERT_TRUE(mtest::layArray(sd, {0, 1}, s).ok());
    auto ss = sd;
    for (int i : {0, 1}) {
        NelMetaImage img(NelMetaBytes(ss[static_cast<size_t>(i)].image.data(), kNelMetaImageSize));
        NelMetaEntry e = img.entry(0);
        const uint32_t a = e.memberId(0), b = e.memberId(1);
        e.setMemberId(0, b);
        e.setMemberId(1, a);
        e.setPosition(static_cast<uint8_t>(1 - e.position()));
    }
    Model three, four;
    three.addDisk(sd[0]);
    three.addDisk(sd[1]);
    four.addDisk(ss[0]);
    four.addDisk(ss[1]);
    three.build();
    four.build();
    // In a stripe the order of the members decides where the data lies, so the swapped list
    // describes a different array. In a mirror both members hold the same data.
    EXPECT_FALSE(four.raid()[0]->SameArray(*three.raid()[0]));
}

// ---------------------------------------------------------------------------
// Marks and health of mirrors, RAID 5 and RAID 0+1.

void setMark(mfake::Disk& d, unsigned slot, uint32_t mark, uint16_t addArrayState = 0, uint16_t addEntryState = 0)
{
    NelMetaImage img(NelMetaBytes(d.image.data(), kNelMetaImageSize));
    NelMetaEntry e = img.entry(slot);
    e.setSourceMark(mark);
    e.setArrayState(static_cast<uint16_t>(e.arrayState() | addArrayState));
    e.setEntryState(static_cast<uint16_t>(e.entryState() | addEntryState));
    NelMetaSeal(img.bytes());
}

// The source marks of both members, with the health and the member states they should lead to.
struct MirrorCase {
    const char* name;
    uint32_t mark0, mark1;
    uint16_t health;
    uint16_t state0, state1;
};

class MirrorMarks : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(MirrorMarks, OutOfDateAndHealthFollowTheSourceMarks)
{
    const MirrorCase& c = GetParam();
    auto disks = mtest::laidDisks(NEL_RAID_MIRROR, 2, 100, kGiB);
    ASSERT_FALSE(disks.empty());
    setMark(disks[0], 0, c.mark0);
    setMark(disks[1], 0, c.mark1);
    Model m;
    m.addDisk(disks[0]);
    m.addDisk(disks[1]);
    m.build();
    NelRaidArray* a = m.raid()[0];
    // The mask is optional, and null leaves it out.
    EXPECT_EQ(a->HealthState(nullptr), c.health);
    EXPECT_EQ(a->Member(0)->MemberState(), c.state0);
    EXPECT_EQ(a->Member(1)->MemberState(), c.state1);
    // The array asks for a synchronisation exactly when one of the two members is out of date.
    // With both marked it doesn't, although its health is 1.
    EXPECT_EQ((a->Flags() & NEL_RA_NEED_SYNC) != 0, (c.state0 | c.state1) != 0);
}

// A mark on one side makes the other side out of date: marks 1 and 0 give states 0 and
// NEL_VD_OUT_OF_DATE and health 2. Equal marks leave both members current, with health 0 when
// unmarked and 1 when marked.
INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorMarks,
    ::testing::Values(MirrorCase{"no_marks", 0, 0, 0, 0, 0},
                      MirrorCase{"first_is_source", 1, 0, 2, 0, NEL_VD_OUT_OF_DATE},
                      MirrorCase{"second_is_source", 0, 1, 2, NEL_VD_OUT_OF_DATE, 0},
                      MirrorCase{"both_marked", 1, 1, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MirrorAlone, LastMemberOfAnUnfinishedSyncGetsBit7)
{
    auto disks = mtest::laidDisks(NEL_RAID_MIRROR, 2, 100, kGiB);
    ASSERT_FALSE(disks.empty());
    // The running bit is set on the disk that stays, without a source mark.
    setMark(disks[1], 0, 0, NelMetaBits::ArraySyncRunning);
    Model m;
    m.addDisk(disks[1]);
    m.build();
    NelRaidArray* a = m.raid()[0];
    EXPECT_TRUE(a->IsBroken());
    // The remaining disk keeps member number 1. It doesn't move up into the empty place 0.
    EXPECT_EQ(a->Member(1)->MemberState(), NEL_VD_LAST_OF_HALF);
    EXPECT_EQ(a->HealthState(nullptr), 1);
}

TEST(Raid5Marks, SurvivorsMarkedMakeTheUnmarkedOutOfDate)
{
    auto disks = mtest::laidDisks(NEL_RAID_RAID5, 3, 200, kGiB);
    ASSERT_FALSE(disks.empty());
    // Members 0 and 2 are marked, so member 1 is the one they declare stale.
    setMark(disks[0], 0, 1);
    setMark(disks[2], 0, 1);
    Model m;
    mtest::buildFrom(m, disks);
    NelRaidArray* a = m.raid()[0];
    EXPECT_EQ(a->Member(0)->MemberState(), 0);
    EXPECT_EQ(a->Member(1)->MemberState(), NEL_VD_OUT_OF_DATE);
    EXPECT_EQ(a->HealthState(nullptr), 2);
    // All three members are present, and an outdated one is a matter for synchronisation, not for
    // repair.
    EXPECT_EQ(a->CheckRepair(), NEL_ERR_NOTHING_TO_REPAIR);

    // Without marks, a running synchronisation puts every member out of date.
    auto plain = mtest::laidDisks(NEL_RAID_RAID5, 3, 200, kGiB);
    ASSERT_FALSE(plain.empty());
    // The bit in one image is enough to affect all three members, including those whose own images
    // don't have it.
    setMark(plain[1], 0, 0, NelMetaBits::ArraySyncRunning);
    Model p;
    mtest::buildFrom(p, plain);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(p.raid()[0]->Member(k)->MemberState(), NEL_VD_OUT_OF_DATE) << k;
}

TEST(Raid01Marks, HealthAndPairMask)
{
    auto disks = mtest::laidDisks(NEL_RAID_RAID01, 4, 200, kGiB);
    ASSERT_FALSE(disks.empty());
    // Copies are marked, so that the later parts can start again from the clean set.
    auto marked = disks;
    for (auto& d : marked)
        setMark(d, 0, 1);
    Model all;
    mtest::buildFrom(all, marked);
    uint16_t mask = 0xFFFF;
    // With both sides of each pair marked no pair differs, so the mask is 0 while the health is
    // still 1.
    EXPECT_EQ(all.raid()[0]->HealthState(&mask), 1);
    EXPECT_EQ(mask, 0);

    // Pair 1 (members 1 and 3): only member 1 carries the mark.
    auto one = disks;
    setMark(one[1], 0, 1);
    Model pm;
    mtest::buildFrom(pm, one);
    NelRaidArray* a = pm.raid()[0];
    EXPECT_EQ(a->HealthState(&mask), 2);
    // One bit for each pair, counted from 0: pair 1 gives 1 << 1 = 2.
    EXPECT_EQ(mask, 0x2);
    EXPECT_EQ(a->Member(3)->MemberState(), NEL_VD_OUT_OF_DATE);

    // A member gone: repairable while its partner is in sync.
    Model gone;
    for (int i : {0, 1, 2})
        gone.addDisk(disks[static_cast<size_t>(i)]);
    gone.build();
    // Member 3 is missing, and its partner, member 1, is current and can serve as the source.
    EXPECT_EQ(gone.raid()[0]->CheckRepair(), NEL_OK);
    EXPECT_TRUE(gone.raid()[0]->IsBroken());
    // The partner of the missing member is itself out of date: nothing to
    // rebuild from.
    auto stale = disks;
    // Disk 0 is left out below, so its partner is member 2. The running bit without a mark makes
    // that partner out of date.
    setMark(stale[2], 0, 0, NelMetaBits::ArraySyncRunning);
    Model st;
    for (int i : {1, 2, 3})
        st.addDisk(stale[static_cast<size_t>(i)]);
    st.build();
    EXPECT_EQ(st.raid()[0]->Member(2)->MemberState(), NEL_VD_OUT_OF_DATE);
    EXPECT_EQ(st.raid()[0]->CheckRepair(), NEL_ERR_CANNOT_REPAIR);
}

// ---------------------------------------------------------------------------
// Images of versions 1 and 2.

struct OldCase {
    const char* name;
    uint8_t version;
    uint8_t type;
    uint8_t members;
    unsigned blockExponent;
    uint32_t recordBlock;
};

class OldImages : public ::testing::TestWithParam<OldCase> {};

TEST_P(OldImages, ConvertIntoOneArrayOfConvertedMembers)
{
    const OldCase& c = GetParam();
    auto disks = mtest::makeDisks(c.members, kGiB);
    NelMetaOldFields oldFields;
    oldFields.version = c.version;
    oldFields.raidType = c.type;
    oldFields.memberCount = c.members;
    oldFields.blockExponent = c.blockExponent;
    oldFields.regionSize = 300000;
    for (int i = 0; i < c.members; ++i)
        oldFields.memberIds[i] = disks[static_cast<size_t>(i)].diskId();
    Model m;
    for (int i = 0; i < c.members; ++i) {
        // All images share the complete list of member ids, filled in before this loop. The copy
        // then differs in its own id, position and source flag.
        NelMetaOldFields one = oldFields;
        one.diskId = oldFields.memberIds[i];
        one.position = static_cast<uint8_t>(i);
        // The second half counts again from 0 with the half bit added: with four members, disk 2
        // has position 0 and disk 3 position 1, both with the bit.
        if (c.type == NEL_RAID_RAID01 && i >= c.members / 2)
            one.position = static_cast<uint8_t>((i - c.members / 2) | NelMetaBits::PositionMirrorHalf);
        // In the mirror the first disk alone is the source.
        one.source = c.type == NEL_RAID_MIRROR && i == 0;
        // The image must be written before addDisk(), which loads it into the device.
        NelMetaBuildOldImage(NelMetaBytes(disks[static_cast<size_t>(i)].image.data(), kNelMetaImageSize), one);
        m.addDisk(disks[static_cast<size_t>(i)]);
    }
    for (auto* pd : m.disks) {
        EXPECT_TRUE(pd->HasMetadata());
        // The disk counts as converted and not as version 3, although its working image now has
        // the version 3 form. The two tests keep the origin visible.
        EXPECT_TRUE(pd->IsConverted());
        EXPECT_FALSE(pd->IsVersion3());
        EXPECT_EQ(pd->MetaError(), NelMetaError::Ok);
        // The version 3 entry the conversion gives.
        const NelMetaConstImage img(pd->WorkingImage());
        EXPECT_EQ(img.headerMagic(), kNelMetaHeaderMagic);
        EXPECT_EQ(img.origin(), kNelMetaOriginConverted);
        EXPECT_EQ(img.entryCount(), 1);
        EXPECT_EQ(img.entry(0).entryState() & NelMetaBits::EntryConverted, NelMetaBits::EntryConverted);
        // The region size of the old image becomes the member size of the single new entry.
        EXPECT_EQ(img.entry(0).memberSize(), 300000u);
    }
    m.build();
    ASSERT_EQ(m.raid().size(), 1u);
    NelRaidArray* a = m.raid()[0];
    NelArrayInfo info;
    a->FillArrayInfo(info);
    EXPECT_EQ(V(info.byRaidType), c.type);
    EXPECT_EQ(V(info.byMemberCount), c.members);
    // 0 for an array from old images, where one laid in version 3 shows 16.
    EXPECT_EQ(V(info.byVersion3), 0);
    EXPECT_EQ(V(info.dwBlockSizeKiB), c.recordBlock);
    EXPECT_EQ(a->PresentCount(), c.members);
    EXPECT_FALSE(a->IsBroken());
    NelDeviceInfo di;
    m.disks[0]->FillRecord(di);
    // Also in the disk's record the old origin remains visible, while the disk does count as
    // configured.
    EXPECT_EQ(V(di.dwVersion3), 0u);
    EXPECT_EQ(V(di.dwConfigured), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, OldImages,
    ::testing::Values(OldCase{"v1_mirror", 1, NEL_RAID_MIRROR, 2, 0, 0},
                      OldCase{"v2_stripe", 2, NEL_RAID_STRIPE, 3, 4, 64},
                      OldCase{"v2_raid5", 2, NEL_RAID_RAID5, 3, 3, 32},
                      OldCase{"v1_raid01", 1, NEL_RAID_RAID01, 4, 1, 8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
