// Start-up of the benchmark programs that run against the controller
// simulator: a daemon on its default hardware in a temporary folder.
#pragma once

#include "SimProcess.h"

#include <csignal>
#include <cstdio>
#include <string>

// Starts the daemon; false, with the reason printed, when it cannot run.
inline bool startBenchSim(zem::simtest::SimProcess& sim)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return false;
    }
    return true;
}
