// A command-connection client of zukaserv that speaks the frame protocol
// itself, for tests of the service's own side.
#pragma once

#include "ServiceProcess.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zem::servicetest {

struct Frame {
    uint8_t code = 0;
    std::vector<uint8_t> payload;
};

// A command connection to the service on loopback.
class Client {
public:
    // sourceAddress: the local IPv4 address to connect from (127.x.y.z).
    explicit Client(uint16_t port, const char* sourceAddress = "127.0.0.1");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(uint8_t code, const std::vector<uint8_t>& payload);
    // One frame within `ms`; false on time-out or when the peer closed.
    bool recv(Frame* frame, int ms = 5000);
    // The raw bytes that arrive within `ms` (until the peer closes).
    std::vector<uint8_t> recvRaw(size_t max, int ms = 5000);
    // True when the service closed the connection within `ms` (nothing
    // more arrived).
    bool closedByPeer(int ms = 3000);
    bool roundTrip(uint8_t code, const std::vector<uint8_t>& payload, Frame* reply, int ms = 5000);

    // Reads the welcome frame; true when it is the welcome.
    bool readWelcome();
    // Login with the AES-encrypted "user\0password\0" record.
    bool login(const std::string& user, const std::string& password, Frame* reply);

private:
    int fd_ = -1;
};

std::vector<uint8_t> loginPayload(const std::string& user, const std::string& password);
uint32_t statusOf(const Frame& frame);
std::string sessionIdOf(const Frame& loginReply);

}  // namespace zem::servicetest
