// The skinned button: its states over a skin background, its shape, its
// check modes.
#include <QSignalSpy>
#include <QTest>

#include "CZemSkinButton.h"
#include "WidgetTest.h"
#include "ZemResources.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// The main window's first tab: check-box style, shaped by mask 149.
void MakeTab(CZemSkinButton* b)
{
    b->PreSubclassWindow(CZemSkinButton::kAutoCheckBox);
    // The states table below shows the order: 150 at rest, 146 pressed, 147 under the pointer, 148
    // disabled, with the mask 149 in sixth place. A checked tab is expected to show 146 as well.
    b->SetBitmaps(150, 146, 147, 148, 150, 149, CZemSkinButton::kBlit);
    b->SetTooltipText(QStringLiteral("RAID Configuration"));
}

void MakePageButton(CZemSkinButton* b, const QString& text)
{
    // Same argument order as in MakeTab: 156 at rest, 154 when disabled, and 155 as the mask.
    b->SetBitmaps(156, 153, 151, 154, 156, 155, CZemSkinButton::kBlit);
    b->setText(text);
    b->SetTooltipText(text);
}

void SendMove(QWidget* w, QPoint pos)
{
    // The event carries no pressed button, so it counts as a plain move. sendEvent delivers it
    // before returning, so the hover state can be checked straight after the call.
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), w->mapToGlobal(QPointF(pos)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(w, &move);
}

} // namespace

// Takes one picture of the bare skin and one with all states set up at once, then compares single
// pixels: at the corners with the bare skin, inside the outline with the state's bitmap.
TEST(SkinButton, EachStateOverTheSkinAndTheOutlineLetsTheBackgroundThrough)
{
    SkinBackground bg;
    bg.resize(540, 120);
    // The values also serve as indexes into tabs, so they must run from 0 to 4 without gaps and
    // match the number of tabs made below.
    enum Kind { Normal, Hover, Pressed, Checked, Disabled };
    const struct {
        Kind kind;
        const char* name;
        int bitmap; // what the button shows in that state
    } states[] = {{Normal, "normal", 150}, {Hover, "hover", 147}, {Pressed, "pressed", 146},
                  {Checked, "checked", 146}, {Disabled, "disabled", 148}};
    std::vector<CZemSkinButton*> tabs;
    for (int i = 0; i < 5; ++i) {
        auto* b = new CZemSkinButton(&bg);
        MakeTab(b);
        // A tab is 96 pixels wide, so a step of 105 leaves 9 pixels of skin between neighbours:
        // tab 0 covers 10 to 105 and tab 1 starts at 115.
        b->move(10 + 105 * i, 8);
        tabs.push_back(b);
    }
    std::vector<CZemSkinButton*> pages;
    const char* captions[] = {"Create Array", "Remove Array", "Hot Spare", "Add/Remove Spare"};
    for (int i = 0; i < 4; ++i) {
        auto* b = new CZemSkinButton(&bg);
        MakePageButton(b, QString::fromLatin1(captions[i]));
        b->move(10 + 130 * i, 80);
        pages.push_back(b);
    }
    bg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bg));
    // The corner points sampled below, up to (95, 59), are the last pixels of a 96 by 60 button,
    // so another size would make them meaningless.
    ASSERT_EQ(tabs[0]->size(), QSize(96, 60)) << "style 0 with a mask takes the mask's size";

    // What the skin shows where the buttons' corners are.
    for (auto* b : tabs)
        b->hide();
    for (auto* b : pages)
        b->hide();
    const QImage background = Grab(&bg);
    for (auto* b : tabs)
        b->show();
    for (auto* b : pages)
        b->show();

    // States are set only after the buttons are visible again, so hiding them for the background
    // picture cannot disturb the hover or pressed state.
    tabs[Checked]->SetCheck(true);
    tabs[Disabled]->setEnabled(false);
    pages[3]->setEnabled(false);
    SendMove(tabs[Hover], QPoint(48, 30));
    SendMove(pages[1], QPoint(60, 14));
    EXPECT_TRUE(tabs[Hover]->IsHover());
    // One button held down by the mouse, one pushed by the program.
    QTest::mousePress(tabs[Pressed], Qt::LeftButton, Qt::NoModifier, QPoint(48, 30));
    EXPECT_TRUE(tabs[Pressed]->isDown());
    pages[2]->setDown(true);

    const QImage shot = Shot(&bg, QStringLiteral("skin_button_states"));
    // Both buttons are let go only after the picture is taken, as their pressed look has to be in
    // it.
    pages[2]->setDown(false);
    QTest::mouseRelease(tabs[Pressed], Qt::LeftButton, Qt::NoModifier, QPoint(48, 30));

    for (const auto& s : states) {
        SCOPED_TRACE(s.name);
        const CZemSkinButton* b = tabs[s.kind];
        const QPoint at = b->pos();
        // Outside the rounded outline the skin shows through, unchanged.
        for (const QPoint corner : {QPoint(0, 0), QPoint(95, 0), QPoint(0, 59), QPoint(95, 59)})
            EXPECT_TRUE(SameRgb(shot.pixel(at + corner), background.pixel(at + corner)));
        EXPECT_FALSE(b->Region().contains(QPoint(0, 0)));
        // Inside it, the state's bitmap as it stands (drawn at its own size).
        const QImage bmp = LoadResBitmap(s.bitmap).toImage();
        // Bitmap and button share local coordinates because nothing is scaled. For the pressed tab
        // at (220, 8), the point (12, 30) is read from (232, 38) in the picture and from (12, 30)
        // in bitmap 146.
        for (const QPoint inside : {QPoint(12, 30), QPoint(48, 6), QPoint(80, 50)})
            EXPECT_TRUE(SameRgb(shot.pixel(at + inside), bmp.pixel(inside))) << inside.x() << "," << inside.y();
    }
}

TEST(SkinButton, ShapeComesFromTheMasksNonWhiteRuns)
{
    QImage mask(4, 2, QImage::Format_RGB32);
    const QRgb W = 0xFFFFFFFF, B = 0xFF000000, G = 0xFF808080;
    const QRgb px[2][4] = {{W, B, B, W}, {G, W, G, B}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            mask.setPixel(x, y, px[y][x]);
    const QRegion r = CZemSkinButton::RegionFromMask(mask);
    // Row 0 is white, black, black, white and gives one run at x 1, two wide. Row 1 is grey,
    // white, grey, black and gives a run of one at x 0 and a run of two at x 2: grey counts as
    // part of the shape and joins the black next to it.
    EXPECT_EQ(r, QRegion(1, 0, 2, 1) + QRegion(0, 1, 1, 1) + QRegion(2, 1, 2, 1));

    // The round minimise button: a click outside its circle is not a click.
    QWidget parent;
    parent.resize(100, 100);
    auto* b = new CZemSkinButton(&parent);
    // A deliberately different size, so that the 20 by 20 expected below can only come from
    // SetBitmaps.
    b->resize(50, 50);
    b->SetBitmaps(220, 217, 218, 224, 220, 219, CZemSkinButton::kBlit);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    EXPECT_EQ(b->size(), QSize(20, 20));
    QSignalSpy clicks(b, &QAbstractButton::clicked);
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, QPoint(1, 1)); // (0, 0) would mean the centre
    EXPECT_EQ(clicks.count(), 0);
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(clicks.count(), 1);
}

TEST(SkinButton, StyleAndMarginArgumentsAreBroughtIntoRange)
{
    // Styles are held to 0 to 2 and margins to 0 or more: style 7 reads back as 2, and style -1
    // with margin -5 reads back as 0 and 0.
    const struct {
        int style, margin, wantStyle, wantMargin;
    } cases[] = {{0, 3, 0, 3}, {1, 0, 1, 0}, {2, 0, 2, 0}, {7, 0, 2, 0}, {-1, -5, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        CZemSkinButton b;
        b.SetBitmaps(182, 179, 180, 181, 182, 0, c.style, 0, c.margin);
        EXPECT_EQ(b.GetDrawStyle(), c.wantStyle);
        EXPECT_EQ(b.GetMargin(), c.wantMargin);
    }
}

TEST(SkinButton, CheckModesAndTheRadioGroup)
{
    QWidget dlg;
    auto* push = new CZemSkinButton(&dlg);
    auto* tab = new CZemSkinButton(&dlg);
    CZemSkinButton* radio[3];
    for (auto*& r : radio) {
        r = new CZemSkinButton(&dlg);
        r->PreSubclassWindow(CZemSkinButton::kAutoRadioButton);
        r->SetGroup(1);
    }
    auto* otherGroup = new CZemSkinButton(&dlg);
    otherGroup->PreSubclassWindow(CZemSkinButton::kAutoRadioButton);
    otherGroup->SetGroup(2);
    push->PreSubclassWindow(0);
    tab->PreSubclassWindow(CZemSkinButton::kAutoCheckBox);
    int y = 0;
    // The six buttons are stacked at steps of 30 with a height of 24, so none covers another and
    // each simulated click lands on the button it is meant for.
    for (auto* b : dlg.findChildren<CZemSkinButton*>()) {
        b->setGeometry(0, y, 80, 24);
        y += 30;
    }
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_EQ(push->GetCheckMode(), CZemSkinButton::kPushMode);
    EXPECT_EQ(tab->GetCheckMode(), CZemSkinButton::kCheckMode);
    EXPECT_EQ(radio[0]->GetCheckMode(), CZemSkinButton::kRadioMode);

    // A push button never stays checked.
    push->SetCheck(true);
    EXPECT_FALSE(push->GetCheck());
    QTest::mouseClick(push, Qt::LeftButton);
    EXPECT_FALSE(push->GetCheck());

    // A tab toggles on each click and stays checked when checked again.
    QTest::mouseClick(tab, Qt::LeftButton);
    EXPECT_TRUE(tab->GetCheck());
    tab->SetCheck(true);
    EXPECT_TRUE(tab->GetCheck());
    QTest::mouseClick(tab, Qt::LeftButton);
    EXPECT_FALSE(tab->GetCheck());
    // The keyboard toggles too: the second click left the tab unchecked, so Space has to check it.
    QTest::keyClick(tab, Qt::Key_Space);
    EXPECT_TRUE(tab->GetCheck());

    // A press that leaves the button before the release changes nothing.
    QTest::mousePress(tab, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    // The buttons are 80 pixels wide, so x 200 is well outside the tab when the mouse is released.
    QTest::mouseRelease(tab, Qt::LeftButton, Qt::NoModifier, QPoint(200, 10));
    EXPECT_TRUE(tab->GetCheck());

    // Checking one radio button unchecks the others of its group only.
    otherGroup->SetCheck(true);
    radio[0]->SetCheck(true);
    QApplication::processEvents();
    QTest::mouseClick(radio[1], Qt::LeftButton);
    EXPECT_TRUE(radio[1]->GetCheck());
    // Polled rather than read at once, so that an uncheck arriving through the event loop is
    // accepted as well as an immediate one.
    ASSERT_TRUE(WaitFor([&] { return !radio[0]->GetCheck(); }));
    radio[2]->SetCheck(true);
    ASSERT_TRUE(WaitFor([&] { return !radio[1]->GetCheck(); }));
    EXPECT_TRUE(radio[2]->GetCheck());
    EXPECT_FALSE(radio[0]->GetCheck());
    // All radio buttons have the same parent, so only the number given to SetGroup keeps this one
    // apart from the other three.
    EXPECT_TRUE(otherGroup->GetCheck());
    EXPECT_TRUE(tab->GetCheck());
    // Clicking the checked one keeps it checked.
    QTest::mouseClick(radio[2], Qt::LeftButton);
    // Gives a delayed uncheck the chance to arrive before the state is read; otherwise the check
    // could pass too early.
    QApplication::processEvents();
    EXPECT_TRUE(radio[2]->GetCheck());
}

TEST(SkinButton, DisabledWithoutItsOwnBitmapShowsTheNormalOneWithGreyText)
{
    SkinBackground bg("IDB_SUB_TITLE");
    bg.resize(170, 40);
    auto* b = new CZemSkinButton(&bg);
    // The 0 in fourth place means there is no bitmap for the disabled state, so the one at rest,
    // 156, is expected instead.
    b->SetBitmaps(156, 153, 151, 0, 156, 155, CZemSkinButton::kBlit);
    b->setText(QStringLiteral("Create Array"));
    b->move(15, 6);
    b->setEnabled(false);
    bg.show();
    const QImage shot = Shot(&bg, QStringLiteral("skin_button_disabled_normal_bitmap"));
    const QImage normal = LoadResBitmap(156).toImage();
    // The points avoid the area searched for text below, which covers x 20 to 119 and y 4 to 23 of
    // the button: one lies left of it, one above and one to the right.
    for (const QPoint p : {QPoint(4, 14), QPoint(70, 3), QPoint(135, 20)})
        EXPECT_TRUE(SameRgb(shot.pixel(b->pos() + p), normal.pixel(p))) << p.x() << "," << p.y();
    // The text is embossed: grey over a white copy.
    const QRect text(b->pos() + QPoint(20, 4), QSize(100, 20));
    // The tolerance is the sum over the three channels, so 30 still accepts a grey that is 10 off
    // in each of them, as smoothed text edges may be.
    EXPECT_TRUE(HasColorNear(shot, text, QColor(0x6D, 0x6D, 0x6D), 30));
    EXPECT_TRUE(HasColorNear(shot, text, QColor(0xFF, 0xFF, 0xFF), 10));
}
