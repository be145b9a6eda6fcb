// What the background-task, notice and watchdog tests share: a notice
// connection that registers with a session id, echoes keep-alives and keeps
// every other notice it gets; a logged-in session with its notice connection;
// the task record of command 1; and simulator hardware with arrays that
// need work.
#pragma once

#include "CmdRecords.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace tasktest {

using namespace zem::servicetest;
using zem::simtest::json;
using zem::simtest::SimProcess;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

inline int msSince(Clock::time_point t)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The 16-byte task record, written from its field table.
struct TaskRecord {
    uint8_t code = 0, action = 0, object1 = 0, object2 = 0;
    uint16_t magic1 = 0, magic2 = 0;
    uint32_t result = 0;
    uint16_t percent = 0;
    uint8_t status = 0, owner = 1;

    Bytes bytes() const
    {
        Bytes b(16, 0);
        b[0] = code, b[1] = action, b[2] = object1, b[3] = object2;
        b[4] = uint8_t(magic1), b[5] = uint8_t(magic1 >> 8);
        b[6] = uint8_t(magic2), b[7] = uint8_t(magic2 >> 8);
        for (int i = 0; i < 4; ++i)
            b[8 + i] = uint8_t(result >> (8 * i));
        b[12] = uint8_t(percent), b[13] = uint8_t(percent >> 8);
        b[14] = status, b[15] = owner;
        return b;
    }
    static TaskRecord from(const uint8_t* p)
    {
        TaskRecord r;
        r.code = p[0], r.action = p[1], r.object1 = p[2], r.object2 = p[3];
        r.magic1 = uint16_t(p[4] | p[5] << 8);
        r.magic2 = uint16_t(p[6] | p[7] << 8);
        r.result = uint32_t(p[8] | p[9] << 8 | p[10] << 16 | uint32_t(p[11]) << 24);
        r.percent = uint16_t(p[12] | p[13] << 8);
        r.status = p[14], r.owner = p[15];
        return r;
    }
};

struct Notice {
    uint8_t type = 0;
    Bytes data;
    Clock::time_point at;
};

// A notice connection: registers, echoes every keep-alive on a thread of its
// own (unless told not to read at all) and keeps the other notices.
class NoticeClient {
public:
    NoticeClient(uint16_t port, const std::string& sessionId, const char* source = "127.0.0.1", bool reads = true)
        : client_(port, source), reads_(reads)
    {
        Bytes reg(21, 0);
        reg[0] = 1;
        std::memcpy(reg.data() + 1, sessionId.data(), std::min<size_t>(sessionId.size(), 20));
        if (client_.connected())
            client_.send(252, reg);
        Frame ack;
        registered_ = client_.recv(&ack, 3000) && ack.code == 252 && ack.payload.size() == 1 && ack.payload[0] == 1;
        if (registered_ && reads_)
            reader_ = std::thread([this] { Read(); });
    }
    ~NoticeClient()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
    }
    bool registered() const { return registered_; }
    int keepAlives() const { return keepAlives_; }
    bool closedByPeer(int ms) { return client_.closedByPeer(ms); }
    Client& connection() { return client_; }

    std::vector<Notice> notices(uint8_t type)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<Notice> out;
        for (const Notice& n : got_)
            if (n.type == type)
                out.push_back(n);
        return out;
    }
    size_t count(uint8_t type) { return notices(type).size(); }
    // Waits until at least n notices of the type arrived.
    bool waitFor(uint8_t type, size_t n, int ms)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return cond_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            size_t k = 0;
            for (const Notice& x : got_)
                k += x.type == type;
            return k >= n;
        });
    }
    bool closed() const { return closed_; }

private:
    void Read()
    {
        while (!stop_) {
            Frame f;
            if (!client_.recv(&f, 100)) {
                uint8_t byte;
                if (::recv(client_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                    closed_ = true;
                    return;
                }
                continue;
            }
            if (f.code != 252 || f.payload.empty())
                continue;
            if (f.payload[0] == 2) {
                client_.send(252, f.payload);
                ++keepAlives_;
                continue;
            }
            std::lock_guard<std::mutex> hold(mutex_);
            got_.push_back({f.payload[0], Bytes(f.payload.begin() + 1, f.payload.end()), Clock::now()});
            cond_.notify_all();
        }
    }

    Client client_;
    bool reads_;
    bool registered_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<int> keepAlives_{0};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Notice> got_;
};

struct Reply {
    uint32_t status = 0xFFFFFFFFu;
    Bytes payload;
    TaskRecord record() const { return payload.size() >= 21 ? TaskRecord::from(payload.data() + 5) : TaskRecord{}; }
};

// A logged-in session: its command connection and its notice connection.
class Session {
public:
    Session(const ServiceProcess& service, const std::string& user = "admin")
    {
        command_ = std::make_unique<Client>(service.ports().command);
        if (!command_->connected() || !command_->readWelcome())
            return;
        Frame reply;
        if (!command_->login(user, service.password(user), &reply))
            return;
        status_ = statusOf(reply);
        if (status_ != 0 && status_ != 1051)
            return;
        id_ = sessionIdOf(reply);
        notice_ = std::make_unique<NoticeClient>(service.ports().notice, id_);
    }
    bool ok() const { return notice_ && notice_->registered(); }
    NoticeClient& notices() { return *notice_; }
    const std::string& id() const { return id_; }

    Reply call(uint8_t code, const Bytes& request, int ms = 15000)
    {
        Frame frame;
        Reply r;
        if (!command_->roundTrip(code, request, &frame, ms) || frame.payload.size() < 5)
            return r;
        r.payload = frame.payload;
        r.status = cmdrec::be32(frame.payload.data() + 1);
        return r;
    }
    Reply task(const TaskRecord& rec) { return call(1, rec.bytes()); }
    // Logout: the service closes the connections without a reply.
    void logout()
    {
        Bytes b(id_.size() + 2, 0);  // sub-code 0, the session id, its zero byte
        std::memcpy(b.data() + 1, id_.data(), id_.size());
        command_->send(255, b);
        command_->closedByPeer(3000);
        notice_.reset();
        command_.reset();
    }

private:
    std::unique_ptr<Client> command_;
    std::unique_ptr<NoticeClient> notice_;
    std::string id_;
    uint32_t status_ = 0xFFFFFFFFu;
};

struct ObjectRef {
    uint8_t slot = 255;
    uint16_t magic = 0;
};

inline ObjectRef arrayRef(Session& s, const std::string& name)
{
    for (uint8_t slot = 0; slot < 64; ++slot) {
        Reply r = s.call(11, cmdrec::arrayInfo(slot));
        if (r.status != 0 || r.payload.size() < 5 + 4 + 116)
            continue;
        const uint8_t* a = r.payload.data() + 5 + 4;
        if (std::string(reinterpret_cast<const char*>(a + 49), strnlen(reinterpret_cast<const char*>(a + 49), 24)) ==
            name)
            return {slot, uint16_t(a[42] | a[43] << 8)};
    }
    return {};
}

inline ObjectRef diskRef(Session& s, const std::string& serial)
{
    for (uint8_t slot = 0; slot < 32; ++slot) {
        Reply r = s.call(10, cmdrec::deviceBySlot(slot));
        if (r.status != 0 || r.payload.size() < 5 + 20 + 276)
            continue;
        const uint8_t* d = r.payload.data() + 5 + 20;
        if (std::string(reinterpret_cast<const char*>(d)) == serial)
            return {slot, uint16_t(d[224] | d[225] << 8)};
    }
    return {};
}

// Simulator hardware: the default disks go; blank disks "ZT00".., four on a
// hub on each channel port as needed.
inline std::string serial(int i) { return (i < 10 ? "ZT0" : "ZT") + std::to_string(i); }

class Hardware {
public:
    explicit Hardware(const SimProcess& sim) : sim_(sim) {}
    json must(const json& r)
    {
        json reply = sim_.control(r);
        if (!reply.value("ok", false))
            error_ += r.dump() + " -> " + reply.dump() + "\n";
        return reply;
    }
    // Disks of the given sizes, four on a hub on each channel port in turn.
    void disksOnHubs(const std::vector<int>& sizesMiB)
    {
        for (const char* s : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"})
            must({{"cmd", "remove-disk"}, {"serial", s}});
        for (int n = 0; n < int(sizesMiB.size()); ++n) {
            const int channel = n / 8, port = (n / 4) % 2, hubPort = n % 4;
            if (hubPort == 0)
                must({{"cmd", "add-hub"}, {"controller", 0}, {"channel", channel}, {"port", port}});
            must({{"cmd", "add-disk"}, {"serial", serial(n)}, {"sizeMiB", sizesMiB[n]}, {"channel", channel},
                  {"port", port}, {"hubPort", hubPort}});
        }
    }
    void disksOnHubs(int disks) { disksOnHubs(std::vector<int>(size_t(disks), 64)); }
    // A mirror whose second member is out of date: the first carries the
    // source mark and a pattern the second lacks. Keeping the first disk's
    // data, the array takes that whole disk: its size is the disk's. The
    // array's hash.
    std::string outOfDateMirror(const std::string& name, int a, int b, int seed)
    {
        json made = must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {serial(a), serial(b)}},
                          {"sizeMiB", 1}, {"keepData", 1}, {"name", name}});
        if (made.contains("members"))
            must({{"cmd", "write-pattern"}, {"serial", serial(a)}, {"slot", made["members"][0]["slot"]}, {"seed", seed}});
        return hash(name);
    }
    std::string hash(const std::string& name)
    {
        return must({{"cmd", "hash"}, {"arrayName", name}}).value("hash", std::string());
    }
    bool mirrorEqual(const std::string& name)
    {
        return must({{"cmd", "check-mirror"}, {"arrayName", name}}).value("equal", false);
    }
    const std::string& error() const { return error_; }

private:
    const SimProcess& sim_;
    std::string error_;
};

// The end of every test: an orderly stop with status 0 and no sanitizer
// report in what the program printed.
inline void stopAndCheck(ServiceProcess& service)
{
    if (service.pid() > 0) {
        int elapsed = 0, status = -1;
        EXPECT_TRUE(service.terminate(&elapsed, &status));
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(service.output().find("Sanitizer"), std::string::npos) << service.output();
    EXPECT_EQ(service.output().find("runtime error"), std::string::npos) << service.output();
}

// How often text stands in what (a program's output, say).
inline size_t countIn(const std::string& what, const std::string& text)
{
    size_t n = 0;
    for (size_t at = what.find(text); at != std::string::npos; at = what.find(text, at + 1))
        ++n;
    return n;
}

inline bool waitUntil(const std::function<bool()>& done, int ms, int stepMs = 50)
{
    auto since = Clock::now();
    while (msSince(since) < ms) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return done();
}

}  // namespace tasktest
