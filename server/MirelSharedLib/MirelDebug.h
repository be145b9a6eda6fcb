// Debug print, assertion convention, fatal stop and unique ids used by the
// whole foundation library and the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Levels 0..4 (and negative levels) print; anything above 4 is dropped.
// Lines of different threads never interleave: every call holds the
// process-wide print lock while it writes and flushes standard output.
void NelDebugPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reports a failed condition through NelDebugPrint (level 1) with the file and
// line of the check, then carries on with the next statement. Never stops the
// program and never throws.
#define NEL_ASSERT(cond)                               \
    do {                                               \
        if (!(cond))                                   \
            NelAssertFailed(__FILE__, __LINE__, #cond); \
    } while (0)

// The report of a failed assertion whose condition reads `text`.
void NelAssertFailed(const char* file, int line, const char* text);

// Ends the process at once by the segmentation-violation signal with its
// default action. Nothing is printed; the code only documents the call site:
// 100 mutex creation, 101 command worker/dispatcher, 102 negative stop-watch
// reading, 103 event creation.
[[noreturn]] void NelFatalStop(int code);

// Next id of the process-wide counter (1 .. 0x7FFFFFFE, then 1 again) that is
// not among `used`; always true. The counter has no lock: callers serialise.
bool NelNextUniqueId(std::span<const uint32_t> used, uint32_t* out);

// Places the counter so that the next id is value + 1 (wrapping as above).
// For tests and for a registry that restores its numbering.
void NelSetUniqueIdCounter(uint32_t value);
