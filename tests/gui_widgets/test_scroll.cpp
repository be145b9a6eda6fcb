// The skinned scroll bars: their geometry, and a list scrolled by dragging
// the thumb, holding an arrow and holding the track.
#include <QSignalSpy>
#include <QTest>

#include "CSkinScrollBar.h"
#include "CSkinScrollWnd.h"
#include "CZemSkinListCtrl.h"
#include "WidgetTest.h"
#include "ZemResources.h"

using namespace zukagui;
using namespace zukagui::test;
using Bar = CSkinScrollBar;

TEST(SkinScrollGeometry, PartsAlongTheBar)
{
    // Along a bar of 200 with thickness 16 the arrows leave a track of 200 - 32 = 168. The thumb
    // is the page's share of range plus page: 168 * 10 / (90 + 10), cut to 16. At position 45 it
    // starts at 16 + (168 - 16) * 45 / 90 = 92. A range from 10 is measured from its minimum: 16 +
    // (168 - 56) * 5 / 10 = 72.
    const struct {
        const char* what;
        int length, thickness, min, max, page, pos;
        // A thumb is at least 6 long, and a track shorter than that has none. Without a thumb,
        // thumbStart is the middle of the track: 16 + 5 / 2 = 18 for length 37. A bar too short
        // for two full arrows halves its length instead, so length 9 gives arrows of 4.
        int track, arrow, thumb, thumbStart;
    } cases[] = {
        {"thumb at the start", 200, 16, 0, 90, 10, 0, 168, 16, 16, 16},
        {"thumb at the end", 200, 16, 0, 90, 10, 90, 168, 16, 16, 168},
        {"half way", 200, 16, 0, 90, 10, 45, 168, 16, 16, 92},
        {"a range that starts above 0", 200, 16, 10, 20, 5, 15, 168, 16, 56, 72},
        {"position past the end is shown at the end", 200, 16, 0, 90, 10, 500, 168, 16, 16, 168},
        {"everything fits in one page: no thumb", 200, 16, 0, 0, 10, 0, 168, 16, 0, 100},
        {"a huge range keeps a thumb of 6", 200, 16, 0, 100000, 1, 0, 168, 16, 6, 16},
        {"a track of 5 has no thumb", 37, 16, 0, 50, 10, 25, 5, 16, 0, 18},
        {"no room for a track: two half-length arrows", 20, 16, 0, 50, 10, 0, 0, 10, 0, 10},
        {"shorter than two arrows", 9, 16, 0, 50, 10, 0, 0, 4, 0, 4},
        {"a thumb filling its whole track", 38, 16, 0, 1, 100, 1, 6, 16, 6, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bar::Geometry g = Bar::ComputeGeometry(c.length, c.thickness, c.min, c.max, c.page, c.pos);
        EXPECT_EQ(g.track, c.track);
        EXPECT_EQ(g.arrow, c.arrow);
        EXPECT_EQ(g.thumb, c.thumb);
        EXPECT_EQ(g.thumbStart, c.thumbStart);
        // The thumb must not reach into the second arrow. At the end of the range it stops exactly
        // there: 168 + 16 = 184 = 200 - 16.
        EXPECT_LE(g.ThumbEnd(), std::max(g.arrow, g.length - g.arrow));
    }

    const Bar::Geometry g = Bar::ComputeGeometry(200, 16, 0, 90, 10, 45); // thumb [92, 108)
    // Each boundary is probed from both sides. A part includes its first pixel and not the one
    // after its last, so 107 is still the thumb and 108 is the track below it.
    const struct {
        int along;
        Bar::Part part;
    } hits[] = {{-1, Bar::kNone}, {0, Bar::kLineUp}, {15, Bar::kLineUp},  {16, Bar::kPageUp},
                {91, Bar::kPageUp}, {92, Bar::kThumb}, {107, Bar::kThumb}, {108, Bar::kPageDown},
                {183, Bar::kPageDown}, {184, Bar::kLineDown}, {199, Bar::kLineDown}, {200, Bar::kNone}};
    for (const auto& h : hits)
        EXPECT_EQ(g.PartAt(h.along), h.part) << h.along;
}

TEST(SkinScrollGeometry, DraggingMovesByTheRangeOverTheFreeTrack)
{
    const Bar::Geometry g = Bar::ComputeGeometry(200, 16, 0, 90, 10, 0); // free track 152
    // The arguments after the geometry are the position at the start of the drag, the pixels
    // moved, and the range. Half the free track, 76 of 152, is half of 90.
    EXPECT_EQ(Bar::DragPosition(g, 0, 76, 0, 90), 45);
    EXPECT_EQ(Bar::DragPosition(g, 0, 152, 0, 90), 90);
    EXPECT_EQ(Bar::DragPosition(g, 0, 1000, 0, 90), 90); // stops at the end
    EXPECT_EQ(Bar::DragPosition(g, 45, -1000, 0, 90), 0);

    // A thumb as long as its track has nowhere to go: the drag leaves the
    // position alone instead of dividing by the empty free track.
    const Bar::Geometry full = Bar::ComputeGeometry(38, 16, 0, 1, 100, 0);
    ASSERT_EQ(full.track - full.thumb, 0);
    // Both directions are tried, one from each end of the range, and each start position comes
    // back unchanged.
    EXPECT_EQ(Bar::DragPosition(full, 0, 30, 0, 1), 0);
    EXPECT_EQ(Bar::DragPosition(full, 1, -30, 0, 1), 1);
    // With length 10 the two arrows of 5 leave no track and no thumb, so position 7 comes back as
    // it was.
    const Bar::Geometry none = Bar::ComputeGeometry(10, 16, 0, 40, 10, 0);
    EXPECT_EQ(Bar::DragPosition(none, 7, 30, 0, 40), 7);
}

namespace {

// The event is handled before this returns, and it goes to w even if pos lies outside it, which is
// how a drag beyond the bar is played.
void Send(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons)
{
    // A move is not caused by a button, so it names none; the held one is in buttons.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(pos), w->mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
void Press(QWidget* w, QPoint pos) { Send(w, QEvent::MouseButtonPress, pos, Qt::LeftButton); }
void DragTo(QWidget* w, QPoint pos) { Send(w, QEvent::MouseMove, pos, Qt::LeftButton); }
// The held buttons describe the state after the event, hence none on release.
void Release(QWidget* w, QPoint pos) { Send(w, QEvent::MouseButtonRelease, pos, Qt::NoButton); }

// Runs the event loop for ms milliseconds.
void Spin(int ms)
{
    // Processing events is what lets the bar's repeat timer fire; a plain sleep would hold it
    // back.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The pointers do not own anything: the list belongs to page and goes with it. The tests rely on
// the constructor's order, with the list filled, skinned and shown before a bar is used.
struct ScrolledList {
    explicit ScrolledList(int rows, Qt::ScrollBarPolicy policy = Qt::ScrollBarAsNeeded)
    {
        page.resize(260, 220);
        list = new CZemSkinListCtrl(&page);
        list->setGeometry(10, 10, 240, 200);
        list->setVerticalScrollBarPolicy(policy);
        list->InsertColumn(0, QStringLiteral("Disk"), 215);
        for (int i = 0; i < rows; ++i)
            list->InsertRow(i, QStringList{QStringLiteral("Disk %1").arg(i)});
        frame = SkinWndScroll(list, LoadResBitmap(229));
        page.show();
        // EXPECT is used because ASSERT returns from its function, which does not work in a
        // constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&page));
        // Lets pending layout work finish, so that the bar's range and size are settled when a
        // test reads them.
        QApplication::processEvents();
        bar = frame->VertBar();
    }
    // The list scrolls by whole rows, so this index can be compared directly with the bar's value.
    int TopRow() const { return list->indexAt(QPoint(5, 5)).row(); }

    QWidget page;
    CZemSkinListCtrl* list;
    CSkinScrollWnd* frame;
    CSkinScrollBar* bar;
};

} // namespace

TEST(SkinScrollBar, TheListScrollsLiveWhileTheThumbIsDragged)
{
    ScrolledList s(100);
    ASSERT_EQ(s.list->verticalScrollBar(), s.bar);
    ASSERT_TRUE(s.bar->isVisible());
    // With an empty range the value could not move and the drag would prove nothing.
    ASSERT_GT(s.bar->maximum(), 0);
    EXPECT_EQ(s.bar->width(), LoadResBitmap(229).width() / 9);
    // Alone, the bar runs down to the bottom: no corner square.
    EXPECT_FALSE(s.frame->isVisible());
    EXPECT_EQ(s.frame->Corner(), CSkinScrollWnd::kNoCorner);
    EXPECT_EQ(s.bar->mapTo(s.list, QPoint(0, s.bar->height() - 1)).y(), s.list->contentsRect().bottom());
    // Taken before the drag; the later pointer positions are all measured from here, since the
    // thumb itself moves.
    const QRect thumb = s.bar->PartRect(Bar::kThumb);
    ASSERT_FALSE(thumb.isEmpty());
    // Set up before the press so that it covers the whole drag.
    QSignalSpy released(s.bar, &QAbstractSlider::sliderReleased);

    Press(s.bar, thumb.center());
    EXPECT_TRUE(s.bar->IsDragging());
    DragTo(s.bar, thumb.center() + QPoint(0, 40));
    QApplication::processEvents();
    // Still held: the list has followed already.
    EXPECT_TRUE(s.bar->isSliderDown());
    EXPECT_GT(s.bar->value(), 0);
    EXPECT_EQ(s.TopRow(), s.bar->value());
    EXPECT_GT(s.bar->PartRect(Bar::kThumb).top(), thumb.top());
    Shot(&s.page, QStringLiteral("skin_scroll_thumb_dragged"));

    // Past the end it stops at the last page.
    DragTo(s.bar, thumb.center() + QPoint(0, 1000));
    EXPECT_EQ(s.bar->value(), s.bar->maximum());
    Release(s.bar, thumb.center() + QPoint(0, 1000));
    EXPECT_FALSE(s.bar->IsDragging());
    // Two moves and one release make a single drag, so the signal comes once.
    EXPECT_EQ(released.count(), 1);
    EXPECT_EQ(s.bar->value(), s.bar->maximum());
    EXPECT_EQ(s.TopRow(), s.bar->maximum());
    const QTreeWidgetItem* last = s.list->topLevelItem(s.list->topLevelItemCount() - 1);
    // At the maximum the last row must be entirely in view, not cut off at the bottom.
    EXPECT_TRUE(s.list->viewport()->rect().contains(s.list->visualItemRect(last)));
}

TEST(SkinScrollBar, AHeldArrowRepeatsAfterADelayUntilTheEnd)
{
    ScrolledList s(30);
    // Counting actions also catches a repeat that no longer changes the value, as it would at the
    // end of the range.
    QSignalSpy actions(s.bar, &QAbstractSlider::actionTriggered);
    const QRect down = s.bar->PartRect(Bar::kLineDown);
    ASSERT_FALSE(down.isEmpty());
    Press(s.bar, down.center());
    EXPECT_EQ(s.bar->value(), 1); // one step at once
    // 250 ms is shorter than the delay before the first repeat, so only the step made by the press
    // counts.
    Spin(250);
    EXPECT_EQ(s.bar->value(), 1) << "no repeat before the delay";
    Shot(&s.page, QStringLiteral("skin_scroll_arrow_held"));
    ASSERT_TRUE(WaitFor([&] { return s.bar->value() >= 4; }, 5000));
    EXPECT_EQ(s.TopRow(), s.bar->value());
    ASSERT_TRUE(WaitFor([&] { return s.bar->value() == s.bar->maximum(); }, 20000));
    // At the end the repeat stops.
    Spin(50);
    // Counted after a short pause, so that a step already under way is not mistaken for a repeat.
    const qsizetype atEnd = actions.count();
    Spin(400);
    EXPECT_EQ(actions.count(), atEnd);
    Release(s.bar, down.center());

    // The other arrow goes back, one step per press.
    const int before = s.bar->value();
    const QRect up = s.bar->PartRect(Bar::kLineUp);
    Press(s.bar, up.center());
    Release(s.bar, up.center());
    EXPECT_EQ(s.bar->value(), before - 1);
}

TEST(SkinScrollBar, AHeldArrowPausesWhileThePointerIsOffIt)
{
    ScrolledList s(60);
    const QRect down = s.bar->PartRect(Bar::kLineDown);
    Press(s.bar, down.center());
    // The other arrow must not take over the press: the value neither grows nor goes back.
    DragTo(s.bar, QPoint(down.center().x(), 5)); // onto the up arrow
    Spin(900);
    EXPECT_EQ(s.bar->value(), 1);
    // Coming back resumes the repeat without a new press.
    DragTo(s.bar, down.center());
    ASSERT_TRUE(WaitFor([&] { return s.bar->value() >= 3; }, 5000));
    Release(s.bar, down.center());
}

TEST(SkinScrollBar, AHeldTrackPagesUntilTheThumbReachesThePointer)
{
    ScrolledList s(100);
    const int pageStep = s.bar->pageStep();
    ASSERT_GT(pageStep, 1);
    const QRect after = s.bar->PartRect(Bar::kPageDown);
    // The middle of the free track lies several pages away, yet well before the end, so what stops
    // the paging is the pointer and not the range.
    const QPoint target(after.center().x(), after.top() + after.height() / 2);
    Press(s.bar, target);
    EXPECT_EQ(s.bar->value(), pageStep);
    ASSERT_TRUE(WaitFor([&] { return s.bar->PartRect(Bar::kThumb).contains(target); }, 10000));
    Spin(400);
    EXPECT_TRUE(s.bar->PartRect(Bar::kThumb).contains(target));
    // Shows that it did not simply run on to the end.
    EXPECT_LT(s.bar->value(), s.bar->maximum());
    Release(s.bar, target);
}

TEST(SkinScrollBar, AHeldTrackPausesWhileThePointerIsOffIt)
{
    ScrolledList s(100);
    const int pageStep = s.bar->pageStep();
    const QRect after = s.bar->PartRect(Bar::kPageDown);
    // Close to the lower end, so one page does not bring the thumb to the pointer and there is
    // paging left to pause and resume.
    const QPoint target(after.center().x(), after.bottom() - 2);
    Press(s.bar, target);
    EXPECT_EQ(s.bar->value(), pageStep);
    DragTo(s.bar, QPoint(-30, target.y())); // beside the bar, over the list
    Spin(900);
    EXPECT_EQ(s.bar->value(), pageStep) << "no paging while the pointer is off the track";
    DragTo(s.bar, target);
    ASSERT_TRUE(WaitFor([&] { return s.bar->value() >= 2 * pageStep; }, 5000));
    Release(s.bar, target);
}

TEST(SkinScrollBar, TheBarIsDisabledWhileEverythingFitsInOnePage)
{
    // With the bar always on, three rows leave it visible but with nothing to scroll.
    ScrolledList s(3, Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(s.bar->isVisible());
    EXPECT_FALSE(s.bar->isEnabled());
    EXPECT_TRUE(s.bar->PartRect(Bar::kThumb).isEmpty());
    Shot(&s.page, QStringLiteral("skin_scroll_one_page"));
    for (int i = 3; i < 60; ++i)
        s.list->InsertRow(i, QStringList{QStringLiteral("Disk %1").arg(i)});
    // The bar follows the row count through the event loop, so the new state is waited for.
    ASSERT_TRUE(WaitFor([&] { return s.bar->isEnabled(); }));
    while (s.list->GetItemCount() > 2)
        s.list->DeleteItem(0);
    ASSERT_TRUE(WaitFor([&] { return !s.bar->isEnabled(); }));
    // The same bar object lives through both changes.
    EXPECT_EQ(s.list->verticalScrollBar(), s.bar);
}

TEST(SkinScrollBar, AThumbAsLongAsItsTrackCanBeDraggedSafely)
{
    CSkinScrollBar bar(Qt::Vertical);
    bar.SetBitmap(LoadResBitmap(229));
    // The track is 38 - 2 * 16 = 6, the shortest thumb there is, so the free track is 0 in both
    // directions.
    bar.resize(16, 38); // a track of 6 pixels: the thumb fills it
    bar.setRange(0, 1);
    bar.setPageStep(100);
    bar.show();
    const QRect thumb = bar.PartRect(Bar::kThumb);
    ASSERT_EQ(thumb.height(), 6);
    Press(&bar, thumb.center());
    DragTo(&bar, thumb.center() + QPoint(0, 20));
    DragTo(&bar, thumb.center() - QPoint(0, 20));
    Release(&bar, thumb.center());
    EXPECT_EQ(bar.value(), 0);
}

TEST(SkinScrollBar, UnskinningGivesThePlainBarsBack)
{
    ScrolledList s(50);
    // The value is set on the skinned bar and has to be carried over to the plain one.
    s.list->verticalScrollBar()->setValue(7);
    UnskinWndScroll(s.list);
    EXPECT_EQ(SkinScrollFrameOf(s.list), nullptr);
    EXPECT_EQ(qobject_cast<CSkinScrollBar*>(s.list->verticalScrollBar()), nullptr);
    EXPECT_EQ(s.list->verticalScrollBar()->value(), 7);
}
