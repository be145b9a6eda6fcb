// Helpers of the simulator tests: packets built the way the library builds them.
#pragma once

#include "ZemDriverProto.h"
#include "zem/platform/DeviceIo.h"

#include <cstdint>
#include <vector>

namespace simtest_util {

namespace proto = zem::proto;

inline std::vector<uint8_t> packet(uint8_t opcode, uint32_t payloadLength)
{
    std::vector<uint8_t> p(proto::packetSize(payloadLength));
    proto::putPacketHeader(p.data(), opcode, payloadLength);
    return p;
}

inline uint8_t* payload(std::vector<uint8_t>& p) { return p.data() + proto::kOffPayload; }

// Sends a packet in place; true when the device accepted it and answered
// with the whole packet.
inline bool send(zem::plat::DeviceHandle& h, std::vector<uint8_t>& p, uint32_t code = proto::kIoctlScsiMiniport)
{
    uint32_t got = 0;
    return h.control(code, p.data(), uint32_t(p.size()), p.data(), uint32_t(p.size()), &got) && got == p.size();
}

}  // namespace simtest_util
