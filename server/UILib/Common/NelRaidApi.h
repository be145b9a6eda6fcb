// The exported qx_ functions of the RAID library. Every function returns a
// result code of NelRaidLibError (0 is success) unless noted.
#pragma once

#include "NelRecords.h"

#define NEL_API extern "C" __attribute__((visibility("default")))

NEL_API int qx_init();
NEL_API void qx_exit();
NEL_API int qx_get_version(int* major, int* minor, int* build);
// 1 when the controller raises driver events (or there is no controller), else 0.
NEL_API int qx_get_capability_wmi();
NEL_API int qx_get_controller_num(int* count);
NEL_API int qx_get_controller_info(int controller, NelControllerInfo* out);
NEL_API int qx_get_channel_info(int controller, int channel, NelChannelInfo* out);
NEL_API int qx_check_hotplug_byctlIndex(int controller, NelHotplugStatus* out);
