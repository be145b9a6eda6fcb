/*
 * Reads the environment variable once, at the first call, then writes each text without an added
 * newline and flushes it.
 */
#include "Trace.h"

#include <cstdio>
#include <cstdlib>

namespace zukagui {

bool TraceEnabled()
{
    static const bool enabled = std::getenv("ZUKAGUI_TRACE") != nullptr;
    return enabled;
}

void Trace(std::string_view text)
{
    if (!TraceEnabled())
        return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace zukagui
