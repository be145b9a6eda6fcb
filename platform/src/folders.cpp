/*
 * Builds Windows-style folder paths below one root, writes desktop entry files and finds processes
 * through /proc. The root comes from the environment, else from setZemRoot(), else from the
 * default; zemRoot() checks and trims it, and the folder functions pass its empty result on as
 * their own failure. writeDesktopEntry() takes its text from desktopEntryText(), which refuses bad
 * fields, and moves a finished temporary file into place. processesRunning() filters the result of
 * listProcesses() by resolved executable path.
 */
#include "zem/platform/Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zem::plat {

namespace {

// Never destroyed, so that no thread meets a destroyed setting at exit.
struct RootSetting {
    std::mutex lock;
    std::string dir;
};

// The static is made on first use, and the language lets only one thread do that. Callers take the
// lock before touching dir.
RootSetting& rootSetting()
{
    static auto* s = new RootSetting;
    return *s;
}

bool hasControlChar(const std::string& text)
{
    // Read as unsigned, because UTF-8 bytes from 0x80 on would be negative in a signed char and
    // pass for control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// A value of type string or localestring: a backslash is the escape itself.
std::string escapeString(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// One quoted argument of Exec. The argument's own quoting comes first
// (escape " ` $ \ inside double quotes, % as %%), then the string escape.
std::string quoteExecArgument(const std::string& arg)
{
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The target /opt/a$b 50% is first quoted as "/opt/a\$b 50%%", and the second pass makes it
    // "/opt/a\\$b 50%%". A backslash in the argument itself ends up as four.
    return escapeString(quoted);
}

std::string fileUrl(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    // The path begins with a slash, which gives the usual three in a row. Other bytes are encoded
    // one by one: a space becomes %20, and a UTF-8 letter of two bytes becomes two such groups.
    std::string url = "file://";
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

std::string readSmallFile(const std::string& path)
{
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[256];
    ssize_t n;
    // The limit is tested before a block is added, so the text can pass 4096 by less than one
    // buffer. A file that cannot be opened looks the same as an empty one.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

std::string readLink(const std::string& path)
{
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no closing zero and cuts a long target without an error, so a full buffer is
    // taken as cut.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string zemRoot()
{
    std::string root;
    // The environment wins over setZemRoot(). If it holds a relative path the result is empty;
    // there is no falling back to the setting.
    if (const char* env = std::getenv(kRootEnv); env && *env) {
        root = env;
    } else {
        RootSetting& s = rootSetting();
        std::lock_guard<std::mutex> guard(s.lock);
        root = s.dir.empty() ? std::string(kDefaultRoot) : s.dir;
    }
    if (root.empty() || root[0] != '/')
        return {};
    // "/opt/zem//" becomes "/opt/zem", while "/" alone is kept.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// The value is not checked here; a relative one shows up later as an empty zemRoot(). An empty
// string brings the default back.
void setZemRoot(const std::string& dir)
{
    RootSetting& s = rootSetting();
    std::lock_guard<std::mutex> guard(s.lock);
    s.dir = dir;
}

std::string windowsDrive()
{
    std::string root = zemRoot();
    if (root.empty())
        return {};
    // The result ends in exactly one slash, so callers can append a relative path directly.
    return root == "/" ? root : root + "/";
}

// Only puts the path together, without looking whether the folder exists. An unknown id gives the
// same empty result as an unusable root.
std::string specialFolderPath(int csidl)
{
    std::string drive = windowsDrive();
    if (drive.empty())
        return {};
    switch (csidl) {
    case kCsidlCommonPrograms:
        return drive + "share/applications";
    case kCsidlWindows:
        return drive + "Windows";
    case kCsidlSystem:
        return drive + "Windows/System32";
    case kCsidlProgramFiles:
        return drive + "Program Files";
    default:
        return {};
    }
}

// An empty result means failure; a valid text is never empty, since it starts with the group
// header.
std::string desktopEntryText(const DesktopEntry& entry, std::string* error)
{
    auto fail = [error](const char* why) {
        if (error)
            *error = why;
        return std::string();
    };
    // A line end inside a field would start a key of its own.
    if (hasControlChar(entry.name) || hasControlChar(entry.comment) || hasControlChar(entry.target) ||
        hasControlChar(entry.workingDir) || hasControlChar(entry.icon))
        return fail("a field holds a control character");
    if (entry.name.empty())
        return fail("the entry has no name");
    if (entry.target.empty() || entry.target[0] != '/')
        return fail("the target is not an absolute path");
    if (!entry.workingDir.empty() && entry.workingDir[0] != '/')
        return fail("the working folder is not an absolute path");

    std::string text = "[Desktop Entry]\n";
    text += "Version=1.0\n";
    if (entry.kind == DesktopEntry::Kind::Application) {
        text += "Type=Application\n";
    } else {
        text += "Type=Link\n";
    }
    text += "Name=" + escapeString(entry.name) + "\n";
    if (!entry.comment.empty())
        text += "Comment=" + escapeString(entry.comment) + "\n";
    if (entry.kind == DesktopEntry::Kind::Application) {
        text += "Exec=" + quoteExecArgument(entry.target) + "\n";
        if (!entry.workingDir.empty())
            text += "Path=" + escapeString(entry.workingDir) + "\n";
        text += "Terminal=false\n";
    } else {
        // A link carries its target as a URL; its working folder is checked above but not written.
        text += "URL=" + fileUrl(entry.target) + "\n";
    }
    if (!entry.icon.empty())
        text += "Icon=" + escapeString(entry.icon) + "\n";
    return text;
}

bool writeDesktopEntry(const std::string& path, const DesktopEntry& entry, std::string* error)
{
    std::string text = desktopEntryText(entry, error);
    if (text.empty())
        return false;
    size_t slash = path.rfind('/');
    // The temporary file goes into the target's own folder because rename cannot cross file
    // systems. Readers then find either the old entry or the complete new one.
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string tmpl = folder + "/.desktop-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        if (error)
            *error = "cannot create a file in " + folder + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file with mode 0600, which other users could not read.
    bool ok = ::fchmod(fd, 0644) == 0;
    FILE* out = ::fdopen(fd, "w");
    if (!out) {
        ::close(fd);
        ok = false;
    } else {
        // The call stands before `ok`, so it runs even after an earlier failure. The same holds
        // for fclose, which also has to release the descriptor.
        ok = std::fwrite(text.data(), 1, text.size(), out) == text.size() && ok;
        // Buffered text may reach the file only here, so a full disk can first show in this
        // result.
        ok = std::fclose(out) == 0 && ok;
    }
    if (ok)
        ok = std::rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) {
        if (error)
            *error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(tmpl.c_str());
    }
    return ok;
}

std::vector<ProcessInfo> listProcesses()
{
    std::vector<ProcessInfo> processes;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return processes;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        // Only names that are whole positive numbers are processes: "self" gives 0, and "12a"
        // stops before its end.
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0')
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        ProcessInfo info;
        info.pid = static_cast<pid_t>(pid);
        info.name = readSmallFile(base + "/comm");
        if (!info.name.empty() && info.name.back() == '\n')
            info.name.pop_back();
        // The link of another user's process is often unreadable; such a process stays in the list
        // with an empty exe.
        info.exe = readLink(base + "/exe");
        // A process that ended while the folder was read has no name left.
        if (info.name.empty() && info.exe.empty())
            continue;
        processes.push_back(std::move(info));
    }
    ::closedir(proc);
    return processes;
}

std::vector<pid_t> processesRunning(const std::string& exe)
{
    std::vector<pid_t> pids;
    // The links in /proc hold resolved paths, so the wanted one must be resolved as well. The file
    // has to exist for this, otherwise the list is empty.
    char* resolved = ::realpath(exe.c_str(), nullptr);
    if (!resolved)
        return pids;
    std::string wanted = resolved;
    std::free(resolved);
    for (const ProcessInfo& p : listProcesses())
        if (p.exe == wanted)
            pids.push_back(p.pid);
    return pids;
}

}  // namespace zem::plat
