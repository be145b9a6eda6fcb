#include "NelFrame.h"

#include "MirelDebug.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

uint8_t FrameSum(uint16_t L, uint8_t command, const uint8_t* payload, unsigned payloadLength)
{
    unsigned s = unsigned(L >> 8) + unsigned(L & 0xFF) + command;
    for (unsigned i = 0; i < payloadLength; ++i)
        s += payload[i];
    return uint8_t(0x100 - (s & 0xFF));
}

// Reads the bytes of one frame with as few system calls as the data allows:
// it waits only when a read has found nothing, so that a frame that is there
// whole comes in two reads (header, then payload and checksum together). It
// never reads past the end of the frame it is after, so bytes after a frame
// stay in the socket for the next call.
class FrameReader {
public:
    FrameReader(int sock, int waitMs, bool returnOnTimeout)
        : m_sock(sock), m_waitMs(returnOnTimeout ? waitMs : -1)
    {
    }

    // At least one and at most `n` bytes into `dst`, their number in *got:
    // NEL_FRAME_RECEIVED; else NEL_FRAME_TIMEOUT, NEL_FRAME_PEER_CLOSED (a
    // read gave 0 bytes) or NEL_FRAME_ERROR.
    int ReadSome(uint8_t* dst, size_t n, size_t* got)
    {
        iovec part{dst, n};
        ssize_t r = 0;
        const int rc = ReadOnce(&part, 1, &r);
        *got = size_t(r);
        return rc;
    }

    // Fills every part completely; results as ReadSome.
    int ReadAll(iovec* parts, int count)
    {
        for (;;) {
            while (count > 0 && parts->iov_len == 0) {
                ++parts;
                --count;
            }
            if (count == 0)
                return NEL_FRAME_RECEIVED;
            ssize_t r = 0;
            const int rc = ReadOnce(parts, count, &r);
            if (rc != NEL_FRAME_RECEIVED)
                return rc;
            for (size_t left = size_t(r); left > 0;) {
                const size_t step = std::min(left, parts->iov_len);
                parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + step;
                parts->iov_len -= step;
                left -= step;
                if (parts->iov_len == 0 && left > 0) {
                    ++parts;
                    --count;
                }
            }
        }
    }

private:
    // One read that gives at least a byte, waiting first when the last read
    // found the socket empty (and before the first read of a frame, which
    // usually waits for the peer).
    int ReadOnce(iovec* parts, int count, ssize_t* got)
    {
        for (;;) {
            if (m_bMustWait) {
                const int w = WaitReadable();
                if (w != NEL_FRAME_RECEIVED)
                    return w;
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = size_t(count);
            const ssize_t r = recvmsg(m_sock, &message, MSG_DONTWAIT);
            if (r > 0) {
                // What follows is most likely there already.
                m_bMustWait = false;
                *got = r;
                return NEL_FRAME_RECEIVED;
            }
            if (r == 0)
                return NEL_FRAME_PEER_CLOSED;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_bMustWait = true;
                continue;
            }
            return NEL_FRAME_ERROR;
        }
    }

    // Without returnOnTimeout the waits would be repeated until data comes,
    // so it waits without limit instead of waking at every period.
    int WaitReadable()
    {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        int left = m_waitMs;
        for (;;) {
            pollfd p{m_sock, POLLIN, 0};
            const int r = poll(&p, 1, left);
            if (r > 0) {
                if (p.revents & POLLNVAL)
                    return NEL_FRAME_ERROR;
                return NEL_FRAME_RECEIVED;  // data, end of stream or an error for the read to tell
            }
            if (r == 0)
                return NEL_FRAME_TIMEOUT;
            if (errno != EINTR)
                return NEL_FRAME_ERROR;
            if (m_waitMs >= 0) {
                const auto spent =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                left = int(std::max<long long>(0, m_waitMs - spent.count()));
            }
        }
    }

    int m_sock;
    int m_waitMs;  // -1: no limit
    bool m_bMustWait = true;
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

constexpr size_t kHeadBytes = 8;  // magic, length field, command byte

// Drops leading bytes until `head` starts like a frame: the magic (as far as
// it is there) and, once both bytes are there, a length field of at least 1
// that announces no more than `limit` payload bytes. A near-miss drops only
// its first byte, since a frame may start among the bytes after it. The
// number of bytes left.
size_t DropNonFrameStart(uint8_t* head, size_t have, uint32_t limit)
{
    while (have > 0) {
        bool fits = std::memcmp(head, FrameMagic, std::min<size_t>(have, sizeof FrameMagic)) == 0;
        if (fits && have >= 7) {
            const uint16_t L = uint16_t(head[5] << 8 | head[6]);
            fits = L != 0 && uint32_t(L - 1) <= limit;
        }
        if (fits)
            break;
        std::memmove(head, head + 1, --have);
    }
    return have;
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
    // Magic, length and command byte. Eight bytes from where a frame may
    // start can never reach past the end of any frame starting there or
    // later (the shortest frame has nine bytes).
    uint8_t head[kHeadBytes];
    size_t have = 0;
    for (;;) {
        have = DropNonFrameStart(head, have, limit);
        if (have == kHeadBytes) {
            const uint16_t L = uint16_t(head[5] << 8 | head[6]);
            const uint16_t n = uint16_t(L - 1);
            uint8_t sum = 0;
            iovec rest[2] = {{payload, n}, {&sum, 1}};
            const int rc = in.ReadAll(rest, 2);
            if (rc != NEL_FRAME_RECEIVED)
                return InsideFrame(rc);
            if (NelCheckFrameSum(L, head[7], payload, sum) == 0) {
                *command = head[7];
                *length = n;
                return NEL_FRAME_RECEIVED;
            }
            // A bad checksum drops the whole frame.
            have = 0;
            continue;
        }
        size_t got = 0;
        const int rc = in.ReadSome(head + have, kHeadBytes - have, &got);
        if (rc == NEL_FRAME_PEER_CLOSED)
            // Magic and a valid length in hand: the frame had begun.
            return have == kHeadBytes - 1 ? NEL_FRAME_ERROR : NEL_FRAME_PEER_CLOSED;
        if (rc != NEL_FRAME_RECEIVED)
            return rc;
        have += got;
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
