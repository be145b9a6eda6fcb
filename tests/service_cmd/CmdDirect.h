// Fixture of the handler tests: the simulator with the command tests'
// hardware, the RAID library in this process, and the handlers called the
// way the command worker calls them (a command record with the request in
// its payload buffer and the client prefix as the event text).
#pragma once

#include "CmdRecords.h"
#include "CmdSimHardware.h"
#include "NelCmd.h"
#include "NelCmdHandlers.h"
#include "NelFrame.h"
#include "NelRaidApi.h"
#include "NelServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cmdtest {

using cmdrec::Bytes;
using cmdrec::Ref;
using cmdrec::Reply;

inline const std::string kPrefix = "Client <admin> from <127.0.0.1>";

// One execution of a handler.
struct Outcome {
    Reply reply;
    uint8_t state = 0xFF;
    bool done = false;
    std::string item;  // the event-log text the handler left
};

// Fills the request into a command record, with `filler` in every payload
// byte behind the request, as a buffer that held an earlier reply would.
inline std::unique_ptr<NelCmd> commandOf(uint8_t code, const Bytes& request, uint8_t filler)
{
    auto cmd = std::make_unique<NelCmd>();
    cmd->m_Code = code;
    cmd->m_CmdDataLen = static_cast<uint16_t>(request.size());
    std::memset(cmd->m_Payload, filler, sizeof cmd->m_Payload);
    if (!request.empty())
        std::memcpy(cmd->m_Payload, request.data(), request.size());
    return cmd;
}

inline Outcome finish(const NelCmd& cmd, bool done, const std::string& item)
{
    Outcome r;
    r.done = done;
    r.state = cmd.m_State;
    r.item = item;
    EXPECT_LE(cmd.m_CmdDataLen, NEL_FRAME_MAX_PAYLOAD) << "a reply must fit one frame";
    const size_t n = std::min<size_t>(cmd.m_CmdDataLen, NEL_FRAME_MAX_PAYLOAD);
    r.reply = cmdrec::replyOf(Bytes(cmd.m_Payload, cmd.m_Payload + n));
    return r;
}

inline Outcome raid(NelServerPrivate* ctx, uint8_t code, const Bytes& request, uint8_t filler = 0)
{
    auto cmd = commandOf(code, request, filler);
    std::string item = kPrefix;
    const bool done = NelRaidCmd(ctx, cmd.get(), item);
    return finish(*cmd, done, item);
}

// A local command as the local dispatcher runs it: result 0 is done.
inline Outcome local(NelServerPrivate* ctx, const Bytes& request, uint32_t clientId = 0, uint8_t filler = 0)
{
    auto cmd = commandOf(255, request, filler);
    cmd->m_ClientId = clientId;
    std::string item = kPrefix;
    NelLocalCmdHandler handler = request.empty() ? nullptr : NelLocalCmdHandlerFor(request[0]);
    EXPECT_NE(handler, nullptr) << "sub-code " << (request.empty() ? -1 : request[0]);
    if (!handler)
        return Outcome{};
    const uint32_t result = handler(ctx, cmd.get(), item);
    cmd->m_State = result == 0 ? NEL_CMD_STATE_DONE : NEL_CMD_STATE_RETRYABLE;
    Outcome r = finish(*cmd, result == 0, item);
    EXPECT_EQ(result, r.reply.status) << "a local command's result is its status";
    return r;
}

// Lookups through the library of this process.
inline std::string serialOf(const NelDeviceInfo& d) { return std::string(d.szSerial, strnlen(d.szSerial, 32)); }

inline int diskSlot(const std::string& serial)
{
    for (int s = 0; s < 32; ++s) {
        NelDeviceInfo d{};
        if (qx_get_device_info(s, &d) == 0 && serialOf(d) == serial)
            return s;
    }
    return -1;
}

inline Ref diskRef(const std::string& serial)
{
    const int slot = diskSlot(serial);
    unsigned short magic = 0;
    EXPECT_EQ(qx_get_PD_magicNum(slot, &magic), 0) << serial;
    return {static_cast<uint32_t>(slot), magic};
}

inline int arraySlot(const std::string& name)
{
    for (int s = 0; s < 64; ++s) {
        NelArrayInfo a{};
        if (qx_get_array_info(s, &a) == 0 && std::string(a.szName, strnlen(a.szName, 24)) == name)
            return s;
    }
    return -1;
}

inline Ref arrayRef(const std::string& name)
{
    const int slot = arraySlot(name);
    unsigned short magic = 0;
    EXPECT_EQ(qx_get_Array_magicNum(slot, &magic), 0) << name;
    return {static_cast<uint32_t>(slot), magic};
}

class CmdDirect : public ::testing::Test {
protected:
    // The arrays of the hardware; blank disks only when empty.
    virtual std::vector<cmdsim::FixtureArray> arrays() { return cmdsim::everyType(); }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        ASSERT_TRUE(cmdsim::build(sim, arrays(), &error)) << error;
        // The library writes its trace and the registry into this test's folder.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(sim.baseDir());
        setenv("ZEM_REGISTRY_DIR", (sim.baseDir() + "/registry").c_str(), 1);
        ASSERT_EQ(qx_init(), 0);
    }
    void TearDown() override
    {
        qx_exit();
        std::filesystem::current_path(previous);
        unsetenv("ZEM_REGISTRY_DIR");
    }

    Outcome raid(uint8_t code, const Bytes& request, uint8_t filler = 0)
    {
        return cmdtest::raid(&ctx, code, request, filler);
    }
    zem::simtest::json must(const zem::simtest::json& request)
    {
        zem::simtest::json reply = sim.control(request);
        EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
        return reply;
    }
    // The disks' metadata images, to show that a refused command wrote nothing.
    std::string images()
    {
        std::string all;
        for (int i = 0; i < cmdsim::kDisks; ++i)
            all += sim.control({{"cmd", "image"}, {"serial", cmdsim::serial(i)}}).value("hex", "");
        return all;
    }

    zem::simtest::SimProcess sim;
    NelServerPrivate ctx;
    std::filesystem::path previous;
};

}  // namespace cmdtest
