/*
 * Walks the service's records from the controllers through channels and hubs to the disk positions
 * and stores them as a flat list of nodes. Each level appends its own node first and hands the
 * index down as the parent of the next, which keeps parents in front of their children. A query
 * that fails costs only the branch below it. Two lookups work on the finished tree: one finds a
 * disk by its slot, the other names a node by its place.
 */
#include "CtrlTree.h"

#include "Common.h"
#include "DiskText.h"
#include "QxApi.h"
#include "ResultText.h"
#include "TextFormat.h"
#include "Trace.h"

namespace zukagui {

namespace {

constexpr int kErrNoDevice = 204;
// Positions a side has without a hub.
constexpr int kPositionsWithoutHub = 1;
// A side's addresses: side x 4 + port.
constexpr int kPortsPerSide = 4;

std::string T(const char* key) { return ReadIniStringKey(key); }

// Returns the new node's index, which its children store as their parent. An index stays valid
// while the vector grows; a pointer to the node would not.
int Append(CtrlTreeContent& tree, CtrlTreeItem item, std::string text, int image, int parent)
{
    tree.nodes.push_back({std::move(item), std::move(text), image, parent});
    return static_cast<int>(tree.nodes.size()) - 1;
}

// Shows the error itself, so a caller only has to handle the empty result.
std::optional<NelDeviceHubInfo> ReadHub(int c, int h, int side)
{
    NelDeviceHubInfo hub{};
    if (int rc = Qx().qx_get_device_hub_Info(c, h, side, &hub); rc != 0) {
        ShowRaidLibError(rc);
        return std::nullopt;
    }
    return hub;
}

// Side 0 always exists; side 1 only when the channel reports a slave.
bool HasSide(const NelChannelInfo& ch, int side) { return side == 0 || ch.dwHasSlave != 0; }
std::uint8_t PortKind(const NelChannelInfo& ch, int side) { return side == 0 ? ch.byMasterPort : ch.bySlavePort; }

// The order decides: an ATAPI device keeps its own image even if it is marked as part of a
// replacement pair.
int DiskImage(const std::optional<NelDeviceInfo>& dev)
{
    if (!dev)
        return kCtrlImgEmpty;
    if (IsAtapiDevice(&*dev))
        return kCtrlImgAtapi;
    if (dev->dwInReplacePair)
        return kCtrlImgReplacePair;
    return kCtrlImgDisk;
}

// Builds the side, then the disk name in brackets, then for a paired disk its role and pair
// number. An empty position shows the side alone.
std::string DiskText(int side, const std::optional<NelDeviceInfo>& dev)
{
    std::string text = T(side == 0 ? "IDS_MASTER" : "IDS_SLAVE");
    if (!dev)
        return text;
    std::string name;
    FormatDiskNameOf(&*dev, name);
    text += FillText(" (%s)", {name});
    if (dev->dwInReplacePair)
        text += FillText(" (%s %d)", {T(dev->dwReplaceSource ? "IDS_SOURCE_PD" : "IDS_TARGET_PD"),
                                      static_cast<int>(dev->byReplacePairId)});
    return text;
}

void AddPositions(CtrlTreeContent& tree, int c, int h, int side, int positions, int parent)
{
    for (int p = 0; p < positions; ++p) {
        // Side 1, port 2 gives address 6; the same number becomes the node's position.
        const int address = side * kPortsPerSide + p;
        NelDeviceInfo dev{};
        std::optional<NelDeviceInfo> present;
        int rc = Qx().qx_get_device_info_by_phy_address(c, h, address, &dev);
        if (rc == 0) {
            // Copied only on success, so the record of a failed query never counts as a disk. Code
            // 204 goes on without one and still gets a node, while other failures skip the
            // position.
            present = dev;
        } else if (rc != kErrNoDevice) {
            ShowRaidLibError(rc);
            continue;
        }
        CtrlTreeItem item;
        item.byKind = kCtrlKindDisk;
        item.byController = static_cast<std::uint8_t>(c);
        item.byChannel = static_cast<std::uint8_t>(h);
        item.byPosition = static_cast<std::uint8_t>(address);
        item.bMaster = side == 0;
        if (present) {
            item.device = present;
            PdLayoutInfo layout;
            BuildPdLayoutInfo(&layout, &*present, true);
            item.layout = layout;
        }
        Append(tree, std::move(item), DiskText(side, present), DiskImage(present), parent);
    }
}

// hubCounter is shared by all channels of one controller, so its hubs are numbered in one run.
void AddChannel(CtrlTreeContent& tree, int c, int h, int controllerNode, int& hubCounter)
{
    NelChannelInfo ch{};
    if (int rc = Qx().qx_get_channel_info(c, h, &ch); rc != 0) {
        ShowRaidLibError(rc);
        return;
    }
    CtrlTreeItem item;
    item.byKind = kCtrlKindChannel;
    item.byController = static_cast<std::uint8_t>(c);
    item.byChannel = static_cast<std::uint8_t>(h);
    item.channel = ch;
    // The hub records have to be in the item before it is moved into the tree. The loop below
    // reads each hub again for the hub's own node.
    if (PortKind(ch, 0) == kPortHub)
        item.masterHub = ReadHub(c, h, 0);
    if (HasSide(ch, 1) && PortKind(ch, 1) == kPortHub)
        item.slaveHub = ReadHub(c, h, 1);
    const int channelNode = Append(tree, std::move(item), T("IDS_CHANNEL") + FillText(" %d", {h}),
                                   kCtrlImgChannel, controllerNode);

    for (int side = 0; side < 2; ++side) {
        if (!HasSide(ch, side))
            continue;
        int parent = channelNode;
        // Without a hub the side has one position directly under the channel: address 0 on side 0,
        // address 4 on side 1.
        int positions = kPositionsWithoutHub;
        if (PortKind(ch, side) == kPortHub) {
            std::optional<NelDeviceHubInfo> hub = ReadHub(c, h, side);
            // Without its hub record the number of ports is unknown, so the whole side is left
            // out.
            if (!hub)
                continue;
            std::string hubText;
            GetHubTypeText(&*hub, hubText);
            CtrlTreeItem hubItem;
            hubItem.byKind = kCtrlKindHub;
            hubItem.byController = static_cast<std::uint8_t>(c);
            hubItem.byChannel = static_cast<std::uint8_t>(h);
            hubItem.bMaster = side == 0;
            hubItem.byPosition = static_cast<std::uint8_t>(side * kPortsPerSide);
            hubItem.hub = hub;
            // The number is used up only here, after a successful read, so a hub that failed
            // leaves no gap.
            parent = Append(tree, std::move(hubItem), hubText + FillText(" %d", {hubCounter++}), kCtrlImgHub,
                            channelNode);
            // A hub never has more ports than a side has addresses.
            positions = std::min<int>(hub->byMaxDevices, kPortsPerSide);
        }
        AddPositions(tree, c, h, side, positions, parent);
    }
}

} // namespace

CtrlTreeContent FillCtrlTree(int controllerCount)
{
    CtrlTreeContent tree;
    for (int c = 0; c < controllerCount; ++c) {
        // Starts again at 0 for each controller.
        int hubCounter = 0;
        NelControllerInfo info{};
        if (int rc = Qx().qx_get_controller_info(c, &info); rc != 0) {
            ShowRaidLibError(rc);
            continue;
        }
        CtrlTreeItem item;
        item.byKind = kCtrlKindController;
        item.byController = static_cast<std::uint8_t>(c);
        item.controller = info;
        const int node = Append(tree, std::move(item), T("IDS_CONTROLLER") + FillText(" %d", {c}),
                                kCtrlImgController, -1);
        for (int h = 0; h < info.byChannelCount; ++h)
            AddChannel(tree, c, h, node, hubCounter);
    }
    return tree;
}

// The result points into the tree and holds only until the tree is changed or refilled.
const CtrlTreeItem* FindDiskItem(const CtrlTreeContent& tree, std::uint32_t slot)
{
    for (const CtrlTreeNode& n : tree.nodes)
        if (n.item.byKind == kCtrlKindDisk && n.item.layout && n.item.layout->dwPdIndex == slot)
            return &n.item;
    return nullptr;
}

// Made from the place alone, so another disk in the same position keeps the key: port 1 on the
// slave side of controller 0, channel 1 gives "2/0/1/0/5". The kind is needed because a hub and
// the disk on its port 0 agree in all the other numbers.
std::string CtrlNodeKey(const CtrlTreeItem& item)
{
    return FillText("%d/%d/%d/%d/%d",
                    {item.byKind, item.byController, item.byChannel, item.bMaster, item.byPosition});
}

} // namespace zukagui
