/*
 * A tree that is filled from a flat node list and keeps an information list and a disk bar in step
 * with the current node. Rebuild replaces all items and finds the earlier selection again by its
 * key, since the item pointers do not survive. A changed selection, a click and a released key
 * each lead to ShowItemInfo, and ShowView fills the two panes. The context menu only emits the
 * chosen command as TreeCommand; carrying it out is left to the receiver.
 */
#include "CZemRaidTree.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPalette>

#include "CInfoListDlg.h"
#include "CZemColorPD.h"
#include "Common.h"
#include "Trace.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

CZemRaidTree::CZemRaidTree(QWidget* parent, const char* keyUpTrace) : QTreeWidget(parent), m_keyUpTrace(keyUpTrace)
{
    setHeaderHidden(true);
    setColumnCount(1);
    setIconSize(QSize(24, 24));
    setSelectionMode(QAbstractItemView::SingleSelection);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Text, Qt::black);
    setPalette(pal);
    // Clearing and refilling also change the current item; the flag keeps those passing states
    // from reaching the panes.
    connect(this, &QTreeWidget::currentItemChanged, this, [this] {
        if (!m_rebuilding)
            ShowItemInfo();
    });
    // A click on the item that is already current changes nothing in the selection, so it needs
    // its own connection to refresh the panes.
    connect(this, &QTreeWidget::itemClicked, this, [this] { ShowItemInfo(); });
}

void CZemRaidTree::LoadImages(int firstId, int count, QColor maskColor)
{
    m_images.clear();
    for (int i = 0; i < count; ++i)
        m_images.emplace_back(LoadResBitmapMasked(firstId + i, maskColor));
}

void CZemRaidTree::SetPanes(CInfoListDlg* info, CZemColorPD* bar)
{
    m_info = info;
    m_bar = bar;
}

void CZemRaidTree::Rebuild(const std::vector<Node>& nodes)
{
    // Has to be read before clear(), which deletes the items.
    const QString selected = SelectedKey();
    m_rebuilding = true;
    clear();
    std::vector<QTreeWidgetItem*> made;
    made.reserve(nodes.size());
    QTreeWidgetItem* keep = nullptr;
    for (const Node& n : nodes) {
        // The parent is an index into the same list and must come before its children. With
        // parents -1, 0, 0, 2 the fourth node hangs below the third; an index that is negative or
        // not yet made puts the node at the top level.
        QTreeWidgetItem* parent =
            n.parent >= 0 && n.parent < static_cast<int>(made.size()) ? made[static_cast<std::size_t>(n.parent)] : nullptr;
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
        item->setText(0, n.text);
        if (n.image >= 0 && n.image < static_cast<int>(m_images.size()))
            item->setIcon(0, m_images[static_cast<std::size_t>(n.image)]);
        // Stored even when no such image is loaded, so ImageOf returns the number the node was
        // given.
        item->setData(0, kImageRole, n.image);
        item->setData(0, kItemRole, n.data);
        item->setData(0, kKeyRole, n.key);
        made.push_back(item);
        // If several nodes carry the same key, the first one is selected.
        if (!selected.isEmpty() && n.key == selected && !keep)
            keep = item;
    }
    expandAll();
    // Without the old node nothing is selected (Qt would pick the first).
    setCurrentItem(keep);
    // Falls only after the selection is restored, so a rebuild by itself does not update the
    // panes.
    m_rebuilding = false;
}

QString CZemRaidTree::SelectedKey() const
{
    const QTreeWidgetItem* item = currentItem();
    return item ? item->data(0, kKeyRole).toString() : QString();
}

QTreeWidgetItem* CZemRaidTree::ItemByKey(const QString& key) const
{
    for (QTreeWidgetItemIterator it(const_cast<CZemRaidTree*>(this)); *it; ++it)
        if ((*it)->data(0, kKeyRole).toString() == key)
            return *it;
    return nullptr;
}

int CZemRaidTree::ImageOf(const QTreeWidgetItem* item)
{
    return item ? item->data(0, kImageRole).toInt() : -1;
}

// Gives nullptr when there is no item or nothing to offer. An id of 0 makes a separator and also
// stands for no choice in contextMenuEvent, so a real command needs another number.
QMenu* CZemRaidTree::BuildContextMenu(QTreeWidgetItem* item, QWidget* parent)
{
    if (!item)
        return nullptr;
    const std::vector<MenuEntry> entries = MenuEntriesFor(item);
    if (entries.empty())
        return nullptr;
    auto* menu = new QMenu(parent);
    for (const MenuEntry& e : entries) {
        if (e.id == 0) {
            menu->addSeparator();
            continue;
        }
        QAction* a = menu->addAction(IniText(e.key));
        a->setData(e.id);
        a->setEnabled(e.enabled);
    }
    return menu;
}

void CZemRaidTree::ShowView(const ItemView& view)
{
    // Hidden first and shown again only if the view has a bar and ShowDisk accepts it, so a disk
    // of size 0 leaves no bar behind.
    if (m_bar)
        m_bar->hide();
    if (m_info) {
        if (view.pane.title.empty())
            m_info->ResetColumns();
        else
            m_info->ShowPane(view.pane);
    }
    if (m_bar && view.bar && m_bar->ShowDisk(*view.bar))
        m_bar->show();
}

void CZemRaidTree::contextMenuEvent(QContextMenuEvent* event)
{
    QTreeWidgetItem* item = itemAt(event->pos());
    if (!item)
        return;
    // Comes before the lock test, so a right click selects the item even when no menu opens.
    setCurrentItem(item);
    // Another activity (a refresh) holds the views.
    if (IsAppLockBusy())
        return;
    QMenu* menu = BuildContextMenu(item, this);
    if (!menu)
        return;
    QAction* chosen = menu->exec(event->globalPos());
    // The action belongs to the menu, so its number is taken before the menu is deleted. The item
    // is not used after exec, whose event loop may have let the tree be rebuilt.
    const int command = chosen ? chosen->data().toInt() : 0;
    delete menu;
    if (command)
        emit TreeCommand(command);
}

void CZemRaidTree::keyReleaseEvent(QKeyEvent* event)
{
    Trace(m_keyUpTrace);
    QTreeWidget::keyReleaseEvent(event);
    ShowItemInfo();
}

void CZemRaidTree::keyPressEvent(QKeyEvent* event)
{
    // Enter and Escape must not reach the page (it would close).
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void PlaceTreePane(QWidget* pane, QWidget* tree, const QRect& rect)
{
    pane->setGeometry(rect);
    // Leaves 10 pixels free at the right; a pane narrower than that gives the tree width 0 instead
    // of a negative one.
    tree->setGeometry(0, 0, std::max(0, rect.width() - 10), rect.height());
}

} // namespace zukagui
