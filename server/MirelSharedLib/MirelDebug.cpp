#include "MirelDebug.h"

#include "NelMutex.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Built on first use and never destroyed, so that a thread printing while the
// process exits never meets a destroyed lock.
NelMutex& NelPrintLock()
{
    static NelMutex* lock = new NelMutex;
    return *lock;
}

uint32_t g_uniqueIdCounter = 0;

#if defined(__linux__) && defined(__x86_64__)
// The kernel's own sigaction layout; used to put SIGSEGV back to its default
// action even when a library in the process has wrapped sigaction().
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
#endif

}  // namespace

void NelDebugPrint(int level, const char* format, ...)
{
    if (level > 4)
        return;
    NelMutex& lock = NelPrintLock();
    lock.lock();
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
    lock.unlock();
}

void NelAssertFailed(const char* file, int line, const char* text)
{
    NelDebugPrint(1, "$$$$ File[%s], Line[%d]:  Assersion [%s] failed\n", file, line, text);
}

void NelFatalStop(int /*code*/)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
#if defined(__linux__) && defined(__x86_64__)
    KernelSigaction ksa{};
    ksa.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, SIGSEGV, &ksa, nullptr, sizeof(ksa.mask));
    unsigned long unblock = 1UL << (SIGSEGV - 1);
    syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &unblock, nullptr, sizeof unblock);
    syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGSEGV);
#else
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSEGV);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#endif
    raise(SIGSEGV);
    // Only reached when something still intercepts the signal.
    abort();
}

bool NelNextUniqueId(std::span<const uint32_t> used, uint32_t* out)
{
    for (;;) {
        ++g_uniqueIdCounter;
        if (g_uniqueIdCounter == 0x7FFFFFFFu)
            g_uniqueIdCounter = 1;
        bool taken = false;
        for (uint32_t id : used) {
            if (id == g_uniqueIdCounter) {
                taken = true;
                break;
            }
        }
        if (!taken)
            break;
    }
    if (out)
        *out = g_uniqueIdCounter;
    return true;
}

void NelSetUniqueIdCounter(uint32_t value) { g_uniqueIdCounter = value; }
