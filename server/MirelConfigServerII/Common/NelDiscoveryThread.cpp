#include "NelDiscoveryThread.h"

#include "NelSocket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int kReceiveWaitMs = 200;
constexpr uint16_t kFirstUnprivilegedPort = 1024;
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;
constexpr auto kLocalsRefresh = std::chrono::seconds(1);

using LocalAddress = NelDiscoveryThread::LocalAddress;

bool IsMulticast(uint32_t address)
{
    return (address >> 28) == 0xE;
}

bool IsLoopback(uint32_t address)
{
    return (address >> 24) == 127;
}

// The limited broadcast, or the directed broadcast of one of our networks
// (127.255.255.255 for loopback).
bool IsBroadcast(uint32_t address, const std::vector<LocalAddress>& locals)
{
    if (address == kLimitedBroadcast)
        return true;
    for (const LocalAddress& local : locals) {
        uint32_t host = ~local.netmask;
        if (local.netmask == 0 || host == 0)
            continue;
        if ((address & local.netmask) == (local.address & local.netmask) &&
            (address & host) == host)
            return true;
    }
    return false;
}

bool IsOwn(uint32_t address, const std::vector<LocalAddress>& locals)
{
    if (IsLoopback(address))
        return true;
    for (const LocalAddress& local : locals)
        if (local.address == address)
            return true;
    return false;
}

std::vector<LocalAddress> ReadLocalAddresses()
{
    std::vector<LocalAddress> locals;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return locals;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        LocalAddress local{};
        local.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        if (entry->ifa_netmask)
            local.netmask =
                ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        locals.push_back(local);
    }
    freeifaddrs(list);
    return locals;
}

// One datagram with its sender and the address it was sent to (host byte
// order; 0 when the system did not say). False on time-out, error, or for a
// datagram longer than `capacity`, which is dropped whole.
bool ReceiveOne(int sock, char* buffer, int capacity, int* length, sockaddr_in* source,
                uint32_t* destination)
{
    pollfd waitFor{sock, POLLIN, 0};
    int ready = poll(&waitFor, 1, kReceiveWaitMs);
    if (ready <= 0)
        return false;
    iovec data{buffer, size_t(capacity)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = source;
    message.msg_namelen = sizeof *source;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        received = recvmsg(sock, &message, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0 || (message.msg_flags & MSG_TRUNC) ||
        message.msg_namelen < socklen_t(sizeof *source) || source->sin_family != AF_INET)
        return false;
    *destination = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            *destination = ntohl(info.ipi_addr.s_addr);
        }
    }
    *length = int(received);
    return true;
}

}  // namespace

NelDiscoveryThread::NelDiscoveryThread(uint16_t port) : m_wPort(port) {}

NelDiscoveryThread::~NelDiscoveryThread()
{
    // The body uses this object's members: end it before they go.
    Stop();
}

bool NelDiscoveryThread::ShouldAnswer(const sockaddr_in& source, uint32_t destination,
                                      uint16_t discoveryPort,
                                      const std::vector<LocalAddress>& locals)
{
    uint16_t sourcePort = ntohs(source.sin_port);
    uint32_t sourceAddress = ntohl(source.sin_addr.s_addr);
    // Another responder, or a service that answers whatever it gets.
    if (sourcePort == discoveryPort || sourcePort < kFirstUnprivilegedPort)
        return false;
    // No reply can go to such a sender without reaching many hosts or none.
    if (sourceAddress == 0 || IsMulticast(sourceAddress) || IsBroadcast(sourceAddress, locals))
        return false;
    // A utility on this host probes by broadcast; a datagram sent from this
    // host straight to us is another responder's echo (or a forged one).
    if (IsOwn(sourceAddress, locals) && !IsBroadcast(destination, locals))
        return false;
    return true;
}

void NelDiscoveryThread::RefreshLocalAddresses()
{
    auto now = std::chrono::steady_clock::now();
    if (m_localsReadAt != std::chrono::steady_clock::time_point{} &&
        now - m_localsReadAt < kLocalsRefresh)
        return;
    m_locals = ReadLocalAddresses();
    m_localsReadAt = now;
}

void NelDiscoveryThread::Run()
{
    NelUdpSocket socket(m_wPort);
    const int sock = socket.GetSocket();
    const int on = 1;
    if (sock < 0 || setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        // Nothing to answer with: wait for the stop.
        while (!WaitForStopRequest(kReceiveWaitMs)) {
        }
        return;
    }
    const uint16_t boundPort = socket.LocalPort();
    m_wBoundPort = boundPort;
    m_localsReadAt = {};
    char buffer[kBufferBytes];
    while (!IsStopRequested()) {
        int length = 0;
        sockaddr_in source{};
        uint32_t destination = 0;
        if (!ReceiveOne(sock, buffer, kBufferBytes, &length, &source, &destination))
            continue;
        RefreshLocalAddresses();
        if (!ShouldAnswer(source, destination, boundPort, m_locals))
            continue;
        socket.SetPeerAddress(source);
        socket.SendTo(buffer, &length);
    }
    m_wBoundPort = 0;
    socket.Close();
}
