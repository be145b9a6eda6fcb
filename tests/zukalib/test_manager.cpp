// The device manager and its query exports against a fake controller: the
// initial scan, rescans that merge, magic numbers, SMART, the commit's
// "Need Reboot Status", and rescans that meet failing or vanishing disks.
#include "ModelFake.h"
#include "ApiQueries.h"
#include "NelDeviceManage.h"
#include "NelMetaLayout.h"
#include "NelRaidApi.h"

#include <zem/platform/Registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace zem::proto;

namespace {

using namespace apiq;

// 2^21 sectors of 512 bytes make 1 GiB, so 1 MiB is 2048 sectors. The expected sizes below are
// written as MiB * 2048 for that reason.
constexpr uint64_t kGiB = 1ull << 21;  // sectors
// Where the disks of the standard fixture sit: a hub on channel 0 master
// with the RAID 5 members on ports 0 to 2 and the free disk on port 3; the
// mirror on channel 1 master and slave.
const mfake::Where kR5a{0, 0, 0}, kR5b{0, 0, 1}, kR5c{0, 0, 2}, kFree{0, 0, 3};
// The three numbers are the channel, 0 for master or 1 for slave, and the hub port; -1 stands for
// a disk attached without a hub.
const mfake::Where kM0{1, 0, -1}, kM1{1, 1, -1};

// Each test fills the machine first, then calls init(), which puts the fake in place and runs the
// first scan. Changes made to the machine after that show in the model once
// qx_update_hardware_info has run.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');  // parameterised cases
        // The process id and the test name give every test its own registry directory, so test
        // processes running side by side do not see each other's values.
        registry = std::filesystem::temp_directory_path() /
                   ("zukalib-registry-" + std::to_string(::getpid()) + "-" + name);
        // A directory left by an earlier process with the same id would otherwise bring its old
        // values into this test.
        std::filesystem::remove_all(registry);
        zem::plat::setRegistryDir(registry.string());
    }
    void TearDown() override
    {
        // The order matters: the library is closed while the fake is still installed, and the
        // directory is deleted only after the registry setting has left it.
        qx_exit();
        installed.reset();
        zem::plat::setRegistryDir("");
        std::filesystem::remove_all(registry);
    }

    // Six disks of unequal size in three groups. The RAID 5 asks for 2048 MiB over three members,
    // so each gives 1024 MiB; the mirror asks for 1024 MiB on both of its disks.
    void standardFixture()
    {
        machine.hubs[{0, 0}] = mfake::Hub{};
        machine.plug(kR5a, "R5-A", 11, 4 * kGiB);
        machine.plug(kR5b, "R5-B", 12, 4 * kGiB);
        machine.plug(kR5c, "R5-C", 13, 4 * kGiB);
        machine.plug(kFree, "FREE", 14, 6 * kGiB);
        machine.plug(kM0, "M-0", 21, 2 * kGiB);
        machine.plug(kM1, "M-1", 22, 3 * kGiB);
        NelMetaArrayRequest r5;
        r5.raidType = NEL_RAID_RAID5;
        r5.sizeMiB = 2048;
        r5.blockKiB = 64;
        r5.name = "beta";
        lay({kR5a, kR5b, kR5c}, r5);
        NelMetaArrayRequest m;
        m.raidType = NEL_RAID_MIRROR;
        m.sizeMiB = 1024;
        m.name = "Alpha";
        lay({kM0, kM1}, m);
    }

    // Puts an array's metadata on disks that are already plugged in. The order of the places is
    // the order of the members, so the first one becomes position 0.
    void lay(std::vector<mfake::Where> where, const NelMetaArrayRequest& request)
    {
        std::vector<NelMetaLayoutDisk> disks;
        for (auto& w : where) {
            auto& d = machine.disks.at(w);
            // The layout code gets a view of the fake disk's own image, so nothing has to be
            // copied back afterwards.
            disks.push_back({d.diskId(), d.capacity, NelMetaBytes(d.image.data(), kNelMetaImageSize)});
        }
        auto laid = NelMetaLayArray(request, disks);
        // A failed ASSERT leaves only this helper, not the test that called it. The same holds for
        // init().
        ASSERT_TRUE(+laid.ok()) << NelMetaErrorText(laid.error);
    }

    void init()
    {
        // The fake has to be in place before qx_init, because the first scan already talks to the
        // controller.
        installed = std::make_unique<mfake::Installed>(machine);
        ASSERT_EQ(qx_init(), 0);
    }


    std::filesystem::path registry;
    mfake::Machine machine;
    // Declared after the machine, so it is destroyed before the machine it was made from.
    std::unique_ptr<mfake::Installed> installed;
};


TEST_F(ManagerTest, QueriesListTheArraysTheirMembersAndTheFreeDisk)
{
    standardFixture();
    init();
    EXPECT_EQ(consistency(), "");

    NelPresenceMask pm, am;
    ASSERT_EQ(qx_get_device_num_MIRELII(&pm), 0);
    // The unary plus passes a temporary value: EXPECT_EQ takes its arguments by reference, which
    // cannot be bound to a field of a packed structure.
    EXPECT_EQ(+pm.dw64Zero, 0u);
    EXPECT_EQ(+pm.dw64Mask, 0x3Fu) << "six disks in the lowest slots";
    ASSERT_EQ(qx_get_array_num_MIRELII(0, &am), 0);
    EXPECT_EQ(+am.dw64Zero, 0u);
    EXPECT_EQ(+am.dw64Mask, 0x7u) << "RAID 5, free disk, mirror";

    // Scan order: the hub's ports first, then channel 1.
    EXPECT_EQ(slotOf("R5-A"), 0);
    // Ports 0 to 2 of the hub take slots 0 to 2, the free disk on port 3 takes slot 3, and channel
    // 1 follows with 4 and 5.
    EXPECT_EQ(slotOf("FREE"), 3);
    EXPECT_EQ(slotOf("M-1"), 5);

    const int r5 = arrayOfType(NEL_RAID_RAID5), mirror = arrayOfType(NEL_RAID_MIRROR);
    // A disk in no array is listed as an array of its own type, with a slot and a magic. That is
    // why the mask above has three bits, though only two arrays were laid.
    const int free = arrayOfType(NEL_RAID_FREE_DISK);
    ASSERT_GE(r5, 0);
    ASSERT_GE(mirror, 0);
    ASSERT_GE(free, 0);
    const NelArrayInfo a5 = arrayInfo(r5), a1 = arrayInfo(mirror), af = arrayInfo(free);
    EXPECT_EQ(+a5.byMemberCount, 3);
    // RAID 5 gives one member's worth of space to parity: 3 members of 1024 MiB leave 2048 MiB,
    // which is 2048 * 2048 = 4194304 sectors.
    EXPECT_EQ(+a5.dw64Capacity, 2048ull * 2048) << "two members' worth of 1024 MiB";
    EXPECT_EQ(+a5.dwBlockSizeKiB, 64u);
    EXPECT_EQ(+a5.wFlags & NEL_RA_BROKEN, 0);
    EXPECT_EQ(text(a5.szName, 24), "beta");
    EXPECT_EQ(+a5.bySlot, r5);
    EXPECT_EQ(+a5.wMagic, arrayMagic(r5));
    EXPECT_EQ(+a1.byMemberCount, 2);
    EXPECT_EQ(+a1.dw64Capacity, 1024ull * 2048);
    EXPECT_EQ(+a1.dwBlockSizeKiB, 0u);
    EXPECT_EQ(+af.dw64Capacity, 0u);

    // Display order: names ignoring case, the free disk last.
    int count = 0;
    uint8_t list[32];
    ASSERT_EQ(qx_get_sorted_array_index(&count, list), 0);
    ASSERT_EQ(count, 3);
    // "beta" was laid before "Alpha", so a list in order of creation would fail here.
    EXPECT_EQ(list[0], mirror);
    EXPECT_EQ(list[1], r5);
    EXPECT_EQ(list[2], free);
    // The remaining places of the 32-entry list must be filled with 255, which is no array slot,
    // as those end at 63.
    for (int i = 3; i < 32; ++i)
        EXPECT_EQ(list[i], 255);

    // Members by position.
    const char* r5Serials[] = {"R5-A", "R5-B", "R5-C"};
    for (int p = 0; p < 3; ++p) {
        NelDeviceInfo d;
        ASSERT_EQ(qx_get_device_info_by_array_pos(r5, p, &d), 0);
        EXPECT_EQ(serialOf(d), r5Serials[p]);
        NelVdInfo v;
        ASSERT_EQ(qx_get_vd_info_by_array_pos(r5, p, &v), 0);
        EXPECT_EQ(+v.wMemberPos, p);
        EXPECT_EQ(+v.wArraySlot, r5);
        EXPECT_EQ(+v.dwDiskSlot, static_cast<uint32_t>(slotOf(r5Serials[p])));
        EXPECT_EQ(+v.dw64Size, 1024ull * 2048);
        NelVdInfo byDisk;
        // The same virtual device is fetched from the array's side and from the disk's side.
        // memcmp covers the whole structure, so both queries have to fill every byte alike.
        ASSERT_EQ(qx_get_vd_info_by_pd_logic_index(slotOf(r5Serials[p]), 0, &byDisk), 0);
        EXPECT_EQ(std::memcmp(&byDisk, &v, sizeof v), 0);
    }
    NelDeviceInfo d;
    NelVdInfo v;
    // A position past the last member is a bad argument, 200. A position whose member is missing
    // gives 204, as the pulled disk shows later.
    EXPECT_EQ(qx_get_device_info_by_array_pos(r5, 3, &d), 200);
    EXPECT_EQ(qx_get_vd_info_by_array_pos(r5, 3, &v), 200);
    EXPECT_EQ(qx_get_vd_info_by_pd_logic_index(slotOf("R5-A"), 1, &v), 200) << "no second virtual device";
    EXPECT_EQ(qx_get_vd_info_by_pd_logic_index(slotOf("FREE"), 0, &v), 200);
    // A free disk is asked for at position 255, and position 0 is refused for it.
    ASSERT_EQ(qx_get_device_info_by_array_pos(free, 255, &d), 0);
    EXPECT_EQ(serialOf(d), "FREE");
    EXPECT_EQ(qx_get_device_info_by_array_pos(free, 0, &d), 200);
    EXPECT_EQ(qx_get_device_info_by_array_pos(r5, 16, &d), 200);
    EXPECT_EQ(qx_get_device_info_by_array_pos(40, 0, &d), 200) << "empty slot";
}

// The four disks hang directly on the two channels. They are laid in the order P-0 to P-3, so the
// mirror half consists of P-2 and P-3.
TEST_F(ManagerTest, Raid01MirrorHalfAnswersAtPositionsEightAndUp)
{
    const mfake::Where at[] = {{0, 0, -1}, {0, 1, -1}, {1, 0, -1}, {1, 1, -1}};
    const char* serials[] = {"P-0", "P-1", "P-2", "P-3"};
    for (int i = 0; i < 4; ++i)
        machine.plug(at[i], serials[i], static_cast<uint16_t>(i + 1), 2 * kGiB);
    NelMetaArrayRequest s;
    s.raidType = NEL_RAID_RAID01;
    s.sizeMiB = 1024;
    s.name = "both";
    lay({at[0], at[1], at[2], at[3]}, s);
    init();
    const int ra = arrayOfType(NEL_RAID_RAID01);
    ASSERT_GE(ra, 0);
    // Half of the disks hold copies, so the 1024 MiB asked for are the usable size and not the sum
    // over all four.
    EXPECT_EQ(V(arrayInfo(ra).dw64Capacity), 1024ull * 2048);
    // Positions as the array tree asks for them: 0, 1 the first stripe set,
    // 8, 9 the mirror half.
    const int positions[] = {0, 1, 8, 9};
    for (int k = 0; k < 4; ++k) {
        NelVdInfo v;
        ASSERT_EQ(qx_get_vd_info_by_array_pos(ra, positions[k], &v), 0) << positions[k];
        // The position comes back as it was asked for, 8 and 9, not as the running number 2 or 3
        // of the member.
        EXPECT_EQ(V(v.wMemberPos), positions[k]);
        NelDeviceInfo d;
        ASSERT_EQ(qx_get_device_info_by_array_pos(ra, positions[k], &d), 0) << positions[k];
        EXPECT_EQ(serialOf(d), serials[k]);
    }
    NelVdInfo v;
    // With four members, 2 is within their number but is nobody's position, hence 204; 10 is
    // refused as an argument with 200.
    EXPECT_EQ(qx_get_vd_info_by_array_pos(ra, 2, &v), 204) << "the entries hold 0, 1, 8, 9";
    EXPECT_EQ(qx_get_vd_info_by_array_pos(ra, 10, &v), 200);
    NelDeviceInfo d;
    EXPECT_EQ(qx_get_device_info_by_array_pos(ra, 10, &d), 200);
}

TEST_F(ManagerTest, PhysicalAddressesHubsAndChannels)
{
    standardFixture();
    init();
    // Numbers 0 to 3 address the master side and 4 to 7 the slave side. Behind a hub they select
    // the port. Without one they all lead to the single disk, so channel 1 finds "M-0" at 0 and
    // also at 3, and "M-1" at 4. Number 8 is past both sides and still answers 204, not 200.
    struct Case {
        int channel, device;
        const char* serial;  // null: 204
    } cases[] = {
        {0, 0, "R5-A"}, {0, 2, "R5-C"}, {0, 3, "FREE"}, {0, 4, nullptr}, {0, 7, nullptr},
        {1, 0, "M-0"},  {1, 3, "M-0"},  {1, 4, "M-1"},  {1, 8, nullptr},
    };
    for (const Case& c : cases) {
        NelDeviceInfo d;
        const int rc = qx_get_device_info_by_phy_address(0, c.channel, c.device, &d);
        if (c.serial) {
            ASSERT_EQ(rc, 0) << c.channel << "/" << c.device;
            EXPECT_EQ(serialOf(d), c.serial);
        } else {
            EXPECT_EQ(rc, 204) << c.channel << "/" << c.device;
        }
    }
    NelDeviceInfo d;
    // A negative device number and a second controller are errors of the arguments, unlike the
    // vacant places above.
    EXPECT_EQ(qx_get_device_info_by_phy_address(0, 0, -1, &d), 200);
    EXPECT_EQ(qx_get_device_info_by_phy_address(1, 0, 0, &d), 200);

    NelDeviceHubInfo h;
    ASSERT_EQ(qx_get_device_hub_Info(0, 0, 0, &h), 0);
    EXPECT_EQ(+h.byChannel, 0);
    EXPECT_EQ(+h.byOnMaster, 1);
    EXPECT_EQ(+h.sDeviceCount, 4);
    // Asks in turn for the slave side of channel 0, for channel 1, which has no hub, and for a
    // side number that does not exist. All three give 200.
    EXPECT_EQ(qx_get_device_hub_Info(0, 0, 1, &h), 200);
    EXPECT_EQ(qx_get_device_hub_Info(0, 1, 0, &h), 200);
    EXPECT_EQ(qx_get_device_hub_Info(0, 0, 2, &h), 200);
    EXPECT_EQ(qx_get_device_hub_Info(0, 0, 0, nullptr), 201);

    NelChannelInfo ch;
    ASSERT_EQ(qx_get_channel_info(0, 0, &ch), 0);
    // The fixture shows three port values: 17 where the hub sits, 1 where a disk is attached
    // directly and 0 where nothing is.
    EXPECT_EQ(+ch.byMasterPort, 17);
    EXPECT_EQ(+ch.bySlavePort, 0);
    ASSERT_EQ(qx_get_channel_info(0, 1, &ch), 0);
    EXPECT_EQ(+ch.byMasterPort, 1);
    EXPECT_EQ(+ch.bySlavePort, 1);
}

TEST_F(ManagerTest, ArgumentChecksComeBeforeTheModel)
{
    standardFixture();
    init();
    NelDeviceInfo d;
    NelVdInfo v;
    NelArrayInfo a;
    unsigned short m;
    uint8_t list[32];
    int count;
    NelPdConf conf;
    NelFreeSpaceInfo* regions[2] = {};
    NelPartitionInfo part;
    char name[128];
    // The calls run while the table is being filled, in the order written; the loop only compares.
    // A null output gives 201 and an index out of range 200. The two count checks differ: 17 disks
    // to clear give 201, while no disks to create from give 200, although the output is null as
    // well.
    struct Case {
        const char* what;
        int got, want;
    } cases[] = {
        {"device info null", qx_get_device_info(0, nullptr), 201},
        {"device info slot", qx_get_device_info(32, &d), 200},
        {"empty device slot", qx_get_device_info(31, &d), 200},
        {"array info null", qx_get_array_info(0, nullptr), 201},
        {"array info slot", qx_get_array_info(64, &a), 200},
        {"array by pos negative", qx_get_device_info_by_array_pos(0, -1, &d), 200},
        {"vd by index", qx_get_vd_info_by_pd_logic_index(0, 2, &v), 200},
        {"pd magic null", qx_get_PD_magicNum(0, nullptr), 201},
        {"array magic slot", qx_get_Array_magicNum(-1, &m), 200},
        {"sorted null", qx_get_sorted_array_index(nullptr, list), 201},
        {"sorted list null", qx_get_sorted_array_index(&count, nullptr), 201},
        {"conf null", qx_get_PD_Conf(0, 0, nullptr), 201},
        {"conf slot", qx_get_PD_Conf(32, 0, &conf), 200},
        {"protect null", qx_get_protect_free_info_by_pd(0, nullptr), 201},
        {"protect empty", qx_get_protect_free_info_by_pd(20, regions), 200},
        {"partition kind", qx_get_partition_info(2, 0, 0, &part), 201},
        {"partition disk index", qx_get_partition_info(0, 32, 0, &part), 200},
        {"partition array index", qx_get_partition_info(1, 64, 0, &part), 200},
        {"pd name null", qx_Get_PD_INODE_NAME(0, 0, nullptr), 201},
        {"ra name slot", qx_Get_RA_INODE_NAME(64, 0, name), 200},
        {"smr null", qx_get_SMR_Handles(nullptr), 201},
        {"smart data null", qx_exec_SMART_READ_DATA(0, 0, nullptr), 201},
        {"smart cmd null", qx_exec_SMART_cmd(0, 0, nullptr, nullptr), 201},
        {"smart status slot", qx_get_PD_SMART_status_MIRELII(40, 0, list), 200},
        {"clear count", qx_clear_PD_Conf(17, nullptr), 201},
        {"create info count", qx_get_array_create_info_by_pds(0, nullptr, 1, 0, nullptr), 200},
        {"create info null", qx_get_array_create_info_by_pds(2, nullptr, 1, 0, nullptr), 201},
    };
    for (const Case& c : cases)
        EXPECT_EQ(+c.got, c.want) << c.what;

    // An empty slot leaves the magic output as it was.
    m = 0xBEEF;
    // The call reports success even so. A caller can tell an empty slot only by presetting the
    // output.
    EXPECT_EQ(qx_get_PD_magicNum(31, &m), 0);
    EXPECT_EQ(m, 0xBEEF);
    EXPECT_EQ(qx_get_Array_magicNum(63, &m), 0);
    EXPECT_EQ(m, 0xBEEF);
}

// Neither standardFixture() nor init() is called, and TearDown still runs qx_exit, which has to
// cope with a library that was never started.
TEST_F(ManagerTest, EverythingAnswers100BeforeInit)
{
    NelPresenceMask pm;
    NelDeviceInfo d;
    EXPECT_EQ(qx_update_hardware_info(), 100);
    EXPECT_EQ(qx_get_device_num_MIRELII(&pm), 100);
    EXPECT_EQ(qx_get_device_info(0, &d), 100);
    EXPECT_EQ(qx_exec_SMART(), 100);
    // With the library running, the same call gives 201.
    EXPECT_EQ(qx_get_device_info(0, nullptr), 100) << "initialisation is checked first";
}

TEST_F(ManagerTest, PulledMemberBreaksTheRaid5AndTheOthersKeepSlotsAndMagic)
{
    standardFixture();
    init();
    const int r5 = arrayOfType(NEL_RAID_RAID5), mirror = arrayOfType(NEL_RAID_MIRROR);
    const int free = arrayOfType(NEL_RAID_FREE_DISK);
    const uint16_t r5Magic = arrayMagic(r5), mirrorMagic = arrayMagic(mirror), freeMagic = arrayMagic(free);
    std::map<std::string, std::pair<int, uint16_t>> before;
    // Slot and magic are noted under the serial number, the one thing that names a disk
    // independently of its place. R5-B is left out because it is about to go.
    for (const char* s : {"R5-A", "R5-C", "FREE", "M-0", "M-1"})
        before[s] = {slotOf(s), pdMagic(slotOf(s))};

    // The copy includes the image with the array's metadata, so the disk can return later as the
    // same member.
    const mfake::Disk pulled = machine.disks.at(kR5b);
    machine.disks.erase(kR5b);
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(consistency(), "");

    EXPECT_EQ(slotOf("R5-B"), -1);
    for (auto& [serial, sm] : before) {
        EXPECT_EQ(slotOf(serial), sm.first) << serial;
        EXPECT_EQ(pdMagic(sm.first), sm.second) << serial;
    }
    // A broken array stays in its slot; only its flags and its magic show the change.
    ASSERT_EQ(arrayOfType(NEL_RAID_RAID5), r5);
    const NelArrayInfo a5 = arrayInfo(r5);
    EXPECT_NE(+a5.wFlags & NEL_RA_BROKEN, 0);
    EXPECT_NE(+a5.wMagic, r5Magic) << "the array changed: a new magic";
    EXPECT_EQ(arrayMagic(mirror), mirrorMagic);
    EXPECT_EQ(arrayMagic(free), freeMagic);
    NelDeviceInfo d;
    // The positions are not closed up: 1 answers 204, and the third member is still found at 2.
    EXPECT_EQ(qx_get_device_info_by_array_pos(r5, 1, &d), 204) << "the missing member";
    NelVdInfo v;
    EXPECT_EQ(qx_get_vd_info_by_array_pos(r5, 1, &v), 204);
    ASSERT_EQ(qx_get_vd_info_by_array_pos(r5, 2, &v), 0);

    // A caller that still holds the old magic is refused.
    NelPartitionInfo part;
    // The first argument selects an array, so the magic is compared with the array's, which has
    // just been replaced.
    EXPECT_EQ(qx_get_partition_info(1, r5, r5Magic, &part), 216);

    // The member comes back on another port (a hub on channel 0 slave):
    // the array is whole again, and the disk takes the lowest free slot.
    const int oldSlot = 1;
    machine.hubs[{0, 1}] = mfake::Hub{};
    // Neither the channel side nor the port is the old one, so the array can only recognise its
    // member by what is stored on the disk.
    machine.disks[{0, 1, 2}] = pulled;
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(consistency(), "");
    EXPECT_EQ(slotOf("R5-B"), oldSlot);
    EXPECT_EQ(+arrayInfo(r5).wFlags & NEL_RA_BROKEN, 0);
    ASSERT_EQ(qx_get_device_info_by_array_pos(r5, 1, &d), 0);
    EXPECT_EQ(serialOf(d), "R5-B");
}

TEST_F(ManagerTest, DiskMovedToAnotherPortKeepsItsSlotAndMagic)
{
    standardFixture();
    init();
    const int slot = slotOf("M-1");
    const uint16_t magic = pdMagic(slot);
    const int mirror = arrayOfType(NEL_RAID_MIRROR);
    const uint16_t mirrorMagic = arrayMagic(mirror);

    // From channel 1 slave to port 2 of a hub plugged there instead.
    mfake::Disk d = machine.disks.at(kM1);
    machine.disks.erase(kM1);
    // The disk is taken off before the hub goes in, because both use the slave side of channel 1.
    machine.hubs[{1, 1}] = mfake::Hub{};
    machine.disks[{1, 1, 2}] = d;
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(consistency(), "");
    EXPECT_EQ(slotOf("M-1"), slot);
    // The magic stands for the disk and not for its place. A caller holding it may go on using it
    // after the move, and so may one holding the mirror's.
    EXPECT_EQ(pdMagic(slot), magic);
    EXPECT_EQ(arrayMagic(mirror), mirrorMagic);
    EXPECT_EQ(+arrayInfo(mirror).wFlags & NEL_RA_BROKEN, 0);
    NelDeviceInfo info;
    // The slave side starts at number 4, so port 2 of its hub is 6.
    ASSERT_EQ(qx_get_device_info_by_phy_address(0, 1, 4 + 2, &info), 0);
    EXPECT_EQ(serialOf(info), "M-1");

    // A different disk in the old place gets a free slot and its own magic.
    machine.plug({0, 1, -1}, "NEWCOMER", 40, kGiB);
    ASSERT_EQ(qx_update_hardware_info(), 0);
    const int newcomer = slotOf("NEWCOMER");
    // Slots 0 to 5 are still taken by the first six disks, so the seventh gets 6.
    EXPECT_EQ(newcomer, 6);
    EXPECT_EQ(slotOf("M-1"), slot);
}

TEST_F(ManagerTest, StableRescanSendsOnlyWhatTheScanNeeds)
{
    standardFixture();
    init();
    // The packets of the first scan are forgotten, so the counts below belong to the rescan alone.
    machine.opcodes.clear();
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(machine.count(kOpControllerInfo), 1u);
    EXPECT_EQ(machine.count(kOpChannelInfo), 2u);
    EXPECT_EQ(machine.count(kOpHubInfo), 1u);
    EXPECT_EQ(machine.count(kOpIdentify), 6u);
    EXPECT_EQ(machine.count(kOpReadMetadata), 6u);
    // 1 controller, 2 channels, 1 hub, 6 identifies and 6 metadata reads add up to 16. A packet of
    // any other kind would break the sum even though no line above looks for it.
    EXPECT_EQ(machine.opcodes.size(), 16u) << "nothing else, no SMART for known disks";

    // A disk seen for the first time gets its SMART check at once.
    machine.plug(kM1, "REPLACEMENT", 30, kGiB);
    machine.opcodes.clear();
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_GE(machine.count(kOpSmart), 1u);
}

TEST_F(ManagerTest, SmartAttributeBelowItsThresholdFailsTheCheck)
{
    standardFixture();
    // Attribute 5 of the mirror's second disk: current 10, threshold 36.
    auto& d = machine.disks.at(kM1);
    // The attribute table starts after a two-byte revision number. Within an entry the number
    // comes first and the current value at offset 3; in the threshold table the limit directly
    // follows the number.
    d.smartData[2] = 5;
    d.smartData[2 + 3] = 10;
    d.smartThresholds[2] = 5;
    d.smartThresholds[2 + 1] = 36;
    // The other disks get the same attribute with 100 against 36, which passes, so a failure can
    // come from one disk only. All of this is set before init(), as a new disk is checked during
    // the scan.
    for (auto& [w, disk] : machine.disks)
        if (w != kM1) {
            disk.smartData[2] = 5;
            disk.smartData[2 + 3] = 100;
            disk.smartThresholds[2] = 5;
            disk.smartThresholds[2 + 1] = 36;
        }
    init();
    const int slot = slotOf("M-1");
    // One failing disk is enough to make the check over all disks return 803.
    EXPECT_EQ(qx_exec_SMART(), 803);
    // Preset to a value that no check below expects, so an output left unwritten would show.
    uint8_t status = 0xEE;
    EXPECT_EQ(qx_get_PD_SMART_status_MIRELII(slot, pdMagic(slot), &status), 0);
    EXPECT_EQ(status, 2);
    NelDeviceInfo info;
    ASSERT_EQ(qx_get_device_info(slot, &info), 0);
    EXPECT_NE(+info.wFlags & NEL_PD_SMART_FAILS, 0);
    // The right slot with a magic that differs in one bit is refused, before and regardless of the
    // disk's health.
    EXPECT_EQ(qx_get_PD_SMART_status_MIRELII(slot, pdMagic(slot) ^ 1, &status), 216);

    const int healthy = slotOf("M-0");
    EXPECT_EQ(qx_get_PD_SMART_status_MIRELII(healthy, pdMagic(healthy), &status), 0);
    EXPECT_EQ(status, 0);

    // The driver's own verdict wins without the tables.
    machine.disks.at(kM0).smartReturn = 1;
    EXPECT_EQ(qx_get_PD_SMART_status_MIRELII(healthy, pdMagic(healthy), &status), 0);
    EXPECT_EQ(status, 3);

    // The failing disk keeps its magic across a rescan.
    const uint16_t magic = pdMagic(slot);
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(pdMagic(slot), magic);
    ASSERT_EQ(qx_get_device_info(slot, &info), 0);
    EXPECT_NE(+info.wFlags & NEL_PD_SMART_FAILS, 0);

    NelSmartData data;
    ASSERT_EQ(qx_exec_SMART_READ_DATA(slot, magic, &data), 0);
    EXPECT_EQ(+data.data[2 + 3], 10);
    NelSmartThresholds th;
    EXPECT_EQ(qx_exec_SMART_READ_THRESHOLD(slot, magic ^ 1, &th), 216);
}

TEST_F(ManagerTest, StaleMagicNumbersAreRefused)
{
    standardFixture();
    init();
    const int slot = slotOf("R5-A");
    const uint16_t magic = pdMagic(slot);
    NelPdConf conf;
    ASSERT_EQ(qx_get_PD_Conf(slot, magic, &conf), 0);
    // The header magic is stored low byte first at offset 0x800. The shift binds tighter than the
    // bitwise or, so the high byte is moved before both are joined.
    EXPECT_EQ(+conf.image[0x800] | conf.image[0x801] << 8, kNelMetaHeaderMagic);
    // Changes the upper byte, so a comparison of the low eight bits alone would fail here.
    EXPECT_EQ(qx_get_PD_Conf(slot, magic ^ 0x100, &conf), 216);
    EXPECT_EQ(qx_get_PD_Conf(slot, magic | 0x10000, &conf), 0) << "only the low 16 bits count";
    NelIndexMagic stale{slot, static_cast<uint16_t>(magic ^ 1), {0, 0}};
    EXPECT_EQ(qx_clear_PD_Conf(1, &stale), 216);
    NelIndexMagic empty{30, 0, {0, 0}};
    // The slot is checked before the magic: an empty one gives 200, not the 216 of a stale number.
    EXPECT_EQ(qx_clear_PD_Conf(1, &empty), 200);
    NelPartitionInfo part;
    EXPECT_EQ(qx_get_partition_info(0, slot, magic ^ 1, &part), 216);
    // 807 lies behind the magic check, so this also shows that the right number was accepted.
    EXPECT_EQ(qx_get_partition_info(0, slot, magic, &part), 807) << "the fake machine lists no drive";
}

TEST_F(ManagerTest, CommitWritesNeedRebootStatusAndOneBatch)
{
    standardFixture();
    init();
    const int slot = slotOf("FREE");
    const int r5a = slotOf("R5-A");
    // One free disk and one array member go into the same call, so two disks' metadata have to
    // share the one batch.
    NelIndexMagic list[2] = {{slot, pdMagic(slot), {0, 0}}, {r5a, pdMagic(r5a), {0, 0}}};
    machine.opcodes.clear();
    ASSERT_EQ(qx_clear_PD_Conf(2, list), 0);
    EXPECT_EQ(machine.count(kOpBatch), 1u) << "metadata and notification in one batch";
    EXPECT_EQ(machine.count(kOpWriteMetadata), 0u) << "never sent outside the batch";

    // SetUp began without a registry directory, so a key found here was written by the commit.
    auto key = zem::plat::RegistryKey::open(kNelRebootKey, false);
    ASSERT_NE(key, nullptr);
    auto value = key->getBinary(kNelRebootValue);
    ASSERT_TRUE(+value.has_value());
    EXPECT_EQ(value->size(), 32u);
    EXPECT_EQ(std::count(value->begin(), value->end(), 0), 32);
    // Clearing R5-A took a member from the RAID 5, so the links of the model have to be right
    // again after the commit.
    EXPECT_EQ(consistency(), "");
}

TEST_F(ManagerTest, CreateInfoGivesTheSizeLimits)
{
    // The 32 sectors on top of each size are not offered for arrays. With them the usable part
    // comes out as a whole number of GiB.
    machine.plug({0, 0, -1}, "a", 1, 100 * kGiB + 32);
    machine.plug({0, 1, -1}, "b", 2, 80 * kGiB + 32);
    machine.plug({1, 0, -1}, "c", 3, 120 * kGiB + 32);
    init();
    NelIndexMagic list[3];
    // The disks are scanned in the order a, b, c, so they are in slots 0, 1 and 2.
    for (int i = 0; i < 3; ++i)
        list[i] = {i, pdMagic(i), {0, 0}};
    NelArrayCreateInfo ci;
    ASSERT_EQ(qx_get_array_create_info_by_pds(3, list, NEL_RAID_STRIPE, 0, &ci), 0);
    EXPECT_EQ(+ci.dw64MinMiB, 1u);
    // The smallest disk sets the share of each member: 3 * 80 GiB = 240 GiB.
    EXPECT_EQ(+ci.dw64MaxMiB, 240u * 1024);
    ASSERT_EQ(qx_get_array_create_info_by_pds(2, list, NEL_RAID_MIRROR, 0, &ci), 0);
    EXPECT_EQ(+ci.dw64MaxMiB, 80u * 1024);
    // The first disk's data would need 100 GiB and the second disk offers 80. The maximum is reset
    // to 0, so the 80 GiB of the call before do not stay in the output.
    EXPECT_EQ(qx_get_array_create_info_by_pds(2, list, NEL_RAID_MIRROR, 1, &ci), 208)
        << "keep data: the first disk holds more than the second";
    EXPECT_EQ(+ci.dw64MaxMiB, 0u);
    // Each refusal has its own code: three disks for RAID 01 give 212, a single disk for RAID 5
    // gives 214, and an unknown type gives 202.
    EXPECT_EQ(qx_get_array_create_info_by_pds(3, list, NEL_RAID_RAID01, 0, &ci), 212);
    EXPECT_EQ(qx_get_array_create_info_by_pds(1, list, NEL_RAID_RAID5, 0, &ci), 214);
    EXPECT_EQ(qx_get_array_create_info_by_pds(3, list, 7, 0, &ci), 202);
    // Only the second entry is made stale, so a check of the first disk alone would not notice.
    list[1].wMagic ^= 1;
    EXPECT_EQ(qx_get_array_create_info_by_pds(2, list, NEL_RAID_MIRROR, 0, &ci), 216);
}

TEST_F(ManagerTest, ProtectedFreeSpaceOfAKeepDataMember)
{
    machine.plug({0, 0, -1}, "a", 1, 4 * kGiB);
    machine.plug({0, 1, -1}, "b", 2, 4 * kGiB);
    NelMetaArrayRequest s;
    s.raidType = NEL_RAID_STRIPE;
    s.sizeMiB = 2048;
    s.keepData = true;
    s.name = "kept";
    lay({{0, 0, -1}, {0, 1, -1}}, s);
    init();
    // Filled with 7 beforehand, so a record the query did not write can be told from one it did.
    NelFreeSpaceInfo r0 = {7, 7}, r1 = {7, 7};
    NelFreeSpaceInfo* list[2] = {&r0, &r1};
    ASSERT_EQ(qx_get_protect_free_info_by_pd(0, list), 0);
    NelDeviceInfo info;
    ASSERT_EQ(qx_get_device_info(0, &info), 0);
    ASSERT_EQ(+info.byProtectedCount, 1);
    // The protected region reaches up to 32 sectors before the end of the disk: 8388608 - 32 =
    // 8388576.
    EXPECT_EQ(+r0.dw64Start + r0.dw64Length, 4 * kGiB - 32);
    EXPECT_EQ(+r1.dw64Start, 7u) << "records beyond the regions stay as given";
}

TEST_F(ManagerTest, PendingWorkListsSynchronisationsAndMigrations)
{
    // A plain model: nothing pending.
    standardFixture();
    // A broken mirror waits for a repair, which is not in this list, so the count below must be 0.
    machine.plug({1, 0, -1}, "K-0", 31, 4 * kGiB);  // replaces M-0: the mirror is broken
    init();
    NelSmrHandle list[1 + 2 * 64];
    // The count has to be written even when it is 0; the fill pattern would show if it were not.
    std::memset(list, 0xCC, sizeof list);
    ASSERT_EQ(qx_get_SMR_Handles(list), 0);
    EXPECT_EQ(list[0].byCount, 0);
    // Only the library is closed. The fake stays installed, so the qx_init further down scans the
    // same machine object with its new disks.
    qx_exit();

    // A mirror made around its first disk's data waits for its
    // synchronisation; a stripe made so waits for its migration.
    machine.disks.clear();
    machine.hubs.clear();
    machine.plug({0, 0, -1}, "S-0", 1, 4 * kGiB);
    machine.plug({0, 1, -1}, "S-1", 2, 4 * kGiB);
    machine.plug({1, 0, -1}, "T-0", 3, 4 * kGiB);
    machine.plug({1, 1, -1}, "T-1", 4, 4 * kGiB);
    NelMetaArrayRequest m;
    m.raidType = NEL_RAID_MIRROR;
    m.keepData = true;
    m.name = "synced";
    lay({{0, 0, -1}, {0, 1, -1}}, m);
    NelMetaArrayRequest st;
    st.raidType = NEL_RAID_STRIPE;
    st.keepData = true;
    // 6000 MiB over two disks take 3000 MiB of each, which fits into 4096.
    st.sizeMiB = 6000;
    st.name = "moved";
    lay({{1, 0, -1}, {1, 1, -1}}, st);
    ASSERT_EQ(qx_init(), 0);
    const int mirror = arrayOfType(NEL_RAID_MIRROR), stripe = arrayOfType(NEL_RAID_STRIPE);
    ASSERT_TRUE(mirror >= 0 && stripe >= 0);
    std::memset(list, 0xCC, sizeof list);
    ASSERT_EQ(qx_get_SMR_Handles(list), 0);
    ASSERT_EQ(list[0].byCount, 2);
    // Sorted by kind, because the test does not ask for an order of the two entries.
    std::map<int, const NelSmrHandle*> byKind;
    for (int i = 0; i < 2; ++i)
        byKind[list[i].byKind] = &list[i];
    // Has to come before the lookups below: indexing a map with an absent key would insert a null
    // pointer, which is then dereferenced.
    ASSERT_TRUE(byKind.count(NEL_SMR_SYNC_MIRROR) && byKind.count(NEL_SMR_MIGRATION));
    const NelSmrHandle& sync = *byKind[NEL_SMR_SYNC_MIRROR];
    EXPECT_EQ(V(sync.nIndex), mirror);
    EXPECT_EQ(V(sync.wMagic), arrayMagic(mirror));
    EXPECT_EQ(V(sync.nSecond) & 0xFFFF, 2);
    const NelSmrHandle& mig = *byKind[NEL_SMR_MIGRATION];
    EXPECT_EQ(V(mig.nIndex), stripe);
    EXPECT_EQ(V(mig.wMagic), arrayMagic(stripe));
    EXPECT_EQ(mig.byZero2[0], 0);
    // The array records have to agree with the list, through the flag for the mirror and the
    // pending field for the stripe.
    EXPECT_NE(arrayInfo(mirror).wFlags & NEL_RA_NEED_SYNC, 0);
    EXPECT_EQ(V(arrayInfo(stripe).dwMigrationPending), 1u);
}

// A rescan that stops in any of its merge steps leaves a model whose every
// link names a live object; the next rescan brings the whole model back.
class StoppedMerge : public ManagerTest, public ::testing::WithParamInterface<int> {};

// The parameter is the number of the merge step at which the rescan stops. The changes are chosen
// so that disks, arrays and virtual devices all have something to merge.
TEST_P(StoppedMerge, LeavesAConsistentModel)
{
    standardFixture();
    init();
    // Between the scans: a member goes, the free disk moves, a disk comes.
    machine.disks.erase(kR5b);
    mfake::Disk free = machine.disks.at(kFree);
    machine.disks.erase(kFree);
    machine.hubs[{1, 1}] = mfake::Hub{};
    machine.disks[{1, 1, 1}] = free;
    // The mirror's second disk moves along, since the new hub takes its place: it goes to port 0
    // and the free disk to port 1.
    mfake::Disk m1 = machine.disks.at(kM1);
    machine.disks.erase(kM1);
    machine.disks[{1, 1, 0}] = m1;
    machine.plug({0, 1, -1}, "NEW", 50, kGiB);

    // Holds for one merge only, so the second rescan at the end runs through.
    NelCurrentManager()->FailNextMerge(GetParam());
    // The caller gets 0 for the stopped rescan too, so the model has to be looked at to see what
    // it left.
    ASSERT_EQ(qx_update_hardware_info(), 0) << "a failed rescan is traced, not returned";
    EXPECT_EQ(consistency(), "");
    // Every query walks what is left without touching a deleted object.
    for (int s = 0; s < 64; ++s) {
        NelArrayInfo a;
        NelDeviceInfo d;
        NelVdInfo v;
        qx_get_array_info(s, &a);
        // 0 to 2 are ordinary members, 8 and 9 a mirror half, 255 a free disk. The results are not
        // compared, because what is left depends on the step; the calls have to follow the links
        // without crashing.
        for (int p : {0, 1, 2, 8, 9, 255}) {
            qx_get_device_info_by_array_pos(s, p, &d);
            qx_get_vd_info_by_array_pos(s, p, &v);
        }
    }
    int count = 0;
    uint8_t list[32];
    ASSERT_EQ(qx_get_sorted_array_index(&count, list), 0);
    NelPresenceMask am;
    ASSERT_EQ(qx_get_array_num_MIRELII(0, &am), 0);
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(+am.dw64Mask & (1ull << list[i]));
    NelSmrHandle smr[1 + 2 * 64];
    EXPECT_EQ(qx_get_SMR_Handles(smr), 0);

    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(consistency(), "");
    EXPECT_GE(slotOf("NEW"), 0);
    EXPECT_GE(slotOf("FREE"), 0);
    const int r5 = arrayOfType(NEL_RAID_RAID5);
    ASSERT_GE(r5, 0);
    // R5-B was really taken out, so the array stays broken, while the mirror below is whole
    // because its disk only moved.
    EXPECT_NE(+arrayInfo(r5).wFlags & NEL_RA_BROKEN, 0);
    const int mirror = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(mirror, 0);
    EXPECT_EQ(+arrayInfo(mirror).wFlags & NEL_RA_BROKEN, 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, StoppedMerge, ::testing::Values(1, 2, 3),
                         [](const auto& info) {
                             // The names follow the step numbers 1, 2 and 3, so a new value in the
                             // list above needs a name here.
                             return std::string(info.param == 1 ? "Disks" : info.param == 2 ? "Arrays" : "VirtualDevices");
                         });

// The hardware changes while a rescan talks to it: disks vanish between
// their identify and their metadata read, packets fail. The model stays
// consistent, and the next calm rescan shows the hardware as it is.
struct Trouble {
    const char* name;
    uint8_t opcode;  // when the nth packet of this opcode arrives ...
    // Counted from 1 and only within the rescan, as the hook is set after init().
    int nth;
    int action;      // 0 the RAID 5's second member vanishes, 1 the packet fails, 2 the hub goes
};

class RescanTrouble : public ManagerTest, public ::testing::WithParamInterface<Trouble> {};

TEST_P(RescanTrouble, ModelStaysConsistent)
{
    const Trouble& t = GetParam();
    standardFixture();
    init();
    int seen = 0;
    bool fired = false;
    // The short circuit matters: packets with other opcodes are not counted, and nothing is
    // counted once the trouble has struck. With nth = 2 the first match gives 1 < 2 and returns,
    // and the second one acts.
    machine.beforeAnswer = [&](uint8_t op) {
        if (op != t.opcode || fired || ++seen < t.nth)
            return;
        fired = true;
        // A vanished disk or hub is not put back later. A failing opcode stays in the set until
        // the test clears it, so packets of that kind after the nth meet it as well.
        if (t.action == 0)
            machine.disks.erase(kR5b);
        else if (t.action == 1)
            machine.failing.insert(op);
        else
            machine.hubs.erase({0, 0});
    };
    ASSERT_EQ(qx_update_hardware_info(), 0);
    // The hook refers to local variables of this test and must not outlive them; the rescan at the
    // end also has to run undisturbed.
    machine.beforeAnswer = nullptr;
    // Without this, a case whose packet never came would pass although nothing had gone wrong.
    EXPECT_TRUE(fired);
    EXPECT_EQ(consistency(), "");
    for (int s = 0; s < 64; ++s) {
        NelArrayInfo a;
        NelDeviceInfo d;
        qx_get_array_info(s, &a);
        for (int p = 0; p < 4; ++p)
            qx_get_device_info_by_array_pos(s, p, &d);
    }
    machine.failing.clear();
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(consistency(), "");
    // Only the mirror's disks are asked for: they sit on channel 1, out of reach of both removals,
    // and so must be back in every case.
    EXPECT_GE(slotOf("M-0"), 0);
    EXPECT_GE(slotOf("M-1"), 0);
}

// A calm rescan sends one controller packet, two channel packets, six identifies and six metadata
// reads. The nth of each case stays within these numbers; a higher one might never strike.
INSTANTIATE_TEST_SUITE_P(
    Cases, RescanTrouble,
    ::testing::Values(Trouble{"MemberVanishesBeforeItsMetadataRead", kOpReadMetadata, 1, 0},
                      Trouble{"MemberVanishesAfterTheHubWasRead", kOpIdentify, 1, 0},
                      Trouble{"MetadataReadsFail", kOpReadMetadata, 2, 1},
                      Trouble{"IdentifyFails", kOpIdentify, 3, 1},
                      Trouble{"HubVanishesMidScan", kOpIdentify, 2, 2},
                      Trouble{"ControllerInfoFails", kOpControllerInfo, 1, 1},
                      Trouble{"ChannelInfoFails", kOpChannelInfo, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
