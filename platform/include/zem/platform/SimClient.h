// A client connection to one of the simulator's sockets (controller, system
// or control socket). Used by the device layer, the control tool and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zem::plat {

// Milliseconds of the steady clock, and the time left until a deadline of
// them (-1: none) in the form poll() takes.
int64_t steadyNowMs();
int pollTimeoutUntil(int64_t deadline);

class SimConnection {
public:
    // Connects to the socket at `path` and checks that the peer runs as this
    // process's user or as root. Null on failure (reason in *error).
    static std::unique_ptr<SimConnection> open(const std::string& path, std::string* error = nullptr);
    ~SimConnection();
    SimConnection(const SimConnection&) = delete;
    SimConnection& operator=(const SimConnection&) = delete;

    // One request and its reply. At most `outCap` bytes of reply body are
    // accepted; a reply announcing more, a short or late reply, or bytes
    // beyond the reply end the connection and fail. `in` and `out` may be the
    // same buffer. True when a whole reply arrived (whatever its status);
    // on failure `out` may hold part of what came (never more than outCap).
    bool exchange(uint16_t kind, uint32_t code, const void* in, size_t inLen,
                  void* out, size_t outCap, uint32_t* status, uint32_t* replyLen);
    // The same with the reply body in a vector of at most `maxReply` bytes.
    bool exchange(uint16_t kind, uint32_t code, const void* in, size_t inLen,
                  std::vector<uint8_t>* reply, uint32_t* status, size_t maxReply);

    // Subscribes to the event records of the controller whose socket this
    // is. True when the daemon accepted; from then on the connection carries
    // only event records (SimWire.h), read with readExact. Records may follow
    // the acceptance at once, so no check for trailing bytes is made.
    bool subscribeEvents();

    // Reads exactly n bytes (e.g. an event record after a subscription);
    // waits at most timeoutMs (-1: no limit).
    bool readExact(void* buf, size_t n, int timeoutMs);

    // Time allowed for one whole exchange (default 30000 ms).
    void setTimeout(int ms) { timeoutMs_ = ms; }
    bool isOpen() const { return fd_ >= 0; }
    // Why the last exchange failed; empty after one that succeeded.
    const std::string& lastError() const { return error_; }
    int fd() const { return fd_; }
    void close();

private:
    explicit SimConnection(int fd) : fd_(fd) {}
    bool sendAll(const void* p, size_t n, int64_t deadline);
    bool recvAll(void* p, size_t n, int64_t deadline);
    bool exchangeHead(uint16_t kind, uint32_t code, const void* in, size_t inLen,
                      uint32_t* status, uint32_t* replyLen, int64_t* deadline,
                      void* body, size_t bodyCap, size_t* bodyHave);
    bool finishClean();
    // Keeps the reason, closes the connection and returns false.
    bool fail(std::string why);

    int fd_ = -1;
    std::string error_;
    int timeoutMs_ = 30000;
};

}  // namespace zem::plat
