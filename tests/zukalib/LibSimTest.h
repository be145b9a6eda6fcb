// Fixture of the library's tests against the simulator: a daemon on its
// default hardware, a private registry folder, and the library left as it
// was found.
#pragma once

#include "NelDriver.h"
#include "NelRaidApi.h"
#include "SimProcess.h"

#include <zem/platform/Registry.h>

#include <gtest/gtest.h>

#include <string>

class LibSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NelDriverSetPlatform(nullptr);
        NelDriverSetFailureDelay(0);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        zem::plat::setRegistryDir(sim.baseDir() + "/registry");
    }
    void TearDown() override
    {
        qx_exit();
        zem::plat::setRegistryDir("");
        NelDriverSetFailureDelay(kNelDriverFailureDelayMs);
    }
    // A control command that must succeed.
    zem::simtest::json must(const zem::simtest::json& request)
    {
        zem::simtest::json reply = sim.control(request);
        EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
        return reply;
    }

    zem::simtest::SimProcess sim;
};
