/*
 * Draws a disk as a horizontal bar with coloured segments. The segment widgets are created once,
 * one for each possible entry, and reused: ShowDisk hides them all, then lets Place turn each
 * start and length into pixels and show those that have a width. Where no segment lies, the bar's
 * own background shows. Positions are computed from the bar's current width, so a resized bar
 * needs another ShowDisk call.
 */
#include "CZemColorPD.h"

#include <QKeyEvent>
#include <QPainter>

#include <cmath>

namespace zukagui {

// ---- CZemColorSpace ----------------------------------------------------------

CZemColorSpace::CZemColorSpace(QWidget* parent) : QWidget(parent)
{
    setFont(CellHeightFont(QStringLiteral("Arial"), 15, 400));
}

void CZemColorSpace::SetText(const QString& text)
{
    m_text = text;
    update();
}

void CZemColorSpace::SetColor(COLORREF color)
{
    m_color = color;
    update();
}

void CZemColorSpace::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), ColorFromRef(m_color));
    // The sunken edge keeps neighbouring segments of one colour apart:
    // shadow along the top and left, light along the bottom and right.
    if (width() >= 2 && height() >= 2) {
        // The light lines are drawn second, so they own the two corners they share with the
        // shadow. A segment only one pixel wide or high gets no edge, as the edge would cover its
        // colour completely.
        const QRect r = rect();
        p.setPen(QColor(0x80, 0x80, 0x80));
        p.drawLine(r.topLeft(), r.topRight());
        p.drawLine(r.topLeft(), r.bottomLeft());
        p.setPen(Qt::white);
        p.drawLine(r.bottomLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomRight());
    }
    p.setPen(Qt::black);
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, m_text);
}

// ---- CZemColorPD -------------------------------------------------------------

CZemColorPD::CZemColorPD(QWidget* parent) : QWidget(parent)
{
    resize(kWidth, kHeight);
    // Created in this order, so later ones lie on top.
    for (int i = 0; i < kPdMaxVd; ++i) {
        // The bar is the parent and deletes the segments, so the arrays hold plain pointers.
        m_vd[i] = new CZemColorSpace(this);
        m_vd[i]->setObjectName(QString::number(kVdId + i));
    }
    for (int i = 0; i < kPdMaxFree; ++i) {
        m_free[i] = new CZemColorSpace(this);
        m_free[i]->setObjectName(QString::number(kFreeId + i));
    }
    for (int i = 0; i < kPdMaxProt; ++i) {
        m_prot[i] = new CZemColorSpace(this);
        m_prot[i]->setObjectName(QString::number(kProtId + i));
    }
    Clear();
}

CZemColorSpace* CZemColorPD::Segment(int id) const
{
    // The numbers start at 5000, 5016 and 5033, so the ranges stay apart only while there are at
    // most 16 device segments and 17 protected ones.
    if (id >= kVdId && id < kVdId + kPdMaxVd)
        return m_vd[id - kVdId];
    if (id >= kFreeId && id < kFreeId + kPdMaxFree)
        return m_free[id - kFreeId];
    if (id >= kProtId && id < kProtId + kPdMaxProt)
        return m_prot[id - kProtId];
    return nullptr;
}

void CZemColorPD::Clear()
{
    for (CZemColorSpace* s : m_vd)
        s->hide();
    for (CZemColorSpace* s : m_free)
        s->hide();
    for (CZemColorSpace* s : m_prot)
        s->hide();
}

void CZemColorPD::Place(CZemColorSpace* seg, std::uint64_t start, std::uint64_t length, std::uint64_t total,
                        const QString& text, COLORREF color)
{
    const int width = this->width();
    // Shares of the disk in whole megabytes, fractions cut off; a segment
    // that claims to reach past the disk ends at the bar's end.
    const double x = std::floor(width * GetSizeRatio(start, total));
    // Start and length are rounded down separately, so neighbours can leave a gap of a pixel. On a
    // bar 375 wide, a segment from the middle to the end has 187.5 for both and gets left 187 and
    // width 187, which ends one pixel short.
    const double w = std::floor(width * GetSizeRatio(length, total));
    // Limited while still a double, because converting a value too large for int is undefined.
    // With left 300 and a computed width of 200, the segment gets 375 - 300 = 75; a start beyond
    // the disk gives left 375 and width 0.
    const int left = int(std::min<double>(x, width));
    const int segWidth = int(std::min<double>(w, width - left));
    seg->SetText(text);
    seg->SetColor(color);
    seg->setToolTip(text);
    seg->setGeometry(left, 0, segWidth, height());
    // A share below one pixel is hidden as well, not just an empty entry.
    seg->setVisible(segWidth > 0);
    // Raised on each call, so the order of the calls in ShowDisk decides what lies on top:
    // protected over free over devices.
    seg->raise();
}

bool CZemColorPD::ShowDisk(std::uint64_t total, const PdVdSegment vd[kPdMaxVd], const PdExtent free[kPdMaxFree],
                           const PdExtent prot[kPdMaxProt])
{
    Clear();
    // No shares can be computed from a size of 0; the segments of the disk shown before are
    // already hidden by then.
    if (total == 0) {
        update();
        return false;
    }
    for (int i = 0; i < kPdMaxVd; ++i) {
        // The length is bounded by the array, so a label that fills it without a terminating zero
        // is not read past its end. A null list counts as empty entries.
        const QString label = vd ? QString::fromUtf8(vd[i].szLabel, int(qstrnlen(vd[i].szLabel, sizeof vd[i].szLabel))) : QString();
        Place(m_vd[i], vd ? vd[i].dw64StartLba : 0, vd ? vd[i].dw64Size : 0, total, label, kVdColor[i]);
    }
    // An extent's length is end - start; a reversed one has none.
    auto extent = [](const PdExtent* list, int i, std::uint64_t& start, std::uint64_t& length) {
        start = list ? list[i].dw64Start : 0;
        const std::uint64_t end = list ? list[i].dw64End : 0;
        // The values are unsigned, so an extent from 100 to 40 would wrap to a huge length without
        // this test.
        length = end > start ? end - start : 0;
    };
    for (int i = 0; i < kPdMaxFree; ++i) {
        std::uint64_t start = 0, length = 0;
        extent(free, i, start, length);
        Place(m_free[i], start, length, total, QString(), kFreeColor);
    }
    for (int i = 0; i < kPdMaxProt; ++i) {
        std::uint64_t start = 0, length = 0;
        extent(prot, i, start, length);
        Place(m_prot[i], start, length, total, QString(), kProtColor);
    }
    update();
    return true;
}

void CZemColorPD::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), ColorFromRef(kBackColor));
}

void CZemColorPD::keyPressEvent(QKeyEvent* event)
{
    // QWidget would pass these keys on to the parent, where a dialog could close on them.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape: event->accept(); return; // swallowed
    default: QWidget::keyPressEvent(event);
    }
}

} // namespace zukagui
