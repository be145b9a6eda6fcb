// Images of the older versions 1 and 2, for the controller simulator's
// fixtures and for tests: the library itself only reads and converts them.
#pragma once

#include "NelMetaImage.h"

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
