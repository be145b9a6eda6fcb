// The client registry: one NelClientInfo per logged-in session, named by its
// client id, found through NelClientHash and held by a reference count while
// a thread uses it.
//
// Lock order, outermost first: the dispatcher's lock, the registry lock, an
// entry's mutex, a session's queue / notice / thread-list locks.
#pragma once
#include "MirelDataStructure.h"
#include "NelCmd.h"
#include "NelEvent.h"
#include "NelMutex.h"

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <string>

class NelClientThread;
struct NelServerPrivate;

// "No id".
inline constexpr uint32_t gDummyClientID = 0xFFFFFFFFu;

// Registry key of the service and the value the server setup reads.
inline constexpr char NEL_SERVICE_REGISTRY_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\ZUKASERV";
inline constexpr char NEL_REMOVE_FLAG_VALUE[] = "RemoveFlag";

// Number of logged-in clients, for readers without the registry lock.
extern std::atomic<int32_t> g_nNelCurClients;

class NelClientInfo {
public:
    explicit NelClientInfo(uint32_t clientId);
    ~NelClientInfo();
    NelClientInfo(const NelClientInfo&) = delete;
    NelClientInfo& operator=(const NelClientInfo&) = delete;

    // These four with the entry's mutex held.
    bool IsValid() const { return m_bValid != 0; }
    void Invalidate() { m_bValid = 0; }
    bool AddRef();
    void Release();
    // Waits up to 100 ms for the last reference of an invalid record to go.
    bool WaitReleased();
    int32_t RefCountForTesting() const { return m_nRefCnt; }

    // Binds / unbinds a command connection (thread-list lock, 1000 ms for Add).
    void AddThread(NelClientThread* thread);
    void RemoveThread(NelClientThread* thread);
    // Hands every queued command back to its connection thread (the session
    // is gone: no reply is wanted); the number that were pending.
    uint32_t ClearCmdQueue();

    // Only a connection from the address that logged the session in may
    // attach to it or register its notice connection: the session id alone
    // travels in the clear.
    bool IsFromLoginAddress(const sockaddr_in& peer) const;

    uint32_t ClientId() const { return m_nClientId; }

    // Set by the login before the record is registered; read-only afterwards.
    std::string m_strUserName;
    uint32_t m_nLevel = 0;
    sockaddr_in m_loginPeer{};

    uint32_t m_nMissedKeepAlives = 0;
    // The notice connection, under m_noticeLock.
    int m_hNoticeSocket = -1;
    sockaddr_in m_noticePeer{};
    NelMutex m_noticeLock;

    NelCmdQueue m_cmdQueue;      // waiting for the dispatcher
    NelCmdQueue m_runningQueue;  // at the worker

private:
    uint8_t m_bValid = 1;
    uint32_t m_nClientId;
    NelList<NelClientThread*> m_cliThreads;
    NelMutex m_cliThreadsMutex;
    int32_t m_nRefCnt = 0;
    NelEvent m_evReleased;
};

struct NelClientEntry {
    NelClientInfo* pClient = nullptr;
    NelMutex mutex;  // guards pClient's valid flag and reference count
};

class NelClientHash {
public:
    static constexpr int32_t kMaxClients = 10;

    explicit NelClientHash(NelServerPrivate* ctx);
    ~NelClientHash();
    NelClientHash(const NelClientHash&) = delete;
    NelClientHash& operator=(const NelClientHash&) = delete;

    // Registry lock, every wait bounded by 5000 ms.
    bool ReadLock(const char* file, int line) { return m_lock.readLock(file, line); }
    bool ReadUnlock(const char* file, int line) { return m_lock.readUnlock(file, line); }
    bool WriteLock(const char* file, int line) { return m_lock.writeLock(file, line); }
    bool WriteUnlock(const char* file, int line) { return m_lock.writeUnlock(file, line); }
    NelRWMutex& Lock() { return m_lock; }

    // With the write lock: a new client id, or gDummyClientID at the limit.
    uint32_t CheckLogin();
    // With the write lock.
    bool Add(NelClientEntry* entry);
    bool Remove(uint32_t clientId);
    bool DeleteClient(uint32_t clientId, bool wait);
    void Purge();
    // With the lock held (read or write).
    NelClientEntry* Find(uint32_t clientId);
    NelClientEntry* FindByUser(const std::string& userName);
    // Ids in insertion order into out (room for kMaxClients); their number.
    uint32_t GetAllIds(uint32_t* out);

    int32_t GetCurClientNum() const { return m_nCurClients; }

    // Writes RemoveFlag; 0 / -1.
    static int SetRemoveFlag(uint32_t value);
    // What the termination signal does before the service stops.
    static void OnTerminationSignal();

private:
    NelMap<uint32_t, NelClientEntry*> m_IDToClientMap;
    NelRWMutex m_lock;
    int32_t m_nCurClients = 0;
    NelServerPrivate* m_pSrvPrivate;
};

// A reference to a client for the length of a scope, taken the standard way:
// read lock, Find, AddRef under the entry's mutex, read lock released.
class NelClientRef {
public:
    enum Result { kOk, kLockFailed, kNotFound, kInvalid };
    NelClientRef(NelClientHash* hash, uint32_t clientId);
    ~NelClientRef() { Reset(); }
    NelClientRef(const NelClientRef&) = delete;
    NelClientRef& operator=(const NelClientRef&) = delete;

    Result result() const { return m_result; }
    bool ok() const { return m_result == kOk; }
    NelClientInfo* client() const { return m_pEntry ? m_pEntry->pClient : nullptr; }
    NelClientEntry* entry() const { return m_pEntry; }
    // Drops the reference now.
    void Reset();

private:
    NelClientEntry* m_pEntry = nullptr;
    Result m_result = kNotFound;
};

// Dotted text of an IPv4 address.
std::string NelAddressText(const sockaddr_in& addr);
