// The process-wide timer manager: the list of registered timers and the
// thread that polls it every 100 ms. Its state is built on first use and
// never destroyed, so a timer may be unregistered at any time, also after
// Shutdown.
#pragma once

#include "NelThread.h"

#include <cstdint>

class NelTimer;

// The poll loop: one pass over the registered timers every 100 ms.
class NelTimerManagerThread : public NelThread {
public:
    static constexpr int kPollMs = 100;
    ~NelTimerManagerThread() override;
    void Run() override;
};

class NelTimerManager {
public:
    NelTimerManager() = delete;

    // (Re)creates the poll thread and starts it.
    static void Init();
    // Appends a timer; a timer that is registered already stays once. True.
    static bool Register(NelTimer* timer);
    // Stops the timer (waiting for a callback run under way), then removes
    // it; an absent timer changes nothing. True.
    static bool Unregister(NelTimer* timer);
    // Forgets every registered timer (the timers belong to their owners).
    static void Clear();
    // Stops the poll thread, waits for its end and forgets every timer.
    static void Shutdown();
    static uint32_t GetTimerCount();
};
