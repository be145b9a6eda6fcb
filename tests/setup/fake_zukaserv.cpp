// Stands in for the service program in the setup tests while the real one is
// not in the tree. It keeps the service's install contract: "install" writes
// the unit ZUKASERV.service into $ZEM_SYSTEMD_UNIT_DIR and runs $ZEM_SYSTEMCTL;
// "uninstall" stops, disables and removes it and deletes the service's
// registry key. Both print the service's own texts. It never falls back to
// the system's folders: without $ZEM_SYSTEMD_UNIT_DIR and $ZEM_SYSTEMCTL it
// refuses.
#include "zem/platform/Registry.h"

#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Acts on one command-line word, matched without regard to case, and holds no state of its own:
// whether the service counts as installed depends on the unit file being there. The entry point
// builds that file's path and hands it, with the manager program, to the install or uninstall
// step. Those steps run the manager once per action, print their texts and return 0 or -1, and -1
// leaves the process as exit status 255.
extern char** environ;

namespace {

constexpr char kUnitName[] = "ZUKASERV.service";
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\ZUKASERV";

// posix_spawn does no PATH search, so program has to be a path. The result is true when the child
// exits with status 0; a failed spawn or an end by signal gives false. args is taken by value
// because argv needs writable strings that outlive the spawn.
bool systemctl(const std::string& program, std::vector<std::string> args)
{
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ownPath()
{
    char buf[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int install(const std::string& unit, const std::string& ctl)
{
    struct stat st {};
    if (::stat(unit.c_str(), &st) == 0) {
        std::printf("Error: The specified service already exists.\n");
        return -1;
    }
    std::string self = ownPath();
    std::string folder = self.substr(0, self.rfind('/'));
    std::ofstream out(unit);
    out << "[Unit]\nDescription=ZEM Mirel RAID Configuration Server\n\n"
        << "[Service]\nExecStart=\"" << self << "\"\nWorkingDirectory=" << folder << "\n\n"
        << "[Install]\nWantedBy=multi-user.target\n";
    // Closing flushes the text, so the test below catches late write errors as well as a failed
    // open, and the unit is complete before the manager reloads.
    out.close();
    if (!out) {
        std::printf("Error: Service install failed !\n");
        return -1;
    }
    systemctl(ctl, {"daemon-reload"});
    systemctl(ctl, {"enable", kUnitName});
    std::printf("Service install success!\n");
    // A failed start gives -1 but leaves the unit file in place, so a second install would then
    // report that the service exists.
    if (!systemctl(ctl, {"start", kUnitName})) {
        std::printf("Error: Start Service failed please start it manually! error code=1.\n");
        return -1;
    }
    std::printf("Start Service ok!\n");
    return 0;
}

int uninstall(const std::string& unit, const std::string& ctl)
{
    struct stat st {};
    if (::stat(unit.c_str(), &st) != 0) {
        std::printf("Error: The Service does not exist\n");
        return -1;
    }
    systemctl(ctl, {"stop", kUnitName});
    systemctl(ctl, {"disable", kUnitName});
    // A failed unlink returns here, before the reload and before the registry key is deleted.
    if (::unlink(unit.c_str()) != 0) {
        std::printf("Error: Delete Service failed error code=1.\n");
        std::printf("Error: Service uninstall failed !\n");
        return -1;
    }
    systemctl(ctl, {"daemon-reload"});
    zem::plat::deleteRegistryKey(kServiceKey);
    std::printf("Service uninstall success!\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* unitDir = std::getenv("ZEM_SYSTEMD_UNIT_DIR");
    const char* ctl = std::getenv("ZEM_SYSTEMCTL");
    // An empty variable counts as unset.
    if (!unitDir || !*unitDir || !ctl || !*ctl) {
        std::fprintf(stderr, "fake_zukaserv: ZEM_SYSTEMD_UNIT_DIR and ZEM_SYSTEMCTL must be set\n");
        return 2;
    }
    const std::string unit = std::string(unitDir) + "/" + kUnitName;
    if (argc > 1 && ::strcasecmp(argv[1], "install") == 0)
        return install(unit, ctl) == 0 ? 0 : 255;
    if (argc > 1 && ::strcasecmp(argv[1], "uninstall") == 0)
        return uninstall(unit, ctl) == 0 ? 0 : 255;
    std::printf(" Start RunService\n RunService return\n");
    return 0;
}
