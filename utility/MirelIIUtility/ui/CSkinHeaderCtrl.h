// The header of the utility's lists, painted from the program's bitmaps:
// 227 is the body (one pixel wide, stretched), 228 the left edge of the first
// column, 226 the right edge of every column. Texts that do not fit end with
// an ellipsis.
#pragma once

#include <QHeaderView>

namespace zukagui {

class CSkinHeaderCtrl : public QHeaderView {
    Q_OBJECT
public:
    static constexpr int kBodyBitmap = 227, kRightEdgeBitmap = 226, kLeftEdgeBitmap = 228;

    explicit CSkinHeaderCtrl(QWidget* parent = nullptr);

    // The font of the header texts: "Sevenet 7" of height 14 when the system
    // has it, else Arial of that height.
    static QFont HeaderFont();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // The owner-draw step of each item, after its skin and before its text;
    // nothing here. Headers that draw more into an item override it.
    virtual void DrawItem(QPainter& painter, const QRect& itemRect, int logicalIndex);

private:
    QPixmap m_body, m_left, m_right;
};

} // namespace zukagui
