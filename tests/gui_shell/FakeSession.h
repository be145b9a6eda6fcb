// A stand-in for the client session: scripted results for connect, login
// and the notice connection, a queue of notices that RecvNotice hands out
// (waiting like the real one when there is none), discovery replies per
// round, and a record of the calls made. Safe to use from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientSession.h"
#include "FakeQx.h"
#include "QxApi.h"

namespace zukagui::test {

// Scripts a client session for tests: most overrides log their name through Note and then return a
// result field the test has set. One mutex guards the call log, the notice queue and the closed
// flag, and one condition variable wakes a receiver when a notice is pushed or the connection
// closes. Logout, Disconnect and the destructor all go through Close, and a successful
// ConnectServer opens the session again. RecvNotice drains the queue before it reports the closed
// state.
class FakeSession : public ClientSession {
public:
    FakeSession() { SetClientSession(this); }
    ~FakeSession() override
    {
        // Wakes a receiver still waiting in RecvNotice but does not wait for it to leave, so
        // threads using this object must be joined before it is destroyed.
        Close();
        SetClientSession(nullptr);
    }

    // --- script ---
    int connectResult = 0;
    int loginResult = 0;
    int noticeResult = 0;
    int broadcastResult = 0;
    int asyncResult = 0;
    // How long RecvNotice waits when no notice is queued (the real one: 3 s).
    std::chrono::milliseconds recvWait{50};
    // The reply of every discovery round.
    std::string broadcastReply;

    struct Notice {
        std::uint32_t kind;
        int result;
        std::vector<std::uint8_t> data;
    };
    // Notices come out in the order pushed. A nonzero result makes RecvNotice return that code
    // while still delivering the kind and data.
    void PushNotice(std::uint32_t kind, std::vector<std::uint8_t> data = {}, int result = 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notices.push_back({kind, result, std::move(data)});
        m_cv.notify_all();
    }
    // The notice connection breaks: the next receive fails with 2001.
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_cv.notify_all();
    }

    // --- record ---
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Matches the whole logged text. After a connect to port 5000 the entry is
    // "ConnectServer:5000", so counting "ConnectServer" gives 0.
    int CountOf(const std::string& call) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& c : m_calls)
            n += c == call;
        return n;
    }
    // Written under the mutex but read directly by tests, so read them once the calling thread has
    // finished.
    std::string lastHost, lastUser, lastPassword;
    std::uint8_t lastAsync[16] = {};

    // --- ClientSession ---
    int NetInit() override { return Note("NetInit"), 0; }
    void NetCleanup() override { Note("NetCleanup"); }
    int ConnectServer(const std::string& host, std::uint16_t port) override
    {
        // Note locks the same non-recursive mutex, so it has to return before the lock below is
        // taken, or the call would deadlock.
        Note("ConnectServer:" + std::to_string(port));
        std::lock_guard<std::mutex> lock(m_mutex);
        lastHost = host;
        // A failed connect leaves the closed flag as it was, so after a Logout receives keep
        // failing until a connect succeeds.
        if (connectResult == 0)
            m_closed = false;
        return connectResult;
    }
    int Login(const std::string& user, const std::string& password) override
    {
        Note("Login");
        std::lock_guard<std::mutex> lock(m_mutex);
        lastUser = user;
        lastPassword = password;
        return loginResult;
    }
    int InitEventListenSocket(const std::string&, std::uint16_t port) override
    {
        return Note("InitEventListenSocket:" + std::to_string(port)), noticeResult;
    }
    int Logout() override
    {
        Note("Logout");
        Close();
        return kClientConnectError; // the service closes instead of replying
    }
    int Disconnect() override
    {
        Note("Disconnect");
        Close();
        return 0;
    }
    int RecvNotice(std::uint32_t* kind, std::uint8_t* data, std::uint16_t* length) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        *kind = 0;
        // The condition is tested before waiting, so a queued notice or a closed session returns
        // at once; otherwise the wait ends after recvWait.
        m_cv.wait_for(lock, recvWait, [this] { return !m_notices.empty() || m_closed; });
        if (!m_notices.empty()) {
            Notice n = m_notices.front();
            m_notices.pop_front();
            *kind = n.kind;
            if (length) {
                // On entry length is the buffer size, on return the bytes delivered. A 10-byte
                // notice gives 10 with a 64-byte buffer, but 4 with a 4-byte one, and the other 6
                // are dropped.
                const std::size_t k = std::min<std::size_t>(*length, n.data.size());
                if (data && k)
                    std::memcpy(data, n.data.data(), k);
                *length = static_cast<std::uint16_t>(k);
            }
            return n.result;
        }
        // Reached only with an empty queue; kind is 0 and length is unchanged.
        return m_closed ? kClientConnectError : kClientTimeout;
    }
    int ExecuteBroadCast(std::uint16_t port, char* buffer, std::uint32_t capacity, long seconds) override
    {
        Note("ExecuteBroadCast:" + std::to_string(port));
        std::string reply;
        {
            // Copies the reply under the lock so that the sleep below does not block other calls.
            std::lock_guard<std::mutex> lock(m_mutex);
            reply = broadcastReply;
        }
        // Each requested second is shortened to 20 ms, so 3 seconds take 60 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * seconds));
        std::memset(buffer, 0, capacity);
        // Copies at most capacity - 1 bytes, so the zeroed last byte ends the string. Capacity
        // must be at least 1, because 0 - 1 would wrap around.
        std::memcpy(buffer, reply.data(), std::min<std::size_t>(reply.size(), capacity - 1));
        return broadcastResult;
    }
    int SendAsyncTaskCmd(std::uint8_t record[16]) override
    {
        Note("SendAsyncTaskCmd");
        std::memcpy(lastAsync, record, 16);
        return asyncResult;
    }
    std::string HostName() const override { return hostName; }
    std::uint32_t ServerAddress() const override { return serverAddress; }

    std::string hostName = "raidhost";
    std::uint32_t serverAddress = 0x0100007F;

private:
    void Note(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    // Mutable so that the const readers Calls and CountOf can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Notice> m_notices;
    // Starts false, so a receive before any connect times out instead of failing.
    bool m_closed = false;
    std::vector<std::string> m_calls;
};

// The fake queries with the main window's summary calls too.
class FakeQxShell : public FakeQx {
public:
    NelPresenceMask deviceMask{}, arrayMask{};
    std::vector<std::uint8_t> sorted;
    int summaryResult = 0;
    std::vector<std::string> calls;
    std::mutex callMutex;

    void Note(const char* c)
    {
        std::lock_guard<std::mutex> lock(callMutex);
        calls.emplace_back(c);
    }
    int CallCount()
    {
        std::lock_guard<std::mutex> lock(callMutex);
        return static_cast<int>(calls.size());
    }

    int qx_get_controller_num(int* count) override
    {
        // Logged before forwarding, so the call counts even when the base class returns an error.
        Note("controller_num");
        return FakeQx::qx_get_controller_num(count);
    }
    int qx_get_controller_info(int c, NelControllerInfo* out) override
    {
        Note("controller_info");
        return FakeQx::qx_get_controller_info(c, out);
    }
    int qx_get_device_num_MIRELII(NelPresenceMask* m) override
    {
        Note("device_num");
        *m = deviceMask;
        // The mask is filled in even when this result is an error; the array query below always
        // returns 0.
        return summaryResult;
    }
    int qx_get_array_num_MIRELII(int, NelPresenceMask* m) override
    {
        Note("array_num");
        *m = arrayMask;
        return 0;
    }
    int qx_get_sorted_array_index(int* count, unsigned char list[32]) override
    {
        Note("sorted_array_index");
        *count = static_cast<int>(sorted.size());
        // The list has room for 32 entries, so sorted must not hold more.
        if (!sorted.empty())
            std::memcpy(list, sorted.data(), sorted.size());
        return 0;
    }
    int qx_get_array_info(int a, NelArrayInfo* out) override
    {
        Note("array_info");
        return FakeQx::qx_get_array_info(a, out);
    }
    int smartResult = 0;
    int qx_exec_SMART() override { return Note("exec_SMART"), smartResult; }
    int qx_mirror_remove_spare_MIRELII(int, int) override { return Note("remove_spare"), removeSpareResult; }
    int removeSpareResult = 0;
};

// A controller that is not in IDE mode.
inline NelControllerInfo RaidController()
{
    NelControllerInfo c{};
    c.dwCtrlNumber = 0x12345678;
    return c;
}

} // namespace zukagui::test
