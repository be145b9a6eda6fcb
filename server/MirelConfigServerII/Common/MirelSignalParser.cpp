/*
 * Moves signals from the code that posts them to the logged-in clients. NelPostSignal puts a
 * heap-allocated signal on the shared queue and wakes the parser thread, whose Pass uses the
 * signal's code as an index to pick a worker and appends the pointer to that worker's own queue.
 * The worker, on its own thread, takes its queue over in one go, builds notices with the lock
 * released and deletes the signals. Separately, NelWmiHookup routes driver callbacks to one
 * watchdog through a global pointer guarded by HookLock.
 */
#include "MirelSignalParser.h"

#include "MirelAsyncTask.h"
#include "MirelDebug.h"
#include "MirelSignal.h"
#include "MirelWatchDog.h"
#include "NelClient.h"
#include "NelConfig.h"
#include "NelRaidApi.h"
#include "NelServer.h"

#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

// How long the parser and the workers sleep when nothing wakes them: a
// producer's post wakes the parser at once, the parser's hand-over the
// worker, so these only bound the time a stop request takes.
constexpr int kIdleWaitMs = 200;

// Allocated on first use and never deleted, so a producer can still wake it after the parser is
// gone or while statics are being destroyed.
NelEvent& ParserWake()
{
    static NelEvent* wake = new NelEvent;
    return *wake;
}

void DeleteAll(NelList<NelSignal*>& list)
{
    NelSignal* signal = nullptr;
    while (list.PopFront(&signal))
        delete signal;
}

}  // namespace

// A length of 0 posts a bare code, and data may then be null; with a positive length, null data or
// a failed buffer allocation gives false.
bool NelPostSignal(uint32_t code, const void* data, int length)
{
    auto* signal = new (std::nothrow) NelSignal(code, length);
    NEL_ASSERT(signal != NULL);
    if (!signal)
        return false;
    if (length > 0 && (!signal->m_pData || !data)) {
        delete signal;
        return false;
    }
    if (length > 0)
        std::memcpy(signal->m_pData, data, size_t(length));
    // A successful post gives the signal away: the parser may pass it on at once, so it must not
    // be touched afterwards. Only a refused signal is still ours to delete.
    if (!NelSignal::Post(signal)) {
        delete signal;
        return false;
    }
    NelSignalParser::Wake();
    return true;
}

// ---- workers ----

NelSignalWorker::NelSignalWorker(NelServerPrivate* ctx)
    : m_pSrvPrivate(ctx), m_sender(ctx ? ctx->pClientHash : nullptr)
{
}

// Runs after the subclass destructor has called Stop. The call has to sit there, because Run is
// overridden in the subclass and must not be executing once that part is destroyed.
NelSignalWorker::~NelSignalWorker()
{
    m_queueLock.lock();
    DeleteAll(m_queue);
    m_queueLock.unlock();
}

bool NelSignalWorker::Stop()
{
    // The flag is set before the event, so that a worker woken by it finds the flag in WaitForWork
    // and leaves its loop instead of waiting again.
    m_bStopping = true;
    m_evWork.Set();
    return NelThread::Stop();
}

bool NelSignalWorker::Enqueue(NelSignal* signal)
{
    NEL_ASSERT(NULL != m_queue.InsertRetNode(signal));
    m_evWork.Set();
    return true;
}

bool NelSignalWorker::WaitForWork(int ms)
{
    // The result of the wait is ignored: a timeout also returns true, which is why each Run loop
    // checks for an empty queue itself.
    m_evWork.Wait(ms);
    return !m_bStopping && !IsStopRequested();
}

void NelSignalWorker::TakeAll(NelList<NelSignal*>* out)
{
    NelSignal* signal = nullptr;
    while (m_queue.PopFront(&signal))
        out->Insert(signal);
}

void NelHotplugWorker::Run()
{
    while (WaitForWork(kIdleWaitMs)) {
        if (m_queue.IsEmpty() || !LockQueue())
            continue;
        // The signals move to a local list so that the lock is free again before anything is sent;
        // a slow client then does not hold up the parser in LockQueue.
        NelList<NelSignal*> taken;
        TakeAll(&taken);
        UnlockQueue();
        if (taken.IsEmpty())
            continue;
        // Several changes that came together give one notice.
        NelNotice notice;
        notice.type = NEL_NOTICE_HOTPLUG;
        m_sender.SendToAll(notice);
        DeleteAll(taken);
    }
}

void NelDiskStatusWorker::Run()
{
    while (WaitForWork(kIdleWaitMs)) {
        if (m_queue.IsEmpty() || !LockQueue())
            continue;
        NelList<NelSignal*> taken;
        TakeAll(&taken);
        UnlockQueue();
        NelSignal* signal = nullptr;
        while (taken.PopFront(&signal)) {
            uint32_t length = 0;
            // The first four bytes give the payload length, in the layout
            // NelDiskStatusTimerCb::OnTimer writes. A signal shorter than that leaves length at 0
            // and fails the size check below.
            if (signal->m_nDataLen >= 4)
                std::memcpy(&length, signal->m_pData, 4);
            // The data are what follows the length field, never more than
            // the signal holds.
            length &= 0xFFFFu;
            // For a 516-byte signal with length 5, 5 <= 512 holds and bytes 4 to 8 are sent. A
            // length of 600 would reach past the buffer, so that signal is dropped without a
            // notice.
            if (signal->m_nDataLen >= 5 && length <= uint32_t(signal->m_nDataLen - 4)) {
                NelNotice notice;
                notice.type = NEL_EVENT_DISK_ABNORMAL;
                notice.dataLength = uint16_t(length);
                // Points into the signal's own buffer, so the signal may be deleted only after
                // SendToAll.
                notice.data = signal->m_pData + 4;
                m_sender.SendToAll(notice);
            }
            delete signal;
        }
    }
}

void NelSMRWorker::Run()
{
    while (WaitForWork(kIdleWaitMs)) {
        if (m_queue.IsEmpty() || !LockQueue())
            continue;
        NelList<NelSignal*> taken;
        TakeAll(&taken);
        UnlockQueue();
        // Records are copied out by value, so the signals can be deleted before anything is sent
        // or started. Progress and start records are kept apart because progress goes to the
        // clients in any case, while a start depends on nobody being logged in.
        std::vector<NelAsyncTaskData> progress, starts;
        NelSignal* signal = nullptr;
        while (taken.PopFront(&signal)) {
            if (signal->m_nDataLen >= 20) {
                uint32_t kind = 0;
                NelAsyncTaskData record{};
                std::memcpy(&kind, signal->m_pData, 4);
                std::memcpy(&record, signal->m_pData + 4, sizeof record);
                if (kind == NEL_SMR_SIGNAL_PROGRESS)
                    progress.push_back(record);
                else if (kind == NEL_SMR_SIGNAL_START)
                    starts.push_back(record);
            }
            delete signal;
        }
        for (const NelAsyncTaskData& record : progress) {
            NelNotice notice;
            notice.type = NEL_NOTICE_TASK_PROGRESS;
            notice.dataLength = sizeof record;
            notice.data = reinterpret_cast<const uint8_t*>(&record);
            m_sender.SendToAll(notice);
        }
        if (starts.empty())
            continue;
        NelClientHash* hash = m_pSrvPrivate->pClientHash;
        // The registry stays read-locked while the task starts, so that a
        // login waits for the start instead of racing it.
        if (!hash->ReadLock(__FILE__, __LINE__))
            continue;
        // If a client is logged in or the setting is off, the proposed starts are discarded, not
        // kept for later.
        if (hash->GetCurClientNum() == 0 && NEL_CFG_AUTO_SMR.load()) {
            for (NelAsyncTaskData record : starts) {
                record.uAction = NEL_ASYNC_ACTION_START;
                record.uOwner = NEL_ASYNC_OWNER_SERVICE;
                NelAsyncTask::Command(&record);
            }
        }
        hash->ReadUnlock(__FILE__, __LINE__);
    }
}

// ---- the parser ----

NelSignalParser::NelSignalParser(NelServerPrivate* ctx) : m_pSrvPrivate(ctx)
{
    m_pSigWorkers[Nel_Signal_Hotplug] = new (std::nothrow) NelHotplugWorker(ctx);
    NEL_ASSERT(m_pSigWorkers[Nel_Signal_Hotplug] != NULL);
    m_pSigWorkers[Nel_Signal_DiskStatus] = new (std::nothrow) NelDiskStatusWorker(ctx);
    NEL_ASSERT(m_pSigWorkers[Nel_Signal_DiskStatus] != NULL);
    m_pSigWorkers[Nel_Signal_SMR] = new (std::nothrow) NelSMRWorker(ctx);
    NEL_ASSERT(m_pSigWorkers[Nel_Signal_SMR] != NULL);
    for (NelSignalWorker* worker : m_pSigWorkers)
        if (worker)
            worker->Start();
}

NelSignalParser::~NelSignalParser()
{
    // The parser thread is stopped first because Pass uses the worker pointers that are deleted
    // below.
    Stop();
    for (NelSignalWorker*& worker : m_pSigWorkers) {
        delete worker;
        worker = nullptr;
    }
}

bool NelSignalParser::Stop()
{
    bool stopped = NelThread::Stop();
    Wake();
    return stopped;
}

void NelSignalParser::Wake() { ParserWake().Set(); }

// Works in two phases, since nodes cannot be removed while the queue is walked under the read
// lock: signals are handed over first and noted in a list, then unlinked under the write lock. A
// signal whose worker is null or whose worker queue stays locked for a second is not noted and
// remains queued for a later pass.
void NelSignalParser::Pass()
{
    NelRWMutex& lock = NelSignal::QueueLock();
    NelList<NelSignal*>& queue = NelSignal::nelSignalQueue();
    if (!lock.readLock())
        return;
    std::vector<NelSignal*> handed;
    for (auto* node = queue.GetHead(); node; node = node->m_pNext) {
        NelSignal* signal = node->m_val;
        if (signal->m_nSigCode >= gMaxSigWorkers) {
            // No worker has this code: it is dropped, never used as an index.
            handed.push_back(signal);
            continue;
        }
        NelSignalWorker* worker = m_pSigWorkers[signal->m_nSigCode];
        if (worker && worker->LockQueue()) {
            worker->Enqueue(signal);
            worker->UnlockQueue();
            handed.push_back(signal);
        }
    }
    lock.readUnlock();
    if (handed.empty())
        return;
    // Keeps trying until it succeeds: leaving handed signals on the queue would make the next pass
    // give the same pointers to a worker a second time.
    while (!lock.tryWriteLock(10)) {
    }
    for (NelSignal* signal : handed) {
        NEL_ASSERT(NelSignal::nelSignalQueue().Remove(signal));
        if (signal->m_nSigCode >= gMaxSigWorkers)
            delete signal;
    }
    lock.writeUnlock();
}

void NelSignalParser::Run()
{
    while (!IsStopRequested()) {
        Pass();
        ParserWake().Wait(kIdleWaitMs);
    }
}

// ---- driver-event hook ----

namespace {

std::mutex& HookLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}
NelWatchDog* g_pHookWatchDog = nullptr;  // under HookLock

}  // namespace

NelWmiHookup::NelWmiHookup(NelWatchDog* watchdog)
{
    std::lock_guard<std::mutex> hold(HookLock());
    g_pHookWatchDog = watchdog;
}

NelWmiHookup::~NelWmiHookup() { Uninstall(); }

void NelWmiHookup::Install()
{
    // Without driver events nothing is registered, and m_bInstalled stays false so that Uninstall
    // skips the library call.
    if (qx_get_capability_wmi() != 0) {
        qx_set_param_for_wmi(0, &NelWmiHookup::OnWmiEvent);
        m_bInstalled = true;
    }
}

void NelWmiHookup::Uninstall()
{
    {
        // Waits for a callback under way; afterwards none reaches the watchdog.
        std::lock_guard<std::mutex> hold(HookLock());
        g_pHookWatchDog = nullptr;
    }
    // HookLock is already released here, so a callback blocked on it can still finish while the
    // library forgets the function. Clearing the flag makes a second call, such as the
    // destructor's, harmless to the library's registration.
    if (m_bInstalled)
        qx_set_param_for_wmi(0, nullptr);
    m_bInstalled = false;
}

// Holds HookLock through the watchdog call, which is what makes Uninstall wait. The locks are
// taken in the order HookLock, the watchdog's m_lock, the hot-plug m_mutex; code holding one of
// the later ones must not wait for an earlier one.
int NelWmiHookup::OnWmiEvent(const void*, int, int)
{
    std::lock_guard<std::mutex> hold(HookLock());
    if (g_pHookWatchDog)
        g_pHookWatchDog->OnDriverEvent();
    return 0;
}
