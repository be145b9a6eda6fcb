// The service-manager layer: the process's three modes. Without an argument
// the server runs in the foreground, SIGTERM and SIGINT acting as STOP (taken
// on a signal-wait thread, never in a handler); "install" and "uninstall"
// write, enable and start, or stop, disable and remove the systemd unit.
#pragma once
#include <string>
#include <vector>

inline constexpr char NEL_SERVICE_NAME[] = "ZUKASERV";
inline constexpr char NEL_SERVICE_DISPLAY_NAME[] = "ZEM Mirel RAID Configuration Server";
inline constexpr char NEL_SERVICE_DESCRIPTION[] = "Provides configuration to ZEM RAID Controller";
inline constexpr char NEL_SERVICE_UNIT_FILE[] = "ZUKASERV.service";

// Where the unit goes ($ZEM_SYSTEMD_UNIT_DIR, default /etc/systemd/system)
// and which systemctl runs ($ZEM_SYSTEMCTL, default /usr/bin/systemctl).
std::string NelUnitDir();
std::string NelSystemctlPath();

// The unit text for the program at `programPath` (its folder is the
// working folder, where nel.config and the service's files live).
std::string NelServiceUnitText(const std::string& programPath);

// Runs systemctl with the arguments, by fork and exec (no shell); its exit
// status, or -1 when it could not be run.
int NelRunSystemctl(const std::vector<std::string>& args);

// 0 on success, -1 on failure; every failure is printed.
int InstallService();
int UninstallService();
// Runs the server in the foreground until STOP; false when it could not start.
bool RunService();
// What the service manager's STOP does: the server's stop event is set.
void ServiceCtrlHandler(unsigned control);
