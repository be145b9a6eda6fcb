// One command of a command connection, from the frame it arrived in to its
// reply, and the locked FIFO of such records that each session holds twice
// (commands waiting for the dispatcher, commands at the worker).
//
// Ownership: the connection thread that received a command creates it and is
// the only one that destroys it, after WaitDone returns. The dispatcher, the
// worker and a session's destruction only move it between queues and finally
// call SetDone (or Abandon); whoever calls SetDone touches the record no more.
#pragma once
#include "MirelDataStructure.h"
#include "NelEvent.h"
#include "NelMutex.h"
#include <cstdint>

class NelClientThread;

inline constexpr uint32_t NEL_CMD_PAYLOAD_SIZE = 2064;

// Where a command is.
inline constexpr uint8_t NEL_CMD_PLACE_NEW = 0;
inline constexpr uint8_t NEL_CMD_PLACE_QUEUED = 1;     // in its session's command queue
inline constexpr uint8_t NEL_CMD_PLACE_AT_WORKER = 2;  // worker queue and session's running queue
inline constexpr uint8_t NEL_CMD_PLACE_FINISHED = 3;

// Result of the last execution.
inline constexpr uint8_t NEL_CMD_STATE_DONE = 0;
inline constexpr uint8_t NEL_CMD_STATE_FAILED = 1;        // no retry
inline constexpr uint8_t NEL_CMD_STATE_RETRYABLE = 2;     // may be executed again
inline constexpr uint8_t NEL_CMD_STATE_CLIENT_GONE = 3;   // no reply is wanted
inline constexpr uint8_t NEL_CMD_STATE_RETRYING = 4;

// Service statuses that the command path itself writes into a reply.
inline constexpr uint32_t NEL_STATUS_OK = 0;
inline constexpr uint32_t NEL_STATUS_UNDEFINED_CMD = 1;
inline constexpr uint32_t NEL_STATUS_PERMISSION_DENIED = 3;
inline constexpr uint32_t NEL_STATUS_DISPATCH_FAILED = 4;

class NelCmd {
public:
    NelCmd();
    ~NelCmd();
    NelCmd(const NelCmd&) = delete;
    NelCmd& operator=(const NelCmd&) = delete;

    // Big-endian status in payload bytes 1-4.
    uint32_t SetStatus(uint32_t status);
    uint32_t GetStatus() const;
    // Big-endian u32 at any payload offset (offset + 4 <= NEL_CMD_PAYLOAD_SIZE).
    void PutU32(uint32_t offset, uint32_t value);
    uint32_t GetU32(uint32_t offset) const;

    void WaitDone();
    void SetDone();
    // Hands a command that will not be (or was not) executed back to its
    // connection thread: the status goes into bytes 1-4 and the length is at
    // least 5, so the client never reads request bytes as a result.
    void Abandon(uint32_t status);

    // Sets the retry budget from the code and keeps a copy of the request
    // when a retry is possible. False when the copy could not be allocated
    // (the command then runs once, without retries).
    bool PrepareCopy();
    // In state RETRYING: the request as it arrived comes back.
    void RestorePayload();

    uint8_t m_Code = 0;
    uint16_t m_CmdDataLen = 0;
    uint8_t m_Place = NEL_CMD_PLACE_NEW;
    uint8_t m_State = NEL_CMD_STATE_DONE;
    uint8_t m_Retries = 2;
    // Set once the handler has run for the present attempt, so that a
    // command put back only because a lock timed out is never run twice.
    bool m_bExecuted = false;
    uint8_t m_Payload[NEL_CMD_PAYLOAD_SIZE];
    uint8_t* m_pCmdCopy = nullptr;  // u16 big-endian length, then the request payload
    uint32_t m_ClientId = 0;
    NelClientThread* m_pThread = nullptr;

private:
    friend void NelCmdDeleteAll();
    friend uint32_t NelCmdLiveCountForTesting();
    // Links in the process-wide list of live records.
    NelCmd* m_pPrevLive = nullptr;
    NelCmd* m_pNextLive = nullptr;
    NelEvent m_evDone;
};

// A record from the memory pool; null when it runs out.
NelCmd* NelCmdCreate();
void NelCmdDestroy(NelCmd* cmd);
// Destroys every record still alive; only at the very end of the server.
void NelCmdDeleteAll();
uint32_t NelCmdLiveCountForTesting();

// Retry budget of a command code: further executions after a failure.
uint8_t NelCmdRetriesFor(uint8_t code);

// Codes 250 and above are the service's own (login, attach, local commands).
inline bool IsLocalCmd(const NelCmd* cmd) { return cmd->m_Code >= 250; }

class NelCmdQueue {
public:
    NelCmdQueue() = default;
    ~NelCmdQueue();
    NelCmdQueue(const NelCmdQueue&) = delete;
    NelCmdQueue& operator=(const NelCmdQueue&) = delete;

    void Lock() { m_lock.lock(); }
    void Unlock() { m_lock.unlock(); }
    // The calls below are made with the lock held.
    uint32_t Count() const { return m_nCount; }
    bool Add(NelCmd* cmd);
    bool Remove(NelCmd* cmd);
    // Takes the first command out; false when empty.
    bool PopFront(NelCmd** out);
    // Null cursor: the first command; otherwise the one after it.
    bool Next(NelCmd** cursor);

private:
    NelList<NelCmd*> m_list;
    NelMutex m_lock;
    uint32_t m_nCount = 0;
};
