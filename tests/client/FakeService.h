// A small stand-in for the configuration service on loopback: it greets (or
// refuses) every command connection, records every frame a client sends,
// raw bytes included, and answers what a test's handler says. Its framing
// is written here on its own, not taken from the client's codec, so that a
// misreading of the frame shared by both sides still shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zemtest {

using Bytes = std::vector<uint8_t>;

struct Request {
    uint8_t command = 0;
    Bytes payload;
    Bytes raw;           // the whole frame as it arrived
    int connection = 0;  // 0 for the first accepted connection, then 1, ...
};

// What the service does after a request: send these byte runs (frames or
// anything else), then close the connection when asked.
struct Response {
    Response() = default;
    Response(std::vector<Bytes> f) : frames(std::move(f)) {}  // NOLINT: implicit on purpose
    std::vector<Bytes> frames;
    bool close = false;
};

// A frame: 55 AA 'Z' 'E' 'M', length (payload + 1, big-endian), command,
// payload, checksum (two's complement of the byte sum from the length on).
Bytes MakeFrame(uint8_t command, const Bytes& payload);
// The reply to `request`: its command, the echo of its first byte, the
// big-endian status and the record.
Bytes ReplyFrame(const Request& request, uint32_t status, const Bytes& record = {});
// The status reply in the shape every command gets.
Response StatusReply(const Request& request, uint32_t status, const Bytes& record = {});

// Byte-order helpers for building records.
void PutBE32(Bytes& b, size_t offset, uint32_t value);
void PutLE32(Bytes& b, size_t offset, uint32_t value);
void PutLE16(Bytes& b, size_t offset, uint16_t value);

class FakeService {
public:
    enum class Greeting { Welcome, Refuse, Other, None };
    using Handler = std::function<Response(const Request&)>;

    explicit FakeService(Greeting greeting = Greeting::Welcome);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    uint16_t Port() const { return m_port; }
    void SetHandler(Handler handler);
    std::vector<Request> Requests() const;
    size_t RequestCount() const;
    // Waits until `n` requests have arrived; false after `ms`.
    bool WaitForRequests(size_t n, int ms) const;
    // Sends bytes on the most recent connection (a late reply, a notice).
    bool SendOnLast(const Bytes& bytes);
    int Connections() const;

private:
    void AcceptLoop();
    void Serve(int sock, int index);

    Greeting m_greeting;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    Handler m_handler;
    std::vector<Request> m_requests;
    std::vector<int> m_sockets;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// Answers every datagram on a UDP port with the same bytes, `copies` times
// from each of the given loopback addresses (127.0.0.1 when none is given),
// so that one responder can stand for several services.
class FakeResponder {
public:
    explicit FakeResponder(int copies, std::vector<std::string> replyFrom = {});
    ~FakeResponder();
    uint16_t Port() const { return m_port; }
    int Probes() const { return m_probes.load(); }
    Bytes LastProbe() const;

private:
    int m_sock = -1;
    std::vector<int> m_replySockets;
    uint16_t m_port = 0;
    int m_copies;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_probes{0};
    mutable std::mutex m_lock;
    Bytes m_last;
    std::thread m_thread;
};

}  // namespace zemtest
