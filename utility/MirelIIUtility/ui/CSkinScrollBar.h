// Scroll bars painted from one skin bitmap of 9 x 3 square cells (the cell
// side is the bar's thickness). Columns: 0 up, 1 down, 2 thumb, 3 track of a
// vertical bar; 4 left, 5 right, 6 thumb, 7 track of a horizontal bar; 8 the
// corner where two bars meet. Rows: 0 normal, 1 hover, 2 pressed.
//
// The bars are set on a scroll area (SkinWndScroll), which then scrolls by
// them: arrows and track step and page (repeating while held: first after
// 500 ms, then every 100 ms), a dragged thumb scrolls live.
#pragma once

#include <QBasicTimer>
#include <QPixmap>
#include <QPoint>
#include <QScrollBar>

class QAbstractScrollArea;

namespace zukagui {

class CSkinScrollBar : public QScrollBar {
    Q_OBJECT
public:
    // Parts of a bar, numbered as the scroll codes the owner gets.
    enum Part { kNone = -1, kLineUp = 0, kLineDown = 1, kPageUp = 2, kPageDown = 3, kThumb = 5 };
    static constexpr int kDelayTimer = 200, kRepeatTimer = 100;
    static constexpr int kDelayMs = 500, kRepeatMs = 100;
    static constexpr int kMinThumb = 6;

    // Where the parts lie along a bar (in pixels from its start).
    struct Geometry {
        int length = 0;     // L: the bar's length
        int thickness = 0;  // t
        int track = 0;      // T: L - 2t, 0 when negative
        int arrow = 0;      // a: t, or L / 2 without a track
        int thumb = 0;      // h: 0 when there is no thumb
        int thumbStart = 0; // where the thumb begins
        int range = 0;      // R: the positions the thumb can take, less one

        int ThumbEnd() const { return thumbStart + thumb; }
        // The part at a point along the bar; kNone outside it.
        Part PartAt(int along) const;
        // [begin, end) of a part along the bar.
        std::pair<int, int> Span(Part part) const;
    };

    // The geometry for a bar of length L and thickness t, with the scroll
    // state minimum, maximum (the last position the thumb can take), page and
    // the position shown.
    static Geometry ComputeGeometry(int length, int thickness, int minimum, int maximum, int page, int position);
    // The position a drag reaches after moving the pointer `moved` pixels from
    // where it took the thumb at startPosition; clamped to [minimum, maximum].
    // A thumb that fills its whole track stays where it is.
    static int DragPosition(const Geometry& g, int startPosition, int moved, int minimum, int maximum);

    explicit CSkinScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);
    explicit CSkinScrollBar(QWidget* parent = nullptr) : CSkinScrollBar(Qt::Vertical, parent) {}

    // Keeps the skin; the bar becomes as thick as one cell.
    void SetBitmap(const QPixmap& bitmap);
    const QPixmap& Bitmap() const { return m_bitmap; }
    int Thickness() const { return m_thickness; }

    Geometry CurrentGeometry() const;
    // A part's rectangle in the bar.
    QRect PartRect(Part part) const;
    bool IsDragging() const { return m_dragging; }
    Part PressedPart() const { return m_pressedPart; }
    Part HoverPart() const { return m_hoverPart; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void sliderChange(SliderChange change) override;

private:
    bool Skinned() const { return !m_bitmap.isNull() && m_thickness > 0; }
    int Along(const QPoint& p) const { return orientation() == Qt::Vertical ? p.y() : p.x(); }
    int ShownPosition() const { return m_dragPos >= 0 ? m_dragPos : value(); }
    void SendPart(Part part);
    void StopRepeat();
    void UpdateHover(const QPoint& pos);
    void DrawPart(QPainter& p, Part part, int row) const;
    int RowOf(Part part) const;

    QPixmap m_bitmap;
    int m_thickness = 0;
    int m_rowHeight = 0;

    int m_dragPos = -1;      // position during a drag, -1 otherwise
    bool m_dragging = false;
    int m_dragStartAlong = 0;
    int m_dragStartPos = 0;

    Part m_pressedPart = kNone;
    Part m_hoverPart = kNone;
    bool m_leftPressed = false; // the pointer has left the pressed arrow or track
    QPoint m_lastPos;
    QBasicTimer m_timer;
    int m_timerId = 0; // kDelayTimer or kRepeatTimer while one runs
};

} // namespace zukagui
