// Ready-made metadata images: the images a freshly created array leaves on
// its disks, and images of the older versions 1 and 2. The controller
// simulator writes them onto its disks for its fixtures; tests use them to
// set up models.
#pragma once

#include "NelMetaImage.h"

#include <span>
#include <string_view>
#include <vector>

// One disk the array is laid over. Its image may already hold an entry
// (a disk takes two); an image without entries is started afresh.
struct NelMetaFixtureDisk {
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

struct NelMetaFixtureMember {
    unsigned disk = 0;      // index into the disks given
    unsigned slot = 0;      // entry slot on that disk
    uint8_t position = 0;   // as the entry stores it
    uint32_t vdId = 0;
    uint64_t firstSector = 0;
    uint64_t size = 0;
};

struct NelMetaFixtureResult {
    NelMetaError error = NelMetaError::Ok;
    uint64_t memberSize = 0;  // sectors (span: the largest member)
    uint64_t capacity = 0;    // the array's capacity in sectors
    std::vector<NelMetaFixtureMember> members;  // in member order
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
NelMetaFixtureResult NelMetaBuildArray(const NelMetaArrayRequest& request, std::span<NelMetaFixtureDisk> disks);

// A version 1 or 2 image, in the terms of the version 3 entry that its
// conversion gives. Values that the old layout cannot hold are cut to its
// bits, so that corrupt images can be built as well.
struct NelMetaOldFields {
    uint8_t version = 2;
    bool inUse = true;
    uint8_t raidType = NEL_RAID_MIRROR;  // 4 bits
    uint8_t memberCount = 2;   // stored as count - 2 (mirror), count / 2 (RAID 0+1), count (others)
    uint8_t position = 0;      // RAID 0+1: bit 7 the mirror half
    bool source = false;       // mirror, RAID 5, RAID 0+1
    unsigned blockExponent = 4;  // block = 2^(exponent + 3) sectors; 4 bits
    uint64_t regionSize = 0;
    uint32_t diskId = 0;
    uint32_t memberIds[kNelMetaMaxMembers] = {};
    bool migrating = false;
    uint64_t migrationPosition = 0;
    uint8_t layoutOption = 0;
    bool oldFlag8 = false;
    bool oldFlag10 = false;
};
void NelMetaBuildOldImage(NelMetaBytes image, const NelMetaOldFields& oldFields);
