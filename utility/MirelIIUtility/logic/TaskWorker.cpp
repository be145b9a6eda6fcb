/*
 * Runs one background task's watch on a thread of its own. Start launches Run, which calls Watch
 * and then closes the connection, unlists the window and reports the end. Watch sends 16-byte
 * records through Send, reads percentage and result out of the same buffer, and passes rises
 * through ProgressEstimate to the sink. The owner's thread talks to the worker only through atomic
 * flags, and a condition variable announces the end. TaskClock supplies time and sleep, so another
 * clock can be passed in.
 */
#include "TaskWorker.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Common.h"
#include "TextFormat.h"
#include "Trace.h"

namespace zukagui {

// ---- the kinds --------------------------------------------------------------------

namespace {

// Looked up by kind, not by index, so the order is free. The replacement has null stop keys; code
// that uses them must test for that.
constexpr TaskKindInfo kKinds[] = {
    {kTaskSyncMirror, "RAID1 Synchronization", "IDS_SyncRaid1", "IDS_SYNC_RAID_THREAD_BEGIN_FAILED",
     "IDS_IF_CANCEL_CURRENT_SYNC", "IDS_RAID_SYNC"},
    {kTaskSyncRaid01, "RAID01 Synchronization", "IDS_SyncRaid01", "IDS_SYNC_RAID_THREAD_BEGIN_FAILED",
     "IDS_IF_CANCEL_CURRENT_SYNC", "IDS_RAID_SYNC"},
    {kTaskSyncRaid5, "RAID5 Synchronization", "IDS_SyncRaid5", "IDS_SYNC_RAID_THREAD_BEGIN_FAILED",
     "IDS_IF_CANCEL_CURRENT_SYNC", "IDS_RAID_SYNC"},
    {kTaskMigrate, "RAID Migration", "IDS_RAID_MIGRATION", "IDS_MIGR_RAID_THREAD_BEGIN_FAILED",
     "IDS_IF_CANCEL_CURRENT_MIGRATION", "IDS_RAID_MIGRATION"},
    {kTaskReplace, "HDD Replacement", "IDS_HDD_REPLACEMENT", "IDS_REPLACE_THREAD_BEGIN_FAILED", nullptr, nullptr},
};

} // namespace

const TaskKindInfo* TaskKindInfoOf(std::uint8_t kind)
{
    for (const TaskKindInfo& k : kKinds)
        if (k.kind == kind)
            return &k;
    return nullptr;
}

std::string MigrationRebootQuestion(unsigned arraySlot)
{
    // The language texts become part of the format, so the array number lands in the %d between
    // the first two.
    const std::string format = ReadIniStringKey("IDS_ARRAY") + " %d " + ReadIniStringKey("IDS_MIGRATION_COMPLETE")
                               + "\n" + ReadIniStringKey("IDS_NEED_REBOOT_TO_ENABLE_EXTRA_DISK_CAPACITY") + "\n\n"
                               + ReadIniStringKey("IDS_IF_REBOOT_NOW") + "\n";
    return FillText(format, {arraySlot});
}

// ---- the task record ---------------------------------------------------------------

void BuildTaskRecord(const TaskTarget& target, std::uint8_t action, std::uint8_t record[16])
{
    // Clears the answer's bytes too (8 to 11 result, 12 and 13 percentage), so nothing from an
    // earlier reply stays in a reused buffer.
    std::memset(record, 0, 16);
    record[0] = target.kind;
    record[1] = action;
    record[2] = target.object1;
    record[3] = target.object2;
    // Low byte first: 0x1234 is stored as 0x34, 0x12.
    record[4] = static_cast<std::uint8_t>(target.magic1 & 0xFF);
    record[5] = static_cast<std::uint8_t>(target.magic1 >> 8);
    record[6] = static_cast<std::uint8_t>(target.magic2 & 0xFF);
    record[7] = static_cast<std::uint8_t>(target.magic2 >> 8);
    record[15] = 1; // asked by a client
}

std::uint32_t TaskRecordResult(const std::uint8_t record[16])
{
    // Each byte is widened to unsigned before the shift; a plain int could overflow into its sign
    // bit at 24. Bytes 0x58, 0x04, 0, 0 give 1112.
    return static_cast<std::uint32_t>(record[8]) | (static_cast<std::uint32_t>(record[9]) << 8)
           | (static_cast<std::uint32_t>(record[10]) << 16) | (static_cast<std::uint32_t>(record[11]) << 24);
}

std::uint16_t TaskRecordPercent(const std::uint8_t record[16])
{
    return static_cast<std::uint16_t>(record[12] | (record[13] << 8));
}

// ---- the estimate --------------------------------------------------------------------

bool ProgressEstimate::Add(unsigned percent, std::uint64_t now, std::uint64_t* seconds)
{
    // A reply beyond 100 % is taken as 100 %, so that the time left never
    // wraps around to a huge figure.
    if (percent > 100)
        percent = 100;
    // The first reply fixes the base even when it is 0 and so shows nothing.
    if (m_first < 0)
        m_first = static_cast<int>(percent);
    if (percent <= m_shown)
        return false;
    // The difference is unsigned, so a clock that did not advance must add nothing rather than
    // wrap around.
    if (now > m_previous)
        m_elapsed += now - m_previous;
    m_previous = now;
    // Started at 0 s, a first reply of 40 % at 5 s has no rise and uses 1: 60 * 5 / 1 = 300 s.
    // Then 50 % at 15 s gives a rise of 10 and 50 * 15 / 10 = 75 s. The shown value never falls,
    // so the difference cannot go below zero.
    std::uint64_t rise = percent - static_cast<unsigned>(m_first);
    if (rise == 0)
        rise = 1;
    *seconds = (100 - percent) * m_elapsed / rise / 10'000'000ULL;
    m_shown = percent;
    return true;
}

std::string ProgressText(unsigned percent, std::uint64_t secondsLeft)
{
    const std::string finished = ReadIniStringKey("IDS_FINISHED");
    // Minutes are cut to whole ones: 90 s shows 1 minute, while 60 s still shows as seconds.
    if (secondsLeft > 60)
        return FillText("%d%% " + finished + ", %d " + ReadIniStringKey("IDS_MINUTES_LEFT"),
                        {percent, secondsLeft / 60});
    return FillText("%d%% " + finished + ", %d " + ReadIniStringKey("IDS_SECONDS_LEFT"), {percent, secondsLeft});
}

// ---- the clock -----------------------------------------------------------------------

namespace {

class SystemClock : public TaskClock {
public:
    std::uint64_t Now() override
    {
        using namespace std::chrono;
        // Nanoseconds divided by 100 give the 100-ns unit. The steady clock is unaffected by
        // changes to the system time.
        return static_cast<std::uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()
                                          / 100);
    }
    void Sleep(int ms, const std::function<bool()>& wake) override
    {
        // In slices, so that a request to leave is seen at once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // An empty wake never ends the sleep early, so the full time is waited.
        while (!(wake && wake())) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end)
                return;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now,
                                                                                       std::chrono::milliseconds(20)));
        }
    }
};

} // namespace

TaskClock& SystemTaskClock()
{
    static SystemClock* clock = new SystemClock; // workers may outlive static destruction
    return *clock;
}

// ---- the worker ----------------------------------------------------------------------

TaskWorker::TaskWorker(TaskWorkerParams params, std::unique_ptr<AttachedSession> session,
                       std::shared_ptr<TaskWorkerSink> sink, TaskClock& clock)
    : m_params(std::move(params)), m_session(std::move(session)), m_sink(std::move(sink)), m_clock(clock)
{
    // A null session is replaced by a fresh one, so the thread can use m_session without a test.
    if (!m_session)
        m_session = std::make_unique<AttachedSession>();
}

// Asks to leave, not to stop, so closing the dialog does not itself cancel the task in the
// service. The join must come before the members go, since the thread uses them, and destroying a
// joinable std::thread would end the program.
TaskWorker::~TaskWorker()
{
    RequestExit();
    if (m_thread.joinable())
        m_thread.join();
}

bool TaskWorker::Start()
{
    // A worker runs once: a running or already ended one is not started again.
    if (m_thread.joinable() || m_ended)
        return false;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return false;
    }
    return true;
}

void TaskWorker::RequestExit() { m_exit = true; }

void TaskWorker::RequestStop() { m_stop = true; }

bool TaskWorker::WaitEnded(int ms)
{
    {
        std::unique_lock<std::mutex> lock(m_endMutex);
        // The predicate covers a thread that ended before the wait began, and spurious wake-ups. A
        // worker that was never started waits out the time and gives false.
        if (!m_endCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_ended.load(); }))
            return false;
    }
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

int TaskWorker::Send(std::uint8_t action, std::uint8_t record[16])
{
    // Built anew for each request, because the buffer holds the previous reply.
    BuildTaskRecord(m_params.target, action, record);
    return m_session->SyncMigReplace(record);
}

void TaskWorker::Run()
{
    const TaskEnd end = Watch();
    // The connection is closed before the end is reported, as the sink's contract promises.
    m_session->Disconnect();
    // Unlisted before the end is reported, so that the next request for
    // this task opens a new window.
    if (m_params.windows && m_params.window)
        m_params.windows->Remove(m_params.window);
    if (m_sink)
        m_sink->Ended(end);
    // Set last and under the mutex: a waiter cannot miss the notification, and whoever sees
    // m_ended knows that the sink has already been told.
    std::lock_guard<std::mutex> lock(m_endMutex);
    m_ended = true;
    m_endCv.notify_all();
}

TaskEnd TaskWorker::Watch()
{
    // The estimate starts before connecting, so connection time counts as elapsed time.
    ProgressEstimate estimate(m_clock.Now());
    int rc = m_session->ConnectServer(m_params.host, kCommandPort);
    if (rc == 0)
        rc = m_session->Attach(m_params.sessionId);
    if (rc != 0)
        return {TaskOutcome::Error, rc};

    std::uint8_t record[16];
    if (m_params.startTask) {
        rc = Send(kTaskActionStart, record);
        // A task that already exists is no failure; the worker goes on to watch it.
        if (rc != 0 && rc != kTaskExists)
            return {TaskOutcome::Error, rc};
    }

    // Lets a request cut the polling sleep short. A stop request counts only when the dialog
    // watches for it.
    const auto wake = [this] { return m_exit.load() || (m_params.watchStop && m_stop.load()); };
    while (true) {
        // Tested before the stop request: with both set, the worker leaves without sending a stop.
        if (m_exit) {
            // The empty wake makes this pause run in full; the one above would end it at once, as
            // the flag is already set.
            m_clock.Sleep(m_params.settleMs, {});
            return {TaskOutcome::Left, 0};
        }
        if (m_params.watchStop && m_stop) {
            m_clock.Sleep(m_params.settleMs, {});
            rc = Send(kTaskActionStop, record);
            // A task that no longer exists is as good as stopped, for instance when it finished
            // during the pause.
            if (rc == 0 || rc == kTaskNonexistent)
                return {TaskOutcome::Left, 0};
            return {TaskOutcome::Error, rc};
        }
        rc = Send(kTaskActionQuery, record);
        // Box 0 ends the watch as an error without a code to show.
        if (rc == kTaskObjectChanged)
            return {TaskOutcome::Error, 0};
        // The complete code is let through so that the last percentage is still shown before the
        // watch ends.
        if (rc != 0 && rc != kTaskComplete)
            return {TaskOutcome::Error, rc};

        const unsigned percent = TaskRecordPercent(record);
        std::uint64_t seconds = 0;
        // The estimate comes first in the condition, so it is updated even without a sink.
        if (estimate.Add(percent, m_clock.Now(), &seconds) && m_sink)
            m_sink->Progress(estimate.Shown(), ProgressText(estimate.Shown(), seconds));
        // Sleeps before the completion test, so the final percentage stays visible for up to one
        // poll interval.
        m_clock.Sleep(m_params.pollMs, wake);
        // Both the record's own result field and 100 % are required; with only one of them the
        // worker asks again.
        if (TaskRecordResult(record) == kTaskComplete && percent == 100) {
            m_completed = true;
            return {TaskOutcome::Completed, 0};
        }
    }
}

} // namespace zukagui
