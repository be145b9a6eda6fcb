// Command connections: one NelClientThread per accepted TCP connection, kept
// in the NelClientThreadPool until it has ended, and the frames that the
// service sends on its own (welcome, refusal, reply).
#pragma once
#include "MirelDataStructure.h"
#include "NelMutex.h"
#include "NelThread.h"

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <string>

class NelCmd;
class NelCmdParser;
struct NelServerPrivate;

inline constexpr uint8_t NEL_REFUSE_REASON_BUSY = 2;

// The greeting every accepted command connection receives first.
inline constexpr char NEL_WELCOME_TEXT[] = "Welcome to ZEM remote config world\n\r";

int NelSendGreeting(int sock);
// Sends the refusal frame and closes the socket. 0.
int NelRefuseConnection(int sock, uint8_t reason);
// One frame with the command's code and its m_CmdDataLen payload bytes. 0 / -1.
int NelSendReply(int sock, const NelCmd* cmd);

class NelClientThread : public NelThread {
public:
    static constexpr uint32_t kStateGreeted = 1;
    static constexpr uint32_t kStateBound = 2;

    NelClientThread(NelServerPrivate* ctx, NelCmdParser* parser, int sock, const sockaddr_in& peer);
    ~NelClientThread() override;

    void Run() override;
    bool HandleCmd(NelCmd* cmd, int* disposition);

    // Binds the connection to a session (login, attach).
    void SetClientId(uint32_t clientId) { m_nClientId = clientId; }
    uint32_t ClientId() const { return m_nClientId; }
    const sockaddr_in& Peer() const { return m_peer; }
    std::string PeerText() const;
    // The accepted socket (may be -1 once closed). For comparisons only.
    int Socket() const { return m_hSocket.load(); }
    // Ends the connection from another thread: its receive returns at once.
    // Only the thread itself closes the socket.
    void Shutdown();
    // Gives the socket back to the caller of a thread that never ran.
    int DetachSocket() { return m_hSocket.exchange(-1); }

private:
    void CloseSocket();

    std::atomic<uint32_t> m_nClientId{0};
    std::atomic<int> m_hSocket;
    sockaddr_in m_peer;
    uint32_t m_nState = kStateGreeted;
    NelServerPrivate* m_pSrvPrivate;
    NelCmdParser* m_pParser;
    NelCmd* m_pCurCmd = nullptr;
    NelMutex m_socketLock;  // the close against a concurrent Shutdown
};

class NelClientThreadPool {
public:
    NelClientThreadPool() = default;
    // Ends every connection, stops and deletes its thread.
    ~NelClientThreadPool();
    NelClientThreadPool(const NelClientThreadPool&) = delete;
    NelClientThreadPool& operator=(const NelClientThreadPool&) = delete;

    bool Lock() { return m_lock.tryLock(5000); }
    void Unlock() { m_lock.unlock(); }
    // With the lock held.
    void Add(NelClientThread* thread);
    bool Remove(NelClientThread* thread);
    bool Contains(NelClientThread* thread) const;
    uint32_t Count() const { return m_nCount; }
    bool IsDead(NelClientThread* thread);
    // Deletes the threads that have ended; takes the lock itself.
    void Reap();

private:
    NelList<NelClientThread*> m_list;
    NelMutex m_lock;
    uint32_t m_nCount = 0;
};
