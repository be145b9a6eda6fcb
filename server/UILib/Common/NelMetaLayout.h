// The layout of a new array over its disks: where each member lies and the
// sealed entries it writes into the disks' images, and the largest size
// the disks allow. Creation writes arrays with it; the controller
// simulator's fixtures and the tests lay arrays out as creation does.
#pragma once

#include "NelMetaImage.h"

#include <span>
#include <string_view>
#include <vector>

// One disk the array is laid over. Its image may already hold an entry
// (a disk takes two); an image without entries is started afresh.
struct NelMetaLayoutDisk {
    uint32_t diskId;    // NelMetaDiskId of the disk's identify reply
    uint64_t capacity;  // sectors
    NelMetaBytes image; // in and out
};

struct NelMetaArrayRequest {
    uint8_t raidType = NEL_RAID_MIRROR;
    uint64_t sizeMiB = 0;        // array size; 0: as large as the disks allow
    unsigned blockKiB = 64;      // stripe, RAID 5 and RAID 0+1: 4..128
    uint8_t layoutOption = 0;    // RAID 5
    bool keepData = false;       // the first disk's data becomes the array's
    std::string_view name = {};  // array name (also each member's name)
};

struct NelMetaLayoutMember {
    unsigned disk = 0;      // index into the disks given
    unsigned slot = 0;      // entry slot on that disk
    uint8_t position = 0;   // as the entry stores it
    uint32_t vdId = 0;
    uint64_t firstSector = 0;
    uint64_t size = 0;
};

struct NelMetaLayoutResult {
    NelMetaError error = NelMetaError::Ok;
    uint64_t memberSize = 0;  // sectors (span: the largest member)
    uint64_t capacity = 0;    // the array's capacity in sectors
    std::vector<NelMetaLayoutMember> members;  // in member order
    bool ok() const { return error == NelMetaError::Ok; }
};

// The largest array of a type over `count` disks, in sectors, from each
// disk's free fragments (largest first, per disk): the one rule of the
// size limits that both the size-limit export and the layout below use, so
// that a size the export offers is one the layout can place. A span sums
// the eight largest fragments of all the disks together.
uint64_t NelMetaLargestArraySectors(uint8_t raidType, const std::vector<std::vector<uint64_t>>& fragments);

// Lays an array over the disks as creation does and writes the sealed
// entries into their images: members in the order of the disks, each in the
// first free fragment (largest first) that holds it, at its start. A span
// fills the size from all free fragments, largest first; a two-disk RAID
// 0+1 puts members 0 and 3 on the first disk and 1 and 2 on the second.
// On failure (BadRequest: count, block size or keep-data disk not possible;
// NoRoom: the disks cannot hold the size) no image is changed.
NelMetaLayoutResult NelMetaLayArray(const NelMetaArrayRequest& request, std::span<NelMetaLayoutDisk> disks);
