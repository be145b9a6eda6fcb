// The event-listening thread: it waits on the session's notice connection
// and turns each notice into a step of the update counter, the hot-plug
// flag, a refresh request or the takeover box. It changes no window itself;
// what it asks of the main window goes through the sink, whose methods run
// on the listening thread and must only queue the work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ClientSession.h"

namespace zukagui {

class ListenerSink {
public:
    virtual ~ListenerSink() = default;
    // One more pending refresh (the update counter, under UpdateLock).
    virtual void SetUpdate() = 0;
    // A device was plugged in or out.
    virtual void SetHotPlug() = 0;
    // A full refresh without the please-wait window, on the user-interface thread.
    virtual void RequestRefresh() = 0;
    // Logs off and closes the session (the main window hides what shows it).
    virtual void ClearSocket() = 0;
    // The session was taken over by another admin login: its box, without
    // owner, shown on the user-interface thread so that this thread never
    // waits for the user.
    virtual void ShowTakeoverBox() = 0;
};

// The 16-byte background-task record of a progress notice.
struct TaskNotice {
    std::uint8_t taskType = 0; // 1-3 synchronisations, 4 migration, 5 replacement
    std::uint8_t action = 0;
    std::uint8_t object1 = 0, object2 = 0;
    std::uint16_t magic1 = 0, magic2 = 0;
    std::uint32_t result = 0;
    std::uint16_t percent = 0;
    std::uint8_t status = 0;
    std::uint8_t owner = 0;

    static TaskNotice FromBytes(const std::uint8_t bytes[16]);
};

// What a progress notice asks for.
void UpdateTreesTaskData(const TaskNotice& notice, ListenerSink& sink);

class EventListener {
public:
    EventListener() = default;
    ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    // Starts the thread on the session; false when it cannot start.
    bool Start(ClientSession& session, ListenerSink& sink);
    // Asks the thread to end and waits up to waitMs for it (it looks at the
    // request after each receive, which waits at most 3 s). True when it ended.
    bool Stop(int waitMs);
    // True between Start and the thread's end.
    bool Started() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace zukagui
