// Counts of the load and fault suite: bounded for CI, the full ones with
// ZEM_STRESS_FULL=1 (or a number of its own in ZEM_STRESS_<NAME>).
#pragma once

#include <cstdlib>
#include <string>

namespace zem::stress {

inline bool fullRun()
{
    const char* v = std::getenv("ZEM_STRESS_FULL");
    return v && *v && std::string(v) != "0";
}

// ZEM_STRESS_<name> when set, else the full or the bounded count.
inline int count(const char* name, int bounded, int full)
{
    const std::string key = std::string("ZEM_STRESS_") + name;
    if (const char* v = std::getenv(key.c_str()))
        return std::atoi(v);
    return fullRun() ? full : bounded;
}

}  // namespace zem::stress
