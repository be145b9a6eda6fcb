// What the controller tree and the array tree have in common: a tree whose
// nodes are rebuilt from the logic's contents at every refresh, each node
// holding a copy of its item as item data, the selection kept across a
// rebuild while its node still exists, an image list from the program's
// bitmaps and a context menu built from the logic's entries.
#pragma once

#include <QColor>
#include <QString>
#include <QTreeWidget>
#include <QVariant>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CSkinScrollWnd.h"
#include "ConfigCommands.h"
#include "InfoPanes.h"
#include "ZemResources.h"

class QMenu;

namespace zukagui {

class CInfoListDlg;
class CZemColorPD;

class CZemRaidTree : public QTreeWidget {
    Q_OBJECT
public:
    static constexpr int kItemRole = Qt::UserRole + 1; // the item's copy
    static constexpr int kKeyRole = Qt::UserRole + 2;  // its name across refreshes
    static constexpr int kImageRole = Qt::UserRole + 3;

    // keyUpTrace: the debug line a released key writes.
    explicit CZemRaidTree(QWidget* parent = nullptr, const char* keyUpTrace = "");

    // Images firstId..firstId+count-1 of the program's bitmaps, 24 x 24,
    // with the mask colour transparent.
    void LoadImages(int firstId, int count, QColor maskColor);
    int ImageCount() const { return static_cast<int>(m_images.size()); }

    // The pane and the bar that selecting a node fills.
    void SetPanes(CInfoListDlg* info, CZemColorPD* bar);
    // Where the menus get the trees and the state bits (the owner page).
    void SetMenuContextSource(std::function<MenuContext()> source) { m_menuContext = std::move(source); }

    struct Node {
        QString text;
        int image = 0;
        int parent = -1;
        QString key;
        QVariant data;
    };
    // Replaces every node; the node with the selected node's name is
    // selected again when there is one.
    void Rebuild(const std::vector<Node>& nodes);
    QString SelectedKey() const;
    QTreeWidgetItem* ItemByKey(const QString& key) const;
    // The image number a node shows.
    static int ImageOf(const QTreeWidgetItem* item);

    // The pop-up menu of the node (nullptr when it has none); its actions
    // carry the command numbers as data. The caller owns the menu.
    QMenu* BuildContextMenu(QTreeWidgetItem* item, QWidget* parent);

    // Fills the information pane and the disk space bar for the selection.
    virtual void ShowItemInfo() = 0;

    // A copy of the selected node's item.
    template <typename Item>
    std::optional<Item> SelectedItemAs() const
    {
        const QTreeWidgetItem* item = currentItem();
        if (!item)
            return std::nullopt;
        return item->data(0, kItemRole).template value<Item>();
    }
    // Rebuilds the nodes from a tree's contents; key names a node's item.
    template <typename Content, typename KeyFn>
    void RebuildFrom(const Content& content, KeyFn key)
    {
        std::vector<Node> nodes;
        nodes.reserve(content.nodes.size());
        for (const auto& n : content.nodes)
            nodes.push_back({QString::fromStdString(n.text), n.image, n.parent, QString::fromStdString(key(n.item)),
                             QVariant::fromValue(n.item)});
        Rebuild(nodes);
    }

signals:
    // A command of the context menu, for the owner page.
    void TreeCommand(int command);

protected:
    virtual std::vector<MenuEntry> MenuEntriesFor(const QTreeWidgetItem* item) const = 0;
    void ShowView(const ItemView& view);
    MenuContext CurrentMenuContext() const { return m_menuContext ? m_menuContext() : MenuContext{}; }

    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    CInfoListDlg* m_info = nullptr;
    CZemColorPD* m_bar = nullptr;

private:
    std::vector<QIcon> m_images;
    bool m_rebuilding = false;
    const char* m_keyUpTrace;
    std::function<MenuContext()> m_menuContext;
};

// A tree of one kind of item: how a node is named across refreshes, what
// the pane shows for it and what its menu offers come from the logic.
template <typename Item, typename Content, std::string (*KeyOf)(const Item&), ItemView (*ViewOf)(const Item&),
          std::vector<MenuEntry> (*MenuOf)(const Item&, const MenuContext&)>
class CZemItemTree : public CZemRaidTree {
public:
    using CZemRaidTree::CZemRaidTree;

    // Shows the contents (the selection stays on a node that still exists).
    void FillTree(const Content& content) { RebuildFrom(content, KeyOf); }
    // A copy of the selected node's item.
    std::optional<Item> GetSelectedItemData() const { return SelectedItemAs<Item>(); }
    void ShowItemInfo() override
    {
        if (const std::optional<Item> item = GetSelectedItemData())
            ShowView(ViewOf(*item));
    }

protected:
    std::vector<MenuEntry> MenuEntriesFor(const QTreeWidgetItem* item) const override
    {
        if (!item)
            return {};
        return MenuOf(item->data(0, kItemRole).template value<Item>(), CurrentMenuContext());
    }
};

// The child pane that holds a tree, with skinned scroll bars.
template <typename Tree>
class CZemTreePane : public QWidget {
public:
    static constexpr int kScrollSkinBitmap = 229;
    explicit CZemTreePane(QWidget* parent = nullptr) : QWidget(parent), m_tree(new Tree(this))
    {
        SkinWndScroll(m_tree, LoadResBitmap(kScrollSkinBitmap));
    }
    // The pane's place; the tree is 10 pixels narrower.
    void SetPlaceRect(const QRect& rect) { PlaceTreePane(this, m_tree, rect); }
    Tree* GetTree() const { return m_tree; }

private:
    Tree* m_tree;
};

// Puts a tree pane at its place in the page: the tree 10 pixels narrower.
void PlaceTreePane(QWidget* pane, QWidget* tree, const QRect& rect);

} // namespace zukagui
