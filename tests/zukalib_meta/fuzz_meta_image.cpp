// libFuzzer target, the coverage-guided form of the mutation loop. Input:
// byte 0 picks the disk's capacity, byte 1 one of the valid base images,
// then 3-byte patches (u16 offset into the image, new byte). The whole input
// is also checked as a metadata write payload. An image that passes the
// check must keep a reader inside its tables; sealing must not change the
// verdict.
#include "meta_model_reader.h"
#include "meta_test_util.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<Image> bases = baseImages();
    static const uint64_t kCapacities[] = {1'000'000, 600'000, 2'000'000, 33, 0, 1ull << 40, 200'032, 4096};
    size_t records = 0;
    (void)NelMetaCheckPayload(std::span<const uint8_t>(data, size), &records);
    if (size < 2)
        return 0;
    const uint64_t capacity = kCapacities[data[0] % std::size(kCapacities)];
    Image img = bases[data[1] % bases.size()];
    for (size_t i = 2; i + 3 <= size; i += 3)
        img[zem::proto::getU16(data + i) % kNelMetaImageSize] = data[i + 2];

    (void)NelMetaVerify(img);
    const NelMetaVerdict verdict = NelMetaInspect(img, capacity);
    Image prepared = img;
    NelMetaPrepare(prepared);
    if (verdict.ok() && verdict.state.hasMetadata && readLikeTheModel(prepared, capacity))
        std::abort();
    NelMetaSeal(prepared);
    if (NelMetaCheck(prepared, capacity) != verdict.finding.error)
        std::abort();
    NelMetaRemoveEntry(prepared, data[0] & 3);
    (void)NelMetaAllocSlot(prepared);
    return 0;
}
