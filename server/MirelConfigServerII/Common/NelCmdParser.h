// The command dispatcher and its single worker: commands of every session
// are executed one at a time. The dispatcher takes at most one command per
// session per pass, in login order, and keeps at most four of a session at
// the worker.
#pragma once
#include "NelCmd.h"
#include "NelEvent.h"
#include "NelMutex.h"
#include "NelThread.h"

#include <cstdint>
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
    // With the queue's lock: adds and wakes when the queue was empty.
    bool Enqueue(NelCmd* cmd);
    NelCmdQueue& Queue() { return m_queue; }
    // "Client <user> from <address>" when the command's client is known.
    void ClientText(const NelCmd* cmd, std::string& text);

private:
    void ExecuteOne(NelCmd* cmd);
    void Finish(NelCmd* cmd);

    NelCmdQueue m_queue;
    NelServerPrivate* m_pSrvPrivate = nullptr;
    NelNoticeSender* m_pNotice = nullptr;
    NelCmdParser* m_pParser = nullptr;
    NelEvent m_evWake;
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
    void Wake() { m_evWake.Set(); }
    NelCmdWorker* Worker() { return m_pWorkers; }

private:
    void DispatchPass();

    NelServerPrivate* m_pSrvPrivate;
    NelNoticeSender* m_pNotice;
    NelCmdWorker* m_pWorkers = nullptr;
    NelEvent m_evWake;
    uint32_t m_nQueued = 0;  // under m_lock
    NelMutex m_lock;
};
