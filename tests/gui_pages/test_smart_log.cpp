// The SMART record text, the log's block format and rewrite, and the
// history viewer's start.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "DiskText.h"
#include "PagesTest.h"
#include "SmartLog.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// Builds SMART records from one made-up disk and a 512-byte pattern, then checks the text itself
// and the log file it goes into. The log is a row of blocks of kSmartBlockSize bytes, newest
// first, each a record filled up with NULs; ReadLog fetches the whole file and Block cuts one
// record out of it. The record's time comes from the test clock, so a test that needs two
// different records moves the clock between writes. WriteRawLog lays down a prepared log before
// the code under test sees it.
class SmartLogTest : public PagesTest {
protected:
    // The base has to be set up first, as the tests rely on its folder, clock and boxes. The
    // pattern i * 7 + 3 gives neighbouring bytes different values, so a swapped or shifted byte
    // shows up. Byte 5 is forced to zero because zero is printed in its own way.
    void SetUp() override
    {
        PagesTest::SetUp();
        NelDeviceInfo dev = MakeDisk(3, 0, true, 3, 100 * kGiB);
        // The blanks are deliberate: the record keeps the leading ones of the model and drops the
        // trailing ones.
        std::snprintf(dev.szModel, sizeof dev.szModel, "  ZEMDISK 03   ");
        std::snprintf(dev.szSerial, sizeof dev.szSerial, "SN0003  ");
        BuildPdLayoutInfo(&disk, &dev, false);
        for (int i = 0; i < 512; ++i)
            data[i] = static_cast<unsigned char>(i * 7 + 3);
        data[5] = 0;
        data[6] = 0x1F;
    }
    std::string LogPath() const { return folder.File(kSmartLogName); }
    std::string ReadLog() const
    {
        std::ifstream in(LogPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void WriteRawLog(const std::string& bytes) const { std::ofstream(LogPath(), std::ios::binary) << bytes; }
    // The record text in block i of the log.
    std::string Block(const std::string& log, std::size_t i) const
    {
        std::string b = log.substr(i * kSmartBlockSize, kSmartBlockSize);
        // The text ends at the first NUL; a block without one would come back whole.
        return b.substr(0, b.find('\0'));
    }
    // The expected text of one byte: 0x0a for 10, but a bare 0 for zero, without the prefix.
    static std::string Cell(unsigned char b)
    {
        char buf[8];
        std::snprintf(buf, sizeof buf, b ? "0x%.2x" : "%x", b);
        return buf;
    }

    PdLayoutInfo disk{};
    unsigned char data[512];
};

TEST_F(SmartLogTest, RecordStartsWithTimeDiskAndPlace)
{
    const std::string record = BuildSmartRecord(disk, data, clock.now);
    std::string position;
    GetLayoutPositionText(&disk, position);
    // The values follow from the pattern: byte 0 is 3 and byte 1 is 10, hence 0x03 and 0x0a. Bytes
    // 5 and 6 show the two values set by hand, 0 and 0x1f.
    const std::string head = "\r\n2026-12-19 11:05:09\r\n" + Text("IDS_DISK_NAME") + ":   ZEMDISK 03\r\n"
                             + Text("IDS_SERIAL_NUMBER") + ": SN0003\r\n" + Text("IDS_SATA") + "\r\n" + position
                             + "\r\n" + Text("IDS_VENDOR_SPECIFIC_1_BYTES") + "\r\n" + Text("IDS_BYTEINDEX_BYTE")
                             + "\r\n000 ~ 001\t0x03\t0x0a\r\n002 ~ 009\t0x11\t0x18\t0x1f\t0\t0x1f\t0x34\t0x3b\t0x42\r\n";
    EXPECT_EQ(record.substr(0, head.size()), head);
    // The general fields: one byte, and a word shown high byte first.
    EXPECT_NE(record.find("362\t\t0x" + Cell(data[362]).substr(2) + "\t\t" + Text("IDS_OFFLINE_DATA_COLLECTION_STATUS")
                          + "\r\n"),
              std::string::npos);
    char word[32];
    // The byte at the higher index is the high one: 364 holds 0xf7 and 365 holds 0xfe, so the
    // record reads 0xfef7.
    std::snprintf(word, sizeof word, "364 ~ 365\t0x%.2x%.2x\t\t", data[365], data[364]);
    EXPECT_NE(record.find(word + Text("IDS_TOTAL_SECONDS_TO_COLLECT_OFFLINE_DATA") + "\r\n"), std::string::npos);
    EXPECT_NE(record.find(Text("IDS_VENDOR_SPECIFIC_2") + "\r\n366\t\t" + Cell(data[366]) + "\r\n371\t\t"
                          + Cell(data[371]) + "\r\n"),
              std::string::npos);
    EXPECT_NE(record.find("506 ~ 510\t" + Cell(data[506]) + "\t" + Cell(data[507]) + "\t" + Cell(data[508]) + "\t"
                          + Cell(data[509]) + "\t" + Cell(data[510]) + "\r\n"),
              std::string::npos);
}

// Every byte of the structure once, with its own value, in the line of its
// index (byte cells or a general field's value).
TEST_F(SmartLogTest, RecordCarriesEveryByteOnceAtItsPlace)
{
    std::istringstream lines(BuildSmartRecord(disk, data, clock.now));
    // The first group is the index and the optional second one the end of a range. getline removes
    // just the line feed, so the carriage return is still there to match; headings and the time
    // line do not match and are skipped.
    const std::regex indexed(R"(^ *(\d+)(?: ~ +(\d+))?\t(.*)\r$)");
    // A multiset, because a plain set would hide a byte that is listed twice.
    std::multiset<int> seen;
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, indexed))
            continue;
        const int first = std::stoi(m[1]);
        const int last = m[2].matched ? std::stoi(m[2]) : first;
        std::vector<std::string> tokens;
        std::istringstream rest(m[3].str());
        for (std::string t; std::getline(rest, t, '\t');)
            if (!t.empty())
                tokens.push_back(t);
        ASSERT_FALSE(tokens.empty()) << line;
        const std::regex cell("0x[0-9a-f]{2}|0");
        // A row made of byte cells alone is compared cell by cell. A description or a four-digit
        // word fails the pattern and marks the row as a general field.
        const bool cells = std::all_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return std::regex_match(t, cell); });
        if (cells) {
            // A range includes both ends: 002 ~ 009 must have 9 - 2 + 1 = 8 cells.
            ASSERT_EQ(tokens.size(), static_cast<std::size_t>(last - first + 1)) << line;
            for (int i = first; i <= last; ++i)
                EXPECT_EQ(tokens[static_cast<std::size_t>(i - first)], Cell(data[i])) << "byte " << i;
        } else {
            // Base 16 accepts the 0x prefix, and the first token is the value; the description
            // after it is not looked at.
            const unsigned value = static_cast<unsigned>(std::stoul(tokens[0], nullptr, 16));
            EXPECT_EQ(value, last > first ? (data[last] << 8u) | data[first] : data[first]) << line;
        }
        for (int i = first; i <= last; ++i)
            seen.insert(i);
    }
    for (int i = 0; i < 512; ++i)
        EXPECT_EQ(seen.count(i), 1u) << "byte " << i;
}

TEST_F(SmartLogTest, AtapiRecordHasTheHeaderAndTheNotSupportedTextOnly)
{
    disk.byDevType = kDevAtapi;
    const std::string record = BuildSmartRecord(disk, data, clock.now);
    const std::string tail = "\r\n" + Text("IDS_ATAPI_DEVICE_NOT_SUPPORT_SMART") + "\r\n";
    // Without this check a short record would make the subtraction below wrap round.
    ASSERT_GE(record.size(), tail.size());
    EXPECT_EQ(record.substr(record.size() - tail.size()), tail);
    EXPECT_EQ(record.find(Text("IDS_VENDOR_SPECIFIC_1_BYTES")), std::string::npos);
}

TEST_F(SmartLogTest, FirstRecordIsOneBlockAndNewerOnesGoInFront)
{
    std::string first, second;
    ASSERT_EQ(WriteSmartLog(first, disk, data), 1);
    std::string log = ReadLog();
    ASSERT_EQ(log.size(), kSmartBlockSize);
    EXPECT_EQ(Block(log, 0), first);
    EXPECT_TRUE(boxes.boxes.empty());

    // A different minute makes the two records differ; otherwise their order in the log could not
    // be told.
    clock.now.minute = 6;
    ASSERT_EQ(WriteSmartLog(second, disk, data), 1);
    log = ReadLog();
    ASSERT_EQ(log.size(), 2 * kSmartBlockSize);
    EXPECT_EQ(Block(log, 0), second);
    EXPECT_EQ(Block(log, 1), first);
    // Read-only between writes, and no temporary copy left.
    struct stat st;
    ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_NE(access((LogPath() + ".tmp").c_str(), F_OK), 0);
}

TEST_F(SmartLogTest, FullLogDropsItsOldestBlock)
{
    std::string old;
    // Each old block carries its number, so the blocks that survive can be recognised by their
    // place.
    for (std::size_t i = 0; i < kSmartLogMaxBlocks; ++i) {
        std::string block = "old " + std::to_string(i);
        block.resize(kSmartBlockSize, '\0');
        old += block;
    }
    WriteRawLog(old);
    std::string record;
    ASSERT_EQ(WriteSmartLog(record, disk, data), 1);
    const std::string log = ReadLog();
    ASSERT_EQ(log.size(), kSmartLogMaxBlocks * kSmartBlockSize);
    EXPECT_EQ(Block(log, 0), record);
    EXPECT_EQ(Block(log, 1), "old 0");
    // With the new record in front, index i holds "old i-1". The last index holding "old 497" puts
    // the limit at 499 blocks, and "old 498" has been dropped.
    EXPECT_EQ(Block(log, kSmartLogMaxBlocks - 1), "old 497");
}

TEST_F(SmartLogTest, LogOfABadSizeStaysAsItIsWithTheSizeMessage)
{
    // Eleven bytes are not a whole number of blocks, so the file cannot be taken as a log.
    WriteRawLog("not a block");
    std::string record;
    EXPECT_EQ(WriteSmartLog(record, disk, data), 0);
    EXPECT_EQ(ReadLog(), "not a block");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text.rfind(Text("IDS_FAILED_READ_TEMP_LOG_FILESIZE"), 0), 0u);
}

// A link at the log's name (or the temporary file's) is not written through.
TEST_F(SmartLogTest, LinksAreNotFollowed)
{
    const std::string target = folder.File("elsewhere");
    std::ofstream(target) << "keep";
    // The log's own name is tried first and its link removed afterwards, so the second round meets
    // a link at the temporary name alone.
    for (const std::string& name : {LogPath(), LogPath() + ".tmp"}) {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
        std::string record;
        const int rc = WriteSmartLog(record, disk, data);
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep") << name;
        if (name == LogPath()) {
            EXPECT_EQ(rc, 0);
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].text.rfind(Text("IDS_WRITE_SMART_LOG_FAILED_WHEN_OPEN_LOG"), 0), 0u);
            unlink(name.c_str());
        } else {
            // The link in place of the temporary copy goes; the log is written.
            EXPECT_EQ(rc, 1);
        }
    }
}

TEST_F(SmartLogTest, NoDataFolderWritesNothingAndShowsNothing)
{
    folder.available = false;
    std::string record;
    EXPECT_EQ(WriteSmartLog(record, disk, data), 0);
    // The record stays at its opening line break, as the text is not built without a folder.
    EXPECT_EQ(record, "\r\n");
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(SmartLogTest, HistoryOpensTheLogInTheViewerAsOneArgument)
{
    RecordingLauncher launcher;
    ASSERT_TRUE(OpenSmartLogHistory());
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0].program, kSmartLogViewer);
    EXPECT_EQ(launcher.started[0].args, std::vector<std::string>{LogPath()});
    folder.available = false;
    EXPECT_FALSE(OpenSmartLogHistory());
    // The count is unchanged, so the refused call started no viewer.
    EXPECT_EQ(launcher.started.size(), 1u);
}

} // namespace
