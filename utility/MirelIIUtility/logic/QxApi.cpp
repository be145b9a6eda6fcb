/*
 * Routes every query to the installed QxApi object and supplies the answer while there is none.
 * Qx() returns the object given to SetQxApi or, when that pointer is null, a static NoClient, so
 * callers need no null test. NoClient overrides just the pure functions and inherits the default
 * bodies for the others. None of these fallbacks writes to its out parameters, so a caller must
 * check the result code before reading them.
 */
#include "QxApi.h"

#include <atomic>

namespace zukagui {

namespace {

constexpr int kClientNotReady = kQxClientNotReady;

// A pure function added to QxApi needs an override here too, or g_noClient no longer compiles. The
// class has no state, so threads can share the one object.
class NoClient : public QxApi {
public:
    int qx_get_controller_num(int*) override { return kClientNotReady; }
    int qx_get_controller_info(int, NelControllerInfo*) override { return kClientNotReady; }
    int qx_get_array_info(int, NelArrayInfo*) override { return kClientNotReady; }
    int qx_get_vd_info_by_pd_logic_index(int, int, NelVdInfo*) override { return kClientNotReady; }
    int qx_get_vd_info_by_array_pos(int, std::uint8_t, NelVdInfo*) override { return kClientNotReady; }
    int qx_get_protect_free_info_by_pd(int, NelFreeSpaceInfo**) override { return kClientNotReady; }
    int qx_get_partition_info(std::uint8_t, int, std::uint16_t, NelPartitionInfo*) override
    {
        return kClientNotReady;
    }
};

NoClient g_noClient;
std::atomic<QxApi*> g_api{nullptr};

} // namespace

int QxApi::qx_get_channel_info(int, int, NelChannelInfo*) { return kClientNotReady; }
int QxApi::qx_get_device_hub_Info(int, int, int, NelDeviceHubInfo*) { return kClientNotReady; }
int QxApi::qx_get_device_info_by_phy_address(int, int, int, NelDeviceInfo*) { return kClientNotReady; }
int QxApi::qx_get_device_info_by_array_pos(int, int, NelDeviceInfo*) { return kClientNotReady; }
int QxApi::qx_get_sorted_array_index(int*, unsigned char*) { return kClientNotReady; }
// The results array stays unfilled; only the return value tells that no array was removed.
int QxApi::qx_remove_raid_MIRELII(int, NelIndexMagic*, int*) { return kClientNotReady; }
int QxApi::qx_mirror_remove_spare_MIRELII(int, int) { return kClientNotReady; }
int QxApi::qx_get_array_create_info_by_pds(int, NelIndexMagic*, int, int, NelArrayCreateInfo*)
{
    return kClientNotReady;
}
int QxApi::qx_create_span_MIRELII(int, NelIndexMagic*, unsigned, unsigned, char*, int) { return kClientNotReady; }
int QxApi::qx_create_stripe_MIRELII(int, NelIndexMagic*, unsigned, unsigned, int, char*, int)
{
    return kClientNotReady;
}
int QxApi::qx_create_mirror_MIRELII(int, NelIndexMagic*, unsigned, unsigned, char*, int) { return kClientNotReady; }
int QxApi::qx_create_raid01_MIRELII(int, NelIndexMagic*, unsigned, unsigned, int, char*, int)
{
    return kClientNotReady;
}
int QxApi::qx_create_raid5_MIRELII(int, NelIndexMagic*, unsigned, unsigned, int, unsigned, char*, int, int)
{
    return kClientNotReady;
}
int QxApi::qx_mirror_add_spare_MIRELII(int, int, int, int) { return kClientNotReady; }
int QxApi::qx_repair_mirror_with_spare_MIRELII(int, int) { return kClientNotReady; }
int QxApi::qx_repair_mirror_with_new_disk_MIRELII(int, int, int, int) { return kClientNotReady; }
int QxApi::qx_repair_raid5_with_new_disk_MIRELII(int, int, int, int) { return kClientNotReady; }
int QxApi::qx_repair_broken_raid01_MIRELII(int, int, int, NelIndexMagic*) { return kClientNotReady; }
int QxApi::NelSyncMigReplace_NET(unsigned char*) { return kClientNotReady; }
int QxApi::qx_get_device_num_MIRELII(NelPresenceMask*) { return kClientNotReady; }
int QxApi::qx_get_array_num_MIRELII(int, NelPresenceMask*) { return kClientNotReady; }
int QxApi::qx_exec_SMART() { return kClientNotReady; }
int QxApi::qx_exec_SMART_READ_DATA(int, int, NelSmartData*) { return kClientNotReady; }

int QxApi::qx_reload_driver(int, const char*, const char*) { return kClientNotReady; }
int QxApi::NelGetEventLogInfo(std::uint32_t*, std::uint64_t*, std::uint32_t*) { return kClientNotReady; }
// *count keeps the number the caller asked for, so after a failure it must not be taken as the
// number of items read.
int QxApi::NelReadEventLog(std::uint8_t, std::uint32_t, std::uint32_t*, std::uint8_t*, std::uint32_t, std::uint32_t*)
{
    return kClientNotReady;
}
int QxApi::NelChangePassword(const char*, const char*, const char*) { return kClientNotReady; }
int QxApi::NelGetCheckFreq(std::uint32_t*) { return kClientNotReady; }
int QxApi::NelSetCheckFreq(std::uint32_t) { return kClientNotReady; }

// Stores the pointer without taking ownership: the object must outlive each reference that Qx()
// handed out. Passing nullptr brings back the NoClient answers.
void SetQxApi(QxApi* api) { g_api.store(api); }

QxApi& Qx()
{
    // Loaded once, so the null test and the dereference see the same pointer even if another
    // thread calls SetQxApi in between.
    QxApi* api = g_api.load();
    return api ? *api : g_noClient;
}

} // namespace zukagui
