// zukainfo: initialises the RAID library and prints the controllers,
// channels, disks and arrays as the library reads them. Exit status 0 when the library
// initialised, 1 otherwise.
#include "NelRaidApi.h"

#include <cstdio>
#include <string>

namespace {

// Fixed-size text fields from the library may fill their array with no NUL behind them. The scan
// stops at the first NUL or at size, so it never reads past the array.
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

const char* typeText(uint8_t type)
{
    switch (type) {
    case NEL_RAID_STRIPE: return "RAID 0";
    case NEL_RAID_MIRROR: return "RAID 1";
    case NEL_RAID_RAID5: return "RAID 5";
    case NEL_RAID_SPAN: return "span";
    case NEL_RAID_RAID01: return "RAID 0+1";
    case NEL_RAID_FREE_DISK: return "free disk";
    default: return "unknown";
    }
}

// Tries slots 0 to 31, where bit n of the mask stands for slot n: a mask of 0x5 asks about slots 0
// and 2. When the mask cannot be read, nothing is printed, not even the heading.
void printDisks()
{
    NelPresenceMask mask{};
    if (qx_get_device_num_MIRELII(&mask) != NEL_OK)
        return;
    std::printf("disks\n");
    for (int slot = 0; slot < 32; ++slot) {
        NelDeviceInfo d{};
        // The mask test comes first, so the library is not asked about slots whose bit is clear. A
        // slot whose query fails is skipped silently.
        if (!((mask.dw64Mask >> slot) & 1) || qx_get_device_info(slot, &d) != NEL_OK)
            continue;
        // Dividing by 2048 turns 512-byte sectors into whole MiB, rounded down: 1953525168 sectors
        // print as 953869 MiB.
        const unsigned long long sectors = d.dw64Capacity;
        std::printf("  %2d  %-20s %-24s %8llu MiB  channel %u %s", slot, field(d.szSerial, sizeof d.szSerial).c_str(),
                    field(d.szModel, sizeof d.szModel).c_str(), sectors / 2048, d.byChannelId,
                    d.dwMaster ? "master" : "slave");
        if (d.byHubPort != 255)
            std::printf(" hub port %u", d.byHubPort);
        std::printf("  magic %u, flags 0x%04X\n", static_cast<unsigned>(d.wMagic), static_cast<unsigned>(d.wFlags));
    }
}

void printArrays()
{
    int count = 0;
    unsigned char order[32];
    if (qx_get_sorted_array_index(&count, order) != NEL_OK)
        return;
    std::printf("arrays\n");
    // order[i], not i, is the library's array index: it goes into the query and is the number
    // printed, so the lines follow the library's sorting.
    for (int i = 0; i < count; ++i) {
        NelArrayInfo a{};
        if (qx_get_array_info(order[i], &a) != NEL_OK)
            continue;
        const unsigned long long sectors = a.dw64Capacity;
        // The two flags are tested independently, so one array can show both ", broken" and ",
        // needs sync".
        std::printf("  %2u  %-9s %-24s members %u, %llu MiB%s%s  magic %u\n", order[i], typeText(a.byRaidType),
                    field(a.szName, sizeof a.szName).c_str(), a.byMemberCount, sectors / 2048,
                    (a.wFlags & NEL_RA_BROKEN) ? ", broken" : "", (a.wFlags & NEL_RA_NEED_SYNC) ? ", needs sync" : "",
                    static_cast<unsigned>(a.wMagic));
    }
}

}  // namespace

int main()
{
    // qx_exit is paired with a successful qx_init; the failure path returns without calling it.
    int rc = qx_init();
    if (rc != NEL_OK) {
        std::fprintf(stderr, "zukainfo: qx_init failed with %d\n", rc);
        return 1;
    }
    int major = 0, minor = 0, build = 0;
    qx_get_version(&major, &minor, &build);
    // Starting at 0 keeps the loop below from running if the call leaves the count unset. The
    // result code is printed rather than tested.
    int count = 0;
    rc = qx_get_controller_num(&count);
    std::printf("RAID library %d.%d.%d, controllers: %d (result %d)\n", major, minor, build, count, rc);
    std::printf("driver events: %s\n", qx_get_capability_wmi() ? "yes" : "no");
    for (int c = 0; c < count; ++c) {
        NelControllerInfo info{};
        rc = qx_get_controller_info(c, &info);
        // One unreadable controller is reported and passed over, so the others are still printed
        // and the exit status stays 0. Channels are handled the same way below.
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
    printDisks();
    printArrays();
    qx_exit();
    return 0;
}
