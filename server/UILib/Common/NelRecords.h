// Records exchanged through the qx_ functions. They are caller-owned,
// fixed-size, little-endian and byte-exact: the service forwards most of them
// to its clients unchanged, so the layout is the wire layout too.
//
// Plain header: used by the library, the service, the remote client and the
// utility. Every record is packed and checked below, field by field, so the
// compiler's padding never decides a layout.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of the RAID library (0 is success).
enum NelRaidLibError : int32_t {
    // The enum's base type fixes each code at 32 bits, so a value keeps its width when it passes
    // through functions that return int.
    NEL_OK = 0,
    NEL_ERR_NOT_INITIALISED = 100,
    NEL_ERR_INIT_FAILED = 101,
    NEL_ERR_ALREADY_INITIALISED = 102,
    // The replacement entries return this when the manager's write lock was not obtained. Their
    // work has not run at all then, so the same call can be repeated.
    NEL_ERR_LOCK_TIMEOUT = 106,
    NEL_ERR_BATCH_SEND = 107,
    NEL_ERR_NOT_FOUND = 200,
    NEL_ERR_INVALID_ARG = 201,
    NEL_ERR_UNSUPPORTED_TYPE = 202,
    NEL_ERR_ARRAY_BROKEN = 203,
    NEL_ERR_NO_DEVICE = 204,
    NEL_ERR_DEVICE_FAILED = 205,
    NEL_ERR_NO_SPARE = 206,
    NEL_ERR_NO_ROOM = 207,
    // Setting up a replacement returns this when the target disk ends too early to hold the
    // source's last region plus the reserved sectors.
    NEL_ERR_NO_FREE_REGION = 208,
    NEL_ERR_BAD_BLOCK_SIZE = 209,
    NEL_ERR_BAD_SIZE = 211,
    NEL_ERR_ODD_DISKS = 212,
    NEL_ERR_TOO_MANY_DISKS = 213,
    NEL_ERR_TOO_FEW_DISKS = 214,
    NEL_ERR_DISK_BUSY = 215,
    // The slot is occupied, but the magic passed with it differs from that of the object found
    // there, so the caller's index no longer names what it read earlier.
    NEL_ERR_MAGIC = 216,
    NEL_ERR_NOT_ALL_REMOVED = 217,
    NEL_ERR_DISK_HOLDS_SYSTEM = 218,
    NEL_ERR_ARRAY_HOLDS_SYSTEM = 219,
    NEL_ERR_SYNC = 300,
    NEL_ERR_SYNC_CHECKPOINT = 303,
    NEL_SYNC_FINISHED = 304,
    NEL_ERR_CANNOT_REPAIR = 400,
    NEL_ERR_NOTHING_TO_REPAIR = 401,
    NEL_ERR_NO_MIGRATION = 500,
    NEL_ERR_MIGRATION_CHECKPOINT = 501,
    NEL_ERR_MIGRATION_STEP = 502,
    NEL_MIGRATION_FINISHED = 503,
    // Returned when a pair already exists, or when one of the two disks still carries a pair role
    // in its metadata image.
    NEL_ERR_REPLACE_SET_UP = 504,
    // Covers a source disk that is absent, has no source role or has no region with a size above
    // zero.
    NEL_ERR_REPLACE_SOURCE = 505,
    // Covers a target disk that is absent, belongs to another pair or lacks an entry for one of
    // the source's regions.
    NEL_ERR_REPLACE_TARGET = 506,
    // The driver refused a chunk or a checkpoint. The pair's roles stay in the images, so a later
    // step can prepare the copy again from the recorded position.
    NEL_ERR_REPLACE_STEP = 507,
    // A nonzero value that reports success: the last region is copied and the final commit went
    // through. A caller that takes all nonzero results for errors would misread a finished
    // replacement.
    NEL_REPLACE_FINISHED = 508,
    NEL_ERR_NEED_RESTART = 800,
    NEL_ERR_UNEXPECTED = 801,
    NEL_ERR_SMART_DEGRADING = 803,
    NEL_ERR_SMART_NOT_DISK = 804,
    NEL_ERR_SMART_FAILED = 805,
    NEL_ERR_HOTPLUG = 806,
    NEL_ERR_PARTITION = 807,
    NEL_ERR_RELOAD_DRIVER = 809,
    NEL_ERR_ACCOUNT = 810,
    NEL_ERR_CONFIG_COMMAND = 900,
};

// RAID type codes (one byte).
enum NelRaidType : uint8_t {
    // The codes have gaps, so they suit a switch or a comparison but not an index into a table of
    // names.
    NEL_RAID_STRIPE = 0,
    NEL_RAID_MIRROR = 1,
    NEL_RAID_RAID5 = 5,
    NEL_RAID_SPAN = 8,
    NEL_RAID_RAID01 = 9,
    // The highest value a byte can hold, which keeps it apart from the array types above.
    NEL_RAID_FREE_DISK = 255,
};

#pragma pack(push, 1)

// The four single bytes after the two texts bring the next dword to offset 4 + 32 + 32 + 4 = 72,
// so the dwords stay aligned although the record is packed.
struct NelControllerInfo {
    uint32_t dwCtrlNumber;       // as the driver reports it
    char szChipName[32];
    char szVendorName[32];
    uint8_t byPioMode;
    uint8_t byMdmaMode;
    uint8_t byUdmaMode;
    uint8_t byChannelCount;      // channels modelled, at most 2
    uint32_t dwOne;              // always 1
    uint32_t dwCapBit1;          // 1 when capability bit 1 is set
    uint32_t dwCapBit2;          // 1 when capability bit 2 is set
    uint32_t dwCtrlIndex;        // 0
};

struct NelChannelInfo {
    uint32_t dwChannelId;        // channel number, 255 when invalid
    uint32_t dwCtrlIndex;
    uint32_t dwIoBase;
    uint32_t dwControlBase;
    uint32_t dwBusMasterBase;
    uint8_t byCableType;
    uint8_t byMasterPort;        // 0 nothing, 1 a disk, 17 a device hub
    uint8_t bySlavePort;
    // Fills offset 23, so that dwHasSlave starts at 24.
    uint8_t byZero;
    uint32_t dwHasSlave;         // 1 when the channel has a slave position
};

struct NelDeviceHubInfo {
    char szHubText[32];
    uint8_t byCtrlIndex;
    uint8_t byChannel;
    uint8_t byOnMaster;          // 1 master-port hub, 0 slave-port hub
    uint8_t byHubType;
    uint32_t dwDeviceId;
    uint32_t dwRevision;
    int16_t sDeviceCount;
    uint8_t byMaxDevices;
    uint8_t byZero;
};

// Bits of NelDeviceInfo::wFlags.
enum NelDeviceFlags : uint16_t {
    NEL_PD_NEED_REBOOT = 1u << 0,
    NEL_PD_BUSY = 1u << 1,
    NEL_PD_SMART_FAILS = 1u << 2,
    NEL_PD_FAILED = 1u << 3,
    // The replacement code sets this on a disk that leaves a pair without its configuration: the
    // source after a finished copy, or the target when its source has no region left.
    NEL_PD_CLEAR_FIRST_SECTOR = 1u << 4,
    NEL_PD_BUSY_8 = 1u << 8,
    NEL_PD_BUSY_9 = 1u << 9,
    // Busy is spread over three bits: 0x0002 | 0x0100 | 0x0200 = 0x0302. A test of NEL_PD_BUSY
    // alone misses a disk that has just bit 8 or bit 9 set.
    NEL_PD_BUSY_MASK = NEL_PD_BUSY | NEL_PD_BUSY_8 | NEL_PD_BUSY_9,
};

// The texts take 176 bytes and the geometry 12, which puts dw64Capacity at 188, not a multiple of
// 8. With default alignment it would move to 192 and shift all that follows. Copy such fields by
// value; a plain uint64_t pointer to one would be misaligned.
struct NelDeviceInfo {
    char szSerial[32];
    char szFirmware[16];
    char szModel[64];
    char szSecondText[64];
    uint32_t dwCylinders;
    uint32_t dwHeads;
    uint32_t dwSectorsPerTrack;
    uint64_t dw64Capacity;
    uint64_t dw64CapacityAgain;
    uint16_t wStatus;            // driver's status word
    // Explicit padding for offsets 206 and 207. It is a declared member, so code that zeroes or
    // copies the record covers it too.
    uint8_t byPad206[2];
    uint8_t byModes[4];
    uint8_t byCtrlIndex;
    uint8_t byChannelId;
    // The shift by one keeps hub type 0 apart from a direct connection: type 0 is stored as 1,
    // type 3 as 4. Subtract one before using it as a hub type, and not when it is 0.
    uint8_t byHub;               // 0 on a channel port, else hub type + 1
    uint8_t byHubPort;           // 255 on a channel port
    uint32_t dwMaster;
    uint32_t dwSlot;
    uint16_t wMagic;
    uint8_t byVdCount;
    uint8_t byPad227;
    uint8_t byNotRaidDisk;
    uint8_t bySystemDisk;        // 2 holds the running system
    uint16_t wFlags;             // NelDeviceFlags
    uint32_t dwVersion3;
    uint32_t dwConfigured;
    uint16_t w255a;
    uint16_t w255b;
    uint8_t by255;
    uint8_t byPad245[3];
    uint32_t dwZero;
    uint32_t dwInReplacePair;
    uint32_t dwReplaceSource;
    uint32_t dwReplacing;
    uint8_t byReplacePairId;
    uint8_t byDriver217;
    // Two bytes that bring dwDriver216 from 266 to 268.
    uint8_t byPad266[2];
    uint32_t dwDriver216;
    uint8_t byProtectedCount;
    uint8_t byPad273[3];
};

// Bits of NelArrayInfo::wFlags.
enum NelArrayFlags : uint16_t {
    NEL_RA_BROKEN = 1u << 0,
    NEL_RA_NEED_RESTART = 1u << 1,
    NEL_RA_NEED_SYNC = 1u << 2,
    NEL_RA_MEMBER_STATE2 = 1u << 3,
};

// dw64Capacity follows just four bytes of flags and counts, so it sits at offset 4 and depends on
// the packing to stay there.
struct NelArrayInfo {
    uint16_t wFlags;             // NelArrayFlags
    uint8_t byRaidType;          // NelRaidType
    uint8_t byMemberCount;
    uint64_t dw64Capacity;
    uint32_t dwZero12;
    uint32_t dwZero16;
    uint32_t dwBlockSizeKiB;
    // Option 0 gives 256 and option 2 gives 768. To get the option back, divide by 256 and
    // subtract one.
    uint32_t dwRaid5Layout;      // (layout option + 1) x 256
    uint32_t dwMigrationPending;
    uint32_t dwZero32;
    uint32_t dwZero36;
    uint8_t bySystem;            // 2 holds the system, 1 undetermined, 0 no
    uint8_t bySlot;
    uint16_t wMagic;
    uint32_t dwSlot;
    uint8_t byVersion3;          // 16 when version 3
    // Readers must stop after 24 bytes. The text occupies offsets 49 to 72, and a name of full
    // length runs straight into the next field.
    char szName[24];             // not terminated at 24 characters
    uint8_t byZero73[3];
    uint32_t dwInReplacePair;
    // Eight ids of four bytes fill offsets 80 to 111. The array's length is fixed, so
    // byMemberCount does not change the record's size.
    uint32_t dwMemberIds[8];
    uint32_t dwRunningTask;      // 0 none, 1 sync, 2 migration, 3 replacement
};

// The fields happen to fall on their natural alignment, with both 64-bit values at multiples of 8
// (56 and 64). A new field in the middle would break that as well as the wire layout.
struct NelVdInfo {
    char szName[24];
    uint16_t wMemberState;
    uint8_t byCtrlIndex;
    uint8_t byChannel;
    uint32_t dwMaster;
    uint32_t dwIndexOnDisk;
    uint32_t dwDiskSlot;
    uint32_t dwVdSlot;
    uint32_t dwOne;
    uint8_t bySystem;            // 2 holds the system, 1 undetermined, 0 no
    uint8_t byZero49;
    uint16_t wMemberPos;
    uint16_t wArraySlot;
    uint16_t wZero54;
    uint64_t dw64Size;
    uint64_t dw64Start;
};

struct NelPresenceMask {
    uint64_t dw64Zero;
    // Slots 0 and 3 occupied give 1 + 8 = 9. Build the bit from a 64-bit one, since shifting a
    // plain int fails from slot 31 on. Slots above 63 have no place here.
    uint64_t dw64Mask;           // bit i = slot i occupied
};

// Pairs a slot index with the magic read from that slot, so a receiver can tell whether the slot
// still holds the same object. Its eight bytes let NelCreateParams hold an array of them without
// gaps.
struct NelIndexMagic {
    int32_t nIndex;
    uint16_t wMagic;
    uint8_t byZero[2];
};

struct NelFreeSpaceInfo {
    uint64_t dw64Start;
    uint64_t dw64Length;
};

struct NelArrayCreateInfo {
    uint64_t dw64MinMiB;
    uint64_t dw64MaxMiB;
};

struct NelCreateParams {
    // Signed, and members has room for eight, so it must be checked against 0 to 8 before it
    // bounds a loop.
    int32_t nMemberCount;
    NelIndexMagic members[8];
    char szName[24];
    uint32_t dwZero92;
    // The size is split into two dwords. Widen the high one to 64 bits before shifting: high 1 and
    // low 0 mean 4294967296 MiB.
    uint32_t dwSizeMiBLow;
    uint32_t dwSizeMiBHigh;
    uint32_t dwRaid5Option;
    uint32_t dwKeepData;
    uint32_t dwLastArgument;
    uint8_t byRaidType;
    // One byte holds at most 255, so 128 KiB is the largest power of two that fits. NelArrayInfo
    // gives the block size in a dword instead.
    uint8_t byBlockKiB;
    uint8_t byZero118[2];
};

// Kinds of NelSmrHandle::byKind.
enum NelSmrKind : uint8_t {
    NEL_SMR_SYNC_MIRROR = 1,
    NEL_SMR_SYNC_RAID01 = 2,
    NEL_SMR_SYNC_RAID5 = 3,
    NEL_SMR_MIGRATION = 4,
    NEL_SMR_REPLACE = 5,
    NEL_SMR_SYNC_OTHER = 9,
};

// The five leading bytes put nIndex at the odd offset 5, and the later fields follow at odd
// offsets as well. Without packing nIndex would move to 8. Use memcpy or direct member access, not
// pointers to the fields.
struct NelSmrHandle {
    uint8_t byCount;             // filled entries (entry 0 only)
    uint8_t byKind;              // NelSmrKind
    uint8_t byZero2[3];
    int32_t nIndex;              // source slot (kind 5) or array slot
    uint16_t wMagic;
    uint8_t byZero11[2];
    // Read byKind first, because it decides which meaning applies. For a health value mask with
    // 0xFFFF; for kind 5 take the full number as a slot.
    int32_t nSecond;             // target slot (kind 5) or health value (low 16 bits)
    uint16_t wSecondMagic;
    uint8_t byZero19;
};

struct NelPartitionInfo {
    uint32_t dwCount;
    // One row for each possible drive letter: 26 x 6 = 156 bytes after the count. The letter of
    // row n is at offset 4 + 6n, so the second one is at 10.
    uint8_t drives[26][6];       // drive letter, then five zero bytes
};

// Inline gives the constant one definition however many source files include this header.
inline constexpr size_t kNelPdConfSize = 3072;
struct NelPdConf {
    uint8_t image[kNelPdConfSize];
};

struct NelSmartData {
    uint8_t data[512];
};

// Same size as NelSmartData but a type of its own, so the compiler rejects a mix-up of the two
// pointers.
struct NelSmartThresholds {
    uint8_t data[512];
};

struct NelHotplugStatus {
    uint8_t data[120];           // the driver's record, unchanged
};

#pragma pack(pop)

// Driver-event callback of qx_set_param_for_wmi: the 36-byte event record,
// its first byte and the host's parameter.
typedef int (*NelWmiCallback)(const void* record, int firstByte, int param);

// The record's name is turned into text for the message, so a failed build reports, for example,
// "NelVdInfo size".
#define NEL_RECORD_CHECK(T, size) static_assert(sizeof(T) == (size), #T " size")
// A size check alone misses two swapped fields of equal width: exchanging dwIoBase and
// dwControlBase would keep 28 bytes but fail here.
#define NEL_FIELD_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)

NEL_RECORD_CHECK(NelControllerInfo, 88);
NEL_FIELD_AT(NelControllerInfo, dwCtrlNumber, 0);
NEL_FIELD_AT(NelControllerInfo, szChipName, 4);
NEL_FIELD_AT(NelControllerInfo, szVendorName, 36);
NEL_FIELD_AT(NelControllerInfo, byPioMode, 68);
NEL_FIELD_AT(NelControllerInfo, byMdmaMode, 69);
NEL_FIELD_AT(NelControllerInfo, byUdmaMode, 70);
NEL_FIELD_AT(NelControllerInfo, byChannelCount, 71);
NEL_FIELD_AT(NelControllerInfo, dwOne, 72);
NEL_FIELD_AT(NelControllerInfo, dwCapBit1, 76);
NEL_FIELD_AT(NelControllerInfo, dwCapBit2, 80);
NEL_FIELD_AT(NelControllerInfo, dwCtrlIndex, 84);

NEL_RECORD_CHECK(NelChannelInfo, 28);
NEL_FIELD_AT(NelChannelInfo, dwChannelId, 0);
NEL_FIELD_AT(NelChannelInfo, dwCtrlIndex, 4);
NEL_FIELD_AT(NelChannelInfo, dwIoBase, 8);
NEL_FIELD_AT(NelChannelInfo, dwControlBase, 12);
NEL_FIELD_AT(NelChannelInfo, dwBusMasterBase, 16);
NEL_FIELD_AT(NelChannelInfo, byCableType, 20);
NEL_FIELD_AT(NelChannelInfo, byMasterPort, 21);
NEL_FIELD_AT(NelChannelInfo, bySlavePort, 22);
NEL_FIELD_AT(NelChannelInfo, byZero, 23);
NEL_FIELD_AT(NelChannelInfo, dwHasSlave, 24);

NEL_RECORD_CHECK(NelDeviceHubInfo, 48);
NEL_FIELD_AT(NelDeviceHubInfo, szHubText, 0);
NEL_FIELD_AT(NelDeviceHubInfo, byCtrlIndex, 32);
NEL_FIELD_AT(NelDeviceHubInfo, byChannel, 33);
NEL_FIELD_AT(NelDeviceHubInfo, byOnMaster, 34);
NEL_FIELD_AT(NelDeviceHubInfo, byHubType, 35);
NEL_FIELD_AT(NelDeviceHubInfo, dwDeviceId, 36);
NEL_FIELD_AT(NelDeviceHubInfo, dwRevision, 40);
NEL_FIELD_AT(NelDeviceHubInfo, sDeviceCount, 44);
NEL_FIELD_AT(NelDeviceHubInfo, byMaxDevices, 46);
NEL_FIELD_AT(NelDeviceHubInfo, byZero, 47);

// The pad fields have no check of their own. Their neighbours cover them: wStatus ends at 206 and
// byModes must start at 208, so byPad206 has to be two bytes.
NEL_RECORD_CHECK(NelDeviceInfo, 276);
NEL_FIELD_AT(NelDeviceInfo, szSerial, 0);
NEL_FIELD_AT(NelDeviceInfo, szFirmware, 32);
NEL_FIELD_AT(NelDeviceInfo, szModel, 48);
NEL_FIELD_AT(NelDeviceInfo, szSecondText, 112);
NEL_FIELD_AT(NelDeviceInfo, dwCylinders, 176);
NEL_FIELD_AT(NelDeviceInfo, dwHeads, 180);
NEL_FIELD_AT(NelDeviceInfo, dwSectorsPerTrack, 184);
NEL_FIELD_AT(NelDeviceInfo, dw64Capacity, 188);
NEL_FIELD_AT(NelDeviceInfo, dw64CapacityAgain, 196);
NEL_FIELD_AT(NelDeviceInfo, wStatus, 204);
NEL_FIELD_AT(NelDeviceInfo, byModes, 208);
NEL_FIELD_AT(NelDeviceInfo, byCtrlIndex, 212);
NEL_FIELD_AT(NelDeviceInfo, byChannelId, 213);
NEL_FIELD_AT(NelDeviceInfo, byHub, 214);
NEL_FIELD_AT(NelDeviceInfo, byHubPort, 215);
NEL_FIELD_AT(NelDeviceInfo, dwMaster, 216);
NEL_FIELD_AT(NelDeviceInfo, dwSlot, 220);
NEL_FIELD_AT(NelDeviceInfo, wMagic, 224);
NEL_FIELD_AT(NelDeviceInfo, byVdCount, 226);
NEL_FIELD_AT(NelDeviceInfo, byNotRaidDisk, 228);
NEL_FIELD_AT(NelDeviceInfo, bySystemDisk, 229);
NEL_FIELD_AT(NelDeviceInfo, wFlags, 230);
NEL_FIELD_AT(NelDeviceInfo, dwVersion3, 232);
NEL_FIELD_AT(NelDeviceInfo, dwConfigured, 236);
NEL_FIELD_AT(NelDeviceInfo, w255a, 240);
NEL_FIELD_AT(NelDeviceInfo, w255b, 242);
NEL_FIELD_AT(NelDeviceInfo, by255, 244);
NEL_FIELD_AT(NelDeviceInfo, dwZero, 248);
NEL_FIELD_AT(NelDeviceInfo, dwInReplacePair, 252);
NEL_FIELD_AT(NelDeviceInfo, dwReplaceSource, 256);
NEL_FIELD_AT(NelDeviceInfo, dwReplacing, 260);
NEL_FIELD_AT(NelDeviceInfo, byReplacePairId, 264);
NEL_FIELD_AT(NelDeviceInfo, byDriver217, 265);
NEL_FIELD_AT(NelDeviceInfo, dwDriver216, 268);
NEL_FIELD_AT(NelDeviceInfo, byProtectedCount, 272);

NEL_RECORD_CHECK(NelArrayInfo, 116);
NEL_FIELD_AT(NelArrayInfo, wFlags, 0);
NEL_FIELD_AT(NelArrayInfo, byRaidType, 2);
NEL_FIELD_AT(NelArrayInfo, byMemberCount, 3);
NEL_FIELD_AT(NelArrayInfo, dw64Capacity, 4);
NEL_FIELD_AT(NelArrayInfo, dwZero12, 12);
NEL_FIELD_AT(NelArrayInfo, dwZero16, 16);
NEL_FIELD_AT(NelArrayInfo, dwBlockSizeKiB, 20);
NEL_FIELD_AT(NelArrayInfo, dwRaid5Layout, 24);
NEL_FIELD_AT(NelArrayInfo, dwMigrationPending, 28);
NEL_FIELD_AT(NelArrayInfo, dwZero32, 32);
NEL_FIELD_AT(NelArrayInfo, dwZero36, 36);
NEL_FIELD_AT(NelArrayInfo, bySystem, 40);
NEL_FIELD_AT(NelArrayInfo, bySlot, 41);
NEL_FIELD_AT(NelArrayInfo, wMagic, 42);
NEL_FIELD_AT(NelArrayInfo, dwSlot, 44);
NEL_FIELD_AT(NelArrayInfo, byVersion3, 48);
NEL_FIELD_AT(NelArrayInfo, szName, 49);
NEL_FIELD_AT(NelArrayInfo, byZero73, 73);
NEL_FIELD_AT(NelArrayInfo, dwInReplacePair, 76);
NEL_FIELD_AT(NelArrayInfo, dwMemberIds, 80);
NEL_FIELD_AT(NelArrayInfo, dwRunningTask, 112);

NEL_RECORD_CHECK(NelVdInfo, 72);
NEL_FIELD_AT(NelVdInfo, szName, 0);
NEL_FIELD_AT(NelVdInfo, wMemberState, 24);
NEL_FIELD_AT(NelVdInfo, byCtrlIndex, 26);
NEL_FIELD_AT(NelVdInfo, byChannel, 27);
NEL_FIELD_AT(NelVdInfo, dwMaster, 28);
NEL_FIELD_AT(NelVdInfo, dwIndexOnDisk, 32);
NEL_FIELD_AT(NelVdInfo, dwDiskSlot, 36);
NEL_FIELD_AT(NelVdInfo, dwVdSlot, 40);
NEL_FIELD_AT(NelVdInfo, dwOne, 44);
NEL_FIELD_AT(NelVdInfo, bySystem, 48);
NEL_FIELD_AT(NelVdInfo, byZero49, 49);
NEL_FIELD_AT(NelVdInfo, wMemberPos, 50);
NEL_FIELD_AT(NelVdInfo, wArraySlot, 52);
NEL_FIELD_AT(NelVdInfo, wZero54, 54);
NEL_FIELD_AT(NelVdInfo, dw64Size, 56);
NEL_FIELD_AT(NelVdInfo, dw64Start, 64);

NEL_RECORD_CHECK(NelPresenceMask, 16);
NEL_FIELD_AT(NelPresenceMask, dw64Zero, 0);
NEL_FIELD_AT(NelPresenceMask, dw64Mask, 8);

NEL_RECORD_CHECK(NelIndexMagic, 8);
NEL_FIELD_AT(NelIndexMagic, nIndex, 0);
NEL_FIELD_AT(NelIndexMagic, wMagic, 4);
NEL_FIELD_AT(NelIndexMagic, byZero, 6);

NEL_RECORD_CHECK(NelFreeSpaceInfo, 16);
NEL_FIELD_AT(NelFreeSpaceInfo, dw64Start, 0);
NEL_FIELD_AT(NelFreeSpaceInfo, dw64Length, 8);

NEL_RECORD_CHECK(NelArrayCreateInfo, 16);
NEL_FIELD_AT(NelArrayCreateInfo, dw64MinMiB, 0);
NEL_FIELD_AT(NelArrayCreateInfo, dw64MaxMiB, 8);

// The nested records count here too: 4 + 8 x 8 = 68 is where szName must begin, so a change to
// NelIndexMagic breaks this block as well.
NEL_RECORD_CHECK(NelCreateParams, 120);
NEL_FIELD_AT(NelCreateParams, nMemberCount, 0);
NEL_FIELD_AT(NelCreateParams, members, 4);
NEL_FIELD_AT(NelCreateParams, szName, 68);
NEL_FIELD_AT(NelCreateParams, dwZero92, 92);
NEL_FIELD_AT(NelCreateParams, dwSizeMiBLow, 96);
NEL_FIELD_AT(NelCreateParams, dwSizeMiBHigh, 100);
NEL_FIELD_AT(NelCreateParams, dwRaid5Option, 104);
NEL_FIELD_AT(NelCreateParams, dwKeepData, 108);
NEL_FIELD_AT(NelCreateParams, dwLastArgument, 112);
NEL_FIELD_AT(NelCreateParams, byRaidType, 116);
NEL_FIELD_AT(NelCreateParams, byBlockKiB, 117);
NEL_FIELD_AT(NelCreateParams, byZero118, 118);

NEL_RECORD_CHECK(NelSmrHandle, 20);
NEL_FIELD_AT(NelSmrHandle, byCount, 0);
NEL_FIELD_AT(NelSmrHandle, byKind, 1);
NEL_FIELD_AT(NelSmrHandle, byZero2, 2);
NEL_FIELD_AT(NelSmrHandle, nIndex, 5);
NEL_FIELD_AT(NelSmrHandle, wMagic, 9);
NEL_FIELD_AT(NelSmrHandle, byZero11, 11);
NEL_FIELD_AT(NelSmrHandle, nSecond, 13);
NEL_FIELD_AT(NelSmrHandle, wSecondMagic, 17);
NEL_FIELD_AT(NelSmrHandle, byZero19, 19);

NEL_RECORD_CHECK(NelPartitionInfo, 160);
NEL_FIELD_AT(NelPartitionInfo, dwCount, 0);
NEL_FIELD_AT(NelPartitionInfo, drives, 4);

// These records are single byte arrays, so the size is all there is to check.
NEL_RECORD_CHECK(NelPdConf, 3072);
NEL_RECORD_CHECK(NelSmartData, 512);
NEL_RECORD_CHECK(NelSmartThresholds, 512);
NEL_RECORD_CHECK(NelHotplugStatus, 120);

#undef NEL_RECORD_CHECK
#undef NEL_FIELD_AT
