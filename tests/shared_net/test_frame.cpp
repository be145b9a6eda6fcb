// Frame codec: the layout of a built frame, the checks, and the receiver's
// resynchronisation, limits, closes and time-outs over a socket pair.
#include "NelFrame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Builds a whole frame in a buffer of exactly the needed size: 4 payload bytes plus the overhead
// give 13. With an empty payload data() may be null, which NelBuildFrame has to accept as long as
// the length is 0.
Bytes Frame(uint8_t command, const Bytes& payload)
{
    Bytes out(payload.size() + NEL_FRAME_OVERHEAD);
    EXPECT_EQ(NelBuildFrame(command, payload.data(), uint16_t(payload.size()), out.data()), 0);
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The step of 7 changes every byte from its neighbour, so a shifted payload compares unequal;
// Filled(4, 4) is 4, 11, 18, 25. A 0x55 is followed by 0x5C, never by 0xAA, so the data cannot
// look like the start of a frame.
Bytes Filled(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

// A frame header announcing `L` (the length field) with nothing after it.
Bytes Header(uint16_t L)
{
    // The length field is big-endian and counts the command byte plus the payload, so 1 is the
    // smallest valid value and 0 is refused.
    return {0x55, 0xAA, 'Z', 'E', 'M', uint8_t(L >> 8), uint8_t(L)};
}

// Both ends of a connected stream socket pair; the test reads from `rx`
// and writes to (or closes) `tx`.
struct Pipe {
    int rx = -1;
    int tx = -1;
    Pipe()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        rx = sv[0];
        tx = sv[1];
    }
    ~Pipe()
    {
        if (rx >= 0)
            close(rx);
        CloseTx();
    }
    void CloseTx()
    {
        if (tx >= 0)
            close(tx);
        tx = -1;
    }
    void Write(const Bytes& b) const { ASSERT_EQ(NelSendAll(tx, b.data(), int(b.size())), 0); }
};

struct Received {
    int rc = 99;
    uint8_t command = 0;
    Bytes payload;
};

// The 5-second default turns a frame that never comes into NEL_FRAME_TIMEOUT instead of a hang.
// The length and the buffer are read only after NEL_FRAME_RECEIVED, so any other result leaves
// payload empty.
Received Receive(int sock, uint32_t capacity = NEL_FRAME_BUFFER_SIZE, long seconds = 5,
                 bool returnOnTimeout = true)
{
    // One guard byte past the capacity shows any write beyond it.
    Bytes buffer(capacity + 1, 0xEE);
    Received r;
    uint16_t length = 0xFFFF;
    r.rc = NelRecvFrame(sock, &r.command, buffer.data(), &length, seconds, 0, returnOnTimeout,
                        capacity);
    EXPECT_EQ(buffer[capacity], 0xEE) << "write past the payload buffer";
    if (r.rc == NEL_FRAME_RECEIVED)
        r.payload.assign(buffer.begin(), buffer.begin() + length);
    return r;
}

TEST(FrameBuild, KnownFramesAreExact)
{
    // The length field is 4 + 1 = 5. The checksum brings the sum of length bytes, command and
    // payload to 0 modulo 256: 0x05 + 0x07 + 0x01 = 0x0D, and 0x0D + 0xF3 = 0x100. The magic stays
    // out of the sum.
    EXPECT_EQ(Frame(7, {0x01, 0x00, 0x00, 0x00}),
              (Bytes{0x55, 0xAA, 0x5A, 0x45, 0x4D, 0x00, 0x05, 0x07, 0x01, 0x00, 0x00, 0x00, 0xF3}));
    // Empty payload: magic, length 0x00 0x01, command, checksum.
    EXPECT_EQ(Frame(0xFD, {}), (Bytes{0x55, 0xAA, 'Z', 'E', 'M', 0x00, 0x01, 0xFD, 0x02}));
    const Bytes largest = Frame(1, Filled(NEL_FRAME_MAX_PAYLOAD, 3));
    EXPECT_EQ(largest.size(), NEL_FRAME_BUFFER_SIZE);
    // The first argument is the value of the length field, hence the payload size plus one. The
    // payload starts at offset 8, after five magic bytes, two length bytes and the command.
    EXPECT_EQ(NelCheckFrameSum(uint16_t(NEL_FRAME_MAX_PAYLOAD + 1), 1, largest.data() + 8,
                               largest.back()),
              0);
}

TEST(FrameBuild, RefusesWhatNoBufferCanHold)
{
    Bytes out(NEL_FRAME_BUFFER_SIZE + 16, 0xEE);
    const Bytes payload = Filled(NEL_FRAME_MAX_PAYLOAD + 1, 1);
    EXPECT_EQ(NelBuildFrame(1, payload.data(), uint16_t(payload.size()), out.data()), -1);
    EXPECT_EQ(NelBuildFrame(1, nullptr, 4, out.data()), -1);
    EXPECT_EQ(NelBuildFrame(1, payload.data(), 4, nullptr), -1);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xEE);
}

TEST(FrameChecks, MagicAndChecksum)
{
    const Bytes f = Frame(9, {1, 2, 3});
    EXPECT_EQ(NelCheckFrameMagic(f.data()), 0);
    for (size_t i = 0; i < 5; ++i) {
        Bytes m(f.begin(), f.begin() + 5);
        m[i] ^= 0x01;
        EXPECT_EQ(NelCheckFrameMagic(m.data()), -1) << "byte " << i;
    }
    EXPECT_EQ(NelCheckFrameSum(4, 9, f.data() + 8, f[11]), 0);
    EXPECT_EQ(NelCheckFrameSum(4, 9, f.data() + 8, uint8_t(f[11] + 1)), -1);
    // Command 8 in place of 9 shifts the sum by one, length 0 does not even cover the command
    // byte, and length 4 promises three payload bytes that a null pointer cannot supply.
    EXPECT_EQ(NelCheckFrameSum(4, 8, f.data() + 8, f[11]), -1);
    EXPECT_EQ(NelCheckFrameSum(0, 9, f.data() + 8, f[11]), -1);
    EXPECT_EQ(NelCheckFrameSum(4, 9, nullptr, f[11]), -1);
    // An empty payload: only the length bytes and the command are summed.
    EXPECT_EQ(NelCheckFrameSum(1, 0, nullptr, 0xFF), 0);
}

// Every stream below holds, somewhere after its noise, the frame `want`
// and then a closing frame (command 0x77), which must come out next: the
// receiver neither loses nor swallows what follows a frame.
struct StreamCase {
    const char* name;
    Bytes stream;
    uint8_t command;
    Bytes payload;
    uint32_t capacity = NEL_FRAME_BUFFER_SIZE;
};

std::vector<StreamCase> StreamCases()
{
    const Bytes p4 = {0x01, 0x00, 0x00, 0x00};
    const Bytes f7 = Frame(7, p4);
    Bytes badSum = Frame(3, {9, 9});
    // XOR with a non-zero value always changes the byte, here 0xE8 to 0xB2, so this frame is sure
    // to fail its sum.
    badSum.back() ^= 0x5A;
    // Some entries depend on exact values. After the header with length 0, 0x07 + 0xF9 is 0 modulo
    // 256, so the length itself must be refused. Where five magic bytes precede f7, its own 0x55
    // 0xAA is read as the length 21930, and the frame is found only if those two bytes are
    // searched again. With capacity 4, a 9-byte payload is too long while the 4 bytes of f7 just
    // fit.
    std::vector<StreamCase> c = {
        {"plain", f7, 7, p4},
        {"empty payload", Frame(0x21, {}), 0x21, {}},
        {"garbage before", Join({{0x00, 0xAA, 0x5A, 0x13, 0x55, 0x00, 0xFF}, f7}), 7, p4},
        {"five-byte near-miss", Join({{0x55, 0xAA, 'Z', 'E', 'X'}, f7}), 7, p4},
        {"near-miss in every magic byte",
         Join({{0x55, 0x00, 0x55, 0xAA, 0x00, 0x55, 0xAA, 'Z', 0x00, 0x55, 0xAA, 'Z', 'E', 0x00},
               f7}),
         7, p4},
        // The frame starts inside the four bytes read after a false 0x55.
        {"frame starts at the second byte of a near-miss", Join({{0x55}, f7}), 7, p4},
        {"frame starts at the fourth byte of a near-miss", Join({{0x55, 0xAA, 'Z'}, f7}), 7, p4},
        {"frame starts at the fifth byte of a near-miss", Join({{0x55, 0xAA, 'Z', 'E'}, f7}), 7,
         p4},
        {"bad checksum before", Join({badSum, f7}), 7, p4},
        {"length field 0 before", Join({Header(0), {0x07, 0xF9}, f7}), 7, p4},
        {"length beyond the largest payload", Join({Header(NEL_FRAME_MAX_PAYLOAD + 2), f7}), 7,
         p4},
        {"length field that starts the frame", Join({{0x55, 0xAA, 'Z', 'E', 'M'}, f7}), 7, p4},
        {"largest payload", Frame(5, Filled(NEL_FRAME_MAX_PAYLOAD, 1)), 5,
         Filled(NEL_FRAME_MAX_PAYLOAD, 1)},
        {"payload beyond a small buffer", Join({Frame(6, Filled(9, 4)), f7}), 7, p4, 4},
        {"payload filling a small buffer", Frame(6, Filled(4, 4)), 6, Filled(4, 4), 4},
    };
    return c;
}

void SendBytewise(int sock, const Bytes& stream)
{
    // One byte per send makes the receiver cope with short reads inside a frame. Long streams skip
    // the pause, which would add up over the largest payload.
    for (size_t i = 0; i < stream.size(); ++i) {
        ASSERT_EQ(NelSendAll(sock, &stream[i], 1), 0);
        if (stream.size() < 100)
            std::this_thread::sleep_for(200us);
    }
}

class FrameStream : public ::testing::TestWithParam<bool> {};

// Sending has its own thread so that a stream larger than the socket buffer cannot block the test
// before it starts to read. The second Receive shows that the first took nothing beyond its frame.
// The join must come before pipe and stream, which the lambda holds by reference, go out of scope.
TEST_P(FrameStream, SkipsNoiseAndReceivesTheFrame)
{
    const bool bytewise = GetParam();
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        const Bytes stream = Join({c.stream, Frame(0x77, {0x42})});
        std::thread sender([&] {
            if (bytewise)
                SendBytewise(pipe.tx, stream);
            else
                pipe.Write(stream);
        });
        const Received r = Receive(pipe.rx, c.capacity);
        const Received next = Receive(pipe.rx, c.capacity);
        sender.join();
        EXPECT_EQ(r.rc, NEL_FRAME_RECEIVED);
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.payload, c.payload);
        EXPECT_EQ(next.rc, NEL_FRAME_RECEIVED);
        EXPECT_EQ(next.command, 0x77);
        EXPECT_EQ(next.payload, Bytes{0x42});
    }
}

INSTANTIATE_TEST_SUITE_P(Frame, FrameStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByteBySegment" : "Whole"; });

// The split lies at a valid length field: a close before it gives NEL_FRAME_PEER_CLOSED, a close
// after it cuts off an announced frame and gives NEL_FRAME_ERROR. A refused length or a bad
// checksum (0 in place of 0xF3) sends the receiver back to searching, so the close that follows
// counts as one between frames.
TEST(FrameReceive, PeerClosingGivesClosedBeforeTheCommandByteAndErrorAfter)
{
    const Bytes f = Frame(7, {1, 0, 0, 0});
    struct Case {
        const char* name;
        Bytes sent;
        int want;
    };
    const Case cases[] = {
        {"nothing", {}, NEL_FRAME_PEER_CLOSED},
        {"garbage only", {1, 2, 3}, NEL_FRAME_PEER_CLOSED},
        {"three magic bytes", Bytes(f.begin(), f.begin() + 3), NEL_FRAME_PEER_CLOSED},
        {"one length byte", Bytes(f.begin(), f.begin() + 6), NEL_FRAME_PEER_CLOSED},
        {"invalid length field", Header(0), NEL_FRAME_PEER_CLOSED},
        {"length, no command", Bytes(f.begin(), f.begin() + 7), NEL_FRAME_ERROR},
        {"command byte", Bytes(f.begin(), f.begin() + 8), NEL_FRAME_ERROR},
        {"part of the payload", Bytes(f.begin(), f.begin() + 10), NEL_FRAME_ERROR},
        {"all but the checksum", Bytes(f.begin(), f.end() - 1), NEL_FRAME_ERROR},
        {"a frame with a bad checksum", Join({Bytes(f.begin(), f.end() - 1), {0}}),
         NEL_FRAME_PEER_CLOSED},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        pipe.Write(c.sent);
        // Bytes already queued stay readable after the close, so writing and closing first needs
        // no second thread.
        pipe.CloseTx();
        EXPECT_EQ(Receive(pipe.rx).rc, c.want) << c.name;
    }
}

TEST(FrameReceive, TimeOutReturnsOrWaitsAgain)
{
    Pipe pipe;
    const auto start = std::chrono::steady_clock::now();
    uint8_t cmd = 0;
    uint8_t payload[NEL_FRAME_BUFFER_SIZE];
    uint16_t length = 0;
    // The 150000 is in microseconds; the check below allows 10 ms for timer rounding.
    EXPECT_EQ(NelRecvFrame(pipe.rx, &cmd, payload, &length, 0, 150000, true), NEL_FRAME_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

    // A partial frame followed by a pause still times out with returnOnTimeout.
    pipe.Write({0x55, 0xAA});
    EXPECT_EQ(NelRecvFrame(pipe.rx, &cmd, payload, &length, 0, 50000, true), NEL_FRAME_TIMEOUT);

    // Without returnOnTimeout the receiver waits again and again until the
    // frame comes, however many waits it takes.
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        pipe.Write(Frame(4, {8}));
    });
    // With 20 ms per wait and the frame sent after 300 ms, about 15 waits run out before this call
    // returns.
    EXPECT_EQ(NelRecvFrame(pipe.rx, &cmd, payload, &length, 0, 20000, false), NEL_FRAME_RECEIVED);
    late.join();
    EXPECT_EQ(cmd, 4);
    EXPECT_EQ(length, 1);
}

// Nothing is written to the pipe, so a call on it that got past the argument checks would wait one
// second and return NEL_FRAME_TIMEOUT. NEL_FRAME_ERROR therefore shows that the argument was
// refused.
TEST(FrameReceive, BadArgumentsFailAtOnce)
{
    Pipe pipe;
    uint8_t cmd = 0;
    uint8_t payload[16];
    uint16_t length = 0;
    EXPECT_EQ(NelRecvFrame(-1, &cmd, payload, &length, 1, 0, true, 16), NEL_FRAME_ERROR);
    EXPECT_EQ(NelRecvFrame(pipe.rx, nullptr, payload, &length, 1, 0, true, 16), NEL_FRAME_ERROR);
    EXPECT_EQ(NelRecvFrame(pipe.rx, &cmd, payload, nullptr, 1, 0, true, 16), NEL_FRAME_ERROR);
    EXPECT_EQ(NelRecvFrame(pipe.rx, &cmd, nullptr, &length, 1, 0, true, 16), NEL_FRAME_ERROR);
    EXPECT_EQ(NelRecvFrame(pipe.rx, &cmd, payload, &length, -1, 0, true, 16), NEL_FRAME_ERROR);
    // A socket that is not a socket at all.
    EXPECT_EQ(NelRecvFrame(10000, &cmd, payload, &length, 1, 0, true, 16), NEL_FRAME_ERROR);
}

TEST(FrameSend, SendsEverythingAndSurvivesAClosedPeer)
{
    Pipe pipe;
    // The length is taken modulo 65536.
    const Bytes data = {1, 2, 3};
    // 65539 modulo 65536 is 3, the size of data; taken literally the length would read far past
    // the vector.
    ASSERT_EQ(NelSendAll(pipe.tx, data.data(), 65536 + 3), 0);
    uint8_t got[3] = {};
    ASSERT_EQ(recv(pipe.rx, got, 3, MSG_WAITALL), 3);
    EXPECT_EQ(Bytes(got, got + 3), data);

    EXPECT_EQ(NelSendAll(-1, data.data(), 3), -1);
    EXPECT_EQ(NelSendAll(pipe.tx, nullptr, 3), -1);

    // Writing to a peer that has gone must fail, not raise SIGPIPE (which
    // would end this process: nothing here ignores it).
    close(pipe.rx);
    // Marks the descriptor as closed, or ~Pipe would close the same number a second time.
    pipe.rx = -1;
    const Bytes big(100000, 0x33);
    EXPECT_EQ(NelSendAll(pipe.tx, big.data(), 60000), -1);
}

}  // namespace
