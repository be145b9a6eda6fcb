/*
 * Holds state shared by the whole process: three locks that stay for good once created, and one
 * read-only snapshot of the language and skin files. OpenIniFilesAt builds a new snapshot aside
 * and swaps it in whole, and each lookup copies the current pointer through Ini(), so a reload
 * does not disturb a lookup already running. A lock's Create must come before its Wait can
 * succeed. The folder functions rest on ModulePath and MakeDirs and report failure by returning
 * false.
 */
#include "Common.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "NelMutex.h"
#include "Trace.h"

namespace zukagui {

// --- GUI locks -----------------------------------------------------------

namespace {

// The pointer is atomic because Wait and Release read it without passing through the once flag;
// before Create they find null and do nothing.
struct GuiLock {
    std::once_flag once;
    std::atomic<NelMutex*> mutex{nullptr};

    bool Create()
    {
        // The lock lives until the process ends, as every thread may touch it.
        std::call_once(once, [this] { mutex.store(new NelMutex()); });
        return mutex.load() != nullptr;
    }
    bool Wait(std::uint32_t ms)
    {
        NelMutex* m = mutex.load();
        if (!m)
            return false;
        // tryLock takes an int, so waits above INT_MAX milliseconds (about 24.8 days) count as no
        // limit. A plain cast would turn 0x80000000 into a negative number.
        if (ms == kInfinite || ms > static_cast<std::uint32_t>(INT_MAX))
            return m->lock();
        return m->tryLock(static_cast<int>(ms));
    }
    void Release()
    {
        if (NelMutex* m = mutex.load())
            m->unlock();
    }
    // Probes by really taking the lock, so another thread's zero wait can fail during that moment,
    // and the answer may be outdated on return. A lock that was never created counts as busy,
    // because Wait fails.
    bool Busy()
    {
        if (!Wait(0))
            return true;
        Release();
        return false;
    }
};

GuiLock g_appLock, g_updateLock, g_wndListLock;

} // namespace

bool CreateAppLock() { return g_appLock.Create(); }
bool CreateUpdateLock() { return g_updateLock.Create(); }
bool CreateWndListLock() { return g_wndListLock.Create(); }
bool WaitAppLock(std::uint32_t ms) { return g_appLock.Wait(ms); }
bool WaitUpdateLock(std::uint32_t ms) { return g_updateLock.Wait(ms); }
bool WaitWndListLock(std::uint32_t ms) { return g_wndListLock.Wait(ms); }
void ReleaseAppLock() { g_appLock.Release(); }
void ReleaseUpdateLock() { g_updateLock.Release(); }
void ReleaseWndListLock() { g_wndListLock.Release(); }
bool IsAppLockBusy() { return g_appLock.Busy(); }
bool IsUpdateLockBusy() { return g_updateLock.Busy(); }

bool WaitAppLockFree(std::uint32_t ms)
{
    if (!g_appLock.Wait(ms))
        return false;
    g_appLock.Release();
    return true;
}

// --- folders ---------------------------------------------------------------

namespace {

bool ModulePath(std::string& out)
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        ShowLastErrorBox("!!! GetModuleDir: GetModuleFileName " + ReadIniStringKey("IDS_FAILED") + "\n", "");
        return false;
    }
    // readlink writes no terminating zero, so the string's length has to come from n.
    out.assign(buf, static_cast<std::size_t>(n));
    return true;
}

bool IsDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; folders that it creates are the user's alone.
bool MakeDirs(const std::string& path)
{
    if (path.empty())
        return false;
    if (IsDir(path))
        return true;
    // The search starts at the last but one character to step over a trailing slash: "/a/b/" has
    // size 5, the search from index 3 finds the slash at 2, and the parent is "/a". A slash at
    // index 0 ends the recursion at the root.
    std::size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash)))
        return false;
    if (mkdir(path.c_str(), 0700) == 0)
        return true;
    // Another process may create the folder between the IsDir test and mkdir, which is fine; a
    // plain file of that name still fails.
    return errno == EEXIST && IsDir(path);
}

std::string WithSlash(std::string dir)
{
    if (!dir.empty() && dir.back() != '/')
        dir.push_back('/');
    return dir;
}

} // namespace

bool GetModuleDir(std::string& out)
{
    std::string path;
    if (!ModulePath(path))
        return false;
    // The + 1 keeps the slash. Without any slash, npos + 1 wraps to 0 and the folder is empty.
    out = path.substr(0, path.rfind('/') + 1);
    return true;
}

bool GetModuleFileNameOnly(std::string& out)
{
    std::string path;
    if (!ModulePath(path))
        return false;
    out = path.substr(path.rfind('/') + 1);
    return true;
}

bool GetPublicDataDir(std::string& out)
{
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only absolute values are accepted, here and for HOME below, as a relative one would make the
    // folder depend on the current directory.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        std::string h = home && home[0] == '/' ? home : "";
        if (h.empty()) {
            // The user database is asked only when HOME gives nothing usable.
            if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
                h = pw->pw_dir;
        }
        if (h.empty())
            return false;
        base = WithSlash(h) + ".local/share";
    }
    std::string dir = WithSlash(base) + "ZEM MIREL/";
    if (!MakeDirs(dir.substr(0, dir.size() - 1)))
        return false;
    out = dir;
    return true;
}

bool IsVistaOrWin7() { return true; }

// --- language and skin files ------------------------------------------------

namespace {

// Both files start as empty objects instead of null, so lookups need no null test before the first
// load or after CloseIniFiles.
struct IniState {
    std::string languagePath, skinPath, skinDir;
    std::shared_ptr<const ProfileFile> language = std::make_shared<const ProfileFile>();
    std::shared_ptr<const ProfileFile> skin = std::make_shared<const ProfileFile>();
};

// Replaced as a whole, read by copying the pointer under a short lock:
// readers on other threads keep the files they started with.
std::mutex g_iniMutex;
std::shared_ptr<const IniState> g_ini = std::make_shared<const IniState>();

std::shared_ptr<const IniState> Ini()
{
    std::lock_guard<std::mutex> guard(g_iniMutex);
    return g_ini;
}

void SetIni(std::shared_ptr<const IniState> state)
{
    std::lock_guard<std::mutex> guard(g_iniMutex);
    g_ini.swap(state);
    // the old state is released outside the lock, when state goes
}

std::string DirOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Reads one INI file; a file that cannot be read is named in the trace
// with the reason.
bool LoadIniFile(ProfileFile& file, const std::string& path)
{
    // Cleared so that a failure which sets no errno is traced as "read error" and not with a
    // leftover code.
    errno = 0;
    if (file.LoadFile(path))
        return true;
    // Saved at once, because building the message could change errno.
    const int error = errno;
    Trace("!!! OpenIniFiles: cannot read \"" + path + "\": "
          + (error ? SystemErrorText(error) : std::string("read error")) + "\n");
    return false;
}

} // namespace

bool OpenIniFilesAt(const std::string& languageFile, const std::string& skinFile)
{
    auto state = std::make_shared<IniState>();
    state->languagePath = languageFile;
    state->skinPath = skinFile;
    state->skinDir = DirOf(skinFile) + kSkinDirName + "/";
    auto language = std::make_shared<ProfileFile>();
    auto skin = std::make_shared<ProfileFile>();
    bool ok = LoadIniFile(*language, languageFile);
    // The load stands left of && so that the skin file is read, and its failure traced, even when
    // the language file failed.
    ok = LoadIniFile(*skin, skinFile) && ok;
    state->language = language;
    state->skin = skin;
    // Installed after a failed read too: the paths stay available, and texts of the files loaded
    // earlier do not linger.
    SetIni(state);
    return ok;
}

bool OpenIniFilesIn(const std::string& dir)
{
    std::string d = WithSlash(dir);
    return OpenIniFilesAt(d + kLanguageFileName, d + kSkinFileName);
}

bool OpenIniFiles()
{
    std::string dir;
    if (!GetModuleDir(dir))
        return false;
    return OpenIniFilesIn(dir);
}

void CloseIniFiles() { SetIni(std::make_shared<const IniState>()); }

std::string LanguageFilePath() { return Ini()->languagePath; }
std::string SkinFilePath() { return Ini()->skinPath; }
std::string SkinDirPath() { return Ini()->skinDir; }
std::shared_ptr<const ProfileFile> LanguageFile() { return Ini()->language; }
std::shared_ptr<const ProfileFile> SkinFile() { return Ini()->skin; }

std::string ExpandTextEscapes(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // A backslash does not escape another one: two backslashes followed by n give one
        // backslash and a line feed. A lone backslash at the end is kept, since the bounds test
        // fails there.
        if (c == '\\' && i + 1 < value.size()) {
            char n = value[i + 1];
            if (n == 'n' || n == 'r' || n == 't') {
                out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : '\t');
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

std::string ReadIniStringKey(const char* key)
{
    if (!key)
        return {};
    // The temporary pointer from Ini() lives to the end of this expression, so the file cannot
    // vanish during Get.
    return ExpandTextEscapes(Ini()->language->Get(kStringSection, key));
}

std::string LoadIniString(const char* key, unsigned) { return ReadIniStringKey(key); }

std::string GetSkinBmpName(const char* key)
{
    if (!key)
        return {};
    return Ini()->skin->Get(kBitmapSection, key);
}

// --- addresses ---------------------------------------------------------------

bool ParseDottedIp(std::string_view text, std::uint32_t* out)
{
    std::uint32_t value = 0;
    int part = 0;
    std::size_t i = 0;
    while (true) {
        unsigned n = 0;
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // The limit of three digits also keeps n at 999 or less, so it cannot overflow before
            // the range test.
            if (++digits > 3)
                return false;
            n = n * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (digits == 0 || n > 255)
            return false;
        value |= n << (8 * part);
        ++part;
        if (i == text.size())
            break;
        if (text[i] != '.' || part == 4)
            return false;
        // After a dot another number must follow: "1.2.3." comes round with no digits left and is
        // refused above.
        ++i;
    }
    // Catches text that ends early, such as "1.2.3"; *out is written only after this last test.
    if (part != 4)
        return false;
    if (out)
        *out = value;
    return true;
}

} // namespace zukagui
