#include "QxApi.h"

#include <atomic>

namespace zukagui {

namespace {

constexpr int kClientNotReady = 2012;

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

int QxApi::qx_get_device_num_MIRELII(NelPresenceMask*) { return kClientNotReady; }
int QxApi::qx_get_array_num_MIRELII(int, NelPresenceMask*) { return kClientNotReady; }
int QxApi::qx_get_sorted_array_index(std::uint32_t*, std::uint8_t*) { return kClientNotReady; }
int QxApi::qx_repair_mirror_with_spare_MIRELII(int, std::uint16_t) { return kClientNotReady; }
int QxApi::qx_repair_mirror_with_new_disk_MIRELII(int, std::uint16_t, int, std::uint16_t) { return kClientNotReady; }
int QxApi::qx_repair_raid5_with_new_disk_MIRELII(int, std::uint16_t, int, std::uint16_t) { return kClientNotReady; }
int QxApi::qx_repair_broken_raid01_MIRELII(int, std::uint16_t, int, const NelIndexMagic*) { return kClientNotReady; }
int QxApi::qx_mirror_remove_spare_MIRELII(int, std::uint16_t) { return kClientNotReady; }
int QxApi::qx_remove_raid_MIRELII(int, const NelIndexMagic*, std::int32_t*) { return kClientNotReady; }
int QxApi::qx_exec_SMART() { return kClientNotReady; }
int QxApi::qx_exec_SMART_READ_DATA(int, std::uint16_t, std::uint8_t*) { return kClientNotReady; }

void SetQxApi(QxApi* api) { g_api.store(api); }

QxApi& Qx()
{
    QxApi* api = g_api.load();
    return api ? *api : g_noClient;
}

} // namespace zukagui
