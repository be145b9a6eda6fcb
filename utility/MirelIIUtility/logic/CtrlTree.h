// The contents of the controller tree: controllers, their channels, the
// device hubs on a channel and every disk position, each node with copies of
// the records it was built from. The windows show these nodes and hand
// copies of their items to whoever opens a window from them, so nothing
// keeps a pointer into a tree that the next refresh rebuilds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NelRecords.h"
#include "PdLayoutInfo.h"

namespace zukagui {

enum CtrlItemKind : std::uint8_t {
    kCtrlKindController = 0,
    kCtrlKindChannel = 1,
    kCtrlKindDisk = 2,
    kCtrlKindHub = 3,
};

// Image numbers of the controller tree's image list.
enum CtrlTreeImage : int {
    kCtrlImgController = 0,
    kCtrlImgChannel = 1,
    kCtrlImgDisk = 2,
    kCtrlImgReplacePair = 3,
    kCtrlImgAtapi = 4,
    kCtrlImgEmpty = 5,
    kCtrlImgHub = 6,
};

// Channel port kinds.
constexpr std::uint8_t kPortNothing = 0, kPortDisk = 1, kPortHub = 17;

struct CtrlTreeItem {
    std::uint8_t byKind = kCtrlKindController;
    std::uint8_t byController = 0;
    std::uint8_t byChannel = 0;
    std::uint8_t byPosition = 0; // disk nodes: side x 4 + hub port
    std::uint8_t bMaster = 0;    // hub and disk nodes: 1 on the master side
    std::optional<NelControllerInfo> controller; // controller node
    std::optional<NelChannelInfo> channel;       // channel node
    std::optional<NelDeviceHubInfo> hub;         // hub node
    std::optional<NelDeviceHubInfo> masterHub;   // channel node: the master side's hub
    std::optional<NelDeviceHubInfo> slaveHub;    // channel node: the slave side's hub
    std::optional<NelDeviceInfo> device;         // disk node with a disk
    std::optional<PdLayoutInfo> layout;          // disk node with a disk
};

struct CtrlTreeNode {
    CtrlTreeItem item;
    std::string text;
    int image = 0;
    int parent = -1; // index of the parent node, -1 for a root
};

// Nodes in the order they are inserted: a parent always before its
// children, siblings in display order.
struct CtrlTreeContent {
    std::vector<CtrlTreeNode> nodes;
};

// Asks the service for controllers 0..controllerCount-1 and builds the tree.
// A failing query is shown in the library-error box and the walk goes on
// with the next controller, channel, side or position; 204 for a position is
// an empty slot.
CtrlTreeContent FillCtrlTree(int controllerCount);

// The disk node whose layout record has that disk slot (nullptr: none).
const CtrlTreeItem* FindDiskItem(const CtrlTreeContent& tree, std::uint32_t slot);

// A name for a node that stays the same from one fill to the next while the
// node exists, so that a refresh can keep the selection.
std::string CtrlNodeKey(const CtrlTreeItem& item);

} // namespace zukagui
