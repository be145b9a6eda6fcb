// A fake controller for the device model: channels, hubs of four ports and
// disks with identify data, a metadata image and SMART tables, answering
// the command packets of the driver command layer. Tests change the
// hardware between packets through a hook, to make disks vanish mid-scan.
#pragma once

#include "NelDriver.h"
#include "NelMetaImage.h"
#include "ZemDriverProto.h"

#include <zem/platform/DeviceIo.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace mfake {

using namespace zem::proto;

// What one disk answers. The fail flags each make one kind of packet fail while the disk goes on
// answering the others, and the SMART members are copied into replies as they stand.
struct Disk {
    std::string serial;
    uint64_t capacity = 8ull << 21;  // 8 GiB in sectors
    uint16_t driverId = 1;
    std::string model = "ZEM FAKE DISK";
    std::string firmware = "FW01";
    bool notRaid = false;
    std::array<uint8_t, kNelMetaImageSize> image{};
    bool failIdentify = false;
    bool failMetaRead = false;
    bool failSmart = false;
    uint8_t smartReturn = 0;
    std::array<uint8_t, 512> smartData{};
    std::array<uint8_t, 512> smartThresholds{};

    // Built anew at each call, so a test that changes a member sees it in the next identify reply.
    std::array<uint8_t, kIdReplySize> identify() const
    {
        std::array<uint8_t, kIdReplySize> id{};
        putText(id.data() + kIdSerial, kIdSerialLength, serial.c_str());
        putText(id.data() + kIdFirmware, kIdFirmwareLength, firmware.c_str());
        putText(id.data() + kIdModel, kIdModelLength, model.c_str());
        putText(id.data() + kIdSecondText, kIdSecondTextLength, "second text");
        // The geometry is fixed at 16383 * 16 * 63 = 16,514,064 sectors and doesn't follow the
        // capacity member. The size a test sets travels in the 64-bit field below.
        putU32(id.data() + kIdCylinders, 16383);
        putU32(id.data() + kIdHeads, 16);
        putU32(id.data() + kIdSectorsPerTrack, 63);
        putU64(id.data() + kIdCapacity, capacity);
        putU16(id.data() + kIdStatus, 0x0050);
        id[kIdModes] = 4;
        id[kIdModes + 2] = 6;
        id[kIdNotRaidDisk] = notRaid ? 1 : 0;
        putU16(id.data() + kIdDriverId, driverId);
        id[kIdDriverByte216] = 0x21;
        id[kIdDriverByte217] = 0x17;
        return id;
    }
    // Uses the bytes that an identify packet would return, so an image laid with this id fits the
    // disk found by a scan. Set the identify members first: an id taken earlier may no longer
    // match.
    uint32_t diskId() const
    {
        const auto id = identify();
        return NelMetaDiskId(std::span<const uint8_t, kIdReplySize>(id.data(), kIdReplySize));
    }
};

struct Hub {
    uint8_t type = 1;
    // Ports with a disk are added to these bits, so a test can make the hub claim ports that are
    // empty.
    uint32_t mask = 0;      // as the hub reports it
    int16_t count = -1;     // -1: the number of disks plugged
    std::string text = "ZEM HUB";
};

// Where a disk is plugged: channel, side (0 master, 1 slave), port on the
// hub (-1 directly on the channel port).
using Where = std::tuple<int, int, int>;

// Declared early because Handle keeps a reference to it. Handle::control in turn is defined after
// Machine, whose answer() it calls.
class Machine;

class Handle final : public zem::plat::DeviceHandle {
public:
    explicit Handle(Machine& m) : m_machine(m) {}
    bool control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t* returned) override;

private:
    // Not owned: the machine must outlive the handles it gave out.
    Machine& m_machine;
};

class Machine final : public NelDriverPlatform {
public:
    uint8_t channelCount = 2;
    uint8_t packetId = 7;
    uint32_t capability = kCapRaisesEvents | kCapBit1;
    std::set<int> invalidChannels;
    // A map keeps its elements in place, so a Disk reference from plug() stays valid while other
    // disks are added, until that disk itself is erased.
    std::map<Where, Disk> disks;
    // Once a hub is entered for a channel and side, disks there are looked up by hub port, and one
    // plugged with port -1 is no longer found by identify.
    std::map<std::pair<int, int>, Hub> hubs;  // channel, side
    std::set<uint8_t> failing;                // opcodes that fail
    std::set<std::pair<int, int>> failingHubs;
    // Called before each packet is answered, with its opcode.
    std::function<void(uint8_t opcode)> beforeAnswer;

    std::vector<uint8_t> opcodes;             // every opcode received
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> smartLog;  // feature, data sent
    std::vector<std::pair<uint16_t, uint64_t>> sectorWrites;          // disk, sector
    std::vector<std::pair<uint16_t, uint64_t>> sectorReads;

    // Replaces the whole Disk if the place is taken, including its image and fail flags. The
    // reference is to the stored disk, so callers can go on to set its image or flags.
    Disk& plug(Where where, std::string serial, uint16_t driverId, uint64_t capacity = 8ull << 21)
    {
        Disk d;
        d.serial = std::move(serial);
        d.driverId = driverId;
        d.capacity = capacity;
        return disks[where] = d;
    }
    // Searches in order of place, so with a duplicate id the lowest channel, side and port wins.
    Disk* byDriverId(uint16_t id)
    {
        for (auto& [w, d] : disks)
            if (d.driverId == id)
                return &d;
        return nullptr;
    }
    // Counts requests, including those that were then made to fail.
    size_t count(uint8_t opcode) const
    {
        size_t n = 0;
        for (uint8_t o : opcodes)
            n += o == opcode ? 1 : 0;
        return n;
    }

    std::vector<std::string> EnumerateControllers() override { return {"/fake/c0"}; }
    std::unique_ptr<zem::plat::DeviceHandle> OpenDevice(const std::string& path) override
    {
        if (path != "/fake/c0")
            return nullptr;
        return std::make_unique<Handle>(*this);
    }
    std::unique_ptr<zem::plat::DeviceHandle> OpenVolume(const std::string&) override { return nullptr; }
    std::string SystemDrive() override { return "C"; }
    std::string DiskSerialOfDrive(const std::string&) override { return {}; }
    std::vector<std::string> LogicalDrives() override { return {}; }
    std::vector<std::string> DiskDeviceNames() override { return {}; }

    // Request and reply share the buffer: the reply is written into the payload at its own offset.
    // False means the packet failed, and control() then copies nothing back. The sender must make
    // the packet long enough for the reply of its opcode, because just the fixed overhead is
    // checked here.
    bool answer(std::vector<uint8_t>& pkt)
    {
        if (pkt.size() < kPacketOverhead)
            return false;
        const uint8_t op = pkt[kOffOpcode];
        opcodes.push_back(op);
        // Runs after the opcode is logged but before any lookup, so a disk removed by the hook is
        // already gone for this packet.
        if (beforeAnswer)
            beforeAnswer(op);
        if (failing.count(op))
            return false;
        uint8_t* p = pkt.data() + kOffPayload;
        switch (op) {
        case kOpControllerInfo:
            putU32(p + kCtrlNumber, 0x62801B4F);
            putText(p + kCtrlChipName, kCtrlTextLength, "ZM-FAKE");
            putText(p + kCtrlVendorName, kCtrlTextLength, kMakerName);
            p[kCtrlChannelCount] = channelCount;
            putU32(p + kCtrlCapability, capability);
            // The driver layer learns the id here and must send it back in metadata reads, which
            // fail on a different one.
            p[kCtrlPacketId] = packetId;
            return true;
        case kOpChannelInfo: {
            const int ch = p[kChanReqChannel];
            if (ch >= channelCount)
                return false;
            uint8_t* r = p + kChanReplyAt;
            r[kChanMaster] = portByte(ch, 0);
            r[kChanSlave] = portByte(ch, 1);
            putU32(r + kChanFlags, invalidChannels.count(ch) ? kChanFlagInvalid : 0);
            return true;
        }
        case kOpHubInfo: {
            const std::pair<int, int> at{p[kHubReqChannel], p[kHubReqHub]};
            auto it = hubs.find(at);
            if (it == hubs.end() || failingHubs.count(at))
                return false;
            uint8_t* r = p + kHubReplyAt;
            putText(r + kHubText, kHubTextLength, it->second.text.c_str());
            r[kHubType] = it->second.type;
            // Starts from the hub's own mask: 0x8 with disks on ports 0 and 1 reports 0xB, while
            // the counted disks remain 2.
            uint32_t mask = it->second.mask;
            int16_t n = 0;
            for (int port = 0; port < 4; ++port)
                if (disks.count({at.first, at.second, port})) {
                    mask |= 1u << port;
                    ++n;
                }
            putU32(r + kHubPortMask, mask);
            // An explicit count of 0 is reported as 0, because just a negative one selects the
            // counted disks.
            putI16(r + kHubDeviceCount, it->second.count >= 0 ? it->second.count : n);
            putU32(r + kHubDeviceId, 0x3726);
            putU32(r + kHubRevision, 2);
            r[kHubMaxDevices] = 4;
            return true;
        }
        case kOpIdentify: {
            const int ch = p[kIdReqChannel], side = p[kIdReqPort], hubPort = p[kIdReqHubPort];
            const bool hub = hubs.count({ch, side}) != 0;
            // Without a hub the requested hub port is ignored and the direct place, -1, is used.
            auto it = disks.find({ch, side, hub ? hubPort : -1});
            if (it == disks.end() || it->second.failIdentify)
                return false;
            const auto id = it->second.identify();
            std::memcpy(p + kIdReplyAt, id.data(), id.size());
            putU16(p + kIdTrailerAt, 0x5A5A);
            return true;
        }
        case kOpReadMetadata: {
            Disk* d = byDriverId(getU16(p + kMetaReadDiskId));
            if (!d || d->failMetaRead || p[kMetaReadPacketId] != packetId)
                return false;
            std::memcpy(p + kMetaReadImageAt, d->image.data(), d->image.size());
            return true;
        }
        case kOpReadSectors:
        case kOpWriteSectors: {
            // No sector data is moved. The transfer is noted with its disk and first sector, and
            // the payload goes back as it came.
            Disk* d = byDriverId(getU16(p + kXferDiskId));
            if (!d)
                return false;
            (op == kOpReadSectors ? sectorReads : sectorWrites)
                .emplace_back(d->driverId, getU64(p + kXferFirstSector));
            return true;
        }
        case kOpSmart: {
            Disk* d = byDriverId(getU16(p + kSmartDiskId));
            if (!d || d->failSmart)
                return false;
            const uint8_t feature = p[kSmartFeature];
            const uint16_t len = getU16(p + kSmartDataLength);
            // Logged before the reply is written, as the reply overwrites the data sent.
            smartLog.emplace_back(feature, std::vector<uint8_t>(p + kSmartDataAt, p + kSmartDataAt + len));
            // The feature chooses which table is returned, provided the length fits it. Other
            // combinations succeed with the payload unchanged.
            if (feature == 0xDA && len >= 1)
                p[kSmartDataAt] = d->smartReturn;
            else if (feature == 0xD0 && len == 512)
                std::memcpy(p + kSmartDataAt, d->smartData.data(), 512);
            else if (feature == 0xD1 && len == 512)
                std::memcpy(p + kSmartDataAt, d->smartThresholds.data(), 512);
            return true;
        }
        default:
            // Other opcodes succeed without a reply of their own, unless a test lists them in
            // failing.
            return true;
        }
    }

private:
    uint8_t portByte(int ch, int side) const
    {
        // A hub takes precedence over a disk plugged directly at the same place.
        if (hubs.count({ch, side}))
            return kPortPresent | kPortHub;
        return disks.count({ch, side, -1}) ? kPortPresent : 0;
    }
};

inline bool Handle::control(uint32_t, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned)
{
    *returned = 0;
    // Working on a copy leaves the output untouched when the packet fails, and lets input and
    // output be the same buffer.
    std::vector<uint8_t> pkt(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLen);
    if (!m_machine.answer(pkt) || pkt.size() > outLen)
        return false;
    std::memcpy(out, pkt.data(), pkt.size());
    *returned = static_cast<uint32_t>(pkt.size());
    return true;
}

// Installs the machine for the driver layer and finds its controller.
struct Installed {
    // The platform must be set before the controllers are enumerated, since that search goes
    // through it. The delay of 0 spares tests the wait after each failing packet.
    explicit Installed(Machine& m)
    {
        NelDriverSetPlatform(&m);
        NelDriverSetFailureDelay(0);
        NelEnumControllers();
    }
    // Takes the machine out of the driver layer and restores the normal delay for later tests. The
    // machine must outlive this object, so declare it first.
    ~Installed()
    {
        NelDriverSetPlatform(nullptr);
        NelDriverSetFailureDelay(kNelDriverFailureDelayMs);
    }
};

}  // namespace mfake
