// The exports of the synchronisation and migration steps.
#include "NelRaidApi.h"

#include "NelDeviceManage.h"

namespace {

// Bounds the index before any manager call, since the exports take a plain int. A negative index
// or one equal to kArraySlots gets NEL_ERR_NOT_FOUND, the same answer for both.
bool arraySlot(int slot) { return slot >= 0 && slot < NelDeviceManage::kArraySlots; }
// Keeps the low 16 bits, the width the manager compares: 65537 becomes 1, and a value that was
// sign-extended on its way into an int matches again.
constexpr uint16_t magic16(int m) { return static_cast<uint16_t>(m); }

}  // namespace

int qx_sync_mirror_MIRELII(int array, int magic, unsigned* position, unsigned short* progress)
{
    NelDeviceManage* dm = NelCurrentManager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    return dm->SyncMirror(array, magic16(magic), position, progress);
}

int qx_sync_raid5_MIRELII(int array, int magic, unsigned* position, unsigned short* progress)
{
    NelDeviceManage* dm = NelCurrentManager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    return dm->SyncRaid5(array, magic16(magic), position, progress);
}

int qx_sync_RAID01_MIRELII(int array, int magic, unsigned* position, unsigned short* progress, int mode)
{
    NelDeviceManage* dm = NelCurrentManager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    // Only the low half of the argument counts.
    const short m = static_cast<short>(mode);
    // Checked after the narrowing, so 65538 counts as 2 and passes. The lower bound also keeps -1
    // out, which the cast to uint8_t below would turn into 255.
    if (m < 1 || m > 3)
        return NEL_ERR_INVALID_ARG;
    return dm->SyncRaid01(array, magic16(magic), position, progress, static_cast<uint8_t>(m));
}

int qx_migration_raid_MIRELII(int array, int magic, unsigned* position, unsigned short* progress)
{
    NelDeviceManage* dm = NelCurrentManager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (!arraySlot(array))
        return NEL_ERR_NOT_FOUND;
    return dm->MigrateArray(array, magic16(magic), position, progress);
}
