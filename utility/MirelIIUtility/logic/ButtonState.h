// The state bits that summarise the arrays, and the tests that decide which
// changes the RAID configuration page offers: the four action buttons and
// the entries of the two trees' context menus. They read only the copies
// that the trees hold.
#pragma once

#include <cstdint>

#include "ArrayMemberMap.h"
#include "ArrayTree.h"
#include "CtrlTree.h"
#include "NelRecords.h"
#include "PdLayoutInfo.h"

namespace zukagui {

// State bits (the main window's summary of the arrays).
constexpr std::uint32_t kStateNeedSync = 0x001;
constexpr std::uint32_t kStateMigrationPending = 0x002;
constexpr std::uint32_t kStateReplacePair = 0x004;
constexpr std::uint32_t kStateBroken = 0x008;
constexpr std::uint32_t kStateFlag5 = 0x010;
constexpr std::uint32_t kStateFlag4 = 0x020;
constexpr std::uint32_t kStateNeedReboot = 0x040;
constexpr std::uint32_t kStateMemberState = 0x080;
constexpr std::uint32_t kStateSyncRunning = 0x100;
constexpr std::uint32_t kStateMigrationRunning = 0x200;
constexpr std::uint32_t kStateReplaceRunning = 0x400;
constexpr std::uint32_t kStateTaskMask = 0x700;

// Running-task values of an array record.
constexpr std::uint32_t kRunningNone = 0, kRunningSync = 1, kRunningMigration = 2, kRunningReplace = 3;

// The bits one array record contributes.
std::uint32_t ArrayStateBits(const NelArrayInfo& arr);
inline bool TaskRuns(std::uint32_t stateBits) { return (stateBits & kStateTaskMask) != 0; }

// A disk a new array may use: no task runs, not at risk, no K-RAID, system
// disk allowed, unconfigured or Mirel, with room for another virtual device.
bool IsDiskUsable(const PdLayoutInfo& info, std::uint32_t stateBits);
// Usable disks on a controller, and those of them without a virtual device.
int CountUsableDisks(const CtrlTreeContent& ctrl, std::uint32_t stateBits, int controller);
int CountFreeDisks(const CtrlTreeContent& ctrl, std::uint32_t stateBits, int controller);
// A disk the add-spare wizard may offer to a RAID 1 (members that are
// missing have no disk to compare with).
bool IsDiskFitForSpare(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo& disk);
// In a replacement pair whose partner was found.
bool IsInReplacePair(const PdLayoutInfo& info);
bool HasReplacePairDisk(const CtrlTreeContent& ctrl);
// Finds each replacement pair's partner in the tree (same pair id, other
// slot) and writes its slot and magic into both layout records. The partner
// is named by slot and magic only: a pointer into the tree would not outlive
// the next refresh.
void PairReplacementDisks(CtrlTreeContent& ctrl);

bool IsArrayRemovable(const NelArrayInfo& arr, std::uint32_t stateBits);
bool CanAddSpare(const NelArrayInfo& arr, const ArrayTreeContent& arrays, const CtrlTreeContent& ctrl);
bool CanRemoveSpare(const NelArrayInfo& arr, const ArrayMemberMap& map);
bool CanRepairArray(const NelArrayInfo& arr, const ArrayMemberMap& map, std::uint32_t stateBits,
                    const CtrlTreeContent& ctrl);
// With disk null: whether any disk of the tree can take part.
bool CanRepairMirror(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo* disk,
                     const CtrlTreeContent& ctrl);
bool CanRepairRaid5(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo* disk,
                    const CtrlTreeContent& ctrl);
bool CanRepairRaid01(const NelArrayInfo& arr, const ArrayMemberMap& map, const PdLayoutInfo* disk,
                     const CtrlTreeContent& ctrl);
// Missing members (RAID 1: not counting the spare).
int CountFailedMembers(const NelArrayInfo& arr, const ArrayMemberMap& map);

// Which of the page's four action buttons the trees allow.
struct ButtonStates {
    bool create = false;
    bool spare = false;
    bool remove = false;
    bool hotSpare = false;
    bool operator==(const ButtonStates&) const = default;
};
// The button pass after a refill of both trees; nothing is allowed while a
// task runs.
ButtonStates ComputeButtonStates(const CtrlTreeContent& ctrl, const ArrayTreeContent& arrays,
                                 std::uint32_t stateBits);

} // namespace zukagui
