// The exports of the disk replacement and of the driver reload.
#include "NelRaidApi.h"

#include "NelDeviceManage.h"
#include "NelUiLog.h"

#include <zem/platform/Account.h>
#include <zem/platform/DeviceIo.h>

namespace {

// Accepted in place of a disk slot by qx_replace_pd_remove_MIRELII alone.
constexpr int kNoDisk = 255;
constexpr int kRestartAttempts = 3;

bool diskSlot(int slot) { return slot >= 0 && slot < NelDeviceManage::kDeviceSlots; }
constexpr uint16_t magic16(int m) { return static_cast<uint16_t>(m); }

}  // namespace

int qx_replace_pd_init_MIRELII(int source, int sourceMagic, int target, int targetMagic)
{
    NelDeviceManage* dm = NelCurrentManager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (!diskSlot(source) || !diskSlot(target))
        return NEL_ERR_NOT_FOUND;
    return dm->ReplacePdInit(source, magic16(sourceMagic), target, magic16(targetMagic));
}

// Source, target or both may be 255 here, whereas the init and step exports insist on two real
// slots.
int qx_replace_pd_remove_MIRELII(int source, int sourceMagic, int target, int targetMagic)
{
    NelDeviceManage* dm = NelCurrentManager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if ((!diskSlot(source) && source != kNoDisk) || (!diskSlot(target) && target != kNoDisk))
        return NEL_ERR_NOT_FOUND;
    return dm->ReplacePdRemove(source, magic16(sourceMagic), target, magic16(targetMagic));
}

// Slots are tested before the progress pointer, so a bad slot with a null pointer gives
// NEL_ERR_NOT_FOUND.
int qx_replace_pd_MIRELII(int source, int sourceMagic, int target, int targetMagic, unsigned short* progress)
{
    NelDeviceManage* dm = NelCurrentManager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (!diskSlot(source) || !diskSlot(target))
        return NEL_ERR_NOT_FOUND;
    if (!progress)
        return NEL_ERR_INVALID_ARG;
    return dm->ReplacePdStep(source, magic16(sourceMagic), target, magic16(targetMagic), progress);
}

// Checks run from cheap to costly: library state, flag, null credentials, then the account itself.
// A flag of 0 ends the call before the credentials are looked at.
int qx_reload_driver(int flag, const char* user, const char* password)
{
    if (!NelCurrentManager())
        return NEL_ERR_NOT_INITIALISED;
    if (flag == 0)
        return NEL_ERR_RELOAD_DRIVER;
    if (!user || !password)
        return NEL_ERR_ACCOUNT;
    // The password goes to the check and nowhere else: no copy, no trace.
    zem::plat::AccountRefusal why = zem::plat::AccountRefusal::None;
    // The log receives the reason for the refusal, while the caller gets the same code as for a
    // null user or password.
    if (zem::plat::checkAccount(user, password, &why) != zem::plat::kAccountOk) {
        NelUiLog(2, "Driver reload refused: %s\n", zem::plat::accountRefusalText(why));
        return NEL_ERR_ACCOUNT;
    }
    // Tries up to three times without a pause and stops at the first request that is accepted.
    // NEL_OK therefore means that the restart was requested, not that it has finished.
    for (int attempt = 1; attempt <= kRestartAttempts; ++attempt) {
        if (zem::plat::requestRestart()) {
            NelUiLog(3, "Driver restart requested (attempt %d)\n", attempt);
            return NEL_OK;
        }
        NelUiLog(2, "Driver restart attempt %d failed\n", attempt);
    }
    return NEL_ERR_RELOAD_DRIVER;
}
