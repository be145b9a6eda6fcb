// The summary of the arrays (state bits) and the tests that decide which
// action buttons of the RAID configuration page are enabled and which arrays
// can be repaired or take a spare. They read the item data of the two trees
// as the page keeps them; the pairing step of the button pass writes the
// partner fields of the disks' layout records.
#pragma once

#include <cstdint>
#include <vector>

#include "ArrayMemberMap.h"
#include "NelRecords.h"
#include "PdLayoutInfo.h"

namespace zukagui {

// State bits of the main window, one group per array condition.
enum StateBits : std::uint32_t {
    kStateNeedSync = 0x001,
    kStateMigrationPending = 0x002,
    kStateReplacePair = 0x004,
    kStateBroken = 0x008,
    kStateFlag5 = 0x010,
    kStateFlag4 = 0x020,
    kStateNeedReboot = 0x040,
    kStateMemberState = 0x080,
    kStateSyncRunning = 0x100,
    kStateMigrationRunning = 0x200,
    kStateReplaceRunning = 0x400,
    kStateTaskRunning = 0x700,
};

// The bits an array record adds to the state bits.
std::uint32_t ArrayStateBits(const NelArrayInfo& arr);

// A disk of the controller tree.
struct DiskNode {
    bool hasDevice = false;
    NelDeviceInfo device{};
    bool hasLayout = false;
    PdLayoutInfo layout{};
    void* item = nullptr; // the tree item (not owned)
};

// An array of the array tree (unconfigured disks have RAID type 255).
struct ArrayNode {
    NelArrayInfo array{};
    ArrayMemberMap members{};
    void* item = nullptr;
};

struct TreeSnapshot {
    std::vector<DiskNode> disks;
    std::vector<ArrayNode> arrays;
};

// Which action buttons of the RAID configuration page may be enabled.
struct ActionButtons {
    bool create = false;
    bool addRemoveSpare = false;
    bool removeArray = false;
    bool hotSpare = false;
};

bool IsDiskUsable(const PdLayoutInfo& info, bool taskRunning);
int CountUsableDisks(const TreeSnapshot& trees, std::uint8_t controller, bool taskRunning);
int CountFreeDisks(const TreeSnapshot& trees, std::uint8_t controller, bool taskRunning);
bool IsInReplacePair(const PdLayoutInfo& info);
bool HasReplacePairDisk(const TreeSnapshot& trees);
bool IsArrayRemovable(const NelArrayInfo& arr, bool taskRunning);
bool CanAddSpare(const NelArrayInfo& arr, const TreeSnapshot& trees);
bool IsDiskFitForSpare(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo& disk);
bool CanRemoveSpare(const NelArrayInfo& arr, const ArrayMemberMap& map);
// disk: the one disk to test, or nullptr for any disk of the tree.
bool CanRepairMirror(const NelArrayInfo& arr, const ArrayMemberMap& map, const TreeSnapshot& trees,
                     const PdLayoutInfo* disk);
bool CanRepairRaid5(const NelArrayInfo& arr, const ArrayMemberMap& map, const TreeSnapshot& trees,
                    const PdLayoutInfo* disk);
bool CanRepairRaid01(const NelArrayInfo& arr, const ArrayMemberMap& map, const TreeSnapshot& trees,
                     const PdLayoutInfo* disk);
bool CannotRepair(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo* disk);
bool CanRepairArray(const NelArrayInfo& arr, const ArrayMemberMap& map, const TreeSnapshot& trees,
                    bool taskRunning);
void CountFailedMembers(const NelArrayInfo& arr, const ArrayMemberMap& map, int* out);

// Links the disks of each replacement pair (each gets its partner's slot,
// magic and item; -1 when the partner is not in the tree).
void PairReplaceDisks(TreeSnapshot& trees);
// The button pass after a refill: pairs the disks, then tests each button.
ActionButtons ComputeActionButtons(TreeSnapshot& trees, bool taskRunning);

} // namespace zukagui
