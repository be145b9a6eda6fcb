// zukaserv: "install" and "uninstall" (any case) manage the systemd unit;
// anything else runs the server in the foreground.
#include "NelServiceHost.h"

#include <cstdio>
#include <strings.h>

int main(int argc, char** argv)
{
    if (argc > 1 && strcasecmp(argv[1], "install") == 0)
        return InstallService() == 0 ? 0 : 1;
    if (argc > 1 && strcasecmp(argv[1], "uninstall") == 0)
        return UninstallService() == 0 ? 0 : 1;
    std::printf(" Start RunService\n");
    std::fflush(stdout);
    bool ok = RunService();
    std::printf(" RunService return\n");
    std::fflush(stdout);
    return ok ? 0 : 1;
}
