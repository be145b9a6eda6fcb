// Runs the controller simulator for a test: a daemon on a temporary state
// and run folder, driven through its control socket, stopped and cleaned up
// when the object goes.
//
//   zem::simtest::SimProcess sim;          // default hardware
//   ASSERT_TRUE(sim.start());               // also sets ZEM_RUN_DIR
//   sim.ok({{"cmd", "set-controller"}, {"vendor", "ZEM TECHNOLOGY"}});
//   auto log = sim.log();                   // packets the daemon received
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace zem::simtest {

using nlohmann::json;

class SimProcess {
public:
    struct Options {
        // Hardware for the fresh state folder; null: the default hardware
        // (one controller, two channels, a disk on each of the four ports).
        json topology = nullptr;
        // Set ZEM_RUN_DIR to the run folder when starting.
        bool setRunDirEnv = true;
        // Print every packet on the daemon's standard error.
        bool verbose = false;
    };

    SimProcess();
    explicit SimProcess(Options options);
    ~SimProcess();  // stops the daemon and removes the folders
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the daemon and waits (at most 20 s) until it answers. The
    // daemon is killed when the starting thread ends, so start it from the
    // test's own thread; setting ZEM_RUN_DIR is not safe while other
    // threads read the environment.
    bool start(std::string* error = nullptr);
    // Asks the daemon to stop and waits; kills it when it does not go.
    // True when it ended by itself with status 0.
    bool stop();
    // stop() then start() on the same state folder.
    bool restart(std::string* error = nullptr);
    // Ends the daemon at once with SIGKILL, as a crash would.
    void kill();
    // Waits at most ms for the daemon to end by itself (a crash fault);
    // true when it ended (it is then no longer running).
    bool waitEnded(int ms);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    const std::string& baseDir() const { return base_; }
    const std::string& stateDir() const { return state_; }
    const std::string& runDir() const { return run_; }
    std::string controllerSocket(int index = 0) const;

    // One control command; the reply object ({"ok": false, "error": ...}
    // when the daemon cannot be reached).
    json control(const json& request) const;
    // control() and true when the reply says ok.
    bool ok(const json& request) const;
    // The status as JSON ("state", "faults", "diskNames", ...).
    json status() const;
    // Log entries with seq >= since, oldest first.
    json log(uint64_t since = 0) const;
    void clearLog() const;
    // Runs the zemsimctl program against this daemon; returns its exit
    // status and its standard output in *out.
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr) const;

    // Paths of the two programs in the build tree.
    static std::string daemonPath();
    static std::string ctlPath();

private:
    bool waitReady(std::string* error);
    bool waitExit(int ms, int* status);

    Options opt_;
    std::string base_, state_, run_;
    pid_t pid_ = -1;
    bool seeded_ = false;
};

}  // namespace zem::simtest
