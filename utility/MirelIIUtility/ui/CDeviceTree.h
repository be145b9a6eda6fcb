// The array tree (control 1041 of CDevTreeDlg): the arrays with their
// members and the unconfigured disks, each node holding a copy of its
// ArrayTreeItem.
#pragma once

#include <QMetaType>
#include <QWidget>

#include <optional>

#include "CZemRaidTree.h"
#include "ArrayTree.h"

Q_DECLARE_METATYPE(zukagui::ArrayTreeItem)

namespace zukagui {

class CConfigDlg;

class CDeviceTree : public CZemRaidTree {
    Q_OBJECT
public:
    // Bitmaps 230..255, black transparent.
    static constexpr int kFirstImage = 230, kImageCount = 26;

    explicit CDeviceTree(QWidget* parent = nullptr);

    void SetOwner(const CConfigDlg* owner) { m_owner = owner; }
    // Shows the contents (the selection stays on a node that still exists).
    void FillTree(const ArrayTreeContent& content);
    // A copy of the selected node's item.
    std::optional<ArrayTreeItem> GetSelectedItemData() const;
    void ShowItemInfo() override;

protected:
    std::vector<MenuEntry> MenuEntriesFor(const QTreeWidgetItem* item) const override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    const CConfigDlg* m_owner = nullptr;
};

// The child pane that holds the array tree, with skinned scroll bars.
class CDevTreeDlg : public QWidget {
    Q_OBJECT
public:
    explicit CDevTreeDlg(QWidget* parent = nullptr);
    // The pane's place; the tree is 10 pixels narrower.
    void SetPlaceRect(const QRect& rect);
    CDeviceTree* Tree() const { return m_tree; }

private:
    CDeviceTree* m_tree;
};

} // namespace zukagui
