// The device model against the controller simulator: a RAID 1, a three-disk
// RAID 5 and a free disk behind a hub, old images, refused images, SMART and
// members that go away.
#include "ModelHarness.h"
#include "NelSmart.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

namespace {

using mtest::Model;
using zem::simtest::json;
using zem::simtest::SimProcess;

// Runs the model against a simulator driven by JSON commands. SetUp lays out a hub, a mirror, a
// RAID 5 and a free disk; a test then changes the machine, scans it into a new Model and compares
// arrays, disks and records. A Model shows the machine as it was when scanned, so changes must
// come before the scan. The replies to the two array commands are kept, and the tests measure the
// model against them.
class ModelSim : public ::testing::Test {
protected:
    SimProcess sim;
    json mirror, raid5;

    void SetUp() override
    {
        NelDriverSetPlatform(nullptr);
        // No waiting after a failed packet. The setting outlives the test, so TearDown puts the
        // usual delay back.
        NelDriverSetFailureDelay(0);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        // Channel 1's slave port gets a hub; ZSIM1003 moves behind it, with
        // two new disks.
        must({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
        // The hub has to exist before a disk can be plugged at one of its hub ports.
        must({{"cmd", "add-hub"}, {"controller", 0}, {"channel", 1}, {"port", 1}, {"type", 2}});
        must({{"cmd", "plug"}, {"serial", "ZSIM1003"}, {"channel", 1}, {"port", 1}, {"hubPort", 0}});
        must({{"cmd", "add-disk"}, {"serial", "ZSIM2001"}, {"sizeGiB", 6}, {"channel", 1}, {"port", 1}, {"hubPort", 1}});
        must({{"cmd", "add-disk"}, {"serial", "ZSIM2000"}, {"sizeGiB", 4}, {"channel", 1}, {"port", 1}, {"hubPort", 3}});
        // The arrays come after the plugging, because the RAID 5 takes two disks from behind the
        // hub. ZSIM2000 is named in neither and stays free.
        mirror = must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}},
                       {"sizeMiB", 1000}, {"name", "Mirror"}});
        raid5 = must({{"cmd", "write-array"}, {"type", "raid5"}, {"disks", {"ZSIM1002", "ZSIM1003", "ZSIM2001"}},
                      {"sizeMiB", 3000}, {"blockKiB", 32}, {"layout", 1}, {"name", "Parity"}});
    }
    void TearDown() override
    {
        NelDriverSetFailureDelay(kNelDriverFailureDelayMs);
    }
    json must(const json& request)
    {
        json reply = sim.control(request);
        // A reply without "ok" counts as a failure. EXPECT is used because the function returns
        // the reply, and the message shows both sides of the exchange.
        EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
        return reply;
    }
    // Returns void so that ASSERT can be used inside; the low-level init has to succeed before the
    // scan.
    void scan(Model& m)
    {
        ASSERT_TRUE(NelDriverLowLevelInit());
        ASSERT_TRUE(m.scan());
        m.build();
    }
    // Gives the first array of the type, or null if there is none.
    static NelRaidArray* ofType(const Model& m, uint8_t type)
    {
        for (auto* a : m.arrays)
            if (a->RaidType() == type)
                return a;
        return nullptr;
    }
    // Compares the whole serial up to its zero byte; null if no disk has it.
    static NelPhyDevice* bySerial(const Model& m, const std::string& serial)
    {
        for (auto* pd : m.disks)
            if (std::string(reinterpret_cast<const char*>(pd->IdentifyData() + zem::proto::kIdSerial)) == serial)
                return pd;
        return nullptr;
    }
};

TEST_F(ModelSim, MirrorRaid5AndFreeDiskBehindAHub)
{
    Model m;
    scan(m);
    ASSERT_EQ(m.disks.size(), 6u);
    // The free disk counts as an array of its own type, next to the mirror and the RAID 5.
    ASSERT_EQ(m.arrays.size(), 3u);

    NelRaidArray* r1 = ofType(m, NEL_RAID_MIRROR);
    NelRaidArray* r5 = ofType(m, NEL_RAID_RAID5);
    NelRaidArray* fr = ofType(m, NEL_RAID_FREE_DISK);
    ASSERT_TRUE(r1 && r5 && fr);

    NelArrayInfo info;
    r1->FillArrayInfo(info);
    EXPECT_EQ(V(info.dw64Capacity), mirror["capacity"].get<uint64_t>());
    EXPECT_EQ(info.byMemberCount, 2);
    EXPECT_EQ(info.wFlags, 0);
    // The name may fill all 24 bytes without a terminator, so its length is bounded.
    EXPECT_EQ(std::string(info.szName, strnlen(info.szName, 24)), "Mirror");
    r5->FillArrayInfo(info);
    EXPECT_EQ(V(info.dw64Capacity), raid5["capacity"].get<uint64_t>());
    EXPECT_EQ(info.byMemberCount, 3);
    EXPECT_EQ(V(info.dwBlockSizeKiB), 32u);
    EXPECT_EQ(V(info.dwRaid5Layout), 2u * 256);
    EXPECT_EQ(info.wFlags, 0);
    // The order counts: place k must hold the k-th member the simulator wrote.
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(r5->Member(k), nullptr) << k;
        EXPECT_EQ(V(info.dwMemberIds[k]), raid5["members"][k]["vdId"].get<uint32_t>());
    }

    NelPhyDevice* free = fr->FreeDisk();
    ASSERT_NE(free, nullptr);
    EXPECT_EQ(free, bySerial(m, "ZSIM2000"));
    NelDeviceInfo di;
    free->FillRecord(di);
    EXPECT_EQ(di.byHub, 3);  // hub type 2, plus 1
    EXPECT_EQ(di.byHubPort, 3);
    EXPECT_EQ(di.byChannelId, 1);
    EXPECT_EQ(V(di.dwMaster), 0u);
    NelFreeFragment ff[2];
    // One fragment that covers the whole disk but for 32 sectors.
    ASSERT_EQ(free->FreeFragmentsForNewArray(ff, 2), 1);
    EXPECT_EQ(ff[0].dw64Length, free->Capacity() - 32);

    NelDeviceHub* hub = m.controller->ChannelById(1)->HubOnPort(1);
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->DiskOnPort(0), bySerial(m, "ZSIM1003"));
    EXPECT_EQ(hub->DiskOnPort(3), free);
}

TEST_F(ModelSim, PulledMemberBreaksTheRaid5OnTheNextScan)
{
    must({{"cmd", "pull"}, {"serial", "ZSIM2001"}});
    Model m;
    scan(m);
    EXPECT_EQ(m.disks.size(), 5u);
    NelRaidArray* r5 = ofType(m, NEL_RAID_RAID5);
    ASSERT_NE(r5, nullptr);
    EXPECT_TRUE(r5->IsBroken());
    EXPECT_EQ(r5->PresentCount(), 2);
    // ZSIM2001 was named third, so place 2 is empty; the other members keep their places.
    EXPECT_EQ(r5->Member(2), nullptr);
    EXPECT_EQ(r5->CheckRepair(), NEL_OK);
    EXPECT_FALSE(ofType(m, NEL_RAID_MIRROR)->IsBroken());

    // A failed member answers identify no more: the same.
    must({{"cmd", "fail"}, {"serial", "ZSIM1000"}});
    // A second Model, since the first still shows the machine before this failure.
    Model again;
    scan(again);
    NelRaidArray* r1 = ofType(again, NEL_RAID_MIRROR);
    ASSERT_NE(r1, nullptr);
    EXPECT_TRUE(r1->IsBroken());
    EXPECT_EQ(r1->PresentCount(), 1);
}

TEST_F(ModelSim, OldMirrorImageBecomesAConvertedMirror)
{
    // Both disks carry the mirror from SetUp, which has to go before the old image is written.
    must({{"cmd", "clear-image"}, {"serial", "ZSIM1000"}});
    must({{"cmd", "clear-image"}, {"serial", "ZSIM1001"}});
    must({{"cmd", "write-old-image"}, {"version", 1}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}},
          {"regionMiB", 700}});
    Model m;
    scan(m);
    NelRaidArray* r1 = ofType(m, NEL_RAID_MIRROR);
    ASSERT_NE(r1, nullptr);
    NelArrayInfo info;
    r1->FillArrayInfo(info);
    EXPECT_EQ(info.byVersion3, 0);
    // 700 MiB at 2048 sectors each, 1433600 sectors.
    EXPECT_EQ(V(info.dw64Capacity), 700u * 2048);
    EXPECT_EQ(r1->PresentCount(), 2);
    EXPECT_FALSE(r1->IsBroken());
    NelPhyDevice* pd = bySerial(m, "ZSIM1000");
    ASSERT_NE(pd, nullptr);
    EXPECT_TRUE(pd->IsConverted());
    // Read from the working image, which holds the converted entry; the state bit checked last
    // records that it was converted.
    const NelMetaConstEntry e = NelMetaConstImage(pd->WorkingImage()).entry(0);
    EXPECT_EQ(e.raidType(), NEL_RAID_MIRROR);
    EXPECT_EQ(e.memberCount(), 2);
    EXPECT_EQ(e.size(), 700u * 2048);
    EXPECT_TRUE(e.entryState() & NelMetaBits::EntryConverted);
}

TEST_F(ModelSim, CorruptImageIsRefusedAndItsArrayStandsBroken)
{
    const std::pair<const char*, NelMetaError> kinds[] = {
        {"count", NelMetaError::CountMismatch},
        {"too-many", NelMetaError::TooManyEntries},
        {"mask", NelMetaError::MaskOutOfRange},
    };
    for (const auto& [kind, error] : kinds) {
        // Adds the kind of damage to each failure message of this round.
        SCOPED_TRACE(kind);
        // Each round clears both disks and writes the mirror again, so the damage of the round
        // before is gone.
        must({{"cmd", "clear-image"}, {"serial", "ZSIM1000"}});
        must({{"cmd", "clear-image"}, {"serial", "ZSIM1001"}});
        must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}}, {"sizeMiB", 500}});
        // Only one of the two images is damaged. The array is still known from ZSIM1000, with one
        // member present.
        must({{"cmd", "write-image"}, {"serial", "ZSIM1001"}, {"corrupt", kind}});
        Model m;
        scan(m);
        NelPhyDevice* bad = bySerial(m, "ZSIM1001");
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(bad->MetaError(), error);
        // A refused image yields neither virtual devices nor fragments, though the disk itself
        // stays in the model.
        EXPECT_EQ(bad->VdCount(), 0);
        EXPECT_EQ(bad->FragmentCount(), 0);
        NelRaidArray* r1 = ofType(m, NEL_RAID_MIRROR);
        ASSERT_NE(r1, nullptr);
        EXPECT_TRUE(r1->IsBroken());
        EXPECT_EQ(r1->PresentCount(), 1);
    }
}

TEST_F(ModelSim, SmartStatusFromTheDisksTables)
{
    // The current value 20 lies under the threshold 36, which gives the attribute status; the
    // other disk reports the failure through its status instead.
    must({{"cmd", "set-smart"}, {"serial", "ZSIM1002"}, {"attributes", {{{"id", 5}, {"current", 20}, {"threshold", 36}}}}});
    must({{"cmd", "set-smart"}, {"serial", "ZSIM2000"}, {"status", 1}});
    Model m;
    scan(m);
    NelSmart smart(nullptr);
    // Starts at a value none of the checks expect, so a call that leaves it unset shows.
    uint16_t status = 0xFFFF;
    ASSERT_EQ(smart.Health(bySerial(m, "ZSIM1002"), &status), NEL_OK);
    EXPECT_EQ(status, NEL_SMART_ATTRIBUTE_BELOW);
    ASSERT_EQ(smart.Health(bySerial(m, "ZSIM2000"), &status), NEL_OK);
    EXPECT_EQ(status, NEL_SMART_THRESHOLD_EXCEEDED);
    ASSERT_EQ(smart.Health(bySerial(m, "ZSIM1000"), &status), NEL_OK);
    EXPECT_EQ(status, NEL_SMART_OK);
    // One code for the whole list, although other disks are fine; the flags below tell which disk
    // it was.
    EXPECT_EQ(smart.CheckAll(m.disks.data(), static_cast<int>(m.disks.size())), NEL_ERR_SMART_DEGRADING);
    EXPECT_TRUE(bySerial(m, "ZSIM1002")->Flags() & NEL_PD_SMART_FAILS);
    EXPECT_FALSE(bySerial(m, "ZSIM1000")->Flags() & NEL_PD_SMART_FAILS);
}

}  // namespace
