// In-memory disks for the array engine's tests, and arrays laid over them
// with the metadata codec's fixture builder.
#pragma once

#include "ArrayEngine.h"
#include "NelMetaLayout.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simarray {

using zem::sim::Array;
using zem::sim::DiskIo;
using zem::sim::DiskView;
using zem::sim::kSectorBytes;

// Sparse: only written pieces of 64 sectors take memory; the rest reads 0.
class MemDisk : public DiskIo {
public:
    explicit MemDisk(uint64_t sectors) : sectors_(sectors) {}
    void read(uint64_t first, uint64_t count, uint8_t* out) override
    {
        check(first, count);
        // Going sector by sector lets a run cross pieces: sector 70 is found in piece 1 at sector
        // 6.
        for (uint64_t s = 0; s < count; ++s) {
            auto it = pieces_.find((first + s) / kPiece);
            // The lookup uses find, since operator[] would add a piece for each gap that is read.
            if (it == pieces_.end())
                std::memset(out + s * kSectorBytes, 0, kSectorBytes);
            else
                std::memcpy(out + s * kSectorBytes, it->second.data() + ((first + s) % kPiece) * kSectorBytes, kSectorBytes);
        }
        // Counts calls, not sectors; a call that check() rejects throws before it gets here.
        ++reads;
    }
    void write(uint64_t first, uint64_t count, const uint8_t* in) override
    {
        check(first, count);
        for (uint64_t s = 0; s < count; ++s) {
            auto& p = pieces_[(first + s) / kPiece];
            // A new piece is filled with zeros in full, so its sectors that are not written still
            // read 0.
            if (p.empty()) p.resize(kPiece * kSectorBytes);
            std::memcpy(p.data() + ((first + s) % kPiece) * kSectorBytes, in + s * kSectorBytes, kSectorBytes);
        }
        ++writes;
    }
    // Goes through read(), so it raises the read counter too.
    std::vector<uint8_t> sector(uint64_t s)
    {
        std::vector<uint8_t> b(kSectorBytes);
        read(s, 1, b.data());
        return b;
    }
    uint64_t sectors() const { return sectors_; }
    int reads = 0, writes = 0;

private:
    static constexpr uint64_t kPiece = 64;
    void check(uint64_t first, uint64_t count) const
    {
        // Compares with the space left instead of adding first and count, which could wrap around.
        // With 100 sectors, first 90 and count 11 fail as 11 > 10; a count of 0 at sector 100
        // passes.
        if (first > sectors_ || count > sectors_ - first) throw zem::sim::ArrayError("beyond the memory disk");
    }
    uint64_t sectors_;
    std::map<uint64_t, std::vector<uint8_t>> pieces_;
};

// Disks with their views; views[i].io points at disks[i].
struct Rig {
    // Owned through pointers so that the addresses held in views[i].io stay valid while this
    // vector grows.
    std::vector<std::unique_ptr<MemDisk>> disks;
    std::vector<DiskView> views;

    explicit Rig(std::vector<uint64_t> sizes)
    {
        for (size_t i = 0; i < sizes.size(); ++i) {
            disks.push_back(std::make_unique<MemDisk>(sizes[i]));
            DiskView v;
            v.controller = 0;
            // Driver ids count from 1 but serials from 0: disks[0] is driver id 1 and "MEM0".
            v.driverId = uint16_t(i + 1);
            v.serial = "MEM" + std::to_string(i);
            v.sectors = sizes[i];
            v.io = disks.back().get();
            views.push_back(v);
        }
    }
    // The parentheses matter: they give n disks of equal size, where braces would make a list of
    // the two numbers.
    Rig(size_t n, uint64_t sectors) : Rig(std::vector<uint64_t>(n, sectors)) {}

    // Index 0 gives 0x10000 and index 1 gives 0x20000, so the ids differ and none of them is 0.
    static uint32_t diskId(size_t i) { return 0x10000u * uint32_t(i + 1); }

    // Lays an array over the given disks (indexes) and stores the images.
    NelMetaLayoutResult build(const NelMetaArrayRequest& request, std::vector<size_t> which)
    {
        std::vector<NelMetaLayoutDisk> fd;
        for (size_t i : which) {
            fd.push_back({diskId(i), views[i].sectors, NelMetaBytes(views[i].image)});
            // Only a disk without an image starts from zeros. One that already holds an array
            // keeps its image, which is how a test puts a second array on the same disk.
            if (!views[i].hasImage) views[i].image.fill(0);
        }
        NelMetaLayoutResult r = NelMetaLayArray(request, fd);
        EXPECT_TRUE(r.ok()) << NelMetaErrorText(r.error);
        // The images stay in the views and are not written to the MemDisks, so building an array
        // leaves the write counters at 0.
        for (size_t i : which) views[i].hasImage = true;
        return r;
    }
    // ... over the first `count` disks.
    NelMetaLayoutResult buildFirst(const NelMetaArrayRequest& request, size_t count)
    {
        std::vector<size_t> w;
        for (size_t i = 0; i < count; ++i) w.push_back(i);
        return build(request, w);
    }

    // The one array the disks hold.
    Array only()
    {
        // The notes serve as the failure text. If no array is found, the caller gets an empty one
        // and the test runs on.
        std::vector<std::string> notes;
        auto arrays = zem::sim::findArrays(views, &notes);
        EXPECT_EQ(arrays.size(), 1u) << (notes.empty() ? "" : notes.front());
        return arrays.empty() ? Array{} : arrays.front();
    }

    // Edits an entry of a stored image and seals it again.
    template <class F>
    void editEntry(size_t disk, unsigned slot, F f)
    {
        NelMetaImage img(views[disk].image);
        NelMetaEntry e = img.entry(slot);
        // Nothing is copied back from e, so the edit relies on the entry referring into the image.
        // Sealing has to come after it, as it works on the edited bytes.
        f(e);
        NelMetaSeal(views[disk].image);
    }
};

// Arrays built from this share the name "T", so a test with two of them cannot pick one by name.
inline NelMetaArrayRequest request(uint8_t type, uint64_t sizeMiB, unsigned blockKiB = 8, uint8_t option = 0)
{
    NelMetaArrayRequest s;
    s.raidType = type;
    s.sizeMiB = sizeMiB;
    s.blockKiB = blockKiB;
    s.layoutOption = option;
    s.name = "T";
    return s;
}

// The content depends on the seed and the sector number, so a part can be made and compared on its
// own.
inline std::vector<uint8_t> pattern(uint64_t seed, uint64_t first, uint64_t count)
{
    std::vector<uint8_t> b(size_t(count) * kSectorBytes);
    zem::sim::fillPattern(seed, first, count, b.data());
    return b;
}

}  // namespace simarray
