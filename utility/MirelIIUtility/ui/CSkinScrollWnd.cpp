/*
 * Replaces the scroll bars of a scroll area with skinned ones and covers the corner between them
 * with a small child widget. That widget also serves as the mark that a control is skinned:
 * SkinScrollFrameOf finds it, SkinWndScroll returns it instead of skinning twice, and
 * UnskinWndScroll deletes it and puts plain bars back. As an event filter on the bars, their
 * containers and the control, it follows each move, resize, show or hide.
 */
#include "CSkinScrollWnd.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>
#include <QScrollBar>

#include "CSkinScrollBar.h"

namespace zukagui {

namespace {

const char* const kFrameName = "SkinScrollBarFrame";

// A bar is usable only while there is more than one page to scroll through.
void EnableByRange(CSkinScrollBar* bar)
{
    QObject::connect(bar, &QAbstractSlider::rangeChanged, bar,
                     [bar](int min, int max) { bar->setEnabled(max > min); });
    // The signal fires only on a change, so the present range has to be applied once by hand.
    bar->setEnabled(bar->maximum() > bar->minimum());
}

} // namespace

CSkinScrollWnd::CSkinScrollWnd(QAbstractScrollArea* control, const QPixmap& bitmap)
    : QWidget(control), m_control(control), m_bitmap(bitmap), m_cell(bitmap.width() / 9)
{
    setObjectName(QString::fromLatin1(kFrameName));
}

void CSkinScrollWnd::Relayout()
{
    if (!m_control || !m_horz || !m_vert)
        return;
    if (!m_horz->isVisible() || !m_vert->isVisible()) {
        hide();
        return;
    }
    // The bars may sit inside container widgets, so their own positions are not in the control's
    // coordinates. The corner takes x and width from the vertical bar, y and height from the
    // horizontal one.
    const QPoint v = m_vert->mapTo(m_control, QPoint(0, 0));
    const QPoint h = m_horz->mapTo(m_control, QPoint(0, 0));
    setGeometry(v.x(), h.y(), m_vert->width(), m_horz->height());
    show();
    raise();
}

bool CSkinScrollWnd::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::LayoutDirectionChange: Relayout(); break;
    default: break;
    }
    // The filter only watches; the base class returns false, so the event still reaches its
    // target.
    return QWidget::eventFilter(watched, event);
}

int CSkinScrollWnd::Corner() const
{
    if (!m_control || !m_horz || !m_vert || !m_horz->isVisible() || !m_vert->isVisible())
        return kNoCorner;
    return m_control->layoutDirection() == Qt::RightToLeft ? kCornerLeft : kCornerRight;
}

void CSkinScrollWnd::paintEvent(QPaintEvent*)
{
    if (m_bitmap.isNull() || m_cell <= 0)
        return;
    QPainter p(this);
    // The corner cell: row 1 beside a left scroll bar, row 0 otherwise.
    const int row = (m_control && m_control->layoutDirection() == Qt::RightToLeft) ? 1 : 0;
    const int rowHeight = m_bitmap.height() / 3;
    p.drawPixmap(rect(), m_bitmap, QRect(8 * m_cell, row * rowHeight, m_cell, rowHeight));
}

CSkinScrollWnd* SkinScrollFrameOf(QAbstractScrollArea* control)
{
    if (!control)
        return nullptr;
    // The search stops at direct children so that the frame of a scroll area nested inside this
    // one is not taken for its own.
    return control->findChild<CSkinScrollWnd*>(QString(), Qt::FindDirectChildrenOnly);
}

CSkinScrollWnd* SkinWndScroll(QAbstractScrollArea* control, const QPixmap& bitmap)
{
    if (!control)
        return nullptr;
    // A second call keeps the first skin and ignores the bitmap passed with it.
    if (CSkinScrollWnd* frame = SkinScrollFrameOf(control))
        return frame;
    auto* frame = new CSkinScrollWnd(control, bitmap);
    auto* horz = new CSkinScrollBar(Qt::Horizontal);
    auto* vert = new CSkinScrollBar(Qt::Vertical);
    horz->SetBitmap(bitmap);
    vert->SetBitmap(bitmap);
    // The control hands its scroll state over to the new bars.
    control->setHorizontalScrollBar(horz);
    control->setVerticalScrollBar(vert);
    // This follows the handover, when the bars already have the control's real range.
    EnableByRange(horz);
    EnableByRange(vert);
    frame->m_horz = horz;
    frame->m_vert = vert;
    // Follow the bars and the boxes the control keeps them in.
    for (QWidget* w : {static_cast<QWidget*>(horz), static_cast<QWidget*>(vert), horz->parentWidget(),
                       vert->parentWidget(), static_cast<QWidget*>(control)})
        if (w)
            w->installEventFilter(frame);
    frame->Relayout();
    return frame;
}

void UnskinWndScroll(QAbstractScrollArea* control)
{
    CSkinScrollWnd* frame = SkinScrollFrameOf(control);
    if (!frame)
        return;
    delete frame; // before the bars it watches go
    // The control deletes the bar it held when a new one is set, so the skinned bars need no
    // delete here.
    control->setHorizontalScrollBar(new QScrollBar(Qt::Horizontal));
    control->setVerticalScrollBar(new QScrollBar(Qt::Vertical));
}

} // namespace zukagui
