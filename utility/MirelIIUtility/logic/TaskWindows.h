// The list of open progress windows of background tasks, so that a second
// request for the same array or disk pair brings up the open window. Every
// access holds WndListLock; the windows themselves are only named here.
#pragma once

#include <cstdint>
#include <list>

namespace zukagui {

enum TaskWindowKind : std::uint8_t {
    kTaskSyncMirror = 1,
    kTaskSyncRaid01 = 2,
    kTaskSyncRaid5 = 3,
    kTaskMigrate = 4,
    kTaskReplace = 5,
};

struct TaskWindowNode {
    std::uint8_t kind = 0;
    std::uint8_t id1 = 0; // array slot; kind 5: source disk slot
    std::uint8_t id2 = 0; // kind 5: target disk slot
    std::uint16_t a = 0;  // array magic; kind 5: source disk magic
    std::uint16_t b = 0;  // kind 5: target disk magic
    void* window = nullptr;
};

class TaskWindowList {
public:
    // Waits for the lock within 500 ms; false when it stays busy.
    bool Add(const TaskWindowNode& node);
    // The same for a caller that holds WndListLock already.
    void AddHeld(const TaskWindowNode& node);
    // The open window of this kind for this array (kinds 1 to 4). The kind
    // is compared too, so that a migration never finds a synchronisation
    // window of the same array.
    bool Find(std::uint8_t kind, std::uint8_t id1, std::uint16_t a, void** window);
    bool FindReplace(std::uint8_t source, std::uint8_t target, std::uint16_t sourceMagic,
                     std::uint16_t targetMagic, void** window);
    // Drops the node of that window. A node must never outlive its window,
    // so this waits as long as the lock is busy (tracing each second).
    void Remove(void* window);
    // Drops every node (the windows are left alone); gives up after 3000 ms.
    bool FreeAll();
    // Forgets the nodes without the lock, when the session state is reset.
    void DropAll() { m_nodes.clear(); }
    // Under the lock (500 ms; -1 when busy).
    int Count();

private:
    std::list<TaskWindowNode> m_nodes;
};

} // namespace zukagui
