/*
 * Logs a session in and looks for services on the network. RunLogin takes a session through
 * connect, login, account check and notice connection, and a step that fails after the connect
 * undoes what the earlier ones set up. ServerSearch runs a worker thread that broadcasts, has
 * ParseDiscoveryReply read the replies and reports each new address through a callback. The thread
 * and its owner share a Run object with two atomic flags; the session is held by reference and
 * must outlive the search.
 */
#include "ServerSearch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <set>

#include "AppState.h"
#include "Common.h"
#include "MsgBox.h"
#include "ResultText.h"
#include "TextFormat.h"
#include "Trace.h"

namespace zukagui {

std::string DottedIp(std::uint32_t address)
{
    return FillText("%d.%d.%d.%d", {address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                                    (address >> 24) & 0xFF});
}

std::vector<ServerNode> ParseDiscoveryReply(const std::string& reply)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // At most 2048 lines, as many as a reply buffer can hold.
    while (start < reply.size() && lines.size() < 2048) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string::npos)
            end = reply.size();
        std::string line = reply.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    std::vector<ServerNode> servers;
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
        ServerNode node;
        if (!ParseDottedIp(lines[i], &node.address)) {
            Trace("!!! discovery: not an address: " + lines[i] + "\n");
            continue;
        }
        node.name = lines[i + 1];
        node.port = htons(kCommandPort);
        servers.push_back(std::move(node));
    }
    return servers;
}

namespace {

std::string Lower(std::string s)
{
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // above 127 can have.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The bytes are overwritten before clear(), which by itself only sets the length to zero and would
// leave them in memory.
void Wipe(std::string& secret)
{
    // volatile, so that the stores are not dropped as dead
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i)
        p[i] = 0;
    secret.clear();
}

// Gives the service its client slot back and closes the connections.
void LogOffAndDisconnect(ClientSession& session)
{
    session.Logout();
    session.Disconnect();
}

} // namespace

LoginOutcome RunLogin(ClientSession& session, const std::string& address, const std::string& user,
                      std::string& password, void* owner, bool* connected)
{
    *connected = false;
    if (session.NetInit() != 0) {
        Wipe(password);
        return LoginOutcome::kFailed;
    }
    SetServerIp("");
    if (int rc = session.ConnectServer(address, kCommandPort); rc != 0) {
        Trace("Connect failed!\n");
        Wipe(password);
        ShowNetLibError(rc, owner);
        return LoginOutcome::kFailed;
    }
    Trace("Connect successfully!\n");
    *connected = true;

    const int rc = session.Login(user, password);
    // Wiped before the result is looked at, so that both outcomes are covered.
    Wipe(password);
    if (rc != 0) {
        Trace("Error: invalid user name or password\n\r");
        ShowNetLibError(rc, owner);
        // No logout here: the login was refused, so there is none to end.
        session.Disconnect();
        *connected = false;
        return LoginOutcome::kFailed;
    }
    Trace("Info: login ok\n");
    SetServerIp(address);

    // Only the typed name is lowered, so "Admin" is compared as "admin" and the two account names
    // in the language texts must be in lower case to match.
    const std::string name = Lower(user);
    LoginOutcome outcome;
    if (name == ReadIniStringKey("IDS_USER_ADMIN")) {
        Trace("Info: Has configure privilege!\n");
        outcome = LoginOutcome::kAdmin;
        g_bReadOnly = 0;
    } else if (name == ReadIniStringKey("IDS_USER_GUEST")) {
        Trace("Info: Has Read only privilege!\n");
        ShowMsg(1, owner, ReadIniStringKey("IDS_LOG_IN_READ_ONLY"), ReadIniStringKey("IDS_LOGIN"), MB_ICONEXCLAMATION);
        outcome = LoginOutcome::kGuest;
        g_bReadOnly = 1;
    } else {
        // The service accepted an account the utility does not know: log
        // out again so that the login does not keep one of its client slots.
        Trace("Info: invalid user name!\n");
        ShowMsg(1, owner, ReadIniStringKey("IDS_ONLY_SUPPORT_ADMIN_AND_GUEST_ACCOUNTS"), ReadIniStringKey("IDS_LOGIN"),
                MB_ICONEXCLAMATION);
        LogOffAndDisconnect(session);
        SetServerIp("");
        *connected = false;
        return LoginOutcome::kFailed;
    }

    // Comes last, once the account is known to be usable. The login exists by now, so a failure
    // has to log out as well as disconnect.
    if (int nrc = session.InitEventListenSocket(address, kNoticePort); nrc != 0) {
        Trace("Error: InitEventListenSocket failed, please reconnect!\n");
        ShowNetLibError(nrc, owner);
        LogOffAndDisconnect(session);
        SetServerIp("");
        *connected = false;
        return LoginOutcome::kFailed;
    }
    Trace("InitEventListenSocket --- successfully\n");
    return outcome;
}

// ---- the search worker -------------------------------------------------------

struct ServerSearch::Run {
    std::atomic<bool> stop{false};
    // True from construction, so that Running() does not report false before the new thread gets
    // its first turn.
    std::atomic<bool> running{true};
};

// Joining is required: destroying a std::thread that is still joinable ends the program.
ServerSearch::~ServerSearch() { Stop(); }

bool ServerSearch::Start(ClientSession& session, FoundFn found, FailedFn failed)
{
    Stop();
    if (session.NetInit() != 0)
        Trace("!!! CRemoteAccessDlg::CreateBroadcastThread: NelNetInit failed.\n");
    // Fresh flags for each search; the worker holds its own reference to them.
    auto run = std::make_shared<Run>();
    try {
        m_thread = std::thread([run, &session, found = std::move(found), failed = std::move(failed)] {
            // Lives as long as one search, so a service is reported again after a restart. The key
            // is the address: two names on one address count as one service.
            std::set<std::uint32_t> seen;
            std::vector<char> buffer(2048);
            while (!run->stop.load()) {
                Trace("start to excute a new ExecuteBroadCast\n");
                // A shorter reply must not be followed by the tail of the previous one.
                std::fill(buffer.begin(), buffer.end(), '\0');
                const int rc = session.ExecuteBroadCast(kDiscoveryPort, buffer.data(),
                                                        static_cast<std::uint32_t>(buffer.size()), 1);
                // A stop that came during the round drops its result, so neither callback runs for
                // it.
                if (run->stop.load())
                    break;
                if (rc != 0) {
                    Trace("!!! ExecuteBroadCast, failed!\n");
                    if (failed)
                        failed(rc);
                    break;
                }
                Trace("Begin analysis the data from server\n");
                // The length is bounded because a reply that fills the whole buffer has no zero
                // byte at its end.
                const std::string reply(buffer.data(), strnlen(buffer.data(), buffer.size()));
                for (const ServerNode& node : ParseDiscoveryReply(reply)) {
                    if (!seen.insert(node.address).second)
                        continue;
                    if (found)
                        found(node);
                }
            }
            // The thread stays joinable after this, so a search that ended by itself is still
            // collected by Stop or the next Start.
            run->running.store(false);
        });
    } catch (const std::system_error&) {
        Trace("!!! CRemoteAccessDlg::CreateBroadcastThread: _beginthread() failed.\n");
        return false;
    }
    // Stored only once the thread exists; if its creation threw, m_run stays empty and Running()
    // is false.
    m_run = run;
    return true;
}

// Harmless when no search was started or when called twice. It must not be called from the
// callbacks, which run on the very thread that is joined here. It waits for the round in progress,
// as the flag is only looked at between broadcasts.
void ServerSearch::Stop()
{
    if (m_run)
        m_run->stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    m_run.reset();
}

bool ServerSearch::Running() const { return m_run && m_run->running.load(); }

} // namespace zukagui
