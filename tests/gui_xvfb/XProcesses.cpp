#include "XProcesses.h"

#include "ServiceProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace zem::xvfbtest {

namespace {

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

bool Child::Start(const std::vector<std::string>& argv,
                  const std::map<std::string, std::optional<std::string>>& env, const std::string& log, int keepFd)
{
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = ChildEnvironment(env);
    // Everything the child needs is made before the fork.
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(vars);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0) {
        ::close(out);
        return false;
    }
    if (pid == 0) {
        if (keepFd >= 0 && dup2(keepFd, 3) < 0)
            _exit(126);
        dup2(out, 1);
        dup2(out, 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        setpgid(0, 0);
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    ::close(out);
    m_pid = pid;
    m_status = -1;
    return true;
}

bool Child::Running() { return m_pid > 0 && WaitExit(0) == -1; }

int Child::WaitExit(int ms)
{
    if (m_pid <= 0)
        return m_status;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid || (r < 0 && errno == ECHILD)) {
            m_status = r == m_pid ? status : -1;
            m_pid = -1;
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Child::Stop()
{
    if (m_pid <= 0)
        return;
    const pid_t pid = m_pid;
    ::kill(pid, SIGTERM);
    if (WaitExit(2000) == -1 && m_pid > 0) {
        ::kill(pid, SIGKILL);
        WaitExit(5000);
    }
}

bool XServer::Start(const std::string& log, std::string* error)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    const bool started = m_child.Start({"Xvfb", "-displayfd", "3", "-screen", "0", size, "-br", "-nolisten", "tcp"},
                                       {}, log, fds[1]);
    ::close(fds[1]);
    if (!started) {
        ::close(fds[0]);
        *error = "Xvfb could not be started";
        return false;
    }
    // Xvfb writes the display's number once it accepts connections.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        *error = "Xvfb told no display (is the xvfb package installed?): " + Tail(log);
        return false;
    }
    m_display = ":" + number.substr(0, number.find('\n'));
    return true;
}

std::string Tail(const std::string& path, std::size_t bytes)
{
    const std::string all = servicetest::readFile(path);
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

} // namespace zem::xvfbtest
