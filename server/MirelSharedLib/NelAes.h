// AES-256 (Nk = 8, Nr = 14) in ECB mode: the account file and the login
// request are encrypted block by block with one process-wide key.
//
// The key is a setting of the programs that use it (see NelAesDefaultKey.h
// for the default both sides share). A program installs its key with
// NelAesSetKey, then builds the process-wide schedule with NelAesInit before
// any thread encrypts; afterwards the schedule is only read.
#pragma once

#include <cstdint>

inline constexpr unsigned NEL_AES_KEY_BYTES = 32;
inline constexpr unsigned NEL_AES_BLOCK_BYTES = 16;
inline constexpr unsigned NEL_AES_ROUNDS = 14;
inline constexpr unsigned NEL_AES_SCHEDULE_WORDS = 4 * (NEL_AES_ROUNDS + 1);  // 60

// An expanded key: the encryption round keys and the round keys of the
// equivalent inverse cipher. Word w holds bytes 4w..4w+3 of the schedule,
// the first byte in the low eight bits.
struct NelAesSchedule {
    uint32_t enc[NEL_AES_SCHEDULE_WORDS];
    uint32_t dec[NEL_AES_SCHEDULE_WORDS];
};

// Expands a raw 32-byte key (standard AES-256 key expansion).
void NelAesExpandKey(const uint8_t key[NEL_AES_KEY_BYTES], NelAesSchedule* schedule);

// Encrypts / decrypts `length` bytes block by block with the given schedule.
// -1 when a pointer is null, `length` is 0 or not a multiple of 16; nothing is
// written then. `in` may equal `out`.
int NelAesEncryptWith(const NelAesSchedule* schedule, const uint8_t* in, uint8_t* out,
                      uint32_t length);
int NelAesDecryptWith(const NelAesSchedule* schedule, const uint8_t* in, uint8_t* out,
                      uint32_t length);

// Replaces the process-wide key (32 raw bytes); it takes effect at the next
// NelAesInit. Until a program sets one, the key is NEL_AES_DEFAULT_KEY.
void NelAesSetKey(const uint8_t key[NEL_AES_KEY_BYTES]);

// Expands the process-wide key into the process-wide schedule. Returns 0.
int NelAesInit();

// Process-wide encryption and decryption; the checks of NelAesEncryptWith,
// and -1 as well when NelAesInit has not run yet.
int NelAesEncrypt(const uint8_t* in, uint8_t* out, uint32_t length);
int NelAesDecrypt(const uint8_t* in, uint8_t* out, uint32_t length);

// Whether the processor's AES instructions are used. Enabled by default when
// the processor has them; turning it off selects the table-driven cipher
// (both give the same results; tests compare them). Returns the setting in
// effect afterwards.
bool NelAesUseHardware(bool enable);
