// Auto-reset event: created non-signalled; a successful wait consumes the
// signal, so one Set releases exactly one waiter.
//
// It sits on every hand-over of the command path (connection thread to
// worker and back) and in every idle loop, so it is one futex word: a Set
// with nobody asleep and a wait that finds the signal (or a zero-length
// wait) make no system call at all.
#pragma once

#include <atomic>
#include <cstdint>

class NelEvent {
public:
    NelEvent();
    ~NelEvent();
    NelEvent(const NelEvent&) = delete;
    NelEvent& operator=(const NelEvent&) = delete;

    // -1 waits without limit; any other negative value gives false at once;
    // otherwise waits up to that many milliseconds on the monotonic clock.
    // True when the event was signalled (the signal is then consumed).
    bool Wait(int milliseconds);
    // Signals the event; a signal that nobody has consumed yet stays single.
    bool Set();

private:
    // kClear, kSignalled, or kClearWithSleepers: cleared, but a waiter may be
    // asleep on the word, so the next Set must wake one.
    static constexpr uint32_t kClear = 0;
    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kClearWithSleepers = 2;

    // Takes the signal when it is there; a waiter that has slept leaves the
    // word marked, since others may still sleep on it.
    bool TryConsume(bool hasSlept);

    std::atomic<uint32_t> m_state{kClear};
};
