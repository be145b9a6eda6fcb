#include "NelReplacePD.h"

#include "NelMetaImage.h"
#include "NelPhyDevice.h"

namespace {

// A disk that takes part in a replacement pair by its image.
bool pairCandidate(const NelPhyDevice& disk)
{
    if (disk.PairId() != 0 || disk.ImageRole() == NEL_PAIR_NONE)
        return false;
    return (NelMetaConstImage(disk.WorkingImage()).headerFlags() & NelMetaBits::HeaderNoArray) == 0;
}

// The ids of the image's two entry slots (0 for a slot not in use).
void firstIds(const NelPhyDevice& disk, uint32_t ids[2])
{
    const NelMetaConstImage img(disk.WorkingImage());
    for (unsigned slot = 0; slot < 2; ++slot)
        ids[slot] = img.slotInUse(slot) ? img.entry(slot).vdId() : 0;
}

}  // namespace

int NelReplacePD::FindPairs(NelPhyDevice* const* disks, int count)
{
    if (!disks || count < 0)
        count = 0;
    for (int i = 0; i < count; ++i)
        if (disks[i])
            disks[i]->SetPair(NEL_PAIR_NONE, 0);
    int pairs = 0;
    for (int i = 0; i < count; ++i) {
        NelPhyDevice* first = disks[i];
        if (!first || !pairCandidate(*first))
            continue;
        ++pairs;
        const uint8_t id = static_cast<uint8_t>(pairs);
        first->SetPair(static_cast<uint8_t>(first->ImageRole()), id);
        uint32_t ids[2];
        firstIds(*first, ids);
        for (int j = i + 1; j < count; ++j) {
            NelPhyDevice* other = disks[j];
            if (!other || !pairCandidate(*other))
                continue;
            uint32_t otherIds[2];
            firstIds(*other, otherIds);
            if (otherIds[0] == ids[0] && otherIds[1] == ids[1]) {
                other->SetPair(static_cast<uint8_t>(other->ImageRole()), id);
                break;
            }
        }
    }
    m_bSetUp = pairs > 0;
    return pairs;
}
