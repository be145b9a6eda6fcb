// The two trees filled from the fixture system, and what a refresh keeps.
#include <algorithm>

#include "InfoPanes.h"
#include "ResultText.h"
#include "TreeTestSupport.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// The parent is kept as text instead of an index so the expected tables can be read and edited
// without counting nodes. Two parents with the same text would look alike here.
struct Shape {
    std::string text;
    int image;
    std::string parent; // text of the parent node, "" for a root
};

// Works for both trees, since it needs only a node list whose entries have a text, an image and a
// parent.
template <typename Content>
std::vector<Shape> ShapeOf(const Content& tree)
{
    std::vector<Shape> out;
    // The tree is a flat list: parent is an index into the same list, and a negative one marks a
    // root.
    for (const auto& n : tree.nodes)
        out.push_back({n.text, n.image, n.parent < 0 ? "" : tree.nodes[static_cast<std::size_t>(n.parent)].text});
    return out;
}

// A failed ASSERT leaves only this helper, so the calling test still runs the checks after it.
void ExpectShape(const std::vector<Shape>& got, const std::vector<Shape>& want)
{
    // The sizes must agree before the loop, which indexes got by the length of want.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].text, want[i].text) << "node " << i;
        EXPECT_EQ(got[i].image, want[i].image) << want[i].text;
        EXPECT_EQ(got[i].parent, want[i].parent) << want[i].text;
    }
}

} // namespace

TEST_F(TreeTest, ControllerTreeShowsEveryChannelHubAndDiskPosition)
{
    Refill();
    // Nodes come depth first, and each hub port gets one even when no disk is on it. Other tests
    // address nodes by their index in this list, so a change in the fixture's layout moves those
    // indices too.
    ExpectShape(ShapeOf(model.Ctrl()), {
        {"Controller 0", 0, ""},
        {"Channel 0", 1, "Controller 0"},
        {"Port multiplier 0", 6, "Channel 0"},
        {"Master (ZEMDISK 00 SN0000)", 2, "Port multiplier 0"},
        {"Master (ZEMDISK 01 SN0001)", 2, "Port multiplier 0"},
        {"Master (ZEMDISK 02 SN0002)", 2, "Port multiplier 0"},
        {"Master (ZEMDISK 03 SN0003)", 2, "Port multiplier 0"},
        {"Port multiplier 1", 6, "Channel 0"},
        {"Slave (ZEMDISK 04 SN0004)", 2, "Port multiplier 1"},
        {"Slave (ZEMDISK 05 SN0005)", 2, "Port multiplier 1"},
        {"Slave (ZEMDISK 06 SN0006)", 2, "Port multiplier 1"},
        {"Slave (ZEMDISK 07 SN0007)", 2, "Port multiplier 1"},
        {"Channel 1", 1, "Controller 0"},
        // Hubs are counted over the whole controller.
        {"Port multiplier 2", 6, "Channel 1"},
        {"Master (ZEMDISK 08 SN0008)", 2, "Port multiplier 2"},
        {"Master (ZEMDISK 09 SN0009)", 2, "Port multiplier 2"},
        {"Master", 5, "Port multiplier 2"},
        {"Master", 5, "Port multiplier 2"},
        {"Slave (ZEM DVD-ROM SN0010)", 4, "Channel 1"},
    });
    // Hub ports are the addresses 0..3 of the master side, 4.. of the slave side.
    EXPECT_EQ(DiskNode(3).item.byPosition, 3);
    // Disk 5 is on the second port of the slave side hub: 4 + 1 = 5. The optical drive below has
    // no hub and takes the slave side's first address, 4.
    EXPECT_EQ(DiskNode(5).item.byPosition, 5);
    EXPECT_EQ(DiskNode(kAtapi).item.byPosition, 4);
    // Before channel 1 come the controller, channel 0 and two hubs with four ports each: 1 + 1 + 2
    // * 5 = 12 nodes, so it has index 12.
    const CtrlTreeNode& ch1 = model.Ctrl().nodes[12];
    ASSERT_TRUE(ch1.item.masterHub);
    EXPECT_FALSE(ch1.item.slaveHub);
    // Failed queries are shown in message boxes, so an empty list means that the whole fill went
    // through.
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(TreeTest, ArrayTreeShowsMembersHalvesAbsentMemberAndUnconfiguredDisk)
{
    Refill();
    // Arrays are roots with their members below them, and RAID 0+1 has one more level for its two
    // halves. An absent member keeps its node, and the unconfigured disk is a root without the
    // "Array" prefix.
    ExpectShape(ShapeOf(model.Arrays()), {
        {"Array Mirror (RAID 1)", 7, ""},
        {"Source(VD 0 on ZEMDISK 00 SN0000)", 17, "Array Mirror (RAID 1)"},
        {"Mirror(VD 0 on ZEMDISK 01 SN0001)", 17, "Array Mirror (RAID 1)"},
        {"Spare(VD 0 on ZEMDISK 02 SN0002)", 17, "Array Mirror (RAID 1)"},
        {"Array Both (RAID 0+1)", 10, ""},
        {"Source stripe set", 16, "Array Both (RAID 0+1)"},
        {"Source stripe set 0 (VD 0 on ZEMDISK 04 SN0004)", 17, "Source stripe set"},
        {"Source stripe set 1 (VD 0 on ZEMDISK 05 SN0005)", 17, "Source stripe set"},
        {"Mirror stripe set", 16, "Array Both (RAID 0+1)"},
        {"Mirror stripe set 0 (VD 0 on ZEMDISK 06 SN0006)", 17, "Mirror stripe set"},
        {"Mirror stripe set 1 (VD 0 on ZEMDISK 07 SN0007)", 17, "Mirror stripe set"},
        {"Array Parity (RAID 5)", 24, ""},
        {"Stripe 0 (VD 0 on ZEMDISK 03 SN0003)", 17, "Array Parity (RAID 5)"},
        {"Stripe 1 (VD 0 on ZEMDISK 08 SN0008)", 17, "Array Parity (RAID 5)"},
        {"Stripe 2 (absent)", 21, "Array Parity (RAID 5)"},
        {"ZEMDISK 09 SN0009", 17, ""},
    });
    const auto& nodes = model.Arrays().nodes;
    // The mirror side's members carry the positions 8 and 9.
    EXPECT_EQ(nodes[9].item.wMemberPos, 8);
    EXPECT_EQ(nodes[10].item.wMemberPos, 9);
    // The index restarts in each half: position 9 is the second member of the mirror side, whose
    // positions start at 8, so 9 - 8 = 1.
    EXPECT_EQ(nodes[10].item.byIndexInSide, 1);
    EXPECT_EQ(nodes[10].item.byItemKind, 2);
    const ArrayTreeItem& raid5 = ArrayNode(kRaid5Array).item;
    ASSERT_TRUE(raid5.memberMap);
    // Bit n stands for member n: stripe 2 is missing, so 1 << 2 = 0x4.
    EXPECT_EQ(raid5.memberMap->wAbsentMask, 0x4);
    EXPECT_EQ(raid5.memberMap->wUnlistedMask, 0);
    // No disk stands behind the absent member, hence -1; a node with a disk holds its slot, as the
    // next line shows.
    EXPECT_EQ(nodes[14].item.dwIndex, -1);
    EXPECT_EQ(nodes[15].item.dwIndex, static_cast<int>(kFreeDisk));
    // The unconfigured disk belongs to no array, so it has 255 in place of a member position.
    EXPECT_EQ(nodes[15].item.wMemberPos, 255);
    EXPECT_EQ(model.StateBits(), kStateBroken);
}

TEST_F(TreeTest, FailingQueriesAreShownAndTheWalkGoesOn)
{
    // A second controller without channels gives just its own node, which is enough to see whether
    // the walk passed the failing first one.
    qx.controllers.push_back(qx.controllers[0]);
    qx.controllers[1].byChannelCount = 0;
    // Failures are keyed by query name and index, so only controller 0 is refused.
    qx.failures["controller_info/0"] = 801;
    // The array of slot 0 cannot be read; the others still are.
    qx.failures["array_info/0"] = 106;
    Refill();
    ASSERT_FALSE(model.Ctrl().nodes.empty());
    // The label keeps the controller's own number although it is now the first node.
    EXPECT_EQ(model.Ctrl().nodes[0].text, "Controller 1");
    EXPECT_EQ(model.Arrays().nodes[0].text, "Array Both (RAID 0+1)");
    // One box for each refused query. The arrays' disks went missing from the tree along with
    // controller 0, and that adds no box of its own.
    EXPECT_EQ(boxes.boxes.size(), 2u);
}

TEST_F(TreeTest, AMemberWhoseDiskIsNotInTheControllerTreeGetsNoNode)
{
    // The vd table still names disk 1, but the disk is not on any port.
    std::erase_if(qx.devices, [](const NelDeviceInfo& d) { return d.dwSlot == 1; });
    Refill();
    const ArrayTreeItem& raid1 = ArrayNode(kRaid1Array).item;
    // The mirror is member 1, so its bit is 1 << 1 = 0x2. This mask marks a member that is still
    // named but whose disk was not found; a pulled disk is recorded in wAbsentMask instead.
    EXPECT_EQ(raid1.memberMap->wUnlistedMask, 0x2);
    for (const auto& n : model.Arrays().nodes)
        EXPECT_EQ(n.text.rfind("Mirror(", 0), std::string::npos) << n.text;
}

TEST_F(TreeTest, ReplacementPairDisksShowTheirRoleAndFindEachOther)
{
    for (std::uint32_t slot : {2u, kFreeDisk}) {
        NelDeviceInfo* d = qx.Device(slot);
        d->dwInReplacePair = 1;
        d->byReplacePairId = 2;
        // Slot 2 becomes the source and the unconfigured disk the target; the shared pair id ties
        // them together.
        d->dwReplaceSource = slot == 2;
    }
    Refill();
    EXPECT_EQ(DiskNode(2).text, "Master (ZEMDISK 02 SN0002) (source 2)");
    EXPECT_EQ(DiskNode(2).image, kCtrlImgReplacePair);
    // These references last only until the next Refill, which frees the items, so the disk is
    // looked up again after it.
    const PdLayoutInfo& src = *DiskNode(2).item.layout;
    const PdLayoutInfo& tgt = *DiskNode(kFreeDisk).item.layout;
    EXPECT_EQ(src.dwPartnerPdIndex, static_cast<int>(kFreeDisk));
    // The fixture gives a disk the magic 0x100 plus its slot, so the partner's magic can be
    // checked along with its slot.
    EXPECT_EQ(src.wPartnerMagic, 0x100 + kFreeDisk);
    EXPECT_EQ(tgt.dwPartnerPdIndex, 2);
    // Partners are named by slot, never by a pointer into the tree.
    EXPECT_EQ(src.pPartnerItem, nullptr);
    EXPECT_TRUE(IsInReplacePair(src));

    // A partner that is not in the tree is not found.
    qx.Unplug(kFreeDisk);
    Refill();
    // Disk 2's record is still flagged as part of a pair, but without a partner in the tree the
    // slot stays -1 and the pair test says no.
    EXPECT_EQ(DiskNode(2).item.layout->dwPartnerPdIndex, -1);
    EXPECT_FALSE(IsInReplacePair(*DiskNode(2).item.layout));
}

TEST_F(TreeTest, HotPlugIsFollowedAndNodeNamesStayForWhatStillExists)
{
    Refill();
    // The keys are taken as strings now because the refresh replaces the items they were made
    // from.
    const std::string freeDiskKey = CtrlNodeKey(DiskNode(kFreeDisk).item);
    const std::string raid5Key = ArrayNodeKey(ArrayNode(kRaid5Array).item);

    // Disk 8 (RAID 5 member 1) is pulled as well.
    qx.Unplug(8);
    // The array's magic changes while its slot stays the same, so the key must not depend on the
    // magic.
    qx.Array(kRaid5Array)->wMagic = 0x777;
    Refill();
    // Node 14 is the port disk 8 was on. The position outlives the disk, so the later indices do
    // not shift.
    const auto& ch1Hub = model.Ctrl().nodes[14];
    EXPECT_EQ(ch1Hub.text, "Master");
    EXPECT_EQ(ch1Hub.image, kCtrlImgEmpty);
    EXPECT_EQ(CtrlNodeKey(DiskNode(kFreeDisk).item), freeDiskKey);
    EXPECT_EQ(ArrayNodeKey(ArrayNode(kRaid5Array).item), raid5Key);
    // Members 1 and 2 are both gone now: 0x2 | 0x4 = 0x6.
    EXPECT_EQ(ArrayNode(kRaid5Array).item.memberMap->wAbsentMask, 0x6);

    // A new unconfigured disk on the empty port shows in both trees.
    qx.devices.push_back(MakeDisk(11, 1, true, 2, 80 * kGiB));
    // An unconfigured disk reaches the array tree through an entry of its own kind that names the
    // disk as its single member, so both the device and this entry have to be added.
    NelArrayInfo entry = MakeArray(4, NEL_RAID_FREE_DISK, 1, 80 * kGiB, "");
    entry.dwMemberIds[0] = 11;
    qx.arrays.push_back(entry);
    Refill();
    EXPECT_EQ(DiskNode(11).text, "Master (ZEMDISK 11 SN0011)");
    EXPECT_EQ(model.Arrays().nodes.back().text, "ZEMDISK 11 SN0011");
}

TEST_F(TreeTest, AWindowKeepsItsCopyAfterTheTreeIsRebuilt)
{
    Refill();
    host.windowsReady = true;
    // The host records what the command opens, including the copy of the item that the checks
    // below read.
    RunTreeCommand(ID_REPAIR_BROKEN, &ArrayNode(kRaid5Array).item, nullptr, model.Ctrl(), host);
    ASSERT_EQ(host.opened.size(), 1u);
    // The refresh frees every item of both trees...
    qx.Unplug(3);
    Refill();
    // With the model emptied as well, nothing below can be read from the live trees.
    model.Clear();
    // ...and the window still reads what it was opened with.
    const ArrayTreeItem& kept = *host.opened[0].arrayItem;
    EXPECT_EQ(kept.wArrayIndex, kRaid5Array);
    ASSERT_TRUE(kept.memberMap);
    // Disk 3 was member 0, so a map filled after the pull would also have bit 0 set, 0x5. The
    // value 0x4 shows that the copy dates from the opening.
    EXPECT_EQ(kept.memberMap->wAbsentMask, 0x4);
    EXPECT_EQ(kept.memberMap->VdInfo[0].dwDiskSlot, 3u);
}

TEST_F(TreeTest, StateBitsGatherEveryArray)
{
    struct Case {
        const char* name;
        std::uint16_t flags;
        std::uint32_t migration, replace, task;
        std::uint32_t bits;
    } cases[] = {
        // Flag bits as the array record holds them: 0 broken, 1 needs a
        // reboot, 2 needs synchronisation, 3 member state.
        {"healthy", 0, 0, 0, 0, 0},
        {"sync", 1u << 2, 0, 0, 0, kStateNeedSync},
        {"broken", 1u << 0, 0, 0, 0, kStateBroken},
        {"migration", 0, 1, 0, 0, kStateMigrationPending},
        {"pair", 0, 0, 1, 0, kStateReplacePair},
        {"reboot", 1u << 1, 0, 0, 0, kStateNeedReboot},
        {"member state", 1u << 3, 0, 0, 0, kStateMemberState},
        {"flag 4", 1u << 4, 0, 0, 0, kStateFlag4},
        {"flag 5", 1u << 5, 0, 0, 0, kStateFlag5},
        {"sync runs", 0, 0, 0, 1, kStateSyncRunning},
        {"migration runs", 0, 0, 0, 2, kStateMigrationRunning},
        {"replacement runs", 0, 0, 0, 3, kStateReplaceRunning},
    };
    // Each case sets at most one field, so the exact comparison also catches a field that raises a
    // second bit.
    for (const Case& c : cases) {
        // Value-initialised, so the fields a case does not set are zero and add no bits.
        NelArrayInfo a{};
        a.wFlags = c.flags;
        a.dwMigrationPending = c.migration;
        a.dwInReplacePair = c.replace;
        a.dwRunningTask = c.task;
        EXPECT_EQ(ArrayStateBits(a), c.bits) << c.name;
    }
    // The tree ORs the RAID 1's running sync into the broken RAID 5's bits.
    qx.Array(kRaid1Array)->dwRunningTask = kRunningSync;
    Refill();
    // A running sync sets its own bit only; the need for a sync is a separate flag that stays
    // clear here.
    EXPECT_EQ(model.StateBits(), kStateBroken | kStateSyncRunning);
}

TEST_F(TreeTest, AClientThatDoesNotServeTheTreeQueriesAnswersNotReady)
{
    // Only the calls every client must give; the tree's own calls keep
    // their default answer.
    struct OldClient : QxApi {
        // The comma expression stores the count first and then returns 0, the success code.
        int qx_get_controller_num(int* n) override { return *n = 1, 0; }
        int qx_get_controller_info(int, NelControllerInfo* out) override
        {
            *out = {};
            // One channel makes the fill go on to the channel query, which this client does not
            // override.
            out->byChannelCount = 1;
            return 0;
        }
        int qx_get_array_info(int, NelArrayInfo*) override { return 200; }
        int qx_get_vd_info_by_pd_logic_index(int, int, NelVdInfo*) override { return 204; }
        int qx_get_vd_info_by_array_pos(int, std::uint8_t, NelVdInfo*) override { return 204; }
        int qx_get_protect_free_info_by_pd(int, NelFreeSpaceInfo**) override { return 0; }
        int qx_get_partition_info(std::uint8_t, int, std::uint16_t, NelPartitionInfo*) override { return 0; }
    } old;
    // The client is set globally, so the tree code called below uses it without being handed it.
    SetQxApi(&old);
    const CtrlTreeContent tree = FillCtrlTree(1);
    // The fixture's client goes back before the checks: a failed ASSERT leaves the test at once,
    // and the global pointer would then still name the destroyed local client.
    SetQxApi(&qx);
    ASSERT_EQ(tree.nodes.size(), 1u); // the controller; its channel could not be read
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // The default answer of a query that is not overridden is shown to the user like any other
    // failure code.
    EXPECT_EQ(boxes.boxes[0].text, ResultText(kQxClientNotReady));
}
