/*
 * Plays the server side of the client's protocol inside the test process. An accepting thread
 * greets each connection, and one thread per connection reads frames, records them and sends what
 * the current handler returns; a second class echoes UDP datagrams from a thread of its own. The
 * test and the serving threads share the handler, the request list and the socket list under one
 * lock. Every wait for input is a short poll, so a destructor can raise the stop flag, join the
 * threads and then close the sockets.
 */
#include "FakeService.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zemtest {

namespace {

// Bounds how long a thread sleeps before it looks at its stop flag again, and so how long a
// destructor waits in join.
constexpr int kPollMs = 20;

const Bytes kWelcomeText = [] {
    const char text[] = "Welcome to ZEM remote config world\n\r";
    return Bytes(text, text + sizeof text);  // with its zero byte: 37 bytes
}();

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A bind to port 0 lets the kernel pick a free port; getsockname tells which one it picked.
uint16_t LocalPort(int sock)
{
    sockaddr_in a;
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Reads exactly n bytes, giving up when the peer closes or the stop flag rises.
bool ReadExactly(int sock, uint8_t* out, size_t n, const std::atomic<bool>& stop)
{
    size_t got = 0;
    while (got < n) {
        pollfd p{sock, POLLIN, 0};
        const int r = poll(&p, 1, kPollMs);
        // The flag is looked at before the data, so a client that keeps sending cannot hold up the
        // destructor.
        if (stop)
            return false;
        if (r <= 0)
            continue;
        const ssize_t k = recv(sock, out + got, n - got, 0);
        if (k <= 0)
            return false;
        got += size_t(k);
    }
    return true;
}

bool SendAll(int sock, const Bytes& b)
{
    size_t sent = 0;
    while (sent < b.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE
        // would end the whole test program.
        const ssize_t k = send(sock, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        sent += size_t(k);
    }
    return true;
}

}  // namespace

Bytes MakeFrame(uint8_t command, const Bytes& payload)
{
    // The length counts the command byte too. It has 16 bits, so a payload may hold at most 65534
    // bytes.
    const size_t L = payload.size() + 1;
    Bytes f(8 + payload.size());
    const uint8_t header[8] = {0x55, 0xAA, 'Z', 'E', 'M', uint8_t(L >> 8), uint8_t(L), command};
    std::memcpy(f.data(), header, sizeof header);
    if (!payload.empty())
        std::memcpy(f.data() + 8, payload.data(), payload.size());
    unsigned sum = 0;
    for (size_t i = 5; i < f.size(); ++i)
        sum += f[i];
    // Command 254 with payload 02 has length 2: 00 + 02 + FE + 02 = 102 hex, low byte 02, checksum
    // FE. A low byte of zero gives 100 hex, which the cast turns into 0.
    f.push_back(uint8_t(0x100 - (sum & 0xFF)));
    return f;
}

void PutBE32(Bytes& b, size_t offset, uint32_t value)
{
    // The buffer must already hold offset + 4 bytes; nothing here grows it. Status 217 becomes 00
    // 00 00 D9.
    for (int i = 0; i < 4; ++i)
        b[offset + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

void PutLE32(Bytes& b, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        b[offset + size_t(i)] = uint8_t(value >> (8 * i));
}

void PutLE16(Bytes& b, size_t offset, uint16_t value)
{
    b[offset] = uint8_t(value);
    b[offset + 1] = uint8_t(value >> 8);
}

Bytes ReplyFrame(const Request& request, uint32_t status, const Bytes& record)
{
    Bytes payload(5);
    // A request without payload has no first byte to echo, so 0 takes its place.
    payload[0] = request.payload.empty() ? 0 : request.payload[0];
    PutBE32(payload, 1, status);
    payload.insert(payload.end(), record.begin(), record.end());
    return MakeFrame(request.command, payload);
}

Response StatusReply(const Request& request, uint32_t status, const Bytes& record)
{
    return Response({ReplyFrame(request, status, record)});
}

FakeService::FakeService(Greeting greeting) : m_greeting(greeting)
{
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(0);
    // m_port stays 0 when one of these steps fails; the fixture's SetUp checks for that.
    if (m_listener >= 0 && bind(m_listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        listen(m_listener, 8) == 0)
        m_port = LocalPort(m_listener);
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

FakeService::~FakeService()
{
    m_stop = true;
    // The acceptor goes first because it appends to m_threads; once it has ended, the list can be
    // walked without the lock. Sockets are closed after the joins, so no serving thread uses a
    // closed descriptor.
    m_acceptor.join();
    for (auto& t : m_threads)
        t.join();
    for (int s : m_sockets)
        close(s);
    if (m_listener >= 0)
        close(m_listener);
}

void FakeService::SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_handler = std::move(handler);
}

std::vector<Request> FakeService::Requests() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
}

size_t FakeService::RequestCount() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests.size();
}

bool FakeService::WaitForRequests(size_t n, int ms) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // RequestCount takes the lock for a moment on each turn and the sleep is outside it, so the
    // serving threads can go on recording.
    while (RequestCount() < n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool FakeService::SendOnLast(const Bytes& bytes)
{
    std::lock_guard<std::mutex> hold(m_lock);
    return !m_sockets.empty() && SendAll(m_sockets.back(), bytes);
}

int FakeService::Connections() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Sockets stay in the list after their connection ends, so this counts accepted connections,
    // not open ones.
    return int(m_sockets.size());
}

void FakeService::AcceptLoop()
{
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        const int s = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;
        // The greeting goes out before the socket is listed and its thread starts, so neither
        // SendOnLast nor a reply can get ahead of it.
        switch (m_greeting) {
        case Greeting::Welcome:
            SendAll(s, MakeFrame(253, kWelcomeText));
            break;
        case Greeting::Refuse:
            SendAll(s, MakeFrame(254, {2}));
            break;
        case Greeting::Other:
            SendAll(s, MakeFrame(7, {1, 0, 0, 0}));
            break;
        case Greeting::None:
            break;
        }
        // Index, socket and thread are added in one locked step, which keeps a request's
        // connection number equal to the socket's place in m_sockets.
        std::lock_guard<std::mutex> hold(m_lock);
        const int index = int(m_sockets.size());
        m_sockets.push_back(s);
        m_threads.emplace_back([this, s, index] { Serve(s, index); });
    }
}

void FakeService::Serve(int sock, int index)
{
    for (;;) {
        Request req;
        req.connection = index;
        req.raw.resize(7);
        // Resynchronising is the client's business; this side takes the
        // frame as it is and checks nothing, so the tests see what came.
        if (!ReadExactly(sock, req.raw.data(), 7, m_stop))
            return;
        // A checksum byte follows the L bytes counted here. With L = 5 the frame has 7 + 5 + 1 =
        // 13 bytes, of which 4 are payload.
        const size_t L = size_t(req.raw[5]) << 8 | req.raw[6];
        req.raw.resize(7 + L + 1);
        if (!ReadExactly(sock, req.raw.data() + 7, L + 1, m_stop))
            return;
        req.command = req.raw[7];
        req.payload.assign(req.raw.begin() + 8, req.raw.end() - 1);
        Handler handler;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // Recording comes before the reply, so a client call that has its answer finds its
            // request in Requests(). The handler is copied here and runs without the lock, so it
            // may itself call the service.
            m_requests.push_back(req);
            handler = m_handler;
        }
        if (!handler)
            continue;
        const Response response = handler(req);
        for (const Bytes& b : response.frames)
            SendAll(sock, b);
        if (response.close) {
            // shutdown ends the connection but keeps the descriptor, which the destructor closes
            // once from m_sockets.
            shutdown(sock, SHUT_RDWR);
            return;
        }
    }
}

FakeResponder::FakeResponder(int copies, std::vector<std::string> replyFrom) : m_copies(copies)
{
    for (const std::string& address : replyFrom) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        // An address that cannot be bound is left out; with none left, the thread answers from the
        // receiving socket.
        if (s >= 0 && bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
            m_replySockets.push_back(s);
        else if (s >= 0)
            close(s);
    }
    m_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bound to any address: a datagram to the loopback broadcast address
    // reaches only sockets that are not bound to one address.
    sockaddr_in a = Loopback(0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (m_sock >= 0 && bind(m_sock, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
        m_port = LocalPort(m_sock);
    m_thread = std::thread([this] {
        while (!m_stop) {
            pollfd p{m_sock, POLLIN, 0};
            if (poll(&p, 1, kPollMs) <= 0)
                continue;
            uint8_t buf[1024];
            sockaddr_in from;
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                continue;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_last.assign(buf, buf + n);
            }
            // Counted after the bytes are stored, so a test that sees Probes() rise can read that
            // datagram with LastProbe().
            ++m_probes;
            const std::vector<int> senders =
                m_replySockets.empty() ? std::vector<int>{m_sock} : m_replySockets;
            // Two addresses and 3 copies give 6 datagrams for one probe.
            for (int s : senders)
                for (int i = 0; i < m_copies; ++i)
                    sendto(s, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
    });
}

FakeResponder::~FakeResponder()
{
    m_stop = true;
    m_thread.join();
    for (int s : m_replySockets)
        close(s);
    if (m_sock >= 0)
        close(m_sock);
}

Bytes FakeResponder::LastProbe() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_last;
}

}  // namespace zemtest
