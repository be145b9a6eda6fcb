// One disk of the model: images it refuses, fragments, magic and SMART
// state across scans, replacement pairs, SMART commands, first-sector
// clearing and the collection of changed images.
#include "ModelHarness.h"
#include "NelSmart.h"

#include <gtest/gtest.h>

namespace {

using mtest::Model;

// Disk sizes here count 512-byte sectors: 2^21 sectors times 512 bytes is 2^30 bytes.
constexpr uint64_t kGiB = 1ull << 21;

// Returns a view over the fake disk's own bytes, not a copy, so a setter called on the result
// changes the disk itself. The disk must outlive the view, and edits must be made and sealed
// before the disk is handed to addDisk.
NelMetaImage imageOf(mfake::Disk& d) { return NelMetaImage(NelMetaBytes(d.image.data(), kNelMetaImageSize)); }

// A member image of a two-disk mirror, for mutating.
std::vector<mfake::Disk> mirrorDisks()
{
    // EXPECT is used because gtest's fatal assertions need a function returning void, and this one
    // returns the disks.
    auto disks = mtest::laidDisks(NEL_RAID_MIRROR, 2, 100, kGiB);
    EXPECT_FALSE(disks.empty());
    return disks;
}

// ---------------------------------------------------------------------------
// Images a disk may carry that the model must not trust.

struct Corruption {
    // Becomes the suffix of the gtest case name, so it must be unique in the list and hold just
    // letters, digits and underscores.
    const char* name;
    // Edits the view of a good image in place; the test seals the result afterwards.
    std::function<void(NelMetaImage&)> apply;
};

class CorruptImage : public ::testing::TestWithParam<Corruption> {};

// Each case spoils one disk of a healthy two-disk mirror and leaves the other intact. This shows
// two things at once: the bad disk contributes no devices, fragments or space, and its partner
// still builds its own array without it.
TEST_P(CorruptImage, IsAnErrorOfTheDiskThatBuildsAndOffersNothing)
{
    auto disks = mirrorDisks();
    NelMetaImage img = imageOf(disks[0]);
    GetParam().apply(img);
    // Sealing after the edit keeps the image consistent with its own seal, so the refusal must
    // come from the check on the edited field. Without it, a stale seal could make every case pass
    // for the wrong reason.
    NelMetaSeal(img.bytes());
    Model m;
    NelPhyDevice* bad = m.addDisk(disks[0]);
    m.addDisk(disks[1]);
    // The verdict is already there before build() runs, so the image is judged when the disk is
    // added.
    EXPECT_NE(bad->MetaError(), NelMetaError::Ok);
    m.build();
    EXPECT_EQ(bad->VdCount(), 0);
    // A refused image is not the same as no image. If the disk counted as unconfigured, its space
    // could be offered for a new array over data that may still matter.
    EXPECT_FALSE(bad->IsUnconfigured());
    EXPECT_EQ(bad->ArrayLinkCount(), 0);
    EXPECT_EQ(bad->FragmentCount(), 0);
    NelFreeFragment ff[2];
    EXPECT_EQ(bad->FreeFragmentsForNewArray(ff, 2), 0);
    // The other member's array stands alone, broken.
    ASSERT_EQ(m.raid().size(), 1u);
    EXPECT_TRUE(m.raid()[0]->IsBroken());
    EXPECT_EQ(m.raid()[0]->PresentCount(), 1);
    // Left uninitialised on purpose of the check below: the null in made[0] can then only come
    // from BuildVirtualDevices, which has to clear its output even when it returns -1.
    NelVirDevice* made[2];
    EXPECT_EQ(bad->BuildVirtualDevices(made), -1);
    EXPECT_EQ(made[0], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptImage,
    ::testing::Values(
        Corruption{"entry_count_five", [](NelMetaImage& i) { i.setEntryCount(5); }},
        Corruption{"mask_names_slot_two", [](NelMetaImage& i) { i.setEntryMask(0x5); }},
        Corruption{"count_two_mask_one", [](NelMetaImage& i) { i.setEntryCount(2); }},
        Corruption{"member_position_beyond_count", [](NelMetaImage& i) { i.entry(0).setPosition(7); }},
        Corruption{"member_position_far_beyond", [](NelMetaImage& i) { i.entry(0).setPosition(200); }},
        Corruption{"member_count_nine", [](NelMetaImage& i) { i.entry(0).setMemberCount(9); }},
        Corruption{"member_count_zero", [](NelMetaImage& i) { i.entry(0).setMemberCount(0); }},
        Corruption{"region_beyond_disk",
                   [](NelMetaImage& i) {
                       // The start lies 40 sectors before the end of the disk. The end is moved
                       // along with it so that start, size and end still agree, which leaves the
                       // disk limit as the rule being broken.
                       i.entry(0).setFirstSector(kGiB - 40);
                       i.entry(0).setEndSector(kGiB - 40 + i.entry(0).size());
                   }},
        Corruption{"region_end_wraps",
                   [](NelMetaImage& i) {
                       // The start is 2^64 - 6 and the end is 10, which is 16 sectors further on
                       // once 64-bit arithmetic wraps. A check that compared just the end with the
                       // capacity would accept it, so the start has to be checked against the end
                       // too.
                       i.entry(0).setFirstSector(~0ull - 5);
                       i.entry(0).setEndSector(10);
                   }},
        Corruption{"entry_names_other_slot", [](NelMetaImage& i) { i.entry(0).setSlotNumber(6); }},
        Corruption{"member_size_beyond_region",
                   [](NelMetaImage& i) { i.entry(0).setMemberSize(i.entry(0).size() + 1); }},
        Corruption{"stripe_block_not_a_power",
                   [](NelMetaImage& i) {
                       // The base image is a mirror, so the type is switched to stripe to bring
                       // the block size rule into play. 24 falls between 16 and 32 and is no power
                       // of two.
                       i.entry(0).setRaidType(NEL_RAID_STRIPE);
                       i.entry(0).setBlockByte(24);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Virtual devices are numbered densely while slots are not: with slot 0 empty, the device at index
// 0 comes from slot 1. Code that uses the device index as a slot number would touch the wrong
// entry.
TEST(DiskImage, SecondSlotAloneBuildsOneVirtualDevice)
{
    auto disks = mtest::laidDisks(NEL_RAID_SPAN, 1, 10, kGiB);
    ASSERT_FALSE(disks.empty());
    // Move the entry from slot 0 to slot 1.
    NelMetaImage img = imageOf(disks[0]);
    // The copy must come before slot 0 is wiped. It also brings along the old slot number, which
    // has to be corrected, since an entry naming another slot gets the whole image refused.
    std::memcpy(img.entry(1).bytes().data(), img.entry(0).bytes().data(), kNelMetaEntrySize);
    img.entry(1).setSlotNumber(1);
    std::memset(img.entry(0).bytes().data(), 0, kNelMetaEntrySize);
    // Bit 1 stands for slot 1. The entry count needs no change because there is still one entry.
    img.setEntryMask(0x2);
    NelMetaSeal(img.bytes());
    Model m;
    NelPhyDevice* pd = m.addDisk(disks[0]);
    m.build();
    ASSERT_EQ(pd->VdCount(), 1);
    EXPECT_EQ(pd->Vd(0)->EntrySlot(), 1);
    ASSERT_EQ(m.raid().size(), 1u);
    EXPECT_EQ(m.raid()[0]->RaidType(), NEL_RAID_SPAN);
}

// An unknown RAID type is tolerated, unlike the corrupt fields above: the region stays visible as
// a virtual device, so its space is accounted for, but it joins no array.
TEST(DiskImage, EntryOfAnUnknownTypeBuildsAVirtualDeviceButNoArray)
{
    auto disks = mirrorDisks();
    NelMetaImage img = imageOf(disks[0]);
    img.entry(0).setRaidType(3);
    img.entry(0).setPosition(250);  // means nothing for an unknown type
    NelMetaSeal(img.bytes());
    Model m;
    NelPhyDevice* pd = m.addDisk(disks[0]);
    m.build();
    ASSERT_EQ(pd->VdCount(), 1);
    NelVirDevice* vd = pd->Vd(0);
    EXPECT_EQ(vd->Array(), nullptr);
    // -1 is the place of a device that belongs to no array.
    EXPECT_EQ(vd->Place(), -1);
    EXPECT_TRUE(m.arrays.empty());
    NelVdInfo vi;
    vd->FillRecord(vi);
    // 255 is what the record carries when there is no array slot to report.
    EXPECT_EQ(V(vi.wArraySlot), 255);
    // The record keeps the low three bits of the position: 250 is 31 * 8 + 2, so 2 is reported.
    EXPECT_EQ(V(vi.wMemberPos), 250 & 7);
}

// Both variants carry a valid, sealed image with a mirror entry in it, and a mark in the header
// alone keeps the disk out. Such a disk must not look unconfigured either, or it would be taken
// for free.
TEST(DiskImage, HeaderOutOfArraysAndReplacementTargetBuildNothingAndOfferNothing)
{
    for (int variant = 0; variant < 2; ++variant) {
        auto disks = mirrorDisks();
        NelMetaImage img = imageOf(disks[0]);
        if (variant == 0)
            img.setHeaderFlags(NelMetaBits::HeaderNoArray);
        else
            img.setRole(NelMetaBits::RoleTarget);
        NelMetaSeal(img.bytes());
        Model m;
        NelPhyDevice* pd = m.addDisk(disks[0]);
        m.build();
        // The variant is streamed into each check so that a failure tells which of the two marks
        // caused it.
        EXPECT_EQ(pd->VdCount(), 0) << variant;
        EXPECT_FALSE(pd->IsUnconfigured()) << variant;
        EXPECT_TRUE(m.arrays.empty()) << variant;
        EXPECT_EQ(pd->FragmentCount(), 0) << variant;
    }
}

// ---------------------------------------------------------------------------
// Fragments.

TEST(Fragments, DiskWithoutMetadataIsOneFreeFragmentUpToTheReservedEnd)
{
    mfake::Disk d;
    d.serial = "EMPTY";
    // The last 32 sectors are held back, so 1000000 - 32 = 999968 remain usable.
    d.capacity = 1000000;
    Model m;
    NelPhyDevice* pd = m.addDisk(d);
    m.build();
    ASSERT_EQ(pd->FragmentCount(), 1);
    EXPECT_EQ(pd->Fragments()[0].byKind, NEL_FRAG_FREE);
    EXPECT_EQ(pd->Fragments()[0].dw64Start, 0u);
    EXPECT_EQ(pd->Fragments()[0].dw64Length, 999968u);
    NelFreeFragment ff[4];
    ASSERT_EQ(pd->FreeFragmentsForNewArray(ff, 4), 1);
    EXPECT_EQ(ff[0].dw64Length, 999968u);
    // An offered fragment carries the slot and magic of its disk, which ties the offer to that
    // disk in its present state.
    EXPECT_EQ(ff[0].bySlot, pd->Slot());
    EXPECT_EQ(ff[0].wMagic, pd->Magic());
}

TEST(Fragments, GapsAroundARegionLargestFirstOneOffered)
{
    mfake::Disk d;
    d.serial = "GAPS";
    // Less the 32 reserved sectors this leaves a round 1000000. The region covers 100000 up to
    // 300000, so the gaps are 100000 sectors before it and 1000000 - 300000 = 700000 after it.
    d.capacity = 1000032;
    NelMetaEntryFields e;
    e.raidType = NEL_RAID_SPAN;
    e.firstSector = 100000;
    e.size = 200000;
    e.memberSize = 200000;
    ASSERT_EQ(NelMetaAddEntry(NelMetaBytes(d.image.data(), kNelMetaImageSize), d.diskId(), e), 0);
    NelMetaSeal(NelMetaBytes(d.image.data(), kNelMetaImageSize));
    Model m;
    NelPhyDevice* pd = m.addDisk(d);
    m.build();
    ASSERT_EQ(pd->FragmentCount(), 3);
    EXPECT_EQ(pd->Fragments()[0].byKind, NEL_FRAG_FREE);
    EXPECT_EQ(pd->Fragments()[0].dw64Length, 100000u);
    EXPECT_EQ(pd->Fragments()[1].byKind, NEL_FRAG_VD);
    EXPECT_EQ(pd->Fragments()[2].dw64Start, 300000u);
    EXPECT_EQ(pd->Fragments()[2].dw64Length, 700000u);
    NelFreeFragment ff[4];
    // One virtual device: one more region may be placed.
    ASSERT_EQ(pd->FreeFragmentsForNewArray(ff, 4), 1);
    EXPECT_EQ(ff[0].dw64Start, 300000u);
    EXPECT_EQ(pd->ProtectedCount(), 0);
}

// While a migration is pending, the space behind the region is withheld from new arrays and
// reported as protected instead. The same 600000 sectors (1000000 usable less the 400000 of the
// region) must show up in one list and not in the other.
TEST(Fragments, SingleRegionWaitingToMigrateProtectsTheRest)
{
    mfake::Disk d;
    d.serial = "KEEP";
    d.capacity = 1000032;
    NelMetaEntryFields e;
    e.raidType = NEL_RAID_STRIPE;
    e.memberCount = 2;
    e.firstSector = 0;
    e.size = 400000;
    e.memberSize = 400000;
    e.blockSectors = 128;
    NelMetaBytes bytes(d.image.data(), kNelMetaImageSize);
    ASSERT_EQ(NelMetaAddEntry(bytes, d.diskId(), e), 0);
    NelMetaEntry en = NelMetaImage(bytes).entry(0);
    // The flag is added with OR so that the other state bits survive. The entry is a view over the
    // disk's image, so the seal has to follow this write.
    en.setArrayState(static_cast<uint16_t>(en.arrayState() | NelMetaBits::ArrayMigrationPending));
    NelMetaSeal(bytes);
    Model m;
    NelPhyDevice* pd = m.addDisk(d);
    m.build();
    NelFreeFragment ff[2];
    EXPECT_EQ(pd->FreeFragmentsForNewArray(ff, 2), 0);
    NelFreeSpaceInfo prot[2] = {};
    ASSERT_EQ(pd->ProtectedFragments(prot, 2), 1);
    EXPECT_EQ(V(prot[0].dw64Start), 400000u);
    EXPECT_EQ(V(prot[0].dw64Length), 600000u);
    NelDeviceInfo di;
    pd->FillRecord(di);
    EXPECT_EQ(V(di.byProtectedCount), 1);
    ASSERT_EQ(m.raid().size(), 1u);
    NelArrayInfo ai;
    m.raid()[0]->FillArrayInfo(ai);
    EXPECT_EQ(V(ai.dwMigrationPending), 1u);
    EXPECT_EQ(m.raid()[0]->MigrationState(), 1);  // broken: its second member is missing
}

// ---------------------------------------------------------------------------
// Magic and SMART state across a rescan.

TEST(DiskMerge, MagicKeptWhileUnchangedAndSmartFailureCarriedWithoutNewMagic)
{
    auto disks = mtest::makeDisks(1, kGiB);
    Model before, after;
    NelPhyDevice* known = before.addDisk(disks[0]);
    before.build();
    known->SetMagic(777);
    known->AddFlags(NEL_PD_SMART_FAILS);

    NelPhyDevice* fresh = after.addDisk(disks[0]);
    after.build();
    ASSERT_TRUE(fresh->SameDisk(*known));
    // Brings the old slot and magic to the fresh object; RefreshMagic then keeps that magic unless
    // the disk's configuration differs.
    fresh->TakeOver(*known);
    fresh->CarrySmartState();
    fresh->RefreshMagic();
    // The SMART failure flag was set after the first build, yet the magic is still 777: failing
    // health does not count as a changed configuration, so holders of the old magic stay valid.
    EXPECT_EQ(fresh->Magic(), 777);
    EXPECT_EQ(fresh->Slot(), known->Slot());
    EXPECT_TRUE(fresh->Flags() & NEL_PD_SMART_FAILS);

    // A changed configuration draws a new magic (three tries against a
    // repeated random draw).
    bool changed = false;
    for (int i = 0; i < 3 && !changed; ++i) {
        // Puts 777 back before each try, so every draw is compared with the same starting point.
        fresh->TakeOver(*known);
        // The SMART flag alone was just shown not to matter, so the reboot flag is the difference
        // that forces a new draw.
        fresh->SetFlags(NEL_PD_SMART_FAILS | NEL_PD_NEED_REBOOT);
        fresh->RefreshMagic();
        changed = fresh->Magic() != 777;
    }
    EXPECT_TRUE(changed);

    auto other = mtest::makeDisks(2, kGiB);
    Model third;
    NelPhyDevice* stranger = third.addDisk(other[1]);
    EXPECT_FALSE(stranger->SameDisk(*known));
}

// ---------------------------------------------------------------------------
// Replacement pairs.

TEST(Pairs, SourceAndTargetFoundFromTheirImages)
{
    auto disks = mtest::makeDisks(5, kGiB);
    NelMetaArrayRequest s;
    s.raidType = NEL_RAID_MIRROR;
    s.sizeMiB = 100;
    ASSERT_TRUE(mtest::layArray(disks, {0, 1}, s).ok());
    // Disk 3 becomes the target of disk 0: a copy of its image with its own id.
    disks[3].image = disks[0].image;
    // The copied image still names disk 0 as its owner, so the disk's own id must be written back;
    // what remains equal is what links the two as a pair.
    imageOf(disks[3]).setDiskId(disks[3].diskId());
    imageOf(disks[0]).setRole(NelMetaBits::RoleSource);
    imageOf(disks[3]).setRole(NelMetaBits::RoleTarget);
    // Disk 4: a pair member of another pair whose partner is not here.
    NelMetaArrayRequest sp;
    sp.raidType = NEL_RAID_SPAN;
    sp.sizeMiB = 10;
    ASSERT_TRUE(mtest::layArray(disks, {4}, sp).ok());
    imageOf(disks[4]).setRole(NelMetaBits::RolePairMember);
    // Sealing comes last, after the ids and roles are all in place, since any later edit would
    // leave the seal stale.
    for (int i : {0, 3, 4})
        NelMetaSeal(imageOf(disks[static_cast<size_t>(i)]).bytes());

    Model m;
    mtest::buildFrom(m, disks);
    EXPECT_TRUE(m.pairs.IsSetUp());
    // Pair ids start at 1 and are shared by both partners; 0 means no pair. The lone member on
    // disk 4 still gets an id of its own, 2.
    EXPECT_EQ(m.disks[0]->PairId(), 1);
    EXPECT_EQ(m.disks[0]->PairRole(), NEL_PAIR_SOURCE);
    EXPECT_EQ(m.disks[3]->PairId(), 1);
    EXPECT_EQ(m.disks[3]->PairRole(), NEL_PAIR_TARGET);
    EXPECT_EQ(m.disks[4]->PairId(), 2);
    EXPECT_EQ(m.disks[4]->PairRole(), NEL_PAIR_MEMBER);
    EXPECT_EQ(m.disks[1]->PairId(), 0);
    EXPECT_EQ(m.disks[2]->PairId(), 0);
    // The target builds nothing; the mirror notes the pair.
    EXPECT_EQ(m.disks[3]->VdCount(), 0);
    NelRaidArray* mirror = m.disks[0]->Vd(0)->Array();
    ASSERT_NE(mirror, nullptr);
    EXPECT_TRUE(mirror->InReplacePair());
    NelArrayInfo ai;
    mirror->FillArrayInfo(ai);
    EXPECT_EQ(V(ai.dwInReplacePair), 1u);
    NelDeviceInfo di;
    m.disks[0]->FillRecord(di);
    EXPECT_EQ(V(di.dwInReplacePair), 1u);
    EXPECT_EQ(V(di.dwReplaceSource), 1u);
    EXPECT_EQ(V(di.byReplacePairId), 1);

    // Without the marks no pair is set up and the ids go.
    NelMetaImage(m.disks[0]->WorkingImage()).setRole(0);
    NelMetaImage(m.disks[3]->WorkingImage()).setRole(0);
    NelMetaImage(m.disks[4]->WorkingImage()).setRole(0);
    EXPECT_EQ(m.pairs.FindPairs(m.disks.data(), static_cast<int>(m.disks.size())), 0);
    EXPECT_FALSE(m.pairs.IsSetUp());
    EXPECT_EQ(m.disks[0]->PairId(), 0);
}

// ---------------------------------------------------------------------------
// Through the driver: SMART, clearing, changed images.

class DiskDriver : public ::testing::Test {
protected:
    mfake::Machine machine;
    std::unique_ptr<mfake::Installed> installed;
    Model model;
    NelSmart smart{nullptr};

    void SetUp() override
    {
        machine.plug({0, 0, -1}, "S0", 1);
        machine.plug({0, 1, -1}, "S1", 2);
        machine.plug({1, 0, -1}, "NR", 3).notRaid = true;
        installed = std::make_unique<mfake::Installed>(machine);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can index the
        // three disks without checking.
        ASSERT_TRUE(model.scan());
        model.build();
        ASSERT_EQ(model.disks.size(), 3u);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the model lets go of its disks while the driver they were
        // scanned through is still installed.
        model.clear();
        installed.reset();
    }
    // Counts the commands with this feature code that reached the fake machine, which lets a test
    // prove that a command was not sent.
    size_t smartSent(uint8_t feature) const
    {
        size_t n = 0;
        for (auto& [f, data] : machine.smartLog)
            n += f == feature ? 1 : 0;
        return n;
    }
};

// When the drive itself reports a failure, that verdict is final: the attribute tables are not
// read. The status starts as 0xFFFF to show that Health really writes it.
TEST_F(DiskDriver, ReturnStatusAboveZeroGivesStatus3WithoutTheTables)
{
    machine.byDriverId(1)->smartReturn = 1;
    uint16_t status = 0xFFFF;
    ASSERT_EQ(smart.Health(model.disks[0], &status), NEL_OK);
    EXPECT_EQ(status, NEL_SMART_THRESHOLD_EXCEEDED);
    EXPECT_EQ(smartSent(NEL_SMART_READ_DATA), 0u);
    EXPECT_EQ(smartSent(NEL_SMART_READ_THRESHOLDS), 0u);
    EXPECT_TRUE(model.disks[0]->Flags() & NEL_PD_SMART_FAILS);
}

struct AttrCase {
    const char* name;
    // Index into the attribute table, not an attribute id; 30 lies just past the last entry that
    // is evaluated.
    int entry;
    uint8_t current;
    uint8_t threshold;
    uint16_t status;
};

class Attributes : public DiskDriver, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(Attributes, CurrentBelowThresholdOfTheSameEntry)
{
    const AttrCase& c = GetParam();
    mfake::Disk& d = *machine.byDriverId(2);
    // Each SMART table has a 2-byte header followed by 12-byte entries, with the current value at
    // offset 3 of an entry and the threshold at offset 1. For entry 4 that gives byte 2 + 48 + 3 =
    // 53 in the data and 2 + 48 + 1 = 51 in the thresholds.
    d.smartData[2 + 12 * c.entry + 3] = c.current;
    d.smartThresholds[2 + 12 * c.entry + 1] = c.threshold;
    uint16_t status = 0xFFFF;
    ASSERT_EQ(smart.Health(model.disks[1], &status), NEL_OK);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ((model.disks[1]->Flags() & NEL_PD_SMART_FAILS) != 0, c.status != 0);
    // Disk 0 is healthy and the empty place must be skipped, so the overall result depends on disk
    // 1 alone.
    NelPhyDevice* table[3] = {model.disks[0], model.disks[1], nullptr};
    EXPECT_EQ(smart.CheckAll(table, 3), c.status ? NEL_ERR_SMART_DEGRADING : NEL_OK);
}

// The comparison is strict, so 20 against 20 passes. A current value of 0 is not counted as a
// failure although it is below 20. Entries 29 and 30 carry the same failing values and differ just
// in being inside or outside the thirty evaluated entries.
INSTANTIATE_TEST_SUITE_P(Cases, Attributes,
                         ::testing::Values(AttrCase{"below", 4, 10, 20, 2}, AttrCase{"equal", 4, 20, 20, 0},
                                           AttrCase{"current_zero", 0, 0, 20, 0},
                                           AttrCase{"last_evaluated_entry", 29, 1, 2, 2},
                                           AttrCase{"beyond_thirty_entries", 30, 1, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiskDriver, SmartCommandCodes)
{
    uint8_t buf[512 * 4] = {};
    NelPhyDevice* pd = model.disks[0];
    // Commands that return data need a buffer, and that includes the status query; enabling
    // returns nothing and accepts null.
    EXPECT_EQ(pd->SmartCommand(NEL_SMART_READ_DATA, 0, nullptr), NEL_ERR_INVALID_ARG);
    EXPECT_EQ(pd->SmartCommand(NEL_SMART_READ_THRESHOLDS, 0, nullptr), NEL_ERR_INVALID_ARG);
    EXPECT_EQ(pd->SmartCommand(NEL_SMART_RETURN_STATUS, 0, nullptr), NEL_ERR_INVALID_ARG);
    EXPECT_EQ(pd->SmartCommand(NEL_SMART_ENABLE, 0, nullptr), NEL_OK);
    EXPECT_EQ(pd->SmartCommand(0xC0, 0, buf), NEL_ERR_SMART_FAILED);
    EXPECT_EQ(pd->SmartCommand(NEL_SMART_READ_LOG, 4, buf), NEL_OK);
    // The count is in sectors, so a count of 4 yields 2048 bytes.
    EXPECT_EQ(machine.smartLog.back().second.size(), 4u * 512);
    // A log longer than a packet's 16-bit length is refused before sending.
    std::vector<uint8_t> big(255 * 512);
    const size_t sent = machine.smartLog.size();
    EXPECT_EQ(pd->SmartCommand(NEL_SMART_READ_LOG, 255, big.data()), NEL_ERR_INVALID_ARG);
    EXPECT_EQ(machine.smartLog.size(), sent);
    EXPECT_EQ(model.disks[2]->SmartCommand(NEL_SMART_RETURN_STATUS, 0, buf), NEL_ERR_SMART_NOT_DISK);
    machine.byDriverId(1)->failSmart = true;
    EXPECT_EQ(pd->SmartCommand(NEL_SMART_RETURN_STATUS, 0, buf), NEL_ERR_SMART_FAILED);
    uint16_t status = 0;
    EXPECT_EQ(smart.Health(pd, &status), NEL_ERR_SMART_FAILED);
    // The status reads 0 here, the same value as for a healthy disk, so a caller must look at the
    // return code first.
    EXPECT_EQ(status, 0);
}

TEST_F(DiskDriver, FirstSectorClearingReadsThenZeroesAndClearsTheMarks)
{
    NelPhyDevice* pd = model.disks[0];
    NelMetaEntryFields e;
    e.raidType = NEL_RAID_SPAN;
    e.firstSector = 4096;
    e.size = 8192;
    e.memberSize = 8192;
    ASSERT_EQ(NelMetaAddEntry(pd->WorkingImage(), pd->DiskId(), e), 0);
    // The two marks are separate: the disk flag asks for sector 0 to be cleared, the slot mark for
    // the first sector of that slot's region, here 4096.
    pd->AddFlags(NEL_PD_CLEAR_FIRST_SECTOR);
    pd->MarkSlotForClearing(0);
    ASSERT_TRUE(pd->ClearFirstSectors());
    using Io = std::vector<std::pair<uint16_t, uint64_t>>;
    // Each pair is a driver id and a sector. Both sectors are read as well as written, and sector
    // 0 comes first.
    EXPECT_EQ(machine.sectorReads, (Io{{1, 0}, {1, 4096}}));
    EXPECT_EQ(machine.sectorWrites, (Io{{1, 0}, {1, 4096}}));
    EXPECT_FALSE(pd->Flags() & NEL_PD_CLEAR_FIRST_SECTOR);
    EXPECT_EQ(pd->SlotClearWord(0), 0);

    // A failed transfer stops and keeps the marks.
    pd->AddFlags(NEL_PD_CLEAR_FIRST_SECTOR);
    pd->MarkSlotForClearing(0);
    // Makes the sector writes fail while reads still work. The marks must survive this, because
    // they are the sole record that clearing is still due and a later call can then try again.
    machine.failing.insert(zem::proto::kOpWriteSectors);
    EXPECT_FALSE(pd->ClearFirstSectors());
    EXPECT_TRUE(pd->Flags() & NEL_PD_CLEAR_FIRST_SECTOR);
    EXPECT_EQ(pd->SlotClearWord(0), kNelSlotClearFirstSector);
}

TEST(ChangedImages, OnlyAChangedImageMakesARecordAndMarksItsChangedEntries)
{
    auto disks = mtest::laidDisks(NEL_RAID_MIRROR, 2, 100, kGiB);
    ASSERT_FALSE(disks.empty());
    Model m;
    mtest::buildFrom(m, disks);
    std::vector<uint8_t> record(kNelMetadataRecordSize);
    NelPhyDevice* pd = m.disks[1];
    // A freshly built disk has nothing to write back, so building the model must not itself alter
    // the working image.
    EXPECT_FALSE(pd->CollectChangedImage(record.data()));

    NelVirDevice* vd = pd->Vd(0);
    NelMetaEntry e(NelMetaImage(pd->WorkingImage()).entry(0));
    // EditEntry gives access to the entry in the working image: the mark set through e turns up in
    // the collected record.
    ASSERT_TRUE(vd->EditEntry(&e));
    e.setSourceMark(1);
    ASSERT_TRUE(pd->CollectChangedImage(record.data()));
    // Collecting also flags the virtual device whose entry differs.
    EXPECT_TRUE(vd->Changed());
    const NelMetadataRecord rec(std::span<const uint8_t, kNelMetadataRecordSize>(record.data(), kNelMetadataRecordSize));
    EXPECT_EQ(NelMetaCheckRecord(std::span<const uint8_t, kNelMetadataRecordSize>(record.data(), kNelMetadataRecordSize)),
              NelMetaError::Ok);
    EXPECT_EQ(rec.driverId(), 2);
    EXPECT_EQ(rec.packetId(), 7);
    EXPECT_EQ(NelMetaConstImage(rec.image()).entry(0).sourceMark(), 1u);
    // The test does not seal after its edit, so a good verification shows that collecting did so
    // before filling the record.
    EXPECT_TRUE(NelMetaVerify(rec.image()).allGood());
    // Makes the present image the new baseline, so the same change is not collected a second time.
    pd->MarkWritten();
    EXPECT_FALSE(pd->CollectChangedImage(record.data()));
    // The edit touched one member's image, and the other half of the mirror stays unmarked.
    EXPECT_FALSE(m.disks[0]->Vd(0)->Changed());
}

}  // namespace
