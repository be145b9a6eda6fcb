// zemsimctl: changes the simulated hardware while everything runs and reads
// back what the simulator saw.
#include "zem/platform/SimClient.h"
#include "zem/platform/SimWire.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

using nlohmann::json;
namespace wire = zem::plat::wire;

namespace {

// Everything goes to stderr, even for --help, so stdout carries nothing but the simulator's JSON.
// main sends the command word on without checking it against this list, so a command missing here
// still reaches the daemon. The joined literals are the format string itself: a percent sign added
// to the text has to be doubled.
void usage()
{
    std::fprintf(stderr,
                 "usage: zemsimctl [--run DIR] COMMAND [key=value | key:=JSON ...]\n"
                 "       zemsimctl [--run DIR] json '{\"cmd\": ...}'\n"
                 "  key=value passes a text (numbers may be written 31 or 0x1F);\n"
                 "  key:=JSON passes a JSON value (lists, objects, null, true).\n"
                 "commands:\n"
                 "  ping | status | shutdown\n"
                 "  set-controller [controller=N] number= chip= vendor= pio= mwdma= udma=\n"
                 "                 reportedChannels= capabilities= packetId=\n"
                 "  set-channel channel=N ioBase= controlBase= busMasterBase= cable= flags= invalid=true|false\n"
                 "  add-hub|plug-hub channel=N port=0|1 [name=H] [text= type= deviceId= revision= maxDevices=]\n"
                 "           (name of a pulled hub: it comes back with its disks)\n"
                 "  pull-hub channel=N port=0|1            the hub keeps its disks\n"
                 "  remove-hub channel=N port=0|1          its disks fall out\n"
                 "  move-hub channel=N port=0|1 toChannel=N toPort=0|1\n"
                 "  fail-hub | mend-hub channel=N port=0|1\n"
                 "  add-disk serial=S [model= firmware= secondText= sizeMiB=|sizeGiB=|sectors= notRaidDisk=\n"
                 "           driverId= status= modes:=[..] byte216= byte217= trailer= failed=]\n"
                 "           [channel=N port=0|1 [hubPort=0..3]]\n"
                 "  remove-disk serial=S | driverId=N\n"
                 "  plug serial=S channel=N port=0|1 [hubPort=0..3]   (moves a plugged disk)\n"
                 "  move serial=S channel=N port=0|1 [hubPort=0..3]   (a plugged disk only)\n"
                 "  pull serial=S | fail serial=S | mend serial=S\n"
                 "  set-smart serial=S [status=N] [enabled=true|false] [reset=true] [replace=true]\n"
                 "            [attributes:='[{\"id\":5,\"current\":10,\"worst\":10,\"raw\":0,\"flags\":51,\"threshold\":36}]']\n"
                 "  set-volume name=C: kind=0|1|2 [valid=1] [members:='[{\"serial\":S,\"entry\":255}]']\n"
                 "             [packetId=N] [serial=HOST-DISK-SERIAL]\n"
                 "  remove-volume name=C: | set-system-drive drive=C\n"
                 "metadata (written behind the driver's back, as a disk from elsewhere):\n"
                 "  image serial=S                          the image, decoded, with its verdict\n"
                 "  write-array type=span|stripe|mirror|raid5|raid01 disks:='[\"S1\",\"S2\"]'\n"
                 "              [sizeMiB=N] [blockKiB=64] [layout=0..3] [keepData=true] [name=T]\n"
                 "  write-old-image version=1|2 type=T (disks:='[..]' | serial=S [position= diskId= memberIds:=[..]])\n"
                 "              [members= source= blockExponent= regionSize=|regionMiB= migrating=\n"
                 "               migrationPosition= layout= flag8= flag10= inUse=]\n"
                 "  write-image serial=S [hex=.. | zero=true] [corrupt=KIND] [patch:='[{\"offset\":N,\"hex\":\"ff\"}]']\n"
                 "              [seal=true|false]   KIND: signature header-checksum entry-checksum count\n"
                 "              too-many mask slot region-empty region-end region-beyond-disk\n"
                 "              member-count member-position block-size member-size\n"
                 "  clear-image serial=S\n"
                 "data (through the arrays the driver builds from the images):\n"
                 "  arrays                                        arrays as the driver sees them, pairings\n"
                 "  write-pattern TARGET seed=N [first=N] [count=N]\n"
                 "  read-pattern  TARGET seed=N [first=N] [count=N]   compares with the pattern\n"
                 "  hash          TARGET [first=N count=N | slot=0|1 (a disk's region)]\n"
                 "  check-mirror  ARRAY | check-parity ARRAY\n"
                 "    TARGET: serial=S | driverId=N (a disk) or ARRAY\n"
                 "    ARRAY:  array=ID | arrayName=NAME | arraySerial=S [slot=0|1]\n"
                 "events (only while the controller's capabilities have bit 4):\n"
                 "  inject-event [controller=N] [kind= channel= port= hubPort= driverId=]\n"
                 "               [length= magic= zero=]  |  inject-event hex=BYTES (sent as they are)\n"
                 "faults (kept by the running daemon only):\n"
                 "  fault type=reject-code code=0x4D008|0x4FC00|0\n"
                 "  fault type=fail opcode=N [count=N] [driverId=N]\n"
                 "  fault type=reply opcode=N [count=N] [truncate=N] [extend=N] [drop=true]\n"
                 "        [patch:='[{\"offset\":N,\"hex\":\"ff00\"}]']   (offset from the payload start)\n"
                 "  fault type=drop opcode=N [count=N]          carried out, no reply\n"
                 "  fault type=delay opcode=N ms=N [count=N]    carried out, reply held back\n"
                 "  fault type=crash opcode=N [when=before|after|midway] [skip=N]\n"
                 "  fault type=pull-on opcode=N [count=N] serial=S   the Nth packet pulls the disk\n"
                 "  crash                                       the daemon dies at once\n"
                 "  clear-faults | log [since=N] | clear-log\n"
                 "The run folder is --run, else $ZEM_RUN_DIR, else /run/zemsim.\n");
}

}  // namespace

// Builds one JSON request from the arguments, sends it over the control socket and prints the
// answer. The exit code tells callers where it ended: 0 done, 1 refused by the simulator, 2 bad
// command line, 3 no usable answer from a simulator.
int main(int argc, char** argv)
{
    const char* env = std::getenv("ZEM_RUN_DIR");
    // An empty ZEM_RUN_DIR counts as unset; otherwise the socket path would start at the root
    // folder.
    std::string runDir = env && *env ? env : "/run/zemsim";
    int i = 1;
    // Only leading options are read: the loop ends at the first argument that does not begin with
    // "--". A --run placed after the command is therefore taken as a key=value pair and refused
    // for its missing equals sign.
    while (i < argc && std::string(argv[i]).rfind("--", 0) == 0) {
        std::string a = argv[i];
        // A --run with nothing behind it fails this test and falls to the last branch, which ends
        // with 2.
        if (a == "--run" && i + 1 < argc) {
            runDir = argv[i + 1];
            i += 2;
        } else if (a == "--help") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    // Starts as JSON null. The json form replaces it whole, while the key=value form turns it into
    // an object with the first assignment.
    json req;
    std::string cmd = argv[i++];
    try {
        if (cmd == "json") {
            // i already points behind the command word, so exactly one argument must remain. With
            // "json" and one text argc is 3 and i is 2, which passes; a JSON text the shell split
            // at its spaces leaves more and is refused.
            if (i + 1 != argc) {
                usage();
                return 2;
            }
            req = json::parse(argv[i]);
        } else {
            // Set before the pairs are read, so a pair whose key is cmd replaces the command word.
            // Repeated keys behave the same way: the last one wins.
            req["cmd"] = cmd;
            for (; i < argc; ++i) {
                std::string a = argv[i];
                // The first equals sign splits the argument, so the value may hold more of them:
                // name=a=b gives the key name and the text "a=b".
                size_t eq = a.find('=');
                // Refusing an empty key also keeps the index eq - 1 below inside the string.
                if (eq == std::string::npos || eq == 0) {
                    std::fprintf(stderr, "zemsimctl: expected key=value, got %s\n", a.c_str());
                    return 2;
                }
                // A colon before the equals sign marks a JSON value. In disks:=["S1","S2"] eq is 6
                // and the character at 5 is the colon, so the key is the first five characters and
                // the rest is parsed as a list. Without the colon the value stays text: port=1
                // sends "1", not the number 1.
                if (a[eq - 1] == ':')
                    req[a.substr(0, eq - 1)] = json::parse(a.substr(eq + 1));
                else
                    req[a.substr(0, eq)] = a.substr(eq + 1);
            }
        }
    } catch (const json::exception& e) {
        // Reached for the json form and for a bad := value alike. Nothing has been sent yet, so
        // the simulator is unchanged.
        std::fprintf(stderr, "zemsimctl: not JSON: %s\n", e.what());
        return 2;
    }

    std::string error;
    // The connection is opened only once the request is complete, so mistakes in the arguments are
    // reported even when no daemon runs.
    auto conn = zem::plat::SimConnection::open(runDir + "/" + wire::kControlSocket, &error);
    if (!conn) {
        std::fprintf(stderr, "zemsimctl: no simulator: %s\n", error.c_str());
        return 3;
    }
    std::string text = req.dump();
    std::vector<uint8_t> reply;
    uint32_t status = 0;
    // False means that the exchange itself failed. A refused command still counts as an answer; it
    // is told apart below by status and by the body.
    if (!conn->exchange(wire::kKindControl, 0, text.data(), text.size(), &reply, &status, wire::kMaxBody)) {
        std::fprintf(stderr, "zemsimctl: the simulator did not answer\n");
        return 3;
    }
    json r;
    try {
        // Parsed from the byte range, so the reply needs no terminating zero.
        r = json::parse(reply.begin(), reply.end());
    } catch (const json::exception&) {
        std::fprintf(stderr, "zemsimctl: the simulator's answer is not JSON\n");
        return 3;
    }
    // Success needs both signs: the status of the wire reply and "ok": true in the body. A body
    // without "ok" counts as a refusal.
    if (status != wire::kOk || !r.value("ok", false)) {
        std::fprintf(stderr, "zemsimctl: %s\n", r.value("error", std::string("refused")).c_str());
        return 1;
    }
    // With "ok" taken out, a plain {"ok": true} leaves an empty object and nothing is printed, so
    // a command without results is silent. Other fields are printed indented by two spaces.
    r.erase("ok");
    if (!r.empty()) std::printf("%s\n", r.dump(2).c_str());
    return 0;
}
