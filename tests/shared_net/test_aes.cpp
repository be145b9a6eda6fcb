// AES-256: the standard's example, agreement with OpenSSL on random keys
// and data (table-driven and instruction-driven paths), the argument checks
// and the process-wide key.
#include "NelAes.h"
#include "NelAesDefaultKey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// FIPS-197, appendix C.3.
constexpr std::array<uint8_t, 32> kFipsKey = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
constexpr std::array<uint8_t, 16> kFipsPlain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr std::array<uint8_t, 16> kFipsCipher = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                                 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};

// Computes the reference result with OpenSSL's AES-256 in ECB mode. The input must be a whole
// number of 16-byte blocks, because padding is turned off and the final step fails on a partial
// block.
Bytes OpenSslEcb(const uint8_t* key, const Bytes& in, bool encrypt)
{
    // OpenSSL may need up to one block beyond the input length while updating, so the buffer
    // starts larger and is trimmed to the bytes actually written.
    Bytes out(in.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0), 1);
    // With padding left on, encrypting 16 bytes would give 32, and decrypting would treat the end
    // of the last block as padding to check and strip.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    int tail = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + tail));
    return out;
}

// Every case runs once with the processor's instructions and once with the
// tables (where the processor has no AES instructions both runs use tables).
class AesPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { NelAesUseHardware(GetParam()); }
    // The choice of path outlives the test, so it is put back to true here; otherwise later tests
    // would inherit the table path from the false run.
    void TearDown() override { NelAesUseHardware(true); }
};

TEST_P(AesPaths, StandardExampleEncryptsAndDecrypts)
{
    NelAesSchedule s;
    NelAesExpandKey(kFipsKey.data(), &s);
    std::array<uint8_t, 16> out{};
    ASSERT_EQ(NelAesEncryptWith(&s, kFipsPlain.data(), out.data(), 16), 0);
    EXPECT_EQ(out, kFipsCipher);
    std::array<uint8_t, 16> back{};
    ASSERT_EQ(NelAesDecryptWith(&s, out.data(), back.data(), 16), 0);
    EXPECT_EQ(back, kFipsPlain);
}

TEST_P(AesPaths, AgreesWithOpenSslOnRandomKeysAndData)
{
    // A fixed seed makes a failure repeatable, and adding the parameter gives the two paths
    // different data.
    std::mt19937 rng(20240611u + unsigned(GetParam()));
    std::uniform_int_distribution<int> byte(0, 255);
    // Lengths cover single blocks and every remainder of the four-block groups.
    for (uint32_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 64u, 129u}) {
        for (int round = 0; round < 8; ++round) {
            std::array<uint8_t, 32> key{};
            for (auto& b : key)
                b = uint8_t(byte(rng));
            Bytes plain(blocks * 16);
            for (auto& b : plain)
                b = uint8_t(byte(rng));

            NelAesSchedule s;
            NelAesExpandKey(key.data(), &s);
            Bytes cipher(plain.size());
            ASSERT_EQ(NelAesEncryptWith(&s, plain.data(), cipher.data(), uint32_t(plain.size())), 0);
            // Comparing with OpenSSL catches mistakes that a round trip hides, such as encryption
            // and decryption being wrong in matching ways.
            ASSERT_EQ(cipher, OpenSslEcb(key.data(), plain, true)) << "blocks " << blocks;

            Bytes back(cipher.size());
            ASSERT_EQ(NelAesDecryptWith(&s, cipher.data(), back.data(), uint32_t(cipher.size())), 0);
            ASSERT_EQ(back, plain) << "blocks " << blocks;
            // Decryption agrees with OpenSSL on data it did not produce itself.
            Bytes theirs(plain.size());
            // The random plaintext serves as ciphertext here. In ECB without padding any 16-byte
            // block can be decrypted, so no valid encryption is needed first.
            ASSERT_EQ(NelAesDecryptWith(&s, plain.data(), theirs.data(), uint32_t(plain.size())), 0);
            ASSERT_EQ(theirs, OpenSslEcb(key.data(), plain, false)) << "blocks " << blocks;
        }
    }
}

TEST_P(AesPaths, WorksInPlaceAndEqualBlocksGiveEqualCiphertext)
{
    NelAesSchedule s;
    NelAesExpandKey(kFipsKey.data(), &s);
    Bytes data;
    for (int i = 0; i < 5; ++i)
        data.insert(data.end(), kFipsPlain.begin(), kFipsPlain.end());
    // Five blocks make 80 bytes, one group of four plus a single block, so both kinds of step run
    // with the same buffer as input and output.
    ASSERT_EQ(NelAesEncryptWith(&s, data.data(), data.data(), uint32_t(data.size())), 0);
    // Each block must equal the standard's ciphertext on its own; any chaining between blocks
    // would change the second one onwards.
    for (size_t at = 0; at < data.size(); at += 16)
        EXPECT_TRUE(std::equal(kFipsCipher.begin(), kFipsCipher.end(), data.begin() + long(at)));
    ASSERT_EQ(NelAesDecryptWith(&s, data.data(), data.data(), uint32_t(data.size())), 0);
    for (size_t at = 0; at < data.size(); at += 16)
        EXPECT_TRUE(std::equal(kFipsPlain.begin(), kFipsPlain.end(), data.begin() + long(at)));
}

INSTANTIATE_TEST_SUITE_P(Aes, AesPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Instructions" : "Tables"; });

TEST(Aes, BadArgumentsFailAndWriteNothing)
{
    NelAesSchedule s;
    NelAesExpandKey(kFipsKey.data(), &s);
    // The process-wide schedule has to exist here, or NelAesEncrypt and NelAesDecrypt would return
    // -1 for its absence and the argument checks would go untested.
    NelAesInit();
    uint8_t in[48] = {1, 2, 3};
    struct Case {
        const char* what;
        const NelAesSchedule* schedule;
        const uint8_t* in;
        // A flag stands in for the output pointer because the buffer is created anew for each case
        // inside the loop.
        bool outGiven;
        uint32_t length;
    };
    const Case cases[] = {
        {"length 20", &s, in, true, 20},   {"length 0", &s, in, true, 0},
        {"length 15", &s, in, true, 15},   {"length 47", &s, in, true, 47},
        {"null input", &s, nullptr, true, 16}, {"null output", &s, in, false, 16},
        {"null schedule", nullptr, in, true, 16},
    };
    for (const Case& c : cases) {
        uint8_t out[48];
        // The fill pattern reveals stray writes: a byte that no longer holds 0xA5 means a refused
        // call still touched the output.
        std::fill(std::begin(out), std::end(out), 0xA5);
        uint8_t* o = c.outGiven ? out : nullptr;
        EXPECT_EQ(NelAesEncryptWith(c.schedule, c.in, o, c.length), -1) << c.what;
        EXPECT_EQ(NelAesDecryptWith(c.schedule, c.in, o, c.length), -1) << c.what;
        // These two functions take no schedule argument, so the null schedule row would be an
        // ordinary valid call for them and would not return -1.
        if (c.schedule) {
            EXPECT_EQ(NelAesEncrypt(c.in, o, c.length), -1) << c.what;
            EXPECT_EQ(NelAesDecrypt(c.in, o, c.length), -1) << c.what;
        }
        for (uint8_t b : out)
            ASSERT_EQ(b, 0xA5) << c.what;
    }
}

TEST(AesProcessKey, RefusesToEncryptBeforeTheScheduleIsBuilt)
{
    // A fresh process: nothing has built the schedule yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 only if both calls were refused before NelAesInit
    // and encryption succeeded after it. The threadsafe style starts the test program again, so
    // schedules built by earlier tests do not carry over.
    EXPECT_EXIT(
        {
            uint8_t block[16] = {};
            uint8_t out[16] = {};
            const bool refused = NelAesEncrypt(block, out, 16) == -1 &&
                                 NelAesDecrypt(block, out, 16) == -1;
            NelAesInit();
            std::exit(refused && NelAesEncrypt(block, out, 16) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AesProcessKey, UsesTheDefaultKeyUntilAnotherIsSet)
{
    const Bytes plain(kFipsPlain.begin(), kFipsPlain.end());
    ASSERT_EQ(NelAesInit(), 0);
    Bytes out(16);
    ASSERT_EQ(NelAesEncrypt(plain.data(), out.data(), 16), 0);
    EXPECT_EQ(out, OpenSslEcb(NelAesDefaultKey(), plain, true));

    NelAesSetKey(kFipsKey.data());
    // A new key takes effect with the next schedule build, not before.
    ASSERT_EQ(NelAesEncrypt(plain.data(), out.data(), 16), 0);
    EXPECT_EQ(out, OpenSslEcb(NelAesDefaultKey(), plain, true));
    ASSERT_EQ(NelAesInit(), 0);
    ASSERT_EQ(NelAesEncrypt(plain.data(), out.data(), 16), 0);
    // Key and plaintext are now both the standard's, so the published ciphertext is the expected
    // result and shows that the rebuilt schedule uses the new key.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), kFipsCipher.begin()));
    Bytes back(16);
    ASSERT_EQ(NelAesDecrypt(out.data(), back.data(), 16), 0);
    EXPECT_EQ(back, plain);

    // Puts the default key back for tests that run later in this process. Both calls are needed,
    // since setting the key alone leaves the previous schedule in use.
    NelAesSetKey(NelAesDefaultKey());
    NelAesInit();
}

}  // namespace
