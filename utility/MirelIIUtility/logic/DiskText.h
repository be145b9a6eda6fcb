// Texts of disks, virtual devices and arrays, the yes/no tests on their
// records and the builder of the per-disk layout record. Every function
// empties its output first; a missing record (nullptr) gives the empty text
// (or false). Numbers are filled in by FillText, never by printf over a
// language text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ArrayMemberMap.h"
#include "NelRecords.h"
#include "PdLayoutInfo.h"

namespace zukagui {

// Indexes of NelDeviceInfo::byModes: the highest PIO, multiword-DMA and
// Ultra-DMA modes the disk supports and its current transfer mode.
constexpr int kModeHighestPio = 0;
constexpr int kModeHighestMwDma = 1;
constexpr int kModeHighestUdma = 2;
constexpr int kModeCurrent = 3;

// Array format byte of the Mirel metadata format.
constexpr std::uint8_t kArrayFormatMirel = 16;
// RAID type codes beyond those of the library.
constexpr std::uint8_t kRaidType6 = 6;
constexpr std::uint8_t kRaidTypeSimple = 10;

// Controller ids (vendor id low, device id high) of the maker's chips that
// run in plain IDE mode, and the bare vendor id.
extern const std::uint32_t kIdeModeChipIds[5];
std::uint32_t MakerVendorId();

// --- record tests ---
bool IsAtapiDevice(const NelDeviceInfo* dev);
bool IsSataDevice(const NelDeviceInfo* dev);
bool IsNonRaidDisk(const NelDeviceInfo* dev);
bool IsKRaidMember(const NelDeviceInfo* dev);
bool IsMirelMember(const NelDeviceInfo* dev);
bool IsFreeDiskRecord(const NelArrayInfo* arr);

// Text of a fixed-width text field that need not be terminated.
std::string FieldText(const char* field, std::size_t width);

// --- names and positions ---
void FormatDiskName(std::string_view model, std::string_view serial, std::string& out);
void FormatDiskNameOf(const NelDeviceInfo* dev, std::string& out);
void GetDiskPositionText(const NelDeviceInfo* dev, std::string& out);
void GetLayoutPositionText(const PdLayoutInfo* info, std::string& out);
void GetHubTypeText(const NelDeviceHubInfo* hub, std::string& out);
void GetHubPositionText(const NelDeviceHubInfo* hub, std::string& out);
void GetCableTypeText(const NelChannelInfo* channel, std::string& out);

// --- disks ---
void GetDiskFormatText(const NelDeviceInfo* dev, std::string& out);
void GetDiskStatusText(const NelDeviceInfo* dev, std::string& out);
// The same on a bare status word (and replacing flag).
void GetStatusWordText(std::uint16_t status, bool replacing, std::string& out);
void GetDeviceTypeText(const NelDeviceInfo* dev, std::string& out);
void GetDeviceTypeTextByCode(int type, std::string& out);
void GetDiskCapacityText(const NelDeviceInfo* dev, std::string& out);
void GetDiskRealCapacityText(const NelDeviceInfo* dev, std::string& out);
void GetSystemDiskText(const NelDeviceInfo* dev, std::string& out);
void GetPioModesText(const NelDeviceInfo* dev, std::string& out);
void GetMwDmaModesText(const NelDeviceInfo* dev, std::string& out);
void GetUdmaModesText(const NelDeviceInfo* dev, std::string& out);
// "Mode 0, 1, ..., highest", or the unsupported text for 255.
void FormatModeList(std::uint8_t highest, std::string& out);
void GetTransferModeText(const NelDeviceInfo* dev, std::string& out);
void GetNcqText(const NelDeviceInfo* dev, std::string& out);
void GetDiskRoleText(const NelDeviceInfo* dev, const NelArrayInfo* arr, std::string& out);
void GetVdRoleText(const NelVdInfo* vd, const NelArrayInfo* arr, std::string& out);
void FormatMemberRole(int raidType, int memberPos, std::string_view arrayName, std::string& out);
// Drive names on a disk (dev) or an array (arr) joined by ", "; the unknown
// text when there are none. 1 when the query succeeded.
int GetPartitionText(const NelDeviceInfo* dev, const NelArrayInfo* arr, std::string& out);

// --- arrays ---
void GetRaidTypeText(int raidType, std::string& out);
void GetArrayTypeText(const NelArrayInfo* arr, std::string& out);
void GetArrayFormatText(const NelArrayInfo* arr, std::string& out);
void GetArrayNameText(const NelArrayInfo* arr, std::string& out);
void GetMemberCountText(const NelArrayInfo* arr, std::string& out);
void GetArrayCapacityText(const NelArrayInfo* arr, std::string& out);
void GetContainsOsText(const NelArrayInfo* arr, std::string& out);
void GetAccessOptimizedText(const NelArrayInfo* arr, std::string& out);
void GetArrayStatusText(const NelArrayInfo* arr, std::string& out);

// --- sizes ---
void FormatThousands(std::uint32_t value, std::string& out);
void FormatThousands64(std::uint64_t value, std::string& out);
// Sectors as thousands-grouped megabytes: "12,345 MB " (with a blank at the end).
void GetSizeText(std::uint64_t sectors, std::string& out);
// Sectors as thousands-grouped megabytes: "12,345 MB".
void GetSizeMbText(std::uint64_t sectors, std::string& out);
void GetVdSizeText(const NelVdInfo* vd, std::string& out);
void GetTotalFreeSpaceText(const PdLayoutInfo* info, std::string& out);

// --- reports for the read-only boxes of wizard pages and task dialogs ---
void FormatDiskReport(const PdLayoutInfo* info, std::string& out);
void FormatArrayReport(const NelArrayInfo* arr, std::string& out);
void FormatTaskArrayReport(const NelArrayInfo* arr, std::string& out);
void FormatSyncArrayReport(const NelArrayInfo* arr, std::string& out);
void FormatMirrorSyncReport(const NelDeviceInfo* source, const NelDeviceInfo* mirror,
                            const NelArrayInfo* arr, std::string& out);
void FormatReplaceReport(const NelDeviceInfo* source, const NelDeviceInfo* target, std::string& out);
// 0 either record missing; 2 the source is stale; else 1 when the mirror is.
int GetMirrorSyncDirection(const NelDeviceInfo* source, const NelDeviceInfo* mirror);
// The same on two member positions of a member map (their member state bits).
int GetMemberSyncDirection(const ArrayMemberMap* map, int source, int mirror);

// --- layout record and eligibility ---
// Fills out from the device record (out is cleared first). With buildFree,
// the free extents are computed too.
void BuildPdLayoutInfo(PdLayoutInfo* out, const NelDeviceInfo* dev, bool buildFree);
// f1 allow the bare vendor id, f2 only disks at risk, f3 no disks at risk,
// f4 allow the system disk, f5 allow unconfigured disks, f6 allow K-RAID
// disks, f7 allow Mirel disks with virtual devices, f8 need room for one
// more virtual device. A failed disk is never available.
bool IsDiskAvailable(const PdLayoutInfo* info, bool f1, bool f2, bool f3, bool f4,
                     bool f5, bool f6, bool f7, bool f8);

// RAID 0+1 member number of a virtual device: 0 or 1 on the source side,
// 2 or 3 on the mirror side; -1 when not found.
int GetRaid01MemberNumber(const NelVdInfo* vd, const NelArrayInfo* arr);
// Bit i set for every RAID 0+1 pair (members i and i + 8) that needs and can
// take a synchronisation.
std::uint16_t GetRaid01SyncPairMask(const ArrayMemberMap* map, const NelArrayInfo* arr);
// True when every controller is one of the maker's IDE-mode chips (or there
// is none).
bool BeIDEmode();

} // namespace zukagui
