// zemsimd: plays the RAID controller, its driver and its disks.
#include "Server.h"
#include "State.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zem::sim;

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: zemsimd [--state DIR] [--run DIR] [--topology FILE] [--verbose]\n"
                 "  --state DIR      state folder (topology.json and disk images);\n"
                 "                   default $ZEM_SIM_STATE, else /var/lib/zemsim\n"
                 "  --run DIR        folder of the sockets; default $ZEM_RUN_DIR, else /run/zemsim\n"
                 "  --topology FILE  hardware for a state folder that has none yet\n"
                 "                   (default: one controller, two channels, four disks)\n"
                 "  --verbose        print every received packet\n");
}

// Creates the folder when missing; refuses one that others may write to.
bool prepareFolder(const std::string& dir)
{
    // mkdir makes the last folder of the path only; a missing parent is an error. EEXIST passes
    // because the name may be a folder from an earlier run, and the checks below decide whether it
    // can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "zemsimd: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "zemsimd: %s is not a folder\n", dir.c_str());
        return false;
    }
    // Folders owned by root are accepted besides the daemon's own.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        std::fprintf(stderr, "zemsimd: %s belongs to another user\n", dir.c_str());
        return false;
    }
    // Tests the two write bits 020 and 002: mode 0755 passes, 0775 is refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        std::fprintf(stderr, "zemsimd: %s is writable by others; refusing it\n", dir.c_str());
        return false;
    }
    return true;
}

// Returns false only when the file cannot be opened; broken JSON throws instead. main depends on
// the difference: a damaged topology.json stops the daemon rather than being taken for a new state
// folder and replaced by the default hardware.
bool readJsonFile(const std::string& path, json* out)
{
    std::ifstream f(path);
    if (!f) return false;
    try {
        *out = json::parse(f);
    } catch (const json::exception& e) {
        throw SimError(path + ": " + e.what());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    ServerOptions opt;
    const char* st = std::getenv("ZEM_SIM_STATE");
    const char* rd = std::getenv("ZEM_RUN_DIR");
    opt.stateDir = st && *st ? st : "/var/lib/zemsim";
    opt.runDir = rd && *rd ? rd : "/run/zemsim";
    std::string topology;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i onto it, so the loop's own increment then steps past
        // the value. A missing value ends the program here.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--state")
            opt.stateDir = value();
        else if (a == "--run")
            opt.runDir = value();
        else if (a == "--topology")
            topology = value();
        else if (a == "--verbose" || a == "-v")
            opt.verbose = true;
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "zemsimd: unknown argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (!prepareFolder(opt.stateDir) || !prepareFolder(opt.runDir)) return 1;

    // One daemon per state folder.
    std::string lockPath = opt.stateDir + "/lock";
    // The flock counts, not the file's existence: the kernel drops it when the process ends, even
    // by a crash, so no stale lock blocks the next start. LOCK_NB makes a second daemon give up at
    // once instead of waiting.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "zemsimd: %s is in use by another simulator\n", opt.stateDir.c_str());
        return 1;
    }

    State state;
    try {
        json j;
        std::string path = opt.stateDir + "/topology.json";
        // A saved topology wins over --topology, so repeating the same command line keeps changes
        // made since the first start.
        if (readJsonFile(path, &j)) {
            state = fromJson(j);
        } else if (!topology.empty()) {
            if (!readJsonFile(topology, &j)) throw SimError("cannot read " + topology);
            state = fromJson(j);
        } else {
            state = defaultState();
        }
        // Runs at each start, for disks read back from a saved topology as well as for new ones.
        for (auto& d : state.disks) createImage(opt.stateDir, d);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zemsimd: %s\n", e.what());
        return 1;
    }

    // state is moved from here on and must not be used again; opt is still needed for the ready
    // line.
    Server server(opt, std::move(state));
    try {
        // Has to come before listen, so that no client meets disks with half of an interrupted
        // command on them.
        if (size_t undone = server.recoverDisks())
            std::printf("zemsimd: undid %zu disk writes of an interrupted command\n", undone);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zemsimd: %s\n", e.what());
        return 1;
    }
    if (!server.save() || !server.listen()) return 1;
    std::printf("zemsimd: ready; sockets in %s, state in %s\n", opt.runDir.c_str(), opt.stateDir.c_str());
    // Stdout is buffered in full when it is a pipe or a file; without the flush the ready line
    // could stay unseen while run is busy.
    std::fflush(stdout);
    int rc = server.run();
    ::close(lockFd);
    // The server's result becomes the exit code, and SimProcess::stop takes 0 as the sign of an
    // orderly shutdown.
    return rc;
}
