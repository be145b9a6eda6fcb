// The signal parser: producers in the service (watchdog timers, background
// tasks, the automatic scheduler) post signals on the process-wide queue;
// the parser hands each to the worker of its code, and the workers turn them
// into notices to every logged-in client. The background-task worker also
// starts what the scheduler proposes while nobody is logged in.
//
// The driver-event hook connects the library's driver events to the
// watchdog's hot-plug check.
#pragma once

#include "MirelDataStructure.h"
#include "MirelEvent.h"
#include "NelEvent.h"
#include "NelMutex.h"
#include "NelThread.h"

#include <cstdint>
#include <mutex>

class NelSignal;
class NelWatchDog;
struct NelServerPrivate;

enum NelSignalCode : uint32_t {
    Nel_Signal_Hotplug = 0,
    Nel_Signal_DiskStatus = 1,
    Nel_Signal_SMR = 2,
};
inline constexpr uint32_t gMaxSigWorkers = 3;

// Creates a signal with a copy of the data, posts it and wakes the parser;
// false (and the signal discarded) when the queue does not take it.
bool NelPostSignal(uint32_t code, const void* data, int length);

class NelSignalWorker : public NelThread {
public:
    explicit NelSignalWorker(NelServerPrivate* ctx);
    // Frees the signals still queued; subclasses stop their thread first.
    ~NelSignalWorker() override;
    void Run() override = 0;
    bool Stop() override;

    bool LockQueue() { return m_queueLock.tryLock(1000); }
    void UnlockQueue() { m_queueLock.unlock(); }
    // With the queue locked: appends and wakes the worker.
    bool Enqueue(NelSignal* signal);

protected:
    // Waits up to `ms` for work; false when the stop was requested.
    bool WaitForWork(int ms);
    // With the queue locked: takes every queued signal out, oldest first.
    void TakeAll(NelList<NelSignal*>* out);

    NelServerPrivate* m_pSrvPrivate;
    NelNoticeSender m_sender;
    NelList<NelSignal*> m_queue;  // under m_queueLock
    NelMutex m_queueLock;
    NelEvent m_evWork;
    std::atomic<bool> m_bStopping{false};
};

class NelHotplugWorker : public NelSignalWorker {
public:
    using NelSignalWorker::NelSignalWorker;
    ~NelHotplugWorker() override { Stop(); }
    void Run() override;
};

class NelDiskStatusWorker : public NelSignalWorker {
public:
    using NelSignalWorker::NelSignalWorker;
    ~NelDiskStatusWorker() override { Stop(); }
    void Run() override;
};

class NelSMRWorker : public NelSignalWorker {
public:
    using NelSignalWorker::NelSignalWorker;
    ~NelSMRWorker() override { Stop(); }
    void Run() override;
};

class NelSignalParser : public NelThread {
public:
    // Creates the three workers and starts their threads.
    explicit NelSignalParser(NelServerPrivate* ctx);
    // Stops its own thread, then deletes the workers in code order.
    ~NelSignalParser() override;
    void Run() override;
    bool Stop() override;

    // Wakes the parser (a producer posted).
    static void Wake();

private:
    void Pass();

    NelServerPrivate* m_pSrvPrivate;
    NelSignalWorker* m_pSigWorkers[gMaxSigWorkers] = {};
};

// The library's driver-event callback and the watchdog it marks. The hook
// is taken out before the watchdog goes, and a callback under way is waited
// for, so no event reaches a deleted watchdog.
class NelWmiHookup {
public:
    explicit NelWmiHookup(NelWatchDog* watchdog);
    ~NelWmiHookup();
    NelWmiHookup(const NelWmiHookup&) = delete;
    NelWmiHookup& operator=(const NelWmiHookup&) = delete;

    // Registers the callback when the controller raises driver events.
    void Install();
    // Forgets the watchdog; later events do nothing.
    void Uninstall();
    static int OnWmiEvent(const void* record, int firstByte, int param);
    bool InstalledForTesting() const { return m_bInstalled; }

private:
    bool m_bInstalled = false;
};
