/*
 * Reads the controller, its channels and its hubs from the driver, and walks their ports to find
 * disks. GetIDEControllerInfo must run before ScanChannels, because it sets the number of channels
 * to visit and the packet id that channels copy when they are built. Each channel is read first
 * and scanned after, and a hub goes through the same two steps. A disk found on a port is
 * identified and then offered to the registrar; the port keeps just a link to it. The replies stay
 * stored, so the record functions can fill their output without asking the driver again.
 */
#include "NelDevice.h"

#include "NelDriver.h"
#include "NelUiLog.h"

#include <cstring>
#include <memory>

using namespace zem::proto;

NelSataController::NelSataController(NelDeviceManage* manager, uint8_t ctrlIndex)
    : m_pManager(manager), m_byCtrlIndex(ctrlIndex)
{
}

NelSataController::~NelSataController()
{
    m_pChannels.clear();
}

bool NelSataController::GetIDEControllerInfo()
{
    uint8_t reply[kCtrlReplySize];
    if (!NelGetControllerInfo(m_byCtrlIndex, reply)) {
        NelUiLog(2, "GetIDEControllerInfo Error\n");
        return false;
    }
    // Reached after a good read only, so a failed query leaves the previous reply and the values
    // derived from it as they were.
    std::memcpy(m_Reply, reply, sizeof m_Reply);
    m_dwCtrlNumber = getU32(m_Reply + kCtrlNumber);
    m_byPioMode = m_Reply[kCtrlPioMode];
    m_byMdmaMode = m_Reply[kCtrlMdmaMode];
    m_byUdmaMode = m_Reply[kCtrlUdmaMode];
    m_byChannelCount = m_Reply[kCtrlChannelCount];
    m_dwCapability = getU32(m_Reply + kCtrlCapability);
    m_byPacketId = m_Reply[kCtrlPacketId];
    for (int bit = 0; bit < 4; ++bit)
        m_bFeature[bit] = (m_dwCapability >> bit) & 1u;
    // Cuts the driver's count to the size of the channel table, which ScanChannels indexes by
    // channel number.
    m_byChannelCountUsed = m_byChannelCount < kMaxChannels ? m_byChannelCount : kMaxChannels;
    return true;
}

bool NelSataController::ScanChannels(NelScanMode mode, const NelDiskRegistrar& registrar)
{
    // Destroys the channels of an earlier scan, which unlinks their disks, before new ones are
    // built.
    m_pChannels.clear();
    m_byChannelsModelled = 0;
    for (uint8_t number = 0; number < m_byChannelCountUsed; ++number) {
        auto owned = std::make_unique<NelCtrlChannel>(m_pManager, this, number);
        NelCtrlChannel* channel = owned.get();
        // A channel that cannot be read is left out; the scan goes on.
        if (!channel->GetChannelInformation())
            continue;
        // The slot is the channel number, so an unreadable channel leaves a gap: with four
        // channels and number 1 unreadable, slots 0, 2 and 3 are filled and the count is 3. A
        // channel whose port scan fails stays in the table.
        m_pChannels.put(number, std::move(owned));
        ++m_byChannelsModelled;
        if (!channel->ScanDHHardWare(mode, registrar))
            NelUiLog(2, "Scan channel hardware failed\n");
    }
    return true;
}

NelCtrlChannel* NelSataController::ChannelById(uint32_t id) const
{
    // Compares ids, not slots. Invalid channels share the id 255, so asking for 255 gives the
    // first of them.
    for (NelCtrlChannel* ch : m_pChannels)
        if (ch && ch->ChannelId() == id)
            return ch;
    return nullptr;
}

NelCtrlChannel* NelSataController::Channel(int index) const
{
    return (index >= 0 && index < kMaxChannels) ? m_pChannels[index] : nullptr;
}

void NelSataController::FillRecord(NelControllerInfo& out) const
{
    std::memset(&out, 0, sizeof out);
    out.dwCtrlNumber = m_dwCtrlNumber;
    std::memcpy(out.szChipName, m_Reply + kCtrlChipName, sizeof out.szChipName);
    std::memcpy(out.szVendorName, m_Reply + kCtrlVendorName, sizeof out.szVendorName);
    out.byPioMode = m_byPioMode;
    out.byMdmaMode = m_byMdmaMode;
    out.byUdmaMode = m_byUdmaMode;
    // Reports the channels that could be read, which can be fewer than the driver's own count.
    out.byChannelCount = m_byChannelsModelled;
    out.dwOne = 1;
    out.dwCapBit1 = (m_dwCapability & kCapBit1) ? 1 : 0;
    out.dwCapBit2 = (m_dwCapability & kCapBit2) ? 1 : 0;
    out.dwCtrlIndex = m_byCtrlIndex;
}

// ---------------------------------------------------------------------------

NelCtrlChannel::NelCtrlChannel(NelDeviceManage* manager, NelSataController* controller, uint8_t channel)
    : m_pManager(manager),
      m_pController(controller),
      m_byCtrlIndex(controller ? controller->CtrlIndex() : 0),
      m_byPacketId(controller ? controller->PacketId() : 0),
      m_byChannel(channel),
      m_dwChannelId(channel)
{
}

NelCtrlChannel::~NelCtrlChannel() { ClearPorts(); }

void NelCtrlChannel::ClearPorts()
{
    // Destroying the hubs makes them unlink the disks on their ports; the loop below does the same
    // for disks attached directly. The disks themselves live on, as the channel does not own them.
    m_pHubs.clear();
    for (auto*& disk : m_pDisks) {
        if (disk)
            disk->ForgetPort();
        disk = nullptr;
    }
}

void NelCtrlChannel::ForgetDisk(NelPhyDevice* disk)
{
    for (auto*& d : m_pDisks)
        if (d == disk)
            d = nullptr;
}

bool NelCtrlChannel::GetChannelInformation()
{
    uint8_t reply[kChanReplySize];
    if (!NelGetChannelInfo(m_byCtrlIndex, m_byChannel, reply)) {
        NelUiLog(2, "GetChannelInformation return FALSE\n");
        return false;
    }
    std::memcpy(m_Reply, reply, sizeof m_Reply);
    m_dwIoBase = getU32(m_Reply + kChanIoBase);
    m_dwControlBase = getU32(m_Reply + kChanControlBase);
    m_dwBusMasterBase = getU32(m_Reply + kChanBusMasterBase);
    m_byCableType = m_Reply[kChanCableType];
    m_byMaster = m_Reply[kChanMaster];
    m_bySlave = m_Reply[kChanSlave];
    m_dwFlags = getU32(m_Reply + kChanFlags);
    // One reply byte per port: the low four bits say whether something is attached, the high four
    // whether it is a hub.
    m_bMasterPresent = (m_byMaster & 0x0F) == kPortPresent;
    m_bMasterHub = (m_byMaster & 0xF0) == kPortHub;
    m_bSlavePresent = (m_bySlave & 0x0F) == kPortPresent;
    m_bSlaveHub = (m_bySlave & 0xF0) == kPortHub;
    // An invalid channel still counts as read and returns true. It stays in the table under id
    // 255, and ScanDHHardWare leaves its ports alone.
    if (IsInvalid()) {
        m_dwChannelId = kInvalidId;
        NelUiLog(3, "Channel %d is invalid\n", m_byChannel);
    } else {
        m_dwChannelId = m_byChannel;
    }
    return true;
}

// Identifies a new disk, finds its system state and offers it to the model;
// the disk is deleted when it is not identified or the model refuses it.
static NelPhyDevice* identifyAndRegister(NelPhyDevice* disk, const NelDiskRegistrar& registrar)
{
    if (!disk->Identify()) {
        delete disk;
        return nullptr;
    }
    // Done before the registrar sees the disk, so the model receives it with its system state
    // known. An empty registrar counts as a refusal.
    disk->DetermineSystemState();
    if (!registrar || !registrar(disk)) {
        delete disk;
        return nullptr;
    }
    return disk;
}

bool NelCtrlChannel::ScanDHHardWare(NelScanMode mode, const NelDiskRegistrar& registrar)
{
    ClearPorts();
    if (IsInvalid()) {
        NelUiLog(3, "Invalid channel\n");
        return true;
    }
    bool ok = true;
    for (uint8_t port = 0; port < 2; ++port) {
        const bool present = port == 0 ? m_bMasterPresent : m_bSlavePresent;
        const bool hub = port == 0 ? m_bMasterHub : m_bSlaveHub;
        // Presence decides first: a port with its hub bits set but nothing present is skipped.
        if (!present)
            continue;
        if (hub) {
            auto owned = std::make_unique<NelDeviceHub>(m_pManager, this, m_byCtrlIndex, m_byPacketId, m_byChannel, port);
            NelDeviceHub* h = owned.get();
            // A hub that cannot be read is destroyed with its owner here. The scan goes on with
            // the other port, and the failure shows only in the return value.
            if (!h->GetHubInformation()) {
                NelUiLog(2, "ScanDHHardWare failed\n");
                ok = false;
                continue;
            }
            m_pHubs.put(port, std::move(owned));
            if (!h->ScanPorts(mode, registrar)) {
                NelUiLog(2, "ScanDHHardWare failed\n");
                ok = false;
            }
            continue;
        }
        auto* disk = new NelPhyDevice(m_pManager, this, nullptr, m_byCtrlIndex, m_byPacketId, m_byChannel, port, 0);
        // Null when the disk was deleted, so the port holds a link just to a disk that the
        // registrar accepted.
        m_pDisks[port] = identifyAndRegister(disk, registrar);
    }
    return ok;
}

void NelCtrlChannel::FillRecord(NelChannelInfo& out) const
{
    std::memset(&out, 0, sizeof out);
    out.dwChannelId = m_dwChannelId;
    out.dwCtrlIndex = m_byCtrlIndex;
    out.dwIoBase = m_dwIoBase;
    out.dwControlBase = m_dwControlBase;
    out.dwBusMasterBase = m_dwBusMasterBase;
    out.byCableType = m_byCableType;
    out.byMasterPort = PortValue(m_bMasterPresent, m_bMasterHub);
    out.bySlavePort = PortValue(m_bSlavePresent, m_bSlaveHub);
    out.byZero = 0;
    out.dwHasSlave = HasSlavePosition() ? 1 : 0;
}

// ---------------------------------------------------------------------------

NelDeviceHub::NelDeviceHub(NelDeviceManage* manager, NelCtrlChannel* channel, uint8_t ctrlIndex, uint8_t packetId,
                           uint8_t channelNumber, uint8_t hubNumber)
    : m_pManager(manager),
      m_pChannel(channel),
      m_byCtrlIndex(ctrlIndex),
      m_byPacketId(packetId),
      m_byChannel(channelNumber),
      m_byHubNumber(hubNumber)
{
}

NelDeviceHub::~NelDeviceHub()
{
    for (auto*& disk : m_pDisks) {
        if (disk)
            disk->ForgetPort();
        disk = nullptr;
    }
}

bool NelDeviceHub::GetHubInformation()
{
    uint8_t reply[kHubReplySize];
    if (!NelGetHubInfo(m_byCtrlIndex, m_byChannel, m_byHubNumber, reply))
        return false;
    SetReply(reply);
    return true;
}

void NelDeviceHub::SetReply(const uint8_t reply[kHubReplySize])
{
    std::memcpy(m_Reply, reply, sizeof m_Reply);
}

bool NelDeviceHub::ScanPorts(NelScanMode, const NelDiskRegistrar& registrar)
{
    for (auto*& disk : m_pDisks) {
        if (disk)
            disk->ForgetPort();
        disk = nullptr;
    }
    const int16_t count = DeviceCount();
    const uint32_t mask = PortMask();
    // The count is signed, so a negative one is treated like an empty hub. This is a success, not
    // a failed scan.
    if (count <= 0 || mask == 0)
        return true;
    // The hub holds four ports: mask bits above them name nothing we model,
    // and a count above the ports named is cut to them.
    int left = count;
    for (uint8_t port = 0; port < kHubPorts && left > 0; ++port) {
        if (((mask >> port) & 1u) == 0)
            continue;
        // Counts the port before the disk is identified, so a disk that fails still uses up one of
        // the count. With mask 11 (ports 0, 1 and 3) and a count of 2, ports 0 and 1 are tried and
        // port 3 is not.
        --left;
        auto* disk = new NelPhyDevice(m_pManager, m_pChannel, this, m_byCtrlIndex, m_byPacketId, m_byChannel,
                                      m_byHubNumber, port);
        m_pDisks[port] = identifyAndRegister(disk, registrar);
    }
    return true;
}

void NelDeviceHub::ForgetDisk(NelPhyDevice* disk)
{
    for (auto*& d : m_pDisks)
        if (d == disk)
            d = nullptr;
}

void NelDeviceHub::FillRecord(NelDeviceHubInfo& out) const
{
    std::memset(&out, 0, sizeof out);
    std::memcpy(out.szHubText, m_Reply + kHubText, sizeof out.szHubText);
    out.byCtrlIndex = m_byCtrlIndex;
    out.byChannel = m_byChannel;
    out.byOnMaster = m_byHubNumber == 0 ? 1 : 0;
    out.byHubType = HubType();
    out.dwDeviceId = getU32(m_Reply + kHubDeviceId);
    out.dwRevision = getU32(m_Reply + kHubRevision);
    out.sDeviceCount = DeviceCount();
    out.byMaxDevices = m_Reply[kHubMaxDevices];
    out.byZero = 0;
}
