// What the information pane shows for a node of either tree: a title (the
// heading of the feature column) and rows of feature and value, and whether
// the disk space bar shows a disk beside it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ArrayTree.h"
#include "CtrlTree.h"
#include "NelRecords.h"
#include "PdLayoutInfo.h"

namespace zukagui {

struct InfoPane {
    std::string title; // empty: the pane stands empty
    std::vector<std::pair<std::string, std::string>> rows;
};

// The selection's pane and, when a disk goes with it, the layout the disk
// space bar shows.
struct ItemView {
    InfoPane pane;
    std::optional<PdLayoutInfo> bar;
};

InfoPane ControllerPane(const NelControllerInfo* ctrl);
InfoPane ChannelPane(const NelChannelInfo* ch, const NelDeviceHubInfo* masterHub, const NelDeviceHubInfo* slaveHub);
InfoPane HubPane(const NelDeviceHubInfo* hub);
// arr: for a disk of the array tree (an unconfigured-disk entry), the array
// record of the entry, which adds the disk's role.
InfoPane DiskPane(const NelDeviceInfo* dev, const NelArrayInfo* arr = nullptr);
InfoPane VdPane(const NelVdInfo* vd, const NelDeviceInfo* dev, const NelArrayInfo* arr, const PdLayoutInfo* layout);
InfoPane ArrayPane(const NelArrayInfo* arr);

ItemView ViewOfCtrlItem(const CtrlTreeItem& item);
ItemView ViewOfArrayItem(const ArrayTreeItem& item);

// The whole-bar free extent an unconfigured disk shows: a nominal total of
// 2^44 - 1 sectors.
constexpr std::uint64_t kFreeDiskBarTotal = (std::uint64_t{1} << 44) - 1;

} // namespace zukagui
