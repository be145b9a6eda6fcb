/*
 * Runs the server in the foreground under signal control, and installs or removes the systemd unit
 * that starts it. A run blocks the stop signals, publishes a stop event and leaves one thread
 * waiting for signals; that thread turns SIGTERM or SIGINT into a stop request, which sets the
 * event and lets the server's accept loop end. Installing writes the unit file first and then
 * drives systemctl through reload, enable and start. Uninstalling goes the other way, so the file
 * is removed only after the service has been stopped and disabled.
 */
#include "NelServiceHost.h"

#include "NelClient.h"
#include "NelSecrets.h"
#include "NelServer.h"

#include <zem/platform/Registry.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned kControlStop = 1;
constexpr unsigned kControlShutdown = 5;
// Sent by the host to its own signal-wait thread to end it.
constexpr int kSignalThreadExit = SIGUSR2;

// Points at the event on RunService's stack, and is null outside a run. It is set before the
// signal-wait thread is created and cleared after that thread is joined, so the thread needs no
// lock to read it.
NelManualEvent* g_pStopEvent = nullptr;

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvOr(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string UnitPath() { return NelUnitDir() + "/" + NEL_SERVICE_UNIT_FILE; }

bool ProgramPath(std::string* path)
{
    char buffer[PATH_MAX];
    // readlink adds no terminator, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return false;
    buffer[n] = 0;
    *path = buffer;
    return true;
}

// A path as one word of an ExecStart line.
std::string QuotedForUnit(const std::string& path)
{
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        // systemd expands % specifiers in ExecStart, so a literal one is doubled: /opt/a%b becomes
        // "/opt/a%%b", quotes included.
        quoted += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return quoted + "\"";
}

// sigwait needs these signals blocked, which RunService does before creating this thread. The loop
// goes on after a stop request, so repeated signals during the shutdown are taken here too, until
// SIGUSR2 ends the thread.
void* SignalWaitThread(void*)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, kSignalThreadExit);
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            continue;
        if (signal == kSignalThreadExit)
            return nullptr;
        if (signal == SIGTERM)
            NelClientHash::OnTerminationSignal();
        ServiceCtrlHandler(kControlStop);
    }
}

}  // namespace

std::string NelUnitDir() { return EnvOr("ZEM_SYSTEMD_UNIT_DIR", "/etc/systemd/system"); }
std::string NelSystemctlPath() { return EnvOr("ZEM_SYSTEMCTL", "/usr/bin/systemctl"); }

std::string NelServiceUnitText(const std::string& programPath)
{
    // /opt/mirel/zukaserv gives /opt/mirel, while /zukaserv gives an empty string and so becomes
    // the root folder. RunService opens nel.config by relative name, so the unit's
    // WorkingDirectory decides which file is read.
    std::string folder = programPath.substr(0, programPath.find_last_of('/'));
    if (folder.empty())
        folder = "/";
    return std::string("# ") + NEL_SERVICE_DESCRIPTION + "\n" +
           "[Unit]\n"
           "Description=" + NEL_SERVICE_DISPLAY_NAME + "\n" +
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + QuotedForUnit(programPath) + "\n" +
           "WorkingDirectory=" + folder + "\n" +
           "UMask=0077\n"
           "KillSignal=SIGTERM\n"
           "TimeoutStopSec=10\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

int NelRunSystemctl(const std::vector<std::string>& args)
{
    std::string program = NelSystemctlPath();
    // The entries borrow the text of program and args, which both outlive the exec; the list must
    // end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Puts the lines printed so far ahead of systemctl's own output when stdout is buffered.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(program.c_str(), argv.data());
        // Ends the child without running the parent's exit handlers. A failed exec therefore
        // reaches the caller as status 127, while -1 means that fork or waitpid failed or a signal
        // ended the child.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int InstallService()
{
    std::string program;
    if (!ProgramPath(&program)) {
        std::printf("Error: GetModuleFileName failed error code=%d\n", errno);
        std::printf("Error: Service install failed !\n");
        return -1;
    }
    struct stat info;
    if (stat(UnitPath().c_str(), &info) == 0) {
        std::printf("Error: The specified service already exists.\n");
        return -1;
    }
    std::string unit = NelServiceUnitText(program);
    // The result is ignored because the folder usually exists; if it could not be made, the write
    // below fails and reports it.
    mkdir(NelUnitDir().c_str(), 0755);
    if (!NelWriteFileAtomically(UnitPath(), unit.data(), unit.size(), 0644)) {
        std::printf("Error: CreateService failed error code = %d\n", errno);
        std::printf("Error: Service install failed !\n");
        return -1;
    }
    // systemd must reread its unit files before it can act on the new one.
    int rc = NelRunSystemctl({"daemon-reload"});
    if (rc == 0)
        rc = NelRunSystemctl({"enable", NEL_SERVICE_UNIT_FILE});
    if (rc != 0) {
        std::printf("Error: CreateService failed error code = %d\n", rc);
        std::printf("Error: Service install failed !\n");
        return -1;
    }
    std::printf("Service install success!\n");
    // A failed start returns -1 but leaves the unit installed and enabled, ready for a manual
    // start.
    rc = NelRunSystemctl({"start", NEL_SERVICE_UNIT_FILE});
    if (rc != 0) {
        std::printf("Error: Start Service failed please start it manually! error code=%d.\n", rc);
        return -1;
    }
    std::printf("Start Service ok!\n");
    return 0;
}

int UninstallService()
{
    struct stat info;
    if (stat(UnitPath().c_str(), &info) != 0) {
        std::printf("Error: The Service does not exist\n");
        return -1;
    }
    int rc = NelRunSystemctl({"stop", NEL_SERVICE_UNIT_FILE});
    if (rc != 0) {
        std::printf("Error: Stop Service failed error code=%d.\n", rc);
        std::printf("Error: Service uninstall failed !\n");
        return -1;
    }
    rc = NelRunSystemctl({"disable", NEL_SERVICE_UNIT_FILE});
    // unlink runs only when disable succeeded, so with rc at 0 the error printed is the errno of
    // unlink.
    if (rc != 0 || unlink(UnitPath().c_str()) != 0) {
        std::printf("Error: Delete Service failed error code=%d.\n", rc != 0 ? rc : errno);
        std::printf("Error: Service uninstall failed !\n");
        return -1;
    }
    NelRunSystemctl({"daemon-reload"});
    zem::plat::deleteRegistryKey(NEL_SERVICE_REGISTRY_KEY);
    std::printf("Service uninstall success!\n");
    return 0;
}

void ServiceCtrlHandler(unsigned control)
{
    if ((control == kControlStop || control == kControlShutdown) && g_pStopEvent)
        g_pStopEvent->Set();
}

bool RunService()
{
    // Blocked before any thread exists, so that every thread inherits the
    // mask and only the signal-wait thread ever takes these signals.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, kSignalThreadExit);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    NelManualEvent stopEvent;
    g_pStopEvent = &stopEvent;
    pthread_t signalThread;
    bool haveSignalThread = pthread_create(&signalThread, nullptr, SignalWaitThread, nullptr) == 0;

    bool ok = NelServerMain(&stopEvent, "nel.config");
    std::printf("service stopped\n");
    std::fflush(stdout);

    if (haveSignalThread) {
        // The signal is blocked in the thread, so it stays pending until the next sigwait even if
        // the thread is busy. The join must come before the pointer is cleared and stopEvent
        // leaves scope, since the thread uses both.
        pthread_kill(signalThread, kSignalThreadExit);
        pthread_join(signalThread, nullptr);
    }
    g_pStopEvent = nullptr;
    return ok;
}
