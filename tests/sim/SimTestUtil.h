// Helpers of the simulator tests: packets built the way the library builds them.
#pragma once

#include "SimProcess.h"
#include "ZemDriverProto.h"
#include "zem/platform/DeviceIo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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

// A fresh simulator on the default hardware and a handle on its controller.
class SimFixture : public ::testing::Test {
protected:
    using json = zem::simtest::json;

    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim.start(&err)) << err;
        dev = zem::plat::openDevice(sim.controllerSocket());
        ASSERT_NE(dev, nullptr);
    }

    // A control command that must succeed.
    void cmd(const json& j)
    {
        json r = sim.control(j);
        ASSERT_TRUE(r.value("ok", false)) << j.dump() << ": " << r.dump();
    }

    json lastLog()
    {
        json l = sim.log();
        return l.empty() ? json() : l.back();
    }

    zem::simtest::SimProcess sim;
    std::unique_ptr<zem::plat::DeviceHandle> dev;
};

}  // namespace simtest_util
