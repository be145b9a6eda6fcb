// The library's trace log, the small pointer list used by the fragment lists
// and the command batch, the random seeding and an ASCII lower-case helper.
#pragma once

#include <cstddef>

// Appends one formatted text to zem_mirelii_uilib_log.txt in the current
// folder. Levels above 4 are dropped. Nothing is added to the text.
int NelUiLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Highest level that is written.
inline constexpr int kNelUiLogMaxLevel = 4;
// Above this size the log file is moved aside to "<name>.1" and started anew.
inline constexpr long kNelUiLogSizeBound = 0x3FFFFF;
inline constexpr char kNelUiLogFileName[] = "zem_mirelii_uilib_log.txt";

// Closes the log file so that the next line opens it again (tests change the
// current folder between cases).
void NelUiLogReset();

// Singly linked list of pointers. The list owns its nodes, never the data.
struct NelPtrNode {
    void* pData;
    NelPtrNode* pNext;
};

NelPtrNode* NelListNew(void* data, NelPtrNode* next);
// Returns the head (the new node for an empty list), or null when no node
// could be allocated; the list passed in is then unchanged.
NelPtrNode* NelListAppend(NelPtrNode* head, void* data);
// Calls fn with each node's data, first to last; returns the node count.
size_t NelListForEach(NelPtrNode* head, void (*fn)(void* data));
void NelListFree(NelPtrNode* head);

// Seeds the process's random generator from the monotonic tick count.
void NelSeedRandom();
// A random magic number 0..32767.
unsigned short NelRandomMagic();

// ASCII A-Z to a-z in place; other bytes stay; null is ignored.
void NelToLower(char* text);
