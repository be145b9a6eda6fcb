// The event log: item text, the ring file (header and slots as literal
// bytes), wrap-around at a tiny size limit, reads in both directions, clear,
// reopening, and the neutralising of outside text.
#include "MirelLog.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../shared_threads/WaitHelpers.h"

using store_test::ReadBytes;
using store_test::ReadText;
using store_test::ScratchDir;
using store_test::WriteBytes;

namespace {

// Also the size of the header, which takes up one full item's space at the front of the file.
constexpr uint32_t kBytesPerItem = 64;
// One slot stays free so that start == end can only mean empty. The header comes on top of the
// limit: 5 * 64 = 320 bytes are asked for, yet a full file has 6 * 64 = 384.
constexpr int32_t kCapacity = 5;  // holds 4 items

// Start lies in bytes 0 to 3 and end in bytes 4 to 7, low byte first, the rest zero: Header(2, 1)
// begins 02 00 00 00 01 00 00 00. The cast to unsigned lets a test write a negative index, -1
// becoming four FF bytes.
std::vector<uint8_t> Header(int32_t start, int32_t end, uint32_t bytesPerItem = kBytesPerItem)
{
    std::vector<uint8_t> header(bytesPerItem, 0);
    for (int i = 0; i < 4; ++i) {
        header[i] = uint8_t(uint32_t(start) >> (8 * i));
        header[4 + i] = uint8_t(uint32_t(end) >> (8 * i));
    }
    return header;
}

// The item text without its time: "LEVEL~message\n".
std::string WithoutTime(const std::string& item)
{
    // The first tilde ends the time, which holds none itself; later ones belong to the level and
    // message and stay.
    std::string::size_type tilde = item.find('~');
    return tilde == std::string::npos ? item : item.substr(tilde + 1);
}

class EventLogTest : public ::testing::Test {
protected:
    std::unique_ptr<NelLog> Open(uint64_t maxSize = kBytesPerItem * kCapacity,
                                 uint32_t bytesPerItem = kBytesPerItem)
    {
        return std::make_unique<NelLog>(path.c_str(), maxSize, bytesPerItem);
    }

    // Adds one item per flush, so the file keeps the order of adding.
    void AddFlushed(NelLog& log, const std::vector<std::string>& messages)
    {
        for (const std::string& message : messages) {
            log.Add(NEL_LOG_INFO, message);
            log.Flush();
        }
    }

    // The items at the given positions, read as the local command does.
    std::vector<std::string> Read(NelLog& log, int32_t position, int32_t count,
                                  int32_t* held = nullptr)
    {
        // A fresh stream for each call, so bytes buffered by an earlier read cannot hide a later
        // flush.
        std::ifstream stream(path, std::ios::binary);
        NelList<std::string> out;
        // The count goes in as the number wanted, negative for reading backwards, and comes back
        // as the number delivered.
        EXPECT_TRUE(log.Read(stream, &out, position, &count));
        if (held)
            *held = count;
        std::vector<std::string> items;
        for (auto* node = out.GetHead(); node; node = node->m_pNext)
            items.push_back(WithoutTime(node->m_val));
        return items;
    }

    // Must stay ahead of path, whose initialiser uses it: members are built in the order they are
    // declared.
    ScratchDir dir;
    std::string path = dir.file("event.log");
};

TEST_F(EventLogTest, ANewFileHoldsAnEmptyHeader)
{
    auto log = Open();
    EXPECT_EQ(ReadBytes(path), Header(0, 0));
    EXPECT_EQ(log->GetCount(), 0);
    EXPECT_EQ(log->GetCapacity(), kCapacity);
    // The size found before the header was written, hence 0 although the file now has 64 bytes.
    EXPECT_EQ(log->GetSizeAtOpen(), 0u);
}

TEST_F(EventLogTest, ItemTextIsTimeLevelMessageAndOneLineFeed)
{
    // Slots of 200 bytes, because the item with its time would not fit into 64.
    auto log = Open(1 << 20, 200);
    // The line break inside the message must vanish, the tilde in it must stay, and one line feed
    // must end the item. Add() puts the finished item back into this string, which is why the
    // pattern is matched against it.
    std::string text = "WARNING~disk <0> is\r\n abnormal~really\n";
    ASSERT_TRUE(log->Add(text));
    static const std::regex kForm(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
        R"([ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}~WARNING~disk <0> is abnormal~really\n)");
    EXPECT_TRUE(std::regex_match(text, kForm)) << text;
    log->Flush();
    std::vector<uint8_t> file = ReadBytes(path);
    ASSERT_EQ(file.size(), 2 * 200u);
    EXPECT_EQ(std::string(file.begin() + 200, file.begin() + 200 + long(text.size())), text);
    EXPECT_EQ(file[200 + text.size()], 0);
}

TEST_F(EventLogTest, AnEmptyTextAddsNothing)
{
    auto log = Open();
    std::string text;
    // Empty text is no error: Add() reports success and queues nothing.
    EXPECT_TRUE(log->Add(text));
    EXPECT_FALSE(log->HasQueuedItems());
}

TEST_F(EventLogTest, SlotsAndHeaderAsWritten)
{
    auto log = Open();
    std::string first = "INFO~one";
    std::string second = "ERROR~two";
    // Add() replaces the caller's string with the finished item, time included, so the expected
    // bytes can be built from it afterwards.
    log->Add(first);
    log->Flush();
    log->Add(second);
    log->Flush();
    // Items sit in slots 0 and 1; end names the next slot to be written.
    std::vector<uint8_t> expected = Header(0, 2);
    for (const std::string& item : {first, second}) {
        std::vector<uint8_t> slot(kBytesPerItem, 0);
        std::copy(item.begin(), item.end(), slot.begin());
        expected.insert(expected.end(), slot.begin(), slot.end());
    }
    EXPECT_EQ(ReadBytes(path), expected);
}

TEST_F(EventLogTest, ALongItemIsCutToOneSlotEndingInALineFeed)
{
    auto log = Open();
    std::string text = "INFO~" + std::string(100, 'x');
    log->Add(text);
    log->Flush();
    std::vector<uint8_t> file = ReadBytes(path);
    ASSERT_EQ(file.size(), 2 * kBytesPerItem);
    std::string slot(file.begin() + kBytesPerItem, file.end());
    // 63 bytes of text and a line feed fill the slot completely.
    EXPECT_EQ(slot, text.substr(0, kBytesPerItem - 1) + "\n");
    // Such a slot has no zero byte to end it, so Read() has to stop at the slot's size.
    EXPECT_EQ(Read(*log, 0, 1), std::vector<std::string>{WithoutTime(slot)});
}

TEST_F(EventLogTest, ATinyLimitWrapsAsARingAndKeepsTheNewest)
{
    auto log = Open();
    AddFlushed(*log, {"a", "b", "c", "d", "e", "f"});
    EXPECT_EQ(log->GetCount(), kCapacity - 1);
    // The file never grows beyond the header and M slots.
    EXPECT_EQ(ReadBytes(path).size(), (kCapacity + 1) * kBytesPerItem);
    std::vector<uint8_t> file = ReadBytes(path);
    // Items a to d fill slots 0 to 3. Writing e to slot 4 moves end round to 0, onto start, so
    // start moves to 1 and a is lost. Writing f to slot 0 moves end to 1 and start to 2, losing b.
    // What is left is c, d, e in slots 2 to 4 and f in slot 0.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + kBytesPerItem), Header(2, 1));
    // Positions count from the oldest item, not from slot 0. A backward read begins just below the
    // given position, so 4 with -4 gives positions 3, 2, 1, 0.
    EXPECT_EQ(Read(*log, kCapacity - 1, -(kCapacity - 1)),
              (std::vector<std::string>{"INFO~f\n", "INFO~e\n", "INFO~d\n", "INFO~c\n"}));
    EXPECT_EQ(Read(*log, 0, 10), (std::vector<std::string>{"INFO~c\n", "INFO~d\n", "INFO~e\n",
                                                           "INFO~f\n"}));
}

TEST_F(EventLogTest, ItemsOfOneFlushPeriodAreWrittenNewestFirst)
{
    auto log = Open(1 << 16);
    for (const char* message : {"first", "second", "third"})
        log->Add(NEL_LOG_INFO, message);
    log->Flush();
    // Within one flush the order of adding is reversed, so position 0 is the newest item of that
    // batch. Tests that need the order of adding go through AddFlushed().
    EXPECT_EQ(Read(*log, 0, 3),
              (std::vector<std::string>{"INFO~third\n", "INFO~second\n", "INFO~first\n"}));
}

// A positive count includes the item at the position, a negative one begins with the item before
// it. The held value is the number of items delivered.
struct ReadCase {
    int32_t position;
    int32_t count;
    std::vector<std::string> expected;
    int32_t held;
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c)
{
    return out << c.position << "/" << c.count;
}


class EventLogReadTest : public EventLogTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(EventLogReadTest, Windows)
{
    auto log = Open(1 << 16);
    AddFlushed(*log, {"0", "1", "2", "3", "4"});
    int32_t held = -1;
    std::vector<std::string> items = Read(*log, GetParam().position, GetParam().count, &held);
    std::vector<std::string> expected;
    for (const std::string& message : GetParam().expected)
        expected.push_back("INFO~" + message + "\n");
    EXPECT_EQ(items, expected);
    EXPECT_EQ(held, GetParam().held);
}

// With items 0 to 4, the window is laid out first and then clipped to what exists. 7 with -4
// covers 6, 5, 4, 3 and gives only 4 and 3; 9 with -3 covers 8, 7, 6 and gives nothing; -2 with 3
// covers -2, -1, 0 and gives only 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventLogReadTest,
    ::testing::Values(ReadCase{0, 2, {"0", "1"}, 2}, ReadCase{3, 10, {"3", "4"}, 2},
                      ReadCase{5, 1, {}, 0}, ReadCase{5, -2, {"4", "3"}, 2},
                      ReadCase{2, -15, {"1", "0"}, 2}, ReadCase{9, -3, {}, 0},
                      ReadCase{7, -4, {"4", "3"}, 2}, ReadCase{-2, 3, {"0"}, 1}));

TEST_F(EventLogTest, ACountOfZeroIsRefused)
{
    auto log = Open();
    // Called directly, since the Read() helper expects success. A window without items succeeds
    // with 0 delivered, but a wanted count of 0 is an error.
    std::ifstream stream(path, std::ios::binary);
    NelList<std::string> out;
    int32_t count = 0;
    EXPECT_FALSE(log->Read(stream, &out, 0, &count));
}

TEST_F(EventLogTest, ClearEmptiesTheLogAndLaterItemsStartAgain)
{
    auto log = Open();
    AddFlushed(*log, {"a", "b"});
    log->Add(NEL_LOG_INFO, "queued");
    log->Clear();
    EXPECT_EQ(log->GetCount(), 0);
    // Clear() cuts the file back to the bare header but leaves the queue alone, so the item still
    // waiting becomes the first one at the next flush.
    EXPECT_EQ(ReadBytes(path), Header(0, 0));
    log->Flush();
    EXPECT_EQ(Read(*log, 0, 5), std::vector<std::string>{"INFO~queued\n"});
}

TEST_F(EventLogTest, ReopeningKeepsTheRing)
{
    {
        auto log = Open();
        // Five items in a ring for four: a is already gone when the block ends and the first log
        // is destroyed, before the second one opens the file.
        AddFlushed(*log, {"a", "b", "c", "d", "e"});
    }
    auto log = Open();
    EXPECT_EQ(log->GetSizeAtOpen(), (kCapacity + 1) * kBytesPerItem);
    EXPECT_EQ(log->GetCount(), 4);
    EXPECT_EQ(Read(*log, 4, -1), std::vector<std::string>{"INFO~e\n"});
}

TEST_F(EventLogTest, AHeaderPointingOutsideTheRingGivesAnEmptyLog)
{
    // Valid indexes are 0 to 4. The pairs try a negative start, an end equal to the capacity and a
    // start beyond it.
    for (auto [start, end] : {std::pair{-1, 0}, std::pair{0, kCapacity}, std::pair{kCapacity + 1, 1}}) {
        std::vector<uint8_t> file = Header(start, end);
        // Gives the file three slots of content, which have to go along with the bad header.
        file.resize(file.size() + 3 * kBytesPerItem, 'x');
        WriteBytes(path, file);
        auto log = Open();
        EXPECT_EQ(log->GetCount(), 0) << start << " " << end;
        EXPECT_EQ(ReadBytes(path), Header(0, 0));
    }
}

TEST_F(EventLogTest, DeletingTheLogWritesWhatIsStillQueued)
{
    {
        auto log = Open();
        // No flush follows, so only the destructor can bring this item into the file.
        log->Add(NEL_LOG_ERROR, "last words");
    }
    std::string text = ReadText(path);
    EXPECT_NE(text.find("~ERROR~last words\n"), std::string::npos);
}

TEST_F(EventLogTest, TheFlushTimerWritesWithoutBeingAsked)
{
    // Started before the log is opened and shut down after the inner block has destroyed it, so
    // the log's flush timer never outlives the manager.
    NelTimerManager::Init();
    {
        auto log = Open();
        log->Add(NEL_LOG_INFO, "timed");
        EXPECT_TRUE(waits::until([&] { return log->GetCount() == 1; }, std::chrono::seconds(10)));
        EXPECT_FALSE(log->HasQueuedItems());
    }
    NelTimerManager::Shutdown();
}

TEST_F(EventLogTest, ProducersOnManyThreadsLoseNoItem)
{
    // Room for 16384 slots, so the 200 items cannot wrap and a lower count can only mean a lost
    // item.
    auto log = Open(1 << 20, 64);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&log, t] {
            for (int i = 0; i < kEach; ++i) {
                log->Add(NEL_LOG_INFO, "t" + std::to_string(t) + "-" + std::to_string(i));
                // Each thread flushes at 0, 10, 20, 30 and 40 while the others are adding, so
                // adding and writing overlap.
                if (i % 10 == 0)
                    log->Flush();
            }
        });
    for (std::thread& producer : producers)
        producer.join();
    log->Flush();
    EXPECT_EQ(log->GetCount(), kThreads * kEach);
}

TEST_F(EventLogTest, ThePublishedLogIsForgottenWhenItGoes)
{
    auto log = Open();
    // The test's unique_ptr keeps ownership. The log has to withdraw the published pointer when
    // destroyed, or later callers would get a dangling one.
    NelSetEventLog(log.get());
    EXPECT_EQ(NelGetEventLog(), log.get());
    log.reset();
    EXPECT_EQ(NelGetEventLog(), nullptr);
}

struct SafeCase {
    std::string in;
    std::string out;
};

TEST(EventLogSafeText, NeutralisesFieldAndLineBreaksAndBoundsTheLength)
{
    // Each unwanted byte becomes one question mark, so CR LF gives two and no outside text can
    // start a line that looks like an item. The default limit of 64 includes the dots: 65 bytes
    // become 61 and "...".
    const SafeCase cases[] = {
        {"admin", "admin"},
        {"a~b", "a?b"},
        {"x\r\nINFO~forged", "x??INFO?forged"},
        {std::string("tab\tnul") + '\x1b' + "[2J", "tab?nul?[2J"},
        {std::string(64, 'u'), std::string(64, 'u')},
        {std::string(65, 'u'), std::string(61, 'u') + "..."},
        {"", ""},
    };
    for (const SafeCase& c : cases)
        EXPECT_EQ(NelLogSafeText(c.in), c.out) << c.in;
    // A cut never splits a UTF-8 character.
    std::string accented;
    // 40 characters of two bytes make 80. The cut leaves room for 61 bytes, which would split the
    // 31st character, so only 60 are kept.
    for (int i = 0; i < 40; ++i)
        accented += "\xC3\xA9";
    std::string safe = NelLogSafeText(accented);
    EXPECT_EQ(safe, accented.substr(0, 60) + "...");
    // The second argument is the whole length allowed: one letter and three dots.
    EXPECT_EQ(NelLogSafeText("abcdef", 4), "a...");
}

}  // namespace
