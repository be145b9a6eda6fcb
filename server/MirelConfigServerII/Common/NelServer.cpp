#include "NelServer.h"

#include "MirelAsyncTask.h"
#include "MirelDebug.h"
#include "MirelEvent.h"
#include "MirelLog.h"
#include "MirelSignal.h"
#include "MirelSignalParser.h"
#include "MirelTimer.h"
#include "MirelWatchDog.h"
#include "NelAccountStore.h"
#include "NelAes.h"
#include "NelClient.h"
#include "NelCmd.h"
#include "NelCmdParser.h"
#include "NelConfig.h"
#include "NelConnection.h"
#include "NelDiscoveryThread.h"
#include "NelRaidApi.h"
#include "NelSecrets.h"
#include "NelSocket.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>

// ---- NelManualEvent ----

struct NelManualEvent::State {
    std::mutex mutex;
    std::condition_variable cond;
    bool set = false;
};

NelManualEvent::NelManualEvent() : m_pState(new State) {}
NelManualEvent::~NelManualEvent() { delete m_pState; }

void NelManualEvent::Set()
{
    std::lock_guard<std::mutex> hold(m_pState->mutex);
    m_pState->set = true;
    m_pState->cond.notify_all();
}

void NelManualEvent::Reset()
{
    std::lock_guard<std::mutex> hold(m_pState->mutex);
    m_pState->set = false;
}

bool NelManualEvent::Wait(int milliseconds)
{
    std::unique_lock<std::mutex> hold(m_pState->mutex);
    if (milliseconds < 0) {
        m_pState->cond.wait(hold, [this] { return m_pState->set; });
        return true;
    }
    return m_pState->cond.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return m_pState->set; });
}

namespace {

void WriteStartupLog(const char* text)
{
    if (std::FILE* file = std::fopen(NEL_CFG_INIT_LOG_FILE, "w")) {
        std::fprintf(file, "%s\n", text);
        std::fclose(file);
    }
}

// Whether a session owns the socket as its notice connection (then the
// accepted socket must not be refused and closed).
bool SocketIsNoticeConnection(NelClientHash* hash, int sock)
{
    if (!hash->ReadLock(__FILE__, __LINE__))
        return false;
    uint32_t ids[NelClientHash::kMaxClients * 2];
    uint32_t count = hash->GetCurClientNum() <= int32_t(std::size(ids)) ? hash->GetAllIds(ids) : 0;
    hash->ReadUnlock(__FILE__, __LINE__);
    for (uint32_t i = 0; i < count; ++i) {
        NelClientRef ref(hash, ids[i]);
        if (!ref.ok())
            continue;
        NelClientInfo* client = ref.client();
        client->m_noticeLock.lock();
        bool owns = client->m_hNoticeSocket == sock;
        client->m_noticeLock.unlock();
        if (owns)
            return true;
    }
    return false;
}

// Every part the run creates, owned here for the whole run. The places of
// the background tasks, the notice listener and sender, the watchdog, the
// signal parser and the driver-event hookup are kept in the order of the
// start-up and shut-down; those modules fill them.
struct ServerParts {
    std::unique_ptr<NelConfig> config;
    std::unique_ptr<NelSecrets> secrets;
    std::unique_ptr<NelClientHash> clients;
    std::unique_ptr<NelClientThreadPool> pool;
    std::unique_ptr<NelLog> log;
    std::unique_ptr<NelTcpServer> listener;
    std::unique_ptr<NelNoticeListener> noticeListener;
    std::unique_ptr<NelAccountStore> accounts;
    std::unique_ptr<NelWatchDog> watchdog;
    std::unique_ptr<NelDiscoveryThread> discovery;
    std::unique_ptr<NelWmiHookup> wmiHookup;
    std::unique_ptr<NelNoticeSender> noticeSender;
    std::unique_ptr<NelCmdParser> parser;
    std::unique_ptr<NelSignalParser> signalParser;
    bool timersRunning = false;
};

void AcceptOne(NelServerPrivate* ctx, ServerParts& parts)
{
    int sock = parts.listener->AcceptedSocket();
    sockaddr_in peer = parts.listener->PeerAddress();
    parts.pool->Reap();
    // Strictly greater: with a limit of 30 the 31st connection is served.
    bool full = false;
    if (parts.pool->Lock()) {
        full = parts.pool->Count() > NelConfig::MaxClientSockets();
        parts.pool->Unlock();
    }
    if (full) {
        NelRefuseConnection(sock, NEL_REFUSE_REASON_BUSY);
        return;
    }
    auto* thread = new (std::nothrow) NelClientThread(ctx, parts.parser.get(), sock, peer);
    if (!thread) {
        NelRefuseConnection(sock, NEL_REFUSE_REASON_BUSY);
        return;
    }
    bool running = false;
    for (int attempt = 0; attempt < 3 && !running; ++attempt)
        running = thread->Start();
    if (running) {
        // The pool's lock is only contended by Reap on this same thread,
        // so waiting for it is safe and keeps every live thread accounted.
        while (!parts.pool->Lock()) {
        }
        parts.pool->Add(thread);
        parts.pool->Unlock();
        return;
    }
    thread->DetachSocket();
    bool owned = SocketIsNoticeConnection(ctx->pClientHash, sock);
    delete thread;
    if (!owned)
        NelRefuseConnection(sock, NEL_REFUSE_REASON_BUSY);
}

// Takes down what the start-up built, the command path first, so that
// nothing it still calls is gone before it has stopped.
void Shutdown(NelServerPrivate* ctx, ServerParts& parts)
{
    // Command path: no new connections, every connection ended (a command
    // in flight is finished by the worker first), then dispatcher and worker.
    parts.listener.reset();
    parts.pool.reset();
    ctx->pThreadPool = nullptr;
    parts.parser.reset();
    ctx->pCmdParser = nullptr;
    // Driver-event hookup, background tasks, signal parser and watchdog stop
    // here, before anything they reach goes. The hookup is taken out first,
    // so that no driver event reaches the watchdog once it is going.
    if (parts.wmiHookup)
        parts.wmiHookup->Uninstall();
    NelAsyncTask::StopAll();
    parts.signalParser.reset();
    if (parts.watchdog)
        parts.watchdog->Stop();
    ctx->pWatchDog = nullptr;
    parts.watchdog.reset();
    parts.discovery.reset();
    parts.noticeListener.reset();
    parts.noticeSender.reset();
    NelSetEventLog(nullptr);
    parts.log.reset();
    ctx->pLog = nullptr;
    if (parts.timersRunning)
        NelTimerManager::Shutdown();
    parts.timersRunning = false;
    parts.clients.reset();  // RemoveFlag = 1
    ctx->pClientHash = nullptr;
    parts.wmiHookup.reset();
    parts.accounts.reset();
    ctx->pAccountStore = nullptr;
    parts.secrets.reset();
    parts.config.reset();
    ctx->pConfig = nullptr;
}

}  // namespace

bool NelServerInitLib(NelServerPrivate*)
{
    if (NelAesInit() != 0)
        return false;
    qx_init();
    return true;
}

void NelServerExitLib(NelServerPrivate*)
{
    NelSignal::ClearAll();
    NelAsyncTask::FreeAll();
    NelCmdDeleteAll();
    qx_exit();
}

namespace NelServer {

bool Run(NelManualEvent* stopEvent, const char* configPath)
{
    NelServerPrivate ctx;
    ServerParts parts;

    NelTimerManager::Init();
    parts.timersRunning = true;
    parts.config = std::make_unique<NelConfig>(configPath);
    parts.secrets = std::make_unique<NelSecrets>(NelSecrets::PathBeside(configPath));
    if (!parts.secrets->LoadOrCreate()) {
        std::printf("Error: %s\n", parts.secrets->Error().c_str());
        std::fflush(stdout);
        Shutdown(&ctx, parts);
        return false;
    }
    parts.secrets->InstallAesKey();
    parts.clients = std::make_unique<NelClientHash>(&ctx);
    ctx.pClientHash = parts.clients.get();
    parts.pool = std::make_unique<NelClientThreadPool>();
    parts.log = std::make_unique<NelLog>(NEL_CFG_EVENTLOG_FILE, NEL_CFG_EVENTLOG_MAXSIZE.load(),
                                         NelConfig::EventLogBytesPerItem());
    parts.listener = std::make_unique<NelTcpServer>(NelConfig::ClientListenPort(), NelConfig::MaxClientSockets());
    parts.noticeListener = std::make_unique<NelNoticeListener>(parts.clients.get(), NelConfig::AckListenPort(),
                                                               NelConfig::MaxClientSockets());
    parts.accounts = std::make_unique<NelAccountStore>(NEL_CFG_ACCOUNT_FILE, parts.secrets->AdminPassword().c_str(),
                                                       parts.secrets->GuestPassword().c_str());
    parts.watchdog = std::make_unique<NelWatchDog>(parts.clients.get(), parts.log.get());
    parts.discovery = std::make_unique<NelDiscoveryThread>(NelConfig::BroadcastListenPort());
    parts.wmiHookup = std::make_unique<NelWmiHookup>(parts.watchdog.get());
    NelSetEventLog(parts.log.get());

    if (parts.listener->GetSocket() < 0) {
        // Nothing has started yet but the timers: take it all down, so
        // that the process ends at once with no thread left.
        std::printf("Error: the command port %u cannot listen\n", unsigned(NelConfig::ClientListenPort()));
        std::fflush(stdout);
        Shutdown(&ctx, parts);
        return false;
    }
    WriteStartupLog("start");

    ctx.pConfig = parts.config.get();
    ctx.pThreadPool = parts.pool.get();
    ctx.pAccountStore = parts.accounts.get();
    ctx.pLog = parts.log.get();
    ctx.pWatchDog = parts.watchdog.get();
    parts.noticeSender = std::make_unique<NelNoticeSender>(parts.clients.get());
    parts.parser = std::make_unique<NelCmdParser>(&ctx, parts.noticeSender.get());
    parts.signalParser = std::make_unique<NelSignalParser>(&ctx);
    ctx.pCmdParser = parts.parser.get();

    NelServerInitLib(&ctx);
    parts.parser->Start();
    parts.signalParser->Start();
    parts.watchdog->Start();
    parts.noticeListener->Start();
    parts.discovery->Start();
    parts.wmiHookup->Install();

    std::printf("%s\n", parts.secrets->DescribeForStartup().c_str());
    std::printf("ZUKASERV accepts commands on TCP port %u (notices %u, discovery UDP %u)\n",
                unsigned(NelConfig::ClientListenPort()), unsigned(NelConfig::AckListenPort()),
                unsigned(NelConfig::BroadcastListenPort()));
    std::fflush(stdout);
    WriteStartupLog("success");

    while (!stopEvent->Wait(0)) {
        if (parts.listener->WaitAccept())
            AcceptOne(&ctx, parts);
    }

    Shutdown(&ctx, parts);
    NelServerExitLib(&ctx);
    return true;
}

}  // namespace NelServer

bool NelServerMain(NelManualEvent* stopEvent, const char* configPath)
{
    return NelServer::Run(stopEvent, configPath);
}
