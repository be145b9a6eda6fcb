// AES-256 ECB encryption and decryption throughput, ours (processor
// instructions and tables) against OpenSSL's, with the ratios printed after
// the table; frame build, check and socket-pair round trips for payloads of
// 9, 100 and 2055 bytes.
#include "NelAes.h"
#include "NelFrame.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Times AES-256 ECB in two variants of our code and in OpenSSL, and the building, checking and
// passing of frames. Keys, inputs and buffers are prepared before the timed loops, so the figures
// cover the operation alone. RatioReporter collects CPU times under the benchmark names while the
// runs go on, and main prints the ratios afterwards. The reporter puts those names together from
// operation, variant and size, so a renamed AES benchmark or a changed size must be changed in
// PrintRatios too, or its line silently disappears.
const uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// A fixed pattern, so both libraries get identical input in every run. Bytes wrap at 256: index 0
// gives 7, index 1 gives 38, and index 9 gives 286 - 256 = 30.
std::vector<uint8_t> Data(size_t n)
{
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i)
        d[i] = uint8_t(i * 31 + 7);
    return d;
}

// mode 0: processor instructions (tables where there are none), 1: tables.
void AesOurs(benchmark::State& state, bool decrypt, bool tables)
{
    // Set before the key is expanded, so that the schedule is made and used under the same
    // setting.
    NelAesUseHardware(!tables);
    NelAesSchedule s;
    NelAesExpandKey(kKey, &s);
    const size_t n = size_t(state.range(0));
    std::vector<uint8_t> in = Data(n), out(n);
    for (auto _ : state) {
        const int rc = decrypt ? NelAesDecryptWith(&s, in.data(), out.data(), uint32_t(n))
                               : NelAesEncryptWith(&s, in.data(), out.data(), uint32_t(n));
        // Together with the memory clobber this makes the result and the output buffer count as
        // used, so the compiler cannot drop the work.
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    // The switch outlives this function, so it is put back for the benchmarks that follow.
    NelAesUseHardware(true);
}

void AesOpenSsl(benchmark::State& state, bool decrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // ECB takes no initialisation vector, hence the null. The last argument is 1 to encrypt and 0
    // to decrypt.
    EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, kKey, nullptr, decrypt ? 0 : 1);
    // With padding on, decryption would hold back the last block of an update until a final call,
    // which this loop does not make. With it off, whole blocks go in and the same number come out,
    // so the context can be reused for each pass. The sizes must be multiples of 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const size_t n = size_t(state.range(0));
    // One spare block, because an OpenSSL update may write up to a block more than its input.
    std::vector<uint8_t> in = Data(n), out(n + 16);
    for (auto _ : state) {
        int len = 0;
        EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(n));
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    EVP_CIPHER_CTX_free(ctx);
}

// The flags are decrypt and then tables, so encryption with processor instructions passes false
// for both.
void BM_AesEncrypt_Ours(benchmark::State& s) { AesOurs(s, false, false); }
void BM_AesEncrypt_OursTables(benchmark::State& s) { AesOurs(s, false, true); }
void BM_AesEncrypt_OpenSSL(benchmark::State& s) { AesOpenSsl(s, false); }
void BM_AesDecrypt_Ours(benchmark::State& s) { AesOurs(s, true, false); }
void BM_AesDecrypt_OursTables(benchmark::State& s) { AesOurs(s, true, true); }
void BM_AesDecrypt_OpenSSL(benchmark::State& s) { AesOpenSsl(s, true); }

// 16: one block; 96: the largest login request; 4096 and 65536: bulk.
#define AES_SIZES Arg(16)->Arg(96)->Arg(4096)->Arg(65536)
// Each Arg makes a run with the size at the end of its name, such as BM_AesEncrypt_Ours/4096,
// which is the form PrintRatios looks up.
BENCHMARK(BM_AesEncrypt_Ours)->AES_SIZES;
BENCHMARK(BM_AesEncrypt_OursTables)->AES_SIZES;
BENCHMARK(BM_AesEncrypt_OpenSSL)->AES_SIZES;
BENCHMARK(BM_AesDecrypt_Ours)->AES_SIZES;
BENCHMARK(BM_AesDecrypt_OursTables)->AES_SIZES;
BENCHMARK(BM_AesDecrypt_OpenSSL)->AES_SIZES;

#define FRAME_SIZES Arg(9)->Arg(100)->Arg(2055)

void BM_FrameBuild(benchmark::State& state)
{
    const std::vector<uint8_t> payload = Data(size_t(state.range(0)));
    std::vector<uint8_t> frame(NEL_FRAME_BUFFER_SIZE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            NelBuildFrame(0x11, payload.data(), uint16_t(payload.size()), frame.data()));
        benchmark::ClobberMemory();
    }
    // The overhead is counted too, so the rate is for whole frames and not for payload alone.
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(payload.size() + NEL_FRAME_OVERHEAD));
}
BENCHMARK(BM_FrameBuild)->FRAME_SIZES;

void BM_FrameCheck(benchmark::State& state)
{
    const std::vector<uint8_t> payload = Data(size_t(state.range(0)));
    // Sized exactly, because the check below takes the checksum from the last byte of the vector.
    std::vector<uint8_t> frame(payload.size() + NEL_FRAME_OVERHEAD);
    NelBuildFrame(0x11, payload.data(), uint16_t(payload.size()), frame.data());
    // One more than the payload, so 101 for 100 bytes: the byte at index 7 is counted with the
    // payload that starts at index 8.
    const uint16_t L = uint16_t(payload.size() + 1);
    for (auto _ : state) {
        int ok = NelCheckFrameMagic(frame.data());
        // The compound OR does not short-circuit, so the sum is checked in every pass whatever the
        // magic check returned.
        ok |= NelCheckFrameSum(L, frame[7], frame.data() + 8, frame.back());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_FrameCheck)->FRAME_SIZES;

// Build, send and receive one frame through a local socket pair: what a
// request costs the codec end to end, system calls included.
void BM_FrameRoundTrip(benchmark::State& state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const std::vector<uint8_t> payload = Data(size_t(state.range(0)));
    std::vector<uint8_t> frame(NEL_FRAME_BUFFER_SIZE), in(NEL_FRAME_BUFFER_SIZE);
    for (auto _ : state) {
        NelBuildFrame(0x11, payload.data(), uint16_t(payload.size()), frame.data());
        // One thread serves both ends, so the whole frame has to fit in the socket's buffer. A
        // much larger one would block here, with nobody reading.
        NelSendAll(sv[1], frame.data(), int(payload.size() + NEL_FRAME_OVERHEAD));
        uint8_t cmd = 0;
        uint16_t len = 0;
        const int rc = NelRecvFrame(sv[0], &cmd, in.data(), &len, 1, 0, true);
        if (rc != 0) {
            // Leaving the loop instead of returning lets both sockets be closed below.
            state.SkipWithError("receive failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(payload.size() + NEL_FRAME_OVERHEAD));
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_FrameRoundTrip)->FRAME_SIZES;

// Prints the usual table, remembering each run's CPU time per iteration, and
// then our AES throughput as a share of OpenSSL's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the benchmark; otherwise
        // its single run does.
        for (const Run& r : runs) {
            // A failed run has no usable time. Without an entry its ratio is left out.
            if (r.error_occurred)
                continue;
            // This name carries no aggregate suffix, so a median and its single runs share one
            // key.
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                m_median[name] = r.GetAdjustedCPUTime();
            else if (r.run_type == Run::RT_Iteration)
                m_time[name] = r.GetAdjustedCPUTime();
        }
        // Repetitions overwrite each other in m_time, so times of 10, 11 and 14 leave 14 there
        // until the median, 11, replaces it.
        for (const auto& [name, t] : m_median)
            m_time[name] = t;
    }

    void PrintRatios() const
    {
        std::printf("\nAES-256 ECB throughput relative to OpenSSL (>1 is faster):\n");
        for (const char* op : {"Encrypt", "Decrypt"}) {
            for (const char* size : {"16", "96", "4096", "65536"}) {
                const std::string ref = std::string("BM_Aes") + op + "_OpenSSL/" + size;
                const auto r = m_time.find(ref);
                // A size without its OpenSSL run is passed over, for example when a filter
                // selected only some benchmarks.
                if (r == m_time.end())
                    continue;
                for (const char* ours : {"Ours", "OursTables"}) {
                    const auto o = m_time.find(std::string("BM_Aes") + op + "_" + ours + "/" + size);
                    // Throughput is the inverse of time, so OpenSSL's time goes on top: 200 ns
                    // against our 100 ns prints 2.00.
                    if (o != m_time.end() && o->second > 0)
                        std::printf("  %-7s %-10s %6s bytes: %.2f\n", op, ours, size,
                                    r->second / o->second);
                }
            }
        }
    }

private:
    std::map<std::string, double> m_time;
    // Kept apart from m_time so that a median wins whether it is reported before or after the
    // single runs.
    std::map<std::string, double> m_median;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize takes out the flags it knows, so whatever is left is a mistake and ends the
    // program.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
