// AES-256 block cipher: table-driven rounds, and the processor's AES
// instructions where it has them. Round keys and state columns are 32-bit
// words holding four bytes, the first byte in the low eight bits.
#include "NelAes.h"
#include "NelAesDefaultKey.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define NEL_AES_X86 1
#endif

namespace {

// Doubles x in the AES field GF(2^8): when bit 7 is shifted out, 0x1B folds it back in. 0x57 gives
// 0xAE, and 0xAE gives 0x15C cut to 0x5C, then 0x47.
constexpr uint8_t Xtime(uint8_t x)
{
    return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

// Shift-and-add multiplication in the same field, where adding is XOR: a is doubled for each bit
// of b and added where the bit is set. GfMul(0x57, 3) is 0x57 ^ 0xAE = 0xF9.
constexpr uint8_t GfMul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = Xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t Rotl8(uint8_t x, int n)
{
    return uint8_t((x << n) | (x >> (8 - n)));
}

// Moves every byte of a column down one row, the last one wrapping to the first: 0x04030201
// becomes 0x03020104.
constexpr uint32_t RotlWord8(uint32_t x)
{
    return (x << 8) | (x >> 24);
}

struct Tables {
    uint8_t sbox[256];
    uint8_t inv[256];
    uint32_t te[4][256];  // SubBytes and MixColumns for a byte of row r
    uint32_t td[4][256];  // InvSubBytes and InvMixColumns for a byte of row r
};

constexpr Tables MakeTables()
{
    Tables t{};
    // Walk the multiplicative group with generator 3: p runs over all
    // non-zero elements while q holds its inverse.
    uint8_t p = 1;
    uint8_t q = 1;
    do {
        // p is multiplied by 3 (itself plus its double), and the next lines divide q by 3, so p *
        // q stays 1. The first step gives p = 0x03 and q = 0xF6.
        p = uint8_t(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0x00));
        q = uint8_t(q ^ (q << 1));
        q = uint8_t(q ^ (q << 2));
        q = uint8_t(q ^ (q << 4));
        if (q & 0x80)
            q ^= 0x09;
        // The S-box's affine step on the inverse: for p = 1, q is 1, the rotations XOR to 0x1F,
        // and 0x1F ^ 0x63 stores 0x7C.
        const uint8_t x = uint8_t(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4));
        t.sbox[p] = uint8_t(x ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and the walk never reaches it, so its entry is set by hand: the affine
    // step of 0 leaves just 0x63.
    t.sbox[0] = 0x63;
    for (int x = 0; x < 256; ++x)
        t.inv[t.sbox[x]] = uint8_t(x);

    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x];
        // The MixColumns column (2, 1, 1, 3) times the S-box value, first row in the low byte. For
        // x = 0, s is 0x63 and e becomes 0xA56363C6.
        uint32_t e = uint32_t(GfMul(s, 2)) | uint32_t(s) << 8 | uint32_t(s) << 16 |
                     uint32_t(GfMul(s, 3)) << 24;
        const uint8_t i = t.inv[x];
        uint32_t d = uint32_t(GfMul(i, 14)) | uint32_t(GfMul(i, 9)) << 8 |
                     uint32_t(GfMul(i, 13)) << 16 | uint32_t(GfMul(i, 11)) << 24;
        // The matrix columns for rows 1 to 3 are the row 0 column rotated, so one rotation per row
        // fills the other tables.
        for (int r = 0; r < 4; ++r) {
            t.te[r][x] = e;
            t.td[r][x] = d;
            e = RotlWord8(e);
            d = RotlWord8(d);
        }
    }
    return t;
}

constexpr Tables kT = MakeTables();
static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x53] == 0xED && kT.sbox[0xFF] == 0x16);
static_assert(kT.inv[0x63] == 0x00 && kT.inv[0x16] == 0xFF);

// Assembling the word from bytes gives the same value on any byte order and accepts unaligned
// input.
inline uint32_t LoadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t SubWord(uint32_t w)
{
    return uint32_t(kT.sbox[w & 0xFF]) | uint32_t(kT.sbox[(w >> 8) & 0xFF]) << 8 |
           uint32_t(kT.sbox[(w >> 16) & 0xFF]) << 16 | uint32_t(kT.sbox[w >> 24]) << 24;
}

// Applies InvMixColumns alone to one column; the key expansion needs it for the inner decryption
// round keys.
inline uint32_t InvMixWord(uint32_t w)
{
    // td includes InvSubBytes; undo it by feeding SubBytes of each byte.
    return kT.td[0][kT.sbox[w & 0xFF]] ^ kT.td[1][kT.sbox[(w >> 8) & 0xFF]] ^
           kT.td[2][kT.sbox[(w >> 16) & 0xFF]] ^ kT.td[3][kT.sbox[w >> 24]];
}

// Encrypts one block with the enc half of a schedule. The whole input is loaded before the first
// store, so in and out may be the same buffer.
void EncryptBlockSw(const uint32_t* rk, const uint8_t* in, uint8_t* out)
{
    const auto& te = kT.te;
    uint32_t s0 = LoadLe32(in) ^ rk[0];
    uint32_t s1 = LoadLe32(in + 4) ^ rk[1];
    uint32_t s2 = LoadLe32(in + 8) ^ rk[2];
    uint32_t s3 = LoadLe32(in + 12) ^ rk[3];
    for (unsigned r = 1; r < NEL_AES_ROUNDS; ++r) {
        const uint32_t* k = rk + 4 * r;
        // Row r is taken from column c + r, wrapping after 3, which performs ShiftRows during the
        // lookup. All four results are computed from the old state before s0 to s3 are replaced.
        const uint32_t t0 = te[0][s0 & 0xFF] ^ te[1][(s1 >> 8) & 0xFF] ^
                            te[2][(s2 >> 16) & 0xFF] ^ te[3][s3 >> 24] ^ k[0];
        const uint32_t t1 = te[0][s1 & 0xFF] ^ te[1][(s2 >> 8) & 0xFF] ^
                            te[2][(s3 >> 16) & 0xFF] ^ te[3][s0 >> 24] ^ k[1];
        const uint32_t t2 = te[0][s2 & 0xFF] ^ te[1][(s3 >> 8) & 0xFF] ^
                            te[2][(s0 >> 16) & 0xFF] ^ te[3][s1 >> 24] ^ k[2];
        const uint32_t t3 = te[0][s3 & 0xFF] ^ te[1][(s0 >> 8) & 0xFF] ^
                            te[2][(s1 >> 16) & 0xFF] ^ te[3][s2 >> 24] ^ k[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const uint32_t* k = rk + 4 * NEL_AES_ROUNDS;
    const uint8_t* sb = kT.sbox;
    // The final round has no MixColumns, so it uses the plain S-box and places each byte back in
    // its own row.
    auto last = [sb](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(sb[a & 0xFF]) | uint32_t(sb[(b >> 8) & 0xFF]) << 8 |
               uint32_t(sb[(c >> 16) & 0xFF]) << 16 | uint32_t(sb[d >> 24]) << 24;
    };
    StoreLe32(out, last(s0, s1, s2, s3) ^ k[0]);
    StoreLe32(out + 4, last(s1, s2, s3, s0) ^ k[1]);
    StoreLe32(out + 8, last(s2, s3, s0, s1) ^ k[2]);
    StoreLe32(out + 12, last(s3, s0, s1, s2) ^ k[3]);
}

// Mirrors EncryptBlockSw but needs the dec half of the schedule, whose order and inner keys are
// prepared for this round structure.
void DecryptBlockSw(const uint32_t* dk, const uint8_t* in, uint8_t* out)
{
    const auto& td = kT.td;
    uint32_t s0 = LoadLe32(in) ^ dk[0];
    uint32_t s1 = LoadLe32(in + 4) ^ dk[1];
    uint32_t s2 = LoadLe32(in + 8) ^ dk[2];
    uint32_t s3 = LoadLe32(in + 12) ^ dk[3];
    for (unsigned r = 1; r < NEL_AES_ROUNDS; ++r) {
        const uint32_t* k = dk + 4 * r;
        // InvShiftRows takes row r from column c - r, so the source columns run 0, 3, 2, 1 here,
        // where encryption runs 0, 1, 2, 3.
        const uint32_t t0 = td[0][s0 & 0xFF] ^ td[1][(s3 >> 8) & 0xFF] ^
                            td[2][(s2 >> 16) & 0xFF] ^ td[3][s1 >> 24] ^ k[0];
        const uint32_t t1 = td[0][s1 & 0xFF] ^ td[1][(s0 >> 8) & 0xFF] ^
                            td[2][(s3 >> 16) & 0xFF] ^ td[3][s2 >> 24] ^ k[1];
        const uint32_t t2 = td[0][s2 & 0xFF] ^ td[1][(s1 >> 8) & 0xFF] ^
                            td[2][(s0 >> 16) & 0xFF] ^ td[3][s3 >> 24] ^ k[2];
        const uint32_t t3 = td[0][s3 & 0xFF] ^ td[1][(s2 >> 8) & 0xFF] ^
                            td[2][(s1 >> 16) & 0xFF] ^ td[3][s0 >> 24] ^ k[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const uint32_t* k = dk + 4 * NEL_AES_ROUNDS;
    const uint8_t* ib = kT.inv;
    auto last = [ib](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(ib[a & 0xFF]) | uint32_t(ib[(b >> 8) & 0xFF]) << 8 |
               uint32_t(ib[(c >> 16) & 0xFF]) << 16 | uint32_t(ib[d >> 24]) << 24;
    };
    StoreLe32(out, last(s0, s3, s2, s1) ^ k[0]);
    StoreLe32(out + 4, last(s1, s0, s3, s2) ^ k[1]);
    StoreLe32(out + 8, last(s2, s1, s0, s3) ^ k[2]);
    StoreLe32(out + 12, last(s3, s2, s1, s0) ^ k[3]);
}

#ifdef NEL_AES_X86
// The round keys are words of four bytes, first byte lowest; on this
// little-endian processor their memory image is the byte schedule itself.
template <bool Decrypt>
__attribute__((target("aes,sse2"))) inline __m128i HwRound(__m128i x, __m128i key)
{
    // Each instruction does a full round including the key XOR. The decrypting one applies
    // InvMixColumns before that XOR, as the td tables do, so both paths can share the dec
    // schedule.
    return Decrypt ? _mm_aesdec_si128(x, key) : _mm_aesenc_si128(x, key);
}

template <bool Decrypt>
__attribute__((target("aes,sse2"))) inline __m128i HwLastRound(__m128i x, __m128i key)
{
    return Decrypt ? _mm_aesdeclast_si128(x, key) : _mm_aesenclast_si128(x, key);
}

// No state passes from one block to the next, so blocks can be processed side by side. Eleven
// blocks run as one batch of eight followed by three single ones.
template <bool Decrypt>
__attribute__((target("aes,sse2"))) void CryptHw(const uint32_t* rk, const uint8_t* in,
                                                  uint8_t* out, size_t blocks)
{
    __m128i k[NEL_AES_ROUNDS + 1];
    for (unsigned i = 0; i <= NEL_AES_ROUNDS; ++i)
        k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * i));
    // Eight blocks at a time keep the cipher unit's pipeline full.
    constexpr size_t kLanes = 8;
    while (blocks >= kLanes) {
        __m128i b[kLanes];
        // All eight inputs are loaded before any output of the batch is stored, which keeps
        // encryption in place (in equal to out) correct.
        for (size_t j = 0; j < kLanes; ++j)
            b[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j)),
                                 k[0]);
        for (unsigned r = 1; r < NEL_AES_ROUNDS; ++r)
            for (size_t j = 0; j < kLanes; ++j)
                b[j] = HwRound<Decrypt>(b[j], k[r]);
        for (size_t j = 0; j < kLanes; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j),
                             HwLastRound<Decrypt>(b[j], k[NEL_AES_ROUNDS]));
        in += 16 * kLanes;
        out += 16 * kLanes;
        blocks -= kLanes;
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k[0]);
        for (unsigned r = 1; r < NEL_AES_ROUNDS; ++r)
            b = HwRound<Decrypt>(b, k[r]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), HwLastRound<Decrypt>(b, k[NEL_AES_ROUNDS]));
    }
}

bool CpuHasAes()
{
    return __builtin_cpu_supports("aes");
}
#else
bool CpuHasAes()
{
    return false;
}
#endif

// Selects the path for every Crypt call in the process, starting with what the processor supports.
// Relaxed access is enough because both paths give the same bytes and the flag publishes no other
// data.
std::atomic<bool>& HardwareFlag()
{
    static std::atomic<bool>* flag = new std::atomic<bool>(CpuHasAes());
    return *flag;
}

// Only whole blocks are accepted and there is no padding here: lengths 16 and 48 pass, 0 and 20 do
// not.
bool ArgumentsValid(const void* schedule, const uint8_t* in, const uint8_t* out, uint32_t length)
{
    return schedule && in && out && length != 0 && length % NEL_AES_BLOCK_BYTES == 0;
}

// Shared path of all four encrypt and decrypt functions. Rejected arguments return -1 before
// anything is written to out; otherwise the result is 0.
int Crypt(const NelAesSchedule* schedule, const uint8_t* in, uint8_t* out, uint32_t length,
          bool decrypt)
{
    if (!ArgumentsValid(schedule, in, out, length))
        return -1;
    const uint32_t* keys = decrypt ? schedule->dec : schedule->enc;
    const size_t blocks = length / NEL_AES_BLOCK_BYTES;
#ifdef NEL_AES_X86
    if (HardwareFlag().load(std::memory_order_relaxed)) {
        if (decrypt)
            CryptHw<true>(keys, in, out, blocks);
        else
            CryptHw<false>(keys, in, out, blocks);
        return 0;
    }
#endif
    for (size_t b = 0; b < blocks; ++b) {
        const size_t at = b * NEL_AES_BLOCK_BYTES;
        if (decrypt)
            DecryptBlockSw(keys, in + at, out + at);
        else
            EncryptBlockSw(keys, in + at, out + at);
    }
    return 0;
}

// The process-wide key and schedule. Created on first use and never
// destroyed, so that no thread meets a destroyed schedule at exit.
struct ProcessKey {
    uint8_t key[NEL_AES_KEY_BYTES];
    NelAesSchedule schedule;
    // Stored with release after the schedule is filled, and loaded with acquire before it is used,
    // so a thread that sees true also sees the finished round keys.
    std::atomic<bool> ready{false};
};

ProcessKey& Process()
{
    // The initialiser of a function-local static runs once even when several threads arrive
    // together, so the default key is copied in before any caller can replace it.
    static ProcessKey* p = [] {
        auto* k = new ProcessKey();
        std::memcpy(k->key, NelAesDefaultKey(), NEL_AES_KEY_BYTES);
        return k;
    }();
    return *p;
}

}  // namespace

// Fills both halves of the schedule: enc by the AES-256 key expansion, then dec derived from it.
// The first eight words are the key itself.
void NelAesExpandKey(const uint8_t key[NEL_AES_KEY_BYTES], NelAesSchedule* schedule)
{
    uint32_t* w = schedule->enc;
    for (unsigned i = 0; i < 8; ++i)
        w[i] = LoadLe32(key + 4 * i);
    uint8_t rcon = 1;
    for (unsigned i = 8; i < NEL_AES_SCHEDULE_WORDS; ++i) {
        uint32_t t = w[i - 1];
        if (i % 8 == 0) {
            // With the first byte in the low bits, RotWord is a rotation right by 8, and rcon
            // lands in the first byte without a shift.
            t = SubWord((t >> 8) | (t << 24)) ^ rcon;  // RotWord, SubWord, Rcon
            // The constant doubles at each multiple of eight: 1 for word 8, 2 for word 16, 4 for
            // word 24.
            rcon = Xtime(rcon);
        } else if (i % 8 == 4) {
            // Keys of 256 bits need this additional substitution halfway through each group of
            // eight words, without rotation or constant.
            t = SubWord(t);
        }
        w[i] = w[i - 8] ^ t;
    }
    // Equivalent inverse cipher: round keys in reverse order, the inner ones
    // passed through InvMixColumns.
    for (unsigned r = 0; r <= NEL_AES_ROUNDS; ++r) {
        for (unsigned c = 0; c < 4; ++c) {
            const uint32_t k = w[4 * (NEL_AES_ROUNDS - r) + c];
            // Decryption rounds mix the state before adding the key, so the inner keys must be
            // mixed too. The first and last keys are added without mixing and stay as they are.
            schedule->dec[4 * r + c] = (r == 0 || r == NEL_AES_ROUNDS) ? k : InvMixWord(k);
        }
    }
}

int NelAesEncryptWith(const NelAesSchedule* schedule, const uint8_t* in, uint8_t* out,
                      uint32_t length)
{
    return Crypt(schedule, in, out, length, false);
}

int NelAesDecryptWith(const NelAesSchedule* schedule, const uint8_t* in, uint8_t* out,
                      uint32_t length)
{
    return Crypt(schedule, in, out, length, true);
}

// Replaces only the stored key. The process-wide functions keep using the schedule already
// expanded until NelAesInit runs again.
void NelAesSetKey(const uint8_t key[NEL_AES_KEY_BYTES])
{
    std::memcpy(Process().key, key, NEL_AES_KEY_BYTES);
}

// Expands the stored key, which is the default one unless NelAesSetKey came first, and only then
// opens NelAesEncrypt and NelAesDecrypt, which return -1 until this has run.
int NelAesInit()
{
    ProcessKey& p = Process();
    NelAesExpandKey(p.key, &p.schedule);
    p.ready.store(true, std::memory_order_release);
    return 0;
}

int NelAesEncrypt(const uint8_t* in, uint8_t* out, uint32_t length)
{
    ProcessKey& p = Process();
    if (!p.ready.load(std::memory_order_acquire))
        return -1;
    return Crypt(&p.schedule, in, out, length, false);
}

int NelAesDecrypt(const uint8_t* in, uint8_t* out, uint32_t length)
{
    ProcessKey& p = Process();
    if (!p.ready.load(std::memory_order_acquire))
        return -1;
    return Crypt(&p.schedule, in, out, length, true);
}

// Returns the setting that took effect: asking for hardware on a processor without AES
// instructions leaves the table path active and returns false. It also governs calls that bring
// their own schedule.
bool NelAesUseHardware(bool enable)
{
    const bool effective = enable && CpuHasAes();
    HardwareFlag().store(effective, std::memory_order_relaxed);
    return effective;
}
