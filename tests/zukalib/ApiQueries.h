// Small lookups through the query exports, shared by the library's tests.
#pragma once

#include "NelDeviceManage.h"
#include "NelRaidApi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

// A packed record field as a plain value (GoogleTest binds references).
#define V(field) static_cast<std::remove_cvref_t<decltype(field)>>(field)

namespace apiq {

inline std::string text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Serial of the disk a device record describes.
inline std::string serialOf(const NelDeviceInfo& d) { return text(d.szSerial, sizeof d.szSerial); }

// Slot of the disk with a serial; -1 when none.
inline int slotOf(const std::string& serial)
{
    for (int s = 0; s < 32; ++s) {
        NelDeviceInfo d;
        if (qx_get_device_info(s, &d) == 0 && serialOf(d) == serial)
            return s;
    }
    return -1;
}

inline uint16_t pdMagic(int slot)
{
    unsigned short m = 0;
    EXPECT_EQ(qx_get_PD_magicNum(slot, &m), 0);
    return m;
}

inline uint16_t arrayMagic(int slot)
{
    unsigned short m = 0;
    EXPECT_EQ(qx_get_Array_magicNum(slot, &m), 0);
    return m;
}

// Slot of the first array of a type; -1 when none.
inline int arrayOfType(uint8_t type)
{
    for (int s = 0; s < 64; ++s) {
        NelArrayInfo a;
        if (qx_get_array_info(s, &a) == 0 && a.byRaidType == type)
            return s;
    }
    return -1;
}

inline NelArrayInfo arrayInfo(int slot)
{
    NelArrayInfo a;
    std::memset(&a, 0, sizeof a);
    EXPECT_EQ(qx_get_array_info(slot, &a), 0);
    return a;
}

// The model's links checked against its tables; empty when consistent.
inline std::string consistency()
{
    NelDeviceManage* dm = NelCurrentManager();
    return dm ? dm->CheckConsistency() : "no manager";
}

}  // namespace apiq
