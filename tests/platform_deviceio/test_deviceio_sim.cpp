// The device layer keeps its transport to the simulator between opens, and
// connects afresh once the simulator was restarted or crashed, without
// ever sending a request twice.
#include "SimProcess.h"
#include "ZemDriverProto.h"
#include "zem/platform/DeviceIo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace proto = zem::proto;

class KeptTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        path = sim.controllerSocket(0);
    }
    // One controller-information command through a freshly opened handle.
    bool controllerInfo()
    {
        auto handle = zem::plat::openDevice(path);
        if (!handle)
            return false;
        std::vector<uint8_t> p(proto::packetSize(proto::kLenControllerInfo));
        proto::putPacketHeader(p.data(), proto::kOpControllerInfo, proto::kLenControllerInfo);
        uint32_t returned = 0;
        return handle->control(proto::kIoctlScsiMiniport, p.data(), uint32_t(p.size()), p.data(), uint32_t(p.size()),
                               &returned) &&
               returned == p.size();
    }
    size_t kept() { return zem::plat::keptConnectionsForTesting(path); }
    size_t received()
    {
        size_t n = 0;
        for (const auto& e : sim.log())
            n += e.value("where", "") == "controller" ? 1 : 0;
        return n;
    }

    zem::simtest::SimProcess sim;
    std::string path;
};

TEST_F(KeptTransport, OneConnectionServesOpenAfterOpen)
{
    ASSERT_TRUE(controllerInfo());
    EXPECT_EQ(kept(), 1u);
    {
        auto a = zem::plat::openDevice(path);
        EXPECT_EQ(kept(), 0u) << "an open takes the kept connection";
        auto b = zem::plat::openDevice(path);
        ASSERT_TRUE(a && b);
    }
    EXPECT_EQ(kept(), 2u);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(controllerInfo());
    EXPECT_EQ(kept(), 2u);
}

TEST_F(KeptTransport, ConnectsAfreshAfterARestartOrACrash)
{
    ASSERT_TRUE(controllerInfo());
    ASSERT_EQ(kept(), 1u);
    std::string error;
    ASSERT_TRUE(sim.restart(&error)) << error;
    EXPECT_TRUE(controllerInfo()) << "after a restart";
    sim.kill();
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_TRUE(controllerInfo()) << "after a crash";
    EXPECT_EQ(received(), 1u) << "the log of the new daemon: one request, sent once";
}

// A simulator that dies while it carries out a request fails that request;
// it is not sent again to the restarted simulator.
TEST_F(KeptTransport, RequestOfADyingSimulatorFailsOnce)
{
    ASSERT_TRUE(controllerInfo());
    ASSERT_TRUE(sim.ok({{"cmd", "fault"}, {"type", "crash"}, {"opcode", proto::kOpControllerInfo}, {"when", "after"}}));
    EXPECT_FALSE(controllerInfo());
    EXPECT_TRUE(sim.waitEnded(5000));
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_EQ(received(), 0u);
    EXPECT_TRUE(controllerInfo());
    EXPECT_EQ(received(), 1u);
}

}  // namespace
