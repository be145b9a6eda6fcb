#include "FuzzScratch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace zemfuzz {

namespace {

void RemoveScratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(ScratchDir(), ignored);
}

}  // namespace

const std::string& ScratchDir()
{
    // On the heap and never freed: the exit handler below still reads it
    // after the statics are gone.
    static const std::string& dir = *[] {
        // Memory-backed when the machine has it: the stores flush every file
        // they write, which on a disk would bound the execution rate.
        char pattern[64];
        std::snprintf(pattern, sizeof pattern, "%s/zem-fuzz-XXXXXX",
                      access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        if (!mkdtemp(pattern))
            std::abort();
        if (chdir(pattern) != 0)
            std::abort();
        setenv("ZEM_REGISTRY_DIR", (std::string(pattern) + "/registry").c_str(), 1);
        auto* path = new std::string(pattern);
        std::atexit(RemoveScratch);
        return path;
    }();
    return dir;
}

void WriteScratchFile(const std::string& name, const uint8_t* data, size_t size)
{
    const std::string path = ScratchDir() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}

}  // namespace zemfuzz
