/*
 * Registers logged-in sessions and controls when each may be freed. A login draws an id with
 * CheckLogin and registers its entry with Add, both under one hold of the registry's write lock.
 * Other threads reach a session through NelClientRef, which counts a reference under the read lock
 * and the entry's mutex and then lets both go. DeleteClient invalidates a session first and frees
 * it only when no reference is left; what it cannot free stays registered until a later Purge.
 */
#include "NelClient.h"

#include "MirelAsyncTask.h"
#include "MirelDebug.h"
#include "MirelWatchDog.h"
#include "NelConnection.h"
#include "NelServer.h"

#include <zem/platform/Registry.h>

#include <arpa/inet.h>
#include <cstdio>
#include <random>
#include <sys/random.h>
#include <unistd.h>

std::atomic<int32_t> g_nNelCurClients{0};

std::string NelAddressText(const sockaddr_in& addr)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    return text;
}

// ---- NelClientInfo ----

NelClientInfo::NelClientInfo(uint32_t clientId) : m_nClientId(clientId) {}

NelClientInfo::~NelClientInfo()
{
    if (m_nRefCnt != 0)
        NelAssertFailed(__FILE__, __LINE__, "m_nRefCnt == 0");
    Invalidate();
    ClearCmdQueue();
    // Commands at the worker stay with it: it finishes them, finds the
    // session gone and hands each back to its connection thread, so every
    // record is released once and freed only by its connection thread.
    m_noticeLock.lock();
    if (m_hNoticeSocket >= 0) {
        ::close(m_hNoticeSocket);
        m_hNoticeSocket = -1;
    }
    m_noticeLock.unlock();
    // Ends every bound connection; each thread closes its own socket.
    m_cliThreadsMutex.lock();
    for (auto* n = m_cliThreads.GetHead(); n; n = n->m_pNext)
        n->m_val->Shutdown();
    m_cliThreads.Clear();
    m_cliThreadsMutex.unlock();
}

// Refuses once the session is invalid, so after Invalidate the count can only fall. DeleteClient
// relies on this.
bool NelClientInfo::AddRef()
{
    if (!IsValid())
        return false;
    ++m_nRefCnt;
    return true;
}

// The event is set only when the session is invalid and no reference is left. While the session is
// valid the count may reach 0 many times without waking anyone.
void NelClientInfo::Release()
{
    if (m_nRefCnt > 0)
        --m_nRefCnt;
    if (!IsValid() && m_nRefCnt == 0)
        m_evReleased.Set();
}

bool NelClientInfo::WaitReleased() { return m_evReleased.Wait(100); }

void NelClientInfo::AddThread(NelClientThread* thread)
{
    if (!m_cliThreadsMutex.tryLock(1000))
        return;
    m_cliThreads.Insert(thread);
    m_cliThreadsMutex.unlock();
}

void NelClientInfo::RemoveThread(NelClientThread* thread)
{
    m_cliThreadsMutex.lock();
    m_cliThreads.Remove(thread);
    m_cliThreadsMutex.unlock();
}

uint32_t NelClientInfo::ClearCmdQueue()
{
    m_cmdQueue.Lock();
    uint32_t pending = m_cmdQueue.Count();
    NelCmd* cmd = nullptr;
    while (m_cmdQueue.PopFront(&cmd)) {
        // State and place are set before Abandon, since Abandon ends in SetDone, after which the
        // connection thread may free the record at any moment.
        cmd->m_State = NEL_CMD_STATE_CLIENT_GONE;
        cmd->m_Place = NEL_CMD_PLACE_FINISHED;
        cmd->Abandon(NEL_STATUS_DISPATCH_FAILED);
    }
    m_cmdQueue.Unlock();
    return pending;
}

bool NelClientInfo::IsFromLoginAddress(const sockaddr_in& peer) const
{
    // The port is left out of the comparison, because further connections from the same machine
    // normally come from other ports.
    return peer.sin_family == AF_INET && peer.sin_addr.s_addr == m_loginPeer.sin_addr.s_addr;
}

// ---- NelClientHash ----

NelClientHash::NelClientHash(NelServerPrivate* ctx) : m_pSrvPrivate(ctx)
{
    SetRemoveFlag(1);
}

NelClientHash::~NelClientHash()
{
    bool locked = m_lock.writeLock();
    std::vector<NelClientEntry*> entries(m_IDToClientMap.GetCount());
    m_IDToClientMap.GetAllElems(nullptr, entries.data());
    for (NelClientEntry* entry : entries) {
        delete entry->pClient;
        entry->mutex.lock();
        entry->mutex.unlock();
        delete entry;
    }
    m_IDToClientMap.Clear();
    m_nCurClients = 0;
    g_nNelCurClients = 0;
    if (locked)
        m_lock.writeUnlock();
    SetRemoveFlag(1);
}

// At the limit, invalid sessions without references are purged first: with 10 registered and one
// of them dead, the count drops to 9 and the login goes on. The id is not reserved until Add, so
// the write lock has to stay held until then.
uint32_t NelClientHash::CheckLogin()
{
    if (m_nCurClients >= kMaxClients)
        Purge();
    if (m_nCurClients >= kMaxClients)
        return gDummyClientID;
    // A session id is the only credential of an attach: draw it at random
    // from the positive 31-bit range (at most 10 digits, it fits the
    // 20-byte field), never 0 and never one in use.
    for (;;) {
        uint32_t value = 0;
        if (getrandom(&value, sizeof(value), 0) != sizeof(value)) {
            static std::random_device device;
            value = device();
        }
        // Clearing the top bit also keeps the id apart from gDummyClientID, which has all 32 bits
        // set.
        uint32_t id = value & 0x7FFFFFFFu;
        if (id != 0 && !m_IDToClientMap.Find(id))
            return id;
    }
}

// After a successful Add the hash owns the entry and its client and deletes both; after false they
// stay with the caller.
bool NelClientHash::Add(NelClientEntry* entry)
{
    if (!entry || !entry->pClient)
        return false;
    entry->mutex.lock();
    bool added = m_IDToClientMap.Insert(entry->pClient->ClientId(), entry);
    entry->mutex.unlock();
    if (!added)
        return false;
    ++m_nCurClients;
    g_nNelCurClients = m_nCurClients;
    // The first login drops the background tasks' list of stopped and
    // queued tasks.
    NelAsyncTask::SetClientCount(m_nCurClients);
    SetRemoveFlag(0);
    return true;
}

bool NelClientHash::Remove(uint32_t clientId)
{
    if (!m_IDToClientMap.Remove(clientId))
        return false;
    --m_nCurClients;
    g_nNelCurClients = m_nCurClients;
    NelAsyncTask::SetClientCount(m_nCurClients);
    if (m_nCurClients == 0) {
        // With nobody logged in the watchdog looks for pending background
        // work at once.
        if (m_pSrvPrivate && m_pSrvPrivate->pWatchDog)
            m_pSrvPrivate->pWatchDog->RequestSmrScan();
        SetRemoveFlag(1);
    }
    return true;
}

NelClientEntry* NelClientHash::Find(uint32_t clientId)
{
    NelClientEntry* entry = nullptr;
    return m_IDToClientMap.Find(clientId, &entry) ? entry : nullptr;
}

NelClientEntry* NelClientHash::FindByUser(const std::string& userName)
{
    NelClientEntry* found = nullptr;
    m_IDToClientMap.ForEach([&](const uint32_t&, NelClientEntry* entry) {
        if (!found && entry->pClient && entry->pClient->m_strUserName == userName)
            found = entry;
    });
    return found;
}

uint32_t NelClientHash::GetAllIds(uint32_t* out) { return m_IDToClientMap.GetAllKeys(out); }

// Invalidating first stops new references; with wait set, the present holders then get up to 100
// ms to finish. Only at a count of 0 is the session taken from the map and freed.
bool NelClientHash::DeleteClient(uint32_t clientId, bool wait)
{
    NelClientEntry* entry = Find(clientId);
    if (!entry || !entry->pClient)
        return false;
    entry->mutex.lock();
    entry->pClient->Invalidate();
    bool referenced = entry->pClient->RefCountForTesting() > 0;
    entry->mutex.unlock();
    // The entry's mutex must be free during this wait: NelClientRef::Reset needs it to call
    // Release, which sets the awaited event.
    if (referenced && wait)
        entry->pClient->WaitReleased();
    entry->mutex.lock();
    referenced = entry->pClient->RefCountForTesting() > 0;
    entry->mutex.unlock();
    if (referenced)
        return false;  // stays registered and invalid; a later Purge deletes it
    if (!Remove(clientId))
        return false;
    delete entry->pClient;
    // Passing through the mutex makes sure that no thread still holds it when the entry is freed.
    entry->mutex.lock();
    entry->mutex.unlock();
    delete entry;
    return true;
}

void NelClientHash::Purge()
{
    std::vector<uint32_t> ids(m_IDToClientMap.GetCount());
    std::vector<NelClientEntry*> entries(ids.size());
    m_IDToClientMap.GetAllElems(ids.data(), entries.data());
    // Ids are gathered first and deleted afterwards, because DeleteClient locks the entry's mutex
    // itself and alters the map.
    std::vector<uint32_t> dead;
    for (size_t i = 0; i < ids.size(); ++i) {
        NelClientEntry* entry = entries[i];
        entry->mutex.lock();
        if (!entry->pClient->IsValid() && entry->pClient->RefCountForTesting() == 0)
            dead.push_back(ids[i]);
        entry->mutex.unlock();
    }
    for (auto it = dead.rbegin(); it != dead.rend(); ++it)
        DeleteClient(*it, false);
}

// Add writes 0; the constructor, the destructor and the removal of the last session write 1. They
// ignore the result, so a failed write is printed but does not stop a login or logout.
int NelClientHash::SetRemoveFlag(uint32_t value)
{
    auto key = zem::plat::RegistryKey::open(NEL_SERVICE_REGISTRY_KEY, true);
    if (!key) {
        std::printf("RegOpenKeyEx failed!\n");
        std::fflush(stdout);
        return -1;
    }
    if (!key->setDword(NEL_REMOVE_FLAG_VALUE, value)) {
        std::printf("RegSetValueEx failed\n");
        std::fflush(stdout);
        return -1;
    }
    return 0;
}

void NelClientHash::OnTerminationSignal()
{
    std::printf("Reset package remove flag\n");
    std::fflush(stdout);
    SetRemoveFlag(1);
}

// ---- NelClientRef ----

NelClientRef::NelClientRef(NelClientHash* hash, uint32_t clientId)
{
    if (!hash || !hash->ReadLock(__FILE__, __LINE__)) {
        m_result = kLockFailed;
        return;
    }
    NelClientEntry* entry = hash->Find(clientId);
    if (!entry || !entry->pClient) {
        m_result = kNotFound;
    } else {
        entry->mutex.lock();
        bool referenced = entry->pClient->AddRef();
        entry->mutex.unlock();
        if (referenced) {
            m_pEntry = entry;
            m_result = kOk;
        } else {
            m_result = kInvalid;
        }
    }
    // The registry lock can go now: the counted reference makes DeleteClient return false instead
    // of freeing the session.
    hash->ReadUnlock(__FILE__, __LINE__);
}

// A second call finds m_pEntry null and does nothing, so the destructor may follow an early call.
// Afterwards client() is null while result() still says kOk.
void NelClientRef::Reset()
{
    if (!m_pEntry)
        return;
    m_pEntry->mutex.lock();
    m_pEntry->pClient->Release();
    m_pEntry->mutex.unlock();
    m_pEntry = nullptr;
}
