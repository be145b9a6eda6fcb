// The device manager's exports and the driver-event sink against the
// controller simulator: a RAID 1, a three-disk RAID 5 and a free disk behind
// a hub; members pulled, moved and failing; SMART; events; and rescans that
// meet whatever the simulator does between and during them.
#include "ApiQueries.h"
#include "NelDeviceManage.h"
#include "NelDriver.h"
#include "NelRaidApi.h"
#include "LibSimTest.h"
#include "SimProcess.h"
#include "ZemDriverProto.h"

#include <zem/platform/Registry.h>
#include <zem/platform/SimWire.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using zem::simtest::json;
using zem::simtest::SimProcess;
namespace wire = zem::plat::wire;

namespace {

using namespace apiq;

// Records the callback received, and on which thread.
struct EventLog {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::vector<uint8_t>> records;
    std::vector<int> firstBytes, params;
    std::vector<std::thread::id> threads;

    // Waits until at least n records have arrived since the test began; nothing clears the log, so
    // a second wait asks for 2, not 1. The predicate is checked before sleeping, so a record that
    // came in before the call still counts. Returns false when ms runs out.
    bool waitFor(size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> g(lock);
        return cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return records.size() >= n; });
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return records.size();
    }
};
// The callback carries no pointer back to the fixture, so the current log is reached through this
// global. It is null outside a test, and onEvent then drops the record.
EventLog* g_events = nullptr;

int onEvent(const void* record, int firstByte, int param)
{
    if (!g_events)
        return 0;
    std::lock_guard<std::mutex> g(g_events->lock);
    const auto* p = static_cast<const uint8_t*>(record);
    // The 36 bytes are copied because the test looks at them after the callback has returned.
    g_events->records.emplace_back(p, p + 36);
    g_events->firstBytes.push_back(firstByte);
    g_events->params.push_back(param);
    g_events->threads.push_back(std::this_thread::get_id());
    g_events->cond.notify_all();
    return 0;
}

class ManagerSim : public LibSimTest {
protected:
    void SetUp() override
    {
        LibSimTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so its failure has to be
        // checked here before the simulator is used.
        if (HasFatalFailure())
            return;
        // Channel 1's slave port gets a hub: ZSIM1003 moves behind it with
        // two new disks. Mirror: ZSIM1000 + ZSIM1001; RAID 5: ZSIM1002,
        // ZSIM1003, ZSIM2001; free: ZSIM2000 on hub port 3.
        must({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
        must({{"cmd", "add-hub"}, {"controller", 0}, {"channel", 1}, {"port", 1}, {"type", 2}});
        must({{"cmd", "plug"}, {"serial", "ZSIM1003"}, {"channel", 1}, {"port", 1}, {"hubPort", 0}});
        must({{"cmd", "add-disk"}, {"serial", "ZSIM2001"}, {"sizeGiB", 6}, {"channel", 1}, {"port", 1}, {"hubPort", 1}});
        must({{"cmd", "add-disk"}, {"serial", "ZSIM2000"}, {"sizeGiB", 4}, {"channel", 1}, {"port", 1}, {"hubPort", 3}});
        // Arrays are written last because they name their disks by serial, and ZSIM2001 and
        // ZSIM1003 have to be in place behind the hub first. The replies are kept, as tests
        // compare the library's capacities, sectors and ids with them.
        mirror = must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}},
                       {"sizeMiB", 1000}, {"name", "mirror"}});
        raid5 = must({{"cmd", "write-array"}, {"type", "raid5"}, {"disks", {"ZSIM1002", "ZSIM1003", "ZSIM2001"}},
                      {"sizeMiB", 3000}, {"blockKiB", 32}, {"layout", 1}, {"name", "Parity"}});
        g_events = &events;
    }
    void TearDown() override
    {
        // The callback is taken away before the log pointer is cleared and before the base class
        // shuts down, since events belongs to the fixture and goes away with it.
        qx_set_param_for_wmi(0, nullptr);
        g_events = nullptr;
        LibSimTest::TearDown();
    }

    json mirror, raid5;
    EventLog events;
};

TEST_F(ManagerSim, QueryExportsShowTheFixture)
{
    ASSERT_EQ(qx_init(), 0);
    EXPECT_EQ(consistency(), "");
    NelPresenceMask pm, am;
    ASSERT_EQ(qx_get_device_num_MIRELII(&pm), 0);
    // Six disks fill slots 0 to 5, so the mask is binary 111111.
    EXPECT_EQ(V(pm.dw64Mask), 0x3Fu);
    ASSERT_EQ(qx_get_array_num_MIRELII(0, &am), 0);
    // A free disk takes an array index of its own, so the mirror, the RAID 5 and ZSIM2000 give
    // three bits.
    EXPECT_EQ(V(am.dw64Mask), 0x7u);

    const int r1 = arrayOfType(NEL_RAID_MIRROR), r5 = arrayOfType(NEL_RAID_RAID5);
    const int fr = arrayOfType(NEL_RAID_FREE_DISK);
    ASSERT_TRUE(r1 >= 0 && r5 >= 0 && fr >= 0);
    const NelArrayInfo a1 = arrayInfo(r1), a5 = arrayInfo(r5), af = arrayInfo(fr);
    EXPECT_EQ(V(a1.dw64Capacity), mirror["capacity"].get<uint64_t>());
    EXPECT_EQ(a1.byMemberCount, 2);
    EXPECT_EQ(V(a1.wFlags), 0);
    EXPECT_EQ(V(a5.dw64Capacity), raid5["capacity"].get<uint64_t>());
    EXPECT_EQ(a5.byMemberCount, 3);
    EXPECT_EQ(V(a5.dwBlockSizeKiB), 32u);
    EXPECT_EQ(V(a5.dwRaid5Layout), 2u * 256);
    EXPECT_EQ(V(a5.wFlags), 0);
    EXPECT_EQ(a5.byVersion3, 16);
    EXPECT_EQ(af.byRaidType, NEL_RAID_FREE_DISK);

    // Members in order, with the simulator's own ids.
    for (int k = 0; k < 3; ++k) {
        const json& m = raid5["members"][k];
        NelDeviceInfo d;
        ASSERT_EQ(qx_get_device_info_by_array_pos(r5, k, &d), 0);
        EXPECT_EQ(text(d.szSerial, 32), m["serial"].get<std::string>());
        NelVdInfo v;
        ASSERT_EQ(qx_get_vd_info_by_array_pos(r5, k, &v), 0);
        EXPECT_EQ(V(v.dw64Start), m["firstSector"].get<uint64_t>());
        EXPECT_EQ(V(v.dw64Size), m["size"].get<uint64_t>());
        // The same k indexes the simulator's member list, both lookups by position and
        // dwMemberIds, so two members in swapped order would show up here.
        EXPECT_EQ(V(a5.dwMemberIds[k]), m["vdId"].get<uint32_t>());
    }
    NelDeviceInfo d;
    // A free disk has no member position, and 255 stands in its place.
    ASSERT_EQ(qx_get_device_info_by_array_pos(fr, 255, &d), 0);
    EXPECT_EQ(text(d.szSerial, 32), "ZSIM2000");
    EXPECT_EQ(d.byHub, 3);
    EXPECT_EQ(d.byHubPort, 3);
    NelDeviceInfo byAddress;
    // The third argument combines port and hub port: 4 + 3 = 7 is hub port 3 behind port 1, where
    // SetUp plugged ZSIM2000.
    ASSERT_EQ(qx_get_device_info_by_phy_address(0, 1, 4 + 3, &byAddress), 0);
    // The comparison covers the whole struct, so both lookups have to fill every byte alike,
    // reserved ones included.
    EXPECT_EQ(std::memcmp(&byAddress, &d, sizeof d), 0);
    NelDeviceHubInfo hub;
    ASSERT_EQ(qx_get_device_hub_Info(0, 1, 1, &hub), 0);
    EXPECT_EQ(hub.byHubType, 2);
    // Hub ports 0, 1 and 3 are occupied, by ZSIM1003, ZSIM2001 and ZSIM2000; the empty port 2 is
    // not counted.
    EXPECT_EQ(V(hub.sDeviceCount), 3);

    // The sorted list: "mirror" before "Parity" (case is ignored), the free
    // disk last.
    int count = 0;
    uint8_t list[32];
    ASSERT_EQ(qx_get_sorted_array_index(&count, list), 0);
    ASSERT_EQ(count, 3);
    // A plain byte comparison would put "Parity" first, because 'P' (0x50) is below 'm' (0x6D).
    // The list holds array indexes, not names.
    EXPECT_EQ(list[0], r1);
    EXPECT_EQ(list[1], r5);
    EXPECT_EQ(list[2], fr);

    // Free space: the free disk offers all but its reserved end; the mirror
    // members the rest of the smaller disk.
    const int free = slotOf("ZSIM2000");
    NelIndexMagic one{free, pdMagic(free), {0, 0}};
    NelArrayCreateInfo ci;
    ASSERT_EQ(qx_get_array_create_info_by_pds(1, &one, NEL_RAID_SPAN, 0, &ci), 0);
    // 4 GiB is 4 << 21 = 8388608 sectors of 512 bytes. Less the 32 reserved at the end that is
    // 8388576, and dividing by 2048 sectors per MiB rounds down to 4095.
    EXPECT_EQ(V(ci.dw64MaxMiB), ((4ull << 21) - 32) / 2048);
    const int m0 = slotOf("ZSIM1000"), m1 = slotOf("ZSIM1001");
    NelIndexMagic pair[2] = {{m0, pdMagic(m0), {0, 0}}, {m1, pdMagic(m1), {0, 0}}};
    ASSERT_EQ(qx_get_array_create_info_by_pds(2, pair, NEL_RAID_MIRROR, 0, &ci), 0);
    // The existing mirror takes another 1000 * 2048 = 2048000 sectors: 8388576 - 2048000 =
    // 6340576, which rounds down to 3095 MiB.
    EXPECT_EQ(V(ci.dw64MaxMiB), ((4ull << 21) - 32 - 1000ull * 2048) / 2048) << "4 GiB disks hold 1000 MiB already";

    // The controller raises events: the callback can be set.
    EXPECT_EQ(qx_get_capability_wmi(), 1);
    EXPECT_EQ(qx_set_param_for_wmi(5, onEvent), 0);
}

TEST_F(ManagerSim, PulledMemberReachesTheCallbackAndBreaksTheRaid5)
{
    ASSERT_EQ(qx_init(), 0);
    ASSERT_EQ(qx_set_param_for_wmi(42, onEvent), 0);
    const int r1 = arrayOfType(NEL_RAID_MIRROR), r5 = arrayOfType(NEL_RAID_RAID5);
    const int fr = arrayOfType(NEL_RAID_FREE_DISK);
    // The magics are read while the array is whole; the checks after the pull need these old
    // values to tell which objects changed.
    const uint16_t r5Magic = arrayMagic(r5), r1Magic = arrayMagic(r1), frMagic = arrayMagic(fr);
    // Slot and magic of each disk that stays plugged. ZSIM1003 is left out because it is the one
    // to be pulled.
    std::map<std::string, std::pair<int, uint16_t>> kept;
    for (const char* s : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM2000", "ZSIM2001"})
        kept[s] = {slotOf(s), pdMagic(slotOf(s))};
    const int pulledSlot = slotOf("ZSIM1003");
    NelDeviceInfo pulledInfo;
    ASSERT_EQ(qx_get_device_info(pulledSlot, &pulledInfo), 0);

    must({{"cmd", "pull"}, {"serial", "ZSIM1003"}});
    // No rescan is requested before this wait, so the record has to come from the driver's event
    // and not from a query made by the test.
    ASSERT_TRUE(events.waitFor(1)) << "no event record within 10 s";
    {
        std::lock_guard<std::mutex> g(events.lock);
        const auto& r = events.records[0];
        EXPECT_EQ(wire::get32(r.data() + wire::kEvLength), 36u);
        EXPECT_EQ(wire::get32(r.data() + wire::kEvMagic), 0x55AAu);
        EXPECT_EQ(wire::get32(r.data() + wire::kEvZero), 0u);
        EXPECT_EQ(r[wire::kEvKind], wire::kEventDiskPulled);
        EXPECT_EQ(r[wire::kEvChannel], 1);
        EXPECT_EQ(r[wire::kEvPort], 1);
        EXPECT_EQ(r[wire::kEvHubPort], 0);
        // The record starts with its 32-bit length, low byte first, so the byte handed over
        // separately is 36 as well.
        EXPECT_EQ(events.firstBytes[0], 36);
        // The number given at registration comes back unchanged with the record.
        EXPECT_EQ(events.params[0], 42);
        EXPECT_NE(events.threads[0], std::this_thread::get_id()) << "delivered on the library's own thread";
    }

    // The queries below are made after a rescan, which brings the model in line with the hardware;
    // receiving the event is checked separately above.
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(consistency(), "");
    EXPECT_EQ(slotOf("ZSIM1003"), -1);
    for (auto& [serial, sm] : kept) {
        EXPECT_EQ(slotOf(serial), sm.first) << serial;
        EXPECT_EQ(pdMagic(sm.first), sm.second) << serial;
    }
    // The RAID 5 keeps its index although a member is gone, so a caller's index still means the
    // same array and only its flags and magic change.
    ASSERT_EQ(arrayOfType(NEL_RAID_RAID5), r5);
    EXPECT_NE(arrayInfo(r5).wFlags & NEL_RA_BROKEN, 0);
    EXPECT_EQ(arrayInfo(r1).wFlags & NEL_RA_BROKEN, 0);
    EXPECT_EQ(arrayMagic(r1), r1Magic);
    EXPECT_EQ(arrayMagic(fr), frMagic);
    // The caller that read the RAID 5 before it broke holds a stale magic.
    EXPECT_NE(arrayMagic(r5), r5Magic);
    NelPartitionInfo part;
    // 216 is the answer to a magic that no longer matches. The index r5 is still valid, so the
    // magic alone makes this call fail.
    EXPECT_EQ(qx_get_partition_info(1, r5, r5Magic, &part), 216);

    // Back on another port: the array is whole again, the disk in the
    // lowest free slot (its own).
    must({{"cmd", "plug"}, {"serial", "ZSIM1003"}, {"channel", 1}, {"port", 1}, {"hubPort", 2}});
    ASSERT_TRUE(events.waitFor(2));
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(consistency(), "");
    // The other five disks kept their slots, so the one freed by the pull is the lowest free slot,
    // even though the disk now sits on hub port 2 instead of 0.
    EXPECT_EQ(slotOf("ZSIM1003"), pulledSlot);
    EXPECT_EQ(arrayInfo(r5).wFlags & NEL_RA_BROKEN, 0);
}

TEST_F(ManagerSim, DiskMovedBetweenScansKeepsItsSlotAndMagic)
{
    ASSERT_EQ(qx_init(), 0);
    const int r1 = arrayOfType(NEL_RAID_MIRROR);
    const uint16_t r1Magic = arrayMagic(r1);
    const int slot = slotOf("ZSIM1001");
    const uint16_t magic = pdMagic(slot);
    // Both the removal and the arrival fall between two scans, so the next scan finds the old
    // place empty and the disk at a new address. It has to be recognised as the same disk, or it
    // would get a new magic and the mirror would be seen as changed.
    must({{"cmd", "move"}, {"serial", "ZSIM1001"}, {"channel", 1}, {"port", 1}, {"hubPort", 2}});
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(consistency(), "");
    EXPECT_EQ(slotOf("ZSIM1001"), slot);
    EXPECT_EQ(pdMagic(slot), magic);
    EXPECT_EQ(arrayMagic(r1), r1Magic);
    EXPECT_EQ(arrayInfo(r1).wFlags & NEL_RA_BROKEN, 0);
    NelDeviceInfo d;
    ASSERT_EQ(qx_get_device_info(slot, &d), 0);
    EXPECT_EQ(d.byHubPort, 2);
}

TEST_F(ManagerSim, SmartAttributePastItsThreshold)
{
    // SMART values count downwards, so a current value of 20 under a threshold of 36 is a failure.
    must({{"cmd", "set-smart"}, {"serial", "ZSIM1002"}, {"attributes", {{{"id", 5}, {"current", 20}, {"threshold", 36}}}}});
    ASSERT_EQ(qx_init(), 0);
    // The sweep over the disks returns 803 instead of 0 once one of them is past a threshold.
    EXPECT_EQ(qx_exec_SMART(), 803);
    const int bad = slotOf("ZSIM1002");
    // A start value that is none of the expected results shows up if the call succeeds without
    // writing the status.
    uint8_t status = 0xEE;
    ASSERT_EQ(qx_get_PD_SMART_status_MIRELII(bad, pdMagic(bad), &status), 0);
    EXPECT_EQ(status, 2);
    NelDeviceInfo d;
    ASSERT_EQ(qx_get_device_info(bad, &d), 0);
    EXPECT_NE(d.wFlags & NEL_PD_SMART_FAILS, 0);
    NelSmartData data;
    NelSmartThresholds th;
    ASSERT_EQ(qx_exec_SMART_READ_DATA(bad, pdMagic(bad), &data), 0);
    ASSERT_EQ(qx_exec_SMART_READ_THRESHOLD(bad, pdMagic(bad), &th), 0);
    bool found = false;
    // Both tables have 30 entries of 12 bytes after a 2-byte header, with the id first. In entry 0
    // the id is byte 2, the current value byte 5 in the data table and the threshold byte 3 in the
    // other. Using one i for both relies on the attribute having the same entry in each table.
    for (int i = 0; i < 30; ++i)
        if (data.data[2 + 12 * i] == 5) {
            found = true;
            EXPECT_EQ(data.data[2 + 12 * i + 3], 20);
            EXPECT_EQ(th.data[2 + 12 * i + 1], 36);
        }
    // Without this check the test would pass when attribute 5 is absent, as the comparisons in the
    // loop would never run.
    EXPECT_TRUE(found);

    const int good = slotOf("ZSIM1000");
    ASSERT_EQ(qx_get_PD_SMART_status_MIRELII(good, pdMagic(good), &status), 0);
    EXPECT_EQ(status, 0);
    must({{"cmd", "set-smart"}, {"serial", "ZSIM1000"}, {"status", 1}});
    // There is no rescan after the simulator's change, so the status has to be asked of the disk
    // anew. The results seen here are 0 for no trouble, 2 for an attribute past its threshold and
    // 3 for the disk's own report.
    ASSERT_EQ(qx_get_PD_SMART_status_MIRELII(good, pdMagic(good), &status), 0);
    EXPECT_EQ(status, 3) << "the disk's own verdict";
    EXPECT_EQ(qx_get_PD_SMART_status_MIRELII(good, pdMagic(good) ^ 1, &status), 216);
}

TEST_F(ManagerSim, OnlyWellFormedRecordsReachTheCallback)
{
    ASSERT_EQ(qx_init(), 0);
    ASSERT_EQ(qx_set_param_for_wmi(9, onEvent), 0);
    // Each of the first three records has one wrong header field: the magic is 0x55AB instead of
    // 0x55AA, the length 200 instead of 36, or the zero field 7.
    must({{"cmd", "inject-event"}, {"magic", 0x55AB}});
    must({{"cmd", "inject-event"}, {"length", 200}});
    must({{"cmd", "inject-event"}, {"zero", 7}});
    // 200 hex digits are 100 bytes of 0xFF. That is two records of 36 and 28 bytes over, so a
    // reader stepping by whole records would be out of line for the good one that follows.
    must({{"cmd", "inject-event"}, {"hex", std::string(200, 'f')}});
    must({{"cmd", "inject-event"}, {"kind", 10}, {"channel", 0}, {"port", 1}, {"driverId", 77}});
    // The good record comes through even after 100 stray bytes, and it is
    // the only one.
    ASSERT_TRUE(events.waitFor(1));
    // A second good record closes the sequence: a bad one delivered late would land between driver
    // ids 77 and 78 or raise the count above 2.
    must({{"cmd", "inject-event"}, {"kind", 10}, {"channel", 1}, {"port", 0}, {"driverId", 78}});
    ASSERT_TRUE(events.waitFor(2));
    std::lock_guard<std::mutex> g(events.lock);
    ASSERT_EQ(events.records.size(), 2u);
    EXPECT_EQ(wire::get16(events.records[0].data() + wire::kEvDriverId), 77);
    EXPECT_EQ(wire::get16(events.records[1].data() + wire::kEvDriverId), 78);
    for (const auto& r : events.records) {
        EXPECT_EQ(wire::get32(r.data()), 36u);
        EXPECT_EQ(wire::get32(r.data() + 4), 0x55AAu);
        EXPECT_EQ(wire::get32(r.data() + 8), 0u);
        EXPECT_EQ(r[wire::kEvKind], wire::kEventInjected);
    }
}

TEST_F(ManagerSim, DrivesAndDeviceNamesOfDisksAndArrays)
{
    must({{"cmd", "set-volume"}, {"name", "D:"}, {"kind", 1},
          {"members", {{{"serial", "ZSIM1000"}, {"entry", 0}}, {{"serial", "ZSIM1001"}, {"entry", 0}}}}});
    must({{"cmd", "set-volume"}, {"name", "E:"}, {"kind", 2}, {"members", {{{"serial", "ZSIM2000"}, {"entry", 255}}}}});
    must({{"cmd", "set-volume"}, {"name", "SCSI#Disk&Ven_ZEM&Prod_MIRROR#1"}, {"kind", 1},
          {"members", {{{"serial", "ZSIM1001"}, {"entry", 0}}}}});
    ASSERT_EQ(qx_init(), 0);
    const int r1 = arrayOfType(NEL_RAID_MIRROR), fr = arrayOfType(NEL_RAID_FREE_DISK);
    const int free = slotOf("ZSIM2000");

    NelPartitionInfo part;
    // The first argument selects what the index means, 1 for an array and 0 for a disk, and the
    // magic has to be of the same kind.
    ASSERT_EQ(qx_get_partition_info(1, r1, arrayMagic(r1), &part), 0);
    ASSERT_EQ(V(part.dwCount), 1u);
    EXPECT_EQ(part.drives[0][0], 'D');
    ASSERT_EQ(qx_get_partition_info(0, free, pdMagic(free), &part), 0);
    ASSERT_EQ(V(part.dwCount), 1u);
    EXPECT_EQ(part.drives[0][0], 'E');
    const int r5 = arrayOfType(NEL_RAID_RAID5);
    ASSERT_EQ(qx_get_partition_info(1, r5, arrayMagic(r5), &part), 0);
    // An array without a volume is a success with a count of 0, not an error.
    EXPECT_EQ(V(part.dwCount), 0u);
    EXPECT_EQ(qx_get_partition_info(1, fr, arrayMagic(fr), &part), 200) << "a free disk is no array";

    // A disk's name is the one whose volume record names the disk.
    const int disk = slotOf("ZSIM1002");
    std::string expected;
    const json names = sim.status()["diskNames"];
    for (const auto& n : names)
        if (n.get<std::string>().find("ZSIM1002") != std::string::npos)
            expected = n.get<std::string>();
    ASSERT_FALSE(expected.empty()) << names.dump();
    char name[128];
    // Filling the buffer with nonzero bytes means the terminator has to come from the call itself.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(qx_Get_PD_INODE_NAME(disk, 0, name), 0);
    EXPECT_EQ(std::string(name), expected);
    ASSERT_EQ(qx_Get_RA_INODE_NAME(r1, 0, name), 0);
    // The volume record names only ZSIM1001, so one member is enough to find the array's name. D:
    // lies on the same mirror but is a drive letter and is not returned here.
    EXPECT_EQ(std::string(name), "SCSI#Disk&Ven_ZEM&Prod_MIRROR#1");
    EXPECT_EQ(qx_Get_RA_INODE_NAME(r5, 0, name), 900);
    // The buffer holds the mirror's name by now, so it is filled again to make an untouched buffer
    // recognisable.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(qx_Get_RA_INODE_NAME(fr, 0, name), 0);
    EXPECT_EQ(name[0], 'x') << "a free disk leaves the buffer untouched";
}

TEST_F(ManagerSim, OldImagesAreShownAsConvertedArrays)
{
    // SetUp has already written a mirror to these two disks. Their images are cleared so that the
    // old-format one is the only description of them.
    must({{"cmd", "clear-image"}, {"serial", "ZSIM1000"}});
    must({{"cmd", "clear-image"}, {"serial", "ZSIM1001"}});
    must({{"cmd", "write-old-image"}, {"version", 2}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}},
          {"regionMiB", 700}});
    ASSERT_EQ(qx_init(), 0);
    const int r1 = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(r1, 0);
    const NelArrayInfo a = arrayInfo(r1);
    EXPECT_EQ(a.byVersion3, 0) << "converted from an older version";
    // The 700 MiB region becomes the capacity in sectors: 700 * 2048 = 1433600.
    EXPECT_EQ(V(a.dw64Capacity), 700u * 2048);
    const int slot = slotOf("ZSIM1000");
    NelDeviceInfo d;
    ASSERT_EQ(qx_get_device_info(slot, &d), 0);
    // The device info tells what was found on the disk, while the configuration read below returns
    // the converted image, so the two differ on the version on purpose.
    EXPECT_EQ(V(d.dwVersion3), 0u);
    EXPECT_EQ(V(d.dwConfigured), 1u);
    NelPdConf conf;
    ASSERT_EQ(qx_get_PD_Conf(slot, pdMagic(slot), &conf), 0);
    // The signature is two bytes, low byte first: 0xE4 at 0x800 and 0xE2 at 0x801. The shift binds
    // tighter than the OR, so no parentheses are needed.
    EXPECT_EQ(conf.image[0x800] | conf.image[0x801] << 8, 0xE2E4) << "the working image is the version 3 form";
    EXPECT_EQ(conf.image[0x802], 3);
}

// Whatever the simulator does between and during two scans, the model keeps
// every link to a live object, and a calm rescan shows the hardware again.
TEST_F(ManagerSim, RandomTroubleBetweenAndDuringScans)
{
    ASSERT_EQ(qx_init(), 0);
    const std::vector<std::string> serials = {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003", "ZSIM2000", "ZSIM2001"};
    // The fixed seed gives the same sequence of draws in each run, so a failing round can be
    // repeated. Adding or removing a draw changes everything after it.
    std::mt19937 rng(20240601u);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::map<std::string, bool> plugged;
    for (auto& s : serials)
        plugged[s] = true;
    // Free places: channel 0 ports are taken by ZSIM1000/1001, the hub's
    // port 2 is free.
    const std::vector<json> places = {
        {{"channel", 1}, {"port", 1}, {"hubPort", 2}},
        {{"channel", 1}, {"port", 1}, {"hubPort", 0}},
        {{"channel", 1}, {"port", 1}, {"hubPort", 1}},
        {{"channel", 1}, {"port", 1}, {"hubPort", 3}},
    };
    // The order matters, because the cases below draw from a prefix: pick(2) reaches identify and
    // metadata reads, pick(4) leaves out SMART, and pick(5) covers them all.
    const uint8_t opcodes[] = {zem::proto::kOpIdentify, zem::proto::kOpReadMetadata, zem::proto::kOpHubInfo,
                               zem::proto::kOpChannelInfo, zem::proto::kOpSmart};
    for (int round = 0; round < 40; ++round) {
        const std::string s = serials[pick(serials.size())];
        json r;
        switch (pick(6)) {
        case 0:
            // The map decides between pull and plug, and only a plug needs a place. Places can be
            // taken, in which case the simulator refuses and the round goes on with the hardware
            // unchanged.
            r = {{"cmd", plugged[s] ? "pull" : "plug"}, {"serial", s}};
            if (!plugged[s])
                r.update(places[pick(places.size())]);
            break;
        case 1: r = {{"cmd", "fault"}, {"type", "pull-on"}, {"opcode", opcodes[pick(2)]}, {"count", 1 + pick(6)}, {"serial", s}}; break;
        case 2: r = {{"cmd", "fault"}, {"type", "fail"}, {"opcode", opcodes[pick(5)]}, {"count", 1 + pick(3)}}; break;
        case 3: r = {{"cmd", "fault"}, {"type", "drop"}, {"opcode", opcodes[pick(4)]}, {"count", 1}}; break;
        case 4: r = {{"cmd", "fail"}, {"serial", s}}; break;
        default: r = {{"cmd", "mend"}, {"serial", s}}; break;
        }
        sim.control(r);  // refusals (e.g. a taken place) are part of the game
        // A scan has to report success even if disks vanish or commands fail halfway through it;
        // trouble may show in the model but not in the return code.
        ASSERT_EQ(qx_update_hardware_info(), 0);
        const std::string why = consistency();
        ASSERT_EQ(why, "") << "round " << round << " after " << r.dump();
        // Results are ignored on purpose, since many of these indexes are empty. The sweep makes
        // the lookups follow the links of all 64 indexes, with positions 0 to 2 for members and
        // 255 for a free disk.
        for (int a = 0; a < 64; ++a) {
            NelArrayInfo ai;
            NelDeviceInfo di;
            NelVdInfo vi;
            qx_get_array_info(a, &ai);
            for (int p : {0, 1, 2, 255}) {
                qx_get_device_info_by_array_pos(a, p, &di);
                qx_get_vd_info_by_array_pos(a, p, &vi);
            }
        }
        // The map is refreshed from the simulator instead of from the command sent, because a
        // command may have been refused and a pull-on fault may have removed a disk during the
        // scan.
        const json st = sim.status()["state"]["disks"];
        for (auto& [serial, on] : plugged)
            for (auto& d : st)
                if (d["serial"] == serial)
                    on = !d["location"].is_null();
    }
    // Leftover faults are cleared and failed disks mended before the last scan, so nothing
    // disturbs it. Pulled disks stay out, which is why the expected count comes from the simulator
    // and is not fixed at six.
    must({{"cmd", "clear-faults"}});
    for (auto& s : serials)
        sim.control({{"cmd", "mend"}, {"serial", s}});
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(consistency(), "");
    NelPresenceMask pm;
    ASSERT_EQ(qx_get_device_num_MIRELII(&pm), 0);
    size_t pluggedNow = 0;
    const json status = sim.status();
    for (auto& d : status["state"]["disks"])
        pluggedNow += d["location"].is_null() ? 0 : 1;
    // Each present disk is one bit of the mask, so the bit count has to equal the number of disks
    // that have a location.
    EXPECT_EQ(static_cast<size_t>(__builtin_popcountll(pm.dw64Mask)), pluggedNow);
}

}  // namespace
