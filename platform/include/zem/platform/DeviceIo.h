// Device enumeration, device control and driver events.
// On this platform the controller's driver is played by the controller
// simulator: each controller is a Unix stream socket in the run folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zem::plat {

// The folder that holds the controllers' sockets: $ZEM_RUN_DIR, else /run/zemsim.
std::string controllerRunDir();

// Paths of the controllers present now, sorted; empty when none.
std::vector<std::string> enumerateControllers();

class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    // One device-control exchange. True only when the transport succeeded and
    // the device accepted the request; *returned gets the reply's length,
    // never more than outLen.
    virtual bool control(uint32_t code, const void* in, uint32_t inLen,
                         void* out, uint32_t outLen, uint32_t* returned) = 0;
};

// Opens a controller by its path; null when it cannot be reached.
std::unique_ptr<DeviceHandle> openDevice(const std::string& path);

}  // namespace zem::plat
