// The disk-check interval, the pop-up setting file, the password change and
// the credentials asked before the driver reload.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "PagesTest.h"
#include "Settings.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// Calls the settings functions directly and compares their results with the calls qx recorded, the
// boxes shown and the bytes left on disk. Boxes pile up in order across calls, so a test that
// counts them either clears the list or counts on from the earlier ones. A prepared answer such as
// setFreqResult has to be set before the call it is meant for. The pop-up tests share one path in
// the test folder and read the file back raw, padding included.
class SettingsTest : public PagesTest {
protected:
    std::string PopupPath() const { return folder.File(kPopupFileName); }
    std::string ReadPopupFile() const
    {
        std::ifstream in(PopupPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SettingsTest, IntervalIsSentInMinutes)
{
    EXPECT_EQ(SaveCheckFreq("2", "30", nullptr), 0);
    // Hours and minutes are joined before sending: 2 * 60 + 30 = 150.
    EXPECT_EQ(qx.setFreqCalls, std::vector<std::uint32_t>{150});
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, Text("IDS_SET_FREQ_SUC"));
    EXPECT_EQ(boxes.boxes[0].type, MB_ICONINFORMATION);
    EXPECT_EQ(SplitCheckFreq(61).hours, 1u);
    EXPECT_EQ(SplitCheckFreq(61).minutes, 1u);
    // With pop-ups off the success stays silent; a failure never does.
    SetPopupOff(true);
    EXPECT_EQ(SaveCheckFreq("0", "1", nullptr), 0);
    // Still the one box from the first save, so the second save added none.
    EXPECT_EQ(boxes.boxes.size(), 1u);
    qx.setFreqResult = 1001;
    EXPECT_EQ(SaveCheckFreq("0", "5", nullptr), 1001);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text, Text("IDS_SET_FREQ_FAIL"));
    EXPECT_EQ(boxes.boxes[1].type, MB_ICONSTOP);
}

TEST_F(SettingsTest, InvalidOrEmptyIntervalIsNotSent)
{
    // The pairs cover a zero total, hours above 200, text that is no number and a negative value.
    for (auto [h, m] : {std::pair{"0", "0"}, std::pair{"201", "0"}, std::pair{"1", "x"}, std::pair{"-1", "5"}}) {
        boxes.boxes.clear();
        EXPECT_EQ(SaveCheckFreq(h, m, nullptr), -1) << h << " " << m;
        EXPECT_EQ(boxes.boxes.size(), 1u);
    }
    // The list is cleared in each round, so this is the box of the last pair, "-1" and "5".
    EXPECT_EQ(boxes.boxes[0].text, "Enter a whole number from 0 to 200.");
    EXPECT_TRUE(qx.setFreqCalls.empty());
    EXPECT_EQ(SaveCheckFreq("200", "200", nullptr), 0);
    // The limit of 200 holds for each field by itself, so 200 minutes are accepted: 200 * 60 + 200
    // = 12200.
    EXPECT_EQ(qx.setFreqCalls, std::vector<std::uint32_t>{12200});
}

TEST_F(SettingsTest, PopupFileIsCreatedOnFirstStartAndKeepsTheSetting)
{
    EXPECT_EQ(LoadPopupSetting(PopupPath()), 1);
    std::string want = "[POPUPWINDOW]\r\nbPopup=1";
    // The file has a fixed size; the text is filled up with NUL bytes, and the comparison covers
    // them too.
    want.resize(kPopupFileSize, '\0');
    EXPECT_EQ(ReadPopupFile(), want);
    struct stat st;
    ASSERT_EQ(stat(PopupPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);

    // The file was just found to be read-only for its owner, so the rewrite has to cope with mode
    // 0400.
    EXPECT_EQ(WritePopupWindowFile(PopupPath(), 0), 1);
    EXPECT_EQ(LoadPopupSetting(PopupPath()), 0);
    EXPECT_EQ(ReadPopupFile().size(), kPopupFileSize);
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(SettingsTest, PopupFileIsNotWrittenThroughALink)
{
    const std::string target = folder.File("elsewhere");
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), PopupPath().c_str()), 0);
    // A link gives no value at all, not the default 1 that a missing file gives.
    EXPECT_EQ(LoadPopupSetting(PopupPath()), std::nullopt);
    EXPECT_EQ(WritePopupWindowFile(PopupPath(), 1), 1);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // rfind with position 0 tests the beginning only; what follows the first line of the message
    // is left open.
    EXPECT_EQ(boxes.boxes[0].text.rfind("write WritePopupWindowFile Setting: failed when create ini file.\n", 0), 0u);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(SettingsTest, PasswordChangeTrimsAndChecksTheNewPassword)
{
    struct Case {
        const char *fresh, *confirm;
        const char* box;
    };
    // Two blanks trim to nothing and so equal the empty confirmation, which leads to the
    // empty-password box instead of the mismatch box.
    for (const Case& c : {Case{"new", "other", "IDS_INCONSISTENT_PWD"}, Case{"  ", "", "IDS_NEW_PWD_NULL"}}) {
        boxes.boxes.clear();
        EXPECT_EQ(ChangePassword("admin", "admin", c.fresh, c.confirm, nullptr), -1);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, Text(c.box));
        EXPECT_EQ(boxes.boxes[0].caption, Text("IDS_CHANGE_PWD"));
    }
    EXPECT_TRUE(qx.passwordCalls.empty());

    boxes.boxes.clear();
    EXPECT_EQ(ChangePassword("admin", "admin", " s3cret ", "s3cret  ", nullptr), 0);
    ASSERT_EQ(qx.passwordCalls.size(), 1u);
    // The call carries the user, the old password and the new one without its blanks.
    EXPECT_EQ(qx.passwordCalls[0], (std::array<std::string, 3>{"admin", "admin", "s3cret"}));
    EXPECT_EQ(qx.adminPassword, "s3cret");
    EXPECT_EQ(boxes.boxes.at(0).text, Text("IDS_CHANGE_PWD_SUCCESS"));
    // The old password is taken as typed.
    EXPECT_EQ(ChangePassword("admin", " s3cret", "x", "x", nullptr), 1033);
    EXPECT_EQ(boxes.boxes.at(1).text, Text("IDS_CHANGE_PWD_FAIL"));
}

TEST_F(SettingsTest, DriverReloadNeedsAUserName)
{
    EXPECT_EQ(RebootWithAccount("", "pw"), kInvalidParameters);
    EXPECT_TRUE(qx.reloadCalls.empty());
    EXPECT_EQ(RebootWithAccount("root", "pw"), 0);
    EXPECT_EQ(qx.reloadCalls.at(0), (std::pair<std::string, std::string>{"root", "pw"}));
}

TEST_F(SettingsTest, CredentialsDialogIsOfferedAtMostThreeTimes)
{
    struct Case {
        std::vector<std::pair<int, int>> runs; // answer, result
        // How often the dialog callback must run, and how many message boxes must follow.
        std::size_t shown, boxes;
    };
    // An accepted dialog with a non-zero result brings a box and another try; Cancel ends the run.
    // In the last case the answer 0 uses up a try without a box, so the tries are 810, 0, 810, and
    // the fourth entry stays unread.
    const Case cases[] = {
        {{{IDOK, 0}}, 1, 0},
        {{{IDCANCEL, 0}}, 1, 0},
        {{{IDOK, 809}, {IDOK, 0}}, 2, 1},
        {{{IDOK, 810}, {0, 0}, {IDOK, 810}, {IDOK, 0}}, 3, 2},
    };
    for (const Case& c : cases) {
        boxes.boxes.clear();
        std::size_t shown = 0;
        RunRebootLogIn([&](int& result) {
            // at() throws when the dialog is offered more often than the case has entries.
            const auto [answer, code] = c.runs.at(shown++);
            result = code;
            return answer;
        });
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(boxes.boxes.size(), c.boxes);
    }
}

} // namespace
