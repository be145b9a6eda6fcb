#include "NelStopWatch.h"

void NelStopWatch::Reset()
{
    m_bStopped = false;
    m_start = std::chrono::steady_clock::now();
}

void NelStopWatch::Stop() { m_bStopped = true; }

uint32_t NelStopWatch::GetElapsed()
{
    if (m_bStopped)
        return kStopped;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
    if (ms < 0)
        ms = 0;  // the monotonic clock does not go back; never end the process over it
    if (ms >= static_cast<long long>(kStopped))
        ms = kStopped - 1;
    m_nLastReading = static_cast<uint32_t>(ms);
    return m_nLastReading;
}
