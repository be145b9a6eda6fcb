// The tool's commands on the control socket: one JSON object in, one out.
#pragma once

#include "Driver.h"
#include "State.h"

#include <string>

namespace zem::sim {

class ControlHandler {
public:
    ControlHandler(State& state, Faults& faults, PacketLog& log, std::string stateDir)
        : st_(state), faults_(faults), log_(log), stateDir_(std::move(stateDir)) {}

    // Carries out one command. The reply holds "ok" and, on failure, "error".
    // *changed: the state must be saved; *shutdown: the daemon is to stop.
    json handle(const json& request, bool* changed, bool* shutdown);

private:
    json run(const std::string& cmd, const json& r, bool* changed, bool* shutdown);
    Disk& diskRef(const json& r);
    Controller& controllerRef(const json& r);
    Channel& channelRef(const json& r);
    Location portRef(const json& r);

    State& st_;
    Faults& faults_;
    PacketLog& log_;
    std::string stateDir_;
};

}  // namespace zem::sim
