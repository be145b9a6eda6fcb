// The controller tree (control 1040 of CCtrlTreeDlg): controllers, channels,
// device hubs and every disk position, each node holding a copy of its
// CtrlTreeItem.
#pragma once

#include <QMetaType>

#include "CtrlTree.h"
#include "CZemRaidTree.h"

Q_DECLARE_METATYPE(zukagui::CtrlTreeItem)

namespace zukagui {

class CCtrlerTree : public CZemItemTree<CtrlTreeItem, CtrlTreeContent, &CtrlNodeKey, &ViewOfCtrlItem, &CtrlTreeMenu> {
public:
    // Bitmaps 256..262, white transparent.
    static constexpr int kFirstImage = 256, kImageCount = 7;
    explicit CCtrlerTree(QWidget* parent = nullptr);
};

class CCtrlTreeDlg : public CZemTreePane<CCtrlerTree> {
public:
    using CZemTreePane::CZemTreePane;
    CCtrlerTree* Tree() const { return GetTree(); }
};

} // namespace zukagui
