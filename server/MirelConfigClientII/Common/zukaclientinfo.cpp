// zukaclientinfo: reads the controller, its disks and arrays from a running
// zukaserv through the remote client, as the utility on another machine
// does: it finds the service by broadcast (or takes the address given),
// logs in with the account whose password the service's secrets file holds,
// prints the model and logs out.
//
//   zukaclientinfo --secrets FILE [--host ADDRESS] [--port N]
//                  [--discovery-port N] [--user admin|guest]
//
// Exit status 0 when the model was read, 1 on a connection or login
// failure, 2 on a wrong command line. The password is never printed.
#include "NelClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

// The defaults hold for every option not given; only `secrets` has none that would do, and
// parseOptions insists on it.
struct Options {
    std::string host;  // empty: find the service by broadcast
    uint16_t port = NEL_CLIENT_COMMAND_PORT;
    uint16_t discoveryPort = NEL_CLIENT_DISCOVERY_PORT;
    std::string secrets;
    std::string user = "admin";
};

void usage()
{
    std::fprintf(stderr,
                 "usage: zukaclientinfo --secrets FILE [--host ADDRESS] [--port N] [--discovery-port N]\n"
                 "                      [--user admin|guest]\n"
                 "Without --host the service is found by a broadcast (ZEM_BROADCAST_ADDRESS,\n"
                 "default 255.255.255.255) to the discovery port.\n");
}

// Accepts only a whole decimal number from 1 to 65535: an empty text, "80x", "0" and "65536" all
// fail. The port is written only on success, so the default survives a bad value.
bool parsePort(const char* text, uint16_t* port)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (!*text || *end || value == 0 || value > 65535)
        return false;
    *port = uint16_t(value);
    return true;
}

// Options come strictly in pairs of name and value, so a last option without its value fails. If
// an option is repeated, the later value wins.
bool parseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value)
            return false;
        ++i;
        // A port that does not parse makes its condition false, falls through the remaining names,
        // none of which match, and ends in the final `return false`.
        if (arg == "--host")
            o->host = value;
        else if (arg == "--port" && parsePort(value, &o->port))
            continue;
        else if (arg == "--discovery-port" && parsePort(value, &o->discoveryPort))
            continue;
        else if (arg == "--secrets")
            o->secrets = value;
        else if (arg == "--user" && (std::strcmp(value, "admin") == 0 || std::strcmp(value, "guest") == 0))
            o->user = value;
        else
            return false;
    }
    return !o->secrets.empty();
}

// The initial password of the account from the service's secrets file
// ("NEL_SECRET_ADMIN_PASSWORD = ..."); empty when it is not there.
std::string passwordFromSecrets(const std::string& path, const std::string& user)
{
    struct stat st{};
    // Any permission bit for group or others, as in mode 0640, brings the warning. It goes to
    // stderr and the run continues.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
        std::fprintf(stderr, "zukaclientinfo: warning: %s is readable by others than its owner\n", path.c_str());
    const std::string key = user == "admin" ? "NEL_SECRET_ADMIN_PASSWORD" : "NEL_SECRET_GUEST_PASSWORD";
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The key must start the line, so indented or commented lines do not match.
        if (line.compare(0, key.size(), key) != 0)
            continue;
        const size_t equals = line.find('=', key.size());
        // Only spaces may stand between the key and the equals sign. A longer name that begins
        // with the key, such as one ending in "_OLD", is skipped by this test.
        if (equals == std::string::npos || line.find_first_not_of(' ', key.size()) != equals)
            continue;
        std::string value = line.substr(equals + 1);
        // Spaces around the value are dropped, as is the carriage return of a file with Windows
        // line ends; spaces inside it stay. A value of nothing but spaces becomes empty.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(" \r") + 1);
        // The first matching line decides, even if its value is empty; later ones are not read.
        return value;
    }
    return "";
}

// The first service that answers the broadcast; empty when none does.
std::string discover(uint16_t port)
{
    char found[4096] = {};
    // The 2 seconds count only when no discovery time is configured.
    const int rc = ExecuteBroadCast(port, found, sizeof found, 2);
    if (rc != 0) {
        std::fprintf(stderr, "zukaclientinfo: discovery failed with %d\n", rc);
        return "";
    }
    std::printf("services answering on discovery port %u:\n", unsigned(port));
    const std::string list = found;
    for (size_t at = 0; at < list.size();) {
        const size_t addressEnd = list.find('\n', at);
        const size_t nameEnd = list.find('\n', addressEnd + 1);
        // If the first search fails, the second one starts again at 0 because npos + 1 wraps, so
        // both results are checked before either is used.
        if (addressEnd == std::string::npos || nameEnd == std::string::npos)
            break;
        std::printf("  %s  %s\n", list.substr(at, addressEnd - at).c_str(),
                    list.substr(addressEnd + 1, nameEnd - addressEnd - 1).c_str());
        at = nameEnd + 1;
    }
    // ExecuteBroadCast sorts by address text, so with several services this is the first in that
    // order and not the quickest to answer. An empty list gives an empty string.
    return list.substr(0, list.find('\n'));
}

// A field filled to its last byte has no terminator; strnlen keeps the read within the field.
std::string text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

const char* raidTypeName(uint8_t type)
{
    switch (type) {
    case NEL_RAID_STRIPE: return "RAID 0";
    case NEL_RAID_MIRROR: return "RAID 1";
    case NEL_RAID_RAID5: return "RAID 5";
    case NEL_RAID_SPAN: return "span";
    case NEL_RAID_RAID01: return "RAID 0+1";
    case NEL_RAID_FREE_DISK: return "free disk";
    default: return "unknown";
    }
}

void printControllers()
{
    int count = 0;
    if (const int rc = qx_get_controller_num(&count); rc != 0) {
        std::printf("controllers: result %d\n", rc);
        return;
    }
    for (int c = 0; c < count; ++c) {
        NelControllerInfo info{};
        if (const int rc = qx_get_controller_info(c, &info); rc != 0) {
            std::printf("controller %d: result %d\n", c, rc);
            // One controller that cannot be read does not hide the others.
            continue;
        }
        std::printf("controller %d: %s by %s, id 0x%08X, %u channels, UDMA %u\n", c,
                    text(info.szChipName, sizeof info.szChipName).c_str(),
                    text(info.szVendorName, sizeof info.szVendorName).c_str(), unsigned(info.dwCtrlNumber),
                    unsigned(info.byChannelCount), unsigned(info.byUdmaMode));
    }
}

void printDisks()
{
    NelPresenceMask mask{};
    if (qx_get_device_num_MIRELII(&mask) != 0)
        return;
    std::printf("disks\n");
    const uint64_t present = mask.dw64Mask;
    for (int slot = 0; slot < 32; ++slot) {
        NelDeviceInfo d{};
        // The mask is tested first, so absent slots cost no request to the service. A disk whose
        // query fails is left out without a message.
        if (!((present >> slot) & 1) || qx_get_device_info(slot, &d) != 0)
            continue;
        // The capacity counts 512-byte sectors, of which 2048 make a MiB: 1953525168 sectors print
        // as 953869 MiB, rounded down. A hub port of 255 means that the disk is not behind a hub.
        std::printf("  %2d  %-20s %-24s %8llu MiB  channel %u%s\n", slot, text(d.szSerial, sizeof d.szSerial).c_str(),
                    text(d.szModel, sizeof d.szModel).c_str(), static_cast<unsigned long long>(d.dw64Capacity / 2048),
                    unsigned(d.byChannelId), d.byHubPort != 255 ? " (hub)" : "");
    }
}

void printArrays()
{
    int count = 0;
    unsigned char order[32] = {};
    if (qx_get_sorted_array_index(&count, order) != 0)
        return;
    std::printf("arrays\n");
    int shown = 0;
    // The second bound keeps the index inside `order` whatever count is reported.
    for (int i = 0; i < count && i < 32; ++i) {
        NelArrayInfo a{};
        if (qx_get_array_info(order[i], &a) != 0 || a.byRaidType == NEL_RAID_FREE_DISK)
            continue;  // the list names every free disk too
        ++shown;
        std::printf("  %2u  %-9s %-24s members %u, %llu MiB%s%s\n", unsigned(order[i]), raidTypeName(a.byRaidType),
                    text(a.szName, sizeof a.szName).c_str(), unsigned(a.byMemberCount),
                    static_cast<unsigned long long>(a.dw64Capacity / 2048), (a.wFlags & NEL_RA_BROKEN) ? ", broken" : "",
                    (a.wFlags & NEL_RA_NEED_SYNC) ? ", needs sync" : "");
    }
    if (shown == 0)
        std::printf("  none\n");
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        usage();
        return 2;
    }
    // Read before any network traffic, so a missing password ends the run without a broadcast or a
    // connection.
    std::string password = passwordFromSecrets(options.secrets, options.user);
    if (password.empty()) {
        std::fprintf(stderr, "zukaclientinfo: no password of %s in %s\n", options.user.c_str(),
                     options.secrets.c_str());
        return 1;
    }
    if (options.host.empty())
        options.host = discover(options.discoveryPort);
    if (options.host.empty()) {
        std::fprintf(stderr, "zukaclientinfo: no service answered; give its address with --host\n");
        return 1;
    }

    NelClientSession* session = NelGetMainSession();
    // Each step runs only if the one before gave 0, so `rc` holds the code of the first that
    // failed.
    int rc = NelNetInit();
    if (rc == 0)
        rc = NelConnectServer(session, options.host.c_str(), options.port);
    if (rc == 0)
        rc = NelLogin(session, options.user.c_str(), password.c_str());
    // Wiped as soon as the login has been tried, on success and failure alike, since nothing later
    // needs it.
    explicit_bzero(password.data(), password.size());
    if (rc != 0) {
        std::fprintf(stderr, "zukaclientinfo: connecting to %s port %u and logging in as %s failed with %d\n",
                     options.host.c_str(), unsigned(options.port), options.user.c_str(), rc);
        NelDisconnect(session);
        return 1;
    }
    std::printf("logged in to %s (%s) port %u as %s\n", options.host.c_str(),
                session->szHostName[0] ? session->szHostName : "no host name", unsigned(options.port),
                options.user.c_str());
    // These take no session because the qx_ functions fetch the main session themselves, the same
    // one that was logged in above.
    printControllers();
    printDisks();
    printArrays();
    // The order matters: the logout needs the connection that the next call closes, and the
    // network cleanup comes after both.
    NelLogout(session, nullptr);
    NelDisconnect(session);
    NelNetCleanup();
    return 0;
}
