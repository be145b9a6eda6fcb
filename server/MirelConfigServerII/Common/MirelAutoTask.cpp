// Automatic background tasks: the scheduler behind the watchdog's "SMRTimer".
#include "MirelAsyncTask.h"
#include "MirelDebug.h"
#include "MirelSignalParser.h"
#include "MirelWatchDog.h"
#include "NelClient.h"
#include "NelConfig.h"
#include "NelRaidApi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The library lists at most one replacement and, per array slot, one
// migration and one synchronisation: the list has room for all of them.
constexpr int kPendingEntries = 1 + 2 * 64;

// Member-state bits of a virtual device (its record's member state): the
// member must be copied from its partner; its disk failed or is gone.
constexpr uint16_t kVdOutOfDate = 1u << 1;
constexpr uint16_t kVdDiskFailed = 1u << 3;

// The RAID 0+1 pairs that need a synchronisation: both members present on
// working disks, exactly one of them out of date. Pair i is made of the
// members at positions i and i + 8. The pending-work entry carries the
// array's health value where its pair mask would go, so the mask is read
// from the members themselves.
uint16_t Raid01PairMask(int array)
{
    uint16_t mask = 0;
    for (int pair = 0; pair < 2; ++pair) {
        NelVdInfo a{}, b{};
        if (qx_get_vd_info_by_array_pos(array, pair, &a) != 0 || qx_get_vd_info_by_array_pos(array, pair + 8, &b) != 0)
            continue;
        if ((a.wMemberState | b.wMemberState) & kVdDiskFailed)
            continue;
        if (bool(a.wMemberState & kVdOutOfDate) != bool(b.wMemberState & kVdOutOfDate))
            mask = uint16_t(mask | (1u << pair));
    }
    return mask;
}

std::vector<NelAsyncTaskData> ReadPendingWork(bool* ok)
{
    std::vector<NelAsyncTaskData> records;
    auto list = std::unique_ptr<NelSmrHandle[]>(new (std::nothrow) NelSmrHandle[kPendingEntries]);
    *ok = false;
    if (!list)
        return records;
    std::memset(list.get(), 0, sizeof(NelSmrHandle) * kPendingEntries);
    if (qx_get_SMR_Handles(list.get()) != 0)
        return records;
    *ok = true;
    const int count = std::min<int>(list[0].byCount, kPendingEntries);
    for (int i = 0; i < count; ++i) {
        const NelSmrHandle& entry = list[i];
        if (entry.byKind < NEL_ASYNC_TASK_SYNC_RAID1 || entry.byKind > NEL_ASYNC_TASK_REPLACE)
            continue;
        NelAsyncTaskData rec{};
        rec.uTaskCode = entry.byKind;
        rec.uAction = NEL_ASYNC_ACTION_START;
        rec.uStatus = NEL_ASYNC_TASK_STATUS_STOP;
        rec.uOwner = NEL_ASYNC_OWNER_SERVICE;
        rec.uObject1 = uint8_t(entry.nIndex);
        rec.wMagic1 = entry.wMagic;
        if (entry.byKind == NEL_ASYNC_TASK_REPLACE) {
            rec.uObject2 = uint8_t(entry.nSecond);
            rec.wMagic2 = entry.wSecondMagic;
        } else if (entry.byKind == NEL_ASYNC_TASK_SYNC_RAID01) {
            rec.wMagic2 = Raid01PairMask(entry.nIndex);
        }
        records.push_back(rec);
    }
    return records;
}

int Rank(uint8_t taskCode)
{
    switch (taskCode) {
    case NEL_ASYNC_TASK_REPLACE: return 1;
    case NEL_ASYNC_TASK_MIGRATION: return 3;
    default: return 2;
    }
}

}  // namespace

NelSMRTimerCb::NelSMRTimerCb(NelClientHash* hash, NelLog* log) : m_pClientHash(hash), m_pLog(log)
{
    RequestScan();
}

std::vector<NelAsyncTaskData> NelSMRTimerCb::PendingWorkForTesting()
{
    bool ok = false;
    return ReadPendingWork(&ok);
}

bool NelSMRTimerCb::RequestScan()
{
    m_mutex.lock();
    bool taken = !m_bBusy;
    if (m_bBusy) {
        ++m_nExtraRequests;
    } else {
        m_bScanDue = 1;
        m_bBusy = 1;
    }
    m_mutex.unlock();
    return taken;
}

bool NelSMRTimerCb::IsReady()
{
    if (!m_pClientHash->ReadLock(__FILE__, __LINE__))
        return false;
    m_mutex.lock();
    bool ready = false;
    if (m_pClientHash->GetCurClientNum() > 0 || !NEL_CFG_AUTO_SMR.load()) {
        // Nothing is proposed while somebody is logged in; the last logout
        // asks for a new scan.
        m_bScanDue = 0;
        m_bBusy = 0;
    } else if (m_bScanDue) {
        ready = true;
    } else if (m_nExtraRequests) {
        m_nExtraRequests = 0;
        m_bScanDue = 1;
        m_bBusy = 1;
        ready = true;
    } else {
        NelAsyncTask::TaskLock().lock();
        ready = NelAsyncTask::HasWaitingTasks() && NelAsyncTask::MayStart();
        NelAsyncTask::TaskLock().unlock();
    }
    m_mutex.unlock();
    m_pClientHash->ReadUnlock(__FILE__, __LINE__);
    return ready;
}

void NelSMRTimerCb::OnTimer()
{
    m_mutex.lock();
    const bool scan = m_bScanDue != 0;
    m_mutex.unlock();
    std::vector<NelAsyncTaskData> records;
    if (scan) {
        bool ok = false;
        records = ReadPendingWork(&ok);
        if (!ok || records.empty()) {
            m_mutex.lock();
            m_bScanDue = 0;
            m_bBusy = 0;
            m_mutex.unlock();
            return;
        }
    }

    NelMutex& taskLock = NelAsyncTask::TaskLock();
    taskLock.lock();
    NelAsyncTask::Refresh();
    if (scan) {
        std::vector<NelAsyncTask*> tasks;
        for (const NelAsyncTaskData& rec : records)
            if (auto* task = new (std::nothrow) NelAsyncTask(&rec, m_pLog))
                tasks.push_back(task);
        std::stable_sort(tasks.begin(), tasks.end(), [](NelAsyncTask* a, NelAsyncTask* b) {
            const int ra = Rank(a->Data().uTaskCode), rb = Rank(b->Data().uTaskCode);
            return ra != rb ? ra < rb : a->GetSize() < b->GetSize();
        });
        NelAsyncTask::ReplaceWaiting(std::move(tasks));
        m_mutex.lock();
        m_bScanDue = 0;
        m_mutex.unlock();
    }
    if (NelAsyncTask::HasWaitingTasks() && !NelAsyncTask::HasRunningTasks()) {
        if (NelAsyncTask* task = NelAsyncTask::FirstStartable()) {
            uint8_t data[20];
            const uint32_t kind = NEL_SMR_SIGNAL_START;
            const NelAsyncTaskData rec = task->Data();
            std::memcpy(data, &kind, 4);
            std::memcpy(data + 4, &rec, sizeof rec);
            NelPostSignal(Nel_Signal_SMR, data, sizeof data);
        }
    }
    taskLock.unlock();
    m_mutex.lock();
    m_bBusy = 0;
    m_mutex.unlock();
}
