// Device enumeration, device control and the host's view of its disks.
// On this platform the controller's driver is played by the controller
// simulator: each controller is a Unix stream socket in the run folder, and
// the machine itself (system volume, disk names, drives, restart) answers on
// the run folder's system socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zem::plat {

// The folder that holds the controllers' sockets: $ZEM_RUN_DIR, else /run/zemsim.
std::string controllerRunDir();

// Paths of the controllers present now, in controller order; empty when none.
std::vector<std::string> enumerateControllers();

class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    // One device-control exchange. True only when the transport succeeded and
    // the device accepted the request; *returned gets the reply's length,
    // never more than outLen (0 on failure). `in` and `out` may be the same
    // buffer; on failure `out` is left as it was.
    virtual bool control(uint32_t code, const void* in, uint32_t inLen,
                         void* out, uint32_t outLen, uint32_t* returned) = 0;
    // Why the last control() failed (no connection, a time-out, the
    // device's refusal with its status, a short or malformed reply); empty
    // after a success. Kept with the handle, as a device layer keeps the
    // cause of its last error.
    const std::string& lastError() const { return error_; }

protected:
    bool setError(std::string why)
    {
        error_ = std::move(why);
        return false;
    }
    void clearError() { error_.clear(); }

private:
    std::string error_;
};

// Opens a controller by its path; null when it cannot be reached. The
// transport to the simulator is kept between opens: a closed handle leaves
// its connection for the next open of the same path, which takes it only
// while the simulator has not closed it (a restart or a crash since then
// connects afresh).
std::unique_ptr<DeviceHandle> openDevice(const std::string& path, std::string* error = nullptr);
// Connections kept for a path (tests).
size_t keptConnectionsForTesting(const std::string& path);

// Opens a volume or disk of the machine by name ("\\.\C:", "\\.\IDE#Disk..."),
// to ask the driver where it lies; null when there is no such volume.
std::unique_ptr<DeviceHandle> openVolume(const std::string& name);

// Drive letter of the folder that holds the running system ("C"); empty when
// it cannot be told.
std::string systemDrive();

// Roots of the logical drives ("C:\", "D:\", ...), in order.
std::vector<std::string> logicalDrives();

// Names of the machine's disk devices ("IDE#Disk...", "SCSI#Disk...").
std::vector<std::string> diskDeviceNames();

// Serial number of the physical disk behind a drive ("C"); empty when it
// cannot be told.
std::string diskSerialOfDrive(const std::string& drive);

// Asks for the machine's restart; against the simulator this restarts the
// controller's driver. True when the request was accepted.
bool requestRestart();

}  // namespace zem::plat
