// The utility's list in report form: rows of texts in columns, an optional
// image per row, the skinned header, a white background. Rows scroll by
// whole rows with the arrows and live while the thumb is dragged.
#pragma once

#include <QPixmap>
#include <QStringList>
#include <QTreeWidget>
#include <QVariant>
#include <QVector>

#include "CSkinHeaderCtrl.h"

namespace zukagui {

class CZemSkinListCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit CZemSkinListCtrl(QWidget* parent = nullptr);

    CSkinHeaderCtrl* SkinHeader() const { return m_header; }

    // Adds a column at col with its heading and width in pixels.
    void InsertColumn(int col, const QString& heading, int width);
    // Inserts a row at index (at the end when index is past it) with
    // texts[0] in the first column and texts[1..count-1] in the others.
    // Returns the row's index.
    int InsertRow(int index, const QString texts[], int count);
    int InsertRow(int index, const QStringList& texts);
    // Inserts a row with one text and the image of that number (-1: none).
    int InsertItem(int index, const QString& text, int image = -1);

    // Images of the rows, by number (as an image list holds them).
    void SetImages(const QVector<QPixmap>& images, const QSize& size);
    void SetItemImage(int row, int image);

    int GetItemCount() const { return topLevelItemCount(); }
    void DeleteAllItems() { clear(); }
    bool DeleteItem(int row);
    QString GetItemText(int row, int col) const;
    void SetItemText(int row, int col, const QString& text);
    void SetItemData(int row, const QVariant& data);
    QVariant GetItemData(int row) const;
    // The selected row, -1 when none.
    int GetSelectedRow() const;
    void SetSelectedRow(int row);

private:
    CSkinHeaderCtrl* m_header;
    QVector<QPixmap> m_images;
};

} // namespace zukagui
