// Driver command layer: the only code of the library that talks to the
// controller's driver. It finds the controllers, probes the device-control
// code, builds one command packet per opcode, sends it and copies the reply
// out; it queues packets into batches and answers the system-volume tests.
#pragma once

#include "ZemDriverProto.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zem::plat {
class DeviceHandle;
}

struct NelPtrNode;
class NelDeviceManage;

inline constexpr int kNelMaxControllers = 8;
inline constexpr size_t kNelMaxDevicePath = 512;
inline constexpr int kNelDriverFailureDelayMs = 1000;

// What the layer needs from the machine. The default forwards to the
// platform layer; tests put a fake in its place.
class NelDriverPlatform {
public:
    virtual ~NelDriverPlatform() = default;
    virtual std::vector<std::string> EnumerateControllers() = 0;
    virtual std::unique_ptr<zem::plat::DeviceHandle> OpenDevice(const std::string& path) = 0;
    // Why the calling thread's last OpenDevice gave null.
    virtual std::string LastOpenError() { return "the device cannot be opened"; }
    virtual std::unique_ptr<zem::plat::DeviceHandle> OpenVolume(const std::string& name) = 0;
    virtual std::string SystemDrive() = 0;
    virtual std::string DiskSerialOfDrive(const std::string& drive) = 0;
    virtual std::vector<std::string> LogicalDrives() = 0;
    virtual std::vector<std::string> DiskDeviceNames() = 0;
};

// Replaces the platform (null restores the default) and resets the
// controller table and the kept code. For tests.
void NelDriverSetPlatform(NelDriverPlatform* platform);
// Wait after a failed configuration command (default 1000 ms). For tests.
void NelDriverSetFailureDelay(int milliseconds);
// Why the calling thread's last driver command failed (kept with the device
// handle until it closed, then here; also traced with the opcode); empty
// after a command that succeeded. The callers still map a failure to
// their result codes.
std::string NelDriverLastError();

// ---------------------------------------------------------------------------
// Controller table
// ---------------------------------------------------------------------------

// Number of recognised controllers.
uint8_t NelDriverControllerCount();
// Device-control code in use: 0 until probed.
uint32_t NelDriverIoctlCode();
// Device path of a recognised controller; empty when out of range.
std::string NelDriverDevicePath(int ctrl);

// Fills the controller table: every controller whose vendor text equals the
// maker's name (ignoring case) is recognised. Returns 1. A rescan calls it
// again while no controller is known.
int NelEnumControllers();
// Discovery followed by the system-volume refresh (called by qx_init).
bool NelDriverLowLevelInit();
// Opens a controller and sends opcode 0x01, probing the control code the
// first time. True on success, with the 84-byte reply in `reply`.
bool NelDriverOpen(int ctrl, uint8_t reply[zem::proto::kCtrlReplySize]);

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

// One zeroed command packet with its header set.
class NelDriverPacket {
public:
    NelDriverPacket(uint8_t opcode, uint32_t payloadLength);
    uint8_t* data() { return m_buf.data(); }
    const uint8_t* data() const { return m_buf.data(); }
    uint32_t size() const { return static_cast<uint32_t>(m_buf.size()); }
    uint8_t* payload() { return m_buf.data() + zem::proto::kOffPayload; }
    const uint8_t* payload() const { return m_buf.data() + zem::proto::kOffPayload; }
    uint32_t payloadLength() const { return size() - static_cast<uint32_t>(zem::proto::kPacketOverhead); }
    uint8_t opcode() const { return m_buf[zem::proto::kOffOpcode]; }

private:
    std::vector<uint8_t> m_buf;
};

// Sends a packet to a controller with the kept code; on success the reply
// replaces the packet's bytes. The configuration opcodes wait after a failure
// before they report it.
bool NelDriverSend(int ctrl, NelDriverPacket& packet);

// A reference to a region of a disk inside a packet.
struct NelRegionRef {
    uint8_t byPacketId;
    uint16_t wDiskId;
    uint8_t byEntry;  // 255: the whole disk
};

class NelUCmdPacket;

bool NelGetControllerInfo(int ctrl, uint8_t out[zem::proto::kCtrlReplySize]);
bool NelGetChannelInfo(int ctrl, uint8_t channel, uint8_t out[zem::proto::kChanReplySize]);
bool NelGetHubInfo(int ctrl, uint8_t channel, uint8_t hub, uint8_t out[zem::proto::kHubReplySize]);
bool NelIdentifyDevice(int ctrl, uint8_t channel, uint8_t port, uint8_t hubPort,
                       uint8_t out[zem::proto::kIdReplySize], uint16_t* trailer);
bool NelReadSectors(int ctrl, uint8_t packetId, uint16_t diskId, uint64_t first, uint32_t count,
                    uint8_t* out);
bool NelWriteSectors(int ctrl, uint8_t packetId, uint16_t diskId, uint64_t first, uint32_t count,
                     const uint8_t* data);
bool NelSyncStep(int ctrl, const NelRegionRef* regions, uint8_t count, uint64_t first, uint64_t sectors);
bool NelReadMetadata(int ctrl, uint8_t packetId, uint16_t diskId,
                     uint8_t out[zem::proto::kMetadataImageSize]);
bool NelMarkSynchronised(int ctrl, uint8_t packetId, uint16_t diskId, uint8_t entry);
// The builders below append to `batch` when it is open instead of sending.
bool NelNotifyConfigChanged(int ctrl, NelUCmdPacket* batch);
// `records` holds `count` metadata records of 3084 bytes each.
bool NelWriteMetadata(int ctrl, const uint8_t* records, uint8_t count, NelUCmdPacket* batch);
bool NelPairRegions(int ctrl, const NelRegionRef& source, const NelRegionRef& target, NelUCmdPacket* batch);
bool NelCopySectors(int ctrl, uint32_t sourceAddress, uint64_t sourceSector, uint32_t targetAddress,
                    uint64_t targetSector, NelUCmdPacket* batch);
bool NelMigrationStep(int ctrl, const NelRegionRef& region, uint64_t first, uint64_t count);
bool NelMigrationCheckpoint(int ctrl, const NelRegionRef& region, uint64_t position);
bool NelSyncCheckpoint(int ctrl, const NelRegionRef& region, uint64_t position);
bool NelReplaceStep(int ctrl, const NelRegionRef& source, const NelRegionRef& target, uint64_t offset,
                    uint16_t count);
bool NelFinishMigration(int ctrl, uint32_t address, uint64_t sector, uint64_t totalLength);
// `data` holds dataLength bytes, in and out.
bool NelSmartCommand(int ctrl, uint8_t packetId, uint16_t diskId, uint8_t feature, uint8_t* data,
                     uint16_t dataLength);
bool NelGetHotplugStatus(int ctrl, uint8_t out[zem::proto::kHotRecordSize]);

// Disk address word of opcodes 0x51 and 0x52.
constexpr uint32_t NelDiskAddress(uint8_t packetId, uint16_t diskId, uint8_t entry = 0)
{
    return packetId | (static_cast<uint32_t>(entry) << 8) | (static_cast<uint32_t>(diskId) << 16);
}

// ---------------------------------------------------------------------------
// Batch
// ---------------------------------------------------------------------------

class NelUCmdPacket {
public:
    explicit NelUCmdPacket(NelDeviceManage* owner);
    ~NelUCmdPacket();
    NelUCmdPacket(const NelUCmdPacket&) = delete;
    NelUCmdPacket& operator=(const NelUCmdPacket&) = delete;

    // Marks the batch open and empty.
    void Open();
    bool IsOpen() const { return m_bOpen; }
    // Copies a packet into a new entry for the given controller.
    bool Append(int ctrl, const uint8_t* packet, uint32_t size);
    // Sends the entries, one opcode-0x50 packet per controller that has
    // entries, each numbered 0..n-1 with the last flag on its final entry.
    // An empty batch sends nothing and succeeds; the batch is closed after.
    bool CloseAndSend();
    size_t EntryCount() const;

private:
    void FreeEntries();

    NelDeviceManage* m_pOwner;
    bool m_bOpen = false;
    uint8_t m_bySeq = 0;
    NelPtrNode* m_pControllers = nullptr;  // data: controller index + 1
    NelPtrNode* m_pEntries = nullptr;      // data: entry heap blocks
};

// ---------------------------------------------------------------------------
// System volume and disk helpers
// ---------------------------------------------------------------------------

// Asks where the volume that holds the running system lies and keeps the
// record. The previous record stays when no answer comes.
void NelRefreshSystemVolume();
// Copy of the kept 60-byte record (zero while no answer was received).
void NelGetSystemVolume(uint8_t out[zem::proto::kVolRecordSize]);
// For tests.
void NelSetSystemVolume(const uint8_t record[zem::proto::kVolRecordSize]);
// Where the named volume or disk ("\\.\C:") lies, asked with the driver's
// own code. False without an answer; drive A: is never asked.
bool NelQueryVolumeRecord(const std::string& name, uint8_t out[zem::proto::kVolRecordSize]);

// 2 when the record says the volume lies on this disk, else 0.
int NelDiskHoldsSystem(const uint8_t record[zem::proto::kVolRecordSize], uint8_t packetId, uint16_t diskId);
// 2 when the record says the volume lies on this virtual device, else 0.
int NelVdHoldsSystem(const uint8_t record[zem::proto::kVolRecordSize], uint8_t packetId, uint16_t diskId,
                     uint8_t entry);
// The same tests against the kept record.
int NelDiskHoldsSystem(uint8_t packetId, uint16_t diskId);
int NelVdHoldsSystem(uint8_t packetId, uint16_t diskId, uint8_t entry);

// Disk device names beginning "IDE#Disk" or "SCSI#Disk" (ignoring case),
// each shorter than 128 characters.
std::vector<std::string> NelGetDiskDeviceNames();
// Drive letters of the logical drives.
std::vector<char> NelGetLogicalDrives();
