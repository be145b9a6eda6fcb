/*
 * Builds the context menus of the two configuration trees and carries out the commands chosen
 * there or through the page's buttons. A menu is made in two passes: rules on the item's records
 * add the entries, then a gate greys what the session or the host's windows do not allow. Running
 * a command tests the read-only right and the window again, so the greying is not the only guard.
 * Removing an array or a spare goes straight to the library, removing a hot spare goes through the
 * host, and the remaining commands open a window.
 */
#include "ConfigCommands.h"

#include "Common.h"
#include "DiskText.h"
#include "MsgBox.h"
#include "QxApi.h"
#include "ResultText.h"
#include "TaskWindows.h"
#include "Trace.h"

namespace zukagui {

namespace {

// Names no disk in a replacement request (the partner was not found).
constexpr int kNoDiskSlot = 255;

bool Broken(const NelArrayInfo& arr) { return (arr.wFlags & NEL_RA_BROKEN) != 0; }
bool NeedsSync(const NelArrayInfo& arr) { return (arr.wFlags & NEL_RA_NEED_SYNC) != 0; }

// Appends to a vector the caller owns and must not outlive it. The menu functions return that same
// vector once the builder has filled it.
class MenuBuilder {
public:
    explicit MenuBuilder(std::vector<MenuEntry>& out) : m_out(out) {}
    void Add(int id, const char* key, bool enabled = true) { m_out.push_back({id, key, enabled}); }
    void SeparatorIfItems()
    {
        // Adds nothing at the top of a menu or directly after another separator, so groups can ask
        // for one without knowing what came before.
        if (!m_out.empty() && m_out.back().id != 0)
            m_out.push_back({0, nullptr, true});
    }

private:
    std::vector<MenuEntry>& m_out;
};

// Entries of the array node itself. kraidOnly is only ever set to true here, so the caller has to
// start it at false.
void ArrayEntries(const ArrayTreeItem& item, const MenuContext& ctx, MenuBuilder& menu, bool& kraidOnly)
{
    const NelArrayInfo& arr = item.ArrayRec;
    const bool taskRuns = TaskRuns(ctx.stateBits);
    // For bySystem 2 or while the array has a running task of its own the entry is missing
    // altogether; TaskRuns on the state bits merely greys it.
    if (arr.bySystem != 2 && arr.dwRunningTask == kRunningNone)
        menu.Add(ID_REMOVE_ARRAY, "IDS_REMOVE_ARRAY", !taskRuns);
    // Format 0 ends the menu here: it holds the remove entry at most, and the caller skips the
    // entries by RAID type.
    if (item.byFormat == 0) {
        kraidOnly = true;
        return;
    }
    // The null tests must stay in front, since the call dereferences both the member map and the
    // controller tree.
    if (Broken(arr) && item.memberMap && arr.dwRunningTask == kRunningNone && ctx.ctrl
        && CanRepairArray(arr, *item.memberMap, ctx.stateBits, *ctx.ctrl))
        menu.Add(ID_REPAIR_BROKEN, "IDS_REPAIR_BROKEN", !taskRuns);
}

// Entries that depend on the RAID type. Member and stripe-set nodes come through here too, so each
// case tests the node type where it matters.
void TypeEntries(const ArrayTreeItem& item, const MenuContext& ctx, MenuBuilder& menu)
{
    const NelArrayInfo& arr = item.ArrayRec;
    const std::uint32_t task = arr.dwRunningTask;
    const bool taskRuns = TaskRuns(ctx.stateBits);
    const bool arrayNode = item.byNodeType == kNodeArray;
    const bool migration = arr.dwMigrationPending != 0;
    switch (arr.byRaidType) {
    case NEL_RAID_STRIPE:
        // A stripe's migration stays listed but grey during a sync or a replacement, whereas RAID
        // 0+1 and RAID 5 leave theirs out.
        if (arrayNode && migration && !Broken(arr)) {
            menu.SeparatorIfItems();
            menu.Add(ID_MIGRATE_RAID0, "IDS_MigrateRaid0", task != kRunningSync && task != kRunningReplace);
        }
        break;
    case NEL_RAID_MIRROR:
        // Mask 0x3 covers positions 0 and 1, the two halves of the mirror. An absent mask of 0x4
        // (only position 2 missing) passes, 0x2 does not.
        if (arrayNode && item.memberMap && (item.memberMap->wAbsentMask & 0x3) == 0) {
            // Without both trees in the context the whole rule is false, the removal half
            // included.
            const bool spareRule = ctx.arrays && ctx.ctrl
                                   && (CanAddSpare(arr, *ctx.arrays, *ctx.ctrl) || CanRemoveSpare(arr, *item.memberMap));
            if (task == kRunningNone && spareRule)
                menu.Add(ID_ADD_REMOVE_SPARE, "IDS_ADD_REMOVE_SPARE", !taskRuns);
            // Only a running replacement hides this entry; a sync that already runs leaves it in
            // the menu.
            if (NeedsSync(arr) && task != kRunningReplace) {
                menu.SeparatorIfItems();
                menu.Add(ID_SYNC_MIRROR, "IDS_SyncMirror");
            }
        } else if (item.byNodeType == kNodeMember && item.wMemberPos >= 2 && task == kRunningNone) {
            // Positions 0 and 1 are the mirror pair, so a member node offers the spare command
            // from position 2 on.
            menu.Add(ID_ADD_REMOVE_SPARE, "IDS_ADD_REMOVE_SPARE", !taskRuns);
        }
        break;
    case NEL_RAID_SPAN:
        if (arrayNode && migration) {
            menu.SeparatorIfItems();
            menu.Add(ID_MIGRATE_SPAN, "IDS_MigrateSpan");
        }
        break;
    case NEL_RAID_RAID01:
        if (Broken(arr))
            break;
        if (migration && task != kRunningSync && task != kRunningReplace) {
            menu.SeparatorIfItems();
            menu.Add(ID_MIGRATE_RAID01, "IDS_MigrRAID01");
        }
        // Besides the array node only the stripe set with bySide 1 offers the sync; the other set
        // does not.
        if (NeedsSync(arr) && task != kRunningMigration && task != kRunningReplace
            && (arrayNode || (item.byNodeType == kNodeStripeSet && item.bySide == 1))) {
            menu.SeparatorIfItems();
            menu.Add(ID_SYNC_ALL, "IDS_SyncAll");
        }
        break;
    case NEL_RAID_RAID5:
        if (Broken(arr))
            break;
        // One separator serves both entries below, so they form a single group. It is added before
        // the task is tested; if no entry follows, GateEntries takes it out again when the context
        // has a host.
        if (NeedsSync(arr) || migration)
            menu.SeparatorIfItems();
        if (NeedsSync(arr) && task != kRunningMigration && task != kRunningReplace)
            menu.Add(ID_SYNC_RAID5, "IDS_SyncRaid5");
        if (item.byNodeType != kNodeMember && migration && task != kRunningSync && task != kRunningReplace)
            menu.Add(ID_MIGRATE_RAID5, "IDS_MigrateRaid5");
        break;
    default: break;
    }
}

// Greys what the session may not change or what opens a window that cannot
// open yet.
void GateEntries(std::vector<MenuEntry>& entries, const ArrayTreeItem* item, const ConfigHost* host)
{
    // Without a host the entries stay exactly as the record rules made them.
    if (!host)
        return;
    for (MenuEntry& e : entries) {
        if (e.id == 0)
            continue;
        // This can only switch an entry off, so what the record rules greyed stays grey. Commands
        // that act at once are not asked for a window.
        if (host->IsReadOnly() || (CommandOpensWindow(e.id, item) && !host->IsWindowReady(e.id)))
            e.enabled = false;
    }
    // A separator left last (its entry came out) is dropped.
    if (!entries.empty() && entries.back().id == 0)
        entries.pop_back();
}

// Both ends of a replacement, each slot next to the magic number that belongs to it.
struct PairEnds {
    int sourceSlot, sourceMagic, targetSlot, targetMagic;
};

// The source and the target of the disk's replacement pair.
PairEnds PairOf(const PdLayoutInfo& disk)
{
    // A negative partner index becomes slot 255 with magic 0: a target disk in slot 3 without a
    // partner gives {255, 0, 3, its own magic}.
    const int partnerSlot = disk.dwPartnerPdIndex >= 0 ? disk.dwPartnerPdIndex : kNoDiskSlot;
    const int partnerMagic = disk.dwPartnerPdIndex >= 0 ? disk.wPartnerMagic : 0;
    const int self = static_cast<int>(disk.dwPdIndex);
    // The record describes one disk and its partner, so this flag decides which of them is the
    // source. Either disk of a pair can therefore be the selected one.
    if (disk.dwReplaceSource)
        return {self, disk.wMagic, partnerSlot, partnerMagic};
    return {partnerSlot, partnerMagic, self, disk.wMagic};
}

// The one way to OpenWindow in these commands: a command whose window is not ready does nothing,
// without a message.
void OpenIfReady(int command, const ArrayTreeItem* arrayItem, const CtrlTreeItem* disk, const CtrlTreeItem* partner,
                 ConfigHost& host)
{
    if (host.IsWindowReady(command))
        host.OpenWindow(command, arrayItem, disk, partner);
}

} // namespace

// Compares the keys by text, not by pointer. A null key counts as an empty one, because a
// std::string must not be built from a null pointer.
bool MenuEntry::operator==(const MenuEntry& o) const
{
    return id == o.id && enabled == o.enabled && std::string(key ? key : "") == std::string(o.key ? o.key : "");
}

// A host that does not override this answers with a code that RunTreeCommand handles like any
// other result of the call.
int ConfigHost::RemoveHotSpare(int, int, int, int) { return kQxClientNotReady; }

bool CommandOpensWindow(int command, const ArrayTreeItem* item)
{
    switch (command) {
    case ID_REMOVE_ARRAY:
    case ID_REMOVE_HOTSPARE: return false;
    // Must agree with the branch for this command in RunTreeCommand, or the gate would ask for a
    // window the command never opens. A missing item counts as opening one.
    case ID_ADD_REMOVE_SPARE: return !item || item->ArrayRec.byMemberCount == 2;
    default: return true;
    }
}

std::vector<MenuEntry> ArrayTreeMenu(const ArrayTreeItem& item, const MenuContext& ctx)
{
    std::vector<MenuEntry> entries;
    if (item.byNodeType == kNodeFreeDisk)
        return entries;
    MenuBuilder menu(entries);
    if (item.byNodeType == kNodeArray) {
        // An array in a replacement pair gets no menu on its array node; the nodes below it are
        // not tested for this.
        if (item.ArrayRec.dwInReplacePair)
            return entries;
        bool kraidOnly = false;
        ArrayEntries(item, ctx, menu, kraidOnly);
        if (kraidOnly) {
            GateEntries(entries, &item, ctx.host);
            return entries;
        }
    }
    TypeEntries(item, ctx, menu);
    GateEntries(entries, &item, ctx.host);
    return entries;
}

std::vector<MenuEntry> CtrlTreeMenu(const CtrlTreeItem& item, const MenuContext& ctx)
{
    std::vector<MenuEntry> entries;
    // The tests on the optionals come first because the later ones dereference them. What remains
    // is a present, non-ATAPI disk whose layout record is in a replacement pair.
    if (item.byKind != kCtrlKindDisk || !item.device || !item.layout || IsAtapiDevice(&*item.device)
        || !item.layout->dwInReplacePair)
        return entries;
    MenuBuilder menu(entries);
    menu.Add(ID_REPLACEMENT, "IDS_REPLACEMENT", IsInReplacePair(*item.layout));
    menu.Add(0, nullptr);
    menu.Add(ID_REMOVE_HOTSPARE, "IDS_REMOVE_HOTSPARE",
             item.device->dwReplacing == 0 && !TaskRuns(ctx.stateBits));
    // A null item is enough here: neither of the two commands depends on the array's member count.
    GateEntries(entries, nullptr, ctx.host);
    return entries;
}

ButtonStates ShownButtonStates(const ButtonStates& rules, const ConfigHost& host)
{
    if (host.IsReadOnly())
        return {};
    ButtonStates shown;
    // A button needs both its rule and its window. The rules passed in stay unchanged, so they can
    // be combined again when a window becomes ready.
    shown.create = rules.create && host.IsWindowReady(IDC_BTN_CREATE);
    shown.spare = rules.spare && host.IsWindowReady(IDC_BTN_SPARE);
    shown.remove = rules.remove && host.IsWindowReady(IDC_BTN_REMOVE);
    shown.hotSpare = rules.hotSpare && host.IsWindowReady(IDC_BTN_HOTSPARE);
    return shown;
}

// Both arrays must hold count entries. The first code that is not 0 wins: a call that returns 0
// with results {0, 5, 7} gives 5. The views are not refreshed here; that is left to the caller.
int RemoveArray(int count, NelIndexMagic* arrays, int* results)
{
    Trace("CMirelIIUtilityDlg::RemoveArray\n");
    // Cleared beforehand, so an entry the call does not write reads as success and not as a
    // leftover value.
    for (int i = 0; i < count; ++i)
        results[i] = 0;
    int rc = Qx().qx_remove_raid_MIRELII(count, arrays, results);
    // A call that went through can still have refused an array: that array's
    // code is the answer, not a success.
    for (int i = 0; rc == 0 && i < count; ++i)
        rc = results[i];
    if (rc != 0)
        ShowRaidLibError(rc);
    return rc;
}

int RemoveSpare(int array, int magic, ConfigHost& host)
{
    const int rc = Qx().qx_mirror_remove_spare_MIRELII(array, magic);
    if (rc != 0)
        ShowRaidLibError(rc);
    host.UpdateAll(true);
    return rc;
}

std::uint8_t TaskKindOfCommand(int command)
{
    switch (command) {
    case ID_SYNC_MIRROR: return kTaskSyncMirror;
    case ID_SYNC_ALL: return kTaskSyncRaid01;
    case ID_SYNC_RAID5: return kTaskSyncRaid5;
    // The four migrations share one kind, so the kind alone does not tell which RAID type is
    // migrated.
    case ID_MIGRATE_RAID0:
    case ID_MIGRATE_RAID5:
    case ID_MIGRATE_SPAN:
    case ID_MIGRATE_RAID01: return kTaskMigrate;
    case ID_REPLACEMENT: return kTaskReplace;
    default: return 0;
    }
}

// The replacement commands work on the selected disk, all others on the selected array. What is
// needed from an item is read before UpdateAll, because the refresh rebuilds the trees the items
// can point into.
void RunTreeCommand(int command, const ArrayTreeItem* arraySel, const CtrlTreeItem* diskSel,
                    const CtrlTreeContent& ctrl, ConfigHost& host)
{
    if (host.IsReadOnly())
        return;
    if (command == ID_REPLACEMENT || command == ID_REMOVE_HOTSPARE) {
        if (!diskSel || !diskSel->layout)
            return;
        const PairEnds ends = PairOf(*diskSel->layout);
        if (command == ID_REMOVE_HOTSPARE) {
            if (int rc = host.RemoveHotSpare(ends.sourceSlot, ends.sourceMagic, ends.targetSlot, ends.targetMagic))
                ShowNetLibError(rc, host.BoxOwner());
            // The refresh follows a failed removal as well, after the error box.
            host.UpdateAll(false);
            return;
        }
        // The partner stays null when there is none or no disk node has its slot. The sign is
        // tested before the cast, since -1 would turn into slot 4294967295.
        const CtrlTreeItem* partner =
            diskSel->layout->dwPartnerPdIndex >= 0
                ? FindDiskItem(ctrl, static_cast<std::uint32_t>(diskSel->layout->dwPartnerPdIndex))
                : nullptr;
        OpenIfReady(command, nullptr, diskSel, partner, host);
        return;
    }
    if (!arraySel)
        return;
    const NelArrayInfo& arr = arraySel->ArrayRec;
    switch (command) {
    case ID_REMOVE_ARRAY: {
        NelIndexMagic entry{};
        entry.nIndex = arraySel->wArrayIndex;
        entry.wMagic = arr.wMagic;
        int result = 0;
        // Only a success refreshes the views; RemoveArray has already shown the error otherwise.
        if (RemoveArray(1, &entry, &result) == 0)
            host.UpdateAll(true);
        break;
    }
    case ID_ADD_REMOVE_SPARE:
        // A mirror of two members has no spare yet, so the wizard opens to add one; in any other
        // case the spare is removed at once.
        if (arr.byRaidType == NEL_RAID_MIRROR && arr.byMemberCount == 2)
            OpenIfReady(command, arraySel, nullptr, nullptr, host);
        else
            RemoveSpare(arraySel->wArrayIndex, arr.wMagic, host);
        break;
    case ID_REPAIR_BROKEN:
    case ID_MIGRATE_RAID0:
    case ID_MIGRATE_RAID5:
    case ID_SYNC_RAID5:
    case ID_SYNC_MIRROR:
    case ID_SYNC_ALL:
    case ID_MIGRATE_SPAN:
    case ID_MIGRATE_RAID01: OpenIfReady(command, arraySel, nullptr, nullptr, host); break;
    default: break;
    }
}

void RunConfigButton(int button, const CtrlTreeContent& ctrl, ConfigHost& host)
{
    if (host.IsReadOnly())
        return;
    // While a disk of the controller tree is still in a replacement pair, this button shows a
    // message in place of its window. The other buttons are not held back.
    if (button == IDC_BTN_HOTSPARE && HasReplacePairDisk(ctrl)) {
        ShowMsg(1, host.BoxOwner(), ReadIniStringKey("IDS_FINISH_HOTSPARE"), ReadIniStringKey("IDS_HOTSPARE"),
                MB_ICONEXCLAMATION);
        return;
    }
    OpenIfReady(button, nullptr, nullptr, nullptr, host);
}

} // namespace zukagui
