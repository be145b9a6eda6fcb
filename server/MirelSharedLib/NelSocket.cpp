/*
 * Wraps IPv4 sockets for a listener, a datagram responder and a connecting client, plus an eventfd
 * that can end a wait early. A shared base holds the descriptor and changes it under a lock, so
 * that a shutdown from another thread meets either the open socket or -1. The derived classes
 * build on its create and close steps: they create, set options, then bind or connect, and close
 * again on failure. Waiting goes through poll, with interruptions reported as time-outs, so
 * callers that wait without limit loop.
 */
#include "NelSocket.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Takes address and port in host byte order and stores them in network order: INADDR_LOOPBACK,
// 0x7F000001, becomes the bytes 127, 0, 0, 1.
sockaddr_in MakeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

void SetIntOption(int sock, int level, int name, int value)
{
    (void)setsockopt(sock, level, name, &value, sizeof value);
}

// Asks the system for the bound address, which gives the real port even when port 0 was requested.
// The result is in host byte order, and 0 when there is no socket or the query fails.
uint16_t BoundPort(int sock)
{
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (sock < 0 || getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Waits for `events` on `sock`; -1 waits without limit. >0 ready, 0 time-out,
// <0 error (an interruption counts as a time-out).
int WaitFor(int sock, short events, int milliseconds)
{
    pollfd p{sock, events, 0};
    const int r = poll(&p, 1, milliseconds);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    // poll counts a descriptor that is not open as ready, so without this test it would pass for
    // traffic. Error and hang-up events do stay positive: the caller's next socket call then
    // reports the cause.
    if (r > 0 && (p.revents & POLLNVAL))
        return -1;
    return r;
}

}  // namespace

// Non-blocking, so that Clear on a handle that was never set returns at once instead of hanging.
NelWakeHandle::NelWakeHandle() : m_hEvent(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

NelWakeHandle::~NelWakeHandle()
{
    if (m_hEvent >= 0)
        close(m_hEvent);
}

void NelWakeHandle::Set()
{
    // Each call adds 1 to the eventfd's counter, and the handle is readable while the counter is
    // above zero.
    if (m_hEvent >= 0)
        (void)eventfd_write(m_hEvent, 1);
}

void NelWakeHandle::Clear()
{
    // One read takes the whole counter back to zero: after three calls of Set, a single Clear is
    // enough. The value itself is not needed.
    eventfd_t value;
    if (m_hEvent >= 0)
        (void)eventfd_read(m_hEvent, &value);
}

int NelWaitReadableOrWoken(int sock, int wakeHandle, int milliseconds)
{
    pollfd p[2] = {{sock, POLLIN, 0}, {wakeHandle, POLLIN, 0}};
    const int r = poll(p, 2, milliseconds);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (p[0].revents & POLLNVAL)
        return -1;
    // The socket is looked at first, so when traffic and a wake-up arrive together the result is
    // 1. The wake handle is not cleared here; it goes on ending waits until Clear is called.
    return p[0].revents != 0 ? 1 : 0;
}

void NelSocketStartup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current;
        // sa_handler is meaningful only without SA_SIGINFO, hence the flag test. Passing a null
        // action just queries, so an existing handler is left untouched.
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO))
            signal(SIGPIPE, SIG_IGN);
    });
}

void NelShutdownSocket(int sock)
{
    if (sock >= 0)
        (void)shutdown(sock, SHUT_RDWR);
}

// --- NelSocket ---------------------------------------------------------

NelSocket::NelSocket()
{
    NelSocketStartup();
}

NelSocket::~NelSocket()
{
    CloseHandle();
}

bool NelSocket::Create()
{
    return CreateOfType(SOCK_STREAM, IPPROTO_TCP);
}

bool NelSocket::Close()
{
    CloseHandle();
    return true;
}

bool NelSocket::SetOptions()
{
    if (m_hSocket < 0)
        return true;
    SetIntOption(m_hSocket, IPPROTO_TCP, TCP_NODELAY, 1);
    SetIntOption(m_hSocket, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetIntOption(m_hSocket, SOL_SOCKET, SO_OOBINLINE, 0);
    SetIntOption(m_hSocket, SOL_SOCKET, SO_REUSEADDR, 1);
    return true;
}

void NelSocket::Shutdown()
{
    // The lock keeps the owner from closing the descriptor during the call; otherwise its number
    // could already belong to a different, newly opened file.
    std::lock_guard<std::mutex> hold(m_handleLock);
    NelShutdownSocket(m_hSocket);
}

bool NelSocket::CreateOfType(int type, int protocol)
{
    CloseHandle();
    // Opened before the lock is taken and published under it, so a concurrent Shutdown sees -1
    // until the new descriptor is stored. SOCK_CLOEXEC keeps it from being inherited by executed
    // programs.
    const int sock = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    std::lock_guard<std::mutex> hold(m_handleLock);
    m_hSocket = sock;
    return sock >= 0;
}

void NelSocket::CloseHandle()
{
    // Closing and resetting to -1 happen under one lock, so that Shutdown can never act on a
    // number that has been given back to the system.
    std::lock_guard<std::mutex> hold(m_handleLock);
    if (m_hSocket >= 0)
        close(m_hSocket);
    m_hSocket = -1;
}

// --- NelTcpServer ------------------------------------------------------

NelTcpServer::NelTcpServer(uint16_t port, int backlog) : NelTcpServer(port, backlog, INADDR_ANY) {}

NelTcpServer::NelTcpServer(uint16_t port, int backlog, uint32_t address)
    : m_wPort(port), m_nBacklog(backlog), m_localAddr(MakeAddress(address, port)),
      m_peerAddr(MakeAddress(INADDR_ANY, 0))
{
    Open();
}

bool NelTcpServer::Open()
{
    Close();
    if (!Create())
        return false;
    // Must come before bind, because SO_REUSEADDR has its effect there: it lets the port be bound
    // again while old connections linger in TIME_WAIT.
    SetOptions();
    // The listener never blocks: a connection that vanishes between the
    // wait and the accept must not hold the accepting thread.
    const int flags = fcntl(m_hSocket, F_GETFL);
    // The backlog is capped before 1 is added, so the sum cannot overflow: 5 gives 6, a negative
    // value gives 1, and a huge one gives SOMAXCONN.
    if (flags < 0 || fcntl(m_hSocket, F_SETFL, flags | O_NONBLOCK) != 0 ||
        bind(m_hSocket, reinterpret_cast<const sockaddr*>(&m_localAddr), sizeof m_localAddr) != 0 ||
        listen(m_hSocket, m_nBacklog < 0 ? 1 : std::min(m_nBacklog, SOMAXCONN - 1) + 1) != 0) {
        Close();
        return false;
    }
    return true;
}

int NelTcpServer::AcceptOnce()
{
    if (m_hSocket < 0)
        return 1;
    for (;;) {
        sockaddr_in peer;
        socklen_t len = sizeof peer;
        // Accepted sockets block, whatever the listener does.
        const int s = accept4(m_hSocket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (s >= 0) {
            // Overwrites the previous accepted handle without closing it, so the caller must take
            // each one before accepting again.
            m_hAccepted = s;
            m_peerAddr = peer;
            return 0;
        }
        if (errno == EINTR)
            continue;
        return errno == ENETDOWN ? 2 : 3;
    }
}

int NelTcpServer::Accept()
{
    for (;;) {
        const int r = AcceptOnce();
        // errno is still that of the failed accept4 here; a call placed between the two could
        // change it. "Nothing to accept" leads to the wait below, and other failures go back to
        // the caller.
        if (r != 3 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return r;
        // An interrupted wait yields 0 and simply leads to another accept attempt.
        if (WaitFor(m_hSocket, POLLIN, -1) < 0)
            return 3;
    }
}

bool NelTcpServer::WaitAccept()
{
    // poll leaves out a handle of -1, so without a listener this still
    // lasts its second instead of turning the caller's loop into a spin.
    if (WaitFor(m_hSocket, POLLIN, 1000) <= 0)
        return false;
    return AcceptReady();
}

bool NelTcpServer::WaitAccept(int wakeHandle)
{
    // Without a listener, or without a wake handle to end the wait, it
    // lasts a second as WaitAccept() does.
    const int waitMs = m_hSocket < 0 || wakeHandle < 0 ? 1000 : -1;
    if (NelWaitReadableOrWoken(m_hSocket, wakeHandle, waitMs) <= 0)
        return false;
    return AcceptReady();
}

bool NelTcpServer::AcceptReady()
{
    switch (AcceptOnce()) {
    case 0:
        return true;
    case 1:
        Open();
        return false;
    // The listener is rebuilt from the stored address and port, but this pass still gives false;
    // the caller's next wait uses the new descriptor.
    case 2:
        Close();
        Open();
        return false;
    default:
        return false;
    }
}

uint16_t NelTcpServer::LocalPort() const
{
    return BoundPort(m_hSocket);
}

// --- NelUdpSocket ------------------------------------------------------

NelUdpSocket::NelUdpSocket(uint16_t port) : NelUdpSocket(port, INADDR_ANY) {}

NelUdpSocket::NelUdpSocket(uint16_t port, uint32_t address)
    : m_localAddr(MakeAddress(address, port)), m_peerAddr(MakeAddress(INADDR_ANY, 0))
{
    m_peerAddr.sin_family = AF_UNSPEC;  // no peer until a datagram arrives
    OpenBound();
}

void NelUdpSocket::OpenBound()
{
    if (!Create())
        return;
    // Called from the constructor, so the versions of Create and SetOptions that run are this
    // class's own, even for an object of a further derived class.
    if (!SetOptions() ||
        bind(m_hSocket, reinterpret_cast<const sockaddr*>(&m_localAddr), sizeof m_localAddr) != 0)
        Close();
}

bool NelUdpSocket::Create()
{
    return CreateOfType(SOCK_DGRAM, IPPROTO_UDP);
}

bool NelUdpSocket::SetOptions()
{
    if (m_hSocket < 0)
        return false;
    const int on = 1;
    if (setsockopt(m_hSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return false;
    SetIntOption(m_hSocket, SOL_SOCKET, SO_REUSEADDR, 1);
    return true;
}

bool NelUdpSocket::RecvFrom(char* buffer, int* length)
{
    if (m_hSocket < 0 || !buffer || !length || *length < 0)
        return false;
    // Time-out and error both end here as false, so a receiving loop gets control back about five
    // times a second when idle.
    if (WaitFor(m_hSocket, POLLIN, 200) <= 0)
        return false;
    for (;;) {
        sockaddr_in from;
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC reports the datagram's real length, so that one longer
        // than the buffer can be told from one that fits exactly.
        const ssize_t r = recvfrom(m_hSocket, buffer, size_t(*length), MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // With a 512-byte buffer and a 600-byte datagram, r is 600 and the call fails, although
        // the buffer has already been overwritten with the first 512 bytes.
        if (r > *length)
            return false;
        // Stored only for an accepted datagram, so that a following SendTo answers its sender.
        // Since the length is overwritten too, the caller must set it back to the buffer size
        // before the next receive.
        m_peerAddr = from;
        m_nPeerAddrLen = int(fromLen);
        *length = int(r);
        return true;
    }
}

bool NelUdpSocket::SendTo(const char* buffer, int* length)
{
    // The family test refuses to send while the peer is still AF_UNSPEC; a received datagram or
    // SetPeerAddress with an AF_INET address lifts that.
    if (m_hSocket < 0 || !length || *length < 0 || (!buffer && *length > 0) ||
        m_peerAddr.sin_family != AF_INET)
        return false;
    for (;;) {
        const ssize_t r = sendto(m_hSocket, buffer, size_t(*length), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&m_peerAddr),
                                 socklen_t(m_nPeerAddrLen));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        *length = int(r);
        return true;
    }
}

uint16_t NelUdpSocket::LocalPort() const
{
    return BoundPort(m_hSocket);
}

// --- NelTcpClient ------------------------------------------------------

NelTcpClient::NelTcpClient(const char* host, uint16_t port)
{
    std::memset(&m_serverAddr, 0, sizeof m_serverAddr);
    std::memset(m_szHostName, 0, sizeof m_szHostName);
    if (host) {
        // A dotted address is taken as it stands, without a name lookup, which could block the
        // constructor.
        if (inet_pton(AF_INET, host, &m_serverAddr.sin_addr) == 1) {
            m_bResolved = true;
        } else {
            addrinfo hints;
            std::memset(&hints, 0, sizeof hints);
            // Restricting the results to IPv4 is what makes the cast to sockaddr_in below valid.
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
                m_serverAddr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
                m_bResolved = true;
            }
            if (found)
                freeaddrinfo(found);
        }
    }
    // Family and port are filled in before getnameinfo, which needs the family to read the
    // address. NI_NAMEREQD makes it fail when there is no name, rather than return the address as
    // digits.
    m_serverAddr.sin_family = AF_INET;
    m_serverAddr.sin_port = htons(port);
    if (m_bResolved &&
        getnameinfo(reinterpret_cast<const sockaddr*>(&m_serverAddr), sizeof m_serverAddr,
                    m_szHostName, sizeof m_szHostName, nullptr, 0, NI_NAMEREQD) != 0)
        m_szHostName[0] = '\0';
}

bool NelTcpClient::Connect()
{
    // Done before the tests, so that a false result leaves the handle at -1 whatever was open
    // before.
    Close();
    if (!m_bResolved || !Create())
        return false;
    SetOptions();
    if (connect(m_hSocket, reinterpret_cast<const sockaddr*>(&m_serverAddr), sizeof m_serverAddr) ==
        0)
        return true;
    if (errno == EINTR) {
        // The connection goes on in the background: wait for its outcome.
        int err = 0;
        socklen_t len = sizeof err;
        // WaitFor gives 0 for an interruption, so the loop waits again until the socket is ready
        // or the wait fails.
        while (WaitFor(m_hSocket, POLLOUT, -1) == 0) {
        }
        // Readiness alone does not mean connected: a refused connection also ends the wait, and
        // SO_ERROR tells the two apart.
        if (getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            return true;
    }
    Close();
    return false;
}
