/*
 * Checks what the settings panes collected, sends it through Qx() and tells the result in a box.
 * Success messages go through ShowInfoMsg, which obeys the shared pop-up flag, while refusals and
 * failures call ShowMsg directly and appear regardless. LoadPopupSetting returns the stored value
 * without touching that flag, so applying it is left to the caller. Input is checked before a
 * request is made, and refused input returns without one.
 */
#include "Settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Common.h"
#include "LocalEnv.h"
#include "MsgBox.h"
#include "OwnFile.h"
#include "ProfileReader.h"
#include "QxApi.h"
#include "ResultText.h"
#include "TextFormat.h"
#include "Trace.h"

namespace zukagui {

// --- pop-up setting ------------------------------------------------------

namespace {
std::atomic<bool> g_popupOff{false};

// Strips spaces and tabs at the two ends only, so " ab c\t" becomes "ab c". Text of nothing but
// blanks gives an empty string; the early return keeps npos out of substr.
std::string Trim(const std::string& s)
{
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}
} // namespace

bool PopupOff() { return g_popupOff.load(); }
void SetPopupOff(bool off) { g_popupOff.store(off); }

int ShowInfoMsg(void* owner, const std::string& text, const std::string& caption, unsigned type)
{
    return ShowMsg(!PopupOff(), owner, text, caption, type);
}

bool GetPopupFilePath(std::string& out)
{
    return GetDataFilePath(kPopupFileName, out);
}

// The result is 1 even after a failure, so it says nothing about success.
int WritePopupWindowFile(const std::string& path, int bPopup)
{
    OwnFd fd = OpenOwnFileForWrite(path);
    if (!fd.Valid()) {
        ShowLastErrorBox("write WritePopupWindowFile Setting: failed when create ini file.\n", "");
        return 1;
    }
    // Zero-filled, so the text is padded to the fixed size: with a bPopup of 1 it takes 23 bytes
    // and 41 zeros follow.
    char block[kPopupFileSize] = {};
    std::snprintf(block, sizeof block, "[POPUPWINDOW]\r\nbPopup=%d", bPopup);
    // The truncation shortens a file that was longer than the block, which the write alone would
    // not do.
    if (!WriteAllAt(fd.Get(), block, sizeof block, 0) || ftruncate(fd.Get(), sizeof block) != 0)
        ShowLastErrorBox("write Popup Window Setting Data failed.\r\n", "");
    MarkReadOnly(fd.Get());
    return 1;
}

std::optional<int> LoadPopupSetting(const std::string& path)
{
    OwnFd fd = OpenOwnFileForRead(path);
    if (!fd.Valid()) {
        // Only a missing file is replaced by the default. Another error leaves the file alone and
        // gives no value.
        if (errno != ENOENT) {
            Trace("LoadPopupSetting: " + SystemErrorText(errno) + "\n");
            return std::nullopt;
        }
        WritePopupWindowFile(path, 1);
        return 1;
    }
    // One byte more than is read, so the text ends in a zero even when the file fills all 64
    // bytes.
    char block[kPopupFileSize + 1] = {};
    if (::pread(fd.Get(), block, kPopupFileSize, 0) < 0) {
        Trace("LoadPopupSetting: " + SystemErrorText(errno) + "\n");
        return std::nullopt;
    }
    // The text ends at the first zero byte of the block.
    const std::string text(block);
    ProfileFile file;
    file.LoadText(text);
    // strtol gives 0 for text that does not start with a number.
    return static_cast<int>(std::strtol(file.Get("POPUPWINDOW", "bPopup").c_str(), nullptr, 10));
}

// --- disk-check interval ---------------------------------------------------

CheckFreq SplitCheckFreq(std::uint32_t minutes) { return {minutes / 60, minutes % 60}; }

// Digits only: " 45 " gives 45 and "007" gives 7, while "-1", "1.5", "201" and "0200" give no
// value.
std::optional<unsigned> ParseFreqField(const std::string& text)
{
    const std::string t = Trim(text);
    // Three digits at most keep the value to 999, so the sum below cannot overflow.
    if (t.empty() || t.size() > 3)
        return std::nullopt;
    unsigned value = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > kFreqFieldMax)
        return std::nullopt;
    return value;
}

int SaveCheckFreq(const std::string& hoursText, const std::string& minutesText, void* owner)
{
    const std::string caption = ReadIniStringKey("IDS_ZEM_LOGO");
    const std::optional<unsigned> hours = ParseFreqField(hoursText);
    const std::optional<unsigned> minutes = ParseFreqField(minutesText);
    if (!hours || !minutes) {
        ShowMsg(1, owner, FillText(ReadIniStringKey("IDS_INT_RANGE"), {0, kFreqFieldMax}), caption, MB_ICONEXCLAMATION);
        return -1;
    }
    // At most 200 * 60 + 200 = 12200. Minutes above 59 are accepted: 1 hour and 90 minutes are
    // sent as 150, which SplitCheckFreq turns into 2 and 30.
    const std::uint32_t total = *hours * 60 + *minutes;
    // An interval of no time at all would make the service check without pause.
    if (total == 0) {
        ShowMsg(1, owner, ReadIniStringKey("IDS_FREQ_AT_LEAST_ONE_MINUTE"), caption, MB_ICONEXCLAMATION);
        return -1;
    }
    const int rc = Qx().NelSetCheckFreq(total);
    if (rc != 0)
        ShowMsg(1, owner, ReadIniStringKey("IDS_SET_FREQ_FAIL"), caption, MB_ICONSTOP);
    else
        ShowInfoMsg(owner, ReadIniStringKey("IDS_SET_FREQ_SUC"), caption, MB_ICONINFORMATION);
    return rc;
}

// --- password change -------------------------------------------------------

int ChangePassword(const std::string& user, const std::string& oldPassword, const std::string& newPassword,
                   const std::string& confirmation, void* owner)
{
    const std::string caption = ReadIniStringKey("IDS_CHANGE_PWD");
    // Trimmed before the comparison, and the trimmed text is what is sent. The old password goes
    // out as it was passed in.
    const std::string fresh = Trim(newPassword), confirmed = Trim(confirmation);
    if (fresh != confirmed) {
        ShowMsg(1, owner, ReadIniStringKey("IDS_INCONSISTENT_PWD"), caption, MB_ICONSTOP);
        return -1;
    }
    // Both texts are equal here, so testing one is enough. A blank password with a filled
    // confirmation was already refused as a mismatch.
    if (fresh.empty()) {
        ShowMsg(1, owner, ReadIniStringKey("IDS_NEW_PWD_NULL"), caption, MB_ICONSTOP);
        return -1;
    }
    const int rc = Qx().NelChangePassword(user.c_str(), oldPassword.c_str(), fresh.c_str());
    if (rc != 0)
        ShowMsg(1, owner, ReadIniStringKey("IDS_CHANGE_PWD_FAIL"), caption, MB_ICONSTOP);
    else
        ShowInfoMsg(owner, ReadIniStringKey("IDS_CHANGE_PWD_SUCCESS"), caption, MB_ICONINFORMATION);
    return rc;
}

// --- driver reload -----------------------------------------------------------

int RebootWithAccount(const std::string& user, const std::string& password)
{
    // Answered with an ordinary nonzero code, so RunRebootLogIn can show it like a failed request
    // and offer the dialog again.
    if (user.empty())
        return kInvalidParameters;
    return Qx().qx_reload_driver(1, user.c_str(), password.c_str());
}

int RunRebootLogIn(const std::function<int(int& result)>& runDialog)
{
    int answer = IDCANCEL;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Reset for each attempt, so that a code from an earlier one is not taken for this one's.
        int result = 0;
        answer = runDialog(result);
        if (answer == IDCANCEL)
            break;
        if (answer == IDOK) {
            if (result == 0)
                break;
            ShowRaidLibError(result);
        }
    }
    // This is IDOK after a third failed attempt too, so the answer alone does not prove that the
    // reload was accepted.
    return answer;
}

} // namespace zukagui
