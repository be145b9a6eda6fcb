/*
 * Runs a background thread that receives server notices for a client session and turns them into
 * calls on a listener sink. Start launches the loop, which polls the session, decodes task
 * progress from its 16-byte form and marks the sink for an update or refresh. Stop raises a shared
 * exit flag and waits a limited time for the thread to report its end. Flag, mutex and condition
 * variable sit in one shared state object that both the listener and the thread own.
 */
#include "EventListener.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "AppState.h"
#include "ResultText.h"
#include "Trace.h"

namespace zukagui {

TaskNotice TaskNotice::FromBytes(const std::uint8_t b[16])
{
    TaskNotice n;
    n.taskType = b[0];
    n.action = b[1];
    n.object1 = b[2];
    n.object2 = b[3];
    // Two-byte fields arrive low byte first: b[4] = 0x34 and b[5] = 0x12 give 0x1234.
    n.magic1 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
    n.magic2 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
    // Each byte is widened to unsigned before the shift, as a plain int would overflow into its
    // sign bit when b[11] is 0x80 or more.
    n.result = static_cast<std::uint32_t>(b[8]) | (static_cast<std::uint32_t>(b[9]) << 8)
               | (static_cast<std::uint32_t>(b[10]) << 16) | (static_cast<std::uint32_t>(b[11]) << 24);
    n.percent = static_cast<std::uint16_t>(b[12] | (b[13] << 8));
    n.status = b[14];
    n.owner = b[15];
    return n;
}

void UpdateTreesTaskData(const TaskNotice& notice, ListenerSink& sink)
{
    Trace("UpdateTreesTaskData\n");
    // For types 1 to 4 the status only selects the trace text; an unlisted status still sets the
    // update. Types outside 1 to 5 do nothing.
    if (notice.taskType >= 1 && notice.taskType <= 4) {
        switch (notice.status) {
        case 2: Trace("NEL_ASYNC_TASK_STATUS_START\n"); break;
        case 3: Trace("NEL_ASYNC_TASK_STATUS_STOP\n"); break;
        case 4: Trace("NEL_ASYNC_TASK_STATUS_COMPLETE\n"); break;
        case 6: Trace("NEL_ASYNC_TASK_STATUS_BREAK\n"); break;
        default: break;
        }
        sink.SetUpdate();
    } else if (notice.taskType == 5) {
        sink.RequestRefresh();
    }
}

struct EventListener::State {
    std::atomic<bool> exit{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false; // under mutex
};

namespace {

// The session is gone: no box, the next refresh shows the logged-off state.
void LoseSession(ListenerSink& sink)
{
    g_bLogin = 0;
    g_bConnectErrorShown = 1;
    sink.ClearSocket();
    sink.SetUpdate();
}

void ListenLoop(ClientSession& session, ListenerSink& sink, EventListener::State& state);

} // namespace

EventListener::~EventListener() { Stop(30000); }

bool EventListener::Start(ClientSession& session, ListenerSink& sink)
{
    // An earlier thread must be joined or detached first, because assigning to a joinable
    // std::thread terminates the program. This can block for up to 30 seconds.
    Stop(30000);
    auto state = std::make_shared<State>();
    try {
        // The state is captured by value to share ownership, but session and sink by reference, so
        // both must outlive the thread, even a detached one.
        m_thread = std::thread([state, &session, &sink] {
            ListenLoop(session, sink, *state);
            Trace("EXIT_LISTEN_RAID_EVENT: hThread = NULL;\n");
            std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
            state->ended.notify_all();
        });
    } catch (const std::system_error&) {
        Trace("!!! CMirelUtilityDlg::CreateListeningSockTread: _beginthread() failed.\n");
        return false;
    }
    // Set only once the thread exists, so after a failed start Started() stays false and Stop()
    // returns at once.
    m_state = state;
    return true;
}

bool EventListener::Stop(int waitMs)
{
    if (!m_state)
        return true;
    m_state->exit.store(true);
    bool ended;
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        // The predicate covers a thread that finished before the wait began, as well as spurious
        // wakeups.
        ended = m_state->ended.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_state->done; });
    }
    // A thread that does not end in time is left to end by itself; it
    // keeps its own state alive.
    if (ended)
        m_thread.join();
    else
        m_thread.detach();
    m_state.reset();
    return ended;
}

bool EventListener::Started() const { return m_state != nullptr; }

namespace {

void ListenLoop(ClientSession& session, ListenerSink& sink, EventListener::State& state)
{
    std::vector<std::uint8_t> data(2056);
    bool takeoverShown = false;
    while (true) {
        if (state.exit.load()) {
            Trace("!!! Listening_Server_Thread: notified to exit.\n");
            return;
        }
        std::uint32_t kind = kNoticeNone;
        // Reset on every pass, so that the full buffer size of 2056 is offered again after a
        // shorter notice.
        std::uint16_t length = static_cast<std::uint16_t>(data.size());
        const int rc = session.RecvNotice(&kind, data.data(), &length);
        // A timeout or an invalid packet keeps the loop alive, which lets the exit flag be checked
        // again.
        if (rc != 0 && rc != kClientTimeout && rc != kClientInvalidPacket) {
            // The notice connection broke (or the session cannot listen at
            // all, which ends the thread the same way instead of spinning).
            Trace("Net error - thread should exit\n");
            LoseSession(sink);
            Trace("Listening_Server_Thread: EXIT & TIMEOUT\n");
            return;
        }
        if (state.exit.load())
            continue; // the exit request is answered at the top
        switch (kind) {
        case kNoticeHotPlug:
            Trace("Hot Plug Event reported from server\n");
            sink.SetHotPlug();
            sink.SetUpdate();
            break;
        case kNoticeDiskAbnormal:
            Trace("NEL_EVENT_DISK_ABNORMAL\n");
            sink.SetUpdate();
            break;
        case kNoticeTaskProgress:
            Trace("RAID_SYNC_MIG_REP_NOTIFY\n");
            // FromBytes reads 16 bytes unchecked, so a shorter notice is dropped here.
            if (length >= 16)
                UpdateTreesTaskData(TaskNotice::FromBytes(data.data()), sink);
            break;
        case kNoticeHardwareUpdated:
            Trace("Update Hardware info Event reported from server\n");
            sink.SetUpdate();
            break;
        // Unlike a broken connection, a takeover does not end the thread; it listens on until an
        // error or an exit request.
        case kNoticeTakenOver:
            Trace("admin was kicked out by another one\n");
            g_bLogin = 0;
            g_bConnectErrorShown = 1;
            sink.ClearSocket();
            // One box per session, however many takeover notices were queued.
            if (!takeoverShown) {
                takeoverShown = true;
                sink.ShowTakeoverBox();
            }
            sink.SetUpdate();
            break;
        default: break;
        }
    }
}

} // namespace

} // namespace zukagui
