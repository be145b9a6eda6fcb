// Socket classes: the base that owns one socket, the TCP listener of the
// service's command and notice ports, the UDP socket of the discovery
// responder and the connecting TCP socket of the utility.
//
// Errors are results, never exceptions; a closed or never-opened socket has
// handle -1 and every operation on it fails or does nothing. A socket object
// is used by its owner's thread. Another thread that must end the owner's
// connection calls Shutdown (or NelShutdownSocket): that wakes the owner's
// waits and reads, and only the owner closes.
#pragma once

#include <cstdint>
#include <mutex>

#include <netinet/in.h>

// Prepares the process for sockets, once: a peer that has gone away must
// show up as an error, never as SIGPIPE, so SIGPIPE is ignored unless the
// program has installed a handler of its own. Every socket object calls it.
void NelSocketStartup();

// Ends all traffic on a socket that another thread owns, so that its waits
// and reads return at once; the socket stays open until its owner closes it.
void NelShutdownSocket(int sock);

// A handle that a wait can watch beside a socket, so that a thread blocked
// on traffic can be woken for a stop instead of waking every so often to
// look: once set it stays readable until cleared. Safe from any thread.
class NelWakeHandle {
public:
    NelWakeHandle();
    ~NelWakeHandle();
    NelWakeHandle(const NelWakeHandle&) = delete;
    NelWakeHandle& operator=(const NelWakeHandle&) = delete;

    void Set();
    void Clear();
    // -1 when it could not be created (waits then cannot be cut short).
    int Handle() const { return m_hEvent; }

private:
    int m_hEvent;
};

// Waits until `sock` is readable or the wake handle is set; -1 ms waits
// without limit, a negative handle is left out. 1 the socket is readable,
// 0 time-out or woken, -1 error.
int NelWaitReadableOrWoken(int sock, int wakeHandle, int milliseconds);

class NelSocket {
public:
    NelSocket();
    virtual ~NelSocket();
    // A TCP stream socket (IPv4); an open socket is closed first. True when created.
    virtual bool Create();
    // Closes the socket when open; the handle becomes -1. True.
    virtual bool Close();
    // TCP_NODELAY 1, SO_KEEPALIVE 1, SO_OOBINLINE 0, SO_REUSEADDR 1; results ignored. True.
    virtual bool SetOptions();

    NelSocket(const NelSocket&) = delete;
    NelSocket& operator=(const NelSocket&) = delete;

    int GetSocket() const { return m_hSocket; }
    // Safe from any thread: see NelShutdownSocket.
    void Shutdown();

protected:
    // Closes an open socket, then opens an IPv4 socket of the given type.
    bool CreateOfType(int type, int protocol);
    // Closes the handle under the handle lock; the handle becomes -1.
    void CloseHandle();

    int m_hSocket = -1;

private:
    std::mutex m_handleLock;
};

class NelTcpServer : public NelSocket {
public:
    // Listens on any address at `port` at once; when that fails the handle
    // stays -1 (the owner tests it).
    NelTcpServer(uint16_t port, int backlog);
    // The same on one IPv4 address (host byte order, e.g. INADDR_LOOPBACK).
    NelTcpServer(uint16_t port, int backlog, uint32_t address);

    // Closes when open, creates, sets the options, binds and listens with a
    // backlog of backlog + 1; a failed bind or listen closes the socket and
    // gives false.
    bool Open();
    // 0 accepted (AcceptedSocket and PeerAddress are set), 1 no listening
    // socket, 2 the network is down, 3 any other error. Waits without limit
    // for a connection.
    int Accept();
    // Waits up to 1 s for a connection and accepts it: true when one was
    // accepted. No listening socket: the wait lasts its second and gives
    // false. A listener that has failed is re-opened.
    bool WaitAccept();
    // The same without a time limit, cut short (false) when `wakeHandle`
    // is set. Without a listening socket or a wake handle (-1) it waits at
    // most 1 s, as above.
    bool WaitAccept(int wakeHandle);

    // The connection of the last successful accept; the caller owns it
    // from then on (this object never closes it).
    int AcceptedSocket() const { return m_hAccepted; }
    const sockaddr_in& PeerAddress() const { return m_peerAddr; }
    // The port asked for, and the one the listener is bound to (the one
    // chosen by the system when 0 was asked).
    uint16_t Port() const { return m_wPort; }
    uint16_t LocalPort() const;

private:
    int AcceptOnce();
    // After the wait has said a connection is there.
    bool AcceptReady();

    uint16_t m_wPort;
    int m_nBacklog;
    sockaddr_in m_localAddr;
    int m_hAccepted = -1;
    sockaddr_in m_peerAddr;
};

class NelUdpSocket : public NelSocket {
public:
    // Opens a datagram socket bound to any address at `port`; the handle
    // is -1 when that fails.
    explicit NelUdpSocket(uint16_t port);
    // The same on one IPv4 address (host byte order).
    NelUdpSocket(uint16_t port, uint32_t address);

    // A datagram socket (IPv4); an open socket is closed first.
    bool Create() override;
    // SO_BROADCAST 1 (its failure gives false), SO_REUSEADDR 1.
    bool SetOptions() override;

    // Waits up to 200 ms for a datagram and receives it into at most
    // `*length` bytes; its sender becomes the peer address and `*length` the
    // number of bytes received. False on time-out or error, and for a
    // datagram longer than `*length`, which is dropped whole rather than
    // cut short (the peer and `*length` then stay as they were).
    bool RecvFrom(char* buffer, int* length);
    // Sends `*length` bytes to the peer address; `*length` = bytes sent.
    // False on error (no peer yet included).
    bool SendTo(const char* buffer, int* length);

    const sockaddr_in& PeerAddress() const { return m_peerAddr; }
    void SetPeerAddress(const sockaddr_in& peer) { m_peerAddr = peer; }
    uint16_t LocalPort() const;

private:
    void OpenBound();

    sockaddr_in m_localAddr;
    sockaddr_in m_peerAddr;
    int m_nPeerAddrLen = int(sizeof(sockaddr_in));
};

class NelTcpClient : public NelSocket {
public:
    // Takes `host` as a dotted IPv4 address, or else resolves it by name
    // (the first IPv4 address), then keeps the name that the address
    // resolves back to (empty when that fails) as the host name.
    NelTcpClient(const char* host, uint16_t port);

    // Closes when open, creates, sets the options and connects; on failure
    // the socket is closed and the result false. A host that could not be
    // resolved never connects.
    bool Connect();

    const char* HostName() const { return m_szHostName; }
    const sockaddr_in& ServerAddress() const { return m_serverAddr; }
    bool HasAddress() const { return m_bResolved; }

private:
    sockaddr_in m_serverAddr;
    char m_szHostName[256];
    bool m_bResolved = false;
};
