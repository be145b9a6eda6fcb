// TCP listener, TCP client and UDP socket on the loopback address only:
// listening, accepting and its one-second wait, waking another thread's
// connection, sends to a closed peer, and datagram replies and limits.
#include "NelFrame.h"
#include "NelSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Host byte order, 0x7F000001: the server and UDP constructors are given it like this, while
// LoopbackAt converts it for a sockaddr.
constexpr uint32_t kLoopback = INADDR_LOOPBACK;

sockaddr_in LoopbackAt(uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    return a;
}

std::string Dotted(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// A listener on an ephemeral loopback port with one accepted client.
struct Connection {
    // The server must be declared before the client: members are initialised in this order, and
    // the client needs the port that the system chose for 0.
    NelTcpServer server{0, 4, kLoopback};
    NelTcpClient client{"127.0.0.1", server.LocalPort()};
    int accepted = -1;

    // Connect returns before anyone accepts because the kernel completes the handshake for a
    // listening socket, so one thread can play both sides. ASSERT macros cannot be used in a
    // constructor, so the tests check accepted themselves.
    Connection()
    {
        EXPECT_GE(server.GetSocket(), 0);
        EXPECT_TRUE(client.Connect());
        EXPECT_TRUE(server.WaitAccept());
        accepted = server.AcceptedSocket();
    }
    ~Connection()
    {
        if (accepted >= 0)
            close(accepted);
    }
};

// The second server keeps its port number through the failed start, so Open can try the same one
// again after the first lets it go. Until then Accept reports failure with 1.
TEST(TcpServer, PortInUseLeavesNoSocket)
{
    NelTcpServer first(0, 4, kLoopback);
    ASSERT_GE(first.GetSocket(), 0);
    NelTcpServer second(first.LocalPort(), 4, kLoopback);
    EXPECT_EQ(second.GetSocket(), -1);
    EXPECT_EQ(second.Accept(), 1);
    // Once the port is free again the listener can be opened.
    const uint16_t port = first.LocalPort();
    first.Close();
    EXPECT_TRUE(second.Open());
    EXPECT_EQ(second.LocalPort(), port);
}

TEST(TcpServer, WaitAcceptGivesUpAfterAboutOneSecond)
{
    NelTcpServer listening(0, 4, kLoopback);
    ASSERT_GE(listening.GetSocket(), 0);
    NelTcpServer closed(0, 4, kLoopback);
    closed.Close();
    // With and without a listener: a bounded wait, never a busy return.
    for (NelTcpServer* s : {&listening, &closed}) {
        const auto start = Clock::now();
        EXPECT_FALSE(s->WaitAccept());
        const auto spent = Clock::now() - start;
        EXPECT_GE(spent, 900ms);
        EXPECT_LT(spent, 5s);
    }
}

TEST(TcpServer, AcceptsAndCarriesFramesBothWays)
{
    Connection c;
    ASSERT_GE(c.accepted, 0);
    EXPECT_EQ(Dotted(c.server.PeerAddress()), "127.0.0.1");
    EXPECT_EQ(Dotted(c.client.ServerAddress()), "127.0.0.1");

    uint8_t frame[NEL_FRAME_BUFFER_SIZE];
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(NelBuildFrame(253, hello, 2, frame), 0);
    ASSERT_EQ(NelSendAll(c.accepted, frame, 2 + NEL_FRAME_OVERHEAD), 0);
    uint8_t cmd = 0;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE];
    uint16_t length = 0;
    ASSERT_EQ(NelRecvFrame(c.client.GetSocket(), &cmd, payload, &length, 5, 0, true), 0);
    EXPECT_EQ(cmd, 253);
    EXPECT_EQ(length, 2);

    std::vector<uint8_t> big(NEL_FRAME_MAX_PAYLOAD, 0x5A);
    ASSERT_EQ(NelBuildFrame(9, big.data(), uint16_t(big.size()), frame), 0);
    // One thread sends the largest frame and only then reads it, so the frame has to fit into the
    // kernel's socket buffers.
    ASSERT_EQ(NelSendAll(c.client.GetSocket(), frame, int(NEL_FRAME_BUFFER_SIZE)), 0);
    ASSERT_EQ(NelRecvFrame(c.accepted, &cmd, payload, &length, 5, 0, true), 0);
    EXPECT_EQ(cmd, 9);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + length), big);
}

// All three connections are made before the first accept and wait in the kernel's queue. The
// caller closes each accepted descriptor itself.
TEST(TcpServer, ManyConnectionsAreAcceptedInTurn)
{
    NelTcpServer server(0, 2, kLoopback);
    ASSERT_GE(server.GetSocket(), 0);
    std::vector<std::unique_ptr<NelTcpClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<NelTcpClient>("127.0.0.1", server.LocalPort()));
        ASSERT_TRUE(clients.back()->Connect());
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(server.WaitAccept()) << i;
        close(server.AcceptedSocket());
    }
}

TEST(TcpClient, DottedAndNamedHostsAndTheirNames)
{
    NelTcpServer server(0, 4, kLoopback);
    ASSERT_GE(server.GetSocket(), 0);

    // The name kept is what the address resolves back to.
    const sockaddr_in lo = LoopbackAt(0);
    char expected[256] = {};
    // NI_NAMEREQD makes the lookup fail when the address has no name, and expected is then empty.
    // Both spellings of the host must end up with this same name, whichever was passed in.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&lo), sizeof lo, expected, sizeof expected,
                    nullptr, 0, NI_NAMEREQD) != 0)
        expected[0] = '\0';

    for (const char* host : {"127.0.0.1", "localhost"}) {
        NelTcpClient client(host, server.LocalPort());
        EXPECT_TRUE(client.HasAddress()) << host;
        EXPECT_EQ(Dotted(client.ServerAddress()), "127.0.0.1") << host;
        EXPECT_EQ(ntohs(client.ServerAddress().sin_port), server.LocalPort());
        EXPECT_STREQ(client.HostName(), expected) << host;
        EXPECT_TRUE(client.Connect()) << host;
        ASSERT_TRUE(server.WaitAccept());
        close(server.AcceptedSocket());
    }
}

TEST(TcpClient, FailedConnectsLeaveNoSocket)
{
    uint16_t freePort = 0;
    {
        // The system picks a port for the probe and the end of the block releases it, which leaves
        // a port number without a listener, where a connect is refused.
        NelTcpServer probe(0, 1, kLoopback);
        freePort = probe.LocalPort();
    }
    NelTcpClient refused("127.0.0.1", freePort);
    EXPECT_FALSE(refused.Connect());
    EXPECT_EQ(refused.GetSocket(), -1);

    // No host: nothing to connect to, and never the local machine by accident.
    NelTcpClient none(nullptr, freePort);
    // With a null host HostName gives an empty string, not a null pointer, and Connect has to fail
    // although a port is set.
    EXPECT_FALSE(none.HasAddress());
    EXPECT_STREQ(none.HostName(), "");
    EXPECT_FALSE(none.Connect());
    EXPECT_EQ(none.GetSocket(), -1);
}

TEST(TcpClient, SendToAClosedPeerFailsWithoutEndingTheProcess)
{
    Connection c;
    ASSERT_GE(c.accepted, 0);
    close(c.accepted);
    // Keeps ~Connection from closing the same number twice.
    c.accepted = -1;
    // The first send may still be taken by the kernel; the reset that it
    // draws makes a later one fail. Nothing here ignores SIGPIPE.
    const std::vector<uint8_t> data(4096, 1);
    int rc = 0;
    // Up to 100 tries with 10 ms between them give the reset about a second to arrive.
    for (int i = 0; i < 100 && rc == 0; ++i) {
        rc = NelSendAll(c.client.GetSocket(), data.data(), int(data.size()));
        if (rc == 0)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rc, -1);
}

// A connection thread's receive: 2-second waits repeated until a frame
// comes, as the service's connection threads wait.
std::future<int> ReceiveInBackground(int sock)
{
    // The future of std::async waits for its thread when destroyed. The tests create it after the
    // Connection, so it goes first and the sockets outlive the receive.
    return std::async(std::launch::async, [sock] {
        uint8_t cmd = 0;
        uint8_t payload[NEL_FRAME_BUFFER_SIZE];
        uint16_t length = 0;
        return NelRecvFrame(sock, &cmd, payload, &length, 2, 0, false);
    });
}

TEST(TcpShutdown, WakesTheOwnerBlockedInAReceive)
{
    Connection c;
    ASSERT_GE(c.accepted, 0);
    // The connection thread waits without time-out; another thread ends it.
    auto reader = ReceiveInBackground(c.accepted);
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    // Shutdown ends the blocked receive but keeps the descriptor open; closing it here would free
    // the number for reuse while the reader is still in its call. No byte of a frame has come, so
    // the result is NEL_FRAME_PEER_CLOSED and not NEL_FRAME_ERROR.
    NelShutdownSocket(c.accepted);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), NEL_FRAME_PEER_CLOSED);
}

TEST(TcpShutdown, ThroughTheClientObjectWhileItsOwnerReads)
{
    Connection c;
    ASSERT_GE(c.accepted, 0);
    auto reader = ReceiveInBackground(c.client.GetSocket());
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    c.client.Shutdown();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), NEL_FRAME_PEER_CLOSED);
    EXPECT_GE(c.client.GetSocket(), 0);  // only the owner closes
    c.client.Close();
    EXPECT_EQ(c.client.GetSocket(), -1);
    c.client.Shutdown();  // harmless once closed
}

// --- UDP ----------------------------------------------------------------

struct Udp {
    // One server and two senders on ports the system picks. Only the senders get a peer here; the
    // server takes its own from the datagrams it receives.
    NelUdpSocket server{0, kLoopback};
    NelUdpSocket a{0, kLoopback};
    NelUdpSocket b{0, kLoopback};
    Udp()
    {
        EXPECT_GE(server.GetSocket(), 0);
        a.SetPeerAddress(LoopbackAt(server.LocalPort()));
        b.SetPeerAddress(LoopbackAt(server.LocalPort()));
    }
};

bool Send(NelUdpSocket& s, const std::string& text)
{
    int n = int(text.size());
    return s.SendTo(text.data(), &n) && n == int(text.size());
}

// Returns a marker text if RecvFrom fails, which keeps a time-out apart from an empty datagram.
// The count goes in as the capacity and comes out as the received length; the '#' behind the
// capacity shows a write past it.
std::string Recv(NelUdpSocket& s, int capacity = 1024)
{
    std::vector<char> buffer(size_t(capacity) + 1, '#');
    int n = capacity;
    if (!s.RecvFrom(buffer.data(), &n))
        return "<none>";
    EXPECT_EQ(buffer[size_t(capacity)], '#');
    return std::string(buffer.data(), size_t(n));
}

TEST(UdpSocket, ReplyGoesToTheSenderOfTheLatestDatagram)
{
    Udp u;
    ASSERT_TRUE(Send(u.a, "from a"));
    ASSERT_TRUE(Send(u.b, "from b"));
    EXPECT_EQ(Recv(u.server), "from a");
    EXPECT_EQ(ntohs(u.server.PeerAddress().sin_port), u.a.LocalPort());
    EXPECT_EQ(Recv(u.server), "from b");
    ASSERT_TRUE(Send(u.server, "echo"));
    EXPECT_EQ(Recv(u.b), "echo");
    // Nothing arrives here, because the datagram from the other sender replaced this one as the
    // server's peer. The check costs one full wait.
    EXPECT_EQ(Recv(u.a), "<none>");
}

TEST(UdpSocket, ADatagramLongerThanTheBufferIsDroppedNotCut)
{
    Udp u;
    const std::string longer(100, 'L');
    const std::string exact(50, 'E');
    ASSERT_TRUE(Send(u.a, longer));
    ASSERT_TRUE(Send(u.b, exact));
    std::vector<char> buffer(64, '#');
    int n = 50;
    // The buffer has 64 bytes but only 50 are offered, so 100 do not fit: the call fails, n keeps
    // 50 and the peer is cleared. The next datagram, exactly 50 long, then arrives whole, so
    // nothing of the long one is left over.
    EXPECT_FALSE(u.server.RecvFrom(buffer.data(), &n));
    EXPECT_EQ(n, 50);
    EXPECT_EQ(u.server.PeerAddress().sin_family, AF_UNSPEC);  // no reply goes to it
    EXPECT_EQ(Recv(u.server, 50), exact);
    EXPECT_EQ(ntohs(u.server.PeerAddress().sin_port), u.b.LocalPort());
    ASSERT_TRUE(Send(u.a, ""));
    EXPECT_EQ(Recv(u.server, 50), "");
}

TEST(UdpSocket, WaitsAtMostTwoHundredMillisecondsAndNeedsAPeerToSend)
{
    NelUdpSocket s(0, kLoopback);
    ASSERT_GE(s.GetSocket(), 0);
    const auto start = Clock::now();
    EXPECT_EQ(Recv(s), "<none>");
    const auto spent = Clock::now() - start;
    EXPECT_GE(spent, 180ms);
    EXPECT_LT(spent, 3s);
    // No datagram has arrived and no peer was set, so SendTo has no destination and must fail.
    EXPECT_FALSE(Send(s, "nobody"));
}

TEST(UdpSocket, SendingToAClosedPortDoesNotHurt)
{
    uint16_t gone = 0;
    {
        NelUdpSocket probe(0, kLoopback);
        gone = probe.LocalPort();
    }
    Udp u;
    u.a.SetPeerAddress(LoopbackAt(gone));
    // The results are not checked, since only the exchange after these sends decides the test.
    for (int i = 0; i < 3; ++i)
        Send(u.a, "anyone?");
    // The socket still works afterwards.
    u.a.SetPeerAddress(LoopbackAt(u.server.LocalPort()));
    ASSERT_TRUE(Send(u.a, "still here"));
    EXPECT_EQ(Recv(u.server), "still here");
}

}  // namespace
