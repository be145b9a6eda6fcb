// The RAID configuration page on the offscreen platform, against the fake
// client seeded with the fixture system; screenshots under
// <build>/artifacts/gui_trees/.
#include <QMenu>
#include <QTest>

#include "CConfigDlg.h"
#include "CCtrlerTree.h"
#include "CDeviceTree.h"
#include "CInfoListDlg.h"
#include "CZemColorPD.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "InfoPanes.h"
#include "TreeTestSupport.h"
#include "WidgetTest.h"
#include "ZemText.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// Drives a real CConfigDlg with clicks, selections and commands, then checks its trees, info pane,
// disk bar, buttons and menus. The page reads the hardware from qx and asks host about rights and
// windows, while boxes records message boxes. Tests change qx or host, usually call Refresh to
// bring the page up to date, and then look at the widgets. Expected texts and counts follow from
// the seeded fixture.
class ConfigPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        CreateAppLock();
        // The tables are filled before the page exists, so its first Refresh already finds the
        // whole system.
        SeedSystem(qx);
        page = std::make_unique<CConfigDlg>(nullptr, &host);
        page->Refresh();
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }
    CDeviceTree* ArrayTree() const { return page->ArrayTreePane()->Tree(); }
    CCtrlerTree* CtrlTree() const { return page->CtrlTreePane()->Tree(); }
    QTreeWidgetItem* ByText(QTreeWidget* tree, const QString& text) const
    {
        // Searches every level but needs the entire text to match. The first match wins, and null
        // means none, which is why most callers assert the result before using it.
        const auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.front();
    }
    // Qt gives no click to a disabled widget, so a test must first bring the page into a state
    // that enables the button.
    void Click(int id) { QTest::mouseClick(page->Button(id), Qt::LeftButton); }
    struct Action {
        QString text;
        bool enabled;
        bool operator==(const Action&) const = default;
    };
    std::vector<Action> MenuOf(CZemRaidTree* tree, QTreeWidgetItem* item)
    {
        // The unique_ptr deletes the menu at the end of this helper, although the page is its
        // parent; Qt then drops it from the parent's children. A null menu gives an empty list.
        std::unique_ptr<QMenu> menu(tree->BuildContextMenu(item, page.get()));
        std::vector<Action> out;
        if (menu)
            for (QAction* a : menu->actions())
                out.push_back({a->isSeparator() ? QStringLiteral("-") : a->text(), a->isEnabled()});
        return out;
    }
    int Rows() const { return page->InfoPane()->List()->GetItemCount(); }

    FakeRaid qx;
    RecordingHost host;
    BoxRecorder boxes;
    // Declared last so that it is destroyed first, while the host it points to and the fake it
    // queries still exist.
    std::unique_ptr<CConfigDlg> page;
};

QString Key(const char* k) { return IniText(k); }

} // namespace

TEST_F(ConfigPage, StartsWithTheArrayTreeAndTheServerList)
{
    EXPECT_TRUE(page->IsArrayTreeShown());
    EXPECT_TRUE(page->ArrayTreePane()->isVisible());
    EXPECT_FALSE(page->CtrlTreePane()->isVisible());
    EXPECT_TRUE(page->IsServerListShown());
    EXPECT_TRUE(page->Button(CConfigDlg::IDC_BTN_ARRAY_TREE)->GetCheck());
    EXPECT_FALSE(page->Button(CConfigDlg::IDC_BTN_CTRL_TREE)->GetCheck());
    Shot(page.get(), QStringLiteral("config_page_array_tree"));

    // Array nodes, the RAID 0+1's halves, the absent member, the free disk.
    CDeviceTree* tree = ArrayTree();
    // Three arrays plus the free disk, which has its own entry in the array list.
    ASSERT_EQ(tree->topLevelItemCount(), 4);
    QTreeWidgetItem* raid01 = ByText(tree, QStringLiteral("Array Both (RAID 0+1)"));
    ASSERT_TRUE(raid01);
    // Members sit at positions 0, 1, 8 and 9, which the tree shows as two stripe sets of two
    // disks.
    ASSERT_EQ(raid01->childCount(), 2);
    EXPECT_EQ(raid01->child(1)->text(0), QStringLiteral("Mirror stripe set"));
    EXPECT_EQ(raid01->child(1)->childCount(), 2);
    // The array record counts three members, but virtual devices exist only for positions 0 and 1,
    // so position 2 is shown as absent.
    QTreeWidgetItem* absent = ByText(tree, QStringLiteral("Stripe 2 (absent)"));
    ASSERT_TRUE(absent);
    EXPECT_EQ(CZemRaidTree::ImageOf(absent), kArrImgAbsent);
    EXPECT_FALSE(absent->icon(0).isNull());
    EXPECT_TRUE(ByText(tree, QStringLiteral("ZEMDISK 09 SN0009")));
}

TEST_F(ConfigPage, ControllerTreeAndDiskSelectionFillThePaneAndTheBar)
{
    Click(CConfigDlg::IDC_BTN_CTRL_TREE);
    EXPECT_FALSE(page->ArrayTreePane()->isVisible());
    ASSERT_TRUE(page->CtrlTreePane()->isVisible());
    CCtrlerTree* tree = CtrlTree();
    EXPECT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 2);

    QTreeWidgetItem* disk = ByText(tree, QStringLiteral("Master (ZEMDISK 00 SN0000)"));
    ASSERT_TRUE(disk);
    tree->setCurrentItem(disk);
    // The expected pane is computed from the selected item itself, so this checks that the page
    // shows that view; the literal model name below checks its content independently.
    const ItemView want = ViewOfCtrlItem(*tree->GetSelectedItemData());
    EXPECT_EQ(Rows(), static_cast<int>(want.pane.rows.size()));
    EXPECT_EQ(page->InfoPane()->List()->headerItem()->text(0), QStr(want.pane.title));
    EXPECT_EQ(page->InfoPane()->List()->GetItemText(6, 1), QStringLiteral("ZEMDISK 00"));
    EXPECT_TRUE(page->DiskBar()->isVisible());
    // The text joins array slot and member position: disk 0 is member 0 of array 0.
    EXPECT_EQ(page->DiskBar()->Segment(CZemColorPD::kVdId)->Text(), QStringLiteral("Array 0-0"));
    Shot(page.get(), QStringLiteral("config_page_disk_selected"));

    // The ATAPI device: no bar; the controller: its own pane.
    tree->setCurrentItem(ByText(tree, QStringLiteral("Slave (ZEM DVD-ROM SN0010)")));
    EXPECT_FALSE(page->DiskBar()->isVisible());
    tree->setCurrentItem(tree->topLevelItem(0));
    EXPECT_EQ(page->InfoPane()->List()->headerItem()->text(0), Key("IDS_CTRLER_FEATURES"));
    EXPECT_EQ(Rows(), 6);
}

TEST_F(ConfigPage, ArrayMemberShowsItsDiskInTheBar)
{
    CDeviceTree* tree = ArrayTree();
    tree->setCurrentItem(ByText(tree, QStringLiteral("Stripe 1 (VD 0 on ZEMDISK 08 SN0008)")));
    EXPECT_EQ(page->InfoPane()->List()->headerItem()->text(0), Key("IDS_VD_FEATURES"));
    EXPECT_TRUE(page->DiskBar()->isVisible());
    // Disk 8 holds position 1 of array slot 2, hence "2-1".
    EXPECT_EQ(page->DiskBar()->Segment(CZemColorPD::kVdId)->Text(), QStringLiteral("Array 2-1"));
    Shot(page.get(), QStringLiteral("config_page_raid5_member"));
}

TEST_F(ConfigPage, BrokenRaid5MenuOffersWhatTheRulesAllow)
{
    QTreeWidgetItem* raid5 = ByText(ArrayTree(), QStringLiteral("Array Parity (RAID 5)"));
    ASSERT_TRUE(raid5);
    // The repair wizard does not open yet: greyed.
    EXPECT_EQ(MenuOf(ArrayTree(), raid5),
              (std::vector<Action>{{Key("IDS_REMOVE_ARRAY"), true}, {Key("IDS_REPAIR_BROKEN"), false}}));
    // No Refresh is needed here, since MenuOf builds a new menu on each call and so picks up the
    // host's current answer.
    host.windowsReady = true;
    EXPECT_EQ(MenuOf(ArrayTree(), raid5),
              (std::vector<Action>{{Key("IDS_REMOVE_ARRAY"), true}, {Key("IDS_REPAIR_BROKEN"), true}}));
    // The windows are still ready, so the read-only right alone greys both entries.
    host.readOnly = true;
    EXPECT_EQ(MenuOf(ArrayTree(), raid5),
              (std::vector<Action>{{Key("IDS_REMOVE_ARRAY"), false}, {Key("IDS_REPAIR_BROKEN"), false}}));
    // No menu on a free disk, nor on a disk of the controller tree outside a pair.
    EXPECT_TRUE(MenuOf(ArrayTree(), ByText(ArrayTree(), QStringLiteral("ZEMDISK 09 SN0009"))).empty());
    EXPECT_TRUE(MenuOf(CtrlTree(), ByText(CtrlTree(), QStringLiteral("Master (ZEMDISK 00 SN0000)"))).empty());
}

TEST_F(ConfigPage, ButtonsFollowTheRulesTheRightsAndTheStateBits)
{
    const int ids[] = {IDC_BTN_CREATE, IDC_BTN_SPARE, IDC_BTN_REMOVE, IDC_BTN_HOTSPARE};
    auto enabled = [&] {
        std::vector<bool> out;
        for (int id : ids)
            out.push_back(page->Button(id)->isEnabled());
        return out;
    };
    // No wizard opens yet: every button is disabled.
    EXPECT_EQ(enabled(), std::vector<bool>(4, false));
    host.windowsReady = true;
    // The buttons persist between checks, so the page is refreshed before they are read again.
    page->Refresh();
    EXPECT_EQ(enabled(), std::vector<bool>(4, true));
    Shot(page.get(), QStringLiteral("config_page_admin_buttons"));

    // A running task disables them all.
    qx.Array(kRaid1Array)->dwRunningTask = kRunningSync;
    page->Refresh();
    EXPECT_EQ(page->StateBits() & kStateTaskMask, kStateSyncRunning);
    EXPECT_EQ(enabled(), std::vector<bool>(4, false));

    // A guest session sees everything and can start nothing.
    qx.Array(kRaid1Array)->dwRunningTask = kRunningNone;
    host.readOnly = true;
    page->Refresh();
    EXPECT_EQ(enabled(), std::vector<bool>(4, false));
    EXPECT_EQ(ArrayTree()->topLevelItemCount(), 4);
    Shot(page.get(), QStringLiteral("config_page_guest"));
}

TEST_F(ConfigPage, RefreshFollowsAHotPlugAndKeepsTheSelection)
{
    CDeviceTree* tree = ArrayTree();
    tree->setCurrentItem(ByText(tree, QStringLiteral("Array Parity (RAID 5)")));
    // Disk 8 was member 1, and member 2 was already missing. The array record survives, so its
    // node can stay selected while a second stripe turns absent.
    qx.Unplug(8);
    page->Refresh();
    // The current item is fetched again rather than kept from before, as a refresh may replace
    // tree items.
    ASSERT_TRUE(tree->currentItem());
    EXPECT_EQ(tree->currentItem()->text(0), QStringLiteral("Array Parity (RAID 5)"));
    EXPECT_TRUE(ByText(tree, QStringLiteral("Stripe 1 (absent)")));
    // The pane shows the new copy of the record.
    EXPECT_EQ(page->InfoPane()->List()->headerItem()->text(0), Key("IDS_ARRAY_FEATURES"));

    // A selected free disk that goes away leaves no selection and an empty pane.
    tree->setCurrentItem(ByText(tree, QStringLiteral("ZEMDISK 09 SN0009")));
    EXPECT_TRUE(page->DiskBar()->isVisible());
    // This removes both the device and its entry in the array list, so nothing is left for the
    // selection to return to.
    qx.Unplug(kFreeDisk);
    page->Refresh();
    EXPECT_FALSE(tree->currentItem());
    EXPECT_EQ(Rows(), 0);
    EXPECT_FALSE(page->DiskBar()->isVisible());

    // In the controller tree the disk's port stays, now empty, and selected.
    Click(CConfigDlg::IDC_BTN_CTRL_TREE);
    CtrlTree()->setCurrentItem(ByText(CtrlTree(), QStringLiteral("Master (ZEMDISK 03 SN0003)")));
    EXPECT_TRUE(page->DiskBar()->isVisible());
    qx.Unplug(3);
    page->Refresh();
    ASSERT_TRUE(CtrlTree()->currentItem());
    // The selection is checked instead of searching by text, because a bare "Master" does not say
    // which port it is: disks 0 and 3 both had that prefix.
    EXPECT_EQ(CtrlTree()->currentItem()->text(0), QStringLiteral("Master"));
    EXPECT_EQ(CZemRaidTree::ImageOf(CtrlTree()->currentItem()), kCtrlImgEmpty);
    EXPECT_EQ(Rows(), 0);
    EXPECT_FALSE(page->DiskBar()->isVisible());
    Shot(page.get(), QStringLiteral("config_page_after_hotplug"));
}

TEST_F(ConfigPage, ServerListButtonWidensTheTrees)
{
    const int narrow = page->ArrayTreePane()->width();
    Click(CConfigDlg::IDC_BTN_SERVER_LIST);
    EXPECT_FALSE(page->IsServerListShown());
    EXPECT_GT(page->ArrayTreePane()->width(), narrow);
    // The controller tree is hidden here, yet must be resized too, so that switching trees keeps
    // the same width.
    EXPECT_EQ(page->CtrlTreePane()->width(), page->ArrayTreePane()->width());
    EXPECT_EQ(page->Button(CConfigDlg::IDC_BTN_SERVER_LIST)->toolTip(), Key("IDS_SHOW_SERVER_LIST"));
    Shot(page.get(), QStringLiteral("config_page_server_list_hidden"));
    Click(CConfigDlg::IDC_BTN_SERVER_LIST);
    EXPECT_TRUE(page->IsServerListShown());
    EXPECT_EQ(page->ArrayTreePane()->width(), narrow);
}

TEST_F(ConfigPage, CommandsReachTheServiceAndTheHost)
{
    ArrayTree()->setCurrentItem(ByText(ArrayTree(), QStringLiteral("Array Both (RAID 0+1)")));
    // Sent straight to the page, so the remove button being disabled at this point does not
    // matter.
    page->OnTreeCommand(ID_REMOVE_ARRAY);
    // The magic must come from the array's record: slot 1 was seeded with 0x200 + 1 = 0x201.
    EXPECT_EQ(qx.removedArrays, (std::vector<std::pair<int, int>>{{kRaid01Array, 0x200 + kRaid01Array}}));
    EXPECT_EQ(host.updates, 1);

    // The hot-spare button with a replacement pair: a box, no wizard.
    qx.Device(2)->dwInReplacePair = 1;
    host.windowsReady = true;
    page->Refresh();
    Click(IDC_BTN_HOTSPARE);
    EXPECT_TRUE(host.opened.empty());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(QStr(boxes.boxes[0].text), Key("IDS_FINISH_HOTSPARE"));
    // Without one, the hot-spare wizard opens.
    qx.Device(2)->dwInReplacePair = 0;
    page->Refresh();
    Click(IDC_BTN_HOTSPARE);
    // The earlier click opened nothing, so this single entry belongs to the second one.
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_EQ(host.opened[0].command, IDC_BTN_HOTSPARE);
}
