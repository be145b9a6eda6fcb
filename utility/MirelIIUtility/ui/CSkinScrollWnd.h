// Skinned scroll bars around any scrolling control (list, tree, edit box):
// SkinWndScroll puts two CSkinScrollBar on the control in place of its own
// and a CSkinScrollWnd that fills the corner square while both bars show;
// UnskinWndScroll gives the control plain bars again. The bars show when the
// control has something to scroll that way, and are disabled while
// everything fits in one page.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "CSkinScrollBar.h"

class QAbstractScrollArea;

namespace zukagui {

class CSkinScrollWnd : public QWidget {
    Q_OBJECT
public:
    // Corner modes: none, corner at the bottom left (left scroll bar), at the
    // bottom right.
    enum CornerMode { kNoCorner = 0, kCornerLeft = 1, kCornerRight = 2 };

    CSkinScrollWnd(QAbstractScrollArea* control, const QPixmap& bitmap);

    CSkinScrollBar* HorzBar() const { return m_horz; }
    CSkinScrollBar* VertBar() const { return m_vert; }
    QAbstractScrollArea* Control() const { return m_control; }
    int CellSide() const { return m_cell; }
    int Corner() const;

    QSize sizeHint() const override { return QSize(m_cell, m_cell); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Covers the corner square while both bars show, else hides.
    void Relayout();

    friend CSkinScrollWnd* SkinWndScroll(QAbstractScrollArea*, const QPixmap&);
    QPointer<QAbstractScrollArea> m_control;
    QPixmap m_bitmap;
    int m_cell = 0;
    QPointer<CSkinScrollBar> m_horz, m_vert;
};

// Wraps the control with skinned bars; returns the frame (owned by the
// control), or the frame it has already.
CSkinScrollWnd* SkinWndScroll(QAbstractScrollArea* control, const QPixmap& bitmap);
// The frame of a wrapped control (nullptr when it has none).
CSkinScrollWnd* SkinScrollFrameOf(QAbstractScrollArea* control);
// Gives the control plain scroll bars again and drops its frame.
void UnskinWndScroll(QAbstractScrollArea* control);

} // namespace zukagui
