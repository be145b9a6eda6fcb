/*
 * Presents a tree widget as a flat table: a row is a top-level item, and its number is the item's
 * index. Texts sit in the item's columns, while the image and the attached data live in column 0.
 * Insert positions are clamped to the valid range, whereas calls that name a missing row do
 * nothing or return an empty value. The constructor leaves the list without columns, so
 * InsertColumn has to supply them.
 */
#include "CZemSkinListCtrl.h"

#include <QPalette>

namespace zukagui {

namespace {
constexpr int kDataRole = Qt::UserRole + 1;
}

CZemSkinListCtrl::CZemSkinListCtrl(QWidget* parent) : QTreeWidget(parent), m_header(new CSkinHeaderCtrl(this))
{
    setHeader(m_header);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A tree widget starts with one column; dropping to zero makes the first InsertColumn give
    // exactly one.
    setColumnCount(0);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Text, Qt::black);
    setPalette(pal);
}

void CZemSkinListCtrl::InsertColumn(int col, const QString& heading, int width)
{
    const int n = columnCount();
    col = qBound(0, col, n);
    QStringList labels;
    for (int i = 0; i < n; ++i)
        labels << (headerItem() ? headerItem()->text(i) : QString());
    labels.insert(col, heading);
    setColumnCount(n + 1);
    // Rows keep their texts in their columns.
    for (int r = 0; r < topLevelItemCount(); ++r) {
        QTreeWidgetItem* item = topLevelItem(r);
        // Copied from the right so that no text is overwritten before it has moved. With two
        // columns and col 1, the text of column 1 goes to column 2 and column 1 is then emptied.
        // Images and item data are not moved.
        for (int c = n; c > col; --c)
            item->setText(c, item->text(c - 1));
        item->setText(col, QString());
    }
    setHeaderLabels(labels);
    setColumnWidth(col, width);
}

int CZemSkinListCtrl::InsertRow(int index, const QString texts[], int count)
{
    // texts[0] is read without a further test below, so an empty list is refused here, also for
    // the QStringList overload.
    if (count <= 0 || !texts)
        return -1;
    const int row = qBound(0, index, topLevelItemCount());
    auto* item = new QTreeWidgetItem;
    item->setText(0, texts[0]);
    insertTopLevelItem(row, item);
    for (int i = 1; i < count; ++i)
        item->setText(i, texts[i]);
    return row;
}

int CZemSkinListCtrl::InsertRow(int index, const QStringList& texts)
{
    return InsertRow(index, texts.constData(), int(texts.size()));
}

int CZemSkinListCtrl::InsertItem(int index, const QString& text, int image)
{
    const int row = InsertRow(index, &text, 1);
    SetItemImage(row, image);
    return row;
}

void CZemSkinListCtrl::SetImages(const QVector<QPixmap>& images, const QSize& size)
{
    // Rows that already have an icon keep it; the new images show only after the next
    // SetItemImage.
    m_images = images;
    setIconSize(size);
}

void CZemSkinListCtrl::SetItemImage(int row, int image)
{
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item)
        return;
    if (image >= 0 && image < m_images.size())
        item->setIcon(0, QIcon(m_images[image]));
    else
        item->setIcon(0, QIcon());
}

bool CZemSkinListCtrl::DeleteItem(int row)
{
    // Taking the item out passes its ownership to this method, which must delete it. For a missing
    // row the pointer is null, the delete does nothing and the result is false.
    QTreeWidgetItem* item = takeTopLevelItem(row);
    delete item;
    return item != nullptr;
}

QString CZemSkinListCtrl::GetItemText(int row, int col) const
{
    const QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->text(col) : QString();
}

void CZemSkinListCtrl::SetItemText(int row, int col, const QString& text)
{
    if (QTreeWidgetItem* item = topLevelItem(row))
        item->setText(col, text);
}

void CZemSkinListCtrl::SetItemData(int row, const QVariant& data)
{
    if (QTreeWidgetItem* item = topLevelItem(row))
        item->setData(0, kDataRole, data);
}

QVariant CZemSkinListCtrl::GetItemData(int row) const
{
    const QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->data(0, kDataRole) : QVariant();
}

int CZemSkinListCtrl::GetSelectedRow() const
{
    const auto items = selectedItems();
    return items.isEmpty() ? -1 : indexOfTopLevelItem(items.first());
}

void CZemSkinListCtrl::SetSelectedRow(int row)
{
    QTreeWidgetItem* item = topLevelItem(row);
    // A missing row, including the -1 that GetSelectedRow returns for no selection, clears the
    // selection.
    if (!item) {
        clearSelection();
        return;
    }
    setCurrentItem(item);
    item->setSelected(true);
}

} // namespace zukagui
