// The program's own bitmaps and icons, by resource number, and the small
// conversions that every window needs (Windows colour values, fonts).
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <cstdint>

namespace zukagui {

// A colour as the Windows COLORREF holds it: 0x00BBGGRR.
using COLORREF = std::uint32_t;
inline QColor ColorFromRef(COLORREF c)
{
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}
inline COLORREF RefFromColor(const QColor& c)
{
    return COLORREF(c.red()) | (COLORREF(c.green()) << 8) | (COLORREF(c.blue()) << 16);
}

// Bitmap resource <id> (null when the program has none of that number).
QPixmap LoadResBitmap(int id);
// Bitmap resource <id> with the pixels of maskColor transparent, as an image
// list with a mask colour shows it.
QPixmap LoadResBitmapMasked(int id, QColor maskColor);
// Icon resource <id> (null when missing).
QIcon LoadResIcon(int id);
// The resource path of bitmap <id> (":/bmp/<id>.png").
QString ResBitmapPath(int id);

// A font of the given family whose character cell is `height` pixels high,
// as a Windows font of that height is; weight on the Windows scale 100..900.
QFont CellHeightFont(const QString& family, int height, int weight);

} // namespace zukagui
