/*
 * Prepares a scratch folder with nel.config and an empty registry folder, runs zukaserv there as a
 * child process and reads its results back from the files it leaves. The constructor only picks
 * ports and writes files; start brings up the simulator first, then forks the program and polls
 * its start-up log. pid_ ties the methods together: spawn sets it, and whichever method reaps the
 * child sets it back to -1, so that no signal goes to a pid the system may have given to another
 * process.
 */
#include "ServiceProcess.h"

#include <zem/platform/Registry.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zem::servicetest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int elapsedMs(Clock::time_point since)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A port that both a TCP and a UDP socket could bind just now.
bool portFreeForBoth(uint16_t port)
{
    // TCP and UDP have separate port spaces, so a port free in one may be taken in the other.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = socket(AF_INET, type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Binding to every address also fails when the port is in use on a single one of them.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

// Lets the system choose a port by binding to port zero, reads it back and releases it. The port
// is not reserved: another process, or the next call here, may get the same one.
uint16_t freePort()
{
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        close(fd);
        uint16_t port = ntohs(addr.sin_port);
        // A failed bind or lookup leaves the port at zero, which is turned down here too and leads
        // to another try.
        if (port > 1024 && portFreeForBoth(port))
            return port;
    }
}

ScratchDir::ScratchDir()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/zukaserv-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
}

ScratchDir::~ScratchDir()
{
    // The form with an error code keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    if (!path_.empty())
        fs::remove_all(path_, ec);
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, not an error; waitReady relies on this
    // while the log does not exist yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// ---- ServiceProcess ----

ServiceProcess::ServiceProcess(std::map<std::string, std::string> extraSettings)
{
    ports_.command = freePort();
    // freePort releases what it finds, so it can return a port that was picked a moment ago. The
    // loops draw again until all three differ.
    do
        ports_.notice = freePort();
    while (ports_.notice == ports_.command);
    do
        ports_.discovery = freePort();
    while (ports_.discovery == ports_.command || ports_.discovery == ports_.notice);
    // freePort returns only ports above 1024, so there are at least four digits to split: 40123 is
    // written as "40 123".
    std::string port = std::to_string(ports_.command);
    // The command port is given with a blank inside and a comment behind:
    // blanks go before the number is read.
    std::string config = "NEL_CFG_CLIENT_LISTEN_PORT = " + port.substr(0, 2) + " " + port.substr(2) +
                         "  # command port\n" + "NEL_CFG_ACK_LISTEN_PORT = " + std::to_string(ports_.notice) +
                         "\n" + "NEL_CFG_BROADCAST_LISTEN_PORT = " + std::to_string(ports_.discovery) + "\n";
    for (const auto& [key, value] : extraSettings)
        config += key + " = " + value + "\n";
    writeFile(dir_.file("nel.config"), config);
    fs::create_directories(registryDir());
}

// Waiting after the kill reaps the child and makes sure it has ended before the members go. They
// are destroyed in reverse order, the simulator first and the scratch folder last.
ServiceProcess::~ServiceProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string ServiceProcess::programPath() { return ZUKASERV_PATH; }

bool ServiceProcess::spawn(std::string* error)
{
    std::string out = dir_.file("stdout.txt");
    std::string registry = registryDir();
    pid_t pid = fork();
    if (pid < 0) {
        if (error)
            *error = "fork failed";
        return false;
    }
    // The child leaves only through execl or _exit. A plain exit would run the test program's exit
    // handlers and flush its copied buffers a second time.
    if (pid == 0) {
        if (chdir(dir_.path().c_str()) != 0)
            _exit(126);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both streams share one open file and so one write position, which keeps them from
        // overwriting each other.
        dup2(fd, 1);
        dup2(fd, 2);
        // Set in the child alone, so the test process keeps its own environment.
        setenv("ZEM_REGISTRY_DIR", registry.c_str(), 1);
        execl(ZUKASERV_PATH, ZUKASERV_PATH, static_cast<char*>(nullptr));
        // Reached only if execl failed; startExpectingExit then reports 127, or 126 when the
        // folder could not be entered.
        _exit(127);
    }
    pid_ = pid;
    return true;
}

bool ServiceProcess::waitReady(int ms, std::string* error)
{
    auto since = Clock::now();
    while (elapsedMs(since) < ms) {
        // Needs the exact content, so a log that is empty or half written just leads to another
        // round.
        if (readFile(dir_.file("nel_init.log")) == "success\n")
            return true;
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs and its pid once it has ended, so
        // an early exit is reported at once instead of after the full wait.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (error)
                *error = "zukaserv ended: " + output();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (error)
        *error = "zukaserv did not get ready: " + output();
    return false;
}

bool ServiceProcess::start(std::string* error)
{
    sim_ = std::make_unique<simtest::SimProcess>();
    if (!sim_->start(error))
        return false;
    return spawn(error) && waitReady(15000, error);
}

bool ServiceProcess::restartProgram(std::string* error)
{
    int elapsed = 0, status = 0;
    if (!terminate(&elapsed, &status)) {
        if (error)
            *error = "zukaserv did not stop";
        return false;
    }
    // The start-up log of the run before must not pass for this one's.
    fs::remove(dir_.file("nel_init.log"));
    return spawn(error) && waitReady(15000, error);
}

// Starts no simulator, unlike start. It returns -1 both when the fork fails and when time runs
// out; in the latter case pid_ is kept and the destructor ends the program.
int ServiceProcess::startExpectingExit(int ms)
{
    if (!spawn(nullptr))
        return -1;
    auto since = Clock::now();
    while (elapsedMs(since) < ms) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A death by signal is reported as 128 plus its number, as shells do: SIGTERM, 15,
            // gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Both pointers must be valid, and they are written only when the result is true. After 10 seconds
// without an end it returns false and keeps pid_, so the destructor can still kill the program.
bool ServiceProcess::terminate(int* elapsed, int* status)
{
    if (pid_ <= 0)
        return false;
    auto since = Clock::now();
    kill(pid_, SIGTERM);
    while (elapsedMs(since) < 10000) {
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            *elapsed = elapsedMs(since);
            *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string ServiceProcess::output() const { return readFile(dir_.file("stdout.txt")); }

std::string ServiceProcess::password(const std::string& user) const
{
    // Any name other than "admin" gets the guest's password.
    std::string key = user == "admin" ? "NEL_SECRET_ADMIN_PASSWORD" : "NEL_SECRET_GUEST_PASSWORD";
    std::istringstream lines(readFile(dir_.file("nel_secrets")));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(line.find('=') + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Cuts blanks and a carriage return off the end. For a value with nothing left, npos + 1
        // wraps to 0 and the whole string is erased.
        value.erase(value.find_last_not_of(" \r") + 1);
        return value;
    }
    return "";
}

long ServiceProcess::removeFlag() const
{
    // This redirects registry access for the whole test process, not just for this call.
    plat::setRegistryDir(registryDir());
    auto key = plat::RegistryKey::open("SYSTEM\\CurrentControlSet\\Services\\ZUKASERV", false);
    auto value = key ? key->getDword("RemoveFlag") : std::nullopt;
    return value ? long(*value) : -1;
}

// Drops the zero bytes so that plain text searches work on the binary log; neighbouring texts
// therefore join without a separator.
std::string ServiceProcess::eventLogText() const
{
    std::string raw = readFile(dir_.file("event.log"));
    std::string text;
    for (char c : raw)
        if (c != 0)
            text += c;
    return text;
}

}  // namespace zem::servicetest
