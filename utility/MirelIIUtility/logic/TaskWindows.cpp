/*
 * Keeps a list of nodes that tie a task's kind, ids and magic numbers to its window pointer. Most
 * methods take WndListLock through WndListGuard with a time limit and report failure when it stays
 * busy; Remove keeps trying instead. AddHeld takes no lock itself, so that Add and callers already
 * holding it can share the insertion.
 */
#include "TaskWindows.h"

#include "Common.h"
#include "Trace.h"

namespace zukagui {

namespace {

// Holds WndListLock for one scope once taken.
class WndListGuard {
public:
    explicit WndListGuard(std::uint32_t ms) : m_held(WaitWndListLock(ms)) {}
    ~WndListGuard()
    {
        // Releases only a lock that was really taken; after a timed-out wait another holder may
        // have it.
        if (m_held)
            ReleaseWndListLock();
    }
    WndListGuard(const WndListGuard&) = delete;
    WndListGuard& operator=(const WndListGuard&) = delete;
    bool held() const { return m_held; }

private:
    bool m_held;
};

} // namespace

bool TaskWindowList::Add(const TaskWindowNode& node)
{
    WndListGuard lock(500);
    if (!lock.held())
        return false;
    AddHeld(node);
    return true;
}

void TaskWindowList::AddHeld(const TaskWindowNode& node)
{
    // Behind the first node; the order carries no meaning.
    auto pos = m_nodes.empty() ? m_nodes.end() : std::next(m_nodes.begin());
    m_nodes.insert(pos, node);
}

// False means either no such window or a busy lock; *window is written only on a match.
bool TaskWindowList::Find(std::uint8_t kind, std::uint8_t id1, std::uint16_t a, void** window)
{
    WndListGuard lock(500);
    if (!lock.held())
        return false;
    for (const TaskWindowNode& n : m_nodes)
        if (n.kind == kind && n.id1 == id1 && n.a == a) {
            *window = n.window;
            return true;
        }
    return false;
}

bool TaskWindowList::FindReplace(std::uint8_t source, std::uint8_t target, std::uint16_t sourceMagic,
                                 std::uint16_t targetMagic, void** window)
{
    WndListGuard lock(500);
    if (!lock.held())
        return false;
    // Source and target are not interchangeable: a replacement from slot 1 to 2 does not match one
    // from 2 to 1.
    for (const TaskWindowNode& n : m_nodes)
        if (n.kind == kTaskReplace && n.id1 == source && n.id2 == target && n.a == sourceMagic
            && n.b == targetMagic) {
            *window = n.window;
            return true;
        }
    return false;
}

void TaskWindowList::Remove(void* window)
{
    while (!WaitWndListLock(1000))
        Trace("!!! RemoveTaskWindow: WndListLock still busy, waiting on\n");
    // Matches by pointer alone, so all nodes of that window go; an unlisted window changes
    // nothing.
    m_nodes.remove_if([window](const TaskWindowNode& n) { return n.window == window; });
    ReleaseWndListLock();
}

bool TaskWindowList::FreeAll()
{
    WndListGuard lock(3000);
    if (!lock.held())
        return false;
    m_nodes.clear();
    return true;
}

int TaskWindowList::Count()
{
    WndListGuard lock(500);
    // The -1 tells a busy lock from an empty list, which gives 0.
    return lock.held() ? static_cast<int>(m_nodes.size()) : -1;
}

} // namespace zukagui
