// The worker behind a progress dialog of a background task (synchronisation,
// migration, disk replacement): it opens a connection of its own, attaches
// it to the logged-in session, starts the task when none runs yet, asks for
// its progress every half second, estimates the time left, and reports how
// the watch ended. It never touches a window: what it has to show goes to a
// sink, which hands it on to the user-interface thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ClientSession.h"
#include "TaskWindows.h"

namespace zukagui {

// Result codes of the background tasks that the worker looks at.
constexpr int kTaskExists = 1110;
constexpr int kTaskNonexistent = 1111;
constexpr int kTaskComplete = 1112;
// The service's answer when an object named by the record changed its magic.
constexpr int kTaskObjectChanged = 2;

enum TaskAction : std::uint8_t {
    kTaskActionStart = 1,
    kTaskActionStop = 2,
    kTaskActionQuery = 3,
};

// What a task is about: the kind (TaskWindowKind) and the ids its record
// carries. Kinds 1-4: object1 the array slot, magic1 its magic number
// (kind 2: magic2 the mirror-pair mask). Kind 5: the source and the target
// disk's slots and magic numbers.
struct TaskTarget {
    std::uint8_t kind = 0;
    std::uint8_t object1 = 0;
    std::uint8_t object2 = 0;
    std::uint16_t magic1 = 0;
    std::uint16_t magic2 = 0;
};

// What the progress dialog of each kind shows and asks (language keys).
struct TaskKindInfo {
    std::uint8_t kind;
    const char* caption;        // the window's own caption, seen while minimised
    const char* titleKey;       // the painted title
    const char* threadFailKey;  // the box when the worker cannot start
    const char* stopQuestionKey; // nullptr: the dialog has no stop button
    const char* stopCaptionKey;
};
// nullptr for a kind outside 1-5.
const TaskKindInfo* TaskKindInfoOf(std::uint8_t kind);

// The question after a completed migration: restart now to use the extra
// capacity of array `arraySlot`?
std::string MigrationRebootQuestion(unsigned arraySlot);

// The 16-byte task record of a request (little-endian fields).
void BuildTaskRecord(const TaskTarget& target, std::uint8_t action, std::uint8_t record[16]);
std::uint32_t TaskRecordResult(const std::uint8_t record[16]);
std::uint16_t TaskRecordPercent(const std::uint8_t record[16]);

// The estimate of the time left, kept as the percentage rises. Times are in
// 100-ns units. The elapsed time counts up to the last rise; the rate comes
// from the rise since the first reply, so that a dialog opened on a running
// task does not credit the part done before it.
class ProgressEstimate {
public:
    explicit ProgressEstimate(std::uint64_t start) : m_start(start), m_previous(start) {}
    // A reply's percentage at time now. True when it rose above what is
    // shown: *seconds then holds the time left.
    bool Add(unsigned percent, std::uint64_t now, std::uint64_t* seconds);
    unsigned Shown() const { return m_shown; }

private:
    std::uint64_t m_start;
    std::uint64_t m_previous;
    std::uint64_t m_elapsed = 0;
    int m_first = -1;
    unsigned m_shown = 0;
};

// "p% finished, n minutes left" (above a minute) or "..., n seconds left".
std::string ProgressText(unsigned percent, std::uint64_t secondsLeft);

// The worker's clock: the time in 100-ns units, and a sleep that ends early
// once wake() says so.
class TaskClock {
public:
    virtual ~TaskClock() = default;
    virtual std::uint64_t Now() = 0;
    virtual void Sleep(int ms, const std::function<bool()>& wake) = 0;
};
// The system's clock.
TaskClock& SystemTaskClock();

enum class TaskOutcome {
    Completed, // the task is complete (100 %)
    Error,     // the watch failed; box holds the code to show (0: none)
    Left,      // asked to stop watching, or to stop the task: nothing to report
};

struct TaskEnd {
    TaskOutcome outcome = TaskOutcome::Left;
    int box = 0;
};

// Where the worker's news goes. Called on the worker thread: an
// implementation only queues the work for the user-interface thread.
class TaskWorkerSink {
public:
    virtual ~TaskWorkerSink() = default;
    // The percentage rose: the bar's position and the status text.
    virtual void Progress(unsigned percent, const std::string& text) = 0;
    // The worker is through (its connection closed, its window unlisted).
    virtual void Ended(const TaskEnd& end) = 0;
};

struct TaskWorkerParams {
    TaskTarget target;
    // Send a start request first (no task runs on the array yet; the
    // replacement always sends one).
    bool startTask = true;
    // The dialog has a stop button, so the stop request is watched.
    bool watchStop = true;
    std::string host;      // the service logged in to
    std::string sessionId; // the process-wide session's id
    // The list that names the dialog, and the dialog's entry in it: the
    // worker takes the entry out before it reports its end.
    TaskWindowList* windows = nullptr;
    void* window = nullptr;
    int pollMs = 500;
    int settleMs = 300;
};

class TaskWorker {
public:
    TaskWorker(TaskWorkerParams params, std::unique_ptr<AttachedSession> session,
               std::shared_ptr<TaskWorkerSink> sink, TaskClock& clock = SystemTaskClock());
    // Asks the thread to leave and waits for it.
    ~TaskWorker();
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // Starts the thread; false (errno kept) when it cannot start.
    bool Start();
    // Stop watching and leave the task running.
    void RequestExit();
    // Stop the task in the service, then leave.
    void RequestStop();
    // Waits up to ms for the thread's end; true once it has ended (and is joined).
    bool WaitEnded(int ms);
    bool Started() const { return m_thread.joinable() || m_ended.load(); }
    bool Ended() const { return m_ended.load(); }
    // The thread saw the task complete.
    bool Completed() const { return m_completed.load(); }

private:
    struct Shared;
    void Run();
    TaskEnd Watch();
    int Send(std::uint8_t action, std::uint8_t record[16]);

    TaskWorkerParams m_params;
    std::unique_ptr<AttachedSession> m_session;
    std::shared_ptr<TaskWorkerSink> m_sink;
    TaskClock& m_clock;
    std::atomic<bool> m_exit{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_completed{false};
    std::atomic<bool> m_ended{false};
    std::mutex m_endMutex;
    std::condition_variable m_endCv;
    std::thread m_thread;
};

} // namespace zukagui
