// The server run: creates every part of the service in a fixed order,
// accepts command connections until it is told to stop, and takes the parts
// down again with the command path first.
#pragma once
#include <cstdint>

class NelConfig;
class NelClientHash;
class NelClientThreadPool;
class NelAccountStore;
class NelLog;
class NelCmdParser;
class NelWatchDog;
class NelManualEvent;

// The service's server context, owned by NelServer::Run and handed by pointer
// to the parts that need the others.
struct NelServerPrivate {
    NelConfig* pConfig = nullptr;
    NelClientHash* pClientHash = nullptr;
    NelClientThreadPool* pThreadPool = nullptr;
    NelAccountStore* pAccountStore = nullptr;
    NelLog* pLog = nullptr;
    NelCmdParser* pCmdParser = nullptr;
    NelWatchDog* pWatchDog = nullptr;
};

// The stop event of the service host: manual-reset, set once by the stop
// request and seen by the accept loop within a second.
class NelManualEvent {
public:
    NelManualEvent();
    ~NelManualEvent();
    NelManualEvent(const NelManualEvent&) = delete;
    NelManualEvent& operator=(const NelManualEvent&) = delete;
    void Set();
    void Reset();
    // -1 waits without limit; true when set.
    bool Wait(int milliseconds);

private:
    struct State;
    State* m_pState;
};

namespace NelServer {
// False when the command port cannot listen (nothing is started then); true
// after an orderly end.
bool Run(NelManualEvent* stopEvent, const char* configPath);
}  // namespace NelServer

bool NelServerMain(NelManualEvent* stopEvent, const char* configPath);
bool NelServerInitLib(NelServerPrivate* ctx);
void NelServerExitLib(NelServerPrivate* ctx);
