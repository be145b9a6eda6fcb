// The command dispatcher and its single worker: commands of every session
// are executed one at a time. The dispatcher takes at most one command per
// session per pass, in login order, and keeps at most four of a session at
// the worker.
#pragma once
#include "NelCmd.h"
#include "NelEvent.h"
#include "NelMutex.h"
#include "NelThread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class NelCmdParser;
class NelNoticeSender;
struct NelServerPrivate;

inline constexpr uint32_t NEL_MAX_CMDS_AT_WORKER_PER_CLIENT = 4;

// Whether an account of this level may run the command.
bool CheckPermission(const NelCmd* cmd, uint32_t level);

// The local-command dispatcher (codes 250-255 by payload byte 0).
bool NelSrvLocalCmd(NelServerPrivate* ctx, NelCmd* cmd, std::string& eventText);

class NelCmdWorker : public NelThread {
public:
    NelCmdWorker() = default;
    // Stops the worker; commands still in its queue go back to their
    // connection threads unexecuted (status 4).
    ~NelCmdWorker() override;

    void Init(NelServerPrivate* ctx, NelNoticeSender* notice, NelCmdParser* parser);
    void Run() override;
    void Wake() { m_evWake.Set(); }
    // Ends the loop at its next turn, without waiting.
    void RequestStop();
    // Adds (taking the queue's lock) and wakes when the queue was empty.
    bool Enqueue(NelCmd* cmd);
    NelCmdQueue& Queue() { return m_queue; }
    // "Client <user> from <address>" when the command's client is known.
    void ClientText(const NelCmd* cmd, std::string& text);

    // Runs instead of the handlers (the permission check stays).
    using ExecuteHook = std::function<void(NelCmd* cmd, std::string& eventText)>;
    void SetExecuteHookForTesting(ExecuteHook hook) { m_executeHook = std::move(hook); }
    // The next n registry lookups after an execution fail as on a time-out.
    void FailFinishLookupsForTesting(int n) { m_nFailFinishLookups = n; }

private:
    void ExecuteOne(NelCmd* cmd);
    void Finish(NelCmd* cmd);

    NelCmdQueue m_queue;
    NelServerPrivate* m_pSrvPrivate = nullptr;
    NelNoticeSender* m_pNotice = nullptr;
    NelCmdParser* m_pParser = nullptr;
    NelEvent m_evWake;
    ExecuteHook m_executeHook;
    std::atomic<int> m_nFailFinishLookups{0};
    // Set before the final wake, so that a wake consumed just before the
    // stop request cannot cost a whole wait.
    std::atomic<bool> m_bStopping{false};
};

class NelCmdParser : public NelThread {
public:
    NelCmdParser(NelServerPrivate* ctx, NelNoticeSender* notice);
    // Stops the dispatcher and, with it, the worker.
    ~NelCmdParser() override;

    void Run() override;

    // The dispatcher's lock: the outermost lock of command handling.
    void Lock() { m_lock.lock(); }
    void Unlock() { m_lock.unlock(); }
    // With the lock held: one more command waits in some session's queue.
    void AddQueued();
    // The same for a command a connection thread has just queued: it is
    // handed to the worker at once when there is room.
    void QueuedLocked();
    void Wake() { m_evWake.Set(); }
    // The worker finished a command: wakes a dispatcher that waits for room.
    void WorkerFinished()
    {
        if (m_bWaitingForWorker)
            m_evWake.Set();
    }
    NelCmdWorker* Worker() { return m_pWorkers; }

private:
    enum class PassResult { kDone, kRegistryBusy, kNoRoom };
    PassResult PassLocked();

    NelServerPrivate* m_pSrvPrivate;
    NelNoticeSender* m_pNotice;
    NelCmdWorker* m_pWorkers = nullptr;
    NelEvent m_evWake;
    uint32_t m_nQueued = 0;  // under m_lock
    std::atomic<bool> m_bWaitingForWorker{false};
    NelMutex m_lock;
    std::atomic<bool> m_bStopping{false};
};
