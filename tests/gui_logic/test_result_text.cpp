/*
 * Checks how numeric result codes become text and how that text reaches the message boxes.
 * LookupResultKeys gives the text keys of a code, ResultText joins their texts or falls back to an
 * unknown-code text with the number, and the two Show functions put the result into a box, which a
 * recorder captures. The tables below are compared with the library's list in both directions. The
 * flag for a lost connection is global, so the fixture clears it before and after its tests.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Common.h"
#include "ResultText.h"
#include "TestSupport.h"

using namespace zukagui;

namespace {

class ResultTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected texts come from the same language file, so nothing here can be compared
        // without it.
        ASSERT_TRUE(texts.loaded);
        g_bConnectErrorShown = 0;
    }
    // A flag left set would suppress the connection box in a later test.
    void TearDown() override { g_bConnectErrorShown = 0; }
    test::EnglishTexts texts;
};

// The table as the utility's users know it: code and key(s).
struct Row {
    int code;
    const char* first;
    // Null when the code has a single text. Otherwise the second text follows on a line of its
    // own.
    const char* second;
};
// Several codes may share a key: 103, 104 and 105 give the same two lines, and 201, 209 and 210
// the same single one.
const Row kRows[] = {
    {1, "IDS_UNDEFINIED_CMD", nullptr}, {2, "IDS_NET_ARRAY_INFO_CHANGED", nullptr},
    {3, "IDS_CMD_PERMISSION_DENY", nullptr}, {4, "IDS_CMD_DISPATCH_FAILED", nullptr},
    {100, "IDS_LIB_HAS_NOT_INITIALIZED_AND_BEFORE_USING", "IDS_PLEASE_INITIALIZE_RAID_FIRST"},
    {101, "IDS_ERR_INIT_FAILED", nullptr}, {102, "IDS_LIB_HAS_INITIALIZED", nullptr},
    {103, "IDS_LIB_CANNOT_INITIALIZE_RAID_DRIVER", "IDS_CHECK_IF_MIREL_RAID_INSTALLED"},
    {104, "IDS_LIB_CANNOT_INITIALIZE_RAID_DRIVER", "IDS_CHECK_IF_MIREL_RAID_INSTALLED"},
    {105, "IDS_LIB_CANNOT_INITIALIZE_RAID_DRIVER", "IDS_CHECK_IF_MIREL_RAID_INSTALLED"},
    {106, "IDS_RAIDLIB_BUSY", nullptr}, {107, "IDS_ERR_LOCKCTL_FAILED", nullptr},
    {200, "IDS_INVALID_INDEX_OF_DEVICE_OR_ARRAY", nullptr},
    {201, "IDS_INVALID_PARAMETERS_TO_CALL_LIB", nullptr},
    {202, "IDS_FUNCTION_NOT_SUPPORT_THIS_RAID", nullptr},
    {203, "IDS_ARRAY_BROKEN_CANNOT_USED_IN_FUNCTION", nullptr},
    {204, "IDS_SPECIFIED_DEVICE_NOT_EXIST", nullptr}, {205, "IDS_SPECIFIED_DEVICE_HAS_ERROR", nullptr},
    {206, "IDS_DEVICES_NOT_ENOUGH", nullptr}, {207, "IDS_ERR_TOO_MANY_VD", nullptr},
    {208, "IDS_DEVICE_SIZE_NOT_ENOUTGH", nullptr},
    {209, "IDS_INVALID_PARAMETERS_TO_CALL_LIB", nullptr},
    {210, "IDS_INVALID_PARAMETERS_TO_CALL_LIB", nullptr},
    {211, "IDS_ERR_CREATE_ARRAYSIZE_INVALID", nullptr}, {212, "IDS_ERR_CREATE_DISK_NUM_INVALID", nullptr},
    {213, "IDS_ERR_CREATE_DISK_NUM_OVERTOP", nullptr}, {214, "IDS_ERR_CREATE_DISK_NUM_OVERBOTTOM", nullptr},
    {215, "IDS_ERR_DISK_IS_IN_USE", nullptr}, {216, "IDS_ERR_MAGIC_NUM_NOT_MATCH", nullptr},
    {217, "IDS_ERR_REMOVE_ARRAYS_FAILED", nullptr}, {218, "IDS_ERR_DISK_WITH_CURRENT_OS", nullptr},
    {219, "IDS_ERR_ARRAY_WITH_CURRENT_OS", nullptr},
    {300, "IDS_FAILED_SYNCHRONIZE_MIRROR", nullptr}, {302, "IDS_ERR_HOTSPARE_FAILED", nullptr},
    {303, "IDS_FAILED_SYNCHRONIZE_MIRROR", nullptr}, {304, "IDS_SYNC_FINISH", nullptr},
    {400, "IDS_CANNOT_REPAIR_BROKEN_ARRAY", nullptr}, {401, "IDS_SPECIFIED_ARRAY_NONEED_REPAIR", nullptr},
    {500, "IDS_ERR_MIGRATION_NONEED", nullptr}, {501, "IDS_MIGRATION_DISKARRAY_FAILED", nullptr},
    {502, "IDS_MIGRATION_DISKARRAY_FAILED", nullptr}, {503, "IDS_MIGRATION_FINISH", nullptr},
    {504, "IDS_ERR_OTHER_REPLACE_EXIST", nullptr}, {505, "IDS_PD_ABSENT_REPLACE_FAILED", nullptr},
    {506, "IDS_PD_ABSENT_REPLACE_FAILED", nullptr}, {507, "IDS_PD_REPLACE_FAILED", nullptr},
    {508, "IDS_REPLACE_FINISH", nullptr},
    {800, "IDS_SYSTEM_NEED_REBOOT_BEFORE_OPERATION", nullptr}, {801, "IDS_ERR_UNEXPECTED_ERROR", nullptr},
    {802, "IDS_HARDWARE_INFO_CHANGED", nullptr}, {803, "IDS_SMART_DISK_DEGRADING", nullptr},
    {804, "IDS_ERR_SMART_ATAPI", nullptr}, {805, "IDS_ERR_SMART_FAILED", nullptr},
    {806, "IDS_ERR_CHECK_HOTPLUG_FAILED", nullptr}, {807, "IDS_ERR_GET_PARTINFO_FAILED", nullptr},
    {809, "IDS_ERR_RELOAD_DRIVER_FAILED", nullptr}, {900, "IDS_UNKNOWN_LIB_CONFIG_COMMAND", nullptr},
    {1001, "IDS_CMD_SERVER_INTERNAL_ERROR", nullptr}, {1002, "IDS_CMD_INVALID_PACKET", nullptr},
    {1003, "IDS_CLIENT_LOCK_FAILED", nullptr}, {1004, "IDS_DEAD_CLIENT", nullptr},
    {1005, "IDS_SERVER_NOMEM", nullptr}, {1020, "IDS_READ_LOG_FAILED", nullptr},
    {1030, "IDS_ACCOUNT_INVALID_PARA", nullptr}, {1033, "IDS_ACCOUNT_VERIFY_FAILED", nullptr},
    {1034, "IDS_ACCOUNT_UNKNOWN_USER", nullptr}, {1050, "IDS_LOGIN_INVALID_CLIENT_INFO", nullptr},
    {1054, "IDS_LOGIN_SESSION_INVALID_ID", nullptr},
    {1100, "IDS_NET_ASYNC_TASK_START_FAILED", nullptr}, {1101, "IDS_NET_ASYNC_TASK_STOP_FAILED", nullptr},
    {1102, "IDS_NET_ASYNC_TASK_CHECKSTATUS_FAILED", nullptr}, {1103, "IDS_NET_ASYNC_TASK_LOCK_FAILED", nullptr},
    {1110, "IDS_NET_ASYNC_TASK_EXIST", nullptr}, {1111, "IDS_NET_ASYNC_TASK_NONEXIST", nullptr},
    {1112, "IDS_NET_ASYNC_TASK_COMPLETE", nullptr}, {1113, "IDS_NET_ASYNC_TASK_BROKEN", nullptr},
    {1114, "IDS_NET_ASYNC_TASK_UNKNOWN", nullptr}, {1115, "IDS_NET_ASYNC_TASK_DISKBUSY", nullptr},
    {1116, "IDS_NET_ASYNC_TASK_OVERLOAD", nullptr}, {1117, "IDS_NET_ASYNC_TASK_STOPPED", nullptr},
    {2000, "IDS_CLIENT_INVALID_PARA", nullptr}, {2001, "IDS_SERVER_CONNECT_ERROR", nullptr},
    {2002, "IDS_SERVER_CONNECT_TIMEOUT", nullptr}, {2003, "IDS_SERVER_INVALID_PACKET", nullptr},
    {2004, "IDS_CLIENT_NO_MEM", nullptr}, {2010, "IDS_SERVER_REFUSE_CONNECT", nullptr},
    {2012, "IDS_CLIENT_STATE_ABNORMAL", nullptr}, {2013, "IDS_INVALID_NAME_PASSWD", nullptr},
    {2014, "IDS_SERVER_DENY_LOGIN", nullptr}, {2015, "IDS_BUFFER_NOT_ENOUGH", nullptr},
};
// Listed, but without a text of their own.
const int kWithoutText[] = {1031, 1032, 1035, 1036, 1037, 1051, 1052, 1053};
// Not listed at all.
const int kUnlisted[] = {0, -5, 5, 99, 108, 220, 301, 808, 811, 1006, 1019, 1118, 2005, 2009, 2011, 2016, 99999};

TEST_F(ResultTexts, EveryListedCodeShowsTheTextOfItsKeys)
{
    std::set<int> covered;
    for (const Row& r : kRows) {
        ResultKeys keys = LookupResultKeys(r.code);
        // These checks are fatal because the lines after them index into the key list.
        ASSERT_TRUE(keys.listed) << r.code;
        ASSERT_EQ(keys.keys.size(), r.second ? 2u : 1u) << r.code;
        EXPECT_STREQ(keys.keys[0], r.first) << r.code;
        std::string want = ReadIniStringKey(r.first);
        // An empty text here means a gap in the language file. The fatal check reports it under
        // the name of the key, instead of as a mismatch with the fallback text.
        ASSERT_FALSE(want.empty()) << r.first << " has no English text";
        if (r.second) {
            EXPECT_STREQ(keys.keys[1], r.second) << r.code;
            ASSERT_FALSE(ReadIniStringKey(r.second).empty()) << r.second;
            // For code 103 this gives the text of the first key, a line break and the text of the
            // second.
            want += "\n" + ReadIniStringKey(r.second);
        }
        EXPECT_EQ(ResultText(r.code), want) << r.code;
        covered.insert(r.code);
    }
    for (int c : kWithoutText)
        covered.insert(c);
    // This code is allowed in the library's list but has no row above, because its text depends on
    // the box that shows it.
    covered.insert(810);
    // Nothing in the table that this test does not know about.
    for (int code : ListedResultCodes())
        EXPECT_TRUE(covered.count(code)) << code;
}

TEST_F(ResultTexts, CodeWithoutTextShowsTheUnknownCodeTextWithItsNumber)
{
    // These codes are in the list, yet they end in the same text as unlisted ones: 1031 gives
    // "Unknown error (code 1031)." Only the listed flag tells the two groups apart.
    for (int code : kWithoutText) {
        EXPECT_TRUE(LookupResultKeys(code).listed) << code;
        EXPECT_EQ(ResultText(code), "Unknown error (code " + std::to_string(code) + ").");
    }
    for (int code : kUnlisted) {
        EXPECT_FALSE(LookupResultKeys(code).listed) << code;
        EXPECT_EQ(ResultText(code), "Unknown error (code " + std::to_string(code) + ").");
    }
}

TEST_F(ResultTexts, Code810IsKnownOnlyToTheLibraryErrorBox)
{
    std::string text;
    GetResultText(810, text);
    EXPECT_EQ(text, "Unknown error (code 810).");

    test::BoxRecorder boxes;
    // The same code goes to both boxes. Only the RAID one replaces it with the text that otherwise
    // belongs to code 1033.
    ShowNetLibError(810, nullptr);
    ShowRaidLibError(810);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].text, "Unknown error (code 810).");
    EXPECT_EQ(boxes.boxes[1].text, ReadIniStringKey("IDS_ACCOUNT_VERIFY_FAILED"));
}

TEST_F(ResultTexts, BoxesCarryTheirCaptionOwnerAndIcon)
{
    test::BoxRecorder boxes;
    int owner = 0;
    ShowRaidLibError(105);
    ShowNetLibError(2002, &owner);
    ShowNetLibError(1052, &owner);
    ASSERT_EQ(boxes.boxes.size(), 3u);
    EXPECT_EQ(boxes.boxes[0].text, ReadIniStringKey("IDS_LIB_CANNOT_INITIALIZE_RAID_DRIVER") + "\n"
                                       + ReadIniStringKey("IDS_CHECK_IF_MIREL_RAID_INSTALLED"));
    EXPECT_EQ(boxes.boxes[0].caption, "RAID Error");
    // ShowRaidLibError takes no owner, so the box must be recorded with a null one.
    EXPECT_EQ(boxes.boxes[0].owner, nullptr);
    EXPECT_EQ(boxes.boxes[0].type, MB_ICONERROR);
    EXPECT_EQ(boxes.boxes[1].caption, "Network Error");
    EXPECT_EQ(boxes.boxes[1].owner, &owner);
    EXPECT_EQ(boxes.boxes[2].text, "Unknown error (code 1052).");
}

TEST_F(ResultTexts, LostConnectionIsReportedOnceUntilTheNextLogin)
{
    // The recorder is never emptied in this test, so the counts below add up: 1, 2, 4 and 5.
    test::BoxRecorder boxes;
    ShowRaidLibError(2001);
    ShowRaidLibError(2001);
    EXPECT_EQ(boxes.boxes.size(), 1u);
    // The first call showed the box and set the flag, and the second found it set and stayed
    // silent. The flag is read with load() because it is atomic.
    EXPECT_EQ(g_bConnectErrorShown.load(), 1);
    // Other codes still show.
    ShowRaidLibError(204);
    EXPECT_EQ(boxes.boxes.size(), 2u);
    // The network-error box has no once-only rule.
    ShowNetLibError(2001, nullptr);
    ShowNetLibError(2001, nullptr);
    EXPECT_EQ(boxes.boxes.size(), 4u);
    // The login dialog clears the flag.
    g_bConnectErrorShown = 0;
    // With the flag cleared, the same code shows its box again.
    ShowRaidLibError(2001);
    EXPECT_EQ(boxes.boxes.size(), 5u);
}

// A translation's own unknown-code text: a placeholder, none, a stray
// percent sign, or nothing at all (no language file): never an empty box.
TEST(ResultTextTranslations, UnknownCodeTextIsNeverEmptyNorAFormat)
{
    test::TempDir dir;
    struct Case {
        const char* value;  // nullptr: no language file
        const char* want;
    };
    // A placeholder is replaced by the number, and without one the number is appended after a
    // blank. In the third text the first placeholder, %s, takes the number, while the bare percent
    // sign, %n and %d remain as plain characters. Handed to printf as a format, that text would
    // read arguments that do not exist and could write to memory. With no file, a built-in text is
    // used.
    const Case cases[] = {
        {"Fehler %d.", "Fehler 1052."},
        {"Unknown error", "Unknown error 1052"},
        {"100% wrong: %s %n %d", "100% wrong: 1052 %n %d"},
        {nullptr, "Error code: 1052"},
    };
    // The results of the open calls are ignored: the skin file is missing in every round, and in
    // the last one the language file as well. Each round replaces the text of the one before.
    for (const Case& c : cases) {
        if (c.value)
            OpenIniFilesAt(dir.write("l.ini", std::string("[MIRELII_STRING]\nIDS_NET_LIB_ERROR_CODE=") + c.value + "\n"),
                           dir.file("none.ini"));
        else
            OpenIniFilesAt(dir.file("none.ini"), dir.file("none.ini"));
        // The expected text for code 204 comes from the same row, with the four digits of 1052
        // replaced: "Fehler 1052." becomes "Fehler 204.".
        EXPECT_EQ(ResultText(1052), c.want) << (c.value ? c.value : "(no file)");
        // A listed code whose text is missing from this file: the same.
        EXPECT_EQ(ResultText(204), std::string(c.want).replace(std::string(c.want).find("1052"), 4, "204"));
    }
    // This test has no fixture to clean up after it, so it closes the global files itself.
    CloseIniFiles();
}

} // namespace
