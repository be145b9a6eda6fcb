// Elapsed milliseconds on the monotonic clock. Setting the wall clock, in
// either direction, changes no reading.
#pragma once

#include <chrono>
#include <cstdint>

class NelStopWatch {
public:
    static constexpr uint32_t kStopped = 0xFFFFFFFFu;

    // A new stopwatch is stopped.
    NelStopWatch() = default;

    // Starts measuring from now.
    void Reset();
    void Stop();
    // kStopped when stopped; otherwise the milliseconds since Reset, at most
    // kStopped - 1 (after some 49 days the reading stays there).
    uint32_t GetElapsed();

private:
    std::chrono::steady_clock::time_point m_start{};
    bool m_bStopped = true;
    uint32_t m_nLastReading = kStopped;
};
