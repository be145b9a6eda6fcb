// The program's own bitmaps and icons, the skin files, and the drawing helpers.
#include <QImage>
#include <QPainter>

#include "Common.h"
#include "WidgetTest.h"
#include "ZemDraw.h"
#include "ZemResources.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// The id order is the one used for CZemSkinButton::SetBitmaps in the wizard tests: 182, 179, 180,
// 181, 182, 199 for the push button. In each row below focus repeats normal. Masks may be shared:
// the five tabs use 149, both trees use 196.
struct ButtonSet {
    const char* role;
    int normal, pressed, hover, disabled, focus, mask;
};

// Every bitmap set the windows give their buttons.
const ButtonSet kButtonSets[] = {
    {"tab RAID configuration", 150, 146, 147, 148, 150, 149},
    {"tab check status", 165, 162, 163, 164, 165, 149},
    {"tab performance", 160, 157, 158, 159, 160, 149},
    {"tab event log", 169, 166, 167, 168, 169, 149},
    {"tab remote control", 173, 170, 171, 172, 173, 149},
    {"disk layout view", 295, 291, 292, 293, 295, 294},
    {"refresh", 178, 174, 175, 176, 178, 177},
    {"help", 216, 213, 214, 223, 216, 215},
    {"about", 208, 205, 206, 221, 208, 207},
    {"minimise", 220, 217, 218, 224, 220, 219},
    {"close", 212, 209, 210, 222, 212, 211},
    {"page button", 156, 153, 151, 154, 156, 155},
    {"server list fold", 187, 183, 184, 185, 187, 186},
    {"array tree", 195, 192, 193, 194, 195, 196},
    {"controller tree", 191, 188, 189, 190, 191, 196},
    {"push button", 182, 179, 180, 181, 182, 199},
    {"save settings", 204, 200, 201, 202, 204, 203},
};

} // namespace

TEST(Resources, EveryButtonSetLoadsAndEachStateHasTheMasksSize)
{
    for (const ButtonSet& s : kButtonSets) {
        SCOPED_TRACE(s.role);
        // The mask comes first because its size is the yardstick for the states. Without it the
        // comparisons would mean nothing, so a null mask ends the test.
        const QPixmap mask = LoadResBitmap(s.mask);
        ASSERT_FALSE(mask.isNull());
        for (int id : {s.normal, s.pressed, s.hover, s.disabled, s.focus}) {
            // Together with the role above, a failure names both the set and the bitmap.
            SCOPED_TRACE(id);
            const QPixmap bmp = LoadResBitmap(id);
            ASSERT_FALSE(bmp.isNull());
            EXPECT_EQ(bmp.size(), mask.size());
        }
    }
}

TEST(Resources, ImagesOfTreesListsAndControlsHaveTheirSizes)
{
    // Both ends of a range count, so a single bitmap has first equal to last. The ranges cover 226
    // to 269 without 229, which has its own check further down.
    const struct {
        int first, last;
        QSize size;
    } ranges[] = {
        {230, 255, QSize(24, 24)}, // array tree
        {256, 262, QSize(24, 24)}, // controller tree
        {263, 265, QSize(24, 24)}, // disk-check list
        {266, 268, QSize(16, 16)}, // event levels
        {269, 269, QSize(24, 24)}, // server list
        {227, 227, QSize(1, 15)},  // header body
        {226, 226, QSize(2, 15)},  // header right edge
        {228, 228, QSize(2, 15)},  // header left edge
    };
    for (const auto& r : ranges)
        for (int id = r.first; id <= r.last; ++id) {
            SCOPED_TRACE(id);
            const QPixmap bmp = LoadResBitmap(id);
            ASSERT_FALSE(bmp.isNull());
            EXPECT_EQ(bmp.size(), r.size);
        }
    // The scroll-bar skin: 9 x 3 square cells.
    const QPixmap scroll = LoadResBitmap(229);
    ASSERT_FALSE(scroll.isNull());
    // A width divisible by 9 makes the division below exact. A skin of 144 by 48, for example,
    // gives cells of 16 by 16. The scroll tests expect the bar to be one cell wide.
    EXPECT_EQ(scroll.width() % 9, 0);
    EXPECT_EQ(scroll.width() / 9, scroll.height() / 3);
    for (int id : {128, 287, 288})
        EXPECT_FALSE(LoadResIcon(id).isNull()) << id;
    // An unknown id yields a null pixmap or icon, which callers can test with isNull.
    EXPECT_TRUE(LoadResBitmap(9999).isNull());
    EXPECT_TRUE(LoadResIcon(9999).isNull());
}

TEST(Resources, EverySkinKeyNamesABitmapOfTheSkinFolder)
{
    for (const char* key : {"IDB_MAIN_DLG_TITLE", "IDB_MAIN_DLG_LEFT", "IDB_MAIN_DLG_RIGHT", "IDB_MAIN_DLG_BOTTOM",
                            "IDB_SUB_DLG_BOTTOM", "IDB_S_SUB_DLG_TITLE", "IDB_SMALL_DLG_LEFT", "IDB_SMALL_DLG_RIGHT",
                            "IDB_SUB_TITLE", "IDB_SUB_DLG_TITLE", "IDB_LARGE_DLG_LEFT", "IDB_LARGE_DLG_RIGHT"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(LoadSkinBitmap(key).isNull());
    }
    // A key that is not known gives a null pixmap too, so the loop above really tells found from
    // not found.
    EXPECT_TRUE(LoadSkinBitmap("IDB_NO_SUCH_KEY").isNull());
}

TEST(DrawingHelpers, BlitsAtMostTheBitmapsWidthAndRefuseNullBitmaps)
{
    // On black, each red pixel was put there by one of the calls below, and their places do not
    // overlap.
    QImage target(100, 40, QImage::Format_RGB32);
    target.fill(Qt::black);
    QPixmap red(30, 10);
    red.fill(Qt::red);
    {
        // The inner block ends the painter before the image's pixels are read.
        QPainter p(&target);
        EXPECT_TRUE(ShowBmpBltBit(p, red, 5, 5, 20));       // 20 of 30 columns
        EXPECT_TRUE(ShowBmpBltBit(p, red, 5, 20, 80));      // never beyond the bitmap
        EXPECT_TRUE(ShowBmpBltBitNarrow(p, red, 50, 5, 35)); // 35 - 25 = 10 columns
        EXPECT_FALSE(ShowBmpBltBit(p, QPixmap(), 0, 0, 10));
        EXPECT_FALSE(SkinStretchBmp(p, QPixmap(), 0, 0, 10, 10));
        EXPECT_FALSE(SkinBltBmp(p, QPixmap(), 0, 0));
        EXPECT_FALSE(SkinStretchBmpFile(p, QStringLiteral("/nonexistent/x.bmp"), 0, 0, 10, 10));
    }
    // Each pair reads the last red column and the first black one. Starting at 5, 20 columns end
    // at 24; 30 columns end at 34, although 80 were asked for; starting at 50, 10 columns end at
    // 59.
    EXPECT_EQ(target.pixelColor(24, 5), QColor(Qt::red));
    EXPECT_EQ(target.pixelColor(25, 5), QColor(Qt::black));
    EXPECT_EQ(target.pixelColor(34, 20), QColor(Qt::red));
    EXPECT_EQ(target.pixelColor(35, 20), QColor(Qt::black));
    EXPECT_EQ(target.pixelColor(59, 5), QColor(Qt::red));
    EXPECT_EQ(target.pixelColor(60, 5), QColor(Qt::black));

    // A painter that was never begun on a device is refused with false, even with a good bitmap.
    QPainter inactive;
    EXPECT_FALSE(ShowBmpBltBit(inactive, red, 0, 0, 10));
}

TEST(DrawingHelpers, SmallDialogFrameAndTitle)
{
    // The pieces join without gaps: the title takes rows 0 to 35, the sides rows 36 to 192, the
    // bottom rows 193 to 199. The right side starts at 400 - 7 = 393.
    const QRect title(0, 0, 400, 36), left(0, 36, 7, 157), right(393, 36, 7, 157), bottom(0, 193, 400, 7);
    // Both pictures come from the same steps apart from the title, so comparing them isolates the
    // text.
    auto draw = [&](bool withTitle) {
        QImage img(400, 200, QImage::Format_RGB32);
        img.fill(Qt::white);
        QPainter p(&img);
        DrawSmallDlgSkin(p, title, left, right, bottom);
        if (withTitle)
            DrawTitleText(p, QStringLiteral("Synchronize"), title);
        return img;
    };
    const QImage frame = draw(false), titled = draw(true);
    titled.save(QStringLiteral(ZEM_ARTIFACT_DIR "/small_dialog_frame.png"));
    // The frame pieces are dark skin, the inside stays as it was.
    for (const QPoint pt : {QPoint(200, 3), QPoint(3, 100), QPoint(396, 100), QPoint(200, 196)}) {
        // The trace packs the point into one number: (200, 196) becomes 200196.
        SCOPED_TRACE(pt.x() * 1000 + pt.y());
        // The image started white, grey value 255, so a piece that was not drawn fails here.
        EXPECT_LT(qGray(frame.pixel(pt)), 160);
    }
    EXPECT_EQ(frame.pixelColor(200, 100), QColor(Qt::white));
    // The title is white text from 36 pixels in and 10 down, nowhere else.
    const QRect textArea = title.translated(36, 10);
    bool changed = false;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            if (!SameRgb(frame.pixel(x, y), titled.pixel(x, y))) {
                // Proves that text was drawn at all; otherwise the loop would pass with two equal
                // pictures.
                changed = true;
                ASSERT_TRUE(textArea.contains(x, y)) << x << "," << y;
            }
    EXPECT_TRUE(changed);
    // The tolerance leaves room for letter edges blended with the dark title.
    EXPECT_TRUE(HasColorNear(titled, QRect(36, 10, 120, 20), Qt::white, 60));
}

TEST(DrawingHelpers, RoundRegionLeavesTheCornersOut)
{
    const QRegion r = RoundRectRegion(QRect(0, 0, 200, 100), 15, 15);
    EXPECT_FALSE(r.contains(QPoint(0, 0)));
    EXPECT_FALSE(r.contains(QPoint(199, 99)));
    // The curve reaches the top edge about 7.5 pixels in. The 15 therefore acts as the full width
    // of the corner ellipse, not as its radius, and either neighbouring pixel is accepted.
    EXPECT_TRUE(r.contains(QPoint(7, 0)) || r.contains(QPoint(8, 0)));
    EXPECT_TRUE(r.contains(QPoint(100, 50)));
    EXPECT_TRUE(r.contains(QPoint(0, 50)));
}
