#include "NelEvent.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

uint32_t* Word(std::atomic<uint32_t>& state) { return reinterpret_cast<uint32_t*>(&state); }

// Sleeps while the word holds `expected`, at most `timeout` (null: no limit).
// Returns early on a wake, a signal or a word that has changed; the caller
// looks again in every case.
void FutexWait(std::atomic<uint32_t>& state, uint32_t expected, const timespec* timeout)
{
    syscall(SYS_futex, Word(state), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>& state)
{
    syscall(SYS_futex, Word(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

timespec ToTimespec(std::chrono::nanoseconds left)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec t;
    t.tv_sec = time_t(seconds.count());
    t.tv_nsec = long((left - seconds).count());
    return t;
}

}  // namespace

NelEvent::NelEvent() = default;

NelEvent::~NelEvent() = default;

bool NelEvent::TryConsume(bool hasSlept)
{
    uint32_t expected = kSignalled;
    return m_state.compare_exchange_strong(expected, hasSlept ? kClearWithSleepers : kClear,
                                           std::memory_order_acquire, std::memory_order_relaxed);
}

bool NelEvent::Wait(int milliseconds)
{
    if (milliseconds < -1)
        return false;
    if (TryConsume(false))
        return true;
    if (milliseconds == 0)
        return false;
    // The monotonic clock: a wall clock set back cannot stretch the wait.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
    for (bool slept = false;; slept = true) {
        if (TryConsume(slept))
            return true;
        uint32_t seen = m_state.load(std::memory_order_relaxed);
        if (seen == kClear &&
            !m_state.compare_exchange_strong(seen, kClearWithSleepers, std::memory_order_relaxed))
            continue;  // a Set came in between: look again
        if (seen == kSignalled)
            continue;
        if (milliseconds < 0) {
            FutexWait(m_state, kClearWithSleepers, nullptr);
            continue;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return TryConsume(true);
        const timespec timeout = ToTimespec(left);
        FutexWait(m_state, kClearWithSleepers, &timeout);
    }
}

bool NelEvent::Set()
{
    // Once the word is set, a waiter may consume the signal and destroy the
    // event at once; the wake below only names the word's address, which the
    // kernel never reads, so it is harmless even then (at worst a spurious
    // wake of an unrelated futex user, which every such user tolerates).
    if (m_state.exchange(kSignalled, std::memory_order_release) == kClearWithSleepers)
        FutexWakeOne(m_state);
    return true;
}
