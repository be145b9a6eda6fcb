/*
 * Supplies the clock, the data folder and the program launcher, each from the system unless a
 * replacement has been set. A setter stores a bare pointer in an atomic and takes no ownership, so
 * the replacement must live until another pointer or null is set. On null the getters fall back to
 * the built-in object, so they have a valid reference to return from the start.
 */
#include "LocalEnv.h"

#include <atomic>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "Common.h"

extern char** environ;

namespace zukagui {

namespace {

class SystemClock : public Clock {
public:
    LocalTime Now() const override
    {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        // The C library counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
        return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    }
};

class UserDataFolder : public DataFolder {
public:
    bool Get(std::string& out) const override { return GetPublicDataDir(out); }
};

class SpawnLauncher : public ProcessLauncher {
public:
    bool Start(const std::string& program, const std::vector<std::string>& args) override
    {
        // The pointers refer to the caller's strings, which last until posix_spawnp returns; the
        // list must end with a null pointer.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            return false;
        // The viewer lives on its own; its end is collected so that it leaves no zombie.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        return true;
    }
};

SystemClock g_systemClock;
UserDataFolder g_userFolder;
SpawnLauncher g_spawnLauncher;
std::atomic<Clock*> g_clock{nullptr};
std::atomic<DataFolder*> g_folder{nullptr};
std::atomic<ProcessLauncher*> g_launcher{nullptr};

} // namespace

void SetClock(Clock* clock) { g_clock.store(clock); }
const Clock& GetClock()
{
    // Loaded once, so that the pointer tested is also the one used if another thread sets a clock
    // meanwhile.
    const Clock* c = g_clock.load();
    return c ? *c : g_systemClock;
}
void SetDataFolder(DataFolder* folder) { g_folder.store(folder); }
const DataFolder& GetDataFolder()
{
    const DataFolder* f = g_folder.load();
    return f ? *f : g_userFolder;
}
bool GetDataFilePath(const char* name, std::string& out)
{
    std::string dir;
    if (!GetDataFolder().Get(dir))
        return false;
    out = dir + name;
    return true;
}

void SetProcessLauncher(ProcessLauncher* launcher) { g_launcher.store(launcher); }
ProcessLauncher& GetProcessLauncher()
{
    ProcessLauncher* l = g_launcher.load();
    return l ? *l : g_spawnLauncher;
}

} // namespace zukagui
