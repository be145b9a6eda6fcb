// A stand-in for the service's background tasks as a progress dialog's own
// connection sees them: connect and attach, then start, stop and query one
// task whose percentage climbs by `step` on every query. The script sets
// refusals (1116 for a start while another task runs), a percentage at which
// the task holds (for screenshots) or the connection is lost, and what happens
// when the task completes. Every request is recorded. A fast clock lets the
// half-second polls run in a few milliseconds with minutes of task time.
// Safe to use from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientSession.h"
#include "TaskWorker.h"

namespace zukagui::test {

class FakeTaskService {
public:
    // --- script ---
    int connectResult = 0;
    int attachResult = 0;
    std::string sessionId = "7";
    int startRefusal = 0;       // e.g. 1116: answered to every start
    int stopRefusal = 0;        // answered to a stop of a running task
    int startPercent = 0;       // where a new task begins
    int step = 10;              // rise per query
    int lostAtPercent = -1;     // queries answer 2001 once the task reaches it
    int queryOverride = 0;      // answered to every query when set (e.g. 2)
    std::function<void()> onComplete; // runs (on the worker) when the task completes

    struct Request {
        std::uint8_t record[16];
        int result;
    };

    // Stop requests wait until ReleaseStops, as a slow service would.
    void BlockStops()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blockStops = true;
    }
    void ReleaseStops()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blockStops = false;
        m_stopCv.notify_all();
    }

    // The task holds at this percentage until Release (-1: never).
    void HoldAt(int percent)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdAt = percent;
    }
    void Release() { HoldAt(-1); }

    // A task that runs already (opened after a login, or left by a hidden dialog).
    void RunTask(const TaskTarget& target, int percent)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_task = target;
        m_state = kRunning;
        m_percent = percent;
    }

    enum State { kNone, kRunning, kStopped, kComplete };
    State TaskState() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }
    int Percent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_percent;
    }
    std::vector<Request> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    int CountAction(std::uint8_t action) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Request& r : m_requests)
            n += r.record[1] == action;
        return n;
    }
    int Connections() const { return m_connections.load(); }
    int OpenConnections() const { return m_open.load(); }

    // --- what an attached connection does ---
    int Connect()
    {
        ++m_connections;
        if (connectResult == 0)
            ++m_open;
        return connectResult;
    }
    void Disconnect(bool wasOpen)
    {
        if (wasOpen)
            --m_open;
    }
    int Attach(const std::string& id) { return attachResult ? attachResult : id == sessionId ? 0 : 1054; }

    int Exchange(std::uint8_t record[16])
    {
        std::function<void()> completed;
        int rc;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (record[1] == kTaskActionStop)
                m_stopCv.wait(lock, [this] { return !m_blockStops; });
            rc = Answer(record);
            m_requests.push_back(Request{{}, rc});
            std::memcpy(m_requests.back().record, record, 16);
            if (m_state == kComplete && !m_completeReported) {
                m_completeReported = true;
                completed = onComplete;
            }
        }
        if (completed)
            completed();
        return rc;
    }

private:
    static void Put(std::uint8_t record[16], std::uint32_t result, int percent, std::uint8_t status)
    {
        for (int i = 0; i < 4; ++i)
            record[8 + i] = static_cast<std::uint8_t>(result >> (8 * i));
        record[12] = static_cast<std::uint8_t>(percent & 0xFF);
        record[13] = static_cast<std::uint8_t>(percent >> 8);
        record[14] = status;
    }
    bool Matches(const std::uint8_t record[16]) const
    {
        return m_state != kNone && record[0] == m_task.kind && record[2] == m_task.object1
               && record[3] == m_task.object2;
    }

    // The manager's answer, with the task's codes.
    int Answer(std::uint8_t record[16])
    {
        switch (record[1]) {
        case kTaskActionStart:
            if (startRefusal) {
                Put(record, static_cast<std::uint32_t>(startRefusal), 0, 1);
                return startRefusal;
            }
            if (Matches(record) && m_state == kRunning) {
                Put(record, 0, m_percent, 5);
                return 0;
            }
            m_task = TaskTarget{record[0], record[2], record[3],
                                static_cast<std::uint16_t>(record[4] | (record[5] << 8)),
                                static_cast<std::uint16_t>(record[6] | (record[7] << 8))};
            m_state = kRunning;
            m_percent = startPercent;
            m_completeReported = false;
            Put(record, 0, m_percent, 2);
            return 0;
        case kTaskActionStop:
            if (!Matches(record) || m_state != kRunning) {
                Put(record, kTaskNonexistent, 0, 1);
                return kTaskNonexistent;
            }
            if (stopRefusal) {
                Put(record, static_cast<std::uint32_t>(stopRefusal), m_percent, 5);
                return stopRefusal;
            }
            m_state = kStopped;
            Put(record, 0, m_percent, 3);
            return 0;
        case kTaskActionQuery:
            if (queryOverride) {
                Put(record, static_cast<std::uint32_t>(queryOverride), 0, 0);
                return queryOverride;
            }
            if (!Matches(record)) {
                Put(record, kTaskNonexistent, 0, 1);
                return kTaskNonexistent;
            }
            if (m_state == kStopped) {
                Put(record, 1117, m_percent, 3);
                return 1117;
            }
            if (m_state == kRunning && (m_holdAt < 0 || m_percent < m_holdAt)) {
                m_percent += step;
                if (m_holdAt >= 0 && m_percent > m_holdAt)
                    m_percent = m_holdAt;
                if (m_percent >= 100) {
                    m_percent = 100;
                    m_state = kComplete;
                }
            }
            if (lostAtPercent >= 0 && m_percent >= lostAtPercent)
                return kClientConnectError;
            if (m_state == kComplete) {
                Put(record, kTaskComplete, 100, 4);
                return kTaskComplete;
            }
            Put(record, 0, m_percent, 5);
            return 0;
        default: return 1;
        }
    }

    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    TaskTarget m_task;
    State m_state = kNone;
    int m_percent = 0;
    int m_holdAt = -1;
    bool m_blockStops = false;
    std::condition_variable m_stopCv;
    bool m_completeReported = false;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_open{0};
};

// One dialog's connection to the fake service.
class FakeAttachedSession : public AttachedSession {
public:
    explicit FakeAttachedSession(FakeTaskService& service) : m_service(service) {}
    int ConnectServer(const std::string& host, std::uint16_t port) override
    {
        lastHost = host;
        lastPort = port;
        const int rc = m_service.Connect();
        m_open = rc == 0;
        return rc;
    }
    int Attach(const std::string& id) override
    {
        const int rc = m_service.Attach(id);
        m_attached = rc == 0;
        return rc;
    }
    int SyncMigReplace(std::uint8_t record[16]) override
    {
        if (!m_open || !m_attached)
            return kClientConnectError;
        record[15] = 1;
        return m_service.Exchange(record);
    }
    int Disconnect() override
    {
        m_service.Disconnect(m_open);
        m_open = false;
        return 0;
    }
    std::string lastHost;
    std::uint16_t lastPort = 0;

private:
    FakeTaskService& m_service;
    bool m_open = false;
    bool m_attached = false;
};

// Time that runs `scale` times as fast as the polls ask: a 500 ms poll moves
// the clock by scale x 500 ms and really sleeps 1 ms.
class FastClock : public TaskClock {
public:
    explicit FastClock(std::uint64_t scale = 1) : m_scale(scale) {}
    std::uint64_t Now() override { return m_now.load(); }
    void Sleep(int ms, const std::function<bool()>& wake) override
    {
        m_now += static_cast<std::uint64_t>(ms) * 10'000ULL * m_scale;
        if (!(wake && wake()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::uint64_t m_scale;
    std::atomic<std::uint64_t> m_now{1'000'000'000ULL};
};

} // namespace zukagui::test
