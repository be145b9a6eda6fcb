// Tollin: installs and removes the utility ZUKAGUI with its skin, language
// and help files and its two Start-menu shortcuts. Both first close a running
// utility by sending the exit command to the one with the given caption.
#pragma once

#include <cstdint>
#include <string>

namespace zem::setup::tollin {

// Below Program Files.
inline constexpr char kGuiSubfolder[] = "ZEM MIREL/GUI";
inline constexpr char kSkinSubfolder[] = "ZEM MIREL/GUI/Skin";
inline constexpr char kHelpSubfolder[] = "ZEM MIREL/GUI/help";
inline constexpr char kProductSubfolder[] = "ZEM MIREL";
// Below the Start-menu programs folder.
inline constexpr char kShortcutGroup[] = "Zem Mirel Utility";
inline constexpr char kProgramShortcut[] = "Zem ZUKAGUI Utility";
inline constexpr char kHelpShortcut[] = "Zem Mirel Utility Help";

inline constexpr char kSkinFile[] = "ZUKABMP.ini";
inline constexpr char kProgramFile[] = "zukagui";
inline constexpr char kHelpPage[] = "help/welcome.html";
inline constexpr char kLanguageTarget[] = "ZUKASTR.ini";
inline constexpr char kDefaultLanguageFile[] = "LAN_EN.ini";
// Folders of the setup media.
inline constexpr char kMediaSkin[] = "Skin";
inline constexpr char kMediaHelp[] = "help";
inline constexpr char kMediaLanguage[] = "Language";

// How often the exit command is sent before the utility counts as hung, and
// the pause between two sends: the utility closes after it answered.
inline constexpr int kCloseSends = 1000;
inline constexpr int kCloseSendPauseMs = 5;
inline constexpr int kClosedWaitMs = 3000;

// The Windows language identifier of a locale name such as "de_AT.UTF-8";
// English (United States) for "C", "POSIX" and languages without one here.
uint16_t languageIdFromLocale(const std::string& locale);
// The identifier of the installer's locale (LC_ALL, LC_MESSAGES, LANG).
uint16_t systemLanguageId();
// The language file for an identifier, e.g. "LAN_DE.ini".
const char* languageFileFor(uint16_t languageId);

// Program Files/ZEM MIREL/GUI and the shortcut group's folder; empty when the
// special folder has no path.
std::string guiFolder();
std::string shortcutGroupFolder();

// Sends the exit command until no utility with the caption answers. False
// when one still answers after kCloseSends sends. Without a caption nothing
// is sent.
bool closeUtility(const char* caption);
// Copies the language file for the identifier as ZUKASTR.ini, falling back
// to LAN_EN.ini when the media has none for it. 0 or kCopyFailed.
uint32_t copyLanguageFile(uint16_t languageId);

int32_t installUtility(const char* caption);
int32_t uninstallUtility(const char* caption);

}  // namespace zem::setup::tollin
