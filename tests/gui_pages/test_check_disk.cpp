// The check page's disk list, the check and the SMART reading, and the
// layout view's disks and paging.
#include <fstream>

#include "CheckDisk.h"
#include "DiskText.h"
#include "PagesTest.h"
#include "ResultText.h"
#include "SmartLog.h"
#include "SysStatus.h"
#include "TreeTestSupport.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

class CheckDiskTest : public PagesTest {};

TEST_F(CheckDiskTest, RowsShowEachDiskNewestFirstWithoutAtapi)
{
    // The flags have to be set before Refill, since the rows are built from the model and the
    // model is read from the service there.
    qx.Device(1)->wFlags = kPdAtRisk;
    // This disk carries both flags and its row is expected to say failed: failure outranks risk.
    qx.Device(2)->wFlags = kPdAtRisk | kPdFailed;
    Refill();
    const std::vector<CheckDiskRow> rows = BuildCheckDiskRows(model.Ctrl());
    // Ten disks and the ATAPI device: the disk filled last comes first.
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.front().name, "ZEMDISK 09 SN0009");
    EXPECT_EQ(rows.back().name, "ZEMDISK 00 SN0000");
    struct Want {
        std::size_t row;
        const char* status;
        int image;
    };
    // The list runs backwards, so disk n stands in row 9 - n: row 9 is the untouched disk 0, row 8
    // the risky disk 1 and row 7 the failed disk 2.
    for (const Want& w : {Want{9, "IDS_FUNC_NORMAL", kCheckImgNormal}, Want{8, "IDS_RISK_OF_DATA_LOSS", kCheckImgRisk},
                          Want{7, "IDS_FAILED", kCheckImgFailed}}) {
        EXPECT_EQ(rows[w.row].status, Text(w.status)) << w.row;
        EXPECT_EQ(rows[w.row].image, w.image) << w.row;
    }
    std::string position;
    GetLayoutPositionText(&*FindDiskItem(model.Ctrl(), 0)->layout, position);
    EXPECT_EQ(rows.back().position, position);
    model.Clear();
    EXPECT_TRUE(BuildCheckDiskRows(model.Ctrl()).empty());
}

TEST_F(CheckDiskTest, CheckNowAsksTheServiceAndRefreshesOnADegradingDisk)
{
    RecordingHost host;
    EXPECT_EQ(ExecSmart(host), 0);
    EXPECT_EQ(qx.execSmartCalls, 1);
    EXPECT_TRUE(boxes.boxes.empty());
    // Code 803 is passed back and makes the host update once, without a box. Code 805 below is
    // passed back too, but puts up a box with its text.
    qx.execSmartResult = 803;
    EXPECT_EQ(ExecSmart(host), 803);
    EXPECT_EQ(host.updates, 1);
    EXPECT_TRUE(boxes.boxes.empty());
    qx.execSmartResult = 805;
    EXPECT_EQ(ExecSmart(host), 805);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, ResultText(805, true));
}

TEST_F(CheckDiskTest, SmartReadingLogsEveryEligibleDisk)
{
    // A disk behind a USB hub is not read.
    qx.Device(9)->byHub = 3;
    Refill();
    std::string report;
    ASSERT_TRUE(ReadAllSmartData(model.Ctrl(), report));
    // The disks are read in the order of the rows, from slot 8 down to 0; slot 9 is the one behind
    // the hub.
    EXPECT_EQ(qx.smartReads, (std::vector<std::uint32_t>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
    // Opened as binary so that the line ends and the NUL that closes each text are counted as they
    // lie in the file, which must be a whole number of blocks.
    std::ifstream log(folder.File(kSmartLogName), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(log), {});
    EXPECT_EQ(bytes.size(), 9 * kSmartBlockSize);
    // The text of the file's first block ends at its NUL. It must equal the tail of the report
    // from the last date line on, so the reading that comes last in the report stands first in the
    // log. The date is that of the fixed clock.
    EXPECT_EQ(bytes.substr(0, bytes.find('\0')), report.substr(report.rfind("\r\n2026-12-19")));
    EXPECT_NE(report.find("ZEMDISK 08"), std::string::npos);

    // An ATAPI answer is logged as it comes; another failure ends the walk.
    qx.smartReads.clear();
    qx.smartReadResult[7] = 804;
    qx.smartReadResult[5] = 805;
    report.clear();
    EXPECT_FALSE(ReadAllSmartData(model.Ctrl(), report));
    // Slot 7 answers 804 and the walk goes on to 6; slot 5 answers 805 and ends it. The failing
    // slot is in the list too, because the fake notes a slot before it looks up the code.
    EXPECT_EQ(qx.smartReads, (std::vector<std::uint32_t>{8, 7, 6, 5}));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, ResultText(805, true));
}

TEST_F(CheckDiskTest, LayoutViewTakesTheDisksWithoutAtapiAndTheArrayReports)
{
    Refill();
    const std::vector<PdLayoutInfo> disks = CollectLayoutDisks(model.Ctrl());
    ASSERT_EQ(disks.size(), 10u);
    // Here the disks run upwards from index 0, the reverse of the check page's rows, and the label
    // joins name and serial number without a blank.
    EXPECT_EQ(disks.front().dwPdIndex, 0u);
    EXPECT_EQ(LayoutRowLabel(disks.front()), "ZEMDISK 00SN0000");
    std::string r1;
    FormatArrayReport(&FindArrayItem(model.Arrays(), kRaid1Array)->ArrayRec, r1);
    // rfind with position 0 finds r1 only at the very start, so the RAID 1 array's report has to
    // come first.
    EXPECT_EQ(CollectArrayReports(model.Arrays()).rfind(r1, 0), 0u);
}

TEST(LayoutPagerTest, NineDisksGiveThreePagesAndTheLastIsReached)
{
    LayoutPager pager;
    // A page holds four disks, so nine give pages of 4, 4 and 1.
    pager.Reset(9);
    EXPECT_EQ(pager.Pages(), 3);
    EXPECT_TRUE(pager.ScrollBarShown());
    EXPECT_EQ(pager.CountOnPage(), 4);
    pager.Scroll(SB_LINEDOWN, 0);
    EXPECT_EQ(pager.Page(), 1);
    pager.Scroll(SB_PAGEDOWN, 0);
    EXPECT_EQ(pager.Page(), 2);
    EXPECT_EQ(pager.FirstOfPage(), 8);
    EXPECT_EQ(pager.CountOnPage(), 1);
    pager.Scroll(SB_LINEDOWN, 0);
    EXPECT_EQ(pager.Page(), 2);
    // A thumb position moves the pager one page towards it, not straight to it: 0 leads from page
    // 2 to page 1 only. Of the two calls with 9, the first returns to page 2 and the second
    // changes nothing.
    pager.Scroll(SB_THUMBTRACK, 0);
    EXPECT_EQ(pager.Page(), 1);
    pager.Scroll(SB_THUMBTRACK, 9);
    pager.Scroll(SB_THUMBTRACK, 9);
    EXPECT_EQ(pager.Page(), 2);
    // Three steps up from page 2 are one more than needed; the last must stay at 0.
    pager.Scroll(SB_LINEUP, 0);
    pager.Scroll(SB_PAGEUP, 0);
    pager.Scroll(SB_LINEUP, 0);
    EXPECT_EQ(pager.Position(), 0);
}

TEST(LayoutPagerTest, EveryDiskCountReachesItsLastPage)
{
    for (int disks = 0; disks <= 32; ++disks) {
        LayoutPager pager;
        pager.Reset(disks);
        EXPECT_EQ(pager.ScrollBarShown(), disks > 4) << disks;
        // Ten steps are more than the seven that the eight pages of 32 disks need, so each count
        // ends at its last page.
        for (int i = 0; i < 10; ++i)
            pager.Scroll(SB_LINEDOWN, 0);
        EXPECT_EQ(pager.Page(), std::max(0, pager.Pages() - 1)) << disks;
        // With 8 disks the last page is 1 and holds 8 - 4 = 4, so a full page is not followed by
        // an empty one. With 9 it is page 2 with 9 - 8 = 1.
        EXPECT_EQ(pager.CountOnPage(), disks ? disks - 4 * pager.Page() : 0) << disks;
    }
}

} // namespace
