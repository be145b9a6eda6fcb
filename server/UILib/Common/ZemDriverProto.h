// Command packets of the controller's RAID driver and the layouts of the
// driver replies that the library reads.
//
// This header is shared by the library and by the controller simulator, so
// it holds only constants, offsets and byte helpers: no library internals.
// Every multi-byte value in a packet is little-endian; read and write them
// with the helpers below, never by casting a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zem::proto {

// ---------------------------------------------------------------------------
// Build constants
// ---------------------------------------------------------------------------

// The maker's PCI vendor id, written into every packet.
inline constexpr uint16_t kVendorId = 0x1B4F;
// The maker's company name. A controller is recognised when the vendor text
// of its controller reply equals this, ignoring case.
inline constexpr char kMakerName[] = "Zem Technology";

// ---------------------------------------------------------------------------
// Device-control codes
// ---------------------------------------------------------------------------

// The generic miniport pass-through code, tried first.
inline constexpr uint32_t kIoctlScsiMiniport = 0x4D008;
// The driver's own code, used when the generic one is refused. It is also
// the control code inside every packet, whichever code carries the packet.
inline constexpr uint32_t kIoctlZemDriver = 0x4FC00;

// ---------------------------------------------------------------------------
// Command packet
// ---------------------------------------------------------------------------
//
//  0 u32 header length (28)       4 char[8] signature "SCSIDISK"
// 12 u32 time-out (15 s)         16 u32 control code (0x4FC00)
// 20 u32 return code (0)         24 u32 length = packet size - 28
// 28 u16 vendor id               30 u8  opcode
// 31 u8  target                  32 u32 payload length
// 36 ... payload (in and out), then one trailing zero byte.

inline constexpr size_t kOffHeaderLength = 0;
inline constexpr size_t kOffSignature = 4;
inline constexpr size_t kOffTimeout = 12;
inline constexpr size_t kOffControlCode = 16;
inline constexpr size_t kOffReturnCode = 20;
inline constexpr size_t kOffLength = 24;
inline constexpr size_t kOffVendorId = 28;
inline constexpr size_t kOffOpcode = 30;
inline constexpr size_t kOffTarget = 31;
inline constexpr size_t kOffPayloadLength = 32;
inline constexpr size_t kOffPayload = 36;

inline constexpr uint32_t kHeaderLength = 28;  // the SRB_IO_CONTROL part
inline constexpr char kSignature[8] = {'S', 'C', 'S', 'I', 'D', 'I', 'S', 'K'};
inline constexpr uint32_t kTimeoutSeconds = 15;
inline constexpr size_t kPacketOverhead = kOffPayload + 1;  // header + trailing zero

// Packet size for a payload of the given length.
constexpr size_t packetSize(uint32_t payloadLength) { return kPacketOverhead + payloadLength; }

// Target byte: 0 for the synchronisation and migration step opcodes, else 0xFF.
inline constexpr uint8_t kTargetAll = 0xFF;

// ---------------------------------------------------------------------------
// Opcodes
// ---------------------------------------------------------------------------

enum Opcode : uint8_t {
    kOpControllerInfo = 0x01,
    kOpChannelInfo = 0x02,
    kOpHubInfo = 0x03,
    kOpIdentify = 0x04,
    kOpReadSectors = 0x06,
    kOpWriteSectors = 0x07,
    kOpSyncStep = 0x09,
    kOpReadMetadata = 0x0C,
    kOpMarkSynchronised = 0x0E,
    kOpConfigChanged = 0x0F,
    kOpWriteMetadata = 0x11,
    kOpPairRegions = 0x12,
    kOpVolumeLocation = 0x13,
    kOpMigrationStep = 0x15,
    kOpMigrationCheckpoint = 0x16,
    kOpReplaceStep = 0x17,
    kOpSyncCheckpoint = 0x28,
    kOpBatch = 0x50,
    kOpCopySectors = 0x51,
    kOpFinishMigration = 0x52,
    kOpSmart = 0x53,
    kOpHotplugStatus = 0x70,
};

constexpr uint8_t targetFor(uint8_t opcode) {
    return (opcode == kOpSyncStep || opcode == kOpMigrationStep ||
            opcode == kOpMigrationCheckpoint || opcode == kOpSyncCheckpoint)
               ? 0
               : kTargetAll;
}

// ---------------------------------------------------------------------------
// Payload lengths
// ---------------------------------------------------------------------------

inline constexpr uint32_t kSectorSize = 512;
inline constexpr uint32_t kMetadataImageSize = 3072;  // six sectors
inline constexpr uint32_t kMetadataSectors = 6;
inline constexpr uint32_t kMetadataRecordSize = 3084;

inline constexpr uint32_t kLenControllerInfo = 84;
inline constexpr uint32_t kLenChannelInfo = 30;
inline constexpr uint32_t kLenHubInfo = 60;
inline constexpr uint32_t kLenIdentify = 230;
inline constexpr uint32_t kLenSyncStep = 42;
inline constexpr uint32_t kLenReadMetadata = kMetadataImageSize + 7;
inline constexpr uint32_t kLenMarkSynchronised = 6;
inline constexpr uint32_t kLenConfigChanged = 2;
inline constexpr uint32_t kLenPairRegions = 12;
inline constexpr uint32_t kLenVolumeLocation = 60;
inline constexpr uint32_t kLenMigrationStep = 20;
inline constexpr uint32_t kLenMigrationCheckpoint = 12;
inline constexpr uint32_t kLenReplaceStep = 26;
inline constexpr uint32_t kLenSyncCheckpoint = 12;
inline constexpr uint32_t kLenCopySectors = 34;
inline constexpr uint32_t kLenFinishMigration = 26;
inline constexpr uint32_t kLenHotplugStatus = 120;

constexpr uint32_t lenSectorTransfer(uint32_t count) { return 25 + kSectorSize * count; }
constexpr uint32_t lenWriteMetadata(uint32_t records) { return kMetadataRecordSize * records + 3; }
constexpr uint32_t lenBatch(uint32_t entriesTotal) { return entriesTotal + 9; }
constexpr uint32_t lenSmart(uint32_t dataLength) { return dataLength + 9; }

// The fixed payload length of an opcode; 0 for the opcodes whose length
// depends on the request (0x06, 0x07, 0x11, 0x50, 0x53).
constexpr uint32_t fixedPayloadLength(uint8_t opcode) {
    switch (opcode) {
    case kOpControllerInfo: return kLenControllerInfo;
    case kOpChannelInfo: return kLenChannelInfo;
    case kOpHubInfo: return kLenHubInfo;
    case kOpIdentify: return kLenIdentify;
    case kOpSyncStep: return kLenSyncStep;
    case kOpReadMetadata: return kLenReadMetadata;
    case kOpMarkSynchronised: return kLenMarkSynchronised;
    case kOpConfigChanged: return kLenConfigChanged;
    case kOpPairRegions: return kLenPairRegions;
    case kOpVolumeLocation: return kLenVolumeLocation;
    case kOpMigrationStep: return kLenMigrationStep;
    case kOpMigrationCheckpoint: return kLenMigrationCheckpoint;
    case kOpReplaceStep: return kLenReplaceStep;
    case kOpSyncCheckpoint: return kLenSyncCheckpoint;
    case kOpCopySectors: return kLenCopySectors;
    case kOpFinishMigration: return kLenFinishMigration;
    case kOpHotplugStatus: return kLenHotplugStatus;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Request payloads (offsets from the payload start)
// ---------------------------------------------------------------------------

// 0x02 channel information: +0 u8 channel; reply at +2.
inline constexpr size_t kChanReqChannel = 0;
inline constexpr size_t kChanReplyAt = 2;
// 0x03 hub information: +0 u8 channel, +1 u8 hub (0 master, 1 slave); reply at +2.
inline constexpr size_t kHubReqChannel = 0;
inline constexpr size_t kHubReqHub = 1;
inline constexpr size_t kHubReplyAt = 2;
// 0x04 identify: +0 u8 channel, +1 u8 hub or channel port, +2 u8 port on the
// hub; reply at +4 (224 bytes), then a u16 at +228.
inline constexpr size_t kIdReqChannel = 0;
inline constexpr size_t kIdReqPort = 1;
inline constexpr size_t kIdReqHubPort = 2;
inline constexpr size_t kIdReplyAt = 4;
inline constexpr size_t kIdTrailerAt = 228;
// 0x06 / 0x07 sector transfer.
inline constexpr size_t kXferPacketId = 0;
inline constexpr size_t kXferDiskId = 2;
inline constexpr size_t kXferFirstSector = 8;
inline constexpr size_t kXferCount = 16;
inline constexpr size_t kXferDataAt = 24;
// 0x0C metadata read.
inline constexpr size_t kMetaReadPacketId = 0;
inline constexpr size_t kMetaReadDiskId = 2;
inline constexpr size_t kMetaReadSectors = 5;  // u8 6
inline constexpr size_t kMetaReadImageAt = 6;
// 0x11 metadata write: +0 u8 record count, records from +2.
inline constexpr size_t kMetaWriteCount = 0;
inline constexpr size_t kMetaWriteRecordsAt = 2;
// Metadata record (3084 bytes).
inline constexpr size_t kRecSize = 0;       // u32 3084
inline constexpr size_t kRecPacketId = 4;   // u8
inline constexpr size_t kRecDiskId = 6;     // u16
inline constexpr size_t kRecSectors = 9;    // u8 6
inline constexpr size_t kRecImageAt = 10;   // 3072 bytes, then u16 0
// 0x13 where a volume lies: request fields, only when the packet is carried
// by the generic miniport code (the disk is then named by its serial).
inline constexpr size_t kVolReqBySerial = 27;  // u8 1
inline constexpr size_t kVolReqSerial = 28;    // char[32]
inline constexpr size_t kVolReqSerialLength = 32;
// 0x50 batch.
inline constexpr size_t kBatchOne = 0;         // u8 1
inline constexpr size_t kBatchOneAgain = 1;    // u8 1
inline constexpr size_t kBatchCount = 2;       // u8 number of entries
inline constexpr size_t kBatchTotal = 4;       // u32 total length of the entries
inline constexpr size_t kBatchEntriesAt = 8;
inline constexpr size_t kMaxBatchEntries = 255;
// Batch entry: u32 size (= packet size + 8), u8 sequence, u8 last flag,
// u8 sequence again, u8 controller index, then the whole command packet.
inline constexpr size_t kEntrySize = 0;
inline constexpr size_t kEntrySeq = 4;
inline constexpr size_t kEntryLast = 5;
inline constexpr size_t kEntrySeqAgain = 6;
inline constexpr size_t kEntryController = 7;
inline constexpr size_t kEntryPacketAt = 8;
inline constexpr size_t kEntryOverhead = 8;
// 0x53 SMART.
inline constexpr size_t kSmartPacketId = 0;
inline constexpr size_t kSmartDiskId = 2;
inline constexpr size_t kSmartFeature = 4;
inline constexpr size_t kSmartDataLength = 6;
inline constexpr size_t kSmartDataAt = 8;

// ---------------------------------------------------------------------------
// Controller reply (opcode 0x01, 84 bytes, at payload +0)
// ---------------------------------------------------------------------------
inline constexpr size_t kCtrlReplySize = 84;
inline constexpr size_t kCtrlNumber = 0;        // u32
inline constexpr size_t kCtrlChipName = 4;      // char[32]
inline constexpr size_t kCtrlVendorName = 36;   // char[32]
inline constexpr size_t kCtrlTextLength = 32;
inline constexpr size_t kCtrlPioMode = 68;      // u8
inline constexpr size_t kCtrlMdmaMode = 69;     // u8
inline constexpr size_t kCtrlUdmaMode = 70;     // u8
inline constexpr size_t kCtrlChannelCount = 71; // u8
inline constexpr size_t kCtrlCapability = 72;   // u32
inline constexpr size_t kCtrlPacketId = 76;     // u8; 77..83 reserved, 0
// Capability flags: bits 0 to 3 are four features the library keeps as
// booleans; bit 4 means the driver raises events.
inline constexpr uint32_t kCapBit0 = 1u << 0;
inline constexpr uint32_t kCapBit1 = 1u << 1;
inline constexpr uint32_t kCapBit2 = 1u << 2;
inline constexpr uint32_t kCapBit3 = 1u << 3;
inline constexpr uint32_t kCapRaisesEvents = 1u << 4;
inline constexpr uint8_t kMaxChannels = 2;

// ---------------------------------------------------------------------------
// Channel reply (opcode 0x02, 28 bytes, at payload +2)
// ---------------------------------------------------------------------------
inline constexpr size_t kChanReplySize = 28;
inline constexpr size_t kChanIoBase = 0;        // u32
inline constexpr size_t kChanControlBase = 4;   // u32
inline constexpr size_t kChanBusMasterBase = 8; // u32
inline constexpr size_t kChanCableType = 12;    // u8
inline constexpr size_t kChanMaster = 13;       // u8
inline constexpr size_t kChanSlave = 14;        // u8; 15 reserved
inline constexpr size_t kChanFlags = 16;        // u32; 20..27 reserved
// Port byte: low nibble 1 = a device is present, high nibble 1 = a hub.
inline constexpr uint8_t kPortPresent = 0x01;
inline constexpr uint8_t kPortHub = 0x10;
// Channel flags: bit 0 set = the channel has no slave position (a one-port
// channel; its channel record then shows 0 in the slave-position field);
// bit 2 = the channel is invalid.
inline constexpr uint32_t kChanFlagNoSlave = 1u << 0;
inline constexpr uint32_t kChanFlagInvalid = 1u << 2;

// ---------------------------------------------------------------------------
// Hub reply (opcode 0x03, 57 bytes, at payload +2)
// ---------------------------------------------------------------------------
inline constexpr size_t kHubReplySize = 57;
inline constexpr size_t kHubText = 0;           // char[32]
inline constexpr size_t kHubTextLength = 32;
inline constexpr size_t kHubType = 32;          // u8; 33..35 reserved
inline constexpr size_t kHubPortMask = 36;      // u32, bit i = port i holds a device
inline constexpr size_t kHubDeviceCount = 40;   // i16
inline constexpr size_t kHubDeviceId = 42;      // u32
inline constexpr size_t kHubRevision = 46;      // u32
inline constexpr size_t kHubMaxDevices = 50;    // u8; 51..56 reserved
inline constexpr uint8_t kHubPorts = 4;

// ---------------------------------------------------------------------------
// Identify reply (opcode 0x04, 224 bytes, at payload +4)
// ---------------------------------------------------------------------------
inline constexpr size_t kIdReplySize = 224;
// 0..7 reserved (driver's).
inline constexpr size_t kIdSerial = 8;          // char[32]
inline constexpr size_t kIdSerialLength = 32;
inline constexpr size_t kIdFirmware = 40;       // char[16]
inline constexpr size_t kIdFirmwareLength = 16;
inline constexpr size_t kIdModel = 56;          // char[64]
inline constexpr size_t kIdModelLength = 64;
inline constexpr size_t kIdCylinders = 120;     // u32
inline constexpr size_t kIdHeads = 124;         // u32
inline constexpr size_t kIdSectorsPerTrack = 128; // u32
inline constexpr size_t kIdCapacity = 132;      // u64, sectors
inline constexpr size_t kIdStatus = 140;        // u16
inline constexpr size_t kIdModes = 142;         // u8[4]
inline constexpr size_t kIdSecondText = 146;    // char[64]
inline constexpr size_t kIdSecondTextLength = 64;
inline constexpr size_t kIdNotRaidDisk = 210;   // u8, 1 = not a RAID-capable disk; 211..213 reserved
inline constexpr size_t kIdDriverId = 214;      // u16, never 0
inline constexpr size_t kIdDriverByte216 = 216; // u8
inline constexpr size_t kIdDriverByte217 = 217; // u8; 218..223 reserved
// The parts of the three texts that make the disk id of the metadata.
inline constexpr size_t kIdSerialIdBytes = 20;
inline constexpr size_t kIdFirmwareIdBytes = 8;
inline constexpr size_t kIdModelIdBytes = 40;

// ---------------------------------------------------------------------------
// System-volume record (opcode 0x13, 60 bytes, at payload +0)
// ---------------------------------------------------------------------------
inline constexpr size_t kVolRecordSize = 60;
inline constexpr size_t kVolValid = 0;          // u8, 1 = valid
inline constexpr size_t kVolKind = 1;           // u8
inline constexpr size_t kVolDiskIds = 2;        // u16[8]
inline constexpr size_t kVolEntries = 18;       // u8[8]
inline constexpr size_t kVolPacketId = 26;      // u8; 27..59 the driver's (0)
inline constexpr size_t kVolSlots = 8;
// Kind: 0 not on this controller, 1 on an array, anything else a single disk.
inline constexpr uint8_t kVolKindElsewhere = 0;
inline constexpr uint8_t kVolKindArray = 1;
inline constexpr uint8_t kVolKindDisk = 2;      // what the simulator reports for a disk
inline constexpr uint8_t kEntryWholeDisk = 255;

// ---------------------------------------------------------------------------
// Hot-plug status record (opcode 0x70, 120 bytes, at payload +0)
// ---------------------------------------------------------------------------
// The library copies it unchanged; this is the simulator's layout.
inline constexpr size_t kHotRecordSize = 120;
inline constexpr size_t kHotLength = 0;         // u32 120
inline constexpr size_t kHotGeneration = 4;     // u32, grows with every plug, pull or failure
inline constexpr size_t kHotDeviceCount = 8;    // u8, devices present; 9..11 reserved
inline constexpr size_t kHotDriverIds = 12;     // u16[16], by position, 0 = empty
inline constexpr size_t kHotStates = 44;        // u8[16], by position; 60..119 reserved
inline constexpr size_t kHotPositions = 16;
// Position = channel x 8 + port on the hub + 4 x side (0 master, 1 slave).
inline constexpr uint8_t kHotEmpty = 0;
inline constexpr uint8_t kHotDisk = 1;
inline constexpr uint8_t kHotFailed = 2;

// ---------------------------------------------------------------------------
// Little-endian helpers
// ---------------------------------------------------------------------------

inline uint8_t getU8(const uint8_t* p) { return p[0]; }
inline uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t getU64(const uint8_t* p) {
    return static_cast<uint64_t>(getU32(p)) | (static_cast<uint64_t>(getU32(p + 4)) << 32);
}
inline int16_t getI16(const uint8_t* p) { return static_cast<int16_t>(getU16(p)); }
inline int32_t getI32(const uint8_t* p) { return static_cast<int32_t>(getU32(p)); }

inline void putU8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putI16(uint8_t* p, int16_t v) { putU16(p, static_cast<uint16_t>(v)); }
inline void putI32(uint8_t* p, int32_t v) { putU32(p, static_cast<uint32_t>(v)); }

// Copies a text into a fixed field, zero-filled; never more than the field.
inline void putText(uint8_t* p, size_t field, const char* text) {
    std::memset(p, 0, field);
    if (!text) return;
    size_t n = std::strlen(text);
    std::memcpy(p, text, n < field ? n : field);
}

// Writes a packet header into buf (which must hold packetSize(payloadLength)
// bytes and is zeroed first).
inline void putPacketHeader(uint8_t* buf, uint8_t opcode, uint32_t payloadLength) {
    const size_t total = packetSize(payloadLength);
    std::memset(buf, 0, total);
    putU32(buf + kOffHeaderLength, kHeaderLength);
    std::memcpy(buf + kOffSignature, kSignature, sizeof kSignature);
    putU32(buf + kOffTimeout, kTimeoutSeconds);
    putU32(buf + kOffControlCode, kIoctlZemDriver);
    putU32(buf + kOffReturnCode, 0);
    putU32(buf + kOffLength, static_cast<uint32_t>(total - kHeaderLength));
    putU16(buf + kOffVendorId, kVendorId);
    putU8(buf + kOffOpcode, opcode);
    putU8(buf + kOffTarget, targetFor(opcode));
    putU32(buf + kOffPayloadLength, payloadLength);
}

}  // namespace zem::proto
