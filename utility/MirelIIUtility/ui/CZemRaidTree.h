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

#include <optional>
#include <vector>

#include "ConfigCommands.h"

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

    explicit CZemRaidTree(QWidget* parent = nullptr);

    // Images firstId..firstId+count-1 of the program's bitmaps, 24 x 24,
    // with the mask colour transparent.
    void LoadImages(int firstId, int count, QColor maskColor);
    int ImageCount() const { return static_cast<int>(m_images.size()); }

    // The pane and the bar that selecting a node fills.
    void SetPanes(CInfoListDlg* info, CZemColorPD* bar);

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
    void ShowView(const struct ItemView& view);

    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    CInfoListDlg* m_info = nullptr;
    CZemColorPD* m_bar = nullptr;

private:
    std::vector<QIcon> m_images;
    bool m_rebuilding = false;
};

// Puts a tree pane at its place in the page: the tree 10 pixels narrower.
void PlaceTreePane(QWidget* pane, QWidget* tree, const QRect& rect);

} // namespace zukagui
