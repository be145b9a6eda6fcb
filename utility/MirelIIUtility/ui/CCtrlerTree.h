// The controller tree (control 1040 of CCtrlTreeDlg): controllers, channels,
// device hubs and every disk position, each node holding a copy of its
// CtrlTreeItem.
#pragma once

#include <QMetaType>
#include <QWidget>

#include <optional>

#include "CZemRaidTree.h"
#include "CtrlTree.h"

Q_DECLARE_METATYPE(zukagui::CtrlTreeItem)

namespace zukagui {

class CConfigDlg;

class CCtrlerTree : public CZemRaidTree {
    Q_OBJECT
public:
    // Bitmaps 256..262, white transparent.
    static constexpr int kFirstImage = 256, kImageCount = 7;

    explicit CCtrlerTree(QWidget* parent = nullptr);

    void SetOwner(const CConfigDlg* owner) { m_owner = owner; }
    // Shows the contents (the selection stays on a node that still exists).
    void FillTree(const CtrlTreeContent& content);
    // A copy of the selected node's item.
    std::optional<CtrlTreeItem> GetSelectedItemData() const;
    void ShowItemInfo() override;

protected:
    std::vector<MenuEntry> MenuEntriesFor(const QTreeWidgetItem* item) const override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    const CConfigDlg* m_owner = nullptr;
};

// The child pane that holds the controller tree, with skinned scroll bars.
class CCtrlTreeDlg : public QWidget {
    Q_OBJECT
public:
    explicit CCtrlTreeDlg(QWidget* parent = nullptr);
    // The pane's place; the tree is 10 pixels narrower.
    void SetPlaceRect(const QRect& rect);
    CCtrlerTree* Tree() const { return m_tree; }

private:
    CCtrlerTree* m_tree;
};

} // namespace zukagui
