// Device model: the controller and its channels as the driver reports them.
// The device manager creates these objects during a scan, owns them and
// deletes them.
#pragma once

#include "NelRecords.h"
#include "ZemDriverProto.h"

#include <cstdint>

class NelDeviceManage;
class NelCtrlChannel;

enum class NelScanMode { Initial, Rescan };

class NelSataController {
public:
    NelSataController(NelDeviceManage* manager, uint8_t ctrlIndex);
    ~NelSataController();
    NelSataController(const NelSataController&) = delete;
    NelSataController& operator=(const NelSataController&) = delete;

    // Opcode 0x01 into the reply.
    bool GetIDEControllerInfo();
    // Creates, reads and scans the channels. Always succeeds.
    bool ScanChannels(NelScanMode mode);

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
    NelCtrlChannel* m_pChannels[zem::proto::kMaxChannels] = {};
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
    bool ScanDHHardWare(NelScanMode mode);

    void FillRecord(NelChannelInfo& out) const;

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

    NelDeviceManage* m_pManager;
    NelSataController* m_pController;
    uint8_t m_byCtrlIndex;
    uint8_t m_byChannel;
    uint32_t m_dwChannelId;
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
