// The context menus, the button rules and the page's commands.
#include "InfoPanes.h"
#include "ResultText.h"
#include "TreeTestSupport.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

std::vector<int> Ids(const std::vector<MenuEntry>& menu)
{
    std::vector<int> ids;
    for (const MenuEntry& e : menu)
        ids.push_back(e.enabled || e.id == 0 ? e.id : -e.id); // greyed entries negative
    return ids;
}

} // namespace

TEST_F(TreeTest, BrokenRaid5OffersRemoveAndRepairOnly)
{
    Refill();
    host.windowsReady = true;
    const ArrayTreeItem& raid5 = ArrayNode(kRaid5Array).item;
    EXPECT_EQ(Ids(ArrayTreeMenu(raid5, Context(&host))), (std::vector<int>{ID_REMOVE_ARRAY, ID_REPAIR_BROKEN}));
    // Needing a synchronisation or a migration adds nothing while it is broken.
    ArrayTreeItem syncing = raid5;
    syncing.ArrayRec.wFlags |= NEL_RA_NEED_SYNC;
    syncing.ArrayRec.dwMigrationPending = 1;
    EXPECT_EQ(Ids(ArrayTreeMenu(syncing, Context(&host))), (std::vector<int>{ID_REMOVE_ARRAY, ID_REPAIR_BROKEN}));
    // Its members offer nothing.
    for (const auto& n : model.Arrays().nodes)
        if (n.item.byNodeType == kNodeMember && n.item.wArrayIndex == kRaid5Array) {
            EXPECT_TRUE(ArrayTreeMenu(n.item, Context(&host)).empty()) << n.text;
        }

    // Without a disk to repair with, the repair entry goes.
    qx.Unplug(kFreeDisk);
    Refill();
    EXPECT_EQ(Ids(ArrayTreeMenu(ArrayNode(kRaid5Array).item, Context(&host))),
              (std::vector<int>{ID_REMOVE_ARRAY}));
}

TEST_F(TreeTest, MenuEntriesGreyForGuestsMissingWindowsAndRunningTasks)
{
    Refill();
    const ArrayTreeItem& raid5 = ArrayNode(kRaid5Array).item;
    // The repair wizard is not there yet: greyed; removing acts at once.
    EXPECT_EQ(Ids(ArrayTreeMenu(raid5, Context(&host))), (std::vector<int>{ID_REMOVE_ARRAY, -ID_REPAIR_BROKEN}));
    host.windowsReady = true;
    host.readOnly = true;
    EXPECT_EQ(Ids(ArrayTreeMenu(raid5, Context(&host))), (std::vector<int>{-ID_REMOVE_ARRAY, -ID_REPAIR_BROKEN}));
    host.readOnly = false;
    MenuContext busy = Context(&host);
    busy.stateBits |= kStateMigrationRunning;
    // A task of another array greys them; the repair test itself refuses too.
    EXPECT_EQ(Ids(ArrayTreeMenu(raid5, busy)), (std::vector<int>{-ID_REMOVE_ARRAY}));
}

TEST_F(TreeTest, MenusFollowTheArrayRules)
{
    host.windowsReady = true;
    struct Case {
        const char* name;
        std::uint16_t slot;
        void (*change)(NelArrayInfo&);
        std::vector<int> want;
    } cases[] = {
        {"RAID 1 with spare", kRaid1Array, [](NelArrayInfo&) {}, {ID_REMOVE_ARRAY, ID_ADD_REMOVE_SPARE}},
        {"RAID 1 needing sync", kRaid1Array, [](NelArrayInfo& a) { a.wFlags = NEL_RA_NEED_SYNC; },
         {ID_REMOVE_ARRAY, ID_ADD_REMOVE_SPARE, 0, ID_SYNC_MIRROR}},
        // Its own sync running: the entry brings its progress window up.
        {"RAID 1 syncing", kRaid1Array, [](NelArrayInfo& a) { a.wFlags = NEL_RA_NEED_SYNC; a.dwRunningTask = 1; },
         {ID_SYNC_MIRROR}},
        {"holds the system", kRaid1Array, [](NelArrayInfo& a) { a.bySystem = 2; }, {ID_ADD_REMOVE_SPARE}},
        {"K-RAID", kRaid1Array, [](NelArrayInfo& a) { a.byVersion3 = 0; a.wFlags = NEL_RA_NEED_SYNC; },
         {ID_REMOVE_ARRAY}},
        {"in a replacement", kRaid1Array, [](NelArrayInfo& a) { a.dwInReplacePair = 1; }, {}},
        {"RAID 0+1 needing sync and migration", kRaid01Array,
         [](NelArrayInfo& a) { a.wFlags = NEL_RA_NEED_SYNC; a.dwMigrationPending = 1; },
         {ID_REMOVE_ARRAY, 0, ID_MIGRATE_RAID01, 0, ID_SYNC_ALL}},
        {"RAID 5 needing sync", kRaid5Array, [](NelArrayInfo& a) { a.wFlags = NEL_RA_NEED_SYNC; },
         {ID_REMOVE_ARRAY, 0, ID_SYNC_RAID5}},
        {"RAID 5 needing migration", kRaid5Array, [](NelArrayInfo& a) { a.wFlags = 0; a.dwMigrationPending = 1; },
         {ID_REMOVE_ARRAY, 0, ID_MIGRATE_RAID5}},
    };
    for (const Case& c : cases) {
        SeedSystem(qx);
        c.change(*qx.Array(c.slot));
        if (c.slot == kRaid5Array && !(qx.Array(c.slot)->wFlags & NEL_RA_BROKEN)) {
            // A healthy RAID 5: its third member is back.
            qx.devices.push_back(MakeDisk(12, 1, true, 2, 100 * kGiB));
            AddMember(qx, qx.devices.back(), kRaid5Array, 2, 50 * kGiB, 9);
        }
        Refill();
        const ArrayTreeItem& item = ArrayNode(c.slot).item;
        EXPECT_EQ(Ids(ArrayTreeMenu(item, {model.StateBits(), &model.Ctrl(), &model.Arrays(), &host})), c.want)
            << c.name;
    }
}

TEST_F(TreeTest, StripeSetsAndSparesHaveTheirOwnEntries)
{
    qx.Array(kRaid01Array)->wFlags = NEL_RA_NEED_SYNC;
    Refill();
    host.windowsReady = true;
    for (const auto& n : model.Arrays().nodes) {
        const auto ids = Ids(ArrayTreeMenu(n.item, Context(&host)));
        if (n.text == "Mirror stripe set") {
            EXPECT_EQ(ids, (std::vector<int>{ID_SYNC_ALL}));
        } else if (n.text == "Source stripe set" || n.item.byNodeType == kNodeFreeDisk) {
            EXPECT_TRUE(ids.empty()) << n.text;
        } else if (n.text.rfind("Spare(", 0) == 0) {
            EXPECT_EQ(ids, (std::vector<int>{ID_ADD_REMOVE_SPARE}));
        }
    }
}

TEST_F(TreeTest, ControllerTreeMenuOnlyForReplacementPairDisks)
{
    Refill();
    EXPECT_TRUE(CtrlTreeMenu(DiskNode(0).item, Context(&host)).empty());
    EXPECT_TRUE(CtrlTreeMenu(model.Ctrl().nodes[0].item, Context(&host)).empty());

    qx.Device(2)->dwInReplacePair = 1;
    qx.Device(2)->dwReplaceSource = 1;
    Refill();
    host.windowsReady = true;
    // Partner not found: the replacement is greyed, removing the pair is not.
    EXPECT_EQ(Ids(CtrlTreeMenu(DiskNode(2).item, Context(&host))),
              (std::vector<int>{-ID_REPLACEMENT, 0, ID_REMOVE_HOTSPARE}));
    qx.Device(kFreeDisk)->dwInReplacePair = 1;
    qx.Device(2)->dwReplacing = 1;
    Refill();
    EXPECT_EQ(Ids(CtrlTreeMenu(DiskNode(2).item, Context(&host))),
              (std::vector<int>{ID_REPLACEMENT, 0, -ID_REMOVE_HOTSPARE}));
}

TEST_F(TreeTest, ButtonRulesFollowTheTreesAndTheStateBits)
{
    Refill();
    EXPECT_EQ(model.ButtonRules(), (ButtonStates{true, true, true, true}));

    // Any task running: nothing.
    qx.Array(kRaid01Array)->dwRunningTask = kRunningMigration;
    Refill();
    EXPECT_EQ(model.ButtonRules(), ButtonStates{});

    // No free room anywhere and only arrays that cannot be removed.
    SeedSystem(qx);
    qx.Unplug(kFreeDisk);
    for (auto& a : qx.arrays)
        a.bySystem = 2;
    for (auto& d : qx.devices)
        d.byVdCount = 2;
    Refill();
    const ButtonStates b = model.ButtonRules();
    EXPECT_FALSE(b.create);
    EXPECT_FALSE(b.remove);
    EXPECT_TRUE(b.spare); // the RAID 1's spare can still go

    // The page shows a button when the rules allow it, the session may
    // change things and its window opens.
    const ButtonStates all{true, true, true, true};
    EXPECT_EQ(ShownButtonStates(all, host), ButtonStates{});
    host.windowsReady = true;
    EXPECT_EQ(ShownButtonStates(all, host), all);
    host.readOnly = true;
    EXPECT_EQ(ShownButtonStates(all, host), ButtonStates{});
}

TEST_F(TreeTest, SpareAndRepairTests)
{
    Refill();
    const ArrayTreeItem& raid1 = ArrayNode(kRaid1Array).item;
    EXPECT_TRUE(CanRemoveSpare(raid1.ArrayRec, *raid1.memberMap));
    // A three-member RAID 1 takes no second spare.
    EXPECT_FALSE(CanAddSpare(raid1.ArrayRec, model.Arrays(), model.Ctrl()));

    // Without its spare it takes one from the unconfigured disk, on the same
    // controller only.
    qx.Unplug(2);
    qx.Array(kRaid1Array)->byMemberCount = 2;
    Refill();
    EXPECT_TRUE(CanAddSpare(ArrayNode(kRaid1Array).item.ArrayRec, model.Arrays(), model.Ctrl()));
    qx.Device(kFreeDisk)->byCtrlIndex = 1;
    qx.controllers.push_back(qx.controllers[0]);
    Refill();
    EXPECT_FALSE(CanAddSpare(ArrayNode(kRaid1Array).item.ArrayRec, model.Arrays(), model.Ctrl()));

    // A RAID 5 with two failed members cannot be repaired.
    SeedSystem(qx);
    qx.Unplug(8);
    Refill();
    const ArrayTreeItem& raid5 = ArrayNode(kRaid5Array).item;
    EXPECT_EQ(CountFailedMembers(raid5.ArrayRec, *raid5.memberMap), 2);
    EXPECT_FALSE(CanRepairArray(raid5.ArrayRec, *raid5.memberMap, 0, model.Ctrl()));

    // A RAID 1 whose both members are gone cannot; one with its spare can.
    SeedSystem(qx);
    qx.Unplug(1);
    qx.Unplug(kFreeDisk);
    qx.Array(kRaid1Array)->wFlags = NEL_RA_BROKEN;
    Refill();
    const ArrayTreeItem& r1 = ArrayNode(kRaid1Array).item;
    EXPECT_TRUE(CanRepairArray(r1.ArrayRec, *r1.memberMap, 0, model.Ctrl()));
    ArrayMemberMap bothGone = *r1.memberMap;
    bothGone.wAbsentMask = 0x3;
    EXPECT_FALSE(CanRepairArray(r1.ArrayRec, bothGone, 0, model.Ctrl()));
}

TEST_F(TreeTest, RemoveCommandRemovesOneArrayAndRefreshes)
{
    Refill();
    RunTreeCommand(ID_REMOVE_ARRAY, &ArrayNode(kRaid01Array).item, nullptr, model.Ctrl(), host);
    ASSERT_EQ(qx.removedArrays.size(), 1u);
    EXPECT_EQ(qx.removedArrays[0], (std::pair<int, int>{kRaid01Array, 0x200 + kRaid01Array}));
    EXPECT_EQ(host.updates, 1);
    EXPECT_TRUE(boxes.boxes.empty());

    // The call went through but the array was refused: that is a failure,
    // shown once, and nothing is refreshed.
    qx.removeEntryResult = 219;
    RunTreeCommand(ID_REMOVE_ARRAY, &ArrayNode(kRaid01Array).item, nullptr, model.Ctrl(), host);
    EXPECT_EQ(host.updates, 1);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, ResultText(219));

    // A guest changes nothing, whatever reaches the page.
    host.readOnly = true;
    RunTreeCommand(ID_REMOVE_ARRAY, &ArrayNode(kRaid01Array).item, nullptr, model.Ctrl(), host);
    EXPECT_EQ(qx.removedArrays.size(), 2u);
}

TEST_F(TreeTest, SpareCommandRemovesTheSpareOrRunsTheWizard)
{
    Refill();
    host.windowsReady = true;
    RunTreeCommand(ID_ADD_REMOVE_SPARE, &ArrayNode(kRaid1Array).item, nullptr, model.Ctrl(), host);
    EXPECT_EQ(qx.removedSpares, (std::vector<std::pair<int, int>>{{kRaid1Array, 0x200 + kRaid1Array}}));
    EXPECT_EQ(host.updates, 1);
    EXPECT_TRUE(host.opened.empty());

    qx.Unplug(2);
    qx.Array(kRaid1Array)->byMemberCount = 2;
    Refill();
    RunTreeCommand(ID_ADD_REMOVE_SPARE, &ArrayNode(kRaid1Array).item, nullptr, model.Ctrl(), host);
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_EQ(host.opened[0].command, ID_ADD_REMOVE_SPARE);
    EXPECT_EQ(qx.removedSpares.size(), 1u);
}

TEST_F(TreeTest, HotSpareCommandsNameTheSourceFirst)
{
    for (std::uint32_t slot : {2u, kFreeDisk}) {
        qx.Device(slot)->dwInReplacePair = 1;
        qx.Device(slot)->byReplacePairId = 1;
    }
    qx.Device(kFreeDisk)->dwReplaceSource = 1;
    Refill();
    // Chosen on the target: the source still comes first.
    RunTreeCommand(ID_REMOVE_HOTSPARE, nullptr, &DiskNode(2).item, model.Ctrl(), host);
    ASSERT_EQ(host.hotSpares.size(), 1u);
    EXPECT_EQ(host.hotSpares[0], (std::vector<int>{int(kFreeDisk), int(0x100 + kFreeDisk), 2, 0x102}));
    EXPECT_EQ(host.updates, 1);

    host.hotSpareResult = 2002;
    RunTreeCommand(ID_REMOVE_HOTSPARE, nullptr, &DiskNode(kFreeDisk).item, model.Ctrl(), host);
    EXPECT_EQ(host.hotSpares[1], host.hotSpares[0]);
    EXPECT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(host.updates, 2);

    host.windowsReady = true;
    RunTreeCommand(ID_REPLACEMENT, nullptr, &DiskNode(2).item, model.Ctrl(), host);
    ASSERT_EQ(host.opened.size(), 1u);
    ASSERT_TRUE(host.opened[0].partner);
    const std::uint32_t partnerSlot = host.opened[0].partner->device->dwSlot;
    EXPECT_EQ(partnerSlot, kFreeDisk);

    // The hot-spare button only tells the user to finish the pair first.
    RunConfigButton(IDC_BTN_HOTSPARE, model.Ctrl(), host);
    EXPECT_EQ(host.opened.size(), 1u);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text, ReadIniStringKey("IDS_FINISH_HOTSPARE"));
    EXPECT_EQ(boxes.boxes[1].caption, ReadIniStringKey("IDS_HOTSPARE"));
    EXPECT_EQ(boxes.boxes[1].type, MB_ICONEXCLAMATION);
}
