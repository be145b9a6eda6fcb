// Background tasks: the long operations of the library (synchronisation,
// migration, disk replacement) run step by step, each on a thread of its
// own, and the task manager that keeps them in three lists behind one lock
// and answers start, stop, query and query all.
//
// Lock order: the client registry's lock, then nelTaskLock, then a task's
// own mutex. nelTaskLock is never held while a thread is stopped or a start
// waits for its first step; m_nWaiters keeps the task alive meanwhile.
#pragma once

#include "NelAsyncTaskRecord.h"
#include "NelEvent.h"
#include "NelMutex.h"
#include "NelThread.h"
#include "MirelTimer.h"

#include <cstdint>
#include <string>
#include <vector>

class NelLog;

enum NelAsyncTaskStatus : uint8_t {
    NEL_ASYNC_TASK_STATUS_LOCK_FAILED = 0,
    NEL_ASYNC_TASK_STATUS_NONE = 1,
    NEL_ASYNC_TASK_STATUS_START = 2,
    NEL_ASYNC_TASK_STATUS_STOP = 3,
    NEL_ASYNC_TASK_STATUS_COMPLETE = 4,
    NEL_ASYNC_TASK_STATUS_RUNNING = 5,
    NEL_ASYNC_TASK_STATUS_BREAK = 6,
};

inline constexpr uint8_t NEL_ASYNC_OWNER_CLIENT = 1;
inline constexpr uint8_t NEL_ASYNC_OWNER_SERVICE = 2;

// Result codes of the task manager.
inline constexpr uint32_t NEL_TASK_START_FAILED = 1100;
inline constexpr uint32_t NEL_TASK_STOP_FAILED = 1101;
inline constexpr uint32_t NEL_TASK_LOCK_FAILED = 1103;
inline constexpr uint32_t NEL_TASK_EXIST = 1110;
inline constexpr uint32_t NEL_TASK_NONEXIST = 1111;
inline constexpr uint32_t NEL_TASK_COMPLETE = 1112;
inline constexpr uint32_t NEL_TASK_BROKEN = 1113;
inline constexpr uint32_t NEL_TASK_UNKNOWN = 1114;
inline constexpr uint32_t NEL_TASK_DISKBUSY = 1115;
inline constexpr uint32_t NEL_TASK_OVERLOAD = 1116;
inline constexpr uint32_t NEL_TASK_STOPPED = 1117;

// Kinds of the background-task signal (code 2): 20 data bytes, u32 kind,
// then the task record.
inline constexpr uint32_t NEL_SMR_SIGNAL_PROGRESS = 1;
inline constexpr uint32_t NEL_SMR_SIGNAL_START = 2;

class NelAsyncTask : public NelThread {
public:
    NelAsyncTask(const NelAsyncTaskData* data, NelLog* log);
    ~NelAsyncTask() override;

    void Run() override;

    // Requests of command 1 by action (start, stop, query); any other
    // action gives false with the record unchanged. The result code and the
    // state come back in the record.
    static bool Command(NelAsyncTaskData* req);
    static bool Start(NelAsyncTaskData* req);
    static bool Stop(NelAsyncTaskData* req);
    static bool Query(NelAsyncTaskData* req);
    // Writes the records of the running, then the waiting tasks (16 bytes
    // each, at most maxRecords); their number.
    static uint8_t QueryAll(NelAsyncTaskData* req, NelAsyncTaskData* out, uint32_t maxRecords);
    // Once, at the end of the server's run: every later request is refused.
    static void StopAll();
    // Frees whatever the lists still hold (after StopAll, before qx_exit).
    static void FreeAll();

    // The number of logged-in clients, written by the client registry on
    // every add and remove: the first login drops the waiting tasks.
    static void SetClientCount(int32_t count);

    // For the scheduler, with nelTaskLock held.
    static NelMutex& TaskLock();
    static void Refresh();
    static NelAsyncTask* FirstStartable();
    static bool HasWaitingTasks();
    static bool HasRunningTasks();
    static bool TakeMayStart();
    static bool MayStart();
    // Replaces the waiting list by these tasks (ordered as given).
    static void ReplaceWaiting(std::vector<NelAsyncTask*> tasks);

    uint64_t GetSize();
    NelAsyncTaskData Data();
    // Whether a request names this task (loose: by its slots only).
    bool Matches(const NelAsyncTaskData& req, bool loose);

    // Tests: the pause after a failed library step (1000 ms) and whether the
    // probe of the RAID 0+1 pair masks has been made.
    static void SetRetryPauseForTesting(int milliseconds);
    static void ResetProbeForTesting();

private:
    // Deletes the waiting tasks that nobody waits on (nelTaskLock held).
    static void DropWaitingTasks();
    static bool CanStart(NelAsyncTaskData* req);
    static std::vector<std::string> GetMemberDisks(const NelAsyncTaskData& req);
    static bool ObjectChanged(const NelAsyncTaskData& rec);
    void PostProgress();
    static int CallLibrary(NelAsyncTaskData& d, bool stop, uint16_t* progress);
    static int CallRaid01(NelAsyncTaskData& d, bool stop, uint16_t* progress);
    void RefreshIds();
    void ReleaseDisks();

    NelLog* m_pLog;
    uint8_t m_bFinished = 0;
    NelEvent m_evStarted;
    NelAsyncTaskData m_taskdata;  // under m_taskMutex
    uint64_t m_nSize = 0;
    NelMutex m_taskMutex;
    NelStopWatch m_stopWatch;     // under m_taskMutex
    uint32_t m_nWaiters = 0;      // under nelTaskLock
    std::vector<std::string> m_memberDisks;  // under nelTaskLock
};
