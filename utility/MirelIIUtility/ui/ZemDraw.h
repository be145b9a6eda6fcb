// Drawing helpers of the utility's windows: skin bitmaps blitted or stretched
// into rectangles, the small dialogs' frame, title texts, round window shapes.
// Where the program's windows drew on a device context they take a QPainter;
// a painter that is not active draws nothing.
#pragma once

#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <QRegion>
#include <QString>

#include <array>

class QWidget;

namespace zukagui {

// Draws the bitmap at (x, y), `width` pixels of it wide (never more than the
// bitmap has) and its own height. False for a null bitmap or an inactive painter.
bool ShowBmpBltBit(QPainter& dc, const QPixmap& bmp, int x, int y, int width);
// The same, 25 pixels narrower: the title strip of the tab pages.
bool ShowBmpBltBitNarrow(QPainter& dc, const QPixmap& bmp, int x, int y, int width);

// Stretches the whole bitmap into the rectangle (x, y, width, height).
bool SkinStretchBmp(QPainter& dc, const QPixmap& bmp, int x, int y, int height, int width);
// SkinStretchBmp of each bitmap into its rectangle, in order.
void SkinStretchBmp4(QPainter& dc, const std::array<QRect, 4>& rects, const std::array<QPixmap, 4>& bmps);
void SkinStretchBmp5(QPainter& dc, const std::array<QRect, 5>& rects, const std::array<QPixmap, 5>& bmps);

// Draws the bitmap at its own size at (x, y).
bool SkinBltBmp(QPainter& dc, const QPixmap& bmp, int x, int y);
struct SkinBlt {
    QPixmap bmp;
    int x = 0, y = 0;
};
// SkinBltBmp of each: the wizard sheets' frame.
void SkinBltBmp4(QPainter& dc, const std::array<SkinBlt, 4>& parts);

// Loads the file as a bitmap and stretches it into the rectangle; false when
// the file does not load.
bool SkinStretchBmpFile(QPainter& dc, const QString& path, int x, int y, int height, int width);

// The skin bitmap of an IDB_ key: the skin folder + the file the skin file
// names (null when the key or the file is missing).
QPixmap LoadSkinBitmap(const char* key);
// The path of that file ("" when the key is missing).
QString SkinBitmapPath(const char* key);

// The small dialogs' frame: the skin files of IDB_S_SUB_DLG_TITLE,
// IDB_SMALL_DLG_LEFT, IDB_SMALL_DLG_RIGHT and IDB_MAIN_DLG_BOTTOM stretched
// into the four rectangles.
void DrawSmallDlgSkin(QPainter& dc, const QRect& title, const QRect& left, const QRect& right, const QRect& bottom);

// A window title: white, Arial of height 15 and weight 500, transparent,
// at the top left of the rectangle moved by (36, 10).
void DrawTitleText(QPainter& dc, const QString& text, const QRect& rect);
// The title font.
QFont TitleFont();

// Width of the text in the painter's current font.
void GetTextWidth(QPainter& dc, const QString& text, int* cx);

// A rectangle with rounded corners as a region; the corners are ellipses of
// cornerW x cornerH pixels, as the windows' round shapes are made.
QRegion RoundRectRegion(const QRect& rect, int cornerW, int cornerH);
// Gives a top-level window a frameless round shape over its whole area.
void MakeRoundWindow(QWidget* window, int cornerW, int cornerH);

} // namespace zukagui
