/*
 * Places the members of a new array on free disk space and writes their entries into the disks'
 * images. candidates() turns an image into free fragments; their lengths go through
 * NelMetaLargestArraySectors to bound the size, and the fragments are then cut into one placement
 * per member. Entries go into working copies in two passes, because an entry's member list needs
 * the ids of members added after it. The caller's images are overwritten after the last point of
 * refusal, so a refused request leaves them as they were.
 */
#include "NelMetaLayout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr uint64_t kSectorsPerMiB = 2048;

struct Fragment {
    unsigned disk;
    uint64_t start;
    uint64_t length;
};

using ImageCopy = std::array<uint8_t, kNelMetaImageSize>;

// Gives 0 for an image with no signature or a zero count, so callers treat the disk as blank
// without reading its entries.
unsigned vdCount(NelMetaConstBytes image)
{
    NelMetaConstImage img(image);
    if (!img.hasSignature() || img.entryCount() == 0)
        return 0;
    return static_cast<unsigned>(std::popcount(img.entryMask() & 3u));
}

// Free fragments of a disk for a new array: the gaps between its regions up
// to the usable end, largest first (ties keep the earlier), no more than the
// free entry slots.
std::vector<Fragment> candidates(const NelMetaLayoutDisk& d, unsigned index)
{
    std::vector<Fragment> out;
    // A capacity at or below the reserve gives an end of 0 instead of wrapping around, which
    // leaves the disk without fragments.
    const uint64_t end = d.capacity > kNelMetaReservedSectors ? d.capacity - kNelMetaReservedSectors : 0;
    const unsigned used = vdCount(d.image);
    if (used >= kNelMetaEntrySlots)
        return out;
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    if (used > 0) {
        NelMetaConstImage img(d.image);
        for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot)
            if (img.slotInUse(slot))
                regions.emplace_back(img.entry(slot).firstSector(), img.entry(slot).size());
        // The sweep below needs the regions by ascending start, and slot order need not follow it.
        std::sort(regions.begin(), regions.end());
    }
    uint64_t at = 0;
    for (const auto& [first, size] : regions) {
        // Both ends of the gap are clamped to the usable end, so a region starting beyond it adds
        // no reserved space. With end 1000 and one region of 300 at 100, the gaps are 100 at 0 and
        // 600 at 400; sorted and cut to the one free slot, just the 600 remains.
        if (first > at)
            out.push_back({index, at, std::min(first, end) - std::min(at, end)});
        // Taking the maximum keeps the sweep from moving back when a region overlaps or lies
        // inside an earlier one.
        at = std::max(at, first + size);
    }
    if (end > at)
        out.push_back({index, at, end - at});
    std::erase_if(out, [](const Fragment& f) { return f.length == 0; });
    std::stable_sort(out.begin(), out.end(), [](const Fragment& a, const Fragment& b) { return a.length > b.length; });
    if (out.size() > kNelMetaEntrySlots - used)
        out.resize(kNelMetaEntrySlots - used);
    return out;
}

bool countFits(uint8_t type, size_t n)
{
    switch (type) {
    case NEL_RAID_STRIPE: return n >= 2 && n <= 4;
    case NEL_RAID_MIRROR: return n >= 2 && n <= 3;
    case NEL_RAID_RAID5: return n >= 3 && n <= 4;
    case NEL_RAID_RAID01: return n == 2 || n == 4;
    case NEL_RAID_SPAN: return n >= 1 && n <= 4;
    default: return false;
    }
}

struct Placement {
    unsigned disk;
    uint64_t first;
    uint64_t size;
};

}  // namespace

uint64_t NelMetaLargestArraySectors(uint8_t raidType, const std::vector<std::vector<uint64_t>>& fragments)
{
    const uint64_t count = fragments.size();
    uint64_t s = UINT64_MAX, h = UINT64_MAX;
    std::vector<uint64_t> all;
    for (const auto& disk : fragments) {
        if (disk.empty())
            return 0;
        // Relies on the list being sorted largest first. RAID 5 over disks whose first fragments
        // are 1000, 800 and 900 gives 2 * 800 = 1600.
        s = std::min(s, disk.front());
        // On two disks, RAID 0+1 puts two members side by side in one fragment, so a member gets
        // at most half of it.
        h = std::min(h, disk.front() / 2);
        all.insert(all.end(), disk.begin(), disk.end());
    }
    // Without disks, s and h still hold UINT64_MAX and must not reach the products below.
    if (count == 0)
        return 0;
    switch (raidType) {
    case NEL_RAID_STRIPE: return count * s;
    case NEL_RAID_RAID5: return (count - 1) * s;
    case NEL_RAID_MIRROR: return s;
    case NEL_RAID_RAID01: return count == 2 ? 2 * h : 2 * s;
    case NEL_RAID_SPAN: {
        std::sort(all.rbegin(), all.rend());
        uint64_t sum = 0;
        for (size_t k = 0; k < all.size() && k < kNelMetaMaxMembers; ++k)
            sum += all[k];
        return sum;
    }
    default: return 0;
    }
}

NelMetaLayoutResult NelMetaLayArray(const NelMetaArrayRequest& request, std::span<NelMetaLayoutDisk> disks)
{
    NelMetaLayoutResult result;
    // Resetting the whole result also drops members already gathered when an entry cannot be
    // added.
    auto refuse = [&result](NelMetaError e) {
        result = NelMetaLayoutResult{};
        result.error = e;
        return result;
    };
    const uint8_t type = request.raidType;
    const size_t n = disks.size();
    if (!countFits(type, n))
        return refuse(NelMetaError::BadRequest);
    // The images are copied back one after another at the end, so a buffer given twice would lose
    // the entries written by the earlier copy.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (disks[i].image.data() == disks[j].image.data())
                return refuse(NelMetaError::BadRequest);
    const bool striped = NelMetaIsStriped(type);
    if (striped && (request.blockKiB < 4 || request.blockKiB > 128 || !std::has_single_bit(request.blockKiB)))
        return refuse(NelMetaError::BadRequest);
    // A blank first disk yields a single fragment starting at sector 0, so the member placed there
    // covers the data where it already lies.
    if (request.keepData && vdCount(disks[0].image) != 0)
        return refuse(NelMetaError::BadRequest);

    std::vector<std::vector<Fragment>> cand(n);
    for (size_t i = 0; i < n; ++i) {
        cand[i] = candidates(disks[i], static_cast<unsigned>(i));
        if (cand[i].empty())
            return refuse(NelMetaError::NoRoom);
    }
    const bool twoDisk01 = type == NEL_RAID_RAID01 && n == 2;
    // Each of the two disks takes two entries here, so both of its slots must be free.
    if (twoDisk01 && (vdCount(disks[0].image) != 0 || vdCount(disks[1].image) != 0))
        return refuse(NelMetaError::NoRoom);

    std::vector<std::vector<uint64_t>> lengths(n);
    for (size_t i = 0; i < n; ++i)
        for (const Fragment& f : cand[i])
            lengths[i].push_back(f.length);
    std::vector<Fragment> all;
    for (const auto& c : cand)
        all.insert(all.end(), c.begin(), c.end());
    std::stable_sort(all.begin(), all.end(), [](const Fragment& a, const Fragment& b) { return a.length > b.length; });
    // A span that keeps the first disk's data holds it in place: that disk's
    // largest region is its first member, whatever the other disks offer.
    if (request.keepData && type == NEL_RAID_SPAN) {
        // The search succeeds because an empty cand[0] was refused above, and the sort makes the
        // first hit that disk's largest fragment. The rotation keeps the others in order.
        const auto kept = std::find_if(all.begin(), all.end(), [](const Fragment& f) { return f.disk == 0; });
        std::rotate(all.begin(), kept, kept + 1);
    }
    if (all.size() > kNelMetaMaxMembers)
        all.resize(kNelMetaMaxMembers);

    const uint64_t s = lengths.empty() ? 0 : std::min_element(lengths.begin(), lengths.end(), [](const auto& a, const auto& b) {
                           return a.front() < b.front();
                       })->front();
    const uint64_t maxSectors = NelMetaLargestArraySectors(type, lengths);
    const uint64_t maxMiB = maxSectors / kSectorsPerMiB;
    const uint64_t sizeMiB = request.sizeMiB ? request.sizeMiB : maxMiB;
    // Comparing in MiB before multiplying keeps total within maxSectors and free of overflow.
    // maxMiB is rounded down, so room for less than one MiB is refused.
    if (sizeMiB == 0 || sizeMiB > maxMiB)
        return refuse(NelMetaError::NoRoom);
    const uint64_t total = sizeMiB * kSectorsPerMiB;

    uint64_t memberSize = 0;
    unsigned members = static_cast<unsigned>(n);
    switch (type) {
    case NEL_RAID_STRIPE: memberSize = total / n; break;
    // The division rounds down: 100 MiB over four disks is 204800 / 3 = 68266 sectors a member,
    // and the capacity reported below becomes 204798.
    case NEL_RAID_RAID5: memberSize = total / (n - 1); break;
    case NEL_RAID_RAID01:
        memberSize = total / 2;
        members = 4;
        break;
    case NEL_RAID_MIRROR:
        memberSize = total;
        if (request.keepData) {
            // The mirror keeps the whole first disk.
            memberSize = cand[0].front().length;
            // s includes the first disk's own fragment, so this passes only when no other disk's
            // largest fragment is shorter. The kept length replaces the member size derived from
            // the request.
            if (memberSize > s)
                return refuse(NelMetaError::NoRoom);
        }
        break;
    default: break;
    }

    // Member placements in member order.
    std::vector<Placement> place;
    // The returned pointer refers into cand, which must stay unchanged while it is in use.
    auto fit = [&cand](unsigned disk, uint64_t size) -> const Fragment* {
        for (const auto& f : cand[disk])
            if (f.length >= size)
                return &f;
        return nullptr;
    };
    if (type == NEL_RAID_SPAN) {
        uint64_t rest = total;
        for (size_t i = 0; i < all.size() && rest > 0; ++i) {
            // The last member takes just what is left: 614400 sectors over fragments of 500000 and
            // 300000 become members of 500000 and 114400.
            const uint64_t take = std::min(rest, all[i].length);
            place.push_back({all[i].disk, all[i].start, take});
            rest -= take;
        }
        if (rest > 0)
            return refuse(NelMetaError::NoRoom);
        members = static_cast<unsigned>(place.size());
    } else if (twoDisk01) {
        // One fragment must hold both members of a disk, since the second starts right where the
        // first ends.
        const Fragment* a = fit(0, 2 * memberSize);
        const Fragment* b = fit(1, 2 * memberSize);
        if (!a || !b)
            return refuse(NelMetaError::NoRoom);
        place = {{0, a->start, memberSize},
                 {1, b->start, memberSize},
                 {1, b->start + memberSize, memberSize},
                 {0, a->start + memberSize, memberSize}};
    } else {
        for (unsigned i = 0; i < n; ++i) {
            const Fragment* f = fit(i, memberSize);
            if (!f)
                return refuse(NelMetaError::NoRoom);
            place.push_back({i, f->start, memberSize});
        }
    }

    // Write the entries into copies; the disks' images change only at the end.
    std::vector<ImageCopy> work(n);
    for (size_t i = 0; i < n; ++i)
        std::memcpy(work[i].data(), disks[i].image.data(), kNelMetaImageSize);
    const uint8_t memberCount = static_cast<uint8_t>(members);
    for (unsigned m = 0; m < members; ++m) {
        const Placement& p = place[m];
        NelMetaEntryFields es;
        es.raidType = type;
        es.memberCount = memberCount;
        es.position = NelMetaPositionOfPlace(type, memberCount, m);
        es.firstSector = p.first;
        es.size = p.size;
        es.memberSize = type == NEL_RAID_SPAN ? p.size : memberSize;
        // Two sectors make a KiB, so a 64 KiB block is stored as 128.
        es.blockSectors = striped ? request.blockKiB * 2 : 0;
        es.layoutOption = type == NEL_RAID_RAID5 ? request.layoutOption : 0;
        // Places count from 0, so this marks the third disk of a mirror.
        es.spareId = type == NEL_RAID_MIRROR && m == 2;
        es.vdName = request.name;
        es.arrayName = request.name;
        const int slot = NelMetaAddEntry(work[p.disk], disks[p.disk].diskId, es);
        if (slot < 0)
            return refuse(NelMetaError::NoRoom);
        NelMetaLayoutMember fm;
        fm.disk = p.disk;
        fm.slot = static_cast<unsigned>(slot);
        fm.position = es.position;
        // The id is read back from the entry just added; the second pass copies it into the member
        // lists.
        fm.vdId = NelMetaImage(work[p.disk]).entry(fm.slot).vdId();
        fm.firstSector = p.first;
        fm.size = p.size;
        result.members.push_back(fm);
    }

    // Member lists and the marks that keeping the data asks for.
    for (unsigned m = 0; m < members; ++m) {
        // Runs once all ids are known. Places past the last member are set to 0.
        const NelMetaLayoutMember& fm = result.members[m];
        NelMetaEntry e = NelMetaImage(work[fm.disk]).entry(fm.slot);
        for (unsigned k = 0; k < kNelMetaMaxMembers; ++k)
            e.setMemberId(k, k < members ? result.members[k].vdId : 0);
        if (!request.keepData)
            continue;
        if (striped) {
            e.setArrayState(e.arrayState() | NelMetaBits::ArrayMigrating | NelMetaBits::ArrayMigrationPending);
            // With data kept, stripe members and member 0 of the other striped types get phases 1,
            // 1, 2; the remaining members get 1, 2, 0.
            const bool finalMove = type == NEL_RAID_STRIPE || m == 0;
            e.setPhase(0, 1);
            e.setPhase(1, finalMove ? 1 : 2);
            e.setPhase(2, finalMove ? 2 : 0);
        } else if (type == NEL_RAID_MIRROR) {
            // Member 0 holds the kept data and member 1 is marked as syncing; a third member gets
            // neither mark.
            if (m == 0)
                e.setSourceMark(1);
            else if (m == 1)
                e.setArrayState(e.arrayState() | NelMetaBits::ArraySyncRunning);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        // Sealing follows the last field change, and nothing from here on can refuse the request.
        NelMetaSeal(work[i]);
        std::memcpy(disks[i].image.data(), work[i].data(), kNelMetaImageSize);
    }

    result.memberSize = memberSize;
    switch (type) {
    // Capacity comes from memberSize, not total, because rounding or a kept mirror disk can make
    // the two differ.
    case NEL_RAID_STRIPE: result.capacity = members * memberSize; break;
    case NEL_RAID_MIRROR: result.capacity = memberSize; break;
    case NEL_RAID_RAID5: result.capacity = (members - 1) * memberSize; break;
    case NEL_RAID_RAID01: result.capacity = members / 2 * memberSize; break;
    case NEL_RAID_SPAN:
        for (const auto& p : place) {
            result.capacity += p.size;
            result.memberSize = std::max(result.memberSize, p.size);
        }
        break;
    }
    return result;
}
