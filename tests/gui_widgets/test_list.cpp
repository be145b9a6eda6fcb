// The skinned list with its header.
#include <QTest>

#include <QTreeWidget>

#include "CSkinHeaderCtrl.h"
#include "CSkinScrollWnd.h"
#include "CZemSkinListCtrl.h"
#include "WidgetTest.h"
#include "ZemResources.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// The event list's look: three columns, one image per level.
void FillEvents(CZemSkinListCtrl* list, int rows)
{
    // The image order must match levels below, because text and image are both picked with i % 3:
    // 267 goes with INFO, 268 with WARNING, 266 with ERROR.
    list->SetImages({LoadResBitmapMasked(267, Qt::white), LoadResBitmapMasked(268, Qt::white),
                     LoadResBitmapMasked(266, Qt::white)},
                    QSize(16, 16));
    const char* levels[] = {"INFO", "WARNING", "ERROR"};
    for (int i = 0; i < rows; ++i) {
        // The day stays within 01 to 28 and the minute within 00 to 59, each padded to two digits,
        // so row 4 reads WARNING, 2024-03-05 10:04:00.
        const QStringList texts = {QString::fromLatin1(levels[i % 3]),
                                   QStringLiteral("2024-03-%1 10:%2:00").arg(1 + i % 28, 2, 10, QChar('0')).arg(i % 60, 2, 10, QChar('0')),
                                   QStringLiteral("Array %1 needs to be synchronized").arg(i)};
        // Inserting at the current count appends. The returned index is used for the image, so the
        // two stay together even if the list already had rows.
        const int row = list->InsertRow(list->GetItemCount(), texts);
        list->SetItemImage(row, i % 3);
    }
}

} // namespace

TEST(SkinList, RowsWithTheSkinnedHeaderAndScrollBars)
{
    QWidget page;
    page.resize(420, 230);
    page.setStyleSheet(QString());
    // The page is the parent and deletes the list when the test ends.
    auto* list = new CZemSkinListCtrl(&page);
    list->setGeometry(10, 10, 400, 210);
    // The columns take 90 + 80 + 330 = 500 pixels in a list 400 wide, which is what brings up the
    // horizontal bar; the 30 rows do the same for the vertical one.
    list->InsertColumn(0, QStringLiteral("Type"), 90);
    list->InsertColumn(1, QStringLiteral("Date and time of the event"), 80); // too narrow: ellipsis
    list->InsertColumn(2, QStringLiteral("Event"), 330);
    FillEvents(list, 30);
    SkinWndScroll(list, LoadResBitmap(229));
    list->SetSelectedRow(2);
    page.show();
    // Visibility and geometry are read further down, so the window has to be up first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    Shot(&page, QStringLiteral("skin_list_with_header"));

    EXPECT_EQ(list->GetItemCount(), 30);
    EXPECT_EQ(list->GetSelectedRow(), 2);
    // Row 4 has 4 % 3 = 1, the second level.
    EXPECT_EQ(list->GetItemText(4, 0), QStringLiteral("WARNING"));
    EXPECT_EQ(list->GetItemText(4, 2), QStringLiteral("Array 4 needs to be synchronized"));
    // Both skinned bars show (the rows and the columns are wider than the list).
    CSkinScrollWnd* frame = SkinScrollFrameOf(list);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->VertBar()->isVisible());
    EXPECT_TRUE(frame->HorzBar()->isVisible());
    EXPECT_EQ(frame->Corner(), CSkinScrollWnd::kCornerRight);
    // The corner square lies where the two bars meet.
    EXPECT_TRUE(frame->isVisible());
    // The bars' positions are relative to their own parents, so both are mapped into the list
    // first. The square takes its x from the vertical bar and its y from the horizontal one.
    EXPECT_EQ(frame->geometry().topLeft(),
              QPoint(frame->VertBar()->mapTo(list, QPoint(0, 0)).x(), frame->HorzBar()->mapTo(list, QPoint(0, 0)).y()));
}

TEST(SkinList, AHeadingThatDoesNotFitStaysInItsColumn)
{
    // Each call builds a new list that differs in nothing but its first heading, so a pixel that
    // differs between two shots comes from that text.
    auto headerShot = [](const QString& firstHeading) {
        CZemSkinListCtrl list;
        list.resize(300, 80);
        list.InsertColumn(0, firstHeading, 60);
        list.InsertColumn(1, QStringLiteral("B"), 200);
        list.show();
        return Grab(list.SkinHeader());
    };
    const QImage plain = headerShot(QString());
    const QImage longText = headerShot(QStringLiteral("A heading far too long for its column"));
    ASSERT_EQ(plain.size(), longText.size());
    // Without this flag the test would also pass if the long heading were not drawn at all.
    bool firstColumnHasText = false;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < 60; ++x)
            firstColumnHasText |= !SameRgb(plain.pixel(x, y), longText.pixel(x, y));
        // The first column ends at x = 59. A heading that ran over its edge would show up as a
        // difference from x = 60 on.
        for (int x = 60; x < 140; ++x) // the second column's left part, before its own text
            ASSERT_TRUE(SameRgb(plain.pixel(x, y), longText.pixel(x, y))) << x << "," << y;
    }
    EXPECT_TRUE(firstColumnHasText);
    // The header is painted from its bitmaps: the body colour from 227.
    const QImage body = LoadResBitmap(227).toImage();
    // The strip at x = 100 lies in the second column, left of its heading. Bitmap 227 is one pixel
    // wide and 15 high, so (0, 7) is its middle row.
    EXPECT_TRUE(HasColorNear(plain, QRect(100, 0, 1, plain.height()), body.pixelColor(0, 7), 6));
}

TEST(SkinList, TextsLandInTheirColumns)
{
    CZemSkinListCtrl list;
    list.InsertColumn(0, QStringLiteral("Name"), 100);
    list.InsertColumn(1, QStringLiteral("Size"), 60);
    const QString texts[] = {QStringLiteral("disk 0"), QStringLiteral("80 GB")};
    EXPECT_EQ(list.InsertRow(0, texts, 2), 0);
    // Inserting at 0 again pushes "disk 0" down to row 1.
    EXPECT_EQ(list.InsertRow(0, QStringList{QStringLiteral("disk 1"), QStringLiteral("160 GB")}), 0);
    EXPECT_EQ(list.InsertRow(99, QStringList{QStringLiteral("disk 2")}), 2); // past the end: appended
    // With no texts to insert the call reports -1 instead of a row.
    EXPECT_EQ(list.InsertRow(0, texts, 0), -1);
    // The value hangs on "disk 0" and must still be there after the column change below.
    list.SetItemData(1, 42);
    // A column put in between takes its place; the rows keep their texts.
    list.InsertColumn(1, QStringLiteral("Model"), 80);
    EXPECT_EQ(list.GetItemText(0, 0), QStringLiteral("disk 1"));
    EXPECT_EQ(list.GetItemText(0, 1), QString());
    EXPECT_EQ(list.GetItemText(0, 2), QStringLiteral("160 GB"));
    EXPECT_EQ(list.GetItemText(1, 2), QStringLiteral("80 GB"));
    EXPECT_EQ(list.headerItem()->text(2), QStringLiteral("Size"));
    EXPECT_EQ(list.GetItemData(1).toInt(), 42);
    EXPECT_EQ(list.GetSelectedRow(), -1);
    // Row 1 moves up, which is why row 0 reads "disk 0" afterwards. Row 5 does not exist, so the
    // next call returns false.
    EXPECT_TRUE(list.DeleteItem(0));
    EXPECT_FALSE(list.DeleteItem(5));
    EXPECT_EQ(list.GetItemText(0, 0), QStringLiteral("disk 0"));
    list.DeleteAllItems();
    EXPECT_EQ(list.GetItemCount(), 0);
}

namespace {

// A header that draws a mark into every item in its owner-draw step.
class MarkingHeader : public CSkinHeaderCtrl {
public:
    using CSkinHeaderCtrl::CSkinHeaderCtrl;
    // An item may be painted more than once, so the test asks whether an index is contained, not
    // how often.
    QList<int> drawn;

protected:
    void DrawItem(QPainter& painter, const QRect& itemRect, int logicalIndex) override
    {
        drawn.append(logicalIndex);
        // The mark covers x 4 to 6 and y 2 to 4 of the item; the test reads its centre at 5, 3.
        painter.fillRect(QRect(itemRect.left() + 4, itemRect.top() + 2, 3, 3), Qt::red);
    }
};

} // namespace

TEST(SkinList, TheHeaderGivesEachItemItsOwnerDrawStep)
{
    QTreeWidget tree;
    auto* header = new MarkingHeader(&tree);
    // The tree takes ownership of the header, so the raw pointer stays valid as long as the tree
    // does.
    tree.setHeader(header);
    tree.setColumnCount(2);
    tree.setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size")});
    tree.resize(300, 80);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    const QImage img = Grab(header);
    EXPECT_TRUE(header->drawn.contains(0));
    EXPECT_TRUE(header->drawn.contains(1));
    // Drawn over the skin, under the text.
    EXPECT_EQ(img.pixelColor(header->sectionViewportPosition(1) + 5, 3), QColor(Qt::red));
}
