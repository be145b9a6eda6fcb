// Paging through the event log and splitting its items.
#include "EventPager.h"
#include "PagesTest.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

class EventPagerTest : public PagesTest {
protected:
    // The message texts of the items shown.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> out;
        for (const EventItem& i : pager.Items())
            out.push_back(i.message);
        return out;
    }
    // Builds the texts that AddEvents gives its items, in the pager's order, with both ends
    // included: Range(40, 26) holds 15 texts.
    static std::vector<std::string> Range(int newest, int oldest)
    {
        std::vector<std::string> out;
        for (int i = newest; i >= oldest; --i)
            out.push_back("event " + std::to_string(i));
        return out;
    }
    EventPager pager;
};

TEST_F(EventPagerTest, FortyItemsPageLatestDownDownEnd)
{
    qx.AddEvents(40);
    ASSERT_TRUE(pager.LoadFirstPage());
    // Positions count from the oldest item as 1, and Pos() is that of the newest item on the page.
    // With 15 items to a page, 40 items give the positions 40, 25 and 10.
    EXPECT_EQ(pager.Pos(), 40u);
    EXPECT_EQ(Messages(), Range(40, 26));
    // The first flag belongs to the latest button, the next two to the moves towards newer items
    // and the last two to the moves towards older ones. Here nothing is newer, so the middle pair
    // is off.
    EXPECT_EQ(pager.Buttons(), (EventButtons{true, false, false, true, true}));

    ASSERT_TRUE(pager.Press(EventPager::kDown));
    EXPECT_EQ(Messages(), Range(25, 11));
    EXPECT_EQ(pager.Buttons(), (EventButtons{true, true, true, true, true}));

    ASSERT_TRUE(pager.Press(EventPager::kDown));
    EXPECT_EQ(pager.Pos(), 10u);
    EXPECT_EQ(Messages(), Range(10, 1));
    EXPECT_EQ(pager.Buttons(), (EventButtons{true, true, true, false, false}));

    // End from the newest page reads the oldest ten.
    ASSERT_TRUE(pager.Press(EventPager::kHome));
    EXPECT_EQ(pager.Pos(), 40u);
    ASSERT_TRUE(pager.Press(EventPager::kEnd));
    EXPECT_EQ(pager.Pos(), 10u);
    EXPECT_EQ(Messages(), Range(10, 1));
    // The last page takes what the full pages leave: 40 % 15 = 10, so End asks for 10 items from
    // position 10 downwards.
    EXPECT_EQ(qx.eventReads.back(), (std::pair<std::uint32_t, std::uint32_t>{10, 10}));

    // Up adds a full page to the position, 10 + 15 = 25, and so lands on the same page that Down
    // gave.
    ASSERT_TRUE(pager.Press(EventPager::kUp));
    EXPECT_EQ(pager.Pos(), 25u);
    // End does nothing on a page below 15.
    ASSERT_TRUE(pager.Press(EventPager::kDown));
    // The number of reads is kept to show that the refused End does not even ask the service.
    const std::size_t reads = qx.eventReads.size();
    EXPECT_FALSE(pager.Press(EventPager::kEnd));
    EXPECT_EQ(qx.eventReads.size(), reads);
}

TEST_F(EventPagerTest, EndOfThirtyItemsShowsTheOldestFifteen)
{
    qx.AddEvents(30);
    ASSERT_TRUE(pager.LoadFirstPage());
    ASSERT_TRUE(pager.Press(EventPager::kEnd));
    // 30 % 15 is 0, which must give a whole page of 15 and not an empty one.
    EXPECT_EQ(Messages(), Range(15, 1));
}

TEST_F(EventPagerTest, SevenItemsFitOnePageWithOnlyLatestEnabled)
{
    qx.AddEvents(7);
    ASSERT_TRUE(pager.LoadFirstPage());
    // With fewer items than a page holds, only the existing ones are asked for.
    EXPECT_EQ(qx.eventReads.back(), (std::pair<std::uint32_t, std::uint32_t>{7, 7}));
    EXPECT_EQ(Messages(), Range(7, 1));
    EXPECT_EQ(pager.Buttons(), (EventButtons{true, false, false, false, false}));
}

TEST_F(EventPagerTest, FailuresKeepTheRows)
{
    qx.AddEvents(40);
    ASSERT_TRUE(pager.LoadFirstPage());
    // A failed read moves the position and the buttons, not the rows.
    qx.eventReadResult = 1020;
    EXPECT_FALSE(pager.Press(EventPager::kDown));
    // The position has gone from 40 to 25 while the rows still show 40 to 26, so after a failed
    // read the two do not match.
    EXPECT_EQ(pager.Pos(), 25u);
    EXPECT_EQ(Messages(), Range(40, 26));
    // A failed totals request changes nothing.
    qx.eventReadResult = 0;
    qx.eventInfoResult = 2001;
    EXPECT_FALSE(pager.Press(EventPager::kLatest));
    // Latest asks for the totals before it touches the position; otherwise this would be 40 again.
    EXPECT_EQ(pager.Pos(), 25u);
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(EventPagerTest, ItemsSplitAtTheirFirstTwoTildes)
{
    struct Case {
        std::string line, time, type, message;
        int image;
    };
    // Blanks around the type are ignored and later tildes belong to the message, as "a~b" shows.
    // The type is matched with its case: "warning" gets no type text and the information image,
    // like a line without a type.
    const Case cases[] = {
        {"t1~INFO~started", "t1", Text("IDS_E_INFORMATION"), "started", kEventImgInfo},
        {"t2~ WARNING ~a~b", "t2", Text("IDS_E_WARNING"), "a~b", kEventImgWarning},
        {"t3~ERROR~", "t3", Text("IDS_E_ERROR"), "", kEventImgError},
        {"t4~warning~low", "t4", "", "low", kEventImgInfo},
        {"t5~INFO", "", "", "", kEventImgInfo},
        {"no tilde", "", "", "", kEventImgInfo},
    };
    std::string data;
    for (const Case& c : cases)
        data += c.line + "\n";
    const std::vector<EventItem> items = ParseEventData(data, 6);
    ASSERT_EQ(items.size(), 6u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(items[i].typeText, cases[i].type);
        EXPECT_EQ(items[i].message, cases[i].message);
        EXPECT_EQ(items[i].image, cases[i].image);
    }
    // A line with a single tilde keeps its time but loses the rest; a line with none gives an
    // empty item. Both still count as items.
    EXPECT_EQ(items[4].time, "t5");
    EXPECT_EQ(items[5].time, "");
    // The count of the reply bounds the items; a long line is cut to 127.
    EXPECT_EQ(ParseEventData(data, 2).size(), 2u);
    const std::string longLine = "t~INFO~" + std::string(200, 'x') + "\n";
    // "t~INFO~" takes 7 of the 127 characters, so 120 of the 200 x are left.
    EXPECT_EQ(ParseEventData(longLine, 1).at(0).message.size(), 127u - 7u);
}

} // namespace
