/*
 * Keeps the registered timers in one list and polls them from a single thread. Two locks divide
 * the work: listLock covers a whole poll pass as well as each change to the list, while lifecycle
 * covers replacing or ending the thread. The thread is deleted only with listLock free, because it
 * needs that lock to finish its pass.
 */
#include "NelTimerManager.h"

#include "MirelDataStructure.h"
#include "NelMutex.h"
#include "NelTimer.h"

#include <mutex>

namespace {
struct ManagerState {
    NelMutex listLock;  // guards timers
    NelList<NelTimer*> timers;
    std::mutex lifecycle;  // guards thread; serialises Init and Shutdown
    NelTimerManagerThread* thread = nullptr;
};

// Built on first use and never destroyed: no thread can meet it destroyed at exit.
ManagerState& State()
{
    static ManagerState* state = new ManagerState;
    return *state;
}
}  // namespace

// Stopping here ends Run while the derived object still exists; the base destructor would be too
// late for that.
NelTimerManagerThread::~NelTimerManagerThread() { Stop(); }

void NelTimerManagerThread::Run()
{
    ManagerState& s = State();
    while (!IsStopRequested()) {
        s.listLock.lock();
        for (auto* node = s.timers.GetHead(); node; node = node->m_pNext)
            node->m_val->Poll();
        s.listLock.unlock();
        if (WaitForStopRequest(kPollMs))
            break;
    }
}

void NelTimerManager::Init()
{
    ManagerState& s = State();
    std::lock_guard<std::mutex> guard(s.lifecycle);
    delete s.thread;  // stops an earlier poll thread and waits for it
    s.thread = new NelTimerManagerThread;
    // Holding the list lock across Start keeps the new thread's first pass back until Start has
    // returned.
    s.listLock.lock();
    s.thread->Start();
    s.listLock.unlock();
}

bool NelTimerManager::Register(NelTimer* timer)
{
    if (!timer)
        return true;
    ManagerState& s = State();
    s.listLock.lock();
    if (!s.timers.Find(timer))
        s.timers.Insert(timer);
    s.listLock.unlock();
    return true;
}

bool NelTimerManager::Unregister(NelTimer* timer)
{
    if (!timer)
        return true;
    // Must come before listLock is taken: a callback run that itself needs the list could
    // otherwise never end while this call waits for it.
    timer->Stop();
    ManagerState& s = State();
    s.listLock.lock();
    s.timers.Remove(timer);
    s.listLock.unlock();
    return true;
}

void NelTimerManager::Clear()
{
    ManagerState& s = State();
    s.listLock.lock();
    s.timers.Clear();
    s.listLock.unlock();
}

void NelTimerManager::Shutdown()
{
    ManagerState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lifecycle);
        delete s.thread;
        s.thread = nullptr;
    }
    Clear();
}

uint32_t NelTimerManager::GetTimerCount()
{
    ManagerState& s = State();
    s.listLock.lock();
    uint32_t n = s.timers.GetCount();
    s.listLock.unlock();
    return n;
}
