// The system the tree tests look at: one controller with two channels.
//   channel 0, master: a port multiplier of four ports: disks 0, 1, 2 (a
//     RAID 1 with a spare, array 0) and disk 3 (RAID 5, array 2);
//   channel 0, slave: a port multiplier of four ports: disks 4 to 7 (a
//     four-disk RAID 0+1, array 1);
//   channel 1, master: a port multiplier of four ports: disk 8 (RAID 5), disk
//     9 (unconfigured, 200 GiB, entry 3 of the array list), two empty ports;
//   channel 1, slave: an ATAPI device (slot 10), not a RAID-capable disk.
// The RAID 5 had three members; the disk of member 2 was pulled, so the
// array is broken and member 2 is absent.
#pragma once

#include <cstdio>
#include <cstring>

#include "DiskText.h"
#include "FakeRaid.h"
#include "ZemDriverProto.h"

namespace zukagui::test {

constexpr std::uint64_t kGiB = 2097152; // sectors
constexpr std::uint32_t kControllerId = (0x3130u << 16) | zem::proto::kVendorId;

// Array slots of the fixture's arrays and disk slots of its odd disks.
constexpr std::uint16_t kRaid1Array = 0, kRaid01Array = 1, kRaid5Array = 2, kFreeDiskEntry = 3;
constexpr std::uint32_t kFreeDisk = 9, kAtapi = 10;

inline NelDeviceInfo MakeDisk(std::uint32_t slot, int channel, bool master, int hubPort, std::uint64_t capacity)
{
    NelDeviceInfo d{};
    d.dwSlot = slot;
    d.wMagic = static_cast<std::uint16_t>(0x100 + slot);
    d.byCtrlIndex = 0;
    d.byChannelId = static_cast<std::uint8_t>(channel);
    d.dwMaster = master ? 1 : 0;
    d.byHub = hubPort == 255 ? 0 : 1; // port multiplier
    d.byHubPort = static_cast<std::uint8_t>(hubPort);
    d.dw64Capacity = capacity;
    d.dw64CapacityAgain = capacity;
    d.byNotRaidDisk = kDevSata;
    d.byModes[kModeHighestPio] = 4;
    d.byModes[kModeHighestMwDma] = 2;
    d.byModes[kModeHighestUdma] = 6;
    d.byModes[kModeCurrent] = (2 << 5) | 6;
    d.dwCylinders = 16383;
    d.dwHeads = 16;
    d.dwSectorsPerTrack = 63;
    std::snprintf(d.szModel, sizeof d.szModel, "ZEMDISK %02u", slot);
    std::snprintf(d.szSerial, sizeof d.szSerial, "SN%04u", slot);
    std::memcpy(d.szFirmware, "1.0", 3);
    return d;
}

// A Mirel member: the disk carries one virtual device of `size` sectors at 0.
inline void AddMember(FakeRaid& qx, NelDeviceInfo& d, std::uint16_t array, std::uint16_t pos, std::uint64_t size,
                      std::uint32_t vdSlot)
{
    d.dwConfigured = 1;
    d.dwVersion3 = 1;
    d.byVdCount = 1;
    NelVdInfo v{};
    v.byCtrlIndex = d.byCtrlIndex;
    v.byChannel = d.byChannelId;
    v.dwMaster = d.dwMaster;
    v.dwIndexOnDisk = 0;
    v.dwDiskSlot = d.dwSlot;
    v.dwVdSlot = vdSlot;
    v.wMemberPos = pos;
    v.wArraySlot = array;
    v.dw64Size = size;
    v.dw64Start = 0;
    qx.vds.push_back(v);
}

inline NelArrayInfo MakeArray(std::uint32_t slot, std::uint8_t type, std::uint8_t members, std::uint64_t capacity,
                              const char* name)
{
    NelArrayInfo a{};
    a.byRaidType = type;
    a.byMemberCount = members;
    a.dw64Capacity = capacity;
    a.dwSlot = slot;
    a.bySlot = static_cast<std::uint8_t>(slot);
    a.wMagic = static_cast<std::uint16_t>(0x200 + slot);
    a.byVersion3 = kArrayFormatMirel;
    a.dwBlockSizeKiB = 64;
    std::snprintf(a.szName, sizeof a.szName, "%s", name);
    return a;
}

inline void SeedSystem(FakeRaid& qx)
{
    qx.channels.clear();
    qx.hubs.clear();
    qx.vds.clear();
    qx.arrays.clear();
    NelControllerInfo c{};
    c.dwCtrlNumber = kControllerId;
    std::snprintf(c.szChipName, sizeof c.szChipName, "ZEM 3130");
    std::snprintf(c.szVendorName, sizeof c.szVendorName, "ZEM");
    c.byPioMode = 4;
    c.byMdmaMode = 2;
    c.byUdmaMode = 6;
    c.byChannelCount = 2;
    qx.controllers = {c};

    for (int h = 0; h < 2; ++h) {
        NelChannelInfo ch{};
        ch.dwChannelId = static_cast<std::uint32_t>(h);
        ch.byCableType = 2;
        ch.byMasterPort = kPortHub;
        ch.bySlavePort = h == 0 ? kPortHub : kPortDisk;
        ch.dwHasSlave = 1;
        ch.dwIoBase = h == 0 ? 0x1F0 : 0;
        qx.channels[{0, h}] = ch;
    }
    auto hub = [](int h, int side) {
        NelDeviceHubInfo hb{};
        std::snprintf(hb.szHubText, sizeof hb.szHubText, "PM");
        hb.byChannel = static_cast<std::uint8_t>(h);
        hb.byOnMaster = side == 0;
        hb.byHubType = 0;
        hb.dwDeviceId = 0x3726;
        hb.dwRevision = 2;
        hb.sDeviceCount = 4;
        hb.byMaxDevices = 4;
        return hb;
    };
    qx.hubs[{0, 0, 0}] = hub(0, 0);
    qx.hubs[{0, 0, 1}] = hub(0, 1);
    qx.hubs[{0, 1, 0}] = hub(1, 0);

    const std::uint64_t cap = 100 * kGiB, vd = 50 * kGiB;
    std::vector<NelDeviceInfo> d;
    for (std::uint32_t s = 0; s < 4; ++s)
        d.push_back(MakeDisk(s, 0, true, static_cast<int>(s), cap));
    for (std::uint32_t s = 4; s < 8; ++s)
        d.push_back(MakeDisk(s, 0, false, static_cast<int>(s - 4), cap));
    d.push_back(MakeDisk(8, 1, true, 0, cap));
    d.push_back(MakeDisk(kFreeDisk, 1, true, 1, 200 * kGiB));
    NelDeviceInfo atapi = MakeDisk(kAtapi, 1, false, 255, 0);
    atapi.byNotRaidDisk = kDevAtapi;
    atapi.byModes[kModeHighestMwDma] = 255;
    atapi.byModes[kModeHighestUdma] = 255;
    std::snprintf(atapi.szModel, sizeof atapi.szModel, "ZEM DVD-ROM");
    d.push_back(atapi);

    // RAID 1 with a spare: source disk 0, mirror disk 1, spare disk 2.
    for (std::uint16_t m = 0; m < 3; ++m)
        AddMember(qx, d[m], kRaid1Array, m, vd, m);
    // RAID 0+1: source stripe disks 4, 5 (positions 0, 1); mirror stripe
    // disks 6, 7 (positions 8, 9).
    const std::uint16_t raid01Pos[] = {0, 1, 8, 9};
    for (int i = 0; i < 4; ++i)
        AddMember(qx, d[static_cast<std::size_t>(4 + i)], kRaid01Array, raid01Pos[i], vd, static_cast<std::uint32_t>(3 + i));
    // RAID 5 of three: members 0 (disk 3) and 1 (disk 8); member 2 pulled.
    AddMember(qx, d[3], kRaid5Array, 0, vd, 7);
    AddMember(qx, d[8], kRaid5Array, 1, vd, 8);
    qx.devices = d;

    qx.arrays.push_back(MakeArray(kRaid1Array, NEL_RAID_MIRROR, 3, vd, "Mirror"));
    qx.arrays.push_back(MakeArray(kRaid01Array, NEL_RAID_RAID01, 4, 2 * vd, "Both"));
    NelArrayInfo r5 = MakeArray(kRaid5Array, NEL_RAID_RAID5, 3, 2 * vd, "Parity");
    r5.wFlags = NEL_RA_BROKEN;
    r5.dwRaid5Layout = 256;
    qx.arrays.push_back(r5);
    NelArrayInfo free = MakeArray(kFreeDiskEntry, NEL_RAID_FREE_DISK, 1, 200 * kGiB, "");
    free.byVersion3 = 0;
    free.dwMemberIds[0] = kFreeDisk;
    qx.arrays.push_back(free);
}

} // namespace zukagui::test
