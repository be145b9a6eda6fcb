// The commands of the RAID configuration page: which entries the two trees'
// context menus offer and the page's handling of those commands and of its
// four action buttons. Windows (wizards, progress dialogs) are opened
// through the host with copies of the tree items, never with pointers into
// a tree that the next refresh rebuilds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ArrayTree.h"
#include "ButtonState.h"
#include "CtrlTree.h"

namespace zukagui {

// Command numbers of the context menus and the page's buttons.
enum ConfigCommand : int {
    ID_ADD_REMOVE_SPARE = 109,
    ID_REMOVE_ARRAY = 110,
    ID_REPAIR_BROKEN = 192,
    ID_REPLACEMENT = 328,
    ID_REMOVE_HOTSPARE = 329,
    ID_MIGRATE_RAID0 = 330,
    ID_MIGRATE_RAID5 = 331,
    ID_SYNC_RAID5 = 332,
    ID_SYNC_MIRROR = 333,
    ID_SYNC_ALL = 334,
    ID_MIGRATE_SPAN = 335,
    ID_MIGRATE_RAID01 = 336,
    IDC_BTN_CREATE = 1016,
    IDC_BTN_SPARE = 1017,
    IDC_BTN_REMOVE = 1018,
    IDC_BTN_HOTSPARE = 1019,
};

// One entry of a context menu; id 0 is a separator.
struct MenuEntry {
    int id = 0;
    const char* key = nullptr; // IDS_ key of the entry's text
    bool enabled = true;
    bool operator==(const MenuEntry& o) const;
};

// What the page runs through the program around it: the main window gives
// the session's rights, the refresh and the windows of later steps.
class ConfigHost {
public:
    virtual ~ConfigHost() = default;
    // A guest session sees everything and changes nothing.
    virtual bool IsReadOnly() const { return false; }
    // Whether the window a command or button opens (a wizard or a progress
    // dialog) can be opened at all; none can until they are built.
    virtual bool IsWindowReady(int command) const
    {
        (void)command;
        return false;
    }
    // Opens the window of a command or a button (any item may be null;
    // partner: the other disk of a replacement pair). The items live only
    // for the call: a window keeps copies, and finds an open task window by
    // its kind and the array's or disks' slots and magic numbers, never by a
    // pointer kept in a tree item.
    virtual void OpenWindow(int command, const ArrayTreeItem* arrayItem, const CtrlTreeItem* diskItem,
                            const CtrlTreeItem* partner)
    {
        (void)command, (void)arrayItem, (void)diskItem, (void)partner;
    }
    // The main window's refresh of every view.
    virtual void UpdateAll(bool showWait) { (void)showWait; }
    // Dissolves a replacement pair (a task request to the service).
    virtual int RemoveHotSpare(int sourceSlot, int sourceMagic, int targetSlot, int targetMagic);
    // Owner of the boxes the page shows (nullptr: none).
    virtual void* BoxOwner() const { return nullptr; }
};

// Whether a command opens a window rather than acting at once (for 109 that
// depends on the array: two members run the wizard, three remove the spare).
bool CommandOpensWindow(int command, const ArrayTreeItem* item);

struct MenuContext {
    std::uint32_t stateBits = 0;
    const CtrlTreeContent* ctrl = nullptr;
    const ArrayTreeContent* arrays = nullptr;
    const ConfigHost* host = nullptr;
};

// The array tree's menu for a node (empty: no menu). Entries a guest session
// or a missing window could not run are greyed.
std::vector<MenuEntry> ArrayTreeMenu(const ArrayTreeItem& item, const MenuContext& ctx);
// The controller tree's menu for a node (empty: no menu).
std::vector<MenuEntry> CtrlTreeMenu(const CtrlTreeItem& item, const MenuContext& ctx);

// The buttons as the page shows them: the rules of the trees, then the
// session's rights and the windows that can open.
ButtonStates ShownButtonStates(const ButtonStates& rules, const ConfigHost& host);

// The progress dialog a tree command opens (a TaskWindowKind), 0 for a
// command that opens none.
std::uint8_t TaskKindOfCommand(int command);

// The page's handling of a tree command on the selected items (either may be
// null: nothing happens).
void RunTreeCommand(int command, const ArrayTreeItem* arraySel, const CtrlTreeItem* diskSel,
                    const CtrlTreeContent& ctrl, ConfigHost& host);
// The page's handling of one of its four buttons.
void RunConfigButton(int button, const CtrlTreeContent& ctrl, ConfigHost& host);

// The main window's action wrappers that the page's commands use: the code
// of the call, shown in the library-error box when it is not 0.
int RemoveArray(int count, NelIndexMagic* arrays, int* results);
// Removes the spare of a RAID 1 and refreshes every view in any case.
int RemoveSpare(int array, int magic, ConfigHost& host);

} // namespace zukagui
