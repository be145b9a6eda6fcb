/*
 * Runs the long RAID operations of the library one at a time and answers requests about them.
 * Start finds or creates a task, refuses it while another task is in the running list or uses one
 * of its disks, launches its thread and waits for a first successful step. On that thread, Run
 * repeats a library call until the operation completes, keeps failing or is stopped, and records
 * percent and result where Query reads them. Stop moves a task to the waiting list, Refresh moves
 * an ended one to the done list, and Start can take it back from either. The lists own their
 * tasks, and a waiter count holds off pruning while a request uses a task outside the lock.
 */
#include "MirelAsyncTask.h"

#include "MirelDebug.h"
#include "MirelLog.h"
#include "MirelSignalParser.h"
#include "NelRaidApi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <set>
#include <thread>

namespace {

using TaskList = std::deque<NelAsyncTask*>;

// Bounds the wait of a request for the lock, since the holder may itself be busy with library
// calls and their retries.
constexpr int kTaskLockWaitMs = 5000;

// Everything below is guarded by nelTaskLock.
NelMutex nelTaskLock;
// A task sits in at most one of the three lists, so moving it means unlinking it first; otherwise
// it would be deleted twice.
TaskList nelRunningTasks;
TaskList nelWaitingTasks;
TaskList nelDoneTasks;
// Holds the DiskIdentity strings of the running task's disks. CanStart checks it, Start and
// Refresh fill it, and ReleaseDisks empties it when the task ends.
std::set<std::string> nelBusyDisks;
bool nelTaskStopping = false;
// Tells the scheduler that a waiting task is worth trying: Run sets it when a task ends while
// others wait, and TakeMayStart or a fruitless FirstStartable clears it.
bool nelTaskMayStart = false;
int32_t nelTaskClientCount = 0;

// Read and set by task threads only; one RAID 0+1 task runs at a time.
std::atomic<bool> nelRaid01Probed{false};
std::atomic<int> nelRetryPauseMs{1000};

void Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// On true the caller holds nelTaskLock and must release it on every path. On false the request
// already carries the failure code. Start passes false for setStatus to keep the NONE status it
// has just set.
bool TakeTaskLock(NelAsyncTaskData* req, bool setStatus)
{
    if (nelTaskLock.tryLock(kTaskLockWaitMs))
        return true;
    req->dwResult = NEL_TASK_LOCK_FAILED;
    if (setStatus)
        req->uStatus = NEL_ASYNC_TASK_STATUS_LOCK_FAILED;
    return false;
}

bool Unlink(TaskList& list, NelAsyncTask* task)
{
    auto it = std::find(list.begin(), list.end(), task);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

// Gives the library return value that means "finished" for this kind of task. Run compares each
// step's result with it, because completion arrives as a nonzero code that would otherwise count
// as an error.
uint32_t CompletionCode(uint8_t taskCode)
{
    switch (taskCode) {
    case NEL_ASYNC_TASK_MIGRATION: return NEL_MIGRATION_FINISHED;
    case NEL_ASYNC_TASK_REPLACE: return NEL_REPLACE_FINISHED;
    default: return NEL_SYNC_FINISHED;
    }
}

// Model and serial identify a disk independently of its slot. The lengths are bounded by the field
// sizes because a field that is completely filled has no terminating zero.
std::string DiskIdentity(const NelDeviceInfo& info)
{
    return std::string(info.szModel, strnlen(info.szModel, sizeof info.szModel)) +
           std::string(info.szSerial, strnlen(info.szSerial, sizeof info.szSerial));
}

// The virtual-device position of member i: a RAID 0+1 keeps its second
// half at positions 8 and 9.
int MemberPosition(const NelArrayInfo& array, int i)
{
    // With four members, i = 0 and 1 stay at positions 0 and 1, while i = 2 and 3 become 8 and 9.
    if (array.byRaidType == NEL_RAID_RAID01 && i >= array.byMemberCount / 2)
        return i + 6;
    return i;
}

}  // namespace

// ---- the task object ----

NelAsyncTask::NelAsyncTask(const NelAsyncTaskData* data, NelLog* log) : m_pLog(log)
{
    m_taskdata = *data;
    m_stopWatch.Stop();
}

// Stopped here and not left to the base class, because the members that Run uses are destroyed
// before the base destructor executes.
NelAsyncTask::~NelAsyncTask() { NelThread::Stop(); }

// Returns a consistent copy, so callers can work on it without the task mutex while Run goes on
// changing the record.
NelAsyncTaskData NelAsyncTask::Data()
{
    m_taskMutex.lock();
    NelAsyncTaskData copy = m_taskdata;
    m_taskMutex.unlock();
    return copy;
}

// Compares raw bytes from offset 2 of the records, so it depends on the field order and packing of
// NelAsyncTaskData. A strict match takes six bytes, or four where the pair mask is left out; a
// loose match takes only the first two. The task code must agree in both cases.
bool NelAsyncTask::Matches(const NelAsyncTaskData& req, bool loose)
{
    const NelAsyncTaskData mine = Data();
    if (req.uTaskCode != mine.uTaskCode)
        return false;
    const auto* a = reinterpret_cast<const uint8_t*>(&req);
    const auto* b = reinterpret_cast<const uint8_t*>(&mine);
    // The pair mask of a RAID 0+1 task may change; only a start names it.
    size_t compared = req.uTaskCode == NEL_ASYNC_TASK_SYNC_RAID01 && req.uAction != NEL_ASYNC_ACTION_START ? 4 : 6;
    if (std::memcmp(a + 2, b + 2, compared) == 0)
        return true;
    return loose && std::memcmp(a + 2, b + 2, 2) == 0;
}

static NelAsyncTask* FindIn(TaskList& list, const NelAsyncTaskData& req, bool loose)
{
    // The whole list is searched for a strict match before any loose one is accepted, so an exact
    // task further back wins over an earlier one that merely shares the slots.
    for (NelAsyncTask* task : list) {
        if (task->Matches(req, false))
            return task;
    }
    if (loose) {
        for (NelAsyncTask* task : list)
            if (task->Matches(req, true))
                return task;
    }
    return nullptr;
}

// The capacity is kept after the first successful read. Zero means not known yet, so a failed read
// is tried again on the next call.
uint64_t NelAsyncTask::GetSize()
{
    if (m_nSize != 0)
        return m_nSize;
    if (m_taskdata.uTaskCode == NEL_ASYNC_TASK_REPLACE) {
        NelDeviceInfo info{};
        if (qx_get_device_info(m_taskdata.uObject1, &info) == 0)
            m_nSize = info.dw64Capacity;
    } else {
        NelArrayInfo info{};
        if (qx_get_array_info(m_taskdata.uObject1, &info) == 0)
            m_nSize = info.dw64Capacity;
    }
    return m_nSize;
}

std::vector<std::string> NelAsyncTask::GetMemberDisks(const NelAsyncTaskData& req)
{
    std::vector<std::string> disks;
    // A failed read restarts the whole collection, so disks from two attempts never mix. There are
    // up to ten attempts with 50 ms after each failure, about half a second in all, and then the
    // result is empty. The request paths call this with nelTaskLock held, so other requests wait
    // that long too.
    for (int attempt = 0; attempt < 10; ++attempt) {
        disks.clear();
        bool failed = false;
        if (req.uTaskCode == NEL_ASYNC_TASK_REPLACE) {
            NelDeviceInfo source{}, target{};
            bool haveSource = qx_get_device_info(req.uObject1, &source) == 0;
            bool haveTarget = qx_get_device_info(req.uObject2, &target) == 0;
            if (haveSource)
                disks.push_back(DiskIdentity(source));
            if (haveTarget)
                disks.push_back(DiskIdentity(target));
            // A replacement can involve a disk that no longer answers, so one readable disk of the
            // two is enough. For an array, one unreadable member fails the attempt.
            failed = !haveSource && !haveTarget;
        } else {
            NelArrayInfo array{};
            failed = qx_get_array_info(req.uObject1, &array) != 0;
            for (int i = 0; !failed && i < array.byMemberCount; ++i) {
                NelVdInfo vd{};
                NelDeviceInfo disk{};
                failed = qx_get_vd_info_by_array_pos(req.uObject1, MemberPosition(array, i), &vd) != 0 ||
                         qx_get_device_info(int(vd.dwDiskSlot), &disk) != 0;
                if (!failed)
                    disks.push_back(DiskIdentity(disk));
            }
        }
        if (!failed)
            return disks;
        disks.clear();
        Sleep(50);
    }
    return disks;
}

bool NelAsyncTask::CanStart(NelAsyncTaskData* req)
{
    // Any entry in the running list blocks a start, even one whose thread has already ended. Start
    // therefore calls Refresh first, to move such entries out. The refusal code goes into the
    // record passed in.
    if (!nelRunningTasks.empty()) {
        req->dwResult = NEL_TASK_OVERLOAD;
        return false;
    }
    for (const std::string& disk : GetMemberDisks(*req)) {
        if (nelBusyDisks.count(disk)) {
            req->dwResult = NEL_TASK_DISKBUSY;
            return false;
        }
    }
    return true;
}

// An object that can't be read counts as changed, as does an unknown task code. For RAID 0+1 only
// wMagic1 is compared, because wMagic2 holds the pair mask there.
bool NelAsyncTask::ObjectChanged(const NelAsyncTaskData& rec)
{
    switch (rec.uTaskCode) {
    case NEL_ASYNC_TASK_SYNC_RAID1:
    case NEL_ASYNC_TASK_SYNC_RAID01:
    case NEL_ASYNC_TASK_SYNC_RAID5:
    case NEL_ASYNC_TASK_MIGRATION: {
        NelArrayInfo info{};
        return qx_get_array_info(rec.uObject1, &info) != 0 || info.wMagic != rec.wMagic1;
    }
    case NEL_ASYNC_TASK_REPLACE: {
        NelDeviceInfo source{}, target{};
        return qx_get_device_info(rec.uObject1, &source) != 0 || source.wMagic != rec.wMagic1 ||
               qx_get_device_info(rec.uObject2, &target) != 0 || target.wMagic != rec.wMagic2;
    }
    default: return true;
    }
}

void NelAsyncTask::Refresh()
{
    if (nelTaskStopping) {
        nelRunningTasks.clear();
        nelWaitingTasks.clear();
        nelDoneTasks.clear();
        return;
    }
    if (nelRunningTasks.empty())
        return;
    // Deletes the tasks that shouldGo selects, except those with waiters: a request still holds a
    // pointer to them outside the lock. Such a task stays in the list and is looked at again by a
    // later pass.
    auto prune = [](TaskList& list, auto shouldGo) {
        for (auto it = list.begin(); it != list.end();) {
            NelAsyncTask* task = *it;
            if (task->m_nWaiters == 0 && shouldGo(task)) {
                it = list.erase(it);
                delete task;
            } else {
                ++it;
            }
        }
    };
    auto ended = [](NelAsyncTask* task) { return !task->IsRunning(); };
    // With no client logged in nobody will ask for a result, so done tasks go at once and ended
    // ones are freed without passing through the done list.
    if (nelTaskClientCount <= 0) {
        prune(nelDoneTasks, [](NelAsyncTask*) { return true; });
        prune(nelRunningTasks, ended);
    } else {
        // A completed task has a running stop watch and goes by age, at 5000 or more. A stopped or
        // broken one has no age and goes only when its array or disks no longer match the record.
        auto stale = [](NelAsyncTask* task) {
            task->m_taskMutex.lock();
            uint32_t elapsed = task->m_stopWatch.GetElapsed();
            NelAsyncTaskData rec = task->m_taskdata;
            task->m_taskMutex.unlock();
            if (elapsed != NelStopWatch::kStopped)
                return elapsed >= 5000;
            return ObjectChanged(rec);
        };
        prune(nelDoneTasks, stale);
        prune(nelWaitingTasks, stale);
        // Comes after the pruning, so a task that has just ended spends at least this pass in the
        // done list, where a query can still find it.
        for (auto it = nelRunningTasks.begin(); it != nelRunningTasks.end();) {
            if (!(*it)->IsRunning()) {
                nelDoneTasks.push_back(*it);
                it = nelRunningTasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Rebuilt from scratch with freshly read members. Each task's own list is renewed with it, so
    // that ReleaseDisks later erases exactly the strings entered here.
    nelBusyDisks.clear();
    for (NelAsyncTask* task : nelRunningTasks) {
        NelAsyncTaskData rec = task->Data();
        // A finished task can still be in the running list while its thread winds down. Adding its
        // disks again after ReleaseDisks would leave them marked busy.
        if (rec.uStatus == NEL_ASYNC_TASK_STATUS_COMPLETE || rec.uStatus == NEL_ASYNC_TASK_STATUS_BREAK)
            continue;
        task->m_memberDisks = GetMemberDisks(rec);
        nelBusyDisks.insert(task->m_memberDisks.begin(), task->m_memberDisks.end());
    }
}

// ---- requests ----

bool NelAsyncTask::Command(NelAsyncTaskData* req)
{
    NEL_ASSERT(req != nullptr);
    switch (req->uAction) {
    case NEL_ASYNC_ACTION_START: return Start(req);
    case NEL_ASYNC_ACTION_STOP: return Stop(req);
    case NEL_ASYNC_ACTION_QUERY: return Query(req);
    default: return false;
    }
}

bool NelAsyncTask::Start(NelAsyncTaskData* req)
{
    NEL_ASSERT(req != nullptr);
    req->uStatus = NEL_ASYNC_TASK_STATUS_NONE;
    if (!TakeTaskLock(req, false))
        return false;
    Refresh();
    if (nelTaskStopping) {
        nelTaskLock.unlock();
        req->dwResult = NEL_TASK_START_FAILED;
        return false;
    }
    NelAsyncTask* task = FindIn(nelRunningTasks, *req, false);
    // The thread has ended since the first Refresh. The second one moves the task to the done list
    // or frees it, so the old pointer must not be used and the list is searched again.
    if (task && !task->IsRunning()) {
        Refresh();
        task = FindIn(nelRunningTasks, *req, false);
        if (task && !task->IsRunning())
            task = nullptr;
    }
    if (task) {
        req->uStatus = NEL_ASYNC_TASK_STATUS_RUNNING;
    } else if ((task = FindIn(nelWaitingTasks, *req, false))) {
        req->uStatus = NEL_ASYNC_TASK_STATUS_STOP;
    } else if ((task = FindIn(nelDoneTasks, *req, false))) {
        req->uStatus = NEL_ASYNC_TASK_STATUS_COMPLETE;
    }
    // Starting a task that already runs is a success and changes nothing. A waiting or done task
    // goes on to be restarted, with its earlier state left in the request's status.
    if (req->uStatus == NEL_ASYNC_TASK_STATUS_RUNNING) {
        req->dwResult = 0;
        nelTaskLock.unlock();
        return true;
    }
    if (!CanStart(req)) {
        // A refused service request puts its known task at the front of the waiting list, ahead of
        // the others. The task may come from either list, hence both unlinks. A refused client
        // request leaves the lists as they are.
        if (req->uOwner == NEL_ASYNC_OWNER_SERVICE && task) {
            Unlink(nelWaitingTasks, task);
            Unlink(nelDoneTasks, task);
            nelWaitingTasks.push_front(task);
        }
        nelTaskLock.unlock();
        return false;
    }
    if (!task) {
        task = new (std::nothrow) NelAsyncTask(req, nullptr);
        if (!task) {
            nelTaskLock.unlock();
            req->dwResult = NEL_TASK_START_FAILED;
            return false;
        }
    } else {
        Unlink(nelWaitingTasks, task);
        Unlink(nelDoneTasks, task);
    }
    // The record must be ready before the thread starts: Run copies it first, and only a task with
    // status START signals its first successful step.
    task->m_taskMutex.lock();
    task->m_taskdata.uStatus = NEL_ASYNC_TASK_STATUS_START;
    task->m_taskdata.uAction = NEL_ASYNC_ACTION_START;
    // A task taken back over by a client belongs to the client from now on.
    if (req->uOwner == NEL_ASYNC_OWNER_CLIENT)
        task->m_taskdata.uOwner = NEL_ASYNC_OWNER_CLIENT;
    if (req->uTaskCode == NEL_ASYNC_TASK_SYNC_RAID01 && req->wMagic2 != 0)
        task->m_taskdata.wMagic2 = req->wMagic2;
    task->m_bFinished = 0;
    task->m_taskMutex.unlock();
    if (!task->NelThread::Start()) {
        req->uStatus = NEL_ASYNC_TASK_STATUS_NONE;
        req->dwResult = NEL_TASK_START_FAILED;
        // The task is new or was unlinked above, so no list still points to it.
        delete task;
        nelTaskLock.unlock();
        return false;
    }
    nelRunningTasks.push_back(task);
    // Filled in while nelTaskLock is still held. Even if the new thread finishes at once, it has
    // to wait for this lock before ReleaseDisks, so it can't release disks that are yet to be
    // entered.
    task->m_memberDisks = GetMemberDisks(task->Data());
    nelBusyDisks.insert(task->m_memberDisks.begin(), task->m_memberDisks.end());
    // Must be raised before the lock is released, since the wait below uses the task without it.
    ++task->m_nWaiters;
    nelTaskLock.unlock();

    // Running out of time doesn't cancel the task; it stays in the running list and goes on. A
    // break doesn't set the event either, so the wait then lasts its full length. With quick
    // failures and the default pause a task breaks after about three seconds: a service's wait of
    // 5000 can report that, a client's 1000 gives the general start failure.
    bool started = task->m_evStarted.Wait(req->uOwner == NEL_ASYNC_OWNER_SERVICE ? 5000 : 1000);
    if (!started)
        req->dwResult = task->Data().uStatus == NEL_ASYNC_TASK_STATUS_BREAK ? NEL_TASK_BROKEN : NEL_TASK_START_FAILED;
    nelTaskLock.lock();
    --task->m_nWaiters;
    nelTaskLock.unlock();
    return started;
}

bool NelAsyncTask::Stop(NelAsyncTaskData* req)
{
    NEL_ASSERT(req != nullptr);
    if (!TakeTaskLock(req, true))
        return false;
    if (nelTaskStopping) {
        nelTaskLock.unlock();
        req->dwResult = NEL_TASK_STOP_FAILED;
        return false;
    }
    // Strict match, so a request with outdated ids can't stop another task in the same slots. A
    // task that is already waiting counts as stopped and gives success; one that is only in the
    // done list gives a failure.
    NelAsyncTask* task = FindIn(nelRunningTasks, *req, false);
    if (!task) {
        bool waiting = FindIn(nelWaitingTasks, *req, false) != nullptr;
        req->uStatus = waiting ? NEL_ASYNC_TASK_STATUS_STOP : NEL_ASYNC_TASK_STATUS_NONE;
        req->dwResult = waiting ? 0 : NEL_TASK_STOP_FAILED;
        nelTaskLock.unlock();
        return waiting;
    }
    ++task->m_nWaiters;
    nelTaskLock.unlock();

    // Called without nelTaskLock because Run needs that lock on its way out; holding it here would
    // leave both threads waiting for each other.
    task->NelThread::Stop();

    task->m_taskMutex.lock();
    // A task that completed or broke before the stop took effect keeps
    // that state: the client learns the truth, not "stopped".
    const uint8_t state = task->m_taskdata.uStatus;
    const bool over = state == NEL_ASYNC_TASK_STATUS_COMPLETE || state == NEL_ASYNC_TASK_STATUS_BREAK;
    if (!over) {
        task->m_taskdata.uStatus = NEL_ASYNC_TASK_STATUS_STOP;
        // A stopped service task passes to the client, so when it is started again Run treats and
        // logs it as a client's task.
        if (task->m_taskdata.uOwner == NEL_ASYNC_OWNER_SERVICE)
            task->m_taskdata.uOwner = NEL_ASYNC_OWNER_CLIENT;
        task->PostProgress();
    }
    req->uStatus = task->m_taskdata.uStatus;
    req->uPercent = task->m_taskdata.uPercent;
    // This is the last library result. A task that completed before the stop reports its
    // completion code here, so Stop returns false while the status says COMPLETE.
    req->dwResult = task->m_taskdata.dwResult;
    task->m_taskMutex.unlock();

    nelTaskLock.lock();
    // StopAll may have taken the task off the running list in the meantime and will delete it.
    // Queuing it only if Unlink found it prevents a second owner. A completed or broken task stays
    // for Refresh to move.
    if (!over && Unlink(nelRunningTasks, task))
        nelWaitingTasks.push_back(task);
    --task->m_nWaiters;
    nelTaskLock.unlock();
    return req->dwResult == 0;
}

bool NelAsyncTask::Query(NelAsyncTaskData* req)
{
    NEL_ASSERT(req != nullptr);
    // The pause comes before the lock is taken, so frequent polling doesn't keep other requests
    // out.
    Sleep(10);
    if (!TakeTaskLock(req, true))
        return false;
    if (nelTaskStopping) {
        nelTaskLock.unlock();
        req->dwResult = NEL_TASK_NONEXIST;
        return false;
    }
    // Loose matching lets a client that still holds older ids find its task after RefreshIds has
    // changed them.
    NelAsyncTask* task = FindIn(nelRunningTasks, *req, true);
    if (!task)
        task = FindIn(nelWaitingTasks, *req, true);
    if (!task)
        task = FindIn(nelDoneTasks, *req, true);
    if (!task) {
        req->uStatus = NEL_ASYNC_TASK_STATUS_NONE;
        req->dwResult = NEL_TASK_NONEXIST;
        nelTaskLock.unlock();
        return false;
    }
    NelAsyncTaskData rec = task->Data();
    req->uPercent = rec.uPercent;
    req->uStatus = rec.uStatus;
    // Translates the task's state into a manager code, so the raw library result isn't passed on.
    // A task running at 40 percent gives 0. A broken or stopped task still returns true, because
    // the query itself succeeded.
    if (rec.uPercent == 100 && rec.uStatus == NEL_ASYNC_TASK_STATUS_COMPLETE)
        req->dwResult = NEL_TASK_COMPLETE;
    else if (rec.uStatus == NEL_ASYNC_TASK_STATUS_BREAK)
        req->dwResult = NEL_TASK_BROKEN;
    else if (rec.uStatus == NEL_ASYNC_TASK_STATUS_STOP)
        req->dwResult = NEL_TASK_STOPPED;
    else
        req->dwResult = 0;
    nelTaskLock.unlock();
    return true;
}

// The caller provides room for maxRecords records. Tasks beyond that are left out without an
// error, and done tasks aren't listed. The count is returned in one byte, so maxRecords has to
// stay within 255.
uint8_t NelAsyncTask::QueryAll(NelAsyncTaskData* req, NelAsyncTaskData* out, uint32_t maxRecords)
{
    NEL_ASSERT((req != nullptr) && (req->uTaskCode == NEL_ASYNC_TASK_QUERY_ALL));
    if (!TakeTaskLock(req, true))
        return 0;
    if (nelTaskStopping) {
        nelTaskLock.unlock();
        req->dwResult = NEL_TASK_NONEXIST;
        return 0;
    }
    uint32_t count = 0;
    for (const TaskList* list : {&nelRunningTasks, &nelWaitingTasks})
        for (NelAsyncTask* task : *list)
            if (count < maxRecords)
                out[count++] = task->Data();
    req->dwResult = 0;
    nelTaskLock.unlock();
    return uint8_t(count);
}

void NelAsyncTask::StopAll()
{
    nelTaskLock.lock();
    // Set before the first task is taken off, so no new task can be started while the loop
    // releases the lock.
    nelTaskStopping = true;
    while (!nelRunningTasks.empty()) {
        NelAsyncTask* task = nelRunningTasks.front();
        // Taken off the list before the lock is released, so no later request can find it. Only
        // requests that already counted themselves as waiters still use it, and the inner loop
        // lets them finish before the deletion.
        nelRunningTasks.pop_front();
        nelTaskLock.unlock();
        task->NelThread::Stop();
        nelTaskLock.lock();
        while (task->m_nWaiters != 0) {
            nelTaskLock.unlock();
            Sleep(10);
            nelTaskLock.lock();
        }
        delete task;
    }
    nelTaskLock.unlock();
    FreeAll();
}

// Deletes while holding nelTaskLock and without looking at waiter counts, so it needs every task
// thread to have ended: a thread still in Run would need this lock to finish.
void NelAsyncTask::FreeAll()
{
    nelTaskLock.lock();
    for (TaskList* list : {&nelRunningTasks, &nelWaitingTasks, &nelDoneTasks}) {
        for (NelAsyncTask* task : *list)
            delete task;
        list->clear();
    }
    nelBusyDisks.clear();
    nelTaskLock.unlock();
}

void NelAsyncTask::SetClientCount(int32_t count)
{
    nelTaskLock.lock();
    // True only for a step from below one to exactly one: 0 to 1 drops the waiting tasks, while a
    // logout from 2 to 1 keeps them.
    const bool firstLogin = count == 1 && nelTaskClientCount < 1;
    nelTaskClientCount = count;
    if (firstLogin) {
        // The service's queued tasks and the stopped ones are dropped: the
        // client decides from now on.
        for (auto it = nelWaitingTasks.begin(); it != nelWaitingTasks.end();) {
            if ((*it)->m_nWaiters == 0) {
                delete *it;
                it = nelWaitingTasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    nelTaskLock.unlock();
}

NelMutex& NelAsyncTask::TaskLock() { return nelTaskLock; }
bool NelAsyncTask::HasWaitingTasks() { return !nelWaitingTasks.empty(); }
bool NelAsyncTask::HasRunningTasks() { return !nelRunningTasks.empty(); }
bool NelAsyncTask::MayStart() { return nelTaskMayStart; }

// Reads and clears the flag in one go, so one ended task prompts one attempt. The caller holds
// nelTaskLock.
bool NelAsyncTask::TakeMayStart()
{
    bool was = nelTaskMayStart;
    nelTaskMayStart = false;
    return was;
}

NelAsyncTask* NelAsyncTask::FirstStartable()
{
    for (NelAsyncTask* task : nelWaitingTasks) {
        task->m_taskMutex.lock();
        // CanStart writes a refusal code into the task's own record, which is why the task mutex
        // is held around it.
        bool allowed = CanStart(&task->m_taskdata);
        task->m_taskMutex.unlock();
        if (allowed)
            return task;
    }
    // None of the waiting tasks can start now. Clearing the flag keeps them from being tried again
    // until another task ends and sets it.
    if (!nelWaitingTasks.empty())
        nelTaskMayStart = false;
    return nullptr;
}

// The list takes ownership of the given tasks. Old ones that a request still uses are kept and
// stay ahead of the new ones.
void NelAsyncTask::ReplaceWaiting(std::vector<NelAsyncTask*> tasks)
{
    for (auto it = nelWaitingTasks.begin(); it != nelWaitingTasks.end();) {
        if ((*it)->m_nWaiters == 0) {
            delete *it;
            it = nelWaitingTasks.erase(it);
        } else {
            ++it;
        }
    }
    nelWaitingTasks.insert(nelWaitingTasks.end(), tasks.begin(), tasks.end());
}

void NelAsyncTask::SetRetryPauseForTesting(int milliseconds) { nelRetryPauseMs = milliseconds; }
void NelAsyncTask::ResetProbeForTesting() { nelRaid01Probed = false; }

// ---- the task thread ----

void NelAsyncTask::PostProgress()
{
    uint8_t data[20];
    const uint32_t kind = NEL_SMR_SIGNAL_PROGRESS;
    std::memcpy(data, &kind, 4);
    std::memcpy(data + 4, &m_taskdata, sizeof m_taskdata);
    NelPostSignal(Nel_Signal_SMR, data, sizeof data);
}

int NelAsyncTask::CallRaid01(NelAsyncTaskData& d, bool stop, uint16_t* progress)
{
    uint16_t pairs[4] = {0, 0, 0, 0};
    uint16_t* out = stop ? nullptr : pairs;
    const int array = d.uObject1, magic = d.wMagic1;
    const int done = int(NEL_SYNC_FINISHED);
    int rc = -1;
    // The exchange lets only one call ever probe, even if no mask is accepted. A stop is tested
    // first so that it doesn't use up the probe. The mask found goes into the caller's copy, and
    // Run writes it back to the record.
    if (!stop && !nelRaid01Probed.exchange(true)) {
        // The first RAID 0+1 task of the service's life finds out which
        // pair mask the library accepts.
        d.wMagic2 = 0;
        for (int mask : {3, 2, 1}) {
            rc = qx_sync_RAID01_MIRELII(array, magic, nullptr, out, mask);
            if (rc == 0 || rc == done) {
                d.wMagic2 = uint16_t(mask);
                break;
            }
        }
    } else {
        // A record without a mask names both pairs.
        rc = qx_sync_RAID01_MIRELII(array, magic, nullptr, out, d.wMagic2 ? d.wMagic2 : 3);
    }
    if (rc == 0) {
        // The slowest named pair sets the progress, and 255 lies above any percentage, so the
        // first pair replaces it. Mask 3 with pairs at 40 and 55 gives 40; mask 2 looks at the
        // second pair alone.
        uint16_t least = 255;
        for (int i = 0; i < 4; ++i)
            if (d.wMagic2 & (1u << i))
                least = std::min(least, pairs[i]);
        *progress = least;
    } else if (rc == done) {
        *progress = 100;
    }
    return rc;
}

// Performs one step of the operation. A null progress pointer is how the library is told to stop,
// so the stop goes through the same function as the work.
int NelAsyncTask::CallLibrary(NelAsyncTaskData& d, bool stop, uint16_t* progress)
{
    uint16_t* out = stop ? nullptr : progress;
    switch (d.uTaskCode) {
    case NEL_ASYNC_TASK_SYNC_RAID1: return qx_sync_mirror_MIRELII(d.uObject1, d.wMagic1, nullptr, out);
    case NEL_ASYNC_TASK_SYNC_RAID5: return qx_sync_raid5_MIRELII(d.uObject1, d.wMagic1, nullptr, out);
    case NEL_ASYNC_TASK_MIGRATION: return qx_migration_raid_MIRELII(d.uObject1, d.wMagic1, nullptr, out);
    case NEL_ASYNC_TASK_REPLACE: return qx_replace_pd_MIRELII(d.uObject1, d.wMagic1, d.uObject2, d.wMagic2, out);
    case NEL_ASYNC_TASK_SYNC_RAID01: return CallRaid01(d, stop, progress);
    default: return -1;
    }
}

// Call with m_taskMutex held. An id that can't be read keeps its old value. For RAID 0+1, wMagic2
// is left alone because it holds the pair mask. Requests with the old ids no longer match strictly
// afterwards.
void NelAsyncTask::RefreshIds()
{
    uint16_t magic = 0;
    if (m_taskdata.uTaskCode == NEL_ASYNC_TASK_REPLACE) {
        if (qx_get_PD_magicNum(m_taskdata.uObject1, &magic) == 0)
            m_taskdata.wMagic1 = magic;
        if (qx_get_PD_magicNum(m_taskdata.uObject2, &magic) == 0)
            m_taskdata.wMagic2 = magic;
    } else if (qx_get_Array_magicNum(m_taskdata.uObject1, &magic) == 0) {
        m_taskdata.wMagic1 = magic;
    }
}

// Call with nelTaskLock held. It uses the identities saved with the task and doesn't ask the
// library again, so what was entered is what gets erased.
void NelAsyncTask::ReleaseDisks()
{
    for (const std::string& disk : m_memberDisks)
        nelBusyDisks.erase(disk);
    m_memberDisks.clear();
}

void NelAsyncTask::Run()
{
    m_taskMutex.lock();
    // The owner is taken from this copy for the whole run, so a change of owner by Stop doesn't
    // alter how this run is logged.
    const NelAsyncTaskData start = m_taskdata;
    m_taskMutex.unlock();
    std::string text = start.uOwner == NEL_ASYNC_OWNER_SERVICE ? "Server start a new " : "The ";
    switch (start.uTaskCode) {
    case NEL_ASYNC_TASK_SYNC_RAID1:
    case NEL_ASYNC_TASK_SYNC_RAID01:
    case NEL_ASYNC_TASK_SYNC_RAID5: text += "synchronization"; break;
    case NEL_ASYNC_TASK_MIGRATION: text += "migration"; break;
    case NEL_ASYNC_TASK_REPLACE: text += "replace"; break;
    default:
        m_taskMutex.lock();
        m_taskdata.dwResult = NEL_TASK_UNKNOWN;
        m_taskMutex.unlock();
        return;
    }
    const bool serviceTask = start.uOwner == NEL_ASYNC_OWNER_SERVICE;
    if (serviceTask && m_pLog)
        m_pLog->Add(NEL_LOG_INFO, text);

    const uint32_t completion = CompletionCode(start.uTaskCode);
    m_taskMutex.lock();
    m_stopWatch.Stop();
    m_taskMutex.unlock();
    // Begins with the percent in the record, so a call that writes no progress leaves the earlier
    // value standing.
    uint16_t progress = start.uPercent;
    int errors = 0;
    bool stopRequested = false;
    bool completed = false;
    for (;;) {
        // Once set, the request stays set, so the next call tells the library to stop before the
        // loop is left.
        stopRequested = stopRequested || IsStopRequested();
        // The library call runs without the task mutex, so that queries
        // are answered while a step is under way.
        NelAsyncTaskData call = Data();
        int rc = CallLibrary(call, stopRequested, &progress);
        // Having no migration under way is taken as having finished, so the step counts as
        // complete at 100 percent.
        if (rc == int(NEL_ERR_NO_MIGRATION)) {
            rc = int(completion);
            progress = 100;
        }
        m_taskMutex.lock();
        if (call.uTaskCode == NEL_ASYNC_TASK_SYNC_RAID01)
            m_taskdata.wMagic2 = call.wMagic2;  // the mask the probe found
        m_taskdata.dwResult = uint32_t(rc);
        m_taskdata.uPercent = progress;
        // The library has now been told to stop. The loop ends whatever it answered, and the
        // answer stays in dwResult for Stop to report.
        if (stopRequested) {
            m_taskMutex.unlock();
            break;
        }
        // A busy library isn't a failure: the step is repeated without a pause and without
        // touching the error count.
        if (rc == NEL_ERR_LOCK_TIMEOUT) {
            m_taskMutex.unlock();
            std::this_thread::yield();
            continue;
        }
        // The ids in the record are out of date. They are read again under the mutex, and the next
        // pass copies the new ones.
        if (rc == NEL_ERR_MAGIC) {
            RefreshIds();
            m_taskMutex.unlock();
            continue;
        }
        if (rc != 0 && uint32_t(rc) != completion) {
            m_taskMutex.unlock();
            // Three failures in a row are retried after a pause and the fourth ends the task. A
            // successful step sets the count back to 0, so scattered failures don't add up.
            if (errors > 2)
                break;
            ++errors;
            if (WaitForStopRequest(nelRetryPauseMs))
                stopRequested = true;
            continue;
        }
        // Happens once per start. The signal goes out before the status changes, so its record
        // still says START; the event then releases the Start call that is waiting.
        if (m_taskdata.uStatus == NEL_ASYNC_TASK_STATUS_START) {
            PostProgress();
            m_taskdata.uStatus = NEL_ASYNC_TASK_STATUS_RUNNING;
            m_evStarted.Set();
        }
        m_taskMutex.unlock();
        errors = 0;
        if (uint32_t(rc) == completion) {
            completed = true;
            break;
        }
        std::this_thread::yield();
    }

    bool broke = false;
    m_taskMutex.lock();
    if (completed) {
        m_bFinished = 1;
        m_taskdata.uStatus = NEL_ASYNC_TASK_STATUS_COMPLETE;
        m_taskdata.uPercent = 100;
        PostProgress();
        if (serviceTask && m_pLog)
            m_pLog->Add(NEL_LOG_INFO, text + ", and now it's completed");
        else if (!serviceTask && NelGetEventLog())
            NelGetEventLog()->Add(NEL_LOG_INFO, text + " started before now is completed");
        // From here on the stop watch gives the task an age, which Refresh uses to drop it from
        // the done list.
        m_stopWatch.Reset();
    } else if (!stopRequested) {
        m_taskdata.uStatus = NEL_ASYNC_TASK_STATUS_BREAK;
        PostProgress();
        broke = true;
    }
    m_taskMutex.unlock();

    // Taken only after the task mutex has been released: the lock order puts nelTaskLock first,
    // and the reverse could deadlock with a request.
    nelTaskLock.lock();
    ReleaseDisks();
    if (!nelWaitingTasks.empty())
        nelTaskMayStart = true;
    nelTaskLock.unlock();
    if (broke && serviceTask && m_pLog)
        m_pLog->Add(NEL_LOG_WARNING, text + ", but it breaks");
    // Keeps the thread alive for up to 500 ms more, or until a stop is requested. The result is
    // already recorded and the disks are released by then.
    WaitForStopRequest(500);
}
