// The discovery responder: utilities find services by a UDP broadcast to
// the discovery port, and every probe is sent back unchanged to its sender.
//
// Two responders must never echo to each other for ever, and the responder
// must not reflect traffic onto other services. So a datagram is dropped
// unanswered when its source port is the discovery port itself or a
// privileged one (below 1024), when its source is a broadcast, multicast or
// unspecified address, or when it comes from one of this host's own
// addresses without having been broadcast (a utility on this host probes by
// broadcast; an echo of another responder is always sent straight to us).
#pragma once

#include "NelThread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include <netinet/in.h>

class NelDiscoveryThread : public NelThread {
public:
    static constexpr int kBufferBytes = 1024;

    explicit NelDiscoveryThread(uint16_t port);
    ~NelDiscoveryThread() override;

    // Until stopped: receive one datagram (200 ms wait) and echo it when it
    // passes the checks above. When the port cannot be bound it answers
    // nothing until it is stopped.
    void Run() override;

    uint16_t GetPort() const { return m_wPort; }
    // The port the running responder is bound to (the system's choice when
    // 0 was asked); 0 before it is bound.
    uint16_t GetBoundPort() const { return m_wBoundPort.load(); }

    // Whether a datagram from `source` that arrived at `destination` would
    // be answered, given this host's interface addresses. Pure; for tests.
    struct LocalAddress {
        uint32_t address;    // host byte order
        uint32_t netmask;    // host byte order
    };
    static bool ShouldAnswerForTesting(const sockaddr_in& source, uint32_t destination,
                                       uint16_t discoveryPort,
                                       const std::vector<LocalAddress>& locals)
    {
        return ShouldAnswer(source, destination, discoveryPort, locals);
    }

private:
    static bool ShouldAnswer(const sockaddr_in& source, uint32_t destination,
                             uint16_t discoveryPort, const std::vector<LocalAddress>& locals);
    // Re-reads the interface addresses at most once a second.
    void RefreshLocalAddresses();

    uint16_t m_wPort;
    std::atomic<uint16_t> m_wBoundPort{0};
    std::vector<LocalAddress> m_locals;
    std::chrono::steady_clock::time_point m_localsReadAt{};
};
