// Configuration changes through the exports against the controller
// simulator: removing arrays, mirror spares and the repair with a spare,
// and a batch the driver refuses.
#include "ApiQueries.h"
#include "NelDeviceManage.h"
#include "NelDriver.h"
#include "NelRaidApi.h"
#include "LibSimTest.h"
#include "SimProcess.h"

#include <zem/platform/Registry.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using zem::simtest::json;
using zem::simtest::SimProcess;

namespace {

using namespace apiq;

// Opcode given to the simulator's "fault" command, together with a count of 1, so that one batch
// is refused and the next one goes through. It has to be the opcode the changes send their batch
// with, or the fault would not meet the call under test.
constexpr int kOpBatch = 0x50;

// Fixture shared by the tests of this file. Its helpers talk to the simulator through must(), next
// to the library, so a test can compare what the exports report with what the disks hold.
class ChangeSim : public LibSimTest {
protected:
    // Writes the mirror straight into the simulator, not through the library. The tests call this
    // before qx_init(), so the library meets the array as one that already exists. The 64 MiB are
    // 64 * 2048 = 131072 sectors per member.
    json mirror(std::vector<std::string> disks, const char* name = "M")
    {
        return must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", disks}, {"sizeMiB", 64}, {"name", name}});
    }
    std::string image(const std::string& serial) { return must({{"cmd", "image"}, {"serial", serial}}).value("hex", ""); }
    // Sectors of a disk (from sector 0) or of an entry's region that do not
    // hold the pattern of the seed.
    int mismatches(json target, int seed, int first, int count)
    {
        // The target was taken by value, so the fields added here do not reach the caller's
        // object. A reply without a count gives -1, which matches neither the 0 nor the 1 that the
        // tests expect.
        target["cmd"] = "read-pattern";
        target["seed"] = seed;
        target["first"] = first;
        target["count"] = count;
        return must(target).value("mismatches", -1);
    }
    // The magic is read at the moment the reference is built. A test that changes or rescans the
    // model looks up the slot again and builds a new reference instead of keeping an old one.
    NelIndexMagic arrayRef(int slot) { return ref(slot, arrayMagic(slot)); }
    NelIndexMagic diskRef(const std::string& serial) { return ref(slotOf(serial), pdMagic(slotOf(serial))); }
    // The cast is needed because brace initialisation does not accept a narrowing from int to
    // uint16_t. Tests make a stale reference by passing magic ^ 1, which flips the lowest bit and
    // so always differs from the current value: 6 becomes 7.
    static NelIndexMagic ref(int slot, int magic) { return {slot, static_cast<uint16_t>(magic), {0, 0}}; }
    // What a refusal must leave as it was: the image and the first sectors
    // of each disk.
    std::vector<std::string> diskState(const std::vector<std::string>& serials)
    {
        std::vector<std::string> out;
        for (const std::string& s : serials) {
            // Each serial adds two entries, image first and hash second, in the order of the list.
            // Two states can therefore be compared with == only when both were taken with the same
            // serials in the same order.
            out.push_back(image(s));
            out.push_back(must({{"cmd", "hash"}, {"serial", s}, {"first", 0}, {"count", 2048}}).dump());
        }
        return out;
    }
    // Marks a disk (kind 2), or entries of disks (kind 1, an array that the
    // host sees as a disk of its own serial), as the volume of the running
    // system.
    void systemOn(const json& members, int kind)
    {
        json v = {{"cmd", "set-volume"}, {"name", "C:"}, {"kind", kind}, {"members", members}};
        // Only a volume on an array needs a disk serial, because there the host sees the array as
        // a disk. For kind 2 the members name the disk itself.
        if (kind == 1)
            v["serial"] = "ZEM ARRAY";
        must(v);
    }

};

// Removing a mirror is not the same as clearing it: the first member lives on as a span with its
// data, and the second becomes a free disk. The pattern written with seed 3 before the removal is
// what tells kept sectors from cleared ones.
TEST_F(ChangeSim, RemovedMirrorKeepsItsFirstMembersDataAsASpan)
{
    mirror({"ZSIM1000", "ZSIM1001"});
    must({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", 3}});
    ASSERT_EQ(qx_init(), 0);
    const int r1 = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(r1, 0);
    // Taken before the removal, since the mirror's slot cannot be asked afterwards; the span must
    // have the same capacity.
    const uint64_t capacity = V(arrayInfo(r1).dw64Capacity);

    // A free disk is no array to remove.
    const int loose = arrayOfType(NEL_RAID_FREE_DISK);
    // Free disks take up slots in the array table too, under their own type. Such a slot has a
    // valid index and magic, so the refusal can come only from its type: 200 for the entry, 217
    // for the call.
    ASSERT_GE(loose, 0);
    NelIndexMagic list[] = {arrayRef(loose)};
    int results[1] = {-1};
    EXPECT_EQ(qx_remove_raid_MIRELII(1, list, results), 217);
    EXPECT_EQ(results[0], 200);
    EXPECT_EQ(arrayOfType(NEL_RAID_FREE_DISK), loose);

    list[0] = arrayRef(r1);
    ASSERT_EQ(qx_remove_raid_MIRELII(1, list, results), 0);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(consistency(), "");

    // The first member is a single-disk span over the same sectors.
    const int span = arrayOfType(NEL_RAID_SPAN);
    ASSERT_GE(span, 0);
    const NelArrayInfo a = arrayInfo(span);
    EXPECT_EQ(a.byMemberCount, 1);
    EXPECT_EQ(V(a.dw64Capacity), capacity);
    EXPECT_EQ(arrayOfType(NEL_RAID_MIRROR), -1);
    // The same 2048 sectors are read twice, through the span and directly from the disk. Both
    // reads start at sector 0 and both find the pattern, so the span's region starts at the disk's
    // first sector and that sector was not cleared.
    EXPECT_EQ(mismatches({{"arraySerial", "ZSIM1000"}}, 3, 0, 2048), 0);
    EXPECT_EQ(mismatches({{"serial", "ZSIM1000"}}, 3, 0, 2048), 0) << "its first sector stays";

    // The other member's disk is free; its first sector was cleared, the
    // rest of the old copy is left as it was.
    NelDeviceInfo d;
    ASSERT_EQ(qx_get_device_info(slotOf("ZSIM1001"), &d), 0);
    // One sector is read and one mismatch expected, so sector 0 no longer holds the pattern. The
    // next read starts at sector 1 and still finds the old copy, which limits the clearing to that
    // single sector.
    EXPECT_EQ(mismatches({{"serial", "ZSIM1001"}}, 3, 0, 1), 1);
    EXPECT_EQ(mismatches({{"serial", "ZSIM1001"}}, 3, 1, 100), 0);
    const json img = must({{"cmd", "image"}, {"serial", "ZSIM1001"}});
    EXPECT_EQ(arrayOfType(NEL_RAID_FREE_DISK) >= 0, true) << img.dump();
}

TEST_F(ChangeSim, RemovingSeveralArraysReportsEachResult)
{
    mirror({"ZSIM1000", "ZSIM1001"});
    must({{"cmd", "write-array"}, {"type", "stripe"}, {"disks", {"ZSIM1002", "ZSIM1003"}}, {"sizeMiB", 64},
          {"blockKiB", 16}, {"name", "S"}});
    ASSERT_EQ(qx_init(), 0);
    const int r1 = arrayOfType(NEL_RAID_MIRROR), r0 = arrayOfType(NEL_RAID_STRIPE);
    ASSERT_TRUE(r1 >= 0 && r0 >= 0);
    const std::string before = image("ZSIM1002");

    // The same array twice: 200 and nothing changed.
    NelIndexMagic twice[] = {arrayRef(r1), arrayRef(r0), arrayRef(r1)};
    int results[3] = {-1, -1, -1};
    // A duplicate refuses the whole call, not just the second mention. The mirror stands first in
    // the list and is still in its slot afterwards, so the list was checked before anything was
    // removed.
    EXPECT_EQ(qx_remove_raid_MIRELII(3, twice, results), 200);
    EXPECT_EQ(arrayOfType(NEL_RAID_MIRROR), r1);

    // A stale magic and an empty slot are reported; the mirror goes.
    int empty = 63;
    // Three entries with three outcomes: a wrong magic gives 216, the valid mirror 0 and the empty
    // slot 200. The call as a whole returns 217 because not every entry succeeded, yet the valid
    // one is carried out.
    NelIndexMagic list[] = {ref(r0, arrayMagic(r0) ^ 1), arrayRef(r1), ref(empty, 0)};
    ASSERT_EQ(qx_remove_raid_MIRELII(3, list, results), 217);
    EXPECT_EQ(results[0], 216);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 200);
    EXPECT_EQ(arrayOfType(NEL_RAID_MIRROR), -1);
    EXPECT_GE(arrayOfType(NEL_RAID_STRIPE), 0);
    EXPECT_EQ(image("ZSIM1002"), before);

    // Argument checks before the lock.
    EXPECT_EQ(qx_remove_raid_MIRELII(0, nullptr, nullptr), 0);
    // The list has only three entries, so this call relies on the count of 32 being refused before
    // the list is walked. A count of 0 succeeds even with null pointers, while a null list with a
    // count of 1 gives 200.
    EXPECT_EQ(qx_remove_raid_MIRELII(32, list, results), 201);
    EXPECT_EQ(qx_remove_raid_MIRELII(1, nullptr, results), 200);
}

// A batch the driver refuses changes nothing on any disk: neither the
// images nor the first sector of the array that still exists.
TEST_F(ChangeSim, RefusedBatchChangesNoDisk)
{
    mirror({"ZSIM1000", "ZSIM1001"});
    must({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", 4}});
    ASSERT_EQ(qx_init(), 0);
    const int r1 = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(r1, 0);
    const int spare = slotOf("ZSIM1002");
    const std::string img0 = image("ZSIM1000"), img1 = image("ZSIM1001"), img2 = image("ZSIM1002");

    // Armed after the images were read and directly before the call, so that the one refusal falls
    // on the removal's batch.
    must({{"cmd", "fault"}, {"type", "fail"}, {"opcode", kOpBatch}, {"count", 1}});
    NelIndexMagic list[] = {arrayRef(r1)};
    int results[1] = {-1};
    EXPECT_EQ(qx_remove_raid_MIRELII(1, list, results), 900);
    EXPECT_EQ(image("ZSIM1000"), img0);
    EXPECT_EQ(image("ZSIM1001"), img1);
    // A successful removal clears the first sector of the second member. Reading from sector 0
    // without a mismatch therefore shows that the clearing does not run when the batch is refused.
    EXPECT_EQ(mismatches({{"serial", "ZSIM1001"}}, 4, 0, 2048), 0);
    EXPECT_EQ(mismatches({{"arrayName", "M"}}, 4, 0, 2048), 0);
    ASSERT_EQ(arrayOfType(NEL_RAID_MIRROR), r1);

    // The first fault was used up by the removal, so it has to be armed again for the spare. Both
    // calls answer a refused batch with 900.
    must({{"cmd", "fault"}, {"type", "fail"}, {"opcode", kOpBatch}, {"count", 1}});
    EXPECT_EQ(qx_mirror_add_spare_MIRELII(r1, arrayMagic(r1), spare, pdMagic(spare)), 900);
    EXPECT_EQ(image("ZSIM1002"), img2);
    EXPECT_EQ(arrayInfo(r1).byMemberCount, 2);
    EXPECT_EQ(consistency(), "");
}

TEST_F(ChangeSim, SpareIsAddedAndRemoved)
{
    mirror({"ZSIM1000", "ZSIM1001"});
    ASSERT_EQ(qx_init(), 0);
    int r1 = arrayOfType(NEL_RAID_MIRROR);
    const int spare = slotOf("ZSIM1002"), member = slotOf("ZSIM1000");
    const std::string freeImage = image("ZSIM1002");

    // Refusals: a member as spare, stale magics, not a mirror.
    EXPECT_EQ(qx_mirror_add_spare_MIRELII(r1, arrayMagic(r1), member, pdMagic(member)), 215);
    EXPECT_EQ(qx_mirror_add_spare_MIRELII(r1, arrayMagic(r1) ^ 1, spare, pdMagic(spare)), 216);
    EXPECT_EQ(qx_mirror_add_spare_MIRELII(r1, arrayMagic(r1), spare, pdMagic(spare) ^ 1), 216);
    EXPECT_EQ(qx_mirror_add_spare_MIRELII(r1, arrayMagic(r1), 31, 0), 200);
    EXPECT_EQ(qx_mirror_add_spare_MIRELII(64, 0, spare, 0), 200);
    EXPECT_EQ(qx_mirror_remove_spare_MIRELII(r1, arrayMagic(r1)), 201) << "a two-member mirror has no spare";

    ASSERT_EQ(qx_mirror_add_spare_MIRELII(r1, arrayMagic(r1), spare, pdMagic(spare)), 0);
    // The array is looked up again after every successful change, because the change may give it
    // another slot. The old number must not be used for the checks that follow.
    r1 = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(r1, 0);
    const NelArrayInfo a = arrayInfo(r1);
    EXPECT_EQ(a.byMemberCount, 3);
    NelDeviceInfo d;
    // Positions count from 0, so the spare of a two-member mirror stands at position 2. Its region
    // must be as large as the mirror's, 64 * 2048 = 131072 sectors. After the spare is removed,
    // the same position gives 200.
    ASSERT_EQ(qx_get_device_info_by_array_pos(r1, 2, &d), 0);
    EXPECT_EQ(serialOf(d), "ZSIM1002");
    NelVdInfo vd;
    ASSERT_EQ(qx_get_vd_info_by_array_pos(r1, 2, &vd), 0);
    EXPECT_EQ(V(vd.dw64Size), 64u * 2048);
    // The driver sees one mirror with the spare among its members.
    const json arrays = must({{"cmd", "arrays"}})["arrays"];
    ASSERT_EQ(arrays.size(), 1u) << arrays.dump();
    EXPECT_EQ(arrays[0]["members"].size(), 3u) << arrays.dump();
    EXPECT_EQ(consistency(), "");

    // The fourth disk is free and both magics are current, so the 201 comes from the spare that is
    // already there.
    EXPECT_EQ(qx_mirror_add_spare_MIRELII(r1, arrayMagic(r1), slotOf("ZSIM1003"), pdMagic(slotOf("ZSIM1003"))), 201)
        << "a mirror with a spare takes no other";

    ASSERT_EQ(qx_mirror_remove_spare_MIRELII(r1, arrayMagic(r1)), 0);
    r1 = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(r1, 0);
    EXPECT_EQ(arrayInfo(r1).byMemberCount, 2);
    EXPECT_EQ(qx_get_device_info_by_array_pos(r1, 2, &d), 200);
    NelArrayInfo fa;
    bool spareFree = false;
    // ZSIM1003 is free as well, so finding some free disk would prove nothing; every slot is
    // searched for the one that holds ZSIM1002. Position 255 asks for the disk of a free-disk
    // entry. The order of the conditions matters: fa and d are read only after the call that fills
    // them succeeded.
    for (int s = 0; s < 64; ++s)
        if (qx_get_array_info(s, &fa) == 0 && fa.byRaidType == NEL_RAID_FREE_DISK &&
            qx_get_device_info_by_array_pos(s, 255, &d) == 0 && serialOf(d) == "ZSIM1002")
            spareFree = true;
    EXPECT_TRUE(spareFree);
    EXPECT_EQ(must({{"cmd", "arrays"}})["arrays"][0]["members"].size(), 2u);
    EXPECT_EQ(consistency(), "");
}

TEST_F(ChangeSim, MirrorIsRepairedWithItsSpare)
{
    mirror({"ZSIM1000", "ZSIM1001"});
    must({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", 7}});
    ASSERT_EQ(qx_init(), 0);
    int r1 = arrayOfType(NEL_RAID_MIRROR);
    const int spare = slotOf("ZSIM1002");
    // Without a spare the answer is 206. Once a spare is there but both members are healthy, it
    // becomes 401, so the two refusals can be told apart.
    EXPECT_EQ(qx_repair_mirror_with_spare_MIRELII(r1, arrayMagic(r1)), 206);
    ASSERT_EQ(qx_mirror_add_spare_MIRELII(r1, arrayMagic(r1), spare, pdMagic(spare)), 0);
    r1 = arrayOfType(NEL_RAID_MIRROR);
    EXPECT_EQ(qx_repair_mirror_with_spare_MIRELII(r1, arrayMagic(r1)), 401) << "both members healthy";

    must({{"cmd", "fail"}, {"serial", "ZSIM1000"}});
    // The simulator's failure reaches the library's model with this rescan. The repair depends on
    // it, since a mirror the model still takes for healthy is refused with 401.
    ASSERT_EQ(qx_update_hardware_info(), 0);
    r1 = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(r1, 0);
    ASSERT_EQ(qx_repair_mirror_with_spare_MIRELII(r1, arrayMagic(r1)), 0);

    r1 = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(r1, 0);
    const NelArrayInfo a = arrayInfo(r1);
    EXPECT_EQ(a.byMemberCount, 2);
    EXPECT_EQ(V(a.wFlags) & NEL_RA_BROKEN, 0);
    NelDeviceInfo d;
    ASSERT_EQ(qx_get_device_info_by_array_pos(r1, 0, &d), 0);
    // The failed disk stood at position 0. After the repair the survivor has moved up to that
    // place and the former spare follows at position 1, leaving two members and no spare.
    EXPECT_EQ(serialOf(d), "ZSIM1001");
    ASSERT_EQ(qx_get_device_info_by_array_pos(r1, 1, &d), 0);
    EXPECT_EQ(serialOf(d), "ZSIM1002");
    // The survivor is the source: the array needs its synchronisation and
    // reads its data from the survivor.
    EXPECT_NE(V(a.wFlags) & NEL_RA_NEED_SYNC, 0);
    EXPECT_EQ(mismatches({{"arrayName", "M"}}, 7, 0, 2048), 0);
    EXPECT_EQ(consistency(), "");
}

// Serial of the disk at an array position.
std::string serialAt(int array, int position)
{
    NelDeviceInfo d;
    // An empty string stands for a position without a disk. It equals no expected serial, so a
    // comparison fails there instead of reading an unfilled structure.
    if (qx_get_device_info_by_array_pos(array, position, &d) != 0)
        return "";
    return serialOf(d);
}

TEST_F(ChangeSim, BrokenMirrorIsRebuiltOntoANewDisk)
{
    mirror({"ZSIM1000", "ZSIM1001"});
    must({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", 8}});
    ASSERT_EQ(qx_init(), 0);
    int r1 = arrayOfType(NEL_RAID_MIRROR);
    const int target = slotOf("ZSIM1002");
    EXPECT_EQ(qx_repair_mirror_with_new_disk_MIRELII(r1, arrayMagic(r1), target, pdMagic(target)), 401)
        << "nothing to repair";

    // The disk is taken out, not marked as failed as in the spare's test. The rescan then shows
    // the mirror as broken, which the repair requires; before this the same request gave 401.
    must({{"cmd", "pull"}, {"serial", "ZSIM1001"}});
    ASSERT_EQ(qx_update_hardware_info(), 0);
    r1 = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(r1, 0);
    ASSERT_NE(V(arrayInfo(r1).wFlags) & NEL_RA_BROKEN, 0);
    const int member = slotOf("ZSIM1000");
    const std::string before = image("ZSIM1002");
    // The surviving member cannot also be the new one, which gives 215. This and the wrong magic
    // are refused before anything is written, as the unchanged image of the target shows.
    EXPECT_EQ(qx_repair_mirror_with_new_disk_MIRELII(r1, arrayMagic(r1), member, pdMagic(member)), 215);
    EXPECT_EQ(qx_repair_mirror_with_new_disk_MIRELII(r1, arrayMagic(r1), target, pdMagic(target) ^ 1), 216);
    EXPECT_EQ(image("ZSIM1002"), before);

    // A batch the driver refuses: 107, and the disk is left as it was.
    must({{"cmd", "fault"}, {"type", "fail"}, {"opcode", kOpBatch}, {"count", 1}});
    // The repair answers a refused batch with 107, where removing an array and adding a spare pass
    // on 900. The fault is then used up, so the same request succeeds below.
    EXPECT_EQ(qx_repair_mirror_with_new_disk_MIRELII(r1, arrayMagic(r1), target, pdMagic(target)), 107);
    EXPECT_EQ(image("ZSIM1002"), before);
    r1 = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(r1, 0);

    ASSERT_EQ(qx_repair_mirror_with_new_disk_MIRELII(r1, arrayMagic(r1), target, pdMagic(target)), 0);
    r1 = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(r1, 0);
    const NelArrayInfo a = arrayInfo(r1);
    EXPECT_EQ(V(a.wFlags) & NEL_RA_BROKEN, 0);
    EXPECT_NE(V(a.wFlags) & NEL_RA_NEED_SYNC, 0) << "the new member is to be synchronised";
    EXPECT_EQ(serialAt(r1, 0), "ZSIM1000");
    EXPECT_EQ(serialAt(r1, 1), "ZSIM1002");
    EXPECT_EQ(mismatches({{"arrayName", "M"}}, 8, 0, 2048), 0) << "reads come from the survivor";
    EXPECT_EQ(consistency(), "");
}

TEST_F(ChangeSim, Raid5IsRebuiltOntoANewDisk)
{
    must({{"cmd", "write-array"}, {"type", "raid5"}, {"disks", {"ZSIM1000", "ZSIM1001", "ZSIM1002"}},
          {"sizeMiB", 96}, {"blockKiB", 32}, {"layout", 1}, {"name", "P"}});
    must({{"cmd", "write-pattern"}, {"arrayName", "P"}, {"seed", 9}});
    ASSERT_EQ(qx_init(), 0);
    int r5 = arrayOfType(NEL_RAID_RAID5);
    const int target = slotOf("ZSIM1003");
    EXPECT_EQ(qx_repair_raid5_with_new_disk_MIRELII(r5, arrayMagic(r5), target, pdMagic(target)), 401);
    // The mirror repair checks the array's type: a RAID 5 gives 202, although the array and the
    // disk are named correctly.
    EXPECT_EQ(qx_repair_mirror_with_new_disk_MIRELII(r5, arrayMagic(r5), target, pdMagic(target)), 202);

    must({{"cmd", "pull"}, {"serial", "ZSIM1001"}});
    ASSERT_EQ(qx_update_hardware_info(), 0);
    r5 = arrayOfType(NEL_RAID_RAID5);
    ASSERT_GE(r5, 0);
    // An empty disk slot gives 204 here, whereas adding a spare answers the same slot 31 with 200.
    EXPECT_EQ(qx_repair_raid5_with_new_disk_MIRELII(r5, arrayMagic(r5), 31, 0), 204);
    ASSERT_EQ(qx_repair_raid5_with_new_disk_MIRELII(r5, arrayMagic(r5), target, pdMagic(target)), 0);

    r5 = arrayOfType(NEL_RAID_RAID5);
    ASSERT_GE(r5, 0);
    const NelArrayInfo a = arrayInfo(r5);
    EXPECT_EQ(V(a.wFlags) & NEL_RA_BROKEN, 0);
    EXPECT_NE(V(a.wFlags) & NEL_RA_NEED_SYNC, 0);
    EXPECT_EQ(V(a.dwBlockSizeKiB), 32u);
    // The array was written with layout 1, which the export reports as 2 * 256 = 512. Block size
    // and layout must survive the repair, because they decide where data and parity lie on the
    // members.
    EXPECT_EQ(V(a.dwRaid5Layout), 2u * 256);
    EXPECT_EQ(serialAt(r5, 0), "ZSIM1000");
    // The new disk takes the place of the pulled one, position 1, and the others stay where they
    // were. A changed order would map the same sectors to other data.
    EXPECT_EQ(serialAt(r5, 1), "ZSIM1003");
    EXPECT_EQ(serialAt(r5, 2), "ZSIM1002");
    EXPECT_EQ(mismatches({{"arrayName", "P"}}, 9, 0, 4096), 0) << "the new member is rebuilt from the others";
    EXPECT_EQ(consistency(), "");
}

TEST_F(ChangeSim, Raid01IsRebuiltOntoANewDiskButNotOntoThePartnersDisk)
{
    must({{"cmd", "write-array"}, {"type", "raid01"}, {"disks", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}},
          {"sizeMiB", 32}, {"blockKiB", 16}, {"name", "R"}});
    must({{"cmd", "write-pattern"}, {"arrayName", "R"}, {"seed", 10}});
    ASSERT_EQ(qx_init(), 0);
    int r = arrayOfType(NEL_RAID_RAID01);
    ASSERT_GE(r, 0);
    const std::string partner = serialAt(r, 9);  // the mirror of position 1
    ASSERT_FALSE(partner.empty());
    NelIndexMagic none[] = {ref(slotOf("ZSIM1000"), pdMagic(slotOf("ZSIM1000")))};
    EXPECT_EQ(qx_repair_broken_raid01_MIRELII(r, arrayMagic(r), 1, none), 401);

    // The serial is read while the disk is still present, since it cannot be looked up by position
    // after the pull.
    const std::string lost = serialAt(r, 1);
    must({{"cmd", "pull"}, {"serial", lost}});
    must({{"cmd", "add-disk"}, {"serial", "ZSIM2000"}, {"sizeGiB", 4}, {"channel", 0}, {"port", 1}});
    ASSERT_EQ(qx_update_hardware_info(), 0);
    r = arrayOfType(NEL_RAID_RAID01);
    ASSERT_GE(r, 0);
    const int fresh = slotOf("ZSIM2000"), onPartner = slotOf(partner);
    ASSERT_GE(fresh, 0);
    const std::string before = image(partner);
    NelIndexMagic bad[] = {ref(onPartner, pdMagic(onPartner))};
    // Putting the lost part on the partner's disk would leave both copies of position 1 on one
    // disk. The request is refused with 209 and the partner's image stays the same.
    EXPECT_EQ(qx_repair_broken_raid01_MIRELII(r, arrayMagic(r), 1, bad), 209);
    EXPECT_EQ(image(partner), before);
    // The slot is read again even after a refusal, because this repair rescans the hardware
    // whatever its answer is.
    r = arrayOfType(NEL_RAID_RAID01);
    NelIndexMagic stale[] = {ref(fresh, pdMagic(fresh) ^ 1)};
    EXPECT_EQ(qx_repair_broken_raid01_MIRELII(r, arrayMagic(r), 1, stale), 216);
    // The list has a single entry, so the count of 40 must be refused before the entries are read.
    EXPECT_EQ(qx_repair_broken_raid01_MIRELII(r, arrayMagic(r), 40, stale), 201);

    NelIndexMagic good[] = {ref(fresh, pdMagic(fresh))};
    ASSERT_EQ(qx_repair_broken_raid01_MIRELII(r, arrayMagic(r), 1, good), 0);
    r = arrayOfType(NEL_RAID_RAID01);
    ASSERT_GE(r, 0);
    const NelArrayInfo a = arrayInfo(r);
    EXPECT_EQ(V(a.wFlags) & NEL_RA_BROKEN, 0);
    EXPECT_NE(V(a.wFlags) & NEL_RA_NEED_SYNC, 0);
    EXPECT_EQ(serialAt(r, 1), "ZSIM2000");
    EXPECT_EQ(mismatches({{"arrayName", "R"}}, 10, 0, 4096), 0);
    EXPECT_EQ(consistency(), "");
}

// While another thread holds the model, removing arrays and adding a spare
// give 107, every other change and the plan of a new array 106, and nothing
// is changed. The calls wait side by side.
TEST_F(ChangeSim, ChangesWaitingTooLongForTheModelChangeNothing)
{
    mirror({"ZSIM1000", "ZSIM1001"});
    ASSERT_EQ(qx_init(), 0);
    const int r1 = arrayOfType(NEL_RAID_MIRROR), spare = slotOf("ZSIM1002");
    // Slots, magics, disk states and references are all gathered before the lock is taken, so the
    // calls below need nothing more from the model.
    const uint16_t am = arrayMagic(r1), dm = pdMagic(spare);
    const std::vector<std::string> serials = {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"};
    const std::vector<std::string> before = diskState(serials);
    NelDeviceManage* manager = NelCurrentManager();
    ASSERT_NE(manager, nullptr);

    NelIndexMagic list[] = {ref(r1, am)};
    int results[1] = {-1};
    // The calls use as many entries from the front as they need: one for clearing, two for most
    // creations and all three for RAID 5. The lambdas capture these locals by reference, so they
    // must outlive every started call.
    NelIndexMagic fresh[3] = {diskRef("ZSIM1002"), diskRef("ZSIM1003"), diskRef("ZSIM1000")};
    char name[] = "X";
    struct Call {
        const char* what;
        std::function<int()> call;
        int code;
    };
    // Several of these requests would be refused on a free model too: the healthy mirror's repair
    // with 401, and the removal of a spare it does not have with 201. Getting 106 instead shows
    // that the wait for the model comes before those checks.
    const std::vector<Call> calls = {
        {"remove", [&] { return qx_remove_raid_MIRELII(1, list, results); }, 107},
        {"add spare", [&] { return qx_mirror_add_spare_MIRELII(r1, am, spare, dm); }, 107},
        {"remove spare", [&] { return qx_mirror_remove_spare_MIRELII(r1, am); }, 106},
        {"repair with spare", [&] { return qx_repair_mirror_with_spare_MIRELII(r1, am); }, 106},
        {"repair mirror", [&] { return qx_repair_mirror_with_new_disk_MIRELII(r1, am, spare, dm); }, 106},
        {"repair raid 5", [&] { return qx_repair_raid5_with_new_disk_MIRELII(r1, am, spare, dm); }, 106},
        {"repair raid 0+1", [&] { return qx_repair_broken_raid01_MIRELII(r1, am, 1, fresh); }, 106},
        {"clear", [&] { return qx_clear_PD_Conf(1, fresh); }, 106},
        {"rescan", [] { return qx_update_hardware_info(); }, 106},
        {"plan", [&] {
             NelArrayCreateInfo plan{};
             return qx_get_array_create_info_by_pds(2, fresh, NEL_RAID_STRIPE, 0, &plan);
         }, 106},
        {"span", [&] { return qx_create_span_MIRELII(2, fresh, 100, 0, name, 0); }, 106},
        {"stripe", [&] { return qx_create_stripe_MIRELII(2, fresh, 100, 0, 64, name, 0); }, 106},
        {"mirror", [&] { return qx_create_mirror_MIRELII(2, fresh, 100, 0, name, 0); }, 106},
        {"raid 0+1", [&] { return qx_create_raid01_MIRELII(2, fresh, 100, 0, 64, name, 0); }, 106},
        {"raid 5", [&] { return qx_create_raid5_MIRELII(3, fresh, 100, 0, 64, 0, name, 0, 0); }, 106},
    };

    ModelLockHolder holder(manager->m_NelRWLock);
    // Without the lock the calls would really run and change the disks, so the test stops here if
    // it is not held.
    ASSERT_TRUE(holder.held());
    std::vector<std::future<int>> answers;
    // The async policy gives every call its own thread, so the fifteen waits overlap and take
    // about as long as the longest one instead of their sum.
    for (const Call& c : calls)
        answers.push_back(std::async(std::launch::async, c.call));
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(answers[i].get(), calls[i].code) << calls[i].what;
    // Released only after every answer has been collected. A call still waiting at this point
    // could get the lock and change a disk.
    holder.release();

    EXPECT_EQ(diskState(serials), before);
    EXPECT_EQ(arrayOfType(NEL_RAID_MIRROR), r1);
    EXPECT_EQ(arrayInfo(r1).byMemberCount, 2);
    // The slot and magics read before the lock are still accepted, which also shows that the
    // timed-out calls left the model as it was.
    EXPECT_EQ(qx_mirror_add_spare_MIRELII(r1, am, spare, dm), 0) << "the lock is free again";
}

// Clearing disks' configuration checks every listed disk before it clears
// any; its argument checks come before the model.
TEST_F(ChangeSim, ClearingTheConfigurationChecksEveryDiskFirst)
{
    mirror({"ZSIM1000", "ZSIM1001"});
    ASSERT_EQ(qx_init(), 0);
    const std::vector<std::string> serials = {"ZSIM1000", "ZSIM1001"};
    const std::vector<std::string> before = diskState(serials);
    NelIndexMagic list[] = {diskRef("ZSIM1000"), diskRef("ZSIM1001")};
    // The bad entry stands second behind a valid one on purpose. If the disks were cleared one by
    // one, ZSIM1000 would have lost its configuration by the time the error was found, and the
    // comparison of the disk states would show it.
    list[1].wMagic ^= 1;
    EXPECT_EQ(qx_clear_PD_Conf(2, list), 216);
    list[1] = ref(30, 0);
    EXPECT_EQ(qx_clear_PD_Conf(2, list), 200);
    list[1] = ref(32, 0);
    EXPECT_EQ(qx_clear_PD_Conf(2, list), 200);
    // Counts below 0 and above the limit, here 17, give 201, as does a null list. Bad entries give
    // 200 or 216 instead.
    EXPECT_EQ(qx_clear_PD_Conf(-1, list), 201);
    EXPECT_EQ(qx_clear_PD_Conf(17, list), 201);
    EXPECT_EQ(qx_clear_PD_Conf(1, nullptr), 201);
    EXPECT_EQ(diskState(serials), before);
    EXPECT_GE(arrayOfType(NEL_RAID_MIRROR), 0);

    list[1] = diskRef("ZSIM1001");
    ASSERT_EQ(qx_clear_PD_Conf(2, list), 0);
    // Clearing both disks leaves no array at all, unlike removing the mirror, which leaves a span
    // on its first member.
    EXPECT_EQ(arrayOfType(NEL_RAID_MIRROR), -1);
    EXPECT_EQ(must({{"cmd", "arrays"}})["arrays"].size(), 0u);
    EXPECT_EQ(consistency(), "");
}

// --- The running system --------------------------------------------------

// An array that holds the running system is not removed; the other arrays
// of the list are, and the call says that not all went.
TEST_F(ChangeSim, ArrayHoldingTheSystemStaysWhileTheOthersAreRemoved)
{
    mirror({"ZSIM1000", "ZSIM1001"});
    must({{"cmd", "write-array"}, {"type", "stripe"}, {"disks", {"ZSIM1002", "ZSIM1003"}}, {"sizeMiB", 64},
          {"blockKiB", 16}, {"name", "S"}});
    must({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", 6}});
    // Both members are named by serial and entry, so the volume lies on the mirror and not on
    // either disk alone. It is set before qx_init() so that the first scan already marks the
    // array.
    systemOn({{{"serial", "ZSIM1000"}, {"entry", 0}}, {{"serial", "ZSIM1001"}, {"entry", 0}}}, 1);
    ASSERT_EQ(qx_init(), 0);
    const int r1 = arrayOfType(NEL_RAID_MIRROR), r0 = arrayOfType(NEL_RAID_STRIPE);
    ASSERT_TRUE(r1 >= 0 && r0 >= 0);
    ASSERT_EQ(arrayInfo(r1).bySystem, 2);
    ASSERT_EQ(arrayInfo(r0).bySystem, 0);
    const std::vector<std::string> before = diskState({"ZSIM1000", "ZSIM1001"});

    NelIndexMagic alone[] = {arrayRef(r1)};
    int results[2] = {-1, -1};
    EXPECT_EQ(qx_remove_raid_MIRELII(1, alone, results), 217);
    EXPECT_EQ(results[0], 219);

    NelIndexMagic both[] = {arrayRef(r1), arrayRef(r0)};
    // The protected array comes first, and the stripe after it is still removed. As with other
    // mixed lists, 219 stands in the entry's result and the call returns 217.
    EXPECT_EQ(qx_remove_raid_MIRELII(2, both, results), 217);
    EXPECT_EQ(results[0], 219);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(arrayOfType(NEL_RAID_MIRROR), r1);
    EXPECT_EQ(arrayOfType(NEL_RAID_STRIPE), -1);
    EXPECT_EQ(diskState({"ZSIM1000", "ZSIM1001"}), before);
    EXPECT_EQ(mismatches({{"arrayName", "M"}}, 6, 0, 2048), 0);
    EXPECT_EQ(consistency(), "");
}

// A disk that holds the running system never becomes a spare or a new
// member of a repaired array, and the refusal changes no disk.
struct SystemDiskCase {
    const char* name;
    json array;                          // the write-array request
    std::vector<std::string> pulled;     // taken out before the library starts
    bool addDisk;                        // ZSIM2000 takes the first pulled disk's port
    std::string system;                  // the disk holding the system
    // A plain function pointer, so the table can only use lambdas without captures. The common
    // signature hides that the exports take the disk either as index and magic or as a list.
    int (*change)(int array, uint16_t arrayMagic, NelIndexMagic disk);
};

class SystemDisk : public ChangeSim, public ::testing::WithParamInterface<SystemDiskCase> {};

TEST_P(SystemDisk, IsRefusedAndNoDiskChanges)
{
    const SystemDiskCase& c = GetParam();
    // The array, the pulled and added disks and the system volume are all set up before qx_init(),
    // so the first scan already sees the final hardware and no rescan is needed.
    must(c.array);
    for (const std::string& p : c.pulled)
        must({{"cmd", "pull"}, {"serial", p}});
    if (c.addDisk)
        must({{"cmd", "add-disk"}, {"serial", "ZSIM2000"}, {"sizeGiB", 4}, {"channel", 0}, {"port", 1}});
    systemOn({{{"serial", c.system}, {"entry", 255}}}, 2);
    ASSERT_EQ(qx_init(), 0);
    const uint8_t type = c.array["type"] == "mirror" ? NEL_RAID_MIRROR
                         : c.array["type"] == "raid5" ? NEL_RAID_RAID5
                                                      : NEL_RAID_RAID01;
    const int ra = arrayOfType(type);
    ASSERT_GE(ra, 0);
    std::vector<std::string> present;
    // Serials without a slot, such as a pulled disk or ZSIM2000 in cases that do not add it, are
    // left out. The states before and after thus cover the same disks.
    for (const char* s : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003", "ZSIM2000"})
        if (slotOf(s) >= 0)
            present.push_back(s);
    const std::vector<std::string> before = diskState(present);
    const NelArrayInfo info = arrayInfo(ra);

    EXPECT_EQ(c.change(ra, arrayMagic(ra), diskRef(c.system)), 218);
    EXPECT_EQ(diskState(present), before);
    EXPECT_EQ(arrayOfType(type), ra);
    EXPECT_EQ(arrayInfo(ra).byMemberCount, info.byMemberCount);
    // For the repairs this also means that the array stays broken: the refusal must not alter its
    // flags.
    EXPECT_EQ(V(arrayInfo(ra).wFlags), V(info.wFlags));
    EXPECT_EQ(consistency(), "");
}

// Same request as the fixture's mirror() helper, which cannot be called from a parameter table
// because it is a member function.
const json kMirror = {{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}},
                      {"sizeMiB", 64}, {"name", "M"}};

// The spare is tried on a whole mirror. The repairs pull ZSIM1001 first, because an array with
// nothing to repair would answer 401 and hide the 218. The RAID 0+1 uses all four default disks,
// so its case also needs the added ZSIM2000.
INSTANTIATE_TEST_SUITE_P(
    Changes, SystemDisk,
    ::testing::Values(
        SystemDiskCase{"Spare", kMirror, {}, false, "ZSIM1002",
                       [](int a, uint16_t m, NelIndexMagic d) {
                           return qx_mirror_add_spare_MIRELII(a, m, d.nIndex, d.wMagic);
                       }},
        SystemDiskCase{"MirrorRepair", kMirror, {"ZSIM1001"}, false, "ZSIM1002",
                       [](int a, uint16_t m, NelIndexMagic d) {
                           return qx_repair_mirror_with_new_disk_MIRELII(a, m, d.nIndex, d.wMagic);
                       }},
        SystemDiskCase{"Raid5Repair",
                       {{"cmd", "write-array"}, {"type", "raid5"}, {"disks", {"ZSIM1000", "ZSIM1001", "ZSIM1002"}},
                        {"sizeMiB", 96}, {"blockKiB", 32}, {"name", "P"}},
                       {"ZSIM1001"}, false, "ZSIM1003",
                       [](int a, uint16_t m, NelIndexMagic d) {
                           return qx_repair_raid5_with_new_disk_MIRELII(a, m, d.nIndex, d.wMagic);
                       }},
        SystemDiskCase{"Raid01Repair",
                       {{"cmd", "write-array"}, {"type", "raid01"},
                        {"disks", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}}, {"sizeMiB", 32},
                        {"blockKiB", 16}, {"name", "R"}},
                       {"ZSIM1001"}, true, "ZSIM2000",
                       [](int a, uint16_t m, NelIndexMagic d) {
                           // This export takes a list, so the lambda's own copy of the reference
                           // is passed as a list of one; it lives until the call returns.
                           return qx_repair_broken_raid01_MIRELII(a, m, 1, &d);
                       }}),
    [](const ::testing::TestParamInfo<SystemDiskCase>& i) { return std::string(i.param.name); });

// The RAID 0+1 repair rescans after every answer, its refusals included:
// a disk plugged in since the last scan is in the model afterwards.
TEST_F(ChangeSim, Raid01RepairRescansAfterARefusal)
{
    must({{"cmd", "write-array"}, {"type", "raid01"}, {"disks", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}},
          {"sizeMiB", 32}, {"blockKiB", 16}, {"name", "R"}});
    must({{"cmd", "pull"}, {"serial", "ZSIM1001"}});
    ASSERT_EQ(qx_init(), 0);
    int r = arrayOfType(NEL_RAID_RAID01);
    ASSERT_GE(r, 0);
    // Plugged in after qx_init(), so the model does not know the disk until something rescans. The
    // check for slot -1 makes sure that the later find is owed to the refused repair.
    must({{"cmd", "add-disk"}, {"serial", "ZSIM2000"}, {"sizeGiB", 4}, {"channel", 0}, {"port", 1}});
    ASSERT_EQ(slotOf("ZSIM2000"), -1) << "not scanned yet";

    NelIndexMagic none[] = {diskRef("ZSIM1000")};
    // The wrong array magic is enough for the refusal. The test calls no rescan of its own, so
    // finding ZSIM2000 afterwards shows that the repair did one.
    EXPECT_EQ(qx_repair_broken_raid01_MIRELII(r, arrayMagic(r) ^ 1, 1, none), 216);
    ASSERT_GE(slotOf("ZSIM2000"), 0) << "the refusal rescanned";
    EXPECT_EQ(consistency(), "");

    r = arrayOfType(NEL_RAID_RAID01);
    // The new disk's reference can be built only now, since it had no slot or magic before the
    // rescan.
    NelIndexMagic fresh[] = {diskRef("ZSIM2000")};
    ASSERT_EQ(qx_repair_broken_raid01_MIRELII(r, arrayMagic(r), 1, fresh), 0);
    EXPECT_EQ(serialAt(arrayOfType(NEL_RAID_RAID01), 1), "ZSIM2000");
}

}  // namespace
