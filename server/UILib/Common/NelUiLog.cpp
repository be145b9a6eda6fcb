/*
 * Appends printf-style traces to one shared file and supplies small helpers for pointer lists,
 * random numbers and lower-casing. NelUiLog and NelUiLogReset share the lock and handle held in
 * logState(). The file opens at the first accepted trace and stays open until rotation or a reset
 * closes it. The list helpers take no lock, so callers sharing a list must serialise access.
 */
#include "NelUiLog.h"

#include "NelMutex.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

struct LogState {
    NelMutex lock;
    FILE* file = nullptr;
};

// Constructed on first use and never destroyed, so a thread that traces
// while the process exits never meets a destroyed lock.
LogState& logState()
{
    static LogState* state = new LogState;
    return *state;
}

}  // namespace

int NelUiLog(int level, const char* format, ...)
{
    if (level > kNelUiLogMaxLevel || !format)
        return 0;
    LogState& st = logState();
    st.lock.lock();
    if (!st.file) {
        // Close-on-exec ("e"): child processes, such as the helpers that PAM
        // modules of the account check start, must not inherit the trace.
        st.file = std::fopen(kNelUiLogFileName, "a+e");
        if (!st.file) {
            st.lock.unlock();
            return 0;
        }
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(st.file, format, args);
    va_end(args);
    std::fflush(st.file);
    // Append mode leaves the position at the end after a write, so ftell gives the file size. The
    // trace that crosses the bound stays in the old file.
    if (std::ftell(st.file) > kNelUiLogSizeBound) {
        // Keep one earlier generation; the file never grows without bound.
        std::fclose(st.file);
        std::string old = std::string(kNelUiLogFileName) + ".1";
        std::rename(kNelUiLogFileName, old.c_str());
        // If this open fails, file is null and the next accepted trace tries again.
        st.file = std::fopen(kNelUiLogFileName, "a+e");
    }
    st.lock.unlock();
    return 0;
}

void NelUiLogReset()
{
    LogState& st = logState();
    st.lock.lock();
    if (st.file)
        std::fclose(st.file);
    st.file = nullptr;
    st.lock.unlock();
}

NelPtrNode* NelListNew(void* data, NelPtrNode* next)
{
    auto* node = new (std::nothrow) NelPtrNode;
    if (!node)
        return nullptr;
    node->pData = data;
    node->pNext = next;
    return node;
}

NelPtrNode* NelListAppend(NelPtrNode* head, void* data)
{
    NelPtrNode* node = NelListNew(data, nullptr);
    if (!node)
        return nullptr;
    if (!head)
        return node;
    NelPtrNode* last = head;
    while (last->pNext)
        last = last->pNext;
    last->pNext = node;
    return head;
}

size_t NelListForEach(NelPtrNode* head, void (*fn)(void* data))
{
    size_t count = 0;
    for (NelPtrNode* n = head; n; n = n->pNext) {
        // A null fn just counts. pNext is read after the call, so fn must not free the node.
        if (fn)
            fn(n->pData);
        ++count;
    }
    return count;
}

void NelListFree(NelPtrNode* head)
{
    while (head) {
        // The link must be read before delete ends the node's life.
        NelPtrNode* next = head->pNext;
        delete head;
        head = next;
    }
}

void NelSeedRandom()
{
    auto ticks = std::chrono::steady_clock::now().time_since_epoch();
    std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(ticks).count()));
}

unsigned short NelRandomMagic()
{
    // The remainder keeps the result in range: 32768 becomes 0 and 32770 becomes 2.
    return static_cast<unsigned short>(std::rand() % 32768);
}

void NelToLower(char* text)
{
    if (!text)
        return;
    for (; *text; ++text) {
        if (*text >= 'A' && *text <= 'Z')
            *text = static_cast<char>(*text - 'A' + 'a');
    }
}
