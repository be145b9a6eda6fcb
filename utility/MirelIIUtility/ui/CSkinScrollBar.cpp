/*
 * Draws a scroll bar from skin cells and handles its mouse input, while value, range and steps
 * stay in QScrollBar. ComputeGeometry turns length and scroll state into part positions, which
 * both painting and hit testing use, so what is drawn and what is clicked agree. A press either
 * starts a thumb drag or sends a step and starts a timer that repeats it; the release ends both.
 * Until SetBitmap has supplied a usable skin, the painting and mouse handlers fall back to the
 * base class.
 */
#include "CSkinScrollBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimerEvent>

#include <algorithm>
#include <cstdint>

namespace zukagui {

// ---- geometry -------------------------------------------------------------

CSkinScrollBar::Part CSkinScrollBar::Geometry::PartAt(int along) const
{
    // The parts are half-open and tested from start to end. With length 100, arrow 16, thumbStart
    // 30 and thumb 20, points 0-15 are line up, 16-29 page up, 30-49 thumb, 50-83 page down and
    // 84-99 line down.
    if (along < 0 || along >= length)
        return kNone;
    if (along < arrow)
        return kLineUp;
    if (along >= length - arrow)
        return kLineDown;
    if (along < thumbStart)
        return kPageUp;
    if (along < ThumbEnd())
        return kThumb;
    return kPageDown;
}

std::pair<int, int> CSkinScrollBar::Geometry::Span(Part part) const
{
    switch (part) {
    case kLineUp: return {0, arrow};
    case kPageUp: return {arrow, thumbStart};
    case kThumb: return {thumbStart, ThumbEnd()};
    // The max keeps the end from falling before the beginning.
    case kPageDown: return {ThumbEnd(), std::max(ThumbEnd(), length - arrow)};
    case kLineDown: return {length - arrow, length};
    case kNone: break;
    }
    return {0, 0};
}

CSkinScrollBar::Geometry CSkinScrollBar::ComputeGeometry(int length, int thickness, int minimum, int maximum, int page,
                                                         int position)
{
    Geometry g;
    g.length = std::max(0, length);
    g.thickness = std::max(0, thickness);
    // A bar no longer than two cells has no track, and the arrows share its length: length 20 with
    // thickness 16 gives track 0 and arrows of 10.
    g.track = std::max(0, g.length - 2 * g.thickness);
    g.arrow = g.track == 0 ? g.length / 2 : g.thickness;
    g.range = std::max(0, maximum - minimum);
    page = std::max(0, page);
    // The clamp below needs a track of at least kMinThumb. A shorter track or an empty range
    // leaves the thumb at 0. Example: length 200, thickness 16, range 100 and page 20 give track
    // 168 and thumb 20 * 168 / 120 = 28.
    if (g.track > 5 && g.range != 0) {
        // The thumb is to the track what the page is to all positions.
        const std::int64_t h = std::int64_t(page) * g.track / (std::int64_t(g.range) + page);
        g.thumb = int(std::clamp<std::int64_t>(h, kMinThumb, g.track));
    }
    if (g.range == 0) {
        // With no range the thumb is 0 long, so the two page parts meet in the middle of the
        // track.
        g.thumbStart = g.arrow + (g.track - g.thumb) / 2;
    } else {
        const std::int64_t p = std::clamp(position, minimum, maximum) - std::int64_t(minimum);
        // The thumb's free travel is split in proportion to the position. In the example above,
        // position 50 of 0-100 gives 16 + (168 - 28) * 50 / 100 = 86.
        g.thumbStart = g.arrow + int(std::int64_t(g.track - g.thumb) * p / g.range);
    }
    return g;
}

int CSkinScrollBar::DragPosition(const Geometry& g, int startPosition, int moved, int minimum, int maximum)
{
    const int free = g.track - g.thumb; // how far the thumb can travel
    if (free <= 0 || g.range == 0 || maximum < minimum)
        return std::clamp(startPosition, minimum, std::max(minimum, maximum));
    // The reverse of the thumb placement: with 140 pixels of travel and range 100, moving 35
    // pixels from position 50 gives 50 + 100 * 35 / 140 = 75. The product is 64-bit so that a
    // large range cannot overflow it.
    const std::int64_t pos = startPosition + std::int64_t(g.range) * moved / free;
    return int(std::clamp<std::int64_t>(pos, minimum, maximum));
}

// ---- the bar --------------------------------------------------------------

CSkinScrollBar::CSkinScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent)
{
    setMouseTracking(true);
}

void CSkinScrollBar::SetBitmap(const QPixmap& bitmap)
{
    m_bitmap = bitmap;
    // The skin is 9 cells wide and 3 high, so a 144 x 48 bitmap gives cells of 16 x 16. A bitmap
    // narrower than 9 pixels gives thickness 0 and counts as no skin.
    m_thickness = bitmap.width() / 9;
    m_rowHeight = bitmap.height() / 3;
    if (Skinned()) {
        if (orientation() == Qt::Vertical)
            resize(m_thickness, height());
        else
            resize(width(), m_thickness);
    }
    updateGeometry();
    update();
}

QSize CSkinScrollBar::sizeHint() const
{
    if (!Skinned())
        return QScrollBar::sizeHint();
    return orientation() == Qt::Vertical ? QSize(m_thickness, 4 * m_thickness) : QSize(4 * m_thickness, m_thickness);
}

QSize CSkinScrollBar::minimumSizeHint() const
{
    if (!Skinned())
        return QScrollBar::minimumSizeHint();
    return orientation() == Qt::Vertical ? QSize(m_thickness, 2 * m_thickness) : QSize(2 * m_thickness, m_thickness);
}

CSkinScrollBar::Geometry CSkinScrollBar::CurrentGeometry() const
{
    const int length = orientation() == Qt::Vertical ? height() : width();
    return ComputeGeometry(length, m_thickness, minimum(), maximum(), pageStep(), ShownPosition());
}

QRect CSkinScrollBar::PartRect(Part part) const
{
    const auto [b, e] = CurrentGeometry().Span(part);
    // An empty part yields a null rectangle, which DrawPart skips and which contains no point.
    if (e <= b)
        return {};
    return orientation() == Qt::Vertical ? QRect(0, b, width(), e - b) : QRect(b, 0, e - b, height());
}

int CSkinScrollBar::RowOf(Part part) const
{
    // A drag outranks hover, so the thumb stays in the pressed row even when the pointer slips off
    // the bar. Of the other parts only the arrows use that row; a held track piece does not.
    if (part == kThumb) {
        if (m_dragging)
            return 2;
        return m_hoverPart == kThumb ? 1 : 0;
    }
    if ((part == kLineUp || part == kLineDown) && part == m_pressedPart && !m_leftPressed)
        return 2;
    return part == m_hoverPart ? 1 : 0;
}

void CSkinScrollBar::DrawPart(QPainter& p, Part part, int row) const
{
    const QRect r = PartRect(part);
    if (r.isEmpty())
        return;
    const bool vertical = orientation() == Qt::Vertical;
    int column = 0;
    switch (part) {
    case kLineUp: column = vertical ? 0 : 4; break;
    case kLineDown: column = vertical ? 1 : 5; break;
    case kThumb: column = vertical ? 2 : 6; break;
    case kPageUp:
    case kPageDown: column = vertical ? 3 : 7; break;
    case kNone: return;
    }
    const int t = m_thickness;
    // For example, a hovered thumb of a vertical bar with 16-pixel cells is taken from column 2,
    // row 1, at (32, 16).
    const QRect cell(column * t, row * m_rowHeight, t, m_rowHeight);

    if (part == kLineUp || part == kLineDown) {
        // Arrows of full cell size are copied pixel for pixel; shortened ones are scaled to fit.
        if (r.width() == t && r.height() == t)
            p.drawPixmap(r.topLeft(), m_bitmap, cell);
        else
            p.drawPixmap(r, m_bitmap, cell);
        return;
    }
    if (part == kThumb) {
        // Both ends from the cell's first and last 3 pixels, the middle tiled.
        constexpr int kEnd = 3;
        if (vertical) {
            p.drawPixmap(QRect(r.left(), r.top(), r.width(), kEnd), m_bitmap, QRect(cell.left(), cell.top(), t, kEnd));
            p.drawPixmap(QRect(r.left(), r.bottom() - kEnd + 1, r.width(), kEnd), m_bitmap,
                         QRect(cell.left(), cell.bottom() - kEnd + 1, t, kEnd));
            const QPixmap inner = m_bitmap.copy(cell.adjusted(0, kEnd, 0, -kEnd)).scaled(r.width(), cell.height() - 2 * kEnd);
            // A thumb of the minimum length 6 consists of its two 3-pixel ends and has no middle
            // to tile.
            if (!inner.isNull() && r.height() > 2 * kEnd)
                p.drawTiledPixmap(r.adjusted(0, kEnd, 0, -kEnd), inner);
        } else {
            p.drawPixmap(QRect(r.left(), r.top(), kEnd, r.height()), m_bitmap, QRect(cell.left(), cell.top(), kEnd, m_rowHeight));
            p.drawPixmap(QRect(r.right() - kEnd + 1, r.top(), kEnd, r.height()), m_bitmap,
                         QRect(cell.right() - kEnd + 1, cell.top(), kEnd, m_rowHeight));
            const QPixmap inner = m_bitmap.copy(cell.adjusted(kEnd, 0, -kEnd, 0)).scaled(t - 2 * kEnd, r.height());
            if (!inner.isNull() && r.width() > 2 * kEnd)
                p.drawTiledPixmap(r.adjusted(kEnd, 0, -kEnd, 0), inner);
        }
        return;
    }
    // Tracks: the track cell tiled (fitted across the bar).
    const QPixmap tile = m_bitmap.copy(cell).scaled(vertical ? r.width() : t, vertical ? t : r.height());
    p.drawTiledPixmap(r, tile);
}

void CSkinScrollBar::paintEvent(QPaintEvent* event)
{
    if (!Skinned()) {
        QScrollBar::paintEvent(event);
        return;
    }
    QPainter p(this);
    for (Part part : {kLineUp, kPageUp, kThumb, kPageDown, kLineDown})
        DrawPart(p, part, RowOf(part));
}

// triggerAction applies the slider's own step sizes and limits, so a step at either end cannot
// leave the range.
void CSkinScrollBar::SendPart(Part part)
{
    switch (part) {
    case kLineUp: triggerAction(SliderSingleStepSub); break;
    case kLineDown: triggerAction(SliderSingleStepAdd); break;
    case kPageUp: triggerAction(SliderPageStepSub); break;
    case kPageDown: triggerAction(SliderPageStepAdd); break;
    case kThumb:
    case kNone: break;
    }
}

void CSkinScrollBar::StopRepeat()
{
    m_timer.stop();
    m_timerId = 0;
}

void CSkinScrollBar::mousePressEvent(QMouseEvent* event)
{
    if (!Skinned()) {
        QScrollBar::mousePressEvent(event);
        return;
    }
    event->accept();
    // Further presses are ignored while a drag or a held part is active, so one gesture cannot
    // replace another.
    if (event->button() != Qt::LeftButton || m_dragging || m_pressedPart != kNone)
        return;
    m_lastPos = event->position().toPoint();
    const Part part = CurrentGeometry().PartAt(Along(m_lastPos));
    if (part == kThumb) {
        m_dragging = true;
        m_dragStartAlong = Along(m_lastPos);
        m_dragStartPos = value();
        m_dragPos = value();
        setSliderDown(true);
        update();
        return;
    }
    if (part == kNone)
        return;
    m_pressedPart = part;
    m_leftPressed = false;
    // With hover cleared, a held arrow falls back to the normal row once the pointer leaves it.
    m_hoverPart = kNone;
    // The first step is sent at once; the timer only serves the repeats.
    SendPart(part);
    m_timer.start(kDelayMs, this);
    m_timerId = kDelayTimer;
    update();
}

void CSkinScrollBar::timerEvent(QTimerEvent* event)
{
    // Timers that belong to the base class are passed on.
    if (event->timerId() != m_timer.timerId()) {
        QScrollBar::timerEvent(event);
        return;
    }
    // The delay tick sends no step and only switches the interval, so the second step comes 500 +
    // 100 = 600 ms after the press.
    if (m_timerId == kDelayTimer) {
        // From now on the part repeats.
        m_timer.start(kRepeatMs, this);
        m_timerId = kRepeatTimer;
        return;
    }
    if (m_pressedPart == kNone) {
        StopRepeat();
        return;
    }
    // The timer keeps running while the pointer is away, so repeating resumes without a new delay
    // when it returns.
    if (m_leftPressed)
        return;
    // At the end of the range the repeat stops for good; only a new press starts it again.
    if ((m_pressedPart == kLineUp && value() <= minimum()) || (m_pressedPart == kLineDown && value() >= maximum())) {
        StopRepeat();
        return;
    }
    if ((m_pressedPart == kPageUp || m_pressedPart == kPageDown) &&
        CurrentGeometry().PartAt(Along(m_lastPos)) == kThumb) {
        StopRepeat(); // the thumb has reached the pointer
        return;
    }
    SendPart(m_pressedPart);
}

void CSkinScrollBar::UpdateHover(const QPoint& pos)
{
    const Part part = rect().contains(pos) ? CurrentGeometry().PartAt(Along(pos)) : kNone;
    if (part != m_hoverPart) {
        m_hoverPart = part;
        update();
    }
}

void CSkinScrollBar::mouseMoveEvent(QMouseEvent* event)
{
    if (!Skinned()) {
        QScrollBar::mouseMoveEvent(event);
        return;
    }
    event->accept();
    m_lastPos = event->position().toPoint();
    if (m_dragging) {
        // The position is worked out from the start of the drag, not from the last move, so
        // rounding does not add up and returning the pointer to its start restores the old
        // position.
        const int pos = DragPosition(CurrentGeometry(), m_dragStartPos, Along(m_lastPos) - m_dragStartAlong, minimum(),
                                     maximum());
        if (pos != m_dragPos) {
            m_dragPos = pos;
            setSliderPosition(pos); // scrolls the owner while the thumb moves
            update();
        }
        return;
    }
    if (m_pressedPart != kNone) {
        // A held arrow or track repeats only while the pointer is on it; an
        // arrow shows pressed only then.
        const bool left = !PartRect(m_pressedPart).contains(m_lastPos);
        if (left != m_leftPressed) {
            m_leftPressed = left;
            update();
        }
        return;
    }
    UpdateHover(m_lastPos);
}

void CSkinScrollBar::mouseReleaseEvent(QMouseEvent* event)
{
    if (!Skinned()) {
        QScrollBar::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    m_lastPos = event->position().toPoint();
    if (m_dragging) {
        m_dragging = false;
        // The position is copied first because m_dragPos must return to -1, which makes
        // ShownPosition follow value() again.
        const int pos = m_dragPos;
        m_dragPos = -1;
        setSliderPosition(pos);
        setSliderDown(false);
        m_hoverPart = kNone;
        UpdateHover(m_lastPos);
        update();
        return;
    }
    StopRepeat();
    m_pressedPart = kNone;
    m_leftPressed = false;
    UpdateHover(m_lastPos);
    update();
}

void CSkinScrollBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!Skinned()) {
        QScrollBar::mouseDoubleClickEvent(event);
        return;
    }
    // Qt delivers the second press of a quick double click here instead of as a press, so it sends
    // no step.
    event->accept(); // ignored
}

void CSkinScrollBar::leaveEvent(QEvent* event)
{
    // (-1, -1) lies outside the bar and so clears the hover. During a drag or a held press the
    // state is left to the release.
    if (Skinned() && !m_dragging && m_pressedPart == kNone)
        UpdateHover(QPoint(-1, -1));
    QScrollBar::leaveEvent(event);
}

void CSkinScrollBar::contextMenuEvent(QContextMenuEvent* event)
{
    if (!Skinned())
        QScrollBar::contextMenuEvent(event);
}

void CSkinScrollBar::sliderChange(SliderChange change)
{
    QScrollBar::sliderChange(change);
    // A change of value, range or steps can move or resize the thumb, so the whole bar is
    // repainted.
    update();
}

} // namespace zukagui
