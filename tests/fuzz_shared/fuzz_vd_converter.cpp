// Feeds arbitrary bytes to the virtual-device record converter in both
// directions. Buffers are allocated at exactly their record size so that any
// access beyond them is caught; the round trips must be exact:
//   wire -> library -> wire gives back the same 60 bytes, and
//   library -> wire is stable under a further wire -> library -> wire.
#include "NelVdWire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

std::unique_ptr<uint8_t[]> Take(const uint8_t*& data, size_t& size, size_t n)
{
    std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
    const size_t k = size < n ? size : n;
    std::memcpy(b.get(), data, k);
    std::memset(b.get() + k, 0, n - k);
    data += k;
    size -= k;
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto wire = Take(data, size, NEL_VD_WIRE_SIZE);
    auto library = Take(data, size, NEL_VD_RECORD_SIZE);

    // Wire to library and back.
    auto lib1 = std::make_unique<uint8_t[]>(NEL_VD_RECORD_SIZE);
    std::memcpy(lib1.get(), library.get(), NEL_VD_RECORD_SIZE);
    NelConvertVdInfo(wire.get(), lib1.get(), 1);
    auto wireBack = std::make_unique<uint8_t[]>(NEL_VD_WIRE_SIZE);
    std::memcpy(wireBack.get(), wire.get(), NEL_VD_WIRE_SIZE);
    NelConvertVdInfo(wireBack.get(), lib1.get(), 0);
    Check(std::memcmp(wireBack.get(), wire.get(), NEL_VD_WIRE_SIZE) == 0);

    // Library to wire, then once more around.
    auto wire2 = std::make_unique<uint8_t[]>(NEL_VD_WIRE_SIZE);
    std::memcpy(wire2.get(), wire.get(), NEL_VD_WIRE_SIZE);
    NelConvertVdInfo(wire2.get(), library.get(), 0);
    auto lib2 = std::make_unique<uint8_t[]>(NEL_VD_RECORD_SIZE);
    std::memcpy(lib2.get(), library.get(), NEL_VD_RECORD_SIZE);
    NelConvertVdInfo(wire2.get(), lib2.get(), 1);
    auto wire3 = std::make_unique<uint8_t[]>(NEL_VD_WIRE_SIZE);
    std::memcpy(wire3.get(), wire2.get(), NEL_VD_WIRE_SIZE);
    NelConvertVdInfo(wire3.get(), lib2.get(), 0);
    Check(std::memcmp(wire3.get(), wire2.get(), NEL_VD_WIRE_SIZE) == 0);
    return 0;
}
