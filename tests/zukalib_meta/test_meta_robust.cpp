// Robustness: random mutations of valid images, of every kind and version.
// Nothing in the codec may read or write outside its buffers (the debug
// build runs this under the address sanitizer), and an image that passes the
// check must keep a reader that builds fixed tables from it inside them.
#include "meta_model_reader.h"
#include "meta_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr int kIterations = 20000;
// Device size in sectors for which the unchanged base images pass the check. The mutations are
// scaled to it as well.
constexpr uint64_t kCap = 1'000'000;

struct Mutator {
    // The fixed seed makes a run repeatable, so the iteration number in a failure message is
    // enough to find the image again with the same standard library.
    std::mt19937_64 rng{0x5EEDF00Dull};

    // Gives 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest value and the
    // result would no longer be a usable index.
    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

    uint64_t interesting(uint64_t capacity)
    {
        // Small counts, values around byte and word limits, and positions near the end of the
        // device. The values close to 2^64 make sums wrap: 2^64 - 6 plus 8 is 2. The capacity
        // passed in should be at least 33, or the subtractions wrap too.
        const uint64_t values[] = {0, 1, 2, 3, 4, 7, 8, 9, 12, 16, 0x7F, 0x80, 0x81, 0x82, 0xFF, 0x100, 0xFFFF,
                                   capacity - 33, capacity - 32, capacity - 31, capacity, capacity * 2,
                                   std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint64_t>::max(),
                                   std::numeric_limits<uint64_t>::max() - 5};
        return values[pick(std::size(values))];
    }

    void mutate(Image& img, uint64_t capacity, bool oldLayout)
    {
        const size_t fields[] = {0x803, 0x804, 0x80C, 0x810, 0xA00, 0xA02};
        const size_t entryFields[] = {2, 8, 16, 24, 32, 44, 48, 76, 100, 101, 104, 108, 109, 112, 115, 116, 172, 180, 212};
        const size_t oldFields[] = {0xA02, 0xA03, 0xA04, 0xA05, 0xA06, 0xA0E, 0xA3E, 0xA3F, 0xA40, 0xA48};
        const size_t widths[] = {1, 2, 4, 8};
        // One to four changes are stacked on one image, and a later one may overwrite an earlier
        // one.
        const unsigned n = 1 + unsigned(pick(4));
        for (unsigned i = 0; i < n; ++i) {
            switch (pick(6)) {
            case 0:  // a bit anywhere
                // XOR with a single bit is certain to change the image, while the random byte of
                // the next case may equal the old one.
                img[pick(img.size())] ^= uint8_t(1u << pick(8));
                break;
            case 1:  // a byte anywhere
                img[pick(img.size())] = uint8_t(pick(256));
                break;
            case 2: {  // a header or signature field
                const size_t off = fields[pick(std::size(fields))];
                // The width is cut so that the write stays inside the image for each offset in the
                // table.
                const size_t w = std::min<size_t>(widths[pick(4)], img.size() - off);
                const uint64_t v = interesting(capacity);
                // Written low byte first and cut to the width: 0x100 in a field of one byte
                // becomes 0.
                for (size_t b = 0; b < w; ++b)
                    img[off + b] = uint8_t(v >> (8 * b));
                break;
            }
            case 3: {  // an entry field of slot 0 or 1
                // There is no cut to the image size here, so the largest offset, 212, plus eight
                // bytes must fit behind the start of slot 1.
                const size_t off = entryOffset(unsigned(pick(2))) + entryFields[pick(std::size(entryFields))];
                const size_t w = widths[pick(4)];
                const uint64_t v = interesting(capacity);
                for (size_t b = 0; b < w; ++b)
                    img[off + b] = uint8_t(v >> (8 * b));
                break;
            }
            case 4: {  // a crafted region: moved or resized, its fields kept consistent
                // The entry is a view onto the image, so the setters change img directly and
                // nothing is copied back.
                NelMetaEntry e = NelMetaImage(img).entry(unsigned(pick(2)));
                if (pick(2)) {
                    const uint64_t at = pick(2) ? interesting(capacity) : pick(capacity);
                    e.setFirstSector(at);
                } else {
                    e.setSize(pick(2) ? interesting(capacity) : pick(capacity));
                    e.setMemberSize(e.size());
                }
                // Recomputed after either change, so the end agrees with start and size, modulo
                // 2^64, and just the place or length of the region is unusual.
                e.setEndSector(e.firstSector() + e.size());
                break;
            }
            default: {  // the old layout
                // For old images a known field gets a boundary value cut to one byte. For the
                // others a random byte goes somewhere from 0xA03 to 0xA4A.
                const size_t off = oldLayout ? oldFields[pick(std::size(oldFields))] : 0xA03 + pick(0x48);
                img[off] = uint8_t(oldLayout ? interesting(capacity) : pick(256));
                break;
            }
            }
        }
    }
};

}  // namespace

TEST(MetaRobust, MutatedImagesNeverLeadOutsideTheTables)
{
    const std::vector<Image> bases = baseImages();
    // With each base accepted at kCap, a later refusal must come from the mutation or from a
    // smaller capacity.
    for (const Image& b : bases)
        ASSERT_TRUE(NelMetaInspect(b, kCap).ok());
    // Listing kCap three times keeps three of seven draws at the size the bases were made for. The
    // small values test regions that no longer fit the device.
    const uint64_t capacities[] = {kCap, kCap, kCap, 600'000, 33, 32, 0};
    Mutator m;
    int accepted = 0;
    int refused = 0;
    for (int it = 0; it < kIterations; ++it) {
        const Image& base = bases[m.pick(bases.size())];
        // Read from the base, because the mutation may overwrite the version field.
        const bool old = NelMetaConstImage(base).signatureVersion() < kNelMetaVersion;
        const uint64_t capacity = capacities[m.pick(std::size(capacities))];
        Image img = base;
        m.mutate(img, kCap, old);

        (void)NelMetaVerify(img);
        const NelMetaVerdict verdict = NelMetaInspect(img, capacity);
        // The same check is reached by two routes: NelMetaInspect on the raw image, and
        // NelMetaPrepare followed by NelMetaCheck on a copy. State, error and slot must agree
        // between them.
        Image prepared = img;
        const NelMetaReadState st = NelMetaPrepare(prepared);
        ASSERT_EQ(st.hasMetadata, verdict.state.hasMetadata);
        NelMetaFinding f;
        ASSERT_EQ(NelMetaCheck(prepared, capacity, &f), verdict.finding.error);
        ASSERT_EQ(f.slot, verdict.finding.slot);
        ASSERT_GE(f.slot, -1);
        // The cast keeps the comparison signed, so that a slot of -1 counts as below the bound.
        ASSERT_LT(f.slot, int(kNelMetaEntrySlots));
        // An image that passes without metadata enters neither counter, so the two need not add up
        // to kIterations.
        if (verdict.ok() && st.hasMetadata) {
            ++accepted;
            const char* fault = readLikeTheModel(prepared, capacity);
            ASSERT_EQ(fault, nullptr) << fault << " at iteration " << it;
        } else if (!verdict.ok()) {
            ++refused;
        }

        // Sealing changes only checksums, never the verdict.
        Image sealed = prepared;
        NelMetaSeal(sealed);
        ASSERT_EQ(NelMetaCheck(sealed, capacity), verdict.finding.error);
        ASSERT_TRUE(NelMetaVerify(sealed).headerChecksum);

        // Editing functions on whatever the disk held.
        (void)NelMetaChangedEntries(img, base);
        // Edits run whatever the verdict was, with slots up to 2, up to 11 members and odd block
        // sizes. Their results are dropped, since what matters here is that they stay inside the
        // image.
        Image edited = prepared;
        NelMetaRemoveEntry(edited, unsigned(m.pick(3)));
        NelMetaEntryFields fields;
        fields.raidType = uint8_t(m.pick(256));
        fields.memberCount = uint8_t(m.pick(12));
        fields.position = uint8_t(m.pick(256));
        fields.blockSectors = unsigned(m.pick(300));
        fields.size = 1000;
        (void)NelMetaAddEntry(edited, 9, fields);
        (void)NelMetaAllocSlot(edited);

        std::array<uint8_t, kNelMetadataRecordSize> rec;
        // The raw mutated image goes in, and the record must still pass: its check covers the
        // fields around the image, not the contents.
        NelMetaBuildRecord(rec, uint8_t(it), uint16_t(it), img);
        ASSERT_EQ(NelMetaCheckRecord(rec), NelMetaError::Ok);
    }
    // The loop must explore both sides of the check.
    EXPECT_GT(accepted, kIterations / 50);
    EXPECT_GT(refused, kIterations / 10);
}

TEST(MetaRobust, RandomPayloadsAreCheckedWithinTheirLength)
{
    std::mt19937 rng(1234);
    std::vector<uint8_t> good(NelMetaPayloadSize(2));
    ASSERT_TRUE(NelMetaStartPayload(good, 2));
    for (size_t i = 0; i < 2; ++i)
        NelMetaBuildRecord(NelMetaPayloadRecord(std::span<uint8_t>(good), i).first<kNelMetadataRecordSize>(), 0, 1,
                           zeroImage());
    for (int it = 0; it < 2000; ++it) {
        std::vector<uint8_t> p = good;
        // Lengths run from 0 to 9271, a little beyond the 9255 bytes of three records. Bytes added
        // by growing are zero.
        p.resize(std::uniform_int_distribution<size_t>(0, good.size() + 3100)(rng));
        // The empty test also protects the distribution, whose upper bound p.size() - 1 would
        // wrap.
        for (int k = 0; k < 3 && !p.empty(); ++k)
            p[std::uniform_int_distribution<size_t>(0, p.size() - 1)(rng)] = uint8_t(rng());
        // A random count in every third round, so that count and size disagree often.
        if (!p.empty() && it % 3 == 0)
            p[0] = uint8_t(rng());
        size_t count = 0;
        const NelMetaError e = NelMetaCheckPayload(p, &count);
        if (e == NelMetaError::Ok) {
            // The count is meaningful after Ok alone. It must then explain the whole length, and
            // each record it promises must be there in full.
            ASSERT_EQ(p.size(), NelMetaPayloadSize(count));
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(NelMetaPayloadRecord(std::span<const uint8_t>(p), i).size(), kNelMetadataRecordSize);
        }
    }
}
