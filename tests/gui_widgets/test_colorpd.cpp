// The disk space bar.
#include <QTest>

#include <cstring>

#include "CZemColorPD.h"
#include "DiskText.h"
#include "FakeQx.h"
#include "WidgetTest.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// Feeds disk layouts to the space bar and checks where its segments land, their colours and their
// labels. A layout is written by hand or made by BuildPdLayoutInfo from a fake controller;
// ShowDisk turns it into child segments, which the tests fetch by id, a base per kind plus an
// index. Positions are compared with PixelOf, which repeats the expected rounding, and colours are
// read from a picture of the bar. Sizes and positions are in sectors throughout, so ShowDisk has
// to run before a segment's geometry means anything.
constexpr std::uint64_t kGiB = 2097152; // sectors

// In GiB the disk reads: first array 0 to 50, free 50 to 60, second array 60 to 140, free 140 to
// 200. The protected range, 170 to 180, lies inside the last free run, so its segment is expected
// on top of that one.
PdLayoutInfo TwoArraysAndFreeSpace()
{
    // Zeroed first, so entries not filled in below have no size and must take no room on the bar.
    PdLayoutInfo info{};
    info.dwPdIndex = 2;
    info.dw64Capacity = 200 * kGiB;
    info.dwVdCount = 2;
    std::strcpy(info.VdSeg[0].szLabel, "Array 0-0");
    info.VdSeg[0].dw64StartLba = 0;
    info.VdSeg[0].dw64Size = 50 * kGiB;
    std::strcpy(info.VdSeg[1].szLabel, "Array 3-1");
    info.VdSeg[1].dw64StartLba = 60 * kGiB;
    info.VdSeg[1].dw64Size = 80 * kGiB;
    // free extents, largest first: the tail, then the gap between the two
    info.dwFreeCount = 2;
    // Free and protected entries hold a start and an end, while arrays hold a start and a size.
    // The lengths expected later are end minus start, so the gap from 50 GiB to 60 GiB - 1 counts
    // as 10 GiB - 1.
    info.FreeSeg[0] = {2, 140 * kGiB, 200 * kGiB - 33};
    info.FreeSeg[1] = {2, 50 * kGiB, 60 * kGiB - 1};
    info.dwProtCount = 1;
    info.ProtSeg[0] = {2, 170 * kGiB, 180 * kGiB - 1};
    return info;
}

// Where a run of sectors lands on a bar `width` pixels wide: its share of
// the disk in whole megabytes, rounded down.
int PixelOf(std::uint64_t sectors, std::uint64_t total, int width)
{
    // A megabyte is 2048 sectors, hence the shift by 11. Multiplying before dividing keeps the
    // fraction until the end, in 64 bits: on a bar of 400 pixels, 50 of 200 GiB is 400 * 51200 /
    // 204800 = 100. The total must be at least 2048 sectors, or the divisor is zero.
    return int(std::uint64_t(width) * (sectors >> 11) / (total >> 11));
}

QColor Rgb(COLORREF c)
{
    return ColorFromRef(c);
}

} // namespace

TEST(ColorPD, TwoVirtualDevicesAndFreeSpaceWhereTheLayoutPutsThem)
{
    QWidget pane;
    pane.resize(CZemColorPD::kWidth + 20, CZemColorPD::kHeight + 20);
    auto* bar = new CZemColorPD(&pane);
    bar->move(10, 10);
    const PdLayoutInfo info = TwoArraysAndFreeSpace();
    ASSERT_TRUE(bar->ShowDisk(info));
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    Shot(&pane, QStringLiteral("disk_space_bar_two_vds"));
    const QImage img = Grab(bar);
    const int W = bar->width();
    const std::uint64_t total = info.dw64Capacity;

    // Colours are COLORREF values with red in the lowest byte, so 0xDBEC7D is red 0x7D, green
    // 0xEC, blue 0xDB.
    const struct {
        int id;
        std::uint64_t start, length;
        COLORREF color;
        const char* label;
    } want[] = {
        {CZemColorPD::kVdId, 0, 50 * kGiB, 0xDBEC7D, "Array 0-0"},
        {CZemColorPD::kVdId + 1, 60 * kGiB, 80 * kGiB, 0xF08CC8, "Array 3-1"},
        {CZemColorPD::kFreeId, 140 * kGiB, 60 * kGiB - 33, 0x00FF00, ""},
        {CZemColorPD::kFreeId + 1, 50 * kGiB, 10 * kGiB - 1, 0x00FF00, ""},
        {CZemColorPD::kProtId, 170 * kGiB, 10 * kGiB - 1, 0xDFDFDF, ""},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.id);
        CZemColorSpace* seg = bar->Segment(w.id);
        ASSERT_NE(seg, nullptr);
        EXPECT_TRUE(seg->isVisible());
        // Start and length are rounded down separately. On a bar of 400 pixels the gap starts at
        // 100 but is only 19 wide, because 10 GiB - 1 sector is 10239 whole megabytes, so one
        // pixel of bar stays free before the next array at 120.
        EXPECT_EQ(seg->geometry(),
                  QRect(PixelOf(w.start, total, W), 0, PixelOf(w.length, total, W), CZemColorPD::kHeight));
        EXPECT_EQ(seg->Color(), w.color);
        EXPECT_EQ(seg->Text(), QString::fromLatin1(w.label));
        EXPECT_EQ(seg->toolTip(), QString::fromLatin1(w.label));
        // its colour on the screen, away from its text
        const QPoint inside(seg->x() + 3, 3);
        // Three pixels in from the corner is past the sunken edge, so the plain fill is read. The
        // tail's point is also clear of the protected segment, which starts further right.
        EXPECT_EQ(img.pixelColor(inside), Rgb(w.color));
    }
    // The segments follow each other as the disk does, without overlapping.
    const QRect vd0 = bar->Segment(CZemColorPD::kVdId)->geometry();
    const QRect gap = bar->Segment(CZemColorPD::kFreeId + 1)->geometry();
    const QRect vd1 = bar->Segment(CZemColorPD::kVdId + 1)->geometry();
    const QRect tail = bar->Segment(CZemColorPD::kFreeId)->geometry();
    EXPECT_EQ(vd0.left(), 0);
    EXPECT_LE(vd0.right(), gap.left());
    EXPECT_LE(gap.right(), vd1.left());
    EXPECT_LE(vd1.right(), tail.left());
    // The 33 sectors missing at the end cost the tail its last pixel: at 400 pixels it starts at
    // 280 and is 119 wide. That leaves the final column to the bar, which the green check below
    // relies on.
    EXPECT_LE(tail.right(), W - 1);
    // Unused entries take no room.
    for (int id : {CZemColorPD::kFreeId + 2, CZemColorPD::kFreeId + 5, CZemColorPD::kProtId + 1})
        EXPECT_FALSE(bar->Segment(id)->isVisible()) << id;
    // Between the segments the bar itself is green.
    EXPECT_EQ(img.pixelColor(W - 1, CZemColorPD::kHeight / 2), Rgb(CZemColorPD::kBackColor));
    EXPECT_EQ(bar->Segment(4711), nullptr);
}

TEST(ColorPD, OneVirtualDeviceAtTheStartThenFreeSpace)
{
    // The counts stay 0 in this layout and the first array is still expected to show, so the
    // entries themselves decide what appears, not dwVdCount or dwFreeCount.
    PdLayoutInfo info{};
    info.dw64Capacity = 100 * kGiB;
    std::strcpy(info.VdSeg[0].szLabel, "Array 1-0");
    info.VdSeg[0].dw64Size = 30 * kGiB;
    info.FreeSeg[0] = {0, 30 * kGiB, 100 * kGiB - 33};
    CZemColorPD bar;
    ASSERT_TRUE(bar.ShowDisk(info));
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    Shot(&bar, QStringLiteral("disk_space_bar_one_vd"));
    EXPECT_TRUE(bar.Segment(CZemColorPD::kVdId)->isVisible());
    EXPECT_EQ(bar.Segment(CZemColorPD::kVdId)->toolTip(), QStringLiteral("Array 1-0"));
    EXPECT_FALSE(bar.Segment(CZemColorPD::kVdId + 1)->isVisible());
}

TEST(ColorPD, NothingForADiskOfNoSizeAndNothingPastTheBar)
{
    CZemColorPD bar;
    PdLayoutInfo info = TwoArraysAndFreeSpace();
    ASSERT_TRUE(bar.ShowDisk(info));
    info.dw64Capacity = 0;
    EXPECT_FALSE(bar.ShowDisk(info));
    for (int id : {CZemColorPD::kVdId, CZemColorPD::kVdId + 1, CZemColorPD::kFreeId, CZemColorPD::kProtId})
        EXPECT_FALSE(bar.Segment(id)->isVisible()) << id;

    // A record that claims more than the disk has stays inside the bar, and
    // a disk under one megabyte shows no segment of any width.
    info = TwoArraysAndFreeSpace();
    // Starting at 150 GiB with a claimed 500, the array would end at 650 on a disk of 200;
    // unclipped it would run far beyond the right edge.
    info.VdSeg[1].dw64StartLba = 150 * kGiB;
    info.VdSeg[1].dw64Size = 500 * kGiB;
    ASSERT_TRUE(bar.ShowDisk(info));
    const QRect g = bar.Segment(CZemColorPD::kVdId + 1)->geometry();
    EXPECT_LE(g.right(), bar.width() - 1);
    // 1000 sectors shift down to 0 megabytes, so no share can be worked out. Unlike a capacity of
    // 0, this is still accepted and returns true.
    info.dw64Capacity = 1000;
    EXPECT_TRUE(bar.ShowDisk(info));
    EXPECT_FALSE(bar.Segment(CZemColorPD::kVdId)->isVisible());
}

TEST(ColorPD, ShowsTheLayoutTheBuilderMadeOfADiskWithTwoArrays)
{
    // A 200 GiB disk in slot 3: two mirror members and the space around them.
    test::FakeQx qx;
    NelControllerInfo ctrl{};
    qx.controllers.push_back(ctrl);
    NelDeviceInfo dev{};
    dev.dwSlot = 3;
    dev.dw64Capacity = dev.dw64CapacityAgain = 200 * kGiB;
    dev.dwConfigured = 1;
    dev.dwVersion3 = 1;
    dev.byVdCount = 2;
    std::memcpy(dev.szModel, "ST3200822AS", 11);
    const std::uint64_t starts[2] = {0, 60 * kGiB}, sizes[2] = {50 * kGiB, 80 * kGiB};
    for (int i = 0; i < 2; ++i) {
        NelVdInfo vd{};
        vd.dwDiskSlot = 3;
        vd.dwIndexOnDisk = std::uint32_t(i);
        vd.dwVdSlot = std::uint32_t(20 + i);
        // Ties the member to its array: the record under {3, i} names array slot 10 + i, and the
        // same slot is the key in qx.arrays below. The two numbers have to be changed together.
        vd.wArraySlot = std::uint16_t(10 + i);
        vd.wMemberPos = std::uint16_t(i);
        vd.dw64Start = starts[i];
        vd.dw64Size = sizes[i];
        qx.vdByPd[{3, i}] = vd;
        NelArrayInfo arr{};
        arr.byRaidType = NEL_RAID_MIRROR;
        arr.dwSlot = arr.bySlot = std::uint8_t(10 + i);
        qx.arrays[10 + i] = arr;
    }
    PdLayoutInfo info{};
    // The call receives only the device record, so the members and arrays have to be in the fake
    // before it runs.
    BuildPdLayoutInfo(&info, &dev, true);
    ASSERT_EQ(info.dwVdCount, 2u);
    ASSERT_EQ(info.dwFreeCount, 2u);

    CZemColorPD bar;
    ASSERT_TRUE(bar.ShowDisk(info));
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    Shot(&bar, QStringLiteral("disk_space_bar_built_layout"));
    const int W = bar.width();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        CZemColorSpace* seg = bar.Segment(CZemColorPD::kVdId + i);
        // The expected values come from the built layout rather than from the numbers above, so
        // this loop tests the drawing of whatever the builder produced.
        EXPECT_EQ(seg->Text(), QString::fromUtf8(info.VdSeg[i].szLabel));
        EXPECT_FALSE(seg->Text().isEmpty());
        EXPECT_EQ(seg->toolTip(), seg->Text());
        EXPECT_EQ(seg->x(), PixelOf(info.VdSeg[i].dw64StartLba, info.dw64Capacity, W));
        EXPECT_EQ(seg->width(), PixelOf(info.VdSeg[i].dw64Size, info.dw64Capacity, W));
    }
    // The free space: the tail first (largest), then the gap between the two.
    const QRect vd0 = bar.Segment(CZemColorPD::kVdId)->geometry();
    const QRect vd1 = bar.Segment(CZemColorPD::kVdId + 1)->geometry();
    const QRect tail = bar.Segment(CZemColorPD::kFreeId)->geometry();
    const QRect gap = bar.Segment(CZemColorPD::kFreeId + 1)->geometry();
    EXPECT_GE(gap.left(), vd0.right());
    EXPECT_LE(gap.right(), vd1.left());
    EXPECT_GE(tail.left(), vd1.right());
    EXPECT_LE(tail.right(), W - 1);
    EXPECT_GT(tail.width(), gap.width());
}

TEST(ColorPD, NeighbouringSegmentsKeepASunkenEdgeBetweenThem)
{
    // Two free runs side by side: without the edge they would merge into one.
    PdLayoutInfo info{};
    info.dw64Capacity = 100 * kGiB;
    // Ends at exactly 50 GiB so that the two segments touch. One sector less would round down to a
    // pixel less and leave a strip of bar between them, and the edges would not be neighbours.
    info.FreeSeg[0] = {0, 0, 50 * kGiB};
    info.FreeSeg[1] = {0, 50 * kGiB, 100 * kGiB - 33};
    CZemColorPD bar;
    ASSERT_TRUE(bar.ShowDisk(info));
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    Shot(&bar, QStringLiteral("disk_space_bar_sunken_edges"));
    const QImage img = Grab(&bar);
    const QRect second = bar.Segment(CZemColorPD::kFreeId + 1)->geometry();
    const int y = CZemColorPD::kHeight / 2;
    // The light right edge of the first, the shadow left edge of the second.
    EXPECT_EQ(img.pixelColor(second.left() - 1, y), QColor(Qt::white));
    EXPECT_EQ(img.pixelColor(second.left(), y), QColor(0x80, 0x80, 0x80));
    // Three pixels in, the edge is over and the plain free-space colour begins.
    EXPECT_EQ(img.pixelColor(second.left() + 3, y), Rgb(CZemColorPD::kFreeColor));
}
