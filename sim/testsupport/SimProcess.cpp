/*
 * Runs a private zemsimd for a test, with its state and sockets in a fresh temporary folder that
 * goes away with the object. Starting forks the daemon and pings its control socket until it
 * answers; later requests each open a connection of their own. The process id is the shared state:
 * positive while a child is unreaped, -1 once it has been collected, and the methods that wait or
 * kill keep it so. The state folder survives stop, kill and restart, so a test can crash the
 * daemon and look at what it recovers.
 */
#include "SimProcess.h"

#include "zem/platform/SimClient.h"
#include "zem/platform/SimWire.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zem::simtest {
namespace wire = zem::plat::wire;

namespace {

// Starts a program with the given arguments; its standard output goes to
// *outFd when asked for. Everything the child needs is made before fork.
pid_t spawn(const std::vector<std::string>& args, int* outFd)
{
    // These pointers lead into args, which must stay unchanged until the exec. Building the list
    // before fork matters because another thread may hold the allocator's lock at that moment, and
    // the child would then hang on it.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFd[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of other programs started meanwhile. The copy that
    // dup2 puts on descriptor 1 does not carry the flag and so survives the exec.
    if (outFd && ::pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The daemon must not outlive a test that crashed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // prctl, getppid already gives another process and the child leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        // A blocked signal mask is inherited through exec. Without this reset, a test that blocks
        // SIGTERM would start a daemon that never receives the one sent by stop.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (outFd) {
            ::dup2(pipeFd[1], 1);
        } else if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
            ::dup2(null, 1);  // the daemon's "ready" line; errors still go to stderr
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent has to give up its write end, or the read loop in ctl would never see the end of
    // the output.
    if (outFd) {
        ::close(pipeFd[1]);
        if (pid < 0) {
            ::close(pipeFd[0]);
            return -1;
        }
        *outFd = pipeFd[0];
    }
    // A failed exec does not show here: the child exits with 127, which the caller learns from
    // waitpid.
    return pid;
}

std::string tempBase()
{
    const char* t = std::getenv("TMPDIR");
    // Socket paths are limited to 107 bytes: stay short.
    std::string dir = t && *t && std::strlen(t) < 40 ? t : "/tmp";
    // At most 39 bytes of TMPDIR plus these 14 and "/run/" make 58, which leaves 49 of the 107 for
    // the socket's name.
    std::string tmpl = dir + "/zemsim-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, zero-terminated
    // buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) return {};
    return buf.data();
}

}  // namespace

SimProcess::SimProcess() : SimProcess(Options{}) {}

SimProcess::SimProcess(Options options) : opt_(std::move(options))
{
    // Only the base folder is made here; the daemon creates the two below it. If this failed,
    // base_ is empty and start refuses before the other paths are used.
    base_ = tempBase();
    state_ = base_ + "/state";
    run_ = base_ + "/run";
}

SimProcess::~SimProcess()
{
    // The daemon must be gone before its folder is deleted, or it could still write there. The
    // error_code form keeps the removal from throwing out of the destructor.
    stop();
    if (!base_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
}

std::string SimProcess::daemonPath() { return ZEMSIMD_PATH; }
std::string SimProcess::ctlPath() { return ZEMSIMCTL_PATH; }

std::string SimProcess::controllerSocket(int index) const
{
    return run_ + "/" + wire::kControllerPrefix + std::to_string(index) + wire::kSocketSuffix;
}

bool SimProcess::start(std::string* error)
{
    if (base_.empty()) {
        if (error) *error = "no temporary folder";
        return false;
    }
    // pid_ changes only when the child is reaped. After a provoked crash, call waitEnded or stop
    // first, or this still takes the daemon as running.
    if (pid_ > 0) return true;
    std::vector<std::string> args = {daemonPath(), "--state", state_, "--run", run_};
    // The seed is passed until one start has succeeded; from then on the state folder has its own
    // topology.
    if (!opt_.topology.is_null() && !seeded_) {
        std::string seed = base_ + "/topology-seed.json";
        // The unnamed stream closes at the end of the statement, so the file is complete before
        // the daemon reads it.
        std::ofstream(seed) << opt_.topology.dump(2);
        args.push_back("--topology");
        args.push_back(seed);
    }
    if (opt_.verbose) args.push_back("--verbose");
    if (opt_.setRunDirEnv) ::setenv("ZEM_RUN_DIR", run_.c_str(), 1);
    pid_ = spawn(args, nullptr);
    if (pid_ < 0) {
        if (error) *error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (!waitReady(error)) {
        // Does nothing if waitReady already reaped the child; otherwise it ends a daemon that
        // hangs.
        kill();
        return false;
    }
    seeded_ = true;
    return true;
}

bool SimProcess::waitReady(std::string* error)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Checked before each ping, so a daemon that dies ends the wait at once instead of after
        // 20 s. A program that cannot be executed shows up here as status 127.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (error) *error = "zemsimd ended at start with status " + std::to_string(WEXITSTATUS(status));
            return false;
        }
        if (control({{"cmd", "ping"}}).value("ok", false)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (error) *error = "zemsimd did not answer within 20 s";
    return false;
}

bool SimProcess::waitExit(int ms, int* status)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pid_t r = ::waitpid(pid_, status, WNOHANG);
        // ECHILD means the child was already collected elsewhere; *status then keeps the value the
        // caller gave it. The check precedes the deadline, so even 0 ms looks once.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            pid_ = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool SimProcess::stop()
{
    if (pid_ <= 0) return true;
    // If no status arrives, -1 remains; its low seven bits are not zero, so WIFEXITED is false and
    // the stop does not count as orderly.
    int status = -1;
    // The answer is ignored, since the exit decides. The daemon gets 10 s after this request, 5 s
    // more after SIGTERM, then SIGKILL; needing a signal makes the result false.
    control({{"cmd", "shutdown"}});
    if (waitExit(10000, &status)) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::kill(pid_, SIGTERM);
    if (!waitExit(5000, &status)) kill();
    return false;
}

bool SimProcess::restart(std::string* error)
{
    stop();
    return start(error);
}

bool SimProcess::waitEnded(int ms)
{
    // Sends nothing: it is for a daemon expected to end by itself, as after an injected crash.
    if (pid_ <= 0) return true;
    int status = 0;
    return waitExit(ms, &status);
}

void SimProcess::kill()
{
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Failures to connect, exchange or parse come back as objects with "ok" false, so callers handle
// them like a refusal.
json SimProcess::control(const json& request) const
{
    std::string error;
    auto conn = zem::plat::SimConnection::open(run_ + "/" + wire::kControlSocket, &error);
    if (!conn) return {{"ok", false}, {"error", "no simulator: " + error}};
    std::string text = request.dump();
    std::vector<uint8_t> reply;
    uint32_t status = 0;
    if (!conn->exchange(wire::kKindControl, 0, text.data(), text.size(), &reply, &status, wire::kMaxBody))
        return {{"ok", false}, {"error", "the simulator did not answer"}};
    try {
        return json::parse(reply.begin(), reply.end());
    } catch (const json::exception& e) {
        return {{"ok", false}, {"error", std::string("not JSON: ") + e.what()}};
    }
}

bool SimProcess::ok(const json& request) const { return control(request).value("ok", false); }

json SimProcess::status() const { return control({{"cmd", "status"}}); }

json SimProcess::log(uint64_t since) const
{
    json r = control({{"cmd", "log"}, {"since", since}});
    // An unreachable daemon gives an empty list too, so an empty log alone does not prove that it
    // runs.
    return r.contains("entries") ? r["entries"] : json::array();
}

void SimProcess::clearLog() const { control({{"cmd", "clear-log"}}); }

int SimProcess::ctl(const std::vector<std::string>& args, std::string* out) const
{
    // --run goes before the caller's arguments because zemsimctl reads options only ahead of the
    // command.
    std::vector<std::string> full = {ctlPath(), "--run", run_};
    full.insert(full.end(), args.begin(), args.end());
    int fd = -1;
    pid_t pid = spawn(full, &fd);
    if (pid < 0) return -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reads to the end before waitpid: a child with more output than the pipe holds would block on
    // writing while the parent waited for its exit.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, size_t(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zem::simtest
