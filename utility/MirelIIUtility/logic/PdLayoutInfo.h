// The per-disk layout record: what the controller tree keeps for every disk
// and what the disk space bar, the button-state checks and the wizards read.
#pragma once

#include <cstdint>

namespace zukagui {

// One virtual device on a disk.
struct PdVdSegment {
    char szLabel[128];          // label drawn on the disk space bar ("Array 3-1")
    std::uint8_t bMarked;       // 0 from the builder; the views mark segments
    std::uint32_t dwArrayIndex; // array slot
    std::uint32_t dwPdIndex;    // disk slot
    std::uint32_t dwVdIndex;    // virtual-device slot in the system
    std::uint16_t wMemberPos;   // member position as the virtual-device record gives it
    std::uint8_t byRaidType;    // RAID type code of the array
    std::uint64_t dw64StartLba; // first sector
    std::uint64_t dw64Size;     // sectors
    std::uint16_t wVdStatus;    // member state bits of the virtual device
};

// A run of sectors [dw64Start, dw64End], end inclusive (equal to the start
// for a fragment of length 0).
struct PdExtent {
    std::uint32_t dwPdIndex;
    std::uint64_t dw64Start;
    std::uint64_t dw64End;
};

// Disk status bits (the device record's flag word, and a virtual device's
// member state bits).
constexpr std::uint16_t kPdNeedReboot = 0x01;
constexpr std::uint16_t kPdNeedSync = 0x02;   // in a mirror sync: the copy target
constexpr std::uint16_t kPdAtRisk = 0x04;     // SMART: risk of data loss
constexpr std::uint16_t kPdFailed = 0x08;
constexpr std::uint16_t kPdUnplugged = 0x20;
constexpr std::uint16_t kPdRaw = 0x80;

// Device type as the utility names it.
enum : std::uint8_t {
    kDevAta = 0, kDevAtapi = 1, kDevSata = 2, kDevUsb = 3, kDev1394 = 4, kDevRaid = 5
};

constexpr int kPdMaxVd = 2;
constexpr int kPdMaxFree = 6;
constexpr int kPdMaxProt = 3;
// The last sectors of every disk are reserved and never free.
constexpr std::uint64_t kPdReservedTail = 32;
// A free tail after the last used extent is listed only from this length on.
constexpr std::uint64_t kPdMinTailFree = 2097152; // 1 GiB in sectors

struct PdLayoutInfo {
    std::uint32_t dwPdIndex;
    std::uint16_t wMagic;
    std::uint16_t wController;
    std::uint8_t byChannel;
    std::uint8_t byHub;          // 0 on the channel itself, else hub type + 1
    std::uint8_t byHubPort;      // 255 when attached directly
    std::uint32_t dwMaster;      // 1 master position, 0 slave
    std::uint64_t dw64Capacity;  // sectors of 512 bytes
    char szSerial[32];
    char szModel[64];
    std::uint8_t bKRaid;         // configured and in the K-RAID metadata format
    std::uint8_t bySystemDisk;   // 2 when the disk holds the running system
    std::uint16_t wStatus;       // status bits above
    std::uint8_t byDevType;      // kDevAta ... kDevRaid
    void* pPartnerItem;          // tree item of the replacement partner (not owned)
    std::uint32_t dwInReplacePair;
    std::uint32_t dwReplaceSource;
    std::uint8_t byReplacePairId;
    std::int32_t dwPartnerPdIndex;  // -1 while none is known (set by the pairing step)
    std::uint16_t wPartnerMagic;
    std::uint32_t dwTaskBits;    // OR of the running-task values of the disk's arrays
    std::uint32_t dwControllerId; // PCI id: vendor in the low 16 bits, device in the high
    std::uint32_t dwVdCount;
    std::uint32_t dwFreeCount;   // entries in FreeSeg
    std::uint32_t dwProtCount;   // entries in ProtSeg
    PdVdSegment VdSeg[kPdMaxVd];
    PdExtent FreeSeg[kPdMaxFree]; // largest first
    PdExtent ProtSeg[kPdMaxProt];
    std::uint64_t dw64MaxFree;
    std::uint64_t dw64SecondFree;
};

// (a >> 11) / (b >> 11): the ratio of two sector counts in whole megabytes;
// 0 when b is below one megabyte.
inline double GetSizeRatio(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t mb = b >> 11;
    return mb ? static_cast<double>(a >> 11) / static_cast<double>(mb) : 0.0;
}

} // namespace zukagui
