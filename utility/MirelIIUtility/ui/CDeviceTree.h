// The array tree (control 1041 of CDevTreeDlg): the arrays with their
// members and the unconfigured disks, each node holding a copy of its
// ArrayTreeItem.
#pragma once

#include <QMetaType>

#include "ArrayTree.h"
#include "CZemRaidTree.h"

Q_DECLARE_METATYPE(zukagui::ArrayTreeItem)

namespace zukagui {

class CDeviceTree : public CZemItemTree<ArrayTreeItem, ArrayTreeContent, &ArrayNodeKey, &ViewOfArrayItem, &ArrayTreeMenu> {
public:
    // Bitmaps 230..255, black transparent.
    static constexpr int kFirstImage = 230, kImageCount = 26;
    explicit CDeviceTree(QWidget* parent = nullptr);
};

class CDevTreeDlg : public CZemTreePane<CDeviceTree> {
public:
    using CZemTreePane::CZemTreePane;
    CDeviceTree* Tree() const { return GetTree(); }
};

} // namespace zukagui
