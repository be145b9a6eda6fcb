// The settings panes without a widget: the service's disk-check interval,
// the local pop-up setting and its file, the admin password change and the
// credentials asked before the driver reload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zukagui {

// --- pop-up setting ------------------------------------------------------
// The main window's pop-up-off byte: 1 while information boxes stay hidden.
// Error boxes are always shown.
bool PopupOff();
void SetPopupOff(bool off);
// An information box, shown only while pop-ups are on; its answer, or 0.
int ShowInfoMsg(void* owner, const std::string& text, const std::string& caption, unsigned type);

// The pop-up setting file: exactly 64 bytes, "[POPUPWINDOW]\r\nbPopup=%d"
// and zero bytes, in the user's data folder, read-only between writes.
inline constexpr const char* kPopupFileName = "ZUKAPOPW";
constexpr std::size_t kPopupFileSize = 64;
// Its full name; false when there is no data folder.
bool GetPopupFilePath(std::string& out);
// Writes the file (boxes on failure); always 1.
int WritePopupWindowFile(const std::string& path, int bPopup);
// The value in the file; a missing file is written with 1 and gives 1. No
// value when the file cannot be read for another reason (a link, not the
// user's, ...).
std::optional<int> LoadPopupSetting(const std::string& path);

// --- disk-check interval ---------------------------------------------------
constexpr unsigned kFreqFieldMax = 200; // each of hours and minutes: 0..200
struct CheckFreq {
    unsigned hours = 0, minutes = 0;
};
// The service's minutes as hours and minutes.
CheckFreq SplitCheckFreq(std::uint32_t minutes);
// The value of an edit, when it is a whole number 0..200.
std::optional<unsigned> ParseFreqField(const std::string& text);
// Saves the interval the two edits hold (already restored when left empty):
// a value outside 0..200, or an interval of no minute at all, gets a box and
// nothing is sent (-1); otherwise the code of the request, shown in a box.
int SaveCheckFreq(const std::string& hoursText, const std::string& minutesText, void* owner);

// --- password change -------------------------------------------------------
constexpr std::size_t kPasswordEditMax = 20;
// The new password and its confirmation are trimmed of blanks and must be
// equal and not empty (else a box and -1); then the request is sent and its
// code shown in a box. Passwords go to no trace.
int ChangePassword(const std::string& user, const std::string& oldPassword, const std::string& newPassword,
                   const std::string& confirmation, void* owner);

// --- driver reload -----------------------------------------------------------
constexpr std::size_t kRebootUserMax = 20, kRebootPasswordMax = 256;
constexpr int kInvalidParameters = 201;
// The result the credentials dialog stores on OK: 201 for an empty user
// name without a request, else the code of the reload request.
int RebootWithAccount(const std::string& user, const std::string& password);
// Offers the credentials dialog at most three times: OK with result 0, or
// cancel, ends; OK with a failure shows it and offers the dialog again. The
// dialog runner returns the dialog's answer and fills in its result code.
// The last answer.
int RunRebootLogIn(const std::function<int(int& result)>& runDialog);

} // namespace zukagui
