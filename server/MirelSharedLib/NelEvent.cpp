#include "NelEvent.h"

#include <chrono>

NelEvent::NelEvent() = default;

NelEvent::~NelEvent() = default;

bool NelEvent::Wait(int milliseconds)
{
    if (milliseconds < -1)
        return false;
    std::unique_lock<std::mutex> guard(m_mutex);
    if (milliseconds == -1) {
        m_cond.wait(guard, [this] { return m_bSignalled; });
    } else {
        // wait_until on steady_clock: a wall clock set back cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        if (!m_cond.wait_until(guard, deadline, [this] { return m_bSignalled; }))
            return false;
    }
    m_bSignalled = false;
    return true;
}

bool NelEvent::Set()
{
    // Notified under the lock: a waiter that consumes the signal and then
    // destroys the event cannot meet a notifier still inside it.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSignalled = true;
    m_cond.notify_one();
    return true;
}
