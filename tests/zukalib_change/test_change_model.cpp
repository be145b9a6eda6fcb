// The array classes' membership operations on a model built from images,
// without a driver: what each leaves in the working images, and the
// refusals that leave them untouched.
#include "NelMetaOldImages.h"
#include "ModelHarness.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace mtest;

// Counted in sectors of 512 bytes: 2097152 * 512 is 1 GiB.
constexpr uint64_t kCapacity = 1ull << 21;  // 1 GiB

// Looks at the disk's working image, the copy that the membership operations change, so calls
// before and after an operation show its effect.
NelMetaConstEntry entryOf(const NelPhyDevice* pd, unsigned slot)
{
    return NelMetaConstImage(pd->WorkingImage()).entry(slot);
}

// True only if no byte is set in the whole image, so a header left behind without entries would be
// noticed as well.
bool imageZero(const NelPhyDevice* pd)
{
    const auto img = pd->WorkingImage();
    for (uint8_t b : img)
        if (b != 0)
            return false;
    return true;
}

// Mirror ZD0 + ZD1, optionally with a free disk ZD2 next to it; the mark
// goes to the member at `markPlace` (-1 none).
struct MirrorModel {
    std::vector<mfake::Disk> disks = makeDisks(3, kCapacity);
    Model m;
    NelRaid1* mirror = nullptr;

    // Works in three steps: the array is laid into the raw disk images, one image is marked if
    // asked, and the model is built from them. The mark has to be in place before buildFrom(),
    // since the array takes its state from the images.
    explicit MirrorModel(int markPlace = -1)
    {
        NelMetaArrayRequest request;
        request.raidType = NEL_RAID_MIRROR;
        request.sizeMiB = 100;
        request.name = "Mirror";
        const auto laid = layArray(disks, {0, 1}, request);
        EXPECT_TRUE(laid.ok());
        if (markPlace >= 0) {
            NelMetaImage img(NelMetaBytes(disks[static_cast<size_t>(markPlace)].image.data(), kNelMetaImageSize));
            img.entry(0).setSourceMark(1);
            // The image was changed after it had been laid, so it is sealed again before the model
            // reads it.
            NelMetaSeal(NelMetaBytes(disks[static_cast<size_t>(markPlace)].image.data(), kNelMetaImageSize));
        }
        buildFrom(m, disks);
        // Only one array was laid, so the loop finds that one. If the model has none, mirror stays
        // null, which is why cases assert it before use.
        for (auto* a : m.raid())
            mirror = static_cast<NelRaid1*>(a);
    }
    // The index is a position in the model's current list. After deleteDisk() the disks behind the
    // deleted one move up by one.
    NelPhyDevice* disk(int i) { return m.disks[static_cast<size_t>(i)]; }
};

TEST(ChangeModel, RemovedMirrorKeepsItsFirstInSyncMemberAsASpan)
{
    // place 1 carries the mark, so place 0 is out of date and place 1 stays.
    for (int mark : {-1, 1}) {
        SCOPED_TRACE(mark);
        MirrorModel f(mark);
        ASSERT_NE(f.mirror, nullptr);
        // Without a mark place 0 stays and place 1 goes; with the mark on place 1 it is the other
        // way round.
        const int kept = mark < 0 ? 0 : 1, gone = 1 - kept;
        // Read before Remove(), which rewrites this entry.
        const uint64_t regionSize = entryOf(f.disk(kept), 0).size();
        ASSERT_EQ(f.mirror->Remove(), NEL_OK);

        const NelMetaConstEntry e = entryOf(f.disk(kept), 0);
        // The remaining entry has to describe a complete one-disk array: one member at position 0,
        // its own id alone in the member list, no marks and no name.
        EXPECT_EQ(e.raidType(), NEL_RAID_SPAN);
        EXPECT_EQ(e.memberCount(), 1);
        EXPECT_EQ(e.position(), 0);
        EXPECT_EQ(e.standalone(), 1u);
        EXPECT_EQ(e.sourceMark(), 0u);
        EXPECT_EQ(e.secondMark(), 0u);
        EXPECT_EQ(e.arrayName(), "");
        // The state word is checked by bits: those of 0x0C8C must be cleared and the lowest two
        // both set. Other bits are left open.
        EXPECT_EQ(e.arrayState() & 0x0C8Cu, 0u);
        EXPECT_EQ(e.arrayState() & 3u, 3u);
        EXPECT_EQ(e.memberId(0), e.vdId());
        EXPECT_EQ(e.memberId(1), 0u);
        // The span takes over the whole region that the mirror occupied, so its data stay
        // reachable at the same size.
        EXPECT_EQ(e.memberSize(), regionSize);
        EXPECT_FALSE(f.disk(kept)->Flags() & NEL_PD_CLEAR_FIRST_SECTOR);

        EXPECT_TRUE(imageZero(f.disk(gone)));
        // Only the disk that leaves the array is flagged to have its first sector cleared; on the
        // kept disk that sector still belongs to a live array.
        EXPECT_TRUE(f.disk(gone)->Flags() & NEL_PD_CLEAR_FIRST_SECTOR);
    }
}

TEST(ChangeModel, RemovedStripeLeavesNoEntryAndTheOtherArrayOfADisk)
{
    auto disks = makeDisks(2, kCapacity);
    NelMetaArrayRequest request;
    request.raidType = NEL_RAID_STRIPE;
    request.sizeMiB = 100;
    request.blockKiB = 16;
    request.name = "S";
    ASSERT_TRUE(layArray(disks, {0, 1}, request).ok());
    // The request is reused, so the span keeps the 100 MiB size set for the stripe. It lies on the
    // second disk alone, which therefore belongs to two arrays.
    request.raidType = NEL_RAID_SPAN;
    request.name = "Keep";
    ASSERT_TRUE(layArray(disks, {1}, request).ok());
    Model m;
    buildFrom(m, disks);
    // Picked by type, so the case does not depend on the order in which the model lists its
    // arrays.
    NelRaidArray* stripe = nullptr;
    for (auto* a : m.raid())
        if (a->RaidType() == NEL_RAID_STRIPE)
            stripe = a;
    ASSERT_NE(stripe, nullptr);
    ASSERT_EQ(stripe->Remove(), NEL_OK);
    // The first disk held nothing but the stripe, so its image becomes all zero and its first
    // sector is to be cleared.
    EXPECT_TRUE(imageZero(m.disks[0]));
    EXPECT_TRUE(m.disks[0]->Flags() & NEL_PD_CLEAR_FIRST_SECTOR);
    const NelMetaConstImage img(m.disks[1]->WorkingImage());
    EXPECT_EQ(img.entryCount(), 1);
    // The span stays in slot 1 although slot 0 is now free: entries keep their slot, and
    // entryCount() counts the used ones and is not the highest slot.
    EXPECT_EQ(img.entry(1).raidType(), NEL_RAID_SPAN);
    EXPECT_FALSE(m.disks[1]->Flags() & NEL_PD_CLEAR_FIRST_SECTOR);
}

TEST(ChangeModel, SpareRefusalsChangeNoImage)
{
    // prepare brings a fresh mirror into the state to be refused; disk is the index of the
    // proposed spare after that step.
    struct Case {
        const char* what;
        void (*prepare)(MirrorModel&);
        int disk;
        int code;
    };
    const Case cases[] = {
        {"a member", [](MirrorModel&) {}, 0, NEL_ERR_DISK_BUSY},
        {"a failed disk", [](MirrorModel& f) { f.disk(2)->AddFlags(NEL_PD_FAILED); }, 2, NEL_ERR_DEVICE_FAILED},
        {"a broken mirror",
         [](MirrorModel& f) {
             // Deleting the second disk moves the free disk from index 2 to 1, so this case offers
             // disk 1. Update() then lets the mirror take in the loss.
             f.m.deleteDisk(f.disk(1));
             f.mirror->Update();
         },
         1, NEL_ERR_ARRAY_BROKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MirrorModel f;
        ASSERT_NE(f.mirror, nullptr);
        c.prepare(f);
        NelPhyDevice* target = f.disk(c.disk);
        // A real copy of the bytes, since the working image could change in place during the call.
        std::vector<uint8_t> before(target->WorkingImage().begin(), target->WorkingImage().end());
        EXPECT_EQ(f.mirror->AddSpare(target), c.code);
        EXPECT_EQ(std::memcmp(before.data(), target->WorkingImage().data(), before.size()), 0);
    }

    // A spare that does not fit.
    auto disks = makeDisks(3, kCapacity);
    // 50 * 2048 sectors are 50 MiB, too small for a member of a 100 MiB mirror.
    disks[2].capacity = 50 * 2048;
    NelMetaArrayRequest request;
    request.raidType = NEL_RAID_MIRROR;
    request.sizeMiB = 100;
    ASSERT_TRUE(layArray(disks, {0, 1}, request).ok());
    Model m;
    buildFrom(m, disks);
    auto* mirror = static_cast<NelRaid1*>(m.raid().at(0));
    EXPECT_EQ(mirror->AddSpare(m.disks[2]), NEL_ERR_NO_FREE_REGION);
    // The refused spare was not kept: there is none to remove and none to repair with.
    EXPECT_EQ(mirror->RemoveSpare(), NEL_ERR_INVALID_ARG);
    EXPECT_EQ(mirror->RepairWithSpare(), NEL_ERR_NO_SPARE);
}

TEST(ChangeModel, SpareEntryAndMemberLists)
{
    MirrorModel f;
    ASSERT_NE(f.mirror, nullptr);
    ASSERT_EQ(f.mirror->AddSpare(f.disk(2)), NEL_OK);
    const NelMetaConstEntry spare = entryOf(f.disk(2), 0);
    EXPECT_EQ(spare.raidType(), NEL_RAID_MIRROR);
    EXPECT_EQ(spare.memberCount(), 3);
    EXPECT_EQ(spare.position(), 2);
    // The id of the new entry is derived from the disk's own id: disk id plus one for the entry in
    // slot 0.
    EXPECT_EQ(spare.vdId(), f.disk(2)->DiskId() + 1);
    EXPECT_EQ(spare.memberSize(), entryOf(f.disk(0), 0).memberSize());
    EXPECT_EQ(spare.arrayName(), "Mirror");
    // All three disks must carry the same member list, the two old members and then the spare. If
    // only the spare's entry were written, the disks would disagree about the array.
    for (int i = 0; i < 3; ++i) {
        const NelMetaConstEntry e = entryOf(f.disk(i), 0);
        EXPECT_EQ(e.memberCount(), 3);
        EXPECT_EQ(e.memberId(0), entryOf(f.disk(0), 0).vdId());
        EXPECT_EQ(e.memberId(1), entryOf(f.disk(1), 0).vdId());
        EXPECT_EQ(e.memberId(2), spare.vdId());
    }
}

// An array converted from an older metadata version is removed whole: every
// member's image is zeroed, and only a mirror's disks keep their first
// sectors.
TEST(ChangeModel, RemovedConvertedArrayZeroesEveryImage)
{
    for (uint8_t type : {NEL_RAID_MIRROR, NEL_RAID_STRIPE}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto disks = makeDisks(2, kCapacity);
        // Holds what both disks share. The loop below copies it for each disk and adds the disk's
        // own id, its position and the source flag.
        NelMetaOldFields oldFields;
        oldFields.raidType = type;
        oldFields.memberCount = 2;
        oldFields.regionSize = 300000;
        for (int i = 0; i < 2; ++i)
            oldFields.memberIds[i] = disks[static_cast<size_t>(i)].diskId();
        Model m;
        for (int i = 0; i < 2; ++i) {
            NelMetaOldFields one = oldFields;
            one.diskId = oldFields.memberIds[i];
            one.position = static_cast<uint8_t>(i);
            // Only a mirror has a source, here its first member; a stripe has no second copy to
            // choose from.
            one.source = type == NEL_RAID_MIRROR && i == 0;
            NelMetaBuildOldImage(NelMetaBytes(disks[static_cast<size_t>(i)].image.data(), kNelMetaImageSize), one);
            m.addDisk(disks[static_cast<size_t>(i)]);
        }
        m.build();
        ASSERT_EQ(m.raid().size(), 1u);
        // Confirms that the array was read as an older version; otherwise the case would test the
        // removal of a current one.
        ASSERT_FALSE(m.raid()[0]->IsVersion3());
        ASSERT_EQ(m.raid()[0]->Remove(), NEL_OK);
        for (auto* pd : m.disks) {
            EXPECT_TRUE(imageZero(pd));
            // The flag is expected for the stripe only. Each half of a mirror holds the complete
            // data, so its first sector is left alone.
            EXPECT_EQ((pd->Flags() & NEL_PD_CLEAR_FIRST_SECTOR) != 0, type != NEL_RAID_MIRROR);
        }
    }
}

// A two-disk RAID 0+1 (members 0 and 3 on the first disk, 1 and 2 on the
// second) that lost its second disk: both missing members go to one new
// disk, and a list that would put either on its partner's disk is refused.
TEST(ChangeModel, Raid01MissingMembersAreNeverPlacedOnTheirPartnersDisk)
{
    auto disks = makeDisks(3, kCapacity);
    NelMetaArrayRequest request;
    request.raidType = NEL_RAID_RAID01;
    request.sizeMiB = 100;
    request.blockKiB = 16;
    request.name = "R";
    ASSERT_TRUE(layArray(disks, {0, 1}, request).ok());
    struct Case {
        std::vector<int> list;
        int code;
    };
    // The list {0, 2} is refused because the first disk holds members 0 and 3, the partners of the
    // two missing ones. The list {2} puts both on the new disk.
    for (const Case& c : {Case{{0, 2}, NEL_ERR_BAD_BLOCK_SIZE}, Case{{2}, NEL_OK}}) {
        // Built anew from the same disk images in each round, so the deletion and the repair of
        // one round do not reach the next.
        Model m;
        buildFrom(m, disks);
        auto* r = static_cast<NelRaid01*>(m.raid().at(0));
        m.deleteDisk(m.disks[1]);
        // The array has to take in the loss first; CheckRepair() then confirms that it can be
        // repaired at all.
        r->Update();
        ASSERT_EQ(r->CheckRepair(), NEL_OK);
        NelPhyDevice* list[2] = {};
        for (size_t i = 0; i < c.list.size(); ++i)
            list[i] = c.list[i] == 0 ? m.disks[0] : m.disks[1];  // ZD2 is now the second disk
        std::vector<uint8_t> before(m.disks[1]->WorkingImage().begin(), m.disks[1]->WorkingImage().end());
        EXPECT_EQ(r->RepairWithNewDisks(list, static_cast<int>(c.list.size())), c.code);
        const NelMetaConstImage img(m.disks[1]->WorkingImage());
        if (c.code != NEL_OK) {
            // The refusal has to come before anything is written, so the new disk's image is
            // unchanged even though that disk itself was acceptable.
            EXPECT_EQ(std::memcmp(before.data(), m.disks[1]->WorkingImage().data(), before.size()), 0);
            continue;
        }
        ASSERT_EQ(img.entryCount(), 2);
        EXPECT_EQ(img.entry(0).position(), 1);
        // The missing members are number 1, at position 1 of the first half, and number 2, at
        // position 0 of the mirror half, where the half is shown by the added bit.
        EXPECT_EQ(img.entry(1).position(), NelMetaBits::PositionMirrorHalf | 0);
        // Both members lie on one disk, so the second region may begin only where the first one
        // ends or later.
        EXPECT_GE(img.entry(1).firstSector(), img.entry(0).firstSector() + img.entry(0).size());
        // The 16 KiB block of the request is 32 sectors of 512 bytes; a rebuilt entry must keep
        // it.
        EXPECT_EQ(img.entry(0).blockSectors(), 32u);
        // The survivors on the first disk are the sources of both pairs.
        const NelMetaConstImage first(m.disks[0]->WorkingImage());
        for (unsigned slot = 0; slot < 2; ++slot) {
            EXPECT_NE(first.entry(slot).sourceMark(), 0u);
            // Old and new entries must name the same four members, which shows that the ids of the
            // replacements were also written to the surviving disk.
            for (unsigned i = 0; i < 4; ++i)
                EXPECT_EQ(first.entry(slot).memberId(i), img.entry(0).memberId(i));
        }
    }
}

}  // namespace
