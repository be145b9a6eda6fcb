/*
 * Paints the windows' skin with a caller's QPainter and shapes the windows themselves. A skin key
 * passes through SkinBitmapPath to a file path, which is loaded as a pixmap and ends in one of the
 * stretch or blit helpers. Those helpers report a null bitmap or inactive painter by returning
 * false, while the functions that draw several parts ignore that result, so one missing bitmap
 * doesn't stop the rest.
 */
#include "ZemDraw.h"

#include <QPainterPath>
#include <QWidget>

#include "Common.h"
#include "TextFormat.h"
#include "Trace.h"
#include "ZemResources.h"

namespace zukagui {

bool ShowBmpBltBit(QPainter& dc, const QPixmap& bmp, int x, int y, int width)
{
    if (!dc.isActive()) {
        Trace("ShowBmpBltBit: m_hDC is NULL\n");
        return false;
    }
    if (bmp.isNull())
        return false;
    // A width of 300 on a 200-pixel bitmap draws 200. Zero or less must skip the draw, because Qt
    // reads such a source width as the rest of the bitmap; the result is still true.
    const int w = qMin(width, bmp.width());
    if (w > 0)
        dc.drawPixmap(x, y, bmp, 0, 0, w, bmp.height());
    return true;
}

bool ShowBmpBltBitNarrow(QPainter& dc, const QPixmap& bmp, int x, int y, int width)
{
    // A width of 100 draws at most 75 pixels; 25 or less draws nothing.
    return ShowBmpBltBit(dc, bmp, x, y, width - 25);
}

// Height comes before width here, unlike in QRect, so swapped arguments compile unnoticed.
bool SkinStretchBmp(QPainter& dc, const QPixmap& bmp, int x, int y, int height, int width)
{
    if (bmp.isNull() || !dc.isActive())
        return false;
    if (width > 0 && height > 0)
        dc.drawPixmap(QRect(x, y, width, height), bmp);
    return true;
}

void SkinStretchBmp4(QPainter& dc, const std::array<QRect, 4>& rects, const std::array<QPixmap, 4>& bmps)
{
    for (std::size_t i = 0; i < rects.size(); ++i)
        SkinStretchBmp(dc, bmps[i], rects[i].x(), rects[i].y(), rects[i].height(), rects[i].width());
}

void SkinStretchBmp5(QPainter& dc, const std::array<QRect, 5>& rects, const std::array<QPixmap, 5>& bmps)
{
    for (std::size_t i = 0; i < rects.size(); ++i)
        SkinStretchBmp(dc, bmps[i], rects[i].x(), rects[i].y(), rects[i].height(), rects[i].width());
}

bool SkinBltBmp(QPainter& dc, const QPixmap& bmp, int x, int y)
{
    if (bmp.isNull() || !dc.isActive())
        return false;
    dc.drawPixmap(x, y, bmp);
    return true;
}

void SkinBltBmp4(QPainter& dc, const std::array<SkinBlt, 4>& parts)
{
    for (const SkinBlt& p : parts)
        SkinBltBmp(dc, p.bmp, p.x, p.y);
}

bool SkinStretchBmpFile(QPainter& dc, const QString& path, int x, int y, int height, int width)
{
    if (path.isEmpty())
        return false;
    const QPixmap bmp(path);
    return SkinStretchBmp(dc, bmp, x, y, height, width);
}

QString SkinBitmapPath(const char* key)
{
    const std::string name = GetSkinBmpName(key);
    if (name.empty())
        return {};
    // The two strings are joined as they are, with no separator added.
    return QString::fromStdString(SkinDirPath() + name);
}

QPixmap LoadSkinBitmap(const char* key)
{
    const QString path = SkinBitmapPath(key);
    return path.isEmpty() ? QPixmap() : QPixmap(path);
}

void DrawSmallDlgSkin(QPainter& dc, const QRect& title, const QRect& left, const QRect& right, const QRect& bottom)
{
    const struct {
        const char* key;
        const QRect& r;
    } parts[] = {{"IDB_S_SUB_DLG_TITLE", title},
                 {"IDB_SMALL_DLG_LEFT", left},
                 {"IDB_SMALL_DLG_RIGHT", right},
                 {"IDB_MAIN_DLG_BOTTOM", bottom}};
    // The files are loaded from disk on each call.
    for (const auto& p : parts)
        SkinStretchBmpFile(dc, SkinBitmapPath(p.key), p.r.x(), p.r.y(), p.r.height(), p.r.width());
}

QFont TitleFont()
{
    return CellHeightFont(QStringLiteral("Arial"), 15, 500);
}

void DrawTitleText(QPainter& dc, const QString& text, const QRect& rect)
{
    if (!dc.isActive())
        return;
    // Saving and restoring keeps the title's font, pen and background mode from leaking into the
    // caller's later drawing.
    dc.save();
    dc.setFont(TitleFont());
    dc.setPen(QColor(0xFF, 0xFF, 0xFF));
    dc.setBackgroundMode(Qt::TransparentMode);
    // The rectangle is moved, not shrunk: one spanning x 0 to 200 becomes 36 to 236.
    dc.drawText(rect.translated(36, 10), Qt::AlignLeft | Qt::AlignTop, text);
    dc.restore();
}

void GetTextWidth(QPainter& dc, const QString& text, int* cx)
{
    if (!cx)
        return;
    *cx = dc.fontMetrics().horizontalAdvance(text);
    if (TraceEnabled()) {
        Trace(FillText("STRLEN=%d\n", {int(text.size())}));
        Trace(FillText("CX=%d\n", {*cx}));
    }
}

QRegion RoundRectRegion(const QRect& rect, int cornerW, int cornerH)
{
    QPainterPath path;
    // Qt wants radii, so the ellipse sizes are halved: a corner 20 wide gets a radius of 10.
    path.addRoundedRect(QRectF(rect), cornerW / 2.0, cornerH / 2.0);
    return QRegion(path.toFillPolygon().toPolygon());
}

void MakeRoundWindow(QWidget* window, int cornerW, int cornerH)
{
    if (!window)
        return;
    // Changing a window flag hides a visible widget in Qt, so the window has to be shown
    // afterwards.
    window->setWindowFlag(Qt::FramelessWindowHint, true);
    // The mask fits the size at this moment and doesn't follow a later resize; call again after
    // one.
    window->setMask(RoundRectRegion(window->rect(), cornerW, cornerH));
}

} // namespace zukagui
