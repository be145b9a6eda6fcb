// File, folder, shortcut, process and log helpers of the setup libraries.
//
// Both setup libraries carry their own copy. They run on the installer's
// thread and lock nothing. Every helper reports by its code and never throws;
// the callers decide which codes matter.
//
// Folders are '/'-separated. A folder given with a special-folder number is
// relative to that folder (a leading '/' is ignored); with 0 it is complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zem::setup {

// Result codes: 0 for success, otherwise 0xE6rrFccc, rr naming the helper.
inline constexpr uint32_t kDeleteTreeMissing = 0xE602F000;
inline constexpr uint32_t kRemoveFolderMissing = 0xE603F000;
inline constexpr uint32_t kRemoveFolderNotEmpty = 0xE603F004;
inline constexpr uint32_t kSplitBufferTooSmall = 0xE604FF01;
inline constexpr uint32_t kSpecialFolderMissing = 0xE605F005;
inline constexpr uint32_t kMakeFolderFailed = 0xE605F010;
inline constexpr uint32_t kCopyNothingToCopy = 0xE606F000;
inline constexpr uint32_t kCopyFailed = 0xE606F001;
inline constexpr uint32_t kCopyBadMode = 0xE606F002;
inline constexpr uint32_t kCopyNoPatterns = 0xE606F003;
inline constexpr uint32_t kCopyTargetFolderFailed = 0xE606F010;
inline constexpr uint32_t kCopySourceMissing = 0xE6060002;
inline constexpr uint32_t kShortcutBadField = 0xE607F022;
inline constexpr uint32_t kShortcutSaveFailed = 0xE607F023;

// Copy modes.
inline constexpr uint32_t kCopyList = 0;      // the named files
inline constexpr uint32_t kCopyPatterns = 1;  // every match of each wildcard pattern
inline constexpr uint32_t kCopyAllFiles = 2;  // every file of the folder, no subfolders
inline constexpr uint32_t kCopyTree = 6;      // the files and, recursively, the subfolders

enum class ShortcutKind { Program, Document };

// The folder of the setup library's own file, set when it is loaded. Every
// installed file is copied from here.
std::string SetupLib_ModuleFolder();
void SetupLib_SetModuleFolderForTesting(const std::string& folder);

// Cuts the path (in place, NUL-terminated) to its folder, without the last
// '/': when *length (the buffer's size) holds at least the folder's length.
// *length becomes the folder's length. 0 or kSplitBufferTooSmall.
uint32_t SetupLib_SplitModulePath(char* path, uint32_t* length);

// A special folder worked out from the Windows folder alone: the Windows
// folder; Program Files on the Windows drive; the Windows folder's System
// folder followed by '/' and the old text of `buffer`. False for any other
// number or when there is no Windows folder.
bool SetupLib_GetFolderFallback(int csidl, std::string& buffer);

// The special folder, else its fallback; false when neither has a path.
bool SetupLib_SpecialFolder(int csidl, std::string* folder);

// Creates every missing folder of the path; a failed creation sets
// kMakeFolderFailed and the walk goes on.
uint32_t SetupLib_MakePath(int csidl, const std::string& path);

// Copies from `source` into `target` by mode. `list` is a null-terminated
// list of names (kCopyList) or wildcard patterns (kCopyPatterns); the other
// modes take none. Every copy goes to a temporary file in the target folder
// that is renamed over the old file, so a program or library that is running
// from the old file keeps its copy. Walks of a folder skip symbolic links.
uint32_t SetupLib_CopyFiles(int csidl, const std::string& target, const std::string& source,
                            const char* const* list, uint32_t mode);

// One file, the same way. False when it could not be copied.
bool SetupLib_CopyFile(const std::string& source, const std::string& target);

// Removes the folder with everything below it; symbolic links are removed,
// never followed. kDeleteTreeMissing when it is not a folder; else 0
// (entries that cannot be removed are left).
uint32_t SetupLib_DeleteTree(const std::string& folder);

// True when something (a link too) has this name.
bool SetupLib_PathExists(const std::string& path);

// Removes the folder when it holds nothing.
uint32_t SetupLib_RemoveEmptyFolder(const std::string& folder);

// Writes the shortcut `description`.desktop into the folder (below the special
// folder) for the target file in the target folder, which is also its working
// folder. A program is started; a document is opened by the desktop.
uint32_t SetupLib_CreateShortcut(int csidl, const std::string& folder, const std::string& targetFolder,
                                 const std::string& targetFile, const std::string& description,
                                 ShortcutKind kind);

// Starts the program argv[0] with the arguments (no shell) and waits for it
// to end. 0 when it ran, -1 when it could not be started; *exitStatus (when
// given) is its exit status, or -1 when it did not end by exit.
int16_t SetupLib_CreateProcess(const std::vector<std::string>& argv, int* exitStatus = nullptr);

void SetupLib_Delay(uint32_t milliseconds);

// Appends the text and a line end to Program Files/Zem/Setup/zemsetup.log.
// The folder is not created: without it nothing is logged (-1).
int SetupLib_WriteLog(const std::string& text);
int SetupLib_WriteLogF(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string SetupLib_LogPath();

// Tells the installer's user something that stops the setup: on standard
// error, "caption: text". Tests may catch it instead.
void SetupLib_MessageBox(const std::string& text, const std::string& caption);
using MessageSink = void (*)(const std::string& text, const std::string& caption);
void SetupLib_SetMessageSinkForTesting(MessageSink sink);

}  // namespace zem::setup
