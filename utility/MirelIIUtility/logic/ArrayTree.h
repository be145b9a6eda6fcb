// The contents of the array tree: every array the service reports with its
// members (the virtual devices and the disks that hold them), the RAID 0+1
// arrays with their two stripe sets, and the unconfigured disks. Each node
// holds copies of its records; the fill also gathers the state bits that
// summarise the arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ArrayMemberMap.h"
#include "CtrlTree.h"
#include "NelRecords.h"
#include "PdLayoutInfo.h"

namespace zukagui {

enum ArrayNodeType : std::uint8_t {
    kNodeFreeDisk = 1,
    kNodeArray = 2,
    kNodeMember = 3,
    kNodeStripeSet = 4,
};

// Image numbers of the array tree's image list.
enum ArrayTreeImage : int {
    kArrImgAtapi = 0,
    kArrImgStripeSet = 16,
    kArrImgDisk = 17,
    kArrImgReboot = 18,
    kArrImgSync = 19,
    kArrImgFailed = 20,
    kArrImgAbsent = 21,
    kArrImgRisk = 22,
};

// Member position of an unconfigured-disk node.
constexpr std::uint16_t kFreeDiskMemberPos = 255;
// The mirror side of a RAID 0+1 starts at this member position.
constexpr int kRaid01MirrorBase = 8;

struct ArrayTreeItem {
    std::uint8_t byItemKind = 0;    // 0 array or unconfigured disk, 1 member or stripe set, 2 RAID 0+1 member
    std::uint8_t bySide = 0;        // member position, or RAID 0+1 side (0 source, 1 mirror)
    std::uint8_t byIndexInSide = 0; // RAID 0+1 members
    std::int32_t dwIndex = -1;      // unconfigured disk: disk slot; member: virtual-device slot (-1 absent)
    std::uint16_t wArrayIndex = 0;
    std::uint16_t wMemberPos = 0;
    std::uint8_t byFormat = 0;
    std::uint8_t byNodeType = 0;
    NelArrayInfo ArrayRec{};
    NelVdInfo VdRec{};              // member: zero when absent
    NelDeviceInfo DevRec{};         // member and unconfigured disk: zero when none
    bool bHasDev = false;           // DevRec holds a disk
    std::optional<ArrayMemberMap> memberMap; // array node
    std::optional<PdLayoutInfo> layout;      // member node with a disk in the controller tree
};

struct ArrayTreeNode {
    ArrayTreeItem item;
    std::string text;
    int image = 0;
    int parent = -1;
};

struct ArrayTreeContent {
    std::vector<ArrayTreeNode> nodes;
    std::uint32_t stateBits = 0; // the OR of ArrayStateBits over every array shown
};

// Walks the sorted array list (count slots of list) and builds the tree; the
// members' disks are looked up in the controller tree.
ArrayTreeContent FillArrayTree(const unsigned char* list, int count, const CtrlTreeContent& ctrl);

std::string ArrayNodeKey(const ArrayTreeItem& item);

// The array node of an array slot (nullptr: none).
const ArrayTreeItem* FindArrayItem(const ArrayTreeContent& tree, std::uint16_t slot);

} // namespace zukagui
