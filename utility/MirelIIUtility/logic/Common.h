// Process-wide helpers of the utility that every window and worker uses:
// the three GUI locks, the language and skin files with the text and skin
// name lookups, the program and data folders and the dotted-address parser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "MsgBox.h"
#include "ProfileReader.h"

namespace zukagui {

// Wait without limit.
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// --- GUI locks -----------------------------------------------------------
// Each lock is free when created. Taking it consumes the free state;
// releasing makes it free again, from any thread, also one that did not take
// it. AppLock is held while the main window re-reads and redraws; UpdateLock
// guards the pending-update counter; WndListLock the list of task windows.
// Creating a lock that exists already keeps it as it is.
bool CreateAppLock();
bool CreateUpdateLock();
bool CreateWndListLock();
// True when the lock was taken within ms milliseconds (kInfinite: no limit);
// false for a lock that was never created.
bool WaitAppLock(std::uint32_t ms);
bool WaitUpdateLock(std::uint32_t ms);
bool WaitWndListLock(std::uint32_t ms);
void ReleaseAppLock();
void ReleaseUpdateLock();
void ReleaseWndListLock();
// True when the lock is held now; a free lock is taken and released at once.
bool IsAppLockBusy();
bool IsUpdateLockBusy();
// True when the lock could be taken within ms (and it is released at once).
bool WaitAppLockFree(std::uint32_t ms);

// --- folders ---------------------------------------------------------------
// The folder of the running program, with its trailing '/'.
bool GetModuleDir(std::string& out);
// The file name of the running program, without its folder.
bool GetModuleFileNameOnly(std::string& out);

// The per-user data folder ($XDG_DATA_HOME, else ~/.local/share, then
// "ZEM MIREL/"), created with its parents when missing (owner-only access
// for what is created). True when it exists as a folder afterwards.
bool GetPublicDataDir(std::string& out);
// The SMART log and the pop-up setting always live in the data folder here;
// kept for the callers that choose between it and the program folder.
bool IsVistaOrWin7();

// --- language and skin files ------------------------------------------------
inline constexpr const char* kLanguageFileName = "ZUKASTR.ini";
inline constexpr const char* kSkinFileName = "ZUKABMP.ini";
inline constexpr const char* kSkinDirName = "Skin";
inline constexpr const char* kStringSection = "MIRELII_STRING";
inline constexpr const char* kBitmapSection = "MIRELII_BMP";

// Builds the paths from the program folder and reads both files; true only
// when both were read. A file that cannot be read leaves its lookups empty.
bool OpenIniFiles();
// The same with the files in dir (a trailing '/' is optional).
bool OpenIniFilesIn(const std::string& dir);
// Reads the two files from the paths given (the skin folder is the skin
// file's folder + "Skin/"); true only when both were read.
bool OpenIniFilesAt(const std::string& languageFile, const std::string& skinFile);
// Forgets both files: every lookup is empty afterwards.
void CloseIniFiles();

std::string LanguageFilePath();
std::string SkinFilePath();
// The skin folder, with its trailing '/'.
std::string SkinDirPath();

// The text of an IDS_ key: the value in the language file's string section
// (at most 1023 bytes), with the escapes \n, \r and \t turned into line feed,
// carriage return and tab; any other backslash stays. Empty for a null key,
// a missing key or a missing file. Any thread may call it.
std::string ReadIniStringKey(const char* key);
// The same; the resource number is accepted and not used.
std::string LoadIniString(const char* key, unsigned number = 0);
// The file name of an IDB_ key in the skin file's bitmap section (empty when
// missing). The caller puts SkinDirPath() in front of it.
std::string GetSkinBmpName(const char* key);
// Turns the escapes of a language text as ReadIniStringKey does.
std::string ExpandTextEscapes(std::string_view value);

// The loaded files themselves (never null; empty when not read).
std::shared_ptr<const ProfileFile> LanguageFile();
std::shared_ptr<const ProfileFile> SkinFile();

// --- addresses ---------------------------------------------------------------
// A dotted IPv4 address as a 32-bit value, first part in the lowest byte:
// "192.168.0.10" gives 0x0A00A8C0. Only exactly four parts of one to three
// decimal digits, each 0 to 255, are accepted; anything else (signs, blanks,
// empty or extra parts, other characters) returns false and leaves *out as
// it was. The addresses come from discovery replies of any host.
bool ParseDottedIp(std::string_view text, std::uint32_t* out);

} // namespace zukagui
