/*
 * Holds a command's payload, status and retry copy, and hands the command from thread to thread.
 * One thread sleeps in WaitDone until another calls SetDone or Abandon on the same record.
 * PrepareCopy saves the request so that RestorePayload can bring it back for a retry. Each record
 * links itself into a process-wide live list when constructed and leaves it when destroyed, which
 * lets NelCmdDeleteAll find the leftovers.
 */
#include "NelCmd.h"

#include "MirelMem.h"

#include <cstring>
#include <new>

namespace {

// Every live record, so that the server's end can free what a stuck thread
// left behind. Built on first use and never destroyed.
struct LiveList {
    NelMutex lock;
    NelCmd* head = nullptr;
    uint32_t count = 0;
};

LiveList& Live()
{
    static LiveList* list = new LiveList;
    return *list;
}

}  // namespace

// Code 4 gets 1 and code 10 gets 0, while 7 and 8 fall between the ranges and get 2.
uint8_t NelCmdRetriesFor(uint8_t code)
{
    if (code >= 2 && code <= 6)
        return 1;
    if ((code >= 9 && code <= 13) || code == 17)
        return 0;
    return 2;
}

NelCmd::NelCmd()
{
    std::memset(m_Payload, 0, sizeof(m_Payload));
    LiveList& live = Live();
    live.lock.lock();
    m_pNextLive = live.head;
    if (live.head)
        live.head->m_pPrevLive = this;
    live.head = this;
    ++live.count;
    live.lock.unlock();
}

NelCmd::~NelCmd()
{
    NelMemFree(m_pCmdCopy);
    LiveList& live = Live();
    live.lock.lock();
    if (m_pPrevLive)
        m_pPrevLive->m_pNextLive = m_pNextLive;
    else
        live.head = m_pNextLive;
    if (m_pNextLive)
        m_pNextLive->m_pPrevLive = m_pPrevLive;
    --live.count;
    live.lock.unlock();
}

void NelCmd::PutU32(uint32_t offset, uint32_t value)
{
    m_Payload[offset] = uint8_t(value >> 24);
    m_Payload[offset + 1] = uint8_t(value >> 16);
    m_Payload[offset + 2] = uint8_t(value >> 8);
    m_Payload[offset + 3] = uint8_t(value);
}

uint32_t NelCmd::GetU32(uint32_t offset) const
{
    return uint32_t(m_Payload[offset]) << 24 | uint32_t(m_Payload[offset + 1]) << 16 |
           uint32_t(m_Payload[offset + 2]) << 8 | uint32_t(m_Payload[offset + 3]);
}

uint32_t NelCmd::SetStatus(uint32_t status)
{
    PutU32(1, status);
    return status;
}

uint32_t NelCmd::GetStatus() const { return GetU32(1); }

void NelCmd::WaitDone() { m_evDone.Wait(-1); }

void NelCmd::SetDone() { m_evDone.Set(); }

// The status fills bytes 1 to 4, so a length below 5 is raised to cover it. SetDone comes last
// because the woken thread may free the record.
void NelCmd::Abandon(uint32_t status)
{
    SetStatus(status);
    if (m_CmdDataLen < 5)
        m_CmdDataLen = 5;
    SetDone();
}

// The copy begins with the length in two bytes, high byte first: 300 is stored as 1 and 44, in a
// block of 302 bytes. An existing copy is kept, as the payload may have changed since. Without
// memory the retries fall to 0, since nothing could be restored.
bool NelCmd::PrepareCopy()
{
    m_Retries = NelCmdRetriesFor(m_Code);
    if (m_Retries == 0 || m_pCmdCopy)
        return true;
    m_pCmdCopy = static_cast<uint8_t*>(NelMemAlloc(uint32_t(m_CmdDataLen) + 2));
    if (!m_pCmdCopy) {
        m_Retries = 0;
        return false;
    }
    m_pCmdCopy[0] = uint8_t(m_CmdDataLen >> 8);
    m_pCmdCopy[1] = uint8_t(m_CmdDataLen);
    std::memcpy(m_pCmdCopy + 2, m_Payload, m_CmdDataLen);
    return true;
}

void NelCmd::RestorePayload()
{
    if (m_State != NEL_CMD_STATE_RETRYING || !m_pCmdCopy)
        return;
    m_CmdDataLen = uint16_t(m_pCmdCopy[0] << 8 | m_pCmdCopy[1]);
    // Clearing everything first removes the tail of a reply longer than the request.
    std::memset(m_Payload, 0, sizeof(m_Payload));
    std::memcpy(m_Payload, m_pCmdCopy + 2, m_CmdDataLen);
}

NelCmd* NelCmdCreate()
{
    try {
        return NelMemNew<NelCmd>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void NelCmdDestroy(NelCmd* cmd) { NelMemDelete(cmd); }

void NelCmdDeleteAll()
{
    LiveList& live = Live();
    for (;;) {
        // The lock is let go before the record is destroyed, because the destructor takes the same
        // lock.
        live.lock.lock();
        NelCmd* cmd = live.head;
        live.lock.unlock();
        if (!cmd)
            return;
        NelCmdDestroy(cmd);  // unlinks itself
    }
}

uint32_t NelCmdLiveCountForTesting()
{
    LiveList& live = Live();
    live.lock.lock();
    uint32_t n = live.count;
    live.lock.unlock();
    return n;
}

// ---- NelCmdQueue ----

NelCmdQueue::~NelCmdQueue() { m_list.Clear(); }

bool NelCmdQueue::Add(NelCmd* cmd)
{
    if (!m_list.InsertRetNode(cmd))
        return false;
    ++m_nCount;
    return true;
}

bool NelCmdQueue::Remove(NelCmd* cmd)
{
    if (!m_list.Remove(cmd))
        return false;
    --m_nCount;
    return true;
}

bool NelCmdQueue::PopFront(NelCmd** out)
{
    if (!m_list.PopFront(out))
        return false;
    --m_nCount;
    return true;
}

// A null cursor starts at the head. The cursor's command is looked up anew each time, so other
// commands may leave the queue between calls; if it has left itself, the walk ends with false.
bool NelCmdQueue::Next(NelCmd** cursor)
{
    NelListNode<NelCmd*>* n = m_list.GetHead();
    if (*cursor) {
        n = m_list.Find(*cursor);
        n = n ? n->m_pNext : nullptr;
    }
    if (!n)
        return false;
    *cursor = n->m_val;
    return true;
}
