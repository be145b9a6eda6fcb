// Library state and the exported qx_ functions.
#include "NelRaidApi.h"

#include "NelDeviceManage.h"
#include "NelDriver.h"
#include "NelMutex.h"
#include "NelUiLog.h"

#include <atomic>
#include <cstring>

namespace {

struct LibraryState {
    NelMutex initLock;
    std::atomic<bool> initialised{false};
    std::atomic<NelDeviceManage*> manager{nullptr};
};

LibraryState& lib()
{
    static LibraryState* s = new LibraryState;
    return *s;
}

void traceReaderTimeout() { NelUiLog(2, "Can not get lock after 5 seconds!!!\n"); }

// A reader that gives up on the model lock leaves a trace line.
__attribute__((constructor)) void installLockHook() { NelLockSetTimeoutHook(traceReaderTimeout); }

NelDeviceManage* manager() { return lib().initialised.load() ? lib().manager.load() : nullptr; }

}  // namespace

int qx_init()
{
    LibraryState& s = lib();
    if (!s.initLock.lock())
        return NEL_ERR_INIT_FAILED;
    if (s.initialised.load()) {
        s.initLock.unlock();
        return NEL_ERR_ALREADY_INITIALISED;
    }
    // Without a controller the library answers with an empty model.
    NelDriverLowLevelInit();
    NelSeedRandom();
    auto* dm = new NelDeviceManage;
    if (!dm->InitialScan()) {
        delete dm;
        s.initLock.unlock();
        return NEL_ERR_INIT_FAILED;
    }
    s.manager.store(dm);
    s.initialised.store(true);
    s.initLock.unlock();
    return NEL_OK;
}

void qx_exit()
{
    LibraryState& s = lib();
    s.initLock.lock();
    NelDeviceManage* dm = s.manager.exchange(nullptr);
    s.initialised.store(false);
    delete dm;
    s.initLock.unlock();
}

int qx_get_version(int* major, int* minor, int* build)
{
    if (!manager())
        return NEL_ERR_NOT_INITIALISED;
    if (!major || !minor || !build)
        return NEL_ERR_INVALID_ARG;
    *major = 1;
    *minor = 0;
    *build = 0;
    return NEL_OK;
}

int qx_get_capability_wmi()
{
    NelDeviceManage* dm = manager();
    if (!dm)
        return 0;
    return dm->CapabilityWmi() ? 1 : 0;
}

int qx_get_controller_num(int* count)
{
    NelDeviceManage* dm = manager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (!count)
        return NEL_ERR_INVALID_ARG;
    return dm->GetControllerCount(count);
}

int qx_get_controller_info(int controller, NelControllerInfo* out)
{
    NelDeviceManage* dm = manager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (controller != 0)
        return NEL_ERR_NOT_FOUND;
    if (!out)
        return NEL_ERR_INVALID_ARG;
    return dm->GetControllerInfo(controller, out);
}

int qx_get_channel_info(int controller, int channel, NelChannelInfo* out)
{
    NelDeviceManage* dm = manager();
    if (!dm)
        return NEL_ERR_NOT_INITIALISED;
    if (!out)
        return NEL_ERR_INVALID_ARG;
    if (controller != 0 || channel < 0 || channel > 1)
        return NEL_ERR_NOT_FOUND;
    return dm->GetChannelInfo(controller, channel, out);
}

int qx_check_hotplug_byctlIndex(int controller, NelHotplugStatus* out)
{
    if (!manager())
        return NEL_ERR_NOT_INITIALISED;
    if (controller != 0)
        return NEL_ERR_NOT_FOUND;
    if (!out)
        return NEL_ERR_INVALID_ARG;
    uint8_t record[zem::proto::kHotRecordSize];
    if (!NelGetHotplugStatus(controller, record))
        return NEL_ERR_HOTPLUG;
    static_assert(sizeof out->data == sizeof record);
    std::memcpy(out->data, record, sizeof record);
    return NEL_OK;
}
