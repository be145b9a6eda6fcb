#include "CSkinScrollWnd.h"

#include <QAbstractScrollArea>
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
    bar->setEnabled(bar->maximum() > bar->minimum());
}

} // namespace

CSkinScrollWnd::CSkinScrollWnd(QAbstractScrollArea* control, const QPixmap& bitmap)
    : QWidget(control), m_control(control), m_bitmap(bitmap), m_cell(bitmap.width() / 9)
{
    setObjectName(QString::fromLatin1(kFrameName));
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
    return qobject_cast<CSkinScrollWnd*>(control->cornerWidget());
}

CSkinScrollWnd* SkinWndScroll(QAbstractScrollArea* control, const QPixmap& bitmap)
{
    if (!control)
        return nullptr;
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
    EnableByRange(horz);
    EnableByRange(vert);
    frame->m_horz = horz;
    frame->m_vert = vert;
    control->setCornerWidget(frame);
    return frame;
}

void UnskinWndScroll(QAbstractScrollArea* control)
{
    CSkinScrollWnd* frame = SkinScrollFrameOf(control);
    if (!frame)
        return;
    control->setHorizontalScrollBar(new QScrollBar(Qt::Horizontal));
    control->setVerticalScrollBar(new QScrollBar(Qt::Vertical));
    control->setCornerWidget(nullptr);
    frame->deleteLater();
}

} // namespace zukagui
