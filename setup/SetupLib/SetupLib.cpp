/*
 * Carries out the file, process, shortcut and log work of a setup on POSIX calls, with the Windows
 * special folders supplied by the platform layer. Calls that take a folder number first turn it
 * and the path into one complete path through fullFolder, then work with number 0. Copies of every
 * mode end in copyRegularFile, and deletion walks down open directory descriptors. Failures come
 * back as codes, and most loops carry on past a failed entry. The shared state is the module
 * folder, filled in when the library loads, and the message sink.
 */
#include "SetupLib.h"

#include "zem/platform/Folders.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace zem::setup {

namespace {

// A fixed buffer rather than a heap object: the installer may unload the
// library, and a heap object that is never freed would be lost with it.
char g_moduleFolder[PATH_MAX];

// Returns the one sink by reference so that the setter can assign through it. While it is null,
// messages go to standard error.
MessageSink& messageSink()
{
    static MessageSink sink = nullptr;
    return sink;
}

// The library's own file is the one that holds this function.
__attribute__((constructor)) void setModuleFolderAtLoad()
{
    // dladdr maps this function's own address back to the file it was loaded from. If that fails,
    // the buffer keeps its initial zeros and the module folder reads as empty.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&setModuleFolderAtLoad), &info) == 0 || !info.dli_fname)
        return;
    // The length is checked before the unbounded strcpy; equality is refused too, because the NUL
    // needs a byte.
    if (std::strlen(info.dli_fname) >= sizeof g_moduleFolder)
        return;
    std::strcpy(g_moduleFolder, info.dli_fname);
    auto length = static_cast<uint32_t>(sizeof g_moduleFolder);
    if (SetupLib_SplitModulePath(g_moduleFolder, &length) != 0)
        g_moduleFolder[0] = '\0';
}

// Describes a link itself, where isFolder follows it. MakePath therefore accepts a link to a
// folder as an existing folder, while the delete helpers refuse one.
bool lstatOf(const std::string& path, struct stat* st)
{
    return ::lstat(path.c_str(), st) == 0;
}

bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string withoutLeadingSlash(const std::string& path)
{
    size_t start = path.find_first_not_of('/');
    return start == std::string::npos ? std::string() : path.substr(start);
}

// The complete folder of a (csidl, path) pair; 0 or kSpecialFolderMissing.
uint32_t fullFolder(int csidl, const std::string& path, std::string* full)
{
    // With a folder number, "Zem/Setup" and "/Zem/Setup" both end up below the base folder, and a
    // path made of slashes alone means the base itself. With 0 the path is taken unchanged.
    if (csidl == 0) {
        *full = path;
        return 0;
    }
    std::string base;
    if (!SetupLib_SpecialFolder(csidl, &base))
        return kSpecialFolderMissing;
    std::string rest = withoutLeadingSlash(path);
    *full = rest.empty() ? base : base + "/" + rest;
    return 0;
}

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/x/a" gives "/x", "/a" gives "/", and a bare "a" gives ".", so the result can always be joined
// with '/' and a name.
std::string folderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool copyContents(int from, int to)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take fewer bytes than offered, so the rest is sent again from where it
        // stopped. An interrupted read or write is retried and not counted as a failure.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += w;
        }
    }
}

// Copies a regular file through a temporary file beside the target that is
// renamed over it: the old file stays whole for whoever runs or maps it, and
// a link planted at the target is replaced, never written through.
bool copyRegularFile(const std::string& source, const std::string& target, bool followLink)
{
    // Files named by the caller may be links. Files found by walking a folder are opened with
    // O_NOFOLLOW, so one that has become a link since the listing fails to open.
    int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (from < 0)
        return false;
    struct stat st {};
    // Checking the open descriptor rather than the name ensures that the type and mode belong to
    // the very file that is read.
    if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(from);
        return false;
    }
    // The temporary file has to be in the target's folder because rename cannot cross file
    // systems. For "/p/zukaserv" the template is "/p/.zukaserv.XXXXXX", and mkostemp fills in the
    // six X.
    std::string tmp = folderOf(target) + "/." + baseName(target) + ".XXXXXX";
    int to = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (to < 0) {
        ::close(from);
        return false;
    }
    // Never more than the owner may write: installed programs are run by root.
    bool ok = copyContents(from, to) && ::fchmod(to, st.st_mode & 0755) == 0 && ::fsync(to) == 0;
    // close stands first so that it also runs after an earlier failure; an error it reports counts
    // as a failed copy.
    ok = ::close(to) == 0 && ok;
    ::close(from);
    // The rename comes after the data has been written and synced, so a failed copy leaves the old
    // target untouched.
    if (ok)
        ok = ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

struct Entry {
    std::string name;
    bool folder = false;
};

// The regular files and folders of a folder, links and other kinds left out;
// false when it cannot be listed.
bool listFolder(const std::string& folder, std::vector<Entry>* entries, bool* anything)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // From here the stream owns fd, and closedir closes it too. Only a failed fdopendir leaves fd
    // for this function to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    *anything = false;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        *anything = true;
        // *anything is already set at this point, so a folder holding nothing but links yields no
        // entries and still counts as not empty. SetupLib_RemoveEmptyFolder depends on that.
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
            entries->push_back({e->d_name, S_ISDIR(st.st_mode)});
    }
    ::closedir(dir);
    return true;
}

// Goes through the whole list even after a failure and returns the code of the last one. A name
// with folders in it loses them at the target: "sub/a.so" is copied to target + "/a.so".
uint32_t copyNamed(const std::string& target, const std::string& source, const char* const* list)
{
    uint32_t code = 0;
    for (const char* const* name = list; *name; ++name) {
        std::string from = source + "/" + *name;
        struct stat st {};
        if (::stat(from.c_str(), &st) != 0) {
            code = kCopySourceMissing;
            continue;
        }
        if (!copyRegularFile(from, target + "/" + baseName(*name), true))
            code = kCopyFailed;
    }
    return code;
}

uint32_t copyMatches(const std::string& target, const std::string& source, const char* const* list)
{
    std::vector<Entry> entries;
    bool anything = false;
    // The result is not needed: a folder that cannot be listed leaves entries empty, so every
    // pattern goes unmatched and the code becomes kCopySourceMissing.
    listFolder(source, &entries, &anything);
    uint32_t code = 0;
    for (const char* const* pattern = list; *pattern; ++pattern) {
        bool matched = false;
        for (const Entry& e : entries) {
            // FNM_PERIOD keeps wildcards from matching a leading dot, so "*" passes over
            // ".hidden"; a pattern has to spell the dot out.
            if (e.folder || ::fnmatch(*pattern, e.name.c_str(), FNM_PERIOD) != 0)
                continue;
            matched = true;
            if (!copyRegularFile(source + "/" + e.name, target + "/" + e.name, false))
                code = kCopyFailed;
        }
        if (!matched)
            code = kCopySourceMissing;
    }
    return code;
}

// Modes kCopyAllFiles (not recursive) and kCopyTree. An empty source
// folder copies nothing and says so; an empty subfolder is only made.
uint32_t copyFolder(const std::string& target, const std::string& source, bool recursive, bool top)
{
    std::vector<Entry> entries;
    bool anything = false;
    if (!listFolder(source, &entries, &anything))
        return kCopyNothingToCopy;
    uint32_t code = 0;
    bool copiedAny = false;
    for (const Entry& e : entries) {
        if (e.folder)
            continue;
        copiedAny = true;
        if (!copyRegularFile(source + "/" + e.name, target + "/" + e.name, false))
            code = kCopyFailed;
    }
    // Without recursion, a folder that holds only subfolders counts as having nothing to copy.
    if (!recursive)
        return copiedAny ? code : kCopyNothingToCopy;
    for (const Entry& e : entries) {
        if (!e.folder)
            continue;
        std::string subTarget = target + "/" + e.name;
        // A link where the subfolder belongs would carry the copy elsewhere.
        struct stat st {};
        if (lstatOf(subTarget, &st) && !S_ISDIR(st.st_mode)) {
            code = kCopyTargetFolderFailed;
            continue;
        }
        if (SetupLib_MakePath(0, subTarget) != 0) {
            code = kCopyTargetFolderFailed;
            continue;
        }
        // The walk goes on after a failed subfolder, and a later failure replaces an earlier code.
        if (uint32_t sub = copyFolder(subTarget, source + "/" + e.name, true, false); sub != 0)
            code = sub;
    }
    return (anything || !top) ? code : kCopyNothingToCopy;
}

// Removes what the open folder holds; links are removed, never followed.
void removeContents(int dirFd)
{
    // closedir closes the descriptor its stream was made from, so the listing uses a duplicate and
    // dirFd stays usable for the removals. The two share one read position, so dirFd must not have
    // been listed before.
    int listFd = ::dup(dirFd);
    if (listFd < 0)
        return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    // The names are gathered before anything is removed, so the deletions cannot disturb a listing
    // in progress.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entries.emplace_back(e->d_name, S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
    for (const auto& [name, folder] : entries) {
        if (!folder) {
            ::unlinkat(dirFd, name.c_str(), 0);
            continue;
        }
        // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the listing;
        // the entry is then left alone.
        int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            continue;
        // A folder its owner may not change is made changeable first, as a
        // read-only file is on Windows.
        struct stat st {};
        // Listing, entering and emptying a folder need all three owner bits. Mode 0555, for
        // example, becomes 0755.
        if (::fstat(sub, &st) == 0 && (st.st_mode & 0700) != 0700)
            ::fchmod(sub, (st.st_mode & 07777) | 0700);
        // The contents go first because AT_REMOVEDIR succeeds only on an empty folder. One
        // descriptor stays open for each level of depth.
        removeContents(sub);
        ::close(sub);
        ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

std::string SetupLib_ModuleFolder()
{
    return g_moduleFolder;
}

void SetupLib_SetModuleFolderForTesting(const std::string& folder)
{
    // A folder that does not fit is cut to PATH_MAX - 1 characters and stays NUL-terminated.
    std::snprintf(g_moduleFolder, sizeof g_moduleFolder, "%s", folder.c_str());
}

uint32_t SetupLib_SplitModulePath(char* path, uint32_t* length)
{
    // '/' never occurs inside a multibyte UTF-8 character.
    const char* slash = std::strrchr(path, '/');
    // "/opt/setup/libx.so" is cut to "/opt/setup" with length 10, "/libx.so" to "/" with length 1,
    // and a name without a slash to an empty string. When *length is too small the path stays as
    // it was, but *length still reports the length needed.
    size_t folderLength = slash ? static_cast<size_t>(slash - path) : 0;
    // The file-system root keeps its '/'.
    if (slash == path)
        folderLength = 1;
    uint32_t code = 0;
    if (*length >= folderLength)
        path[folderLength] = '\0';
    else
        code = kSplitBufferTooSmall;
    *length = static_cast<uint32_t>(folderLength);
    return code;
}

bool SetupLib_GetFolderFallback(int csidl, std::string& buffer)
{
    std::string drive = plat::windowsDrive();
    if (drive.empty())
        return false;
    std::string windows = drive + "Windows";
    switch (csidl) {
    case plat::kCsidlWindows:
        buffer = windows;
        return true;
    case plat::kCsidlProgramFiles:
        buffer = drive + "Program Files";
        return true;
    case plat::kCsidlSystem:
        // Reads the caller's old text before overwriting it. SetupLib_SpecialFolder passes an
        // empty string, so through it the result ends in "/System/".
        buffer = windows + "/System/" + buffer;
        return true;
    default:
        return false;
    }
}

bool SetupLib_SpecialFolder(int csidl, std::string* folder)
{
    *folder = plat::specialFolderPath(csidl);
    if (!folder->empty())
        return true;
    folder->clear();
    return SetupLib_GetFolderFallback(csidl, *folder);
}

uint32_t SetupLib_MakePath(int csidl, const std::string& path)
{
    std::string full;
    if (uint32_t code = fullFolder(csidl, path, &full); code != 0)
        return code;
    uint32_t code = 0;
    // Rebuilds the path one component at a time, creating as it goes: "/a//b" tries "/a" and then
    // "/a/b", the empty component being skipped. A relative path starts from an empty string and
    // stays relative.
    std::string walked = full.starts_with('/') ? "/" : "";
    size_t start = 0;
    while (start < full.size()) {
        size_t end = full.find('/', start);
        if (end == std::string::npos)
            end = full.size();
        if (end > start) {
            if (!walked.empty() && walked.back() != '/')
                walked += '/';
            walked.append(full, start, end - start);
            // The second isFolder accepts a folder that appeared between the first check and
            // mkdir, for instance one made by another process.
            if (!isFolder(walked) && ::mkdir(walked.c_str(), 0755) != 0 && !isFolder(walked))
                code = kMakeFolderFailed;
        }
        start = end + 1;
    }
    return code;
}

uint32_t SetupLib_CopyFiles(int csidl, const std::string& target, const std::string& source,
                            const char* const* list, uint32_t mode)
{
    // Mode and list are checked before the target folder is made, so a bad call leaves nothing on
    // disk.
    if (mode != kCopyList && mode != kCopyPatterns && mode != kCopyAllFiles && mode != kCopyTree)
        return kCopyBadMode;
    if (mode == kCopyList || mode == kCopyPatterns) {
        if (!list)
            return kCopyNothingToCopy;
        if (!*list)
            return mode == kCopyPatterns ? kCopyNoPatterns : kCopyNothingToCopy;
    }
    std::string full;
    if (uint32_t code = fullFolder(csidl, target, &full); code != 0)
        return code;
    // full is already complete, hence the 0. Here, unlike in SetupLib_CreateShortcut, a folder
    // that cannot be made ends the call.
    if (SetupLib_MakePath(0, full) != 0)
        return kCopyTargetFolderFailed;
    switch (mode) {
    case kCopyList:
        return copyNamed(full, source, list);
    case kCopyPatterns:
        return copyMatches(full, source, list);
    case kCopyAllFiles:
        return copyFolder(full, source, false, true);
    default:
        return copyFolder(full, source, true, true);
    }
}

bool SetupLib_CopyFile(const std::string& source, const std::string& target)
{
    // The source may be a link. The target's folder must already exist, because the temporary file
    // is created in it and nothing here makes it.
    return copyRegularFile(source, target, true);
}

uint32_t SetupLib_DeleteTree(const std::string& folder)
{
    struct stat st {};
    // lstat does not follow links, so a link to a folder is answered with kDeleteTreeMissing and
    // what it points to is untouched.
    if (!lstatOf(folder, &st) || !S_ISDIR(st.st_mode))
        return kDeleteTreeMissing;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    removeContents(fd);
    ::close(fd);
    ::rmdir(folder.c_str());
    return 0;
}

bool SetupLib_PathExists(const std::string& path)
{
    struct stat st {};
    return lstatOf(path, &st);
}

uint32_t SetupLib_RemoveEmptyFolder(const std::string& folder)
{
    struct stat st {};
    if (!lstatOf(folder, &st) || !S_ISDIR(st.st_mode))
        return kRemoveFolderMissing;
    std::vector<Entry> entries;
    bool anything = false;
    // A folder that cannot be listed is treated as not empty, so it is left in place.
    if (!listFolder(folder, &entries, &anything) || anything)
        return kRemoveFolderNotEmpty;
    return ::rmdir(folder.c_str()) == 0 ? 0 : kRemoveFolderNotEmpty;
}

uint32_t SetupLib_CreateShortcut(int csidl, const std::string& folder, const std::string& targetFolder,
                                 const std::string& targetFile, const std::string& description,
                                 ShortcutKind kind)
{
    std::string linkFolder;
    if (uint32_t code = fullFolder(csidl, folder, &linkFolder); code != 0)
        return code;
    // A failure here does not stop the call. The code is kept and returned if the shortcut itself
    // can still be written.
    uint32_t code = SetupLib_MakePath(0, linkFolder);
    // The description names the file too, so it may not lead elsewhere.
    if (description.empty() || description.find('/') != std::string::npos || description == "." ||
        description == "..")
        return kShortcutBadField;
    plat::DesktopEntry entry;
    entry.kind = kind == ShortcutKind::Program ? plat::DesktopEntry::Kind::Application : plat::DesktopEntry::Kind::Link;
    entry.name = description;
    entry.target = targetFolder + "/" + targetFile;
    if (kind == ShortcutKind::Program)
        entry.workingDir = targetFolder;
    std::string error;
    // The entry is rendered once before writing so that a field it cannot express gives
    // kShortcutBadField, distinct from the kShortcutSaveFailed of a failed write.
    if (plat::desktopEntryText(entry, &error).empty())
        return kShortcutBadField;
    if (!plat::writeDesktopEntry(linkFolder + "/" + description + ".desktop", entry, &error))
        return kShortcutSaveFailed;
    return code;
}

int16_t SetupLib_CreateProcess(const std::vector<std::string>& argv, int* exitStatus)
{
    if (exitStatus)
        *exitStatus = -1;
    std::vector<char*> args;
    // The pointers refer to the strings inside argv, which stay alive until the child has ended.
    // The cast is there because posix_spawn takes char* const[].
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The empty test must come first, since args[0] would be the null terminator. posix_spawn does
    // not search PATH, so argv[0] has to be a path to the program.
    if (argv.empty() || ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        SetupLib_WriteLog("  Failed to create process! ");
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and is reported as -1.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exitStatus)
        *exitStatus = code;
    SetupLib_WriteLog(" SetupLib_CreateProcess ok and close handle");
    SetupLib_WriteLogF("  Exit status = %d", code);
    return 0;
}

void SetupLib_Delay(uint32_t milliseconds)
{
    // Sleeps on the monotonic clock: nothing else runs on the installer's
    // thread meanwhile, so a busy wait would only burn a processor.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::this_thread::sleep_until(until);
}

std::string SetupLib_LogPath()
{
    // Asks the platform directly, without the fallback of SetupLib_SpecialFolder. When it knows no
    // Program Files folder the path is empty and nothing is logged.
    std::string programFiles = plat::specialFolderPath(plat::kCsidlProgramFiles);
    return programFiles.empty() ? std::string() : programFiles + "/Zem/Setup/zemsetup.log";
}

int SetupLib_WriteLog(const std::string& text)
{
    std::string path = SetupLib_LogPath();
    if (path.empty())
        return -1;
    // O_APPEND puts each line at the current end of the file, and O_NOFOLLOW refuses a log name
    // that is a link.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    std::string line = text + "\n";
    // Text and line end go out in one write; a short write is reported as -1 and not continued.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok ? 0 : -1;
}

int SetupLib_WriteLogF(const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    // Text longer than 2047 bytes is cut to fit the buffer, NUL included.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return SetupLib_WriteLog(text);
}

void SetupLib_MessageBox(const std::string& text, const std::string& caption)
{
    // A sink that has been set replaces the output on standard error instead of adding to it.
    if (MessageSink sink = messageSink()) {
        sink(text, caption);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

void SetupLib_SetMessageSinkForTesting(MessageSink sink)
{
    messageSink() = sink;
}

}  // namespace zem::setup
