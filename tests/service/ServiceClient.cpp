/*
 * Connects to the service on loopback and exchanges frames or raw bytes with it, leaving framing
 * and encryption to the Nel functions. A Client owns one socket, and its calls read from the same
 * stream in order, so readWelcome has to come before any call that expects a reply. The free
 * functions build the login record and pick the status and session id out of a reply's payload.
 */
#include "ServiceClient.h"

#include "NelAes.h"
#include "NelFrame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zem::servicetest {

using Clock = std::chrono::steady_clock;

namespace {

int elapsedMs(Clock::time_point since)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

// ---- Client ----

Client::Client(uint16_t port, const char* sourceAddress)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The local port stays zero, so bind fixes just the source address and the system picks a
    // port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, sourceAddress, &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd_);
        // With -1 connected() turns false and the destructor does not close the descriptor a
        // second time.
        fd_ = -1;
    }
}

Client::~Client()
{
    if (fd_ >= 0)
        close(fd_);
}

bool Client::send(uint8_t code, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> frame(payload.size() + NEL_FRAME_OVERHEAD);
    if (NelBuildFrame(code, payload.data(), uint16_t(payload.size()), frame.data()) != 0)
        return false;
    return NelSendAll(fd_, frame.data(), int(frame.size())) == 0;
}

bool Client::recv(Frame* frame, int ms)
{
    uint8_t payload[NEL_FRAME_BUFFER_SIZE];
    uint16_t length = 0;
    // The limit is split into seconds and microseconds: 1500 ms becomes 1 and 500000.
    int rc = NelRecvFrame(fd_, &frame->code, payload, &length, ms / 1000, (ms % 1000) * 1000, true);
    if (rc != NEL_FRAME_RECEIVED)
        return false;
    frame->payload.assign(payload, payload + length);
    return true;
}

std::vector<uint8_t> Client::recvRaw(size_t max, int ms)
{
    std::vector<uint8_t> bytes;
    auto since = Clock::now();
    while (bytes.size() < max && elapsedMs(since) < ms) {
        pollfd p{fd_, POLLIN, 0};
        // Time may run out between the loop's check and this call. A negative value would make
        // poll wait without end, so at least 1 ms is passed.
        if (poll(&p, 1, std::max(1, ms - elapsedMs(since))) <= 0)
            break;
        uint8_t buffer[4096];
        // Asks for no more than is still missing up to max, so later bytes stay in the socket for
        // the next call.
        ssize_t n = ::recv(fd_, buffer, std::min(sizeof(buffer), max - bytes.size()), 0);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

bool Client::closedByPeer(int ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    uint8_t byte;
    // Zero means an orderly close and a negative result an error such as a reset; both count as
    // closed. If data arrived instead, this takes one byte off the stream, so the next frame can
    // no longer be read whole.
    return ::recv(fd_, &byte, 1, 0) <= 0;
}

bool Client::roundTrip(uint8_t code, const std::vector<uint8_t>& payload, Frame* reply, int ms)
{
    return send(code, payload) && recv(reply, ms);
}

bool Client::readWelcome()
{
    Frame frame;
    return recv(&frame) && frame.code == 253;
}

bool Client::login(const std::string& user, const std::string& password, Frame* reply)
{
    return roundTrip(250, loginPayload(user, password), reply);
}

std::vector<uint8_t> loginPayload(const std::string& user, const std::string& password)
{
    // The static makes NelAesInit run once, at the first login of the process.
    static bool keyReady = (NelAesInit(), true);
    (void)keyReady;
    std::vector<uint8_t> plain(user.begin(), user.end());
    plain.push_back(0);
    plain.insert(plain.end(), password.begin(), password.end());
    plain.push_back(0);
    // Rounds up to whole 16-byte AES blocks, filled with zeros: "admin" and "pw" with their two
    // terminators take 9 bytes and grow to 16, while 16 stay 16.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    std::vector<uint8_t> cipher(plain.size());
    NelAesEncrypt(plain.data(), cipher.data(), uint32_t(plain.size()));
    return cipher;
}

uint32_t statusOf(const Frame& frame)
{
    // Bytes 1 to 4 hold the status, high byte first, so 0, 0, 0, 3 reads as 3. A shorter payload
    // gives all ones, which cannot be mistaken for success.
    if (frame.payload.size() < 5)
        return 0xFFFFFFFFu;
    return uint32_t(frame.payload[1]) << 24 | uint32_t(frame.payload[2]) << 16 | uint32_t(frame.payload[3]) << 8 |
           frame.payload[4];
}

std::string sessionIdOf(const Frame& loginReply)
{
    // The id is a 20-byte field behind the first 5 bytes, hence 25. A zero byte ends it early, and
    // strnlen stops at 20 when there is none.
    if (loginReply.payload.size() < 25)
        return "";
    return std::string(reinterpret_cast<const char*>(loginReply.payload.data() + 5),
                       strnlen(reinterpret_cast<const char*>(loginReply.payload.data() + 5), 20));
}

}  // namespace zem::servicetest
