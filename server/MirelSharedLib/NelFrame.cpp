#include "NelFrame.h"

#include "MirelDebug.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

namespace {

uint8_t FrameSum(uint16_t L, uint8_t command, const uint8_t* payload, unsigned payloadLength)
{
    unsigned s = unsigned(L >> 8) + unsigned(L & 0xFF) + command;
    for (unsigned i = 0; i < payloadLength; ++i)
        s += payload[i];
    return uint8_t(0x100 - (s & 0xFF));
}

// Reads exactly the bytes the receiver asks for: first the bytes it gave
// back after a near-miss, then from the socket, waiting before every read.
// It never reads ahead, so bytes after a frame stay in the socket for the
// next call.
class FrameReader {
public:
    FrameReader(int sock, int waitMs, bool returnOnTimeout)
        : m_sock(sock), m_waitMs(waitMs), m_returnOnTimeout(returnOnTimeout)
    {
    }

    // NEL_FRAME_RECEIVED when all `n` bytes are in `dst`; NEL_FRAME_TIMEOUT,
    // NEL_FRAME_PEER_CLOSED (a read gave 0 bytes) or NEL_FRAME_ERROR.
    int Read(uint8_t* dst, size_t n)
    {
        const size_t fromBack = std::min(n, m_backCount);
        if (fromBack) {
            std::memcpy(dst, m_back + m_backStart, fromBack);
            m_backStart += fromBack;
            m_backCount -= fromBack;
        }
        for (size_t got = fromBack; got < n;) {
            const int w = WaitReadable();
            if (w != NEL_FRAME_RECEIVED)
                return w;
            const ssize_t r = recv(m_sock, dst + got, n - got, 0);
            if (r == 0)
                return NEL_FRAME_PEER_CLOSED;
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                    continue;
                return NEL_FRAME_ERROR;
            }
            got += size_t(r);
        }
        return NEL_FRAME_RECEIVED;
    }

    // Puts bytes already read back in front of the stream, to be looked at
    // again.
    void GiveBack(const uint8_t* bytes, size_t n)
    {
        uint8_t merged[sizeof m_back];
        NEL_ASSERT(n + m_backCount <= sizeof merged);
        n = std::min(n, sizeof merged - m_backCount);
        std::memcpy(merged, bytes, n);
        std::memcpy(merged + n, m_back + m_backStart, m_backCount);
        m_backCount += n;
        m_backStart = 0;
        std::memcpy(m_back, merged, m_backCount);
    }

private:
    int WaitReadable()
    {
        using Clock = std::chrono::steady_clock;
        for (;;) {
            const auto start = Clock::now();
            int left = m_waitMs;
            for (;;) {
                pollfd p{m_sock, POLLIN, 0};
                const int r = poll(&p, 1, left);
                if (r > 0) {
                    if (p.revents & POLLNVAL)
                        return NEL_FRAME_ERROR;
                    return NEL_FRAME_RECEIVED;  // data, end of stream or an error for recv to tell
                }
                if (r == 0)
                    break;
                if (errno != EINTR)
                    return NEL_FRAME_ERROR;
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::now() - start);
                left = int(std::max<long long>(0, m_waitMs - spent.count()));
            }
            if (m_returnOnTimeout)
                return NEL_FRAME_TIMEOUT;
        }
    }

    int m_sock;
    int m_waitMs;
    bool m_returnOnTimeout;
    // At most four magic bytes and two length bytes are ever given back.
    uint8_t m_back[8] = {};
    size_t m_backStart = 0;
    size_t m_backCount = 0;
};

// The wait in milliseconds, microseconds rounded up; -1 for a negative time.
int WaitMilliseconds(long seconds, long microseconds)
{
    if (seconds < 0 || microseconds < 0)
        return -1;
    const long long ms = (long long)std::min(seconds, long(INT_MAX / 1000)) * 1000 +
                         (std::min(microseconds, long(INT_MAX)) + 999) / 1000;
    return int(std::min<long long>(ms, INT_MAX));
}

// A close while a frame is under way is an error; a close between frames
// (or within the magic and length) is the peer having closed.
int InsideFrame(int rc)
{
    return rc == NEL_FRAME_PEER_CLOSED ? NEL_FRAME_ERROR : rc;
}

}  // namespace

int NelBuildFrame(uint8_t command, const uint8_t* payload, uint16_t length, uint8_t* out)
{
    if (!out || (length && !payload) || length > NEL_FRAME_MAX_PAYLOAD) {
        NEL_ASSERT(out && (length == 0 || payload) && length <= NEL_FRAME_MAX_PAYLOAD);
        return -1;
    }
    if (length)
        std::memmove(out + 8, payload, length);
    std::memcpy(out, FrameMagic, sizeof FrameMagic);
    const uint16_t L = uint16_t(length + 1);
    out[5] = uint8_t(L >> 8);
    out[6] = uint8_t(L & 0xFF);
    out[7] = command;
    out[8 + length] = FrameSum(L, command, out + 8, length);
    return 0;
}

int NelSendAll(int sock, const uint8_t* buffer, int length)
{
    const size_t n = size_t(unsigned(length) & 0xFFFFu);
    if (sock < 0 || (n && !buffer))
        return -1;
    size_t sent = 0;
    while (sent < n) {
        const ssize_t r = send(sock, buffer + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            return -1;
        sent += size_t(r);
    }
    return 0;
}

int NelRecvFrame(int sock, uint8_t* command, uint8_t* payload, uint16_t* length, long seconds,
                 long microseconds, bool returnOnTimeout, uint32_t payloadCapacity)
{
    const int waitMs = WaitMilliseconds(seconds, microseconds);
    if (sock < 0 || !command || !length || waitMs < 0 || (!payload && payloadCapacity))
        return NEL_FRAME_ERROR;
    const uint32_t limit = std::min<uint32_t>(payloadCapacity, NEL_FRAME_MAX_PAYLOAD);
    FrameReader in(sock, waitMs, returnOnTimeout);
    uint8_t head[7];
    for (;;) {
        // Magic: look for its first byte, then compare all five. On a
        // near-miss the four bytes after the 0x55 go back to be searched
        // again, since a frame may start among them.
        int rc = in.Read(head, 1);
        if (rc != NEL_FRAME_RECEIVED)
            return rc;
        if (head[0] != FrameMagic[0])
            continue;
        if ((rc = in.Read(head + 1, 4)) != NEL_FRAME_RECEIVED)
            return rc;
        if (NelCheckFrameMagic(head) != 0) {
            in.GiveBack(head + 1, 4);
            continue;
        }

        // Length: a field of 0 or one beyond the buffer makes the header
        // invalid; its two bytes are searched again.
        if ((rc = in.Read(head + 5, 2)) != NEL_FRAME_RECEIVED)
            return rc;
        const uint16_t L = uint16_t(head[5] << 8 | head[6]);
        if (L == 0 || uint32_t(L - 1) > limit) {
            in.GiveBack(head + 5, 2);
            continue;
        }
        const uint16_t n = uint16_t(L - 1);

        uint8_t cmd = 0;
        if ((rc = in.Read(&cmd, 1)) != NEL_FRAME_RECEIVED)
            return InsideFrame(rc);
        if (n && (rc = in.Read(payload, n)) != NEL_FRAME_RECEIVED)
            return InsideFrame(rc);
        uint8_t sum = 0;
        if ((rc = in.Read(&sum, 1)) != NEL_FRAME_RECEIVED)
            return InsideFrame(rc);
        if (NelCheckFrameSum(L, cmd, payload, sum) == 0) {
            *command = cmd;
            *length = n;
            return NEL_FRAME_RECEIVED;
        }
        // A bad checksum drops the whole frame.
    }
}

int NelCheckFrameMagic(const uint8_t* five)
{
    if (!five)
        return -1;
    return std::memcmp(five, FrameMagic, sizeof FrameMagic) == 0 ? 0 : -1;
}

int NelCheckFrameSum(uint16_t L, uint8_t command, const uint8_t* payload, uint8_t checksum)
{
    if (L == 0 || (L > 1 && !payload))
        return -1;
    return FrameSum(L, command, payload, unsigned(L - 1)) == checksum ? 0 : -1;
}
