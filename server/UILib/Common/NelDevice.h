// Device model: the controller, its channels and device hubs as the driver
// reports them, and the scan that finds the disks behind them. The device
// manager creates these objects during a scan and deletes them; the
// controller owns its channels and a channel its hubs. Disks are the
// manager's: a port only points to its disk, and the link is kept on both
// sides, so a disk that goes leaves no pointer on its port and a port that
// goes leaves none in its disk.
#pragma once

#include "NelPhyDevice.h"
#include "NelRecords.h"
#include "NelSlotTable.h"
#include "ZemDriverProto.h"

#include <cstdint>
#include <functional>

class NelDeviceManage;
class NelCtrlChannel;
class NelDeviceHub;

enum class NelScanMode { Initial, Rescan };

// Takes a disk that the scan identified into the model: true when the model
// took it (and owns it from then on), false when it refused it (the scan then
// deletes it). Called in scan order: channel 0 master, slave, channel 1 ...,
// the ports of a hub in ascending order.
using NelDiskRegistrar = std::function<bool(NelPhyDevice*)>;

class NelSataController {
public:
    NelSataController(NelDeviceManage* manager, uint8_t ctrlIndex);
    ~NelSataController();
    NelSataController(const NelSataController&) = delete;
    NelSataController& operator=(const NelSataController&) = delete;

    // Opcode 0x01 into the reply.
    bool GetIDEControllerInfo();
    // Creates, reads and scans the channels. Always succeeds. Without a
    // registrar every disk found is refused.
    bool ScanChannels(NelScanMode mode, const NelDiskRegistrar& registrar = {});

    void FillRecord(NelControllerInfo& out) const;

    uint8_t CtrlIndex() const { return m_byCtrlIndex; }
    uint8_t PacketId() const { return m_byPacketId; }
    uint32_t Capability() const { return m_dwCapability; }
    bool RaisesEvents() const { return (m_dwCapability & zem::proto::kCapRaisesEvents) != 0; }
    bool Feature(int bit) const { return bit >= 0 && bit < 4 && m_bFeature[bit]; }
    uint8_t ChannelCountUsed() const { return m_byChannelCountUsed; }
    uint8_t ChannelsModelled() const { return m_byChannelsModelled; }
    // The channel whose id is `id`; null when there is none.
    NelCtrlChannel* ChannelById(uint32_t id) const;
    NelCtrlChannel* Channel(int index) const;

private:
    NelDeviceManage* m_pManager;
    uint8_t m_byCtrlIndex;
    uint8_t m_Reply[zem::proto::kCtrlReplySize] = {};
    uint32_t m_dwCtrlNumber = 0;
    uint8_t m_byPioMode = 0;
    uint8_t m_byMdmaMode = 0;
    uint8_t m_byUdmaMode = 0;
    uint8_t m_byChannelCount = 0;
    uint32_t m_dwCapability = 0;
    uint8_t m_byPacketId = 0;
    bool m_bFeature[4] = {};
    uint8_t m_byChannelCountUsed = 0;
    uint8_t m_byChannelsModelled = 0;
    NelSlotTable<NelCtrlChannel, zem::proto::kMaxChannels> m_pChannels;
};

class NelCtrlChannel {
public:
    static constexpr uint32_t kInvalidId = 255;
    // Record values of a port.
    static constexpr uint8_t kRecordNothing = 0;
    static constexpr uint8_t kRecordDisk = 1;
    static constexpr uint8_t kRecordHub = 17;

    NelCtrlChannel(NelDeviceManage* manager, NelSataController* controller, uint8_t channel);
    ~NelCtrlChannel();
    NelCtrlChannel(const NelCtrlChannel&) = delete;
    NelCtrlChannel& operator=(const NelCtrlChannel&) = delete;

    // Opcode 0x02; an invalid channel keeps id 255.
    bool GetChannelInformation();
    // Scans the master port, then the slave port.
    bool ScanDHHardWare(NelScanMode mode, const NelDiskRegistrar& registrar = {});

    void FillRecord(NelChannelInfo& out) const;

    NelSataController* Controller() const { return m_pController; }
    // The disk or the hub on a port (0 master, 1 slave); null when none.
    NelPhyDevice* DiskOnPort(int port) const { return port == 0 || port == 1 ? m_pDisks[port] : nullptr; }
    NelDeviceHub* HubOnPort(int port) const { return port == 0 || port == 1 ? m_pHubs[port] : nullptr; }
    // A disk that goes (called by the disk).
    void ForgetDisk(NelPhyDevice* disk);

    uint8_t ChannelNumber() const { return m_byChannel; }
    uint32_t ChannelId() const { return m_dwChannelId; }
    bool IsInvalid() const { return (m_dwFlags & zem::proto::kChanFlagInvalid) != 0; }
    bool MasterPresent() const { return m_bMasterPresent; }
    bool SlavePresent() const { return m_bSlavePresent; }
    bool MasterIsHub() const { return m_bMasterHub; }
    bool SlaveIsHub() const { return m_bSlaveHub; }
    bool HasSlavePosition() const { return (m_dwFlags & zem::proto::kChanFlagNoSlave) == 0; }

private:
    static uint8_t PortValue(bool present, bool hub) { return present ? (hub ? kRecordHub : kRecordDisk) : kRecordNothing; }

    void ClearPorts();

    NelDeviceManage* m_pManager;
    NelSataController* m_pController;
    uint8_t m_byCtrlIndex;
    uint8_t m_byPacketId;
    uint8_t m_byChannel;
    uint32_t m_dwChannelId;
    NelPhyDevice* m_pDisks[2] = {};
    NelSlotTable<NelDeviceHub, 2> m_pHubs;
    uint8_t m_Reply[zem::proto::kChanReplySize] = {};
    uint32_t m_dwIoBase = 0;
    uint32_t m_dwControlBase = 0;
    uint32_t m_dwBusMasterBase = 0;
    uint8_t m_byCableType = 0;
    uint8_t m_byMaster = 0;
    uint8_t m_bySlave = 0;
    uint32_t m_dwFlags = 0;
    bool m_bMasterPresent = false;
    bool m_bSlavePresent = false;
    bool m_bMasterHub = false;
    bool m_bSlaveHub = false;
};

// A port multiplier on a channel port, with up to four ports of its own.
class NelDeviceHub {
public:
    NelDeviceHub(NelDeviceManage* manager, NelCtrlChannel* channel, uint8_t ctrlIndex, uint8_t packetId,
                 uint8_t channelNumber, uint8_t hubNumber);
    ~NelDeviceHub();
    NelDeviceHub(const NelDeviceHub&) = delete;
    NelDeviceHub& operator=(const NelDeviceHub&) = delete;

    // Opcode 0x03 with the channel number and the hub number.
    bool GetHubInformation();
    // Takes a hub reply as the driver gave it (the scan, and tests).
    void SetReply(const uint8_t reply[zem::proto::kHubReplySize]);
    // Creates, identifies and registers a disk on each port the mask names,
    // in ascending order, for as many ports as the device count says. Mask
    // bits above port 3 are outside what the hub holds and are skipped.
    bool ScanPorts(NelScanMode mode, const NelDiskRegistrar& registrar = {});

    void FillRecord(NelDeviceHubInfo& out) const;

    NelCtrlChannel* Channel() const { return m_pChannel; }
    uint8_t ChannelNumber() const { return m_byChannel; }
    uint8_t HubNumber() const { return m_byHubNumber; }
    uint8_t HubType() const { return m_Reply[zem::proto::kHubType]; }
    uint32_t PortMask() const { return zem::proto::getU32(m_Reply + zem::proto::kHubPortMask); }
    int16_t DeviceCount() const { return zem::proto::getI16(m_Reply + zem::proto::kHubDeviceCount); }
    NelPhyDevice* DiskOnPort(int port) const { return port >= 0 && port < zem::proto::kHubPorts ? m_pDisks[port] : nullptr; }
    // A disk that goes (called by the disk).
    void ForgetDisk(NelPhyDevice* disk);
    // The channel goes first (called by the channel).
    void ForgetChannel() { m_pChannel = nullptr; }

private:
    NelDeviceManage* m_pManager;
    NelCtrlChannel* m_pChannel;
    uint8_t m_byCtrlIndex;
    uint8_t m_byPacketId;
    uint8_t m_byChannel;
    uint8_t m_byHubNumber;
    uint8_t m_Reply[zem::proto::kHubReplySize] = {};
    NelPhyDevice* m_pDisks[zem::proto::kHubPorts] = {};
};
