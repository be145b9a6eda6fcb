// Folders, shortcuts and processes of the machine the setup helpers install on.
//
// The Windows folders the programs are installed into live below one root
// folder: the Windows drive is the root itself, Program Files, the Windows
// folder and its System32 folder sit directly below it, and the common
// Start-menu programs folder is the root's share/applications folder (a
// desktop lists what is there once the root's share folder is among its
// XDG_DATA_DIRS).
//
// Root: $ZEM_ROOT when set, else the setting, else /opt/zem. A root that is
// not an absolute path gives no folders at all.
//
// Shortcuts are freedesktop .desktop entries; process lists come from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zem::plat {

inline constexpr char kRootEnv[] = "ZEM_ROOT";
inline constexpr char kDefaultRoot[] = "/opt/zem";

// Special folders by their Windows CSIDL numbers.
inline constexpr int kCsidlCommonPrograms = 0x17;
inline constexpr int kCsidlWindows = 0x24;
inline constexpr int kCsidlSystem = 0x25;
inline constexpr int kCsidlProgramFiles = 0x26;

// The root: $ZEM_ROOT, else the setting, else /opt/zem, without a trailing '/'
// (the file-system root itself is "/"). Empty when it is not absolute.
std::string zemRoot();
// The setting; an empty folder restores the default.
void setZemRoot(const std::string& dir);

// The Windows drive: the root followed by '/'; empty when there is no root.
std::string windowsDrive();
// The folder of a special folder without a trailing '/'; empty for an unknown
// number or when there is no root.
std::string specialFolderPath(int csidl);

// A .desktop entry: an application (Exec of one program, no arguments) or a
// link to a local file (URL).
struct DesktopEntry {
    enum class Kind { Application, Link };
    Kind kind = Kind::Application;
    std::string name;        // Name=
    std::string comment;     // Comment=, left out when empty
    std::string target;      // absolute path of the program or the linked file
    std::string workingDir;  // Path= (applications only), left out when empty
    std::string icon;        // Icon=, left out when empty
};

// The entry's text, or empty with *error set when a field cannot be written
// (a control character, a relative target).
std::string desktopEntryText(const DesktopEntry& entry, std::string* error);
// Writes the entry to `path` through a temporary file in the same folder that
// is renamed over it, mode 0644. False with *error set on failure.
bool writeDesktopEntry(const std::string& path, const DesktopEntry& entry, std::string* error);

struct ProcessInfo {
    pid_t pid = 0;
    std::string name;  // the command name (/proc/<pid>/comm)
    std::string exe;   // the program file; empty when it cannot be read
};

// The running processes, as far as /proc shows them.
std::vector<ProcessInfo> listProcesses();
// The processes whose program file is `exe` (compared after resolving links).
std::vector<pid_t> processesRunning(const std::string& exe);

}  // namespace zem::plat
