// Signals from the service's producers (watchdog timers, background tasks)
// to its signal parser: a code and an optional data buffer, queued on one
// process-wide queue in posting order.
#pragma once

#include "MirelDataStructure.h"
#include "NelMutex.h"

#include <cstdint>

class NelSignal {
public:
    // A buffer of nDataLen bytes from the heap for the producer to fill;
    // none when nDataLen is 0 (or negative, which is reported).
    NelSignal(uint32_t code, int nDataLen);
    ~NelSignal();
    NelSignal(const NelSignal&) = delete;
    NelSignal& operator=(const NelSignal&) = delete;

    // Appends the signal to the queue, which then owns it: whoever takes it
    // off deletes it. False, with the signal left to the caller, when the
    // queue's lock cannot be had within its 5000 ms or no node can be had.
    static bool Post(NelSignal* signal);
    // Deletes every queued signal and empties the queue; leaves it as it is
    // when the lock cannot be had.
    static void ClearAll();

    // The queue and its lock, for the signal parser: it walks the queue under
    // the read side and unlinks what it took under the write side. Both are
    // built on first use and never destroyed.
    static NelList<NelSignal*>& nelSignalQueue();
    static NelRWMutex& QueueLock();

    uint32_t m_nSigCode;
    int m_nDataLen;     // bytes in m_pData; 0 when there is no buffer
    uint8_t* m_pData;   // null when m_nDataLen is 0
};
