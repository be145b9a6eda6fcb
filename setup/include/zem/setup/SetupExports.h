// The exports of the two setup libraries, for the installer that loads them.
//
// libmirelsrv.so: InstallMirel_Server, UninstallMirel_Server (the service).
// libtollin.so: InstallMirel_Utility, UninstallMirel_Utility (the utility);
// their third argument is the caption of the utility's main window.
// Each returns 0 on success, -1 when it refused, or a setup-library code.
#pragma once

#include <cstdint>

#define ZEM_SETUP_EXPORT extern "C" __attribute__((visibility("default")))

using InstallServerFn = int32_t (*)(uint32_t, uint32_t, uint32_t);
using InstallUtilityFn = int32_t (*)(uint32_t, uint32_t, const char* caption);

ZEM_SETUP_EXPORT int32_t InstallMirel_Server(uint32_t, uint32_t, uint32_t);
ZEM_SETUP_EXPORT int32_t UninstallMirel_Server(uint32_t, uint32_t, uint32_t);
ZEM_SETUP_EXPORT int32_t InstallMirel_Utility(uint32_t, uint32_t, const char* caption);
ZEM_SETUP_EXPORT int32_t UninstallMirel_Utility(uint32_t, uint32_t, const char* caption);
