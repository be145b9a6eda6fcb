// Feeds arbitrary bytes to the frame receiver over a socket pair and checks
// every result against a plain model of the resynchronisation rules: the
// receiver must find exactly the frames the model finds, in order, end
// with the same result, and never touch memory past its payload buffer
// (which is allocated at exactly the capacity, for the address sanitizer).
//
// Input: two bytes of payload capacity (little-endian, taken modulo 2065),
// then the byte stream.
#include "NelFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Expected {
    int rc;
    uint8_t command = 0;
    size_t at = 0;       // payload offset in the stream
    uint16_t length = 0;
};

// Next result of a receive starting at stream offset `i`.
Expected Model(const uint8_t* s, size_t n, uint32_t limit, size_t& i)
{
    for (;;) {
        if (i >= n)
            return {NEL_FRAME_PEER_CLOSED};
        if (s[i] != FrameMagic[0]) {
            ++i;
            continue;
        }
        if (i + 5 > n)
            return {NEL_FRAME_PEER_CLOSED};
        if (std::memcmp(s + i, FrameMagic, 5) != 0) {
            ++i;  // a frame may start right after the false first byte
            continue;
        }
        if (i + 7 > n)
            return {NEL_FRAME_PEER_CLOSED};
        const uint16_t L = uint16_t(s[i + 5] << 8 | s[i + 6]);
        if (L == 0 || uint32_t(L - 1) > limit) {
            i += 5;  // the length bytes are searched again
            continue;
        }
        const size_t end = i + 8 + L;  // one past the checksum
        if (end > n)
            return {NEL_FRAME_ERROR};
        unsigned sum = 0;
        for (size_t k = i + 5; k < end; ++k)
            sum += s[k];
        const size_t start = i;
        i = end;
        if ((sum & 0xFF) == 0)
            return {NEL_FRAME_RECEIVED, s[start + 7], start + 8, uint16_t(L - 1)};
    }
}

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    const uint32_t capacity = uint32_t(data[0] | data[1] << 8) % (NEL_FRAME_BUFFER_SIZE + 1);
    const uint8_t* stream = data + 2;
    const size_t n = size - 2;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    // Well within the socket buffer, so the whole stream goes in at once.
    const int sent = NelSendAll(sv[1], stream, int(n));
    shutdown(sv[1], SHUT_WR);
    Check(sent == 0);

    std::unique_ptr<uint8_t[]> payload(new uint8_t[capacity]);
    const uint32_t limit = capacity < NEL_FRAME_MAX_PAYLOAD ? capacity : NEL_FRAME_MAX_PAYLOAD;
    size_t at = 0;
    for (;;) {
        const Expected want = Model(stream, n, limit, at);
        uint8_t command = 0;
        uint16_t length = 0;
        const int rc = NelRecvFrame(sv[0], &command, payload.get(), &length, 2, 0, true, capacity);
        Check(rc == want.rc);
        if (rc != NEL_FRAME_RECEIVED)
            break;
        Check(command == want.command && length == want.length && length <= limit);
        Check(std::memcmp(payload.get(), stream + want.at, length) == 0);
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
