// Programs a real-window test runs beside it: an X server of its own on a
// free display, a system tray host, and the utility itself, each a child
// process with its output in a log file and stopped when it goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zem::xvfbtest {

// A child process; its output goes to `log`. The destructor stops it
// (SIGTERM, then SIGKILL after two seconds).
class Child {
public:
    Child() = default;
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] (looked up on PATH) with the environment of this process
    // changed by `env` (a value of nullopt removes the variable). `keepFd`,
    // when not -1, is handed on to the child as descriptor 3.
    bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
               const std::string& log, int keepFd = -1);
    pid_t Pid() const { return m_pid; }
    bool Running();
    // Waits up to `ms` for the child to end by itself; its wait status, or
    // -1 when it still runs.
    int WaitExit(int ms);
    // SIGTERM, then SIGKILL when it has not ended within two seconds.
    void Stop();

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// Xvfb on the first free display (-displayfd), with a black background so
// that what lies outside a window's shape is known.
class XServer {
public:
    bool Start(const std::string& log, std::string* error);
    const std::string& Display() const { return m_display; }
    Child& Process() { return m_child; }

    static constexpr int kWidth = 1280, kHeight = 1024;

private:
    Child m_child;
    std::string m_display;
};

// The last lines of a log file, for a failure message.
std::string Tail(const std::string& path, std::size_t bytes = 3000);

} // namespace zem::xvfbtest
