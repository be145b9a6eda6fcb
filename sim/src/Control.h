// The tool's commands on the control socket: one JSON object in, one out.
#pragma once

#include "Sim.h"
#include "State.h"

#include <string>

namespace zem::sim {

class ControlHandler {
public:
    explicit ControlHandler(Sim& sim) : sim_(sim), st_(sim.state) {}

    // Carries out one command. The reply holds "ok" and, on failure, "error";
    // a refused command changes nothing (hardware, disk contents, events).
    // *changed: the state must be saved; *shutdown: the daemon is to stop.
    json handle(const json& request, bool* changed, bool* shutdown);

private:
    json run(const std::string& cmd, const json& r, bool* changed, bool* shutdown);
    bool hardware(const std::string& cmd, const json& r, json& out);
    bool metadata(const std::string& cmd, const json& r, json& out);
    bool faults(const std::string& cmd, const json& r, json& out);
    Disk& diskRef(const json& r);
    std::vector<Disk*> diskList(const json& r, size_t most);
    Controller& controllerRef(const json& r);
    Channel& channelRef(const json& r);
    Location portRef(const json& r);
    // Counts a change of the hardware at `at` and raises its event.
    void changed(const Location& at, uint8_t kind, uint16_t driverId);
    void pullHub(const Location& at, bool keepDisks);
    void plugHub(const Location& at, Hub hub);

    Sim& sim_;
    State& st_;
};

}  // namespace zem::sim
