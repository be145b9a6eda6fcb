// MirelSrv: installs, re-installs and removes the service ZUKASERV with the
// RAID library. The service registers itself ("zukaserv install" and
// "zukaserv uninstall"); MirelSrv copies the files, starts it with those
// arguments and refuses while a client is logged in, which it reads from the
// service's RemoveFlag.
#pragma once

#include <cstdint>
#include <string>

namespace zem::setup::mirelsrv {

inline constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\ZUKASERV";
inline constexpr char kRemoveFlag[] = "RemoveFlag";
// Below Program Files.
inline constexpr char kServerSubfolder[] = "ZEM MIREL/Server";
inline constexpr char kProductSubfolder[] = "ZEM MIREL";
inline constexpr char kLibraryFile[] = "libzukalib.so";
inline constexpr char kServiceFile[] = "zukaserv";

// How often uninstall reads the flag before it gives up.
inline constexpr int kLoggedInReads = 250;
inline constexpr int kMaxReads = 300;

inline constexpr char kInstallCaption[] = "Zem Mirel Server Install";
inline constexpr char kUninstallCaption[] = "Zem Mirel Server UnInstall";
inline constexpr char kInstallRefused[] = "Can't Re-Install!! Some Client Service Connected";
inline constexpr char kUninstallRefused[] = "Can't Remove!! Some Client Service Connected";
inline constexpr char kNoService[] = "No Service exist!!";

// Program Files/ZEM MIREL/Server; empty when there is no Program Files folder.
std::string serverFolder();
// The low byte of RemoveFlag: 0 a client is logged in, 1 none is (or the
// service is stopping); -1 when there is no such value (no service).
int readServiceFlag();

int32_t installServer();
int32_t uninstallServer();

}  // namespace zem::setup::mirelsrv
