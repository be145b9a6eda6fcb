// The default AES key of the service and the utility.
//
// The key is a setting: each program reads it from its secrets file and
// falls back to this value when none is configured, so that a utility and a
// service installed side by side work together out of the box. A site that
// changes it must give both programs the same value; the service's account
// file can only be read with the key it was written with.
//
// The key is 32 raw bytes: a text of 31 characters and its terminating zero.
#pragma once

#include <cstdint>

inline constexpr char NEL_AES_DEFAULT_KEY_TEXT[32] = "ZEM-Mirel-RAID-config-key-v1.00";
static_assert(NEL_AES_DEFAULT_KEY_TEXT[30] != '\0' && NEL_AES_DEFAULT_KEY_TEXT[31] == '\0',
              "the key text has 31 characters");

// The 32 raw bytes of the default key.
inline const uint8_t* NelAesDefaultKey()
{
    return reinterpret_cast<const uint8_t*>(NEL_AES_DEFAULT_KEY_TEXT);
}
