// A scratch folder for one fuzz process, made current and removed at exit:
// the service's stores write their files beside the current folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zemfuzz {

// Creates the folder on the first call and changes into it; the same path
// afterwards.
const std::string& ScratchDir();
// Writes bytes to a file of the scratch folder (replacing it).
void WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);

// Stops the fuzz process with a crash report when a property does not hold.
inline void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace zemfuzz
