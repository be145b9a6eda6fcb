// The record in which images travel to the driver, and the metadata write
// payload that carries n of them.
#include "meta_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Byte i is (i * 7 + seed) mod 256. Two seeds give images that differ at each byte, so a record
// built from the wrong image shows up at its first byte: seed 2 starts with 2, seed 0 with 0. As 7
// is odd, the pattern repeats after 256 bytes, so a shift by less than that shows too.
Image sampleImage(uint8_t seed)
{
    Image img;
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = uint8_t(i * 7 + seed);
    return img;
}

}  // namespace

TEST(MetaRecord, LayoutOfOneRecord)
{
    const Image img = sampleImage(3);
    std::array<uint8_t, kNelMetadataRecordSize> rec;
    // A nonzero fill means the zeros expected below must have been written by NelMetaBuildRecord
    // and can't be left over from the buffer.
    rec.fill(0xEE);
    NelMetaBuildRecord(rec, 0x42, 0xBEEF, img);

    EXPECT_EQ(rec.size(), 3084u);
    // 3084 is 0x0C0C, so the two low bytes are equal.
    EXPECT_EQ(rec[0], 0x0C);  // 3084, little-endian
    EXPECT_EQ(rec[1], 0x0C);
    EXPECT_EQ(rec[2], 0x00);
    EXPECT_EQ(rec[3], 0x00);
    EXPECT_EQ(rec[4], 0x42);  // controller packet id
    EXPECT_EQ(rec[5], 0x00);
    EXPECT_EQ(rec[6], 0xEF);  // disk driver id
    EXPECT_EQ(rec[7], 0xBE);
    EXPECT_EQ(rec[8], 0x00);
    EXPECT_EQ(rec[9], 6);     // sectors
    // The image starts at 10 and takes six sectors of 512 bytes, 3072 in all. It therefore ends at
    // 3082, where the two closing bytes follow and fill the record to 3084.
    EXPECT_TRUE(std::equal(img.begin(), img.end(), rec.begin() + 10));
    EXPECT_EQ(rec[3082], 0);
    EXPECT_EQ(rec[3083], 0);

    EXPECT_EQ(NelMetaCheckRecord(rec), NelMetaError::Ok);
    // The view reads the same bytes through its accessors, which ties their offsets to the ones
    // the builder wrote.
    const NelMetadataRecord view(rec);
    EXPECT_EQ(view.length(), 3084u);
    EXPECT_EQ(view.packetId(), 0x42);
    EXPECT_EQ(view.driverId(), 0xBEEF);
    EXPECT_EQ(view.sectors(), 6);
    EXPECT_TRUE(std::equal(img.begin(), img.end(), view.image().begin()));
}

TEST(MetaRecord, FixedFieldsAreChecked)
{
    std::array<uint8_t, kNelMetadataRecordSize> good;
    NelMetaBuildRecord(good, 1, 2, sampleImage(1));
    // Each case changes one byte in a fresh copy of the good record, so the result belongs to that
    // byte alone. 0x0B at offset 0 makes the length 3083. Offset 100 is byte 90 of the image,
    // which the record check doesn't judge.
    const struct {
        const char* name;
        size_t offset;
        uint8_t value;
        NelMetaError error;
    } cases[] = {
        {"length", 0, 0x0B, NelMetaError::RecordLength},
        {"length high byte", 3, 0x01, NelMetaError::RecordLength},
        {"byte 5", 5, 1, NelMetaError::RecordField},
        {"byte 8", 8, 1, NelMetaError::RecordField},
        {"sector count", 9, 5, NelMetaError::RecordField},
        {"closing word", 3083, 1, NelMetaError::RecordField},
        {"image bytes are the driver's", 100, 0x99, NelMetaError::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = good;
        rec[c.offset] = c.value;
        EXPECT_EQ(NelMetaCheckRecord(rec), c.error);
    }
}

TEST(MetaRecord, PayloadOfSeveralRecords)
{
    const size_t n = 3;
    std::vector<uint8_t> payload(NelMetaPayloadSize(n), 0xAB);
    // Two bytes in front (count and pad), the records, and one trailing byte: 9255 for three.
    EXPECT_EQ(payload.size(), 3084u * 3 + 3);
    ASSERT_TRUE(NelMetaStartPayload(payload, n));
    for (size_t i = 0; i < n; ++i) {
        // The slice lies inside the payload, so building into it fills the payload in place. Its
        // size must be asserted before first<>() makes a fixed-size span of it, because that call
        // requires enough elements.
        std::span<uint8_t> r = NelMetaPayloadRecord(std::span<uint8_t>(payload), i);
        ASSERT_EQ(r.size(), kNelMetadataRecordSize);
        NelMetaBuildRecord(r.first<kNelMetadataRecordSize>(), 0, uint16_t(10 + i), sampleImage(uint8_t(i)));
    }
    EXPECT_EQ(payload[0], 3);
    EXPECT_EQ(payload[1], 0);
    EXPECT_EQ(payload[2], 0x0C);                   // first record at +2
    // Offset 3092. Ids 10, 11 and 12 tell the records apart, so a wrong stride would be seen here.
    EXPECT_EQ(payload[2 + 3084 + 6], 11);          // second record's driver id
    EXPECT_EQ(payload[2 + 2 * 3084 + 10], sampleImage(2)[0]);
    EXPECT_EQ(payload.back(), 0);

    size_t count = 0;
    ASSERT_EQ(NelMetaCheckPayload(payload, &count), NelMetaError::Ok);
    EXPECT_EQ(count, n);
    // Records are numbered from 0, so index n is one past the last and yields an empty span.
    EXPECT_TRUE(NelMetaPayloadRecord(std::span<const uint8_t>(payload), n).empty());
}

TEST(MetaRecord, BadPayloadsAreRefused)
{
    std::vector<uint8_t> good(NelMetaPayloadSize(2));
    ASSERT_TRUE(NelMetaStartPayload(good, 2));
    for (size_t i = 0; i < 2; ++i)
        NelMetaBuildRecord(NelMetaPayloadRecord(std::span<uint8_t>(good), i).first<kNelMetadataRecordSize>(), 0, 1,
                           sampleImage(0));
    // The size must match the count exactly: two records take 6171 bytes, while a count of one
    // wants 3087 and three wants 9255. With a count of zero the size disagrees as well, yet
    // PayloadCount is expected, so the count is judged before the length.
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        NelMetaError error;
    } cases[] = {
        {"count says one", [](auto& p) { p[0] = 1; }, NelMetaError::RecordLength},
        {"count says three", [](auto& p) { p[0] = 3; }, NelMetaError::RecordLength},
        {"no records", [](auto& p) { p[0] = 0; }, NelMetaError::PayloadCount},
        {"one byte short", [](auto& p) { p.pop_back(); }, NelMetaError::RecordLength},
        {"one byte long", [](auto& p) { p.push_back(0); }, NelMetaError::RecordLength},
        {"too short for anything", [](auto& p) { p.resize(2); }, NelMetaError::RecordLength},
        {"pad byte", [](auto& p) { p[1] = 1; }, NelMetaError::RecordField},
        {"trailing byte", [](auto& p) { p.back() = 1; }, NelMetaError::RecordField},
        {"second record's sector count", [](auto& p) { p[2 + 3084 + 9] = 7; }, NelMetaError::RecordField},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = good;
        c.change(p);
        // A refused payload must leave the caller's count untouched, which the odd starting value
        // reveals.
        size_t count = 99;
        EXPECT_EQ(NelMetaCheckPayload(p, &count), c.error);
        EXPECT_EQ(count, 99u);
    }
}

TEST(MetaRecord, PayloadBufferMustFitTheCount)
{
    // A buffer for two records is refused for one, although one would fit: NelMetaStartPayload
    // wants the exact size. A count of zero is refused with either buffer.
    std::vector<uint8_t> p(NelMetaPayloadSize(2));
    EXPECT_FALSE(NelMetaStartPayload(p, 1));
    EXPECT_FALSE(NelMetaStartPayload(p, 0));
    std::vector<uint8_t> none;
    EXPECT_FALSE(NelMetaStartPayload(none, 0));
    EXPECT_TRUE(NelMetaPayloadRecord(std::span<uint8_t>(none), 0).empty());
    // 3092 bytes match no whole number of records, so not even record 0 is handed out, though its
    // bytes would fit.
    std::vector<uint8_t> odd(NelMetaPayloadSize(1) + 5);
    EXPECT_TRUE(NelMetaPayloadRecord(std::span<uint8_t>(odd), 0).empty());
}
