/*
 * Supplies the default answers of both session classes and keeps the pointer to the session in
 * use. Session() falls back to a static default object while that pointer is null, so callers get
 * a valid reference without a test of their own. The pointer is not owned here: an installed
 * object must outlive every reference handed out.
 */
#include "ClientSession.h"

#include <atomic>

namespace zukagui {

int ClientSession::ConnectServer(const std::string&, std::uint16_t) { return kClientNotReady; }
int ClientSession::Login(const std::string&, const std::string&) { return kClientNotReady; }
int ClientSession::InitEventListenSocket(const std::string&, std::uint16_t) { return kClientNotReady; }
int ClientSession::RecvNotice(std::uint32_t*, std::uint8_t*, std::uint16_t*) { return kClientNotReady; }
int ClientSession::ExecuteBroadCast(std::uint16_t, char*, std::uint32_t, long)
{
    return kClientNotReady;
}
int ClientSession::SendAsyncTaskCmd(std::uint8_t*) { return kClientNotReady; }
std::unique_ptr<AttachedSession> ClientSession::NewAttachedSession() { return std::make_unique<AttachedSession>(); }

int AttachedSession::ConnectServer(const std::string&, std::uint16_t) { return kClientNotReady; }
int AttachedSession::Attach(const std::string&) { return kClientNotReady; }
int AttachedSession::SyncMigReplace(std::uint8_t*) { return kClientNotReady; }

namespace {

ClientSession g_noSession;
std::atomic<ClientSession*> g_session{nullptr};

} // namespace

void SetClientSession(ClientSession* session) { g_session.store(session); }

ClientSession& Session()
{
    // Loaded once, so the null test and the dereference use the same pointer even if another
    // thread replaces it in between.
    ClientSession* s = g_session.load();
    return s ? *s : g_noSession;
}

} // namespace zukagui
