// A fake of the machine for the driver command layer: controllers that
// answer command packets from a small table of values, and volumes that
// answer where they lie. Every exchange is logged.
#pragma once

#include "NelDriver.h"
#include "ZemDriverProto.h"

#include <zem/platform/DeviceIo.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

using namespace zem::proto;

// One packet as the library sent it, copied before the fake edits the bytes in place, so tests
// that read the log see requests and not replies. A packet too short to hold the opcode byte
// reports opcode 0.
struct Exchange {
    std::string path;
    uint32_t code;
    std::vector<uint8_t> packet;
    uint8_t opcode() const { return packet.size() > kOffOpcode ? packet[kOffOpcode] : 0; }
};

struct Channel {
    bool invalid = false;
    bool noSlave = false;
    uint8_t master = 0x01;
    uint8_t slave = 0x00;
    uint8_t cable = 2;
    uint32_t ioBase = 0x1F0, controlBase = 0x3F6, busMasterBase = 0xC000;
};

// What one fake controller answers. The defaults describe a recognised controller with two usable
// channels, so a test sets just the fields it is about.
struct Controller {
    std::string vendor = kMakerName;
    std::string chip = "ZM-6280";
    uint32_t number = 0x62801B4F;
    uint8_t pio = 4, mdma = 2, udma = 6;
    uint8_t channelCount = 2;
    uint32_t capability = kCapRaisesEvents | kCapBit1;
    uint8_t packetId = 7;
    // A request for a channel at or past channelCount, or past these four slots, is refused, so a
    // channelCount above 4 is answered for channels 0 to 3 alone.
    Channel channels[4];
    // These two flags look at the outer control code, not at the packet, so the same packet can be
    // refused under one code and accepted under the other. That is how tests steer the probing.
    bool rejectMiniport = false;
    bool rejectDriverCode = false;
    // Opcodes that fail.
    std::vector<uint8_t> failing;
    // Changes the reply's length: 0 leaves it whole.
    int replyLengthDelta = 0;
    uint8_t volumeRecord[kVolRecordSize] = {};
    bool answersVolume = false;
    // Changes an accepted reply (bytes and length) before it is returned.
    std::function<void(std::vector<uint8_t>&)> garble;
};

class Machine;

// An open device or volume: just a path and a reference back to the machine, which must therefore
// outlive the handle.
class Handle final : public zem::plat::DeviceHandle {
public:
    Handle(Machine& m, std::string path) : m_machine(m), m_path(std::move(path)) {}
    bool control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t* returned) override;

private:
    Machine& m_machine;
    std::string m_path;
};

// Keeps all state public so that tests can arrange it before a call and inspect it afterwards.
class Machine final : public NelDriverPlatform {
public:
    // A sorted map, so controllers are enumerated in path order whatever order a test adds them
    // in: "/run/c0" comes before "/run/c1".
    std::map<std::string, Controller> controllers;  // by path
    std::map<std::string, std::vector<uint8_t>> volumes;  // by name: 60-byte record
    std::string systemDrive = "C";
    std::map<std::string, std::string> serials;  // drive -> serial
    std::vector<std::string> diskNames;
    std::vector<std::string> drives = {"C:\\"};
    std::vector<Exchange> log;
    std::vector<std::string> volumesOpened;
    // Held by Handle::control for a whole exchange. Tests read the log without it, after the calls
    // they made have returned.
    std::mutex lock;

    std::vector<std::string> EnumerateControllers() override
    {
        std::vector<std::string> paths;
        for (auto& [p, c] : controllers)
            paths.push_back(p);
        return paths;
    }
    std::unique_ptr<zem::plat::DeviceHandle> OpenDevice(const std::string& path) override
    {
        if (!controllers.count(path))
            return nullptr;
        return std::make_unique<Handle>(*this, path);
    }
    std::unique_ptr<zem::plat::DeviceHandle> OpenVolume(const std::string& name) override
    {
        // Noted before the lookup, so an attempt to open an unknown volume is recorded too.
        volumesOpened.push_back(name);
        if (!volumes.count(name))
            return nullptr;
        // The prefix tells answer() to look in the volumes and not in the controllers.
        return std::make_unique<Handle>(*this, "volume:" + name);
    }
    std::string SystemDrive() override { return systemDrive; }
    std::string DiskSerialOfDrive(const std::string& drive) override
    {
        auto it = serials.find(drive);
        return it == serials.end() ? std::string() : it->second;
    }
    std::vector<std::string> LogicalDrives() override { return drives; }
    std::vector<std::string> DiskDeviceNames() override { return diskNames; }

    std::vector<Exchange> sent(uint8_t opcode)
    {
        std::vector<Exchange> out;
        for (auto& e : log)
            if (e.opcode() == opcode)
                out.push_back(e);
        return out;
    }

    // Answers one packet in place; false when the device refuses it.
    bool answer(const std::string& path, uint32_t code, std::vector<uint8_t>& pkt, int& lengthDelta)
    {
        // The size test comes first because the signature comparison and the payload pointer rely
        // on it.
        if (pkt.size() < kPacketOverhead || std::memcmp(pkt.data() + kOffSignature, kSignature, 8) != 0)
            return false;
        uint8_t* p = pkt.data() + kOffPayload;
        if (path.rfind("volume:", 0) == 0) {
            // Seven is the length of "volume:", which leaves the name that OpenVolume was given.
            // The stored record must hold at least kVolRecordSize bytes, as that many are copied.
            auto& rec = volumes[path.substr(7)];
            if (code != kIoctlZemDriver || pkt[kOffOpcode] != kOpVolumeLocation)
                return false;
            std::memcpy(p, rec.data(), kVolRecordSize);
            return true;
        }
        Controller& c = controllers[path];
        lengthDelta = c.replyLengthDelta;
        if ((code == kIoctlScsiMiniport && c.rejectMiniport) || (code == kIoctlZemDriver && c.rejectDriverCode))
            return false;
        const uint8_t op = pkt[kOffOpcode];
        for (uint8_t f : c.failing)
            if (f == op)
                return false;
        switch (op) {
        case kOpControllerInfo:
            putU32(p + kCtrlNumber, c.number);
            // No terminator is added and the rest of the field keeps the request's bytes. A text
            // of 32 bytes or more fills the field completely.
            std::memcpy(p + kCtrlChipName, c.chip.data(), std::min<size_t>(32, c.chip.size()));
            std::memcpy(p + kCtrlVendorName, c.vendor.data(), std::min<size_t>(32, c.vendor.size()));
            p[kCtrlPioMode] = c.pio;
            p[kCtrlMdmaMode] = c.mdma;
            p[kCtrlUdmaMode] = c.udma;
            p[kCtrlChannelCount] = c.channelCount;
            putU32(p + kCtrlCapability, c.capability);
            p[kCtrlPacketId] = c.packetId;
            return true;
        case kOpChannelInfo: {
            // Read from the request before the reply is written into the same packet behind it.
            uint8_t n = p[kChanReqChannel];
            if (n >= c.channelCount || n >= 4)
                return false;
            const Channel& ch = c.channels[n];
            uint8_t* r = p + kChanReplyAt;
            putU32(r + kChanIoBase, ch.ioBase);
            putU32(r + kChanControlBase, ch.controlBase);
            putU32(r + kChanBusMasterBase, ch.busMasterBase);
            r[kChanCableType] = ch.cable;
            r[kChanMaster] = ch.master;
            r[kChanSlave] = ch.slave;
            putU32(r + kChanFlags, (ch.invalid ? kChanFlagInvalid : 0) | (ch.noSlave ? kChanFlagNoSlave : 0));
            return true;
        }
        case kOpVolumeLocation:
            if (!c.answersVolume)
                return false;
            std::memcpy(p, c.volumeRecord, kVolRecordSize);
            return true;
        case kOpHotplugStatus:
            putU32(p + kHotLength, kHotRecordSize);
            putU32(p + kHotGeneration, 3);
            // From byte 12 on each byte holds its own offset (byte 20 holds 20), so a copy that is
            // shifted or cut shows up.
            for (size_t i = 12; i < kHotRecordSize; ++i)
                p[i] = static_cast<uint8_t>(i);
            return true;
        default:
            return true;  // accepted, nothing to answer
        }
    }
};

// Works on a copy of the request: log it, let answer() turn it into the reply, garble it, adjust
// its length, then copy out what fits. Each early return leaves the returned count at 0 and the
// output untouched.
inline bool Handle::control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                            uint32_t* returned)
{
    std::lock_guard<std::mutex> guard(m_machine.lock);
    *returned = 0;
    std::vector<uint8_t> pkt(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLen);
    // Logged before answering, so refused packets count as exchanges as well.
    m_machine.log.push_back({m_path, code, pkt});
    int delta = 0;
    if (!m_machine.answer(m_path, code, pkt, delta))
        return false;
    // Looked up with find because a volume's path is no key of this map, and indexing would add a
    // controller for it.
    if (auto it = m_machine.controllers.find(m_path); it != m_machine.controllers.end() && it->second.garble) {
        it->second.garble(pkt);
        if (pkt.size() > outLen)
            return false;  // the transport refuses a reply longer than asked for
    }
    long len = static_cast<long>(pkt.size()) + delta;
    if (len < 0)
        len = 0;
    // A positive delta lengthens the reply with 0xEE, a filler that stands out from zeroed fields.
    if (static_cast<size_t>(len) > pkt.size())
        pkt.resize(static_cast<size_t>(len), 0xEE);
    // Growth by delta is cut to the caller's buffer here, unlike growth by garble, which was
    // refused above.
    uint32_t n = static_cast<uint32_t>(std::min<long>(len, outLen));
    std::memcpy(out, pkt.data(), n);
    *returned = n;
    return true;
}

// Installs a machine for the driver layer for the lifetime of the object.
struct Installed {
    // The machine is held by address in the driver layer, so it must be declared before this
    // object and be destroyed after it.
    explicit Installed(Machine& m)
    {
        NelDriverSetPlatform(&m);
        NelDriverSetFailureDelay(0);
    }
    ~Installed()
    {
        NelDriverSetPlatform(nullptr);
        NelDriverSetFailureDelay(kNelDriverFailureDelayMs);
    }
};

}  // namespace fake
