// The member map of an array node in the array tree: the records of the
// array's members by member position, and which of them are missing.
#pragma once

#include <cstdint>

#include "NelRecords.h"

namespace zukagui {

constexpr int kMaxMemberPos = 16;

struct ArrayMemberMap {
    std::uint16_t wMagic;          // the array's magic number
    std::uint32_t byMemberCount;   // the array record's member count, widened
    std::uint16_t wAbsentMask;     // bit m: the query of member position m failed
    std::uint16_t wUnlistedMask;   // bit m: the member's disk is not in the controller tree
    NelVdInfo VdInfo[kMaxMemberPos];
    NelDeviceInfo DevInfo[kMaxMemberPos];
};

} // namespace zukagui
