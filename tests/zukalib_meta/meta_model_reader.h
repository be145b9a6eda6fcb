// A reader that builds fixed tables from a checked image the way the model
// does: per-slot clear words indexed by the entry's own slot number, the
// disk's two virtual-device places found through the mask, member tables of
// eight indexed by place, RAID 0+1 pair tables of four, divisions by block
// and member sizes, free gaps up to the usable end. Shared by the mutation
// loop and the fuzz target. Returns what went out of bounds, or nullptr.
#pragma once

#include "NelMetaImage.h"

#include <algorithm>
#include <utility>
#include <vector>

inline const char* readLikeTheModel(NelMetaConstBytes img, uint64_t capacity)
{
    const NelMetaConstImage v(img);
    if (capacity <= kNelMetaReservedSectors)
        return "entries on a disk without usable sectors";
    const uint64_t usable = capacity - kNelMetaReservedSectors;
    volatile uint16_t clearWord[kNelMetaEntrySlots] = {};
    volatile int vdOfSlot[kNelMetaEntrySlots] = {};
    volatile int memberOfPlace[kNelMetaMaxMembers] = {};
    volatile uint32_t ids[kNelMetaMaxMembers] = {};
    volatile int pairTarget[kNelMetaMaxMembers / 2] = {};
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    (void)vdOfSlot;
    (void)memberOfPlace;
    (void)pairTarget;

    for (unsigned k = 0; k < 32; ++k) {
        if ((v.entryMask() >> k) & 1u) {
            if (k >= kNelMetaEntrySlots)
                return "mask names a third slot";
            vdOfSlot[k] = 1;
        }
    }
    if (v.entryCount() > kNelMetaEntrySlots)
        return "more entries than slots";
    for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
        if (!v.slotInUse(slot))
            continue;
        const NelMetaConstEntry e = v.entry(slot);
        if (e.slotNumber() >= kNelMetaEntrySlots)
            return "entry slot number outside the slot table";
        clearWord[e.slotNumber()] = clearWord[e.slotNumber()] | 0x10;
        if (e.size() == 0 || e.endSector() != e.firstSector() + e.size() || e.endSector() > usable)
            return "region outside the disk";
        if (e.replacePosition() > usable)
            return "replacement position outside the disk";
        regions.emplace_back(e.firstSector(), e.endSector());
        if (!NelMetaIsArrayType(e.raidType()))
            continue;
        const unsigned count = e.memberCount();
        const int place = NelMetaMemberPlace(e.raidType(), e.memberCount(), e.position());
        if (count > kNelMetaMaxMembers || place < 0 || unsigned(place) >= count)
            return "member place outside the member table";
        memberOfPlace[place] = int(slot);
        for (unsigned k = 0; k < count; ++k)
            ids[k] = ids[k] ^ e.memberId(k);
        if (e.raidType() == NEL_RAID_RAID01) {
            if (count % 2 != 0)
                return "raid 0+1 of an odd count";
            pairTarget[unsigned(place) % (count / 2)] = place;
        }
        if (NelMetaIsStriped(e.raidType())) {
            const unsigned block = e.blockSectors();
            if (block < 8)
                return "block too small";
            volatile uint64_t stripes = (e.memberSize() + block - 1) / block;
            (void)stripes;
        }
        if (e.raidType() != NEL_RAID_SPAN) {
            if (e.memberSize() == 0 || e.memberSize() > e.size())
                return "member size outside the region";
            if (e.syncPosition() * 100 / e.memberSize() > 100 || e.migrationPosition() * 100 / e.size() > 100)
                return "position beyond its total";
        }
    }
    std::sort(regions.begin(), regions.end());
    uint64_t at = 0;
    for (const auto& [first, end] : regions) {
        if (first < at)
            return "regions overlap";
        at = end;
    }
    return nullptr;
}
