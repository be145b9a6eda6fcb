// The watchdog: four timers that keep the library's model current and tell
// the clients and the event log what changed.
//   "CliAckTimer"          2000 ms   keep-alive round over the clients
//   "HotPlugTimer"         100 ms    hot-plug check, when a driver event made one due
//   "CheckDiskStatusTimer" setting   SMART status of every disk
//   "SMRTimer"             3000 ms   automatic background tasks
// Each callback runs on its timer's own thread, one run at a time.
#pragma once

#include "MirelEvent.h"
#include "MirelTimer.h"
#include "NelMutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NelClientHash;
class NelLog;
struct NelDeviceInfo;
struct NelAsyncTaskData;

// Automatic background tasks: while nobody is logged in, the pending work
// that the library reports is queued (replacements, then synchronisations,
// then migrations, smaller first) and proposed one task at a time.
class NelSMRTimerCb : public NelTimerCallBack {
public:
    NelSMRTimerCb(NelClientHash* hash, NelLog* log);
    ~NelSMRTimerCb() override = default;
    // Asks for a scan of the pending work; false when one is under way (the
    // request is counted and runs after it).
    bool RequestScan();
    bool IsReady() override;
    void OnTimer() override;

    // The task records of the library's pending-work list, in list order
    // (for tests).
    static std::vector<NelAsyncTaskData> PendingWorkForTesting();

private:
    uint8_t m_bScanDue = 0;
    uint8_t m_bBusy = 0;
    NelMutex m_mutex;  // guards the two flags and the request count
    uint32_t m_nExtraRequests = 0;
    NelClientHash* m_pClientHash;
    NelLog* m_pLog;
};

// One device tree: room for one controller, two channels, two ports each,
// four disks on a hub port.
struct NelDeviceSnapshot;

class NelHotPlugTimerCb : public NelTimerCallBack {
public:
    NelHotPlugTimerCb(NelLog* log, NelSMRTimerCb* smr);
    ~NelHotPlugTimerCb() override = default;
    // A driver event arrived.
    void MarkDue();
    bool IsReady() override;
    void OnTimer() override;

private:
    // One attempt: old snapshot, refresh, new snapshot; false when either
    // snapshot failed or the controller counts differ.
    bool Attempt(NelDeviceSnapshot* oldTree, NelDeviceSnapshot* newTree);
    void Report(const NelDeviceSnapshot& oldTree, const NelDeviceSnapshot& newTree);

    uint8_t m_bDue = 0;
    uint8_t m_bRunning = 0;
    uint32_t m_nEventsWhileRunning = 0;
    NelMutex m_mutex;
    // After a check whose attempts all failed (no controller answers), the
    // next one waits this long instead of following at once.
    NelStopWatch m_retryWatch;  // under m_mutex
    bool m_bLastFailed = false;  // timer thread only
    NelLog* m_pLog;
    NelSMRTimerCb* m_pSMRTimerCb;
};

class NelDiskStatusTimerCb : public NelTimerCallBack {
public:
    explicit NelDiskStatusTimerCb(NelLog* log);
    ~NelDiskStatusTimerCb() override = default;
    // Ready once the interval that was current at the last run has passed.
    bool IsReady() override;
    void OnTimer() override;
    void SetInterval(uint32_t ms) { m_nNextInterval = ms; }

private:
    uint8_t m_signalData[516] = {};
    std::vector<uint32_t> m_abnormal;  // slot in the low byte, status in the next
    NelLog* m_pLog;
    NelStopWatch m_sinceLastRun;       // timer threads only
    uint32_t m_nInterval;
    std::atomic<uint32_t> m_nNextInterval;
};

class NelWatchDog {
public:
    NelWatchDog(NelClientHash* hash, NelLog* log);
    ~NelWatchDog();
    NelWatchDog(const NelWatchDog&) = delete;
    NelWatchDog& operator=(const NelWatchDog&) = delete;

    // Registers and starts the four timers.
    void Start();
    // Unregisters them (waiting for a callback under way) and deletes the
    // timers, then the callbacks.
    void Stop();
    void OnDriverEvent();
    void RequestSmrScan();
    // The disk-status period from the interval after the current one.
    void SetCheckInterval(uint32_t ms);

private:
    NelCliAckTimerCb* m_pCliAckTimerCb = nullptr;
    NelHotPlugTimerCb* m_pHpTimerCb = nullptr;
    NelDiskStatusTimerCb* m_pDsTimerCb = nullptr;
    NelSMRTimerCb* m_pSMRTimerCb = nullptr;
    NelTimer* m_pCliAckTimer = nullptr;
    NelTimer* m_pHpTimer = nullptr;
    NelTimer* m_pDsTimer = nullptr;
    NelTimer* m_pSMRTimer = nullptr;
    NelClientHash* m_pClientHash;
    NelLog* m_pLog;
    NelMutex m_lock;  // guards the callback pointers against Stop
};

// "Model text serial text", both without surrounding blanks.
std::string NelDiskName(const NelDeviceInfo& info);
