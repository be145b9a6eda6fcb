// Every command code of the service with arbitrary payloads, through the
// entry the command worker uses (local codes 250-255 to the local
// dispatcher, every other code to the RAID handlers), against a simulator
// with one array of every type that this fuzz process starts once. The
// simulator's state drifts as inputs create and remove arrays; that is
// wanted: later inputs meet other models.
//
// Input: one byte that picks the code, one filler byte for the payload
// buffer behind the request (a buffer that held an earlier reply), the
// request itself (at most one frame's payload).
//
// Checked: the handler's reply fits a frame and leaves a status, its state
// is one the worker knows, and the address sanitizer sees no access outside
// the command record.
#include "CmdSimHardware.h"
#include "MirelLog.h"
#include "MirelTimer.h"
#include "NelAccountStore.h"
#include "NelAes.h"
#include "NelClient.h"
#include "NelCmd.h"
#include "NelCmdHandlers.h"
#include "NelCmdParser.h"
#include "NelConfig.h"
#include "NelFrame.h"
#include "NelRaidApi.h"
#include "NelServer.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The parts of the service the handlers reach, on a simulator of their own.
struct World {
    zem::simtest::SimProcess sim;
    std::unique_ptr<NelConfig> config;
    std::unique_ptr<NelLog> log;
    std::unique_ptr<NelAccountStore> store;
    std::unique_ptr<NelClientHash> hash;
    NelServerPrivate ctx;

    World()
    {
        std::string error;
        if (!sim.start(&error) || !cmdsim::build(sim, cmdsim::everyType(), &error)) {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            std::abort();
        }
        std::filesystem::current_path(sim.baseDir());
        setenv("ZEM_REGISTRY_DIR", (sim.baseDir() + "/registry").c_str(), 1);
        NelTimerManager::Init();
        Require(NelAesInit() == 0);
        Require(qx_init() == 0);
        config = std::make_unique<NelConfig>("nel.config");
        log = std::make_unique<NelLog>("event.log", 200 * 200, 200);
        store = std::make_unique<NelAccountStore>("nel_account", "fuzz-admin-pw", "fuzz-guest-pw");
        hash = std::make_unique<NelClientHash>(&ctx);
        ctx.pConfig = config.get();
        ctx.pLog = log.get();
        ctx.pAccountStore = store.get();
        ctx.pClientHash = hash.get();
    }
};

World* g_world = nullptr;

// At the end of a run: the library lets go of the simulator, which then
// stops and takes its folders with it.
void EndWorld()
{
    qx_exit();
    delete g_world;
    g_world = nullptr;
}

World& TheWorld()
{
    if (!g_world) {
        g_world = new World;
        std::atexit(EndWorld);
    }
    return *g_world;
}

uint8_t CodeOf(uint8_t selector)
{
    // Most inputs go to the codes that exist (0-18 covers both undefined
    // neighbours), the rest to the local codes.
    if (selector < 0xE0)
        return uint8_t(selector % 19);
    return uint8_t(250 + (selector - 0xE0) % 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size - 2 > NEL_FRAME_MAX_PAYLOAD)
        return 0;
    World& world = TheWorld();
    const uint8_t code = CodeOf(data[0]);
    // Code 1 starts background tasks, whose threads outlive the call and
    // belong to the task manager of a running service; the service tests
    // drive them.
    if (code == 1)
        return 0;
    auto cmd = std::make_unique<NelCmd>();
    cmd->m_Code = code;
    cmd->m_CmdDataLen = uint16_t(size - 2);
    std::memset(cmd->m_Payload, data[1], sizeof cmd->m_Payload);
    if (size > 2)
        std::memcpy(cmd->m_Payload, data + 2, size - 2);

    std::string eventText = "Client <admin> from <127.0.0.1>";
    if (code >= 250) {
        if (cmd->m_CmdDataLen == 0)
            return 0;  // the worker never hands over a local command without its sub-code
        NelSrvLocalCmd(&world.ctx, cmd.get(), eventText);
    } else {
        NelRaidCmd(&world.ctx, cmd.get(), eventText);
    }
    Require(cmd->m_CmdDataLen >= 5 && cmd->m_CmdDataLen <= NEL_FRAME_MAX_PAYLOAD);
    Require(cmd->m_State == NEL_CMD_STATE_DONE || cmd->m_State == NEL_CMD_STATE_FAILED ||
            cmd->m_State == NEL_CMD_STATE_RETRYABLE);
    Require(eventText.find('\n') == std::string::npos && eventText.find('\r') == std::string::npos);
    return 0;
}
