// Runs zukaserv for a test: a scratch folder with nel.config on free
// loopback ports, the simulator and the program in the foreground. It needs
// no code of the service itself, so clients of any kind can drive it (the
// frame-protocol client is in ServiceClient.h).
#pragma once

#include "SimProcess.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zem::servicetest {

// A port nobody listens on at the moment (TCP and UDP alike).
uint16_t freePort();

// The scratch folder of one test; removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

struct Ports {
    uint16_t command = 0, notice = 0, discovery = 0;
};

class ServiceProcess {
public:
    // Settings written into nel.config beside the ports (key -> value text).
    explicit ServiceProcess(std::map<std::string, std::string> extraSettings = {});
    ~ServiceProcess();  // stops the program, then the simulator

    // Starts the simulator and zukaserv and waits until it accepts
    // connections (at most 15 s). False with the reason in *error.
    bool start(std::string* error = nullptr);
    // Starts only the program and waits at most `ms` for it to end by
    // itself; its exit status, or -1 when it did not end.
    int startExpectingExit(int ms);
    // SIGTERM; the milliseconds until the program ended and its status.
    bool terminate(int* elapsedMs, int* status);

    // Stops the program (SIGTERM) and starts it again in the same folder on
    // the same simulator; false with the reason in *error.
    bool restartProgram(std::string* error = nullptr);
    // The simulator the program runs on (after start).
    simtest::SimProcess* sim() const { return sim_.get(); }

    const Ports& ports() const { return ports_; }
    const ScratchDir& dir() const { return dir_; }
    std::string output() const;  // what the program printed
    // The initial password of "admin" or "guest" from the secrets file.
    std::string password(const std::string& user) const;
    // RemoveFlag in the service's registry folder; -1 when missing.
    long removeFlag() const;
    std::string registryDir() const { return dir_.file("registry"); }
    // The event log's items (slot texts) as one text.
    std::string eventLogText() const;
    pid_t pid() const { return pid_; }

    static std::string programPath();

private:
    bool spawn(std::string* error);
    bool waitReady(int ms, std::string* error);

    ScratchDir dir_;
    Ports ports_;
    std::unique_ptr<simtest::SimProcess> sim_;
    pid_t pid_ = -1;
};

}  // namespace zem::servicetest
