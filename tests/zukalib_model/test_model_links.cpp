// The model stays consistent whatever goes: objects deleted in any order
// (a merge stopped midway), disks vanishing while a scan runs.
#include "ModelHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using mtest::Model;

// Builds one set of disk images with overlapping arrays and drives the model through deletions, a
// half-done merge, failing packets and random image bytes. expectConsistent then checks the links
// among disks, virtual devices and arrays from both ends, and touchEverything runs updates and
// record fills so that a stale pointer gets used. A failed ASSERT leaves only the helper it stands
// in, so the loops ask HasFatalFailure before going on. Sizes are counted in 512-byte sectors:
// 2^21 of them make one GiB.
constexpr uint64_t kGiB = 1ull << 21;

// Disks 0-1 a mirror, 2-4 a RAID 5, a second region on disks 0 and 2 a
// stripe, disk 5 free.
std::vector<mfake::Disk> mixedDisks()
{
    // Six disks of 2 GiB leave disks 0 and 2 room for two regions each.
    auto disks = mtest::makeDisks(6, 2 * kGiB);
    NelMetaArrayRequest s;
    s.raidType = NEL_RAID_MIRROR;
    s.sizeMiB = 500;
    // EXPECT and not ASSERT: ASSERT returns without a value, which a function that returns the
    // disks cannot do.
    EXPECT_TRUE(mtest::layArray(disks, {0, 1}, s).ok());
    s.raidType = NEL_RAID_RAID5;
    s.sizeMiB = 900;
    EXPECT_TRUE(mtest::layArray(disks, {2, 3, 4}, s).ok());
    s.raidType = NEL_RAID_STRIPE;
    s.sizeMiB = 400;
    // Laid last, on disks that already carry a region of another array; this gives the model disks
    // with two virtual devices and two array links.
    EXPECT_TRUE(mtest::layArray(disks, {0, 2}, s).ok());
    return disks;
}

// Every link between the live objects points to a live object and is
// answered from the other side.
void expectConsistent(const Model& m)
{
    // The live objects by address. A pointer is looked up here before it is followed, so a
    // dangling one fails a check instead of being dereferenced.
    const std::set<const void*> disks(m.disks.begin(), m.disks.end());
    const std::set<const void*> vds(m.vds.begin(), m.vds.end());
    const std::set<const void*> arrays(m.arrays.begin(), m.arrays.end());
    for (const NelRaidArray* a : m.arrays) {
        int present = 0;
        for (int p = 0; p < NelRaidArray::kMaxMembers; ++p) {
            const NelVirDevice* vd = a->Member(p);
            // A place may be empty, since a missing member leaves a gap; only the filled ones
            // count towards PresentCount.
            if (!vd)
                continue;
            ++present;
            ASSERT_TRUE(vds.count(vd));
            EXPECT_EQ(vd->Array(), a);
            ASSERT_NE(vd->Disk(), nullptr);
            ASSERT_TRUE(disks.count(vd->Disk()));
            EXPECT_TRUE(a->HasDisk(vd->Disk()));
        }
        EXPECT_EQ(present, a->PresentCount());
        for (int i = 0; i < a->DiskCount(); ++i) {
            const NelPhyDevice* pd = a->Disk(i);
            ASSERT_TRUE(disks.count(pd));
            bool linked = false;
            // The array may sit in any link slot of the disk, so all slots are searched.
            for (int k = 0; k < NelPhyDevice::kMaxArrayLinks; ++k)
                linked = linked || pd->ArrayLink(k) == a;
            EXPECT_TRUE(linked);
        }
    }
    for (const NelVirDevice* vd : m.vds) {
        // A virtual device may have lost its array or its disk. Null is allowed; a link that is
        // set must lead back to the same device.
        if (vd->Array()) {
            ASSERT_TRUE(arrays.count(vd->Array()));
            EXPECT_EQ(vd->Array()->Member(vd->Place()), vd);
        }
        if (vd->Disk()) {
            ASSERT_TRUE(disks.count(vd->Disk()));
            EXPECT_TRUE(vd->Disk()->Vd(0) == vd || vd->Disk()->Vd(1) == vd);
        }
    }
    for (const NelPhyDevice* pd : m.disks) {
        for (int i = 0; i < NelPhyDevice::kMaxVds; ++i)
            if (const NelVirDevice* vd = pd->Vd(i)) {
                ASSERT_TRUE(vds.count(vd));
                EXPECT_EQ(vd->Disk(), pd);
            }
        for (int k = 0; k < NelPhyDevice::kMaxArrayLinks; ++k)
            if (const NelRaidArray* a = pd->ArrayLink(k)) {
                ASSERT_TRUE(arrays.count(a));
                EXPECT_TRUE(a->HasDisk(pd));
            }
    }
}

// Reads every record and runs every update of the live objects.
void touchEverything(Model& m)
{
    // The results are not looked at. The point is that each call copes with members, disks and
    // arrays that have gone.
    for (NelRaidArray* a : m.arrays) {
        a->Update();
        NelArrayInfo ai;
        a->FillArrayInfo(ai);
        uint16_t mask;
        a->HealthState(&mask);
        a->CheckRepair();
        a->MigrationState();
    }
    for (NelVirDevice* vd : m.vds) {
        NelVdInfo vi;
        vd->FillRecord(vi);
        vd->DetermineSystemState(true);
    }
    for (NelPhyDevice* pd : m.disks) {
        NelDeviceInfo di;
        pd->FillRecord(di);
        pd->BuildFragments();
    }
}

// The parameter seeds the shuffle, so a failing deletion order can be repeated by its number with
// the same standard library.
class DeletionOrder : public ::testing::TestWithParam<unsigned> {};

TEST_P(DeletionOrder, NoLinkOutlivesItsObject)
{
    auto disks = mixedDisks();
    Model m;
    mtest::buildFrom(m, disks);
    ASSERT_EQ(m.raid().size(), 3u);
    // Two members of the mirror, three of the RAID 5 and two of the stripe; the free disk adds
    // none.
    ASSERT_EQ(m.vds.size(), 7u);
    expectConsistent(m);

    // The kind tells which type the pointer had: 0 a disk, 1 a virtual device, 2 an array. The
    // cast back must name that same type.
    struct Victim {
        int kind;
        void* object;
    };
    // Collected once, before the first deletion, because the model's lists shrink afterwards. This
    // needs each deletion to leave the other objects alive, or a later victim would already be
    // freed.
    std::vector<Victim> all;
    for (auto* pd : m.disks)
        all.push_back({0, pd});
    for (auto* vd : m.vds)
        all.push_back({1, vd});
    for (auto* a : m.arrays)
        all.push_back({2, a});
    std::mt19937 rng(GetParam());
    std::shuffle(all.begin(), all.end(), rng);
    for (const Victim& v : all) {
        if (v.kind == 0)
            m.deleteDisk(static_cast<NelPhyDevice*>(v.object));
        else if (v.kind == 1)
            m.deleteVd(static_cast<NelVirDevice*>(v.object));
        else
            m.deleteArray(static_cast<NelRaidArray*>(v.object));
        // Checked after each single deletion, so a failure points at the step that left the bad
        // link.
        expectConsistent(m);
        touchEverything(m);
        if (HasFatalFailure())
            return;
    }
}

// The end of Range is not included: seeds 1 to 24, so 24 orders.
INSTANTIATE_TEST_SUITE_P(Seeds, DeletionOrder, ::testing::Range(1u, 25u));

TEST(MergeStopped, KnownArraysLoseTheirDeletedDisksAndStayUsable)
{
    // A rescan took the disks over and deleted the known ones, then stopped
    // before the arrays and virtual devices were merged.
    auto disks = mixedDisks();
    // Two models of the same images: known plays the state before the rescan, fresh the disks just
    // found.
    Model known, fresh;
    for (auto& d : disks) {
        known.addDisk(d);
        fresh.addDisk(d);
    }
    known.build();
    fresh.build();
    for (auto* pd : fresh.disks)
        for (auto* k : known.disks)
            if (pd->SameDisk(*k))
                pd->TakeOver(*k);
    // Ends only because deleteDisk also takes the disk out of the list.
    while (!known.disks.empty())
        known.deleteDisk(known.disks.front());
    expectConsistent(known);
    for (NelRaidArray* a : known.arrays) {
        EXPECT_EQ(a->PresentCount(), 0);
        EXPECT_EQ(a->DiskCount(), 0);
        a->Update();
        // The entry of the free disk is an array too, but not a RAID, so it is not asked whether
        // it is broken.
        if (a->IsRaid()) {
            EXPECT_TRUE(a->IsBroken());
        }
        EXPECT_EQ(a->Capacity(), 0u);
    }
    for (NelVirDevice* vd : known.vds) {
        EXPECT_EQ(vd->Disk(), nullptr);
        EXPECT_EQ(vd->Array(), nullptr);
        // It answers from the entry it was built from.
        NelVdInfo vi;
        vd->FillRecord(vi);
        EXPECT_EQ(V(vi.dw64Size), vd->BuiltEntry().memberSize());
        EXPECT_NE(V(vi.dwDiskSlot), 255u);
        // The entry comes from a disk of the fresh model. A device without disk and array must
        // still turn the edit down.
        NelMetaEntry e(NelMetaImage(fresh.disks[0]->WorkingImage()).entry(0));
        EXPECT_FALSE(vd->EditEntry(&e));
        vd->DetermineSystemState(true);
        EXPECT_EQ(vd->SystemState(), 1);
    }
}

// ---------------------------------------------------------------------------
// Disks vanishing while the scan runs.

class VanishingScan : public ::testing::Test {
protected:
    mfake::Machine machine;
    std::unique_ptr<mfake::Installed> installed;
    Model model;
    // Laid anew for each test, since the fixture is constructed once per test.
    std::vector<mfake::Disk> disks = mixedDisks();

    void SetUp() override
    {
        // Channel 0: disks 0 and 1; channel 1: a hub with disks 2 to 5.
        machine.disks[{0, 0, -1}] = disks[0];
        // The key is channel, port and hub port; -1 means the disk sits directly on the channel
        // port.
        machine.disks[{0, 1, -1}] = disks[1];
        machine.hubs[{1, 0}] = mfake::Hub{};
        // Disks 2 to 5 go to hub ports 0 to 3, so disk 5 ends on port 3.
        for (int i = 2; i < 6; ++i)
            machine.disks[{1, 0, i - 2}] = disks[static_cast<size_t>(i)];
        installed = std::make_unique<mfake::Installed>(machine);
    }
    void TearDown() override
    {
        // The model goes first, while the fake driver is still in place.
        model.clear();
        installed.reset();
    }
    // Removes the disk with the driver id from the machine.
    void pull(uint16_t driverId)
    {
        for (auto it = machine.disks.begin(); it != machine.disks.end(); ++it)
            if (it->second.driverId == driverId) {
                // Erasing ends the life of the iterator, so the loop must return at once. An id
                // that is already gone matches nothing, which lets a hook call this repeatedly.
                machine.disks.erase(it);
                return;
            }
    }
};

TEST_F(VanishingScan, DiskGoneBetweenIdentifyAndMetadataIsModelledFailed)
{
    // The disk is pulled at the first metadata read of the scan. It can be among the six disks
    // below only because it was identified before that.
    machine.beforeAnswer = [this](uint8_t op) {
        if (op == zem::proto::kOpReadMetadata)
            pull(4);  // a RAID 5 member
    };
    ASSERT_TRUE(model.scan());
    model.build();
    ASSERT_EQ(model.disks.size(), 6u);
    NelPhyDevice* gone = nullptr;
    for (auto* pd : model.disks)
        if (pd->DriverId() == 4)
            gone = pd;
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->Flags(), NEL_PD_FAILED);
    EXPECT_EQ(gone->VdCount(), 0);
    NelRaidArray* r5 = nullptr;
    for (auto* a : model.arrays)
        if (a->RaidType() == NEL_RAID_RAID5)
            r5 = a;
    ASSERT_NE(r5, nullptr);
    // Two of the three members remain, and one missing member is enough for IsBroken.
    EXPECT_EQ(r5->PresentCount(), 2);
    EXPECT_TRUE(r5->IsBroken());
    EXPECT_EQ(r5->CheckRepair(), NEL_OK);
    expectConsistent(model);
}

TEST_F(VanishingScan, DisksGoneDuringIdentifyAreNotModelled)
{
    int identifies = 0;
    machine.beforeAnswer = [&](uint8_t op) {
        // Only identify packets raise the counter. Channel 0 sends the first two, so the third is
        // for the disk on hub port 0, which is pulled before its answer.
        if (op == zem::proto::kOpIdentify && ++identifies == 3) {
            pull(3);  // the hub's first disk, just as it is asked
            pull(6);  // and the last one behind it
        }
    };
    ASSERT_TRUE(model.scan());
    model.build();
    // Six disks less the two pulled ones.
    EXPECT_EQ(model.disks.size(), 4u);
    for (auto* pd : model.disks)
        EXPECT_TRUE(pd->DriverId() != 3 && pd->DriverId() != 6);
    NelDeviceHub* hub = model.controller->ChannelById(1)->HubOnPort(0);
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->DiskOnPort(0), nullptr);
    EXPECT_EQ(hub->DiskOnPort(3), nullptr);
    expectConsistent(model);
    touchEverything(model);
}

TEST_F(VanishingScan, EveryPacketFailingInTurnLeavesAConsistentModel)
{
    // Fail the n-th packet of the scan, for every n the scan sends.
    ASSERT_TRUE(model.scan());
    model.build();
    // An undisturbed run first tells how many packets there are to fail.
    const size_t total = machine.opcodes.size();
    model.clear();
    for (size_t n = 1; n <= total; ++n) {
        machine.opcodes.clear();
        size_t seen = 0;
        bool failedOne = false;
        machine.beforeAnswer = [&](uint8_t op) {
            // The fake fails by opcode, not by packet. The opcode goes in at packet n and comes
            // out at the next one: with n = 3, packet 3 fails and packet 4 clears the set before
            // it is answered.
            if (++seen == n && !failedOne) {
                failedOne = true;
                machine.failing.insert(op);
            } else if (failedOne) {
                machine.failing.clear();
            }
        };
        // The result is ignored, as a scan whose packet failed may report failure; build must cope
        // with whatever was found.
        model.scan();
        model.build();
        expectConsistent(model);
        touchEverything(model);
        model.clear();
        // If the failed packet was the last one, no later packet has emptied the set, and the next
        // round would start with it.
        machine.failing.clear();
        if (HasFatalFailure())
            return;
    }
}

}  // namespace

namespace {

// Images with random bytes changed (seeded), sealed or not: whatever a disk
// brings, the model builds within its tables and stays consistent.
TEST(CraftedImages, RandomChangesNeverLeaveTheTables)
{
    const auto base = mixedDisks();
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 rng(20240601);
    // The bytes a reader uses: header, both entries' fields and member lists.
    const size_t hot[] = {0x803, 0x804, 0x80C, 0x700 + 2,   0x700 + 8,   0x700 + 24,  0x700 + 32,
                          0x700 + 100, 0x700 + 101, 0x700 + 104, 0x700 + 108, 0x700 + 112, 0x700 + 180,
                          0x700 + 212, 0x600 + 2,   0x600 + 101, 0x600 + 112, 0x600 + 8,   0xA02};
    for (int round = 0; round < 300; ++round) {
        // A fresh copy each round, so changes do not pile up over the rounds.
        auto disks = base;
        // One to six changes.
        const int changes = 1 + static_cast<int>(rng() % 6);
        for (int c = 0; c < changes; ++c) {
            auto& d = disks[rng() % disks.size()];
            // Half of the changes fall on a listed offset or up to seven bytes past it, for
            // example 0x803 + 5 = 0x808. The others fall anywhere in the image.
            const size_t at = (rng() % 2) ? hot[rng() % std::size(hot)] + rng() % 8 : rng() % kNelMetaImageSize;
            d.image[at] = static_cast<uint8_t>(rng());
            // Sealing about half the time gives both images whose seal fits the damage and images
            // whose seal does not. A disk hit twice may be sealed and then changed again.
            if (rng() % 2)
                NelMetaSeal(NelMetaBytes(d.image.data(), kNelMetaImageSize));
        }
        Model m;
        mtest::buildFrom(m, disks);
        expectConsistent(m);
        touchEverything(m);
        for (auto* pd : m.disks) {
            NelFreeFragment ff[4];
            const int n = pd->FreeFragmentsForNewArray(ff, 4);
            // The array has room for four, but a disk may offer two fragments at most, and none
            // may reach past the usable end.
            ASSERT_LE(n, 2);
            for (int i = 0; i < n; ++i)
                ASSERT_LE(ff[i].dw64Start + ff[i].dw64Length, pd->UsableEnd());
        }
        if (HasFatalFailure())
            return;
        // And the same disks deleted first: nothing is left pointing at them.
        while (!m.disks.empty())
            m.deleteDisk(m.disks.back());
        expectConsistent(m);
        touchEverything(m);
    }
}

}  // namespace
