// Helpers shared by the metadata image tests.
#pragma once

#include "NelMetaFixtures.h"
#include "NelMetaImage.h"

#include <array>
#include <vector>

using Image = std::array<uint8_t, kNelMetaImageSize>;

inline Image zeroImage()
{
    Image i{};
    return i;
}

// Offset of entry slot k inside the image, as the layout puts it.
inline size_t entryOffset(unsigned slot)
{
    return 0x700 - 0x100 * slot;
}

// A set of disks of the same capacity with zero images.
struct TestDisks {
    std::vector<Image> images;
    std::vector<NelMetaFixtureDisk> disks;

    explicit TestDisks(size_t n, uint64_t capacity = 1'000'000, uint32_t firstId = 0x1000)
        : images(n)
    {
        for (size_t i = 0; i < n; ++i)
            disks.push_back({static_cast<uint32_t>(firstId + 0x100 * i), capacity, images[i]});
    }
    TestDisks(const TestDisks&) = delete;
    TestDisks& operator=(const TestDisks&) = delete;
    NelMetaImage image(size_t i) { return NelMetaImage(images[i]); }
};
