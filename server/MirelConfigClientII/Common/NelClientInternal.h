// Internals of the remote client shared by its source files and reached by
// the tests through the static archive (never exported from the library).
#pragma once

#include <cstdint>

#include "NelClient.h"

class NelMutex;

// How long the client waits, in milliseconds. The defaults are the
// protocol's; tests shorten them.
struct NelClientTimeouts {
    int replyMs = 15000;        // every exchange and the greeting
    int reloadMs = 120000;      // the driver reload
    int noticeMs = 3000;        // one NelRecvNotice
    int drainMs = 100;          // what a failed exchange leaves is awaited this long
    int logoutDrainMs = 1000;   // the connection's close after a logout
    int discoveryMs = -1;       // one discovery wait; -1: the caller's seconds
};

const NelClientTimeouts& NelClientTimeoutsNow();
void NelSetClientTimeoutsForTesting(const NelClientTimeouts& timeouts);
// Replaces the discovery address (dotted IPv4) for this process; null goes
// back to the setting.
void NelSetBroadcastAddressForTesting(const char* address);
bool NelDrainFlagForTesting();
void NelClearDrainFlagForTesting();

// The lock that keeps the stubs' exchanges on the main session one at a time.
NelMutex& NelRequestLock();

// NelTransact with its wait in milliseconds; `replied` (when given) tells
// whether a matching reply arrived, so that a caller can tell a status from
// a transport failure and look at the reply's length.
int NelExchangeMs(int sock, uint8_t* command, uint8_t* payload, uint16_t* length,
                  uint32_t capacity, int waitMs, bool wantStatus, bool* replied);

// Byte order helpers of the records: statuses and local-command numbers are
// big-endian, the RAID records little-endian.
inline void PutU32BE(uint32_t value, uint8_t* buffer, unsigned offset)
{
    buffer[offset] = uint8_t(value >> 24);
    buffer[offset + 1] = uint8_t(value >> 16);
    buffer[offset + 2] = uint8_t(value >> 8);
    buffer[offset + 3] = uint8_t(value);
}

inline uint32_t GetU32BE(const uint8_t* buffer, unsigned offset)
{
    return uint32_t(buffer[offset]) << 24 | uint32_t(buffer[offset + 1]) << 16 |
           uint32_t(buffer[offset + 2]) << 8 | uint32_t(buffer[offset + 3]);
}

inline void PutU32LE(uint32_t value, uint8_t* buffer, unsigned offset)
{
    for (unsigned i = 0; i < 4; ++i)
        buffer[offset + i] = uint8_t(value >> (8 * i));
}

inline void PutU16LE(uint16_t value, uint8_t* buffer, unsigned offset)
{
    buffer[offset] = uint8_t(value);
    buffer[offset + 1] = uint8_t(value >> 8);
}

inline uint32_t GetU32LE(const uint8_t* buffer, unsigned offset)
{
    return uint32_t(buffer[offset]) | uint32_t(buffer[offset + 1]) << 8 |
           uint32_t(buffer[offset + 2]) << 16 | uint32_t(buffer[offset + 3]) << 24;
}

inline uint16_t GetU16LE(const uint8_t* buffer, unsigned offset)
{
    return uint16_t(buffer[offset] | buffer[offset + 1] << 8);
}
