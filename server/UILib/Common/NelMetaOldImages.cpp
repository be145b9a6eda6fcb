/*
 * Fills an image in the older field layout from a plain set of values, packing type, position and
 * flags into a shared word whose bit places depend on the RAID type.
 */
#include "NelMetaOldImages.h"

void NelMetaBuildOldImage(NelMetaBytes bytes, const NelMetaOldFields& oldFields)
{
    // Clears whatever the buffer held, so bytes that no setter below writes are zero.
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    NelMetaImage img(bytes);
    img.setSignature(kNelMetaSignature);
    img.setSignatureVersion(oldFields.version);

    // Four bits, so the shift by 3 below keeps the type within bits 3 to 6.
    const uint8_t type = oldFields.raidType & 0x0F;
    unsigned storedCount = oldFields.memberCount;
    // A mirror stores its members beyond two (3 becomes 1), and a count below two gives 0 instead
    // of wrapping.
    if (type == NEL_RAID_MIRROR)
        storedCount = oldFields.memberCount >= 2 ? oldFields.memberCount - 2u : 0u;
    else if (type == NEL_RAID_RAID01)
        storedCount = oldFields.memberCount / 2u;
    uint16_t attr = static_cast<uint16_t>((oldFields.inUse ? 1u : 0u) | (static_cast<unsigned>(type) << 3));
    switch (type) {
    case NEL_RAID_MIRROR:
        attr |= static_cast<uint16_t>(((oldFields.position & 3u) << 10) | (oldFields.source ? 1u << 12 : 0u));
        break;
    case NEL_RAID_RAID5:
        // The source bit sits above the position bits, so its place varies by type. Position 5 as
        // source gives 0x1400 | 0x2000 = 0x3400.
        attr |= static_cast<uint16_t>(((oldFields.position & 7u) << 10) | (oldFields.source ? 1u << 13 : 0u));
        break;
    case NEL_RAID_RAID01:
        attr |= static_cast<uint16_t>(((oldFields.position & 7u) << 10) |
                                      ((oldFields.position & NelMetaBits::PositionMirrorHalf) ? 1u << 13 : 0u) |
                                      (oldFields.source ? 1u << 14 : 0u));
        break;
    default:
        attr |= static_cast<uint16_t>((oldFields.position & 7u) << 10);
        break;
    }
    img.setOldAttributes(attr);
    // Four RAID 0+1 members (stored as 2) with block exponent 7 and the flag clear give 0x72.
    img.setOldCountByte(static_cast<uint8_t>((storedCount & 7u) | (oldFields.oldFlag10 ? 0x08u : 0u) |
                                             ((oldFields.blockExponent & 0x0Fu) << 4)));
    img.setOldRegionSize(oldFields.regionSize);
    img.setOldDiskId(oldFields.diskId);
    for (unsigned i = 0; i < kNelMetaMaxMembers; ++i)
        img.setOldMemberId(i, oldFields.memberIds[i]);
    img.setOldFlagsByte(oldFields.oldFlag8 ? 1 : 0);
    img.setOldMigrationFlag(oldFields.migrating ? 1 : 0);
    img.setOldMigrationPosition(oldFields.migrationPosition);
    img.setOldLayoutOption(oldFields.layoutOption);
}
