// Auto-reset event: created non-signalled; a successful wait consumes the
// signal, so one Set releases exactly one waiter.
#pragma once

#include <condition_variable>
#include <mutex>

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
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bSignalled = false;
};
