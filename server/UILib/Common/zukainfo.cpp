// zukainfo: initialises the RAID library and prints the controllers and
// channels as the library reads them. Exit status 0 when the library
// initialised, 1 otherwise.
#include "NelRaidApi.h"

#include <cstdio>
#include <string>

namespace {

std::string field(const char* text, size_t size)
{
    size_t n = 0;
    while (n < size && text[n] != '\0')
        ++n;
    return std::string(text, n);
}

const char* portText(uint8_t port)
{
    switch (port) {
    case 0: return "nothing";
    case 1: return "disk";
    case 17: return "device hub";
    default: return "unknown";
    }
}

}  // namespace

int main()
{
    int rc = qx_init();
    if (rc != NEL_OK) {
        std::fprintf(stderr, "zukainfo: qx_init failed with %d\n", rc);
        return 1;
    }
    int major = 0, minor = 0, build = 0;
    qx_get_version(&major, &minor, &build);
    int count = 0;
    rc = qx_get_controller_num(&count);
    std::printf("RAID library %d.%d.%d, controllers: %d (result %d)\n", major, minor, build, count, rc);
    std::printf("driver events: %s\n", qx_get_capability_wmi() ? "yes" : "no");
    for (int c = 0; c < count; ++c) {
        NelControllerInfo info{};
        rc = qx_get_controller_info(c, &info);
        if (rc != NEL_OK) {
            std::printf("controller %d: result %d\n", c, rc);
            continue;
        }
        std::printf("controller %d\n", c);
        std::printf("  id              0x%08X\n", info.dwCtrlNumber);
        std::printf("  chip            %s\n", field(info.szChipName, sizeof info.szChipName).c_str());
        std::printf("  maker           %s\n", field(info.szVendorName, sizeof info.szVendorName).c_str());
        std::printf("  PIO / MDMA / UDMA  %u / %u / %u\n", info.byPioMode, info.byMdmaMode, info.byUdmaMode);
        std::printf("  channels        %u\n", info.byChannelCount);
        for (int h = 0; h < info.byChannelCount; ++h) {
            NelChannelInfo ch{};
            rc = qx_get_channel_info(c, h, &ch);
            if (rc != NEL_OK) {
                std::printf("  channel %d: result %d\n", h, rc);
                continue;
            }
            std::printf("  channel %d: master %s, slave %s%s, cable type %u\n", h, portText(ch.byMasterPort),
                        ch.dwHasSlave ? portText(ch.bySlavePort) : "(no position)", "", ch.byCableType);
        }
    }
    qx_exit();
    return 0;
}
