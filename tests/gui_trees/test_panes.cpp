// What the information pane and the disk space bar show for each node.
#include "InfoPanes.h"
#include "TreeTestSupport.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// Keeps the labels in pane order, so comparing the result with Texts checks which rows exist,
// their order and their number in one go.
std::vector<std::string> Features(const InfoPane& pane)
{
    std::vector<std::string> out;
    for (const auto& row : pane.rows)
        out.push_back(row.first);
    return out;
}

// Labels are looked up by key, so the expected lists don't hard-code the displayed wording.
std::vector<std::string> Texts(std::initializer_list<const char*> keys)
{
    std::vector<std::string> out;
    for (const char* k : keys)
        out.push_back(ReadIniStringKey(k));
    return out;
}

// Returns the first row whose label matches the key. The "<missing>" result keeps an absent row
// apart from a row with an empty value, and shows up plainly in a failure message.
std::string ValueOf(const InfoPane& pane, const char* key)
{
    for (const auto& row : pane.rows)
        if (row.first == ReadIniStringKey(key))
            return row.second;
    return "<missing>";
}

} // namespace

TEST_F(TreeTest, DiskPaneRowsFollowTheDeviceKind)
{
    Refill();
    const ItemView disk = ViewOfCtrlItem(DiskNode(0).item);
    EXPECT_EQ(disk.pane.title, ReadIniStringKey("IDS_DEVICE_FEATURES"));
    // A SATA disk: no multiword or Ultra DMA rows.
    EXPECT_EQ(Features(disk.pane),
              Texts({"IDS_PHYSICAL_POSITION", "IDS_ARRAY_VERSION", "IDS_DEVICE_STATUS", "IDS_GENERAL_CONFIG",
                     "IDS_SERIAL_NUMBER", "IDS_FIRMWARE_REVISION", "IDS_MODEL_NAME", "IDS_CYCLINDER_NUMBER",
                     "IDS_HEADER_NUMBER", "IDS_SECTOR_NUMBER_PER_TRACK", "IDS_CAPACITY", "IDS_REAL_CAPACITY",
                     "IDS_SUPPORTED_PIO_MODE", "IDS_CURRENT_TRANSFER_MODE", "IDS_B_SYSTEM_DISK",
                     "IDS_PARTITION_INFO", "IDS_NCQ_CAP"}));
    EXPECT_EQ(ValueOf(disk.pane, "IDS_MODEL_NAME"), "ZEMDISK 00");
    // 100 GiB is 100 * 1024 = 102,400 MB, and the pane groups the digits with a comma.
    EXPECT_EQ(ValueOf(disk.pane, "IDS_CAPACITY"), "102,400 " + ReadIniStringKey("IDS_MB"));
    // ASSERT rather than EXPECT, because the next lines dereference the bar and must not run
    // without one.
    ASSERT_TRUE(disk.bar);
    EXPECT_EQ(disk.bar->dw64Capacity, 100 * kGiB);
    EXPECT_EQ(disk.bar->VdSeg[0].dw64Size, 50 * kGiB);

    const ItemView atapi = ViewOfCtrlItem(DiskNode(kAtapi).item);
    // Compared with the SATA disk, the optical drive loses the array version, geometry, capacity,
    // system disk, partition and NCQ rows, and gains the multiword and Ultra DMA rows.
    EXPECT_EQ(Features(atapi.pane),
              Texts({"IDS_PHYSICAL_POSITION", "IDS_DEVICE_STATUS", "IDS_GENERAL_CONFIG", "IDS_SERIAL_NUMBER",
                     "IDS_FIRMWARE_REVISION", "IDS_MODEL_NAME", "IDS_SUPPORTED_PIO_MODE",
                     "IDS_SUPPORTED_MULTIWORD_DMA", "IDS_SUPPORTED_ULTRA_DMA", "IDS_CURRENT_TRANSFER_MODE"}));
    // An unsupported mode keeps its row and says so; the row is left out only for device kinds it
    // does not apply to.
    EXPECT_EQ(ValueOf(atapi.pane, "IDS_SUPPORTED_ULTRA_DMA"), ReadIniStringKey("IDS_UNSUPPORTED"));
    EXPECT_FALSE(atapi.bar);

    // An empty position: an empty pane, no bar.
    const ItemView empty = ViewOfCtrlItem(model.Ctrl().nodes[16].item);
    EXPECT_TRUE(empty.pane.rows.empty());
    EXPECT_FALSE(empty.bar);
}

TEST_F(TreeTest, ControllerChannelAndHubPanes)
{
    Refill();
    // Indices follow the fill order checked in test_trees.cpp: 0 is the controller, 1 and 12 are
    // its channels, 2 is the first hub of channel 0.
    const auto& nodes = model.Ctrl().nodes;
    const InfoPane ctrl = ViewOfCtrlItem(nodes[0].item).pane;
    EXPECT_EQ(ValueOf(ctrl, "IDS_CHIP_NAME"), "ZEM 3130");
    EXPECT_EQ(ValueOf(ctrl, "IDS_CHANNEL_NUMBER"), "2");
    // Only the first mode carries the full label; the later ones are added as bare numbers.
    EXPECT_EQ(ValueOf(ctrl, "IDS_SUPPORTED_MULTIWORD_DMA"), ReadIniStringKey("IDS_MODE0") + ", 1, 2");

    const InfoPane ch0 = ViewOfCtrlItem(nodes[1].item).pane;
    EXPECT_EQ(Features(ch0), Texts({"IDS_MASTER_DEVICE", "IDS_SLAVE_DEVICE", "IDS_IO_BASE", "IDS_CABLE_TYPE"}));
    // A hub on the master side is named as a port multiplier, while a device attached directly,
    // like the optical drive on channel 1's slave side, gives a plain yes.
    EXPECT_EQ(ValueOf(ch0, "IDS_MASTER_DEVICE"), ReadIniStringKey("IDS_PORT_MULTIPLIER"));
    EXPECT_EQ(ValueOf(ch0, "IDS_IO_BASE"), "0x1F0");
    const InfoPane ch1 = ViewOfCtrlItem(nodes[12].item).pane;
    EXPECT_EQ(ValueOf(ch1, "IDS_SLAVE_DEVICE"), ReadIniStringKey("IDS_YES"));
    EXPECT_EQ(ValueOf(ch1, "IDS_IO_MODE"), ReadIniStringKey("IDS_MEMORY_MAPPED"));

    const InfoPane hub = ViewOfCtrlItem(nodes[2].item).pane;
    EXPECT_EQ(hub.title, ReadIniStringKey("IDS_DEVICE_HUB_FEATURES"));
    EXPECT_EQ(ValueOf(hub, "IDS_MAXMUM_VALID_DEVICE_NUMBER"), "4");
    EXPECT_EQ(ValueOf(hub, "IDS_DEV_ID"), "14118");

    // A pane given no record keeps only its heading.
    EXPECT_TRUE(ControllerPane(nullptr).rows.empty());
    EXPECT_TRUE(HubPane(nullptr).rows.empty());
}

TEST_F(TreeTest, ArrayTreePanesAndBars)
{
    Refill();
    const InfoPane raid5 = ViewOfArrayItem(ArrayNode(kRaid5Array).item).pane;
    EXPECT_EQ(Features(raid5), Texts({"IDS_ARRAY_TYPE", "IDS_ARRAY_NAME", "IDS_CAPACITY", "IDS_DISK_NUMBER",
                                      "IDS_ACCESS_OPTIMIZED", "IDS_ARRAY_STATUS", "IDS_ARRAY_VERSION",
                                      "IDS_CONTAIN_OS", "IDS_PARTITION_INFO"}));
    EXPECT_EQ(ValueOf(raid5, "IDS_ARRAY_STATUS"), ReadIniStringKey("IDS_BROKEN"));
    // The count is that of the member positions: it stays 3 although stripe 2 is absent.
    EXPECT_EQ(ValueOf(raid5, "IDS_DISK_NUMBER"), "3");
    const InfoPane raid01 = ViewOfArrayItem(ArrayNode(kRaid01Array).item).pane;
    // The stripe size has a row here but none in the RAID 5 list above.
    EXPECT_EQ(ValueOf(raid01, "IDS_STRIPE_SIZE"), "64K");

    const auto& nodes = model.Arrays().nodes;
    // Node 2 is the mirror member of the RAID 1, held by disk 1.
    const ItemView mirror = ViewOfArrayItem(nodes[2].item);
    EXPECT_EQ(mirror.pane.title, ReadIniStringKey("IDS_VD_FEATURES"));
    EXPECT_EQ(ValueOf(mirror.pane, "IDS_PD_INDEX"), "1");
    EXPECT_EQ(ValueOf(mirror.pane, "IDS_VD_INDEX_IN_SYS"), "1");
    std::string role;
    // The expected role is built with the formatter itself, so this checks that the pane uses it
    // for position 1, not how the wording looks.
    FormatMemberRole(NEL_RAID_MIRROR, 1, "Mirror", role);
    EXPECT_EQ(ValueOf(mirror.pane, "IDS_ARRAY_POSITION"), role);
    ASSERT_TRUE(mirror.bar);
    // The bar describes the same disk as the pane's disk index row.
    EXPECT_EQ(mirror.bar->dwPdIndex, 1u);

    // The absent member and the stripe sets show nothing.
    const ItemView absent = ViewOfArrayItem(nodes[14].item);
    EXPECT_TRUE(absent.pane.rows.empty());
    EXPECT_FALSE(absent.bar);
    // Node 5 is the source stripe set, which only groups members and has no disk of its own, so
    // even the heading is empty.
    EXPECT_TRUE(ViewOfArrayItem(nodes[5].item).pane.title.empty());

    // The unconfigured disk: its role, and one free extent over the bar.
    const ItemView free = ViewOfArrayItem(nodes[15].item);
    EXPECT_EQ(ValueOf(free.pane, "IDS_ARRAY_POSITION"), ReadIniStringKey("IDS_NOT_IN_ANY_DISK_ARRAY"));
    ASSERT_TRUE(free.bar);
    EXPECT_EQ(free.bar->dw64Capacity, kFreeDiskBarTotal);
    // The free extent ends 33 short of the bar's total, so the bar's capacity and the end of its
    // free room are not interchangeable.
    EXPECT_EQ(free.bar->FreeSeg[0].dw64End, kFreeDiskBarTotal - 33);
}
