/*
 * Builds signals with an optional zero-filled buffer and passes them through one process-wide
 * list, where Post and ClearAll both hold the write lock while they change it.
 */
#include "MirelSignal.h"

#include "MirelDebug.h"

#include <new>

namespace {
struct SignalQueue {
    NelRWMutex lock;
    NelList<NelSignal*> list;
};

SignalQueue& TheQueue()
{
    static SignalQueue* queue = new SignalQueue;
    return *queue;
}
}  // namespace

NelSignal::NelSignal(uint32_t code, int nDataLen) : m_nSigCode(code), m_nDataLen(0), m_pData(nullptr)
{
    NEL_ASSERT(nDataLen >= 0);
    if (nDataLen > 0) {
        m_pData = new (std::nothrow) uint8_t[static_cast<size_t>(nDataLen)]();
        NEL_ASSERT(m_pData != NULL);
        // The length is set only once the buffer exists, so a failed allocation leaves length 0
        // with a null pointer.
        if (m_pData)
            m_nDataLen = nDataLen;
    }
}

NelSignal::~NelSignal() { delete[] m_pData; }

NelList<NelSignal*>& NelSignal::nelSignalQueue() { return TheQueue().list; }

NelRWMutex& NelSignal::QueueLock() { return TheQueue().lock; }

bool NelSignal::Post(NelSignal* signal)
{
    if (!signal)
        return false;
    SignalQueue& q = TheQueue();
    if (!q.lock.writeLock())
        return false;
    bool queued = q.list.Insert(signal);
    q.lock.writeUnlock();
    return queued;
}

void NelSignal::ClearAll()
{
    SignalQueue& q = TheQueue();
    if (!q.lock.writeLock())
        return;
    // The list holds plain pointers, so the signals themselves are deleted here, before the list
    // is emptied.
    for (auto* node = q.list.GetHead(); node; node = node->m_pNext)
        delete node->m_val;
    q.list.Clear();
    q.lock.writeUnlock();
}
