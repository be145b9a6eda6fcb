// The discovery responder: probes echoed to their sender on loopback, and
// the datagrams it must never answer (so two responders cannot echo to each
// other for ever).
#include "NelDiscoveryThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../shared_threads/WaitHelpers.h"

namespace {

using Local = NelDiscoveryThread::LocalAddress;

constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFFu;  // 127.255.255.255

uint32_t Address(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// Takes the port in host order and does the swapping here. Port 0 is meant for bind(), which then
// picks a free port.
sockaddr_in Endpoint(const char* dotted, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(Address(dotted));
    return a;
}

// A client socket bound to 127.0.0.1 on a port of the system's choice.
class Probe {
public:
    Probe()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        // Without this option the system refuses a sendto() to a broadcast address, and nearly
        // every probe goes to one.
        setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in local = Endpoint("127.0.0.1", 0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~Probe() { close(m_fd); }
    // A copy would close the same descriptor a second time, perhaps after the system had given its
    // number to another socket.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    uint16_t port() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    void send(const std::string& bytes, uint32_t to, uint16_t port)
    {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(to);
        // An ASSERT needs a function returning void and leaves only that function: after a failed
        // send the calling test still runs on to its receive().
        ASSERT_EQ(sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target),
                         sizeof target),
                  ssize_t(bytes.size()));
    }
    // The next datagram within `waitMs`, with its sender's port; empty
    // (and port 0) on time-out.
    std::string receive(int waitMs, uint16_t* fromPort = nullptr)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (fromPort)
            *fromPort = 0;
        // A time-out (0) and a poll error (negative) both come back as an empty string.
        if (poll(&p, 1, waitMs) <= 0)
            return {};
        // Larger than the 1024 bytes a responder may echo, so an echo that is too long arrives
        // whole and fails the comparison instead of being cut to fit.
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                             &length);
        if (n < 0)
            return {};
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        // Built from pointer and length, so zero bytes inside the datagram survive.
        return std::string(buffer, size_t(n));
    }

private:
    int m_fd;
};

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() makes gtest skip the test body, so no test runs against a
        // responder that did not start.
        ASSERT_TRUE(responder.Start());
        // A successful Start() is not taken as proof that the port is bound. Only a non-zero
        // GetBoundPort() gives an address worth sending to.
        ASSERT_TRUE(waits::until([&] { return responder.GetBoundPort() != 0; }));
        port = responder.GetBoundPort();
    }

    // Port 0: the responder takes a free port of the system's choice.
    NelDiscoveryThread responder{0};
    uint16_t port = 0;
};

TEST_F(DiscoveryTest, ABroadcastProbeIsEchoedToItsSender)
{
    Probe probe;
    // The explicit length keeps the final zero byte; from the bare literal the string would end
    // after three bytes.
    probe.send(std::string("ZEM\0", 4), kLoopbackBroadcast, port);
    uint16_t from = 0;
    EXPECT_EQ(probe.receive(5000, &from), std::string("ZEM\0", 4));
    // The echo must leave from the port that was probed, not from a second socket.
    EXPECT_EQ(from, port);
    // A longer datagram afterwards is still echoed whole.
    std::string hundred(100, '\x5a');
    // A responder that treated the data as C text would echo only the first 7 bytes.
    hundred[7] = '\0';
    probe.send(hundred, kLoopbackBroadcast, port);
    EXPECT_EQ(probe.receive(5000), hundred);
}

TEST_F(DiscoveryTest, EachSenderGetsItsOwnAnswer)
{
    Probe first;
    Probe second;
    first.send("one!", kLoopbackBroadcast, port);
    second.send("two!", kLoopbackBroadcast, port);
    EXPECT_EQ(first.receive(5000), "one!");
    EXPECT_EQ(second.receive(5000), "two!");
    // Nothing may follow the sender's own echo, neither a duplicate nor the answer meant for the
    // other probe. Silence has to be waited out, so this costs 300 ms whenever the test passes.
    EXPECT_EQ(first.receive(300), "");
}

TEST_F(DiscoveryTest, UnansweredDatagramsDoNotStopTheResponder)
{
    Probe probe;
    // Sent straight to us from this host: another responder's echo.
    probe.send("ZEM", Address("127.0.0.1"), port);
    // Longer than the 1024-byte buffer: dropped whole, not cut.
    probe.send(std::string(1025, 'x'), kLoopbackBroadcast, port);
    // One wait covers both datagrams sent above.
    EXPECT_EQ(probe.receive(500), "");
    // The limit is inclusive: 1024 bytes are answered, 1025 are not. This echo also shows that the
    // thread still runs after the two it ignored.
    probe.send(std::string(1024, 'y'), kLoopbackBroadcast, port);
    EXPECT_EQ(probe.receive(5000), std::string(1024, 'y'));
}

TEST_F(DiscoveryTest, StopEndsTheResponderWithinItsReceiveWait)
{
    auto begin = std::chrono::steady_clock::now();
    waits::returnsWithin("Stop", [&] { responder.Stop(); });
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    // The port goes back to 0 on stopping. The fixture destroys the responder after this, so the
    // destructor must also cope with one that is already stopped.
    EXPECT_EQ(responder.GetBoundPort(), 0);
}

struct AnswerCase {
    const char* label;
    const char* source;
    uint16_t sourcePort;
    const char* destination;
    bool answered;
};

// gtest finds this by argument lookup and prints the label for a failing case, where it would
// otherwise dump the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const AnswerCase& c)
{
    return out << c.label;
}


class DiscoveryFilterTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DiscoveryFilterTest, WhoIsAnswered)
{
    const std::vector<Local> locals = {
        {Address("127.0.0.1"), Address("255.0.0.0")},
        {Address("192.168.1.5"), Address("255.255.255.0")},
        {Address("10.0.0.7"), Address("255.255.255.255")},  // point-to-point: no broadcast
    };
    // The responder's own port in this table; a datagram coming from it counts as another
    // responder's echo.
    const uint16_t discoveryPort = 7001;
    const AnswerCase& c = GetParam();
    EXPECT_EQ(NelDiscoveryThread::ShouldAnswerForTesting(Endpoint(c.source, c.sourcePort),
                                                         Address(c.destination), discoveryPort,
                                                         locals),
              c.answered)
        << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryFilterTest,
    ::testing::Values(
        AnswerCase{"utility elsewhere, broadcast", "192.168.1.20", 50000, "255.255.255.255", true},
        AnswerCase{"utility elsewhere, unicast", "192.168.1.20", 50000, "192.168.1.5", true},
        AnswerCase{"utility elsewhere, directed", "192.168.1.20", 50000, "192.168.1.255", true},
        AnswerCase{"utility on this host, broadcast", "192.168.1.5", 50000, "255.255.255.255",
                   true},
        AnswerCase{"loopback probe, broadcast", "127.0.0.1", 50000, "127.255.255.255", true},
        AnswerCase{"lowest unprivileged port", "192.168.1.20", 1024, "255.255.255.255", true},
        AnswerCase{"another responder", "192.168.1.20", 7001, "192.168.1.5", false},
        AnswerCase{"privileged port (echo service)", "192.168.1.20", 7, "192.168.1.5", false},
        AnswerCase{"port 1023", "192.168.1.20", 1023, "255.255.255.255", false},
        AnswerCase{"limited broadcast source", "255.255.255.255", 50000, "192.168.1.5", false},
        AnswerCase{"directed broadcast source", "192.168.1.255", 50000, "192.168.1.5", false},
        AnswerCase{"loopback broadcast source", "127.255.255.255", 50000, "127.0.0.1", false},
        AnswerCase{"multicast source", "224.0.0.251", 50000, "192.168.1.5", false},
        AnswerCase{"unspecified source", "0.0.0.0", 50000, "255.255.255.255", false},
        AnswerCase{"own address, unicast", "192.168.1.5", 50000, "192.168.1.5", false},
        AnswerCase{"own loopback, unicast", "127.0.0.1", 50000, "127.0.0.1", false},
        AnswerCase{"own address, to loopback", "192.168.1.5", 50000, "127.0.0.1", false},
        AnswerCase{"own point-to-point address, unicast", "10.0.0.7", 50000, "10.0.0.7", false},
        AnswerCase{"own address, destination unknown", "192.168.1.5", 50000, "0.0.0.0", false}));

}  // namespace
