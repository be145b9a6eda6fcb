// The login and the server search of the login dialog, without the dialog:
// the login steps on the session, the discovery reply reader and the search
// worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientSession.h"

namespace zukagui {

// A service that answered the search.
struct ServerNode {
    std::string name;          // its host-name line as discovery returned it
    std::uint32_t address = 0; // IPv4, first dotted part in the lowest byte
    std::uint16_t port = 0;    // 8018 in network byte order
};

// "a.b.c.d" of an address held first part in the lowest byte.
std::string DottedIp(std::uint32_t address);

// The services of one discovery reply: pairs of lines, an address line and
// a host-name line. Lines whose address does not read as a dotted IPv4
// address are skipped with their name (any host on the network may answer).
std::vector<ServerNode> ParseDiscoveryReply(const std::string& reply);

// How a login ended.
enum class LoginOutcome {
    kAdmin,     // logged in with every right
    kGuest,     // logged in, read only (its box was shown)
    kFailed,    // a box told why; the session holds no login
};

// The login of the dialog: connect, log in, check that the name is one of
// the two accounts, open the notice connection. Every failure shows one box
// with `owner` and leaves the session disconnected and logged out. The
// password is wiped as soon as it was sent. `connected` tells whether the
// command connection is still open afterwards.
LoginOutcome RunLogin(ClientSession& session, const std::string& address, const std::string& user,
                      std::string& password, void* owner, bool* connected);

// The search: a worker thread that broadcasts again and again (each round
// waits a second for answers) until it is told to stop or a round fails.
// It touches nothing of the dialog: each service seen for the first time in
// this search, and a failure, are handed to the callbacks on the worker
// thread, which must queue them to the dialog (and drop them when the
// dialog is gone).
class ServerSearch {
public:
    using FoundFn = std::function<void(const ServerNode&)>;
    using FailedFn = std::function<void(int code)>;

    ServerSearch() = default;
    ~ServerSearch();
    ServerSearch(const ServerSearch&) = delete;
    ServerSearch& operator=(const ServerSearch&) = delete;

    // Starts a new search (a running one is stopped first). The stop
    // request of an earlier search never reaches this one.
    // The client broadcasts to its discovery address (ZEM_BROADCAST_ADDRESS).
    bool Start(ClientSession& session, FoundFn found, FailedFn failed);
    // Asks the running search to end and waits for its thread.
    void Stop();
    // True while the worker runs.
    bool Running() const;

private:
    struct Run;
    std::shared_ptr<Run> m_run;
    std::thread m_thread;
};

} // namespace zukagui
