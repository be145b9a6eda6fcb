// Helpers shared by the metadata image tests.
#pragma once

#include "NelMetaLayout.h"
#include "NelMetaOldImages.h"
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
    std::vector<NelMetaLayoutDisk> disks;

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

// Valid images of every kind (disk capacity 1,000,000 sectors): the disks
// of each array type, most with a mirror in the second slot, old images of
// versions 1 and 2, and the empty image.
inline std::vector<Image> baseImages()
{
    std::vector<Image> out;
    const struct {
        uint8_t type;
        size_t disks;
        bool keep;
        bool second;  // a mirror over the first two disks as well
    } arrays[] = {
        {NEL_RAID_SPAN, 2, false, true},   {NEL_RAID_STRIPE, 3, false, true}, {NEL_RAID_MIRROR, 3, true, false},
        {NEL_RAID_RAID5, 4, true, true},   {NEL_RAID_RAID01, 4, false, true}, {NEL_RAID_RAID01, 2, false, false},
        {NEL_RAID_MIRROR, 2, false, true},
    };
    for (const auto& a : arrays) {
        TestDisks d(a.disks, 1'000'000);
        NelMetaArrayRequest request;
        request.raidType = a.type;
        request.sizeMiB = 100;
        request.keepData = a.keep;
        request.name = "robust";
        NelMetaLayArray(request, d.disks);
        if (a.second) {
            NelMetaArrayRequest mirror;
            mirror.raidType = NEL_RAID_MIRROR;
            mirror.sizeMiB = 50;
            NelMetaLayArray(mirror, std::span(d.disks).first(2));
        }
        out.insert(out.end(), d.images.begin(), d.images.end());
    }
    const uint8_t oldTypes[] = {NEL_RAID_STRIPE, NEL_RAID_MIRROR, NEL_RAID_RAID5, NEL_RAID_SPAN, NEL_RAID_RAID01};
    for (uint8_t type : oldTypes) {
        NelMetaOldFields old;
        old.version = type % 2 ? 1 : 2;
        old.raidType = type;
        old.memberCount = 4;
        old.position = 1;
        old.regionSize = 200'000;
        old.diskId = 0x777;
        old.migrating = type == NEL_RAID_RAID5;
        old.migrationPosition = 1000;
        Image img;
        NelMetaBuildOldImage(img, old);
        out.push_back(img);
    }
    out.push_back(zeroImage());
    return out;
}
