/*
 * Paints a horizontal list header entirely by itself, without calling the base class's painting.
 * The body bitmap is stretched over a white ground, then each visible section gets its edges, its
 * body, the DrawItem hook and finally its text. A bitmap that failed to load is skipped, which
 * leaves white in its place.
 */
#include "CSkinHeaderCtrl.h"

#include <QFontDatabase>
#include <QPainter>

#include "ZemResources.h"

namespace zukagui {

CSkinHeaderCtrl::CSkinHeaderCtrl(QWidget* parent)
    : QHeaderView(Qt::Horizontal, parent), m_body(LoadResBitmap(kBodyBitmap)), m_left(LoadResBitmap(kLeftEdgeBitmap)),
      m_right(LoadResBitmap(kRightEdgeBitmap))
{
    setSectionsClickable(false);
    setHighlightSections(false);
    setDefaultAlignment(Qt::AlignCenter);
    setFont(HeaderFont());
}

QFont CSkinHeaderCtrl::HeaderFont()
{
    // The face is looked up on the first call and kept, so a font registered later has no effect
    // here.
    static const QString face =
        QFontDatabase::hasFamily(QStringLiteral("Sevenet 7")) ? QStringLiteral("Sevenet 7") : QStringLiteral("Arial");
    return CellHeightFont(face, 14, 400);
}

QSize CSkinHeaderCtrl::sizeHint() const
{
    QSize s = QHeaderView::sizeHint();
    s.setHeight(qMax(18, fontMetrics().height() + 4));
    return s;
}

void CSkinHeaderCtrl::paintEvent(QPaintEvent*)
{
    QPainter p(viewport());
    const QRect all = viewport()->rect();
    const int h = all.height();
    p.fillRect(all, Qt::white);
    if (!m_body.isNull())
        p.drawPixmap(QRect(2, 0, all.width() - 2, h), m_body);

    p.setFont(HeaderFont());
    p.setPen(Qt::black);
    // Walks in visual order so that the left edge goes to the section in the first place;
    // positions, sizes and texts are asked for by logical index.
    for (int visual = 0; visual < count(); ++visual) {
        const int logical = logicalIndex(visual);
        if (isSectionHidden(logical))
            continue;
        const int x = sectionViewportPosition(logical);
        const int w = sectionSize(logical);
        if (w <= 0)
            continue;
        const QRect item(x, 0, w, h);
        if (visual == 0) {
            if (!m_left.isNull())
                p.drawPixmap(QRect(x, 0, 2, h), m_left);
        } else if (!m_body.isNull()) {
            p.drawPixmap(QRect(x, 0, 1, h), m_body);
        }
        // Two pixels stay free on each side for the edges: a section 50 wide gets a body 46 wide.
        if (!m_body.isNull() && w > 4)
            p.drawPixmap(QRect(x + 2, 0, w - 4, h), m_body);
        if (!m_right.isNull())
            p.drawPixmap(QRect(x + w - 2, 0, 2, h), m_right);

        // The save and restore keep an override's pen, font or clip changes away from the text and
        // the following sections.
        p.save();
        DrawItem(p, item, logical);
        p.restore();

        const QString text = model() ? model()->headerData(logical, orientation(), Qt::DisplayRole).toString() : QString();
        const QRect textRect = item.adjusted(2, 2, -2, -2);
        const QString shown = p.fontMetrics().elidedText(text, Qt::ElideRight, textRect.width());
        p.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, shown);
    }
}

void CSkinHeaderCtrl::DrawItem(QPainter&, const QRect&, int) {}

} // namespace zukagui
