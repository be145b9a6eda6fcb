// Finding services: one UDP probe to the discovery address, then every
// answer until the wait runs out. The answer's content does not matter, only
// who sent it.
#include "NelClientInternal.h"

#include "NelSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Three sources can name the probe's target: the address set for testing, then this environment
// variable, then the limited broadcast address below.
constexpr const char* kBroadcastAddressEnv = "ZEM_BROADCAST_ADDRESS";
constexpr const char* kDefaultBroadcastAddress = "255.255.255.255";
constexpr size_t kReplyBytes = 128;

struct BroadcastOverride {
    std::mutex lock;
    std::string address;
};

// Allocated once and never freed, so the lock and the text stay usable even while other statics
// are being destroyed at exit.
BroadcastOverride& Override()
{
    static BroadcastOverride* o = new BroadcastOverride;
    return *o;
}

// Returns a copy made while the lock is held, so a later change of the override cannot disturb the
// caller. An override or variable that is set but empty counts as absent.
std::string BroadcastAddress()
{
    {
        std::lock_guard<std::mutex> hold(Override().lock);
        if (!Override().address.empty())
            return Override().address;
    }
    const char* env = std::getenv(kBroadcastAddressEnv);
    return env && *env ? env : kDefaultBroadcastAddress;
}

std::string HostNameOf(const sockaddr_in& address)
{
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD makes the lookup fail when the address has no name, instead of handing back the
    // address as digits; that failure becomes "Unknown".
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name,
                    nullptr, 0, NI_NAMEREQD) != 0)
        return "Unknown";
    return name;
}

// Address text -> host name of every service that answered within the wait.
std::map<std::string, std::string> CollectAnswers(int sock, int waitMs)
{
    std::map<std::string, std::string> found;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        // Every pass polls with the full waitMs, so the loop ends at the first stretch of that
        // length without a datagram.
        const int r = poll(&p, 1, waitMs);
        // A signal during the wait is no timeout, so the poll is simply repeated.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char reply[kReplyBytes];
        sockaddr_in from;
        socklen_t fromLength = sizeof from;
        if (recvfrom(sock, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from),
                     &fromLength) < 0)
            break;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        // Checked before the lookup, so a host that answers twice costs only one name resolution,
        // which may be slow.
        if (!found.count(text))
            found.emplace(text, HostNameOf(from));
    }
    return found;
}

}  // namespace

void NelSetBroadcastAddressForTesting(const char* address)
{
    std::lock_guard<std::mutex> hold(Override().lock);
    Override().address = address ? address : "";
}

int ExecuteBroadCast(uint16_t port, char* buffer, uint32_t capacity, long seconds)
{
    if (!buffer)
        return NEL_CLIENT_INVALID_ARG;
    sockaddr_in target;
    std::memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_pton(AF_INET, BroadcastAddress().c_str(), &target.sin_addr) != 1)
        return NEL_CLIENT_INVALID_ARG;

    NelUdpSocket probe(0);  // broadcast allowed, a port of the system's choice
    if (probe.GetSocket() < 0)
        return NEL_CLIENT_INVALID_ARG;
    probe.SetPeerAddress(target);
    static const char kProbe[4] = {'Z', 'E', 'M', '\0'};
    int probeLength = int(sizeof kProbe);
    if (!probe.SendTo(kProbe, &probeLength))
        return NEL_CLIENT_CONNECTION;

    const int configuredMs = NelClientTimeoutsNow().discoveryMs;
    // A configured time of zero or more overrides the caller's seconds. Otherwise 2 seconds become
    // 2000 ms and a negative number becomes 0; the next line caps the wait at one hour before it
    // is narrowed to int.
    const long waitMs = configuredMs >= 0 ? configuredMs : std::max(seconds, 0L) * 1000;
    const auto found = CollectAnswers(probe.GetSocket(), int(std::min(waitMs, 3600000L)));
    probe.Close();

    std::memset(buffer, 0, capacity);
    size_t used = 0;
    for (const auto& [address, name] : found) {
        const std::string pair = address + "\n" + name + "\n";
        if (used + pair.size() + 1 > capacity)
            return NEL_CLIENT_BUFFER_TOO_SMALL;
        std::memcpy(buffer + used, pair.data(), pair.size());
        used += pair.size();
    }
    return 0;
}
