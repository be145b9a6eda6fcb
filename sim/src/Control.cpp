/*
 * Turns a JSON command into changes of the simulated machine or into a report about it, and
 * answers with a JSON object whose "ok" tells whether it was carried out. handle keeps a copy of
 * the topology and the event count, lets run pick the group of commands that knows the name, and
 * puts both back when anything throws. The hardware commands edit the topology, and plug changes
 * go through changed, which tells the driver side of them. Fault, event and log commands work on
 * the running simulator and leave the topology alone, so they do not report a change.
 */
#include "Control.h"

#include "Driver.h"
#include "ZemDriverProto.h"
#include "zem/platform/SimWire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unistd.h>

namespace zem::sim {
namespace proto = zem::proto;
namespace wire = zem::plat::wire;

// Separators go before the digits are paired, so "DE:AD be" gives the bytes DE AD BE and "1 23 4"
// gives 12 34. An empty text gives an empty list; a caller that needs at least one byte checks for
// that itself.
std::vector<uint8_t> parseHex(const std::string& s)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : s)
        if (c != ' ' && c != ':') digits.push_back(c);
    if (digits.size() % 2 != 0) throw SimError("hex: an even number of digits is expected");
    for (size_t i = 0; i < digits.size(); i += 2) {
        unsigned v = 0;
        // sscanf alone is too lenient: for "5g" it would stop after the 5 and still report
        // success, and it takes a sign as in "+5". Testing both characters refuses such pairs.
        if (std::sscanf(digits.substr(i, 2).c_str(), "%2x", &v) != 1 || !std::isxdigit(uint8_t(digits[i])) ||
            !std::isxdigit(uint8_t(digits[i + 1])))
            throw SimError("hex: not a hex text: " + s);
        out.push_back(uint8_t(v));
    }
    return out;
}

namespace {

// The report of the active faults for "status". For reply and delay faults a "remaining" of -1
// means the fault lasts until it is cleared, and of a reply's patches just the number is shown.
json faultsJson(const Faults& f)
{
    json j;
    j["rejectCode"] = f.rejectCode;
    j["fail"] = json::array();
    for (auto& x : f.fails) {
        json e = {{"opcode", x.opcode}, {"remaining", x.remaining}};
        if (x.diskId) e["driverId"] = *x.diskId;
        j["fail"].push_back(e);
    }
    j["reply"] = json::array();
    for (auto& x : f.replies)
        j["reply"].push_back({{"opcode", x.opcode},
                              {"remaining", x.remaining},
                              {"truncate", x.truncate},
                              {"extend", x.extend},
                              {"drop", x.drop},
                              {"patches", x.patches.size()}});
    j["delay"] = json::array();
    for (auto& x : f.delays) j["delay"].push_back({{"opcode", x.opcode}, {"ms", x.ms}, {"remaining", x.remaining}});
    j["pullOn"] = json::array();
    for (auto& x : f.pullOn)
        j["pullOn"].push_back({{"opcode", x.opcode}, {"count", x.countdown}, {"driverId", x.driverId}});
    if (f.crash) {
        // Indexed by the value of f.crash->when, so the order of the names has to follow the
        // values of Before, After and Midway.
        static const char* names[] = {"before", "after", "midway"};
        j["crash"] = {{"opcode", f.crash->opcode}, {"when", names[f.crash->when]}, {"skip", f.crash->skip}};
    } else {
        j["crash"] = nullptr;
    }
    return j;
}

// A location given as flat fields of the request, with an optional prefix
// ("to" for the target of a move: toChannel, toPort, ...).
std::optional<Location> flatLocation(const json& r, const std::string& prefix = "")
{
    // Builds the field name: without a prefix "channel" stays as it is, with "to" it becomes
    // "tochannel" and then, by raising the character at index 2, "toChannel".
    auto key = [&](const char* k) {
        if (prefix.empty()) return std::string(k);
        std::string s = prefix + k;
        s[prefix.size()] = char(std::toupper(uint8_t(s[prefix.size()])));
        return s;
    };
    // The channel alone decides whether a location was given. Without it the result is empty even
    // if a port is named, and callers take that as an unplugged disk or refuse the command.
    if (!r.contains(key("channel"))) return std::nullopt;
    json l = {{"controller", r.value(key("controller"), json(0))}, {"channel", r[key("channel")]},
              {"port", r.value(key("port"), json(nullptr))}};
    if (r.contains(key("hubPort"))) l["hubPort"] = r[key("hubPort")];
    return locationFrom(l);
}

// How many packets a fault lasts: "count" (at least 1), else until cleared.
int64_t faultCount(const json& r)
{
    // -1 stands for "until cleared". An explicit 0 is refused, since a fault that lasts for no
    // packet would do nothing.
    if (!r.contains("count")) return -1;
    int64_t n = int64_t(getUnsigned(r, "count", 1000000));
    if (n == 0) throw SimError("count: at least 1");
    return n;
}

// True for a disk that sits on the hub at this channel port. A disk plugged straight into the port
// has a negative hubPort and does not count; the hubPort of the location passed in is not looked
// at.
bool onHubAt(const Disk& d, const Location& hubPort)
{
    return d.location && d.location->hubPort >= 0 && d.location->controller == hubPort.controller &&
           d.location->channel == hubPort.channel && d.location->port == hubPort.port;
}

}  // namespace

// Both flags are cleared on entry, so the caller can rely on them whatever the command was. A
// failure never leaves as an exception derived from std::exception; it becomes a reply with "ok"
// false and the text of the error.
json ControlHandler::handle(const json& request, bool* changed, bool* shutdown)
{
    *changed = false;
    *shutdown = false;
    // With this copy, a command may change st_ step by step and throw half way. move-hub depends
    // on it: it pulls the hub before it knows whether the target port accepts it. Faults and disk
    // files are not part of the copy, so code that touches them has to finish its checks first.
    State saved = st_;
    const size_t events = sim_.events.size();
    try {
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
            throw SimError("a command object with \"cmd\" is expected");
        json reply = run(request["cmd"].get<std::string>(), request, changed, shutdown);
        // Checks the topology as a whole after the edit. A failure here takes the same way out as
        // any refusal, so the command is undone. Commands that report no change skip the check.
        if (*changed) st_.validate();
        reply["ok"] = true;
        return reply;
    } catch (const std::exception& e) {
        // A refused command leaves the hardware as it was. Commands that
        // write disks check everything before their first write.
        st_ = std::move(saved);
        // Events of the refused command lie behind the count taken at the start; cutting the queue
        // back to it removes just those.
        sim_.events.truncate(events);
        *changed = false;
        return {{"ok", false}, {"error", e.what()}};
    }
}

// The controller defaults to 0, so requests for a machine with one controller may omit it. The
// limit of 15 bounds the field; the test against the list decides whether the controller exists.
Controller& ControlHandler::controllerRef(const json& r)
{
    size_t i = size_t(getUnsigned(r, "controller", 15, 0));
    if (i >= st_.controllers.size()) throw SimError("no controller " + std::to_string(i));
    return st_.controllers[i];
}

// The channel has no default, unlike the controller. Several commands call this and drop the
// result, just to have the controller and channel checked before portRef's numbers are used as
// indexes.
Channel& ControlHandler::channelRef(const json& r)
{
    Controller& k = controllerRef(r);
    size_t ch = size_t(getUnsigned(r, "channel", 255));
    if (ch >= k.channels.size()) throw SimError("no channel " + std::to_string(ch));
    return k.channels[ch];
}

// A channel port named by the request (no hub port).
Location ControlHandler::portRef(const json& r)
{
    // The port is limited to 0 or 1, and a hubPort of -1 marks the channel port itself. Whether
    // the controller and channel exist is not checked here; channelRef does that.
    return Location{int(getUnsigned(r, "controller", 15, 0)), int(getUnsigned(r, "channel", 255)),
                    int(getUnsigned(r, "port", 1)), -1};
}

// "serial" wins when both names are given. The result points into st_.disks, so it must not be
// used after a disk has been added to or erased from that list.
Disk& ControlHandler::diskRef(const json& r)
{
    Disk* d = nullptr;
    if (r.contains("serial"))
        d = st_.diskBySerial(getText(r, "serial", 64));
    else if (r.contains("driverId"))
        d = st_.diskById(uint16_t(getUnsigned(r, "driverId", 0xFFFF)));
    else
        throw SimError("name the disk by \"serial\" or \"driverId\"");
    if (!d) throw SimError("no such disk");
    return *d;
}

// Every change of what is plugged or working has to come through here, because the generation
// count and the event belong together. Moving a disk within one controller calls this twice and so
// raises that controller's generation by 2; between two controllers each gets 1.
void ControlHandler::changed(const Location& at, uint8_t kind, uint16_t driverId)
{
    if (size_t(at.controller) >= st_.controllers.size()) throw SimError("no such controller");
    ++st_.controllers[size_t(at.controller)].hotplugGeneration;
    sim_.events.raise(st_, at.controller, kind, at, driverId);
}

// Takes the hub off its port; its disks stay on it (keepDisks: the hub is
// kept among the pulled hubs) or fall out unplugged.
void ControlHandler::pullHub(const Location& at, bool keepDisks)
{
    // Indexes without checks, so callers must have run channelRef on the same request first.
    auto& slot = st_.controllers[size_t(at.controller)].channels[size_t(at.channel)].hubs[at.port];
    if (!slot) throw SimError("no hub at " + locationText(at));
    Hub hub = *slot;
    for (auto& d : st_.disks)
        if (onHubAt(d, at)) {
            // The seat remembers the hub by name and the port on it, which is all plugHub needs to
            // put the disk back. It has to be taken before the location is reset on the next line.
            if (keepDisks) d.seat = HubSeat{hub.name, d.location->hubPort};
            d.location.reset();
        }
    slot.reset();
    // One event covers the hub and its disks; the disks that go with it raise none of their own.
    changed(at, wire::kEventHubPulled, 0);
    if (keepDisks) st_.pulledHubs.push_back(std::move(hub));
}

// Puts a hub on an empty channel port, with the disks that sit on it.
void ControlHandler::plugHub(const Location& at, Hub hub)
{
    // The target of a move-hub has not been through channelRef, so the controller and channel are
    // checked here before they serve as indexes.
    if (size_t(at.controller) >= st_.controllers.size()) throw SimError("no controller " + std::to_string(at.controller));
    Controller& k = st_.controllers[size_t(at.controller)];
    if (size_t(at.channel) >= k.channels.size()) throw SimError("no channel " + std::to_string(at.channel));
    auto& slot = k.channels[size_t(at.channel)].hubs[at.port];
    if (slot) throw SimError("that port already holds a hub");
    if (st_.diskAt(at)) throw SimError("that port holds a disk; pull it first");
    // Copied because the hub is moved into the slot next, while the name is still needed to find
    // its disks.
    std::string name = hub.name;
    slot = std::move(hub);
    changed(at, wire::kEventHubPlugged, 0);
    for (auto& d : st_.disks)
        if (d.seat && d.seat->hub == name) {
            // The disk keeps its port on the hub and takes the rest from the new place: one seated
            // on hub port 3 of a hub now plugged at channel 2, port 0 gets channel 2, port 0,
            // hubPort 3.
            d.location = Location{at.controller, at.channel, at.port, d.seat->hubPort};
            d.seat.reset();
        }
}

// Tries the groups in turn, and a name that no group claims is an error. Only the hardware group
// sets changedOut, which makes handle validate the topology afterwards.
json ControlHandler::run(const std::string& cmd, const json& r, bool* changedOut, bool* shutdown)
{
    json out = json::object();
    if (cmd == "ping") return out;
    // Data through disks and arrays: disk contents only, nothing to save.
    if (ArrayRuntime::isDataCommand(cmd)) return sim_.arrays.dataCommand(sim_, r);

    if (cmd == "status") {
        checkKeys(r, {"cmd"}, cmd.c_str());
        out["state"] = toJson(st_);
        out["faults"] = faultsJson(sim_.faults);
        out["logNext"] = sim_.log.next();
        out["diskNames"] = Driver(sim_).diskNames();
        out["events"] = {{"subscribers", sim_.events.subscribers}, {"delivered", sim_.events.delivered}};
        out["driver"] = sim_.arrays.stepsJson(ArrayRuntime::viewsOf(sim_).views);
        // Has to follow the assignment of "driver" above, which replaces the whole object.
        out["driver"]["restarts"] = st_.restarts;
        return out;
    }

    if (cmd == "shutdown") {
        *shutdown = true;
        return out;
    }

    if (cmd == "crash") {
        checkKeys(r, {"cmd"}, cmd.c_str());
        Driver::crashNow();
    }

    if (hardware(cmd, r, out)) {
        *changedOut = true;
        return out;
    }
    // Metadata lives on the disks and faults in the running daemon: neither
    // changes the saved topology.
    if (metadata(cmd, r, out) || faults(cmd, r, out)) return out;
    throw SimError("unknown command \"" + cmd + "\"");
}

// Commands that change the hardware; false when `cmd` is none of them.
bool ControlHandler::hardware(const std::string& cmd, const json& r, json& out)
{
    // Each branch checks the request's keys before it edits anything, so a misspelt field is
    // refused and not silently ignored.
    if (cmd == "set-controller") {
        checkKeys(r,
                  {"cmd", "controller", "number", "chip", "vendor", "pio", "mwdma", "udma", "reportedChannels",
                   "capabilities", "packetId"},
                  cmd.c_str());
        applyControllerFields(controllerRef(r), r);
        return true;
    }

    if (cmd == "set-channel") {
        checkKeys(r, {"cmd", "controller", "channel", "ioBase", "controlBase", "busMasterBase", "cable", "flags", "invalid"},
                  cmd.c_str());
        Channel& c = channelRef(r);
        applyChannelFields(c, r);
        // Comes after the other fields, so the bit set or cleared here stands whatever they did to
        // c.flags. Without "invalid" the flags stay as the fields left them.
        if (r.contains("invalid")) {
            if (getUnsigned(r, "invalid", 1))
                c.flags |= proto::kChanFlagInvalid;
            else
                c.flags &= ~proto::kChanFlagInvalid;
        }
        return true;
    }

    if (cmd == "add-hub" || cmd == "plug-hub") {
        checkKeys(r,
                  {"cmd", "controller", "channel", "port", "name", "text", "type", "deviceId", "revision", "maxDevices"},
                  cmd.c_str());
        channelRef(r);
        Location at = portRef(r);
        std::string name = getText(r, "name", 32, "");
        // Both command names do the same: a name found among the pulled hubs brings that hub back,
        // any other name, or none, makes a new hub.
        auto pulled = std::find_if(st_.pulledHubs.begin(), st_.pulledHubs.end(), [&](const Hub& h) { return h.name == name; });
        Hub hub;
        if (!name.empty() && pulled != st_.pulledHubs.end()) {
            // A hub pulled earlier comes back with its disks.
            for (auto key : {"text", "type", "deviceId", "revision", "maxDevices"})
                if (r.contains(key)) throw SimError(std::string("a pulled hub keeps its fields; drop \"") + key + "\"");
            // Copied before the erase, which ends the life of the element the iterator points to.
            // The entry must go, or the hub would be both plugged and pulled.
            hub = *pulled;
            st_.pulledHubs.erase(pulled);
        } else {
            // What remains after the keys for the command and the place are removed describes the
            // hub itself, and hubFrom gets nothing else.
            json h = r;
            for (auto key : {"cmd", "controller", "channel", "port"}) h.erase(key);
            hub = hubFrom(h);
            if (hub.name.empty()) hub.name = st_.freeHubName();
        }
        out["name"] = hub.name;
        plugHub(at, std::move(hub));
        return true;
    }

    if (cmd == "remove-hub" || cmd == "pull-hub") {
        checkKeys(r, {"cmd", "controller", "channel", "port"}, cmd.c_str());
        channelRef(r);
        // pull-hub keeps the hub and its seated disks for a later plug-hub by name; remove-hub
        // drops the hub and leaves its disks unplugged, without a seat.
        pullHub(portRef(r), cmd == "pull-hub");
        return true;
    }

    if (cmd == "move-hub") {
        checkKeys(r, {"cmd", "controller", "channel", "port", "toController", "toChannel", "toPort"}, cmd.c_str());
        channelRef(r);
        Location from = portRef(r);
        auto to = flatLocation(r, "to");
        if (!to || to->hubPort >= 0) throw SimError("give toChannel and toPort");
        // The hub goes through the list of pulled hubs so that its disks get seats; pullHub
        // appends it last, hence back(). As the port is empty by then, a move onto the hub's own
        // port goes through too, as a pull and a plug.
        pullHub(from, true);
        Hub hub = std::move(st_.pulledHubs.back());
        st_.pulledHubs.pop_back();
        out["name"] = hub.name;
        plugHub(*to, std::move(hub));
        return true;
    }

    if (cmd == "fail-hub" || cmd == "mend-hub") {
        checkKeys(r, {"cmd", "controller", "channel", "port"}, cmd.c_str());
        Channel& c = channelRef(r);
        Location at = portRef(r);
        if (!c.hubs[at.port]) throw SimError("no hub at " + locationText(at));
        bool fail = cmd == "fail-hub";
        // A command that would change nothing is refused, so it raises no event and no generation.
        // The same holds for "fail" and "mend" of a disk.
        if (c.hubs[at.port]->failed == fail) throw SimError(fail ? "the hub has failed already" : "the hub works");
        c.hubs[at.port]->failed = fail;
        changed(at, fail ? wire::kEventHubFailed : wire::kEventHubMended, 0);
        return true;
    }

    if (cmd == "add-disk") {
        checkKeys(r,
                  {"cmd", "driverId", "serial", "model", "firmware", "secondText", "sectors", "sizeMiB", "sizeGiB", "status",
                   "modes", "notRaidDisk", "byte216", "byte217", "trailer", "controller", "channel", "port", "hubPort",
                   "duplicateSerial", "failed", "smart"},
                  cmd.c_str());
        json dj = r;
        for (auto key : {"cmd", "sizeMiB", "sizeGiB", "controller", "channel", "port", "hubPort", "duplicateSerial"})
            dj.erase(key);
        // "sectors" wins over "sizeMiB", and that over "sizeGiB". With 512-byte sectors 1 MiB is
        // 2048 sectors, so the default of 4 GiB gives 4 * 2048 * 1024 = 8388608. Both limits allow
        // the same largest size, 2^28 MiB or 2^18 GiB.
        if (!dj.contains("sectors")) {
            if (r.contains("sizeMiB"))
                dj["sectors"] = getUnsigned(r, "sizeMiB", uint64_t(1) << 28) * 2048;
            else
                dj["sectors"] = getUnsigned(r, "sizeGiB", 1u << 18, 4) * 2048 * 1024;
        }
        Disk d = diskFrom(dj);
        if (!getUnsigned(r, "duplicateSerial", 1, 0) && st_.diskBySerial(d.serial))
            throw SimError("a disk with serial " + d.serial + " exists");
        // Id 0 means "pick one". The id must be settled before the next lines, because the name of
        // the image file is made from it.
        if (d.driverId == 0) d.driverId = st_.freeDriverId();
        if (st_.diskById(d.driverId)) throw SimError("driver id " + std::to_string(d.driverId) + " is in use");
        d.image = imageName(d.driverId);
        d.location = flatLocation(r);
        st_.disks.push_back(d);
        // Validated here and not just in handle, because the file work below cannot be rolled
        // back.
        st_.validate();
        // A new disk is blank, whatever an earlier disk left in its file.
        sim_.disks.closeFiles();
        ::unlink((sim_.stateDir + "/" + d.image).c_str());
        createImage(sim_.stateDir, d);
        if (d.location) changed(*d.location, wire::kEventDiskPlugged, d.driverId);
        out["driverId"] = d.driverId;
        return true;
    }

    if (cmd == "remove-disk") {
        checkKeys(r, {"cmd", "serial", "driverId"}, cmd.c_str());
        Disk& d = diskRef(r);
        // Raised while d still refers to the disk; the image path is copied for the same reason,
        // as the erase below leaves d pointing at another disk or past the end.
        if (d.location) changed(*d.location, wire::kEventDiskPulled, d.driverId);
        std::string image = sim_.stateDir + "/" + d.image;
        st_.disks.erase(st_.disks.begin() + (&d - st_.disks.data()));
        sim_.disks.closeFiles();
        ::unlink(image.c_str());
        return true;
    }

    // "plug" also accepts a disk that is plugged elsewhere and then acts like "move"; "move"
    // insists that the disk is plugged already.
    if (cmd == "plug" || cmd == "move") {
        checkKeys(r, {"cmd", "serial", "driverId", "controller", "channel", "port", "hubPort"}, cmd.c_str());
        Disk& d = diskRef(r);
        auto loc = flatLocation(r);
        if (!loc) throw SimError("give the channel and port to plug into");
        if (cmd == "move" && !d.location) throw SimError("the disk is not plugged; plug it");
        // The disk itself is let through here when it holds the place, so that the next check can
        // give the more fitting message.
        if (Disk* o = st_.diskAt(*loc); o && o != &d) throw SimError(locationText(*loc) + " is taken by " + o->serial);
        if (d.location == loc) throw SimError("the disk is plugged there already");
        // A move is a pull and a plug, as the driver sees it.
        if (d.location) changed(*d.location, wire::kEventDiskPulled, d.driverId);
        d.location = loc;
        // A disk taken from a pulled hub still has its seat there. Left in place, plugging that
        // hub again would drag the disk back onto it.
        d.seat.reset();
        changed(*loc, wire::kEventDiskPlugged, d.driverId);
        return true;
    }

    if (cmd == "pull") {
        checkKeys(r, {"cmd", "serial", "driverId"}, cmd.c_str());
        Disk& d = diskRef(r);
        if (!d.location) throw SimError("the disk is not plugged");
        // Copied first, since the event needs the old place and is raised when the disk has
        // already left it.
        Location at = *d.location;
        d.location.reset();
        changed(at, wire::kEventDiskPulled, d.driverId);
        return true;
    }

    if (cmd == "fail" || cmd == "mend") {
        checkKeys(r, {"cmd", "serial", "driverId"}, cmd.c_str());
        Disk& d = diskRef(r);
        bool fail = cmd == "fail";
        if (d.failed == fail) throw SimError(fail ? "the disk has failed already" : "the disk works");
        d.failed = fail;
        // An unplugged disk can fail or be mended too, but the driver cannot see it, so there is
        // no event.
        if (d.location) changed(*d.location, fail ? wire::kEventDiskFailed : wire::kEventDiskMended, d.driverId);
        return true;
    }

    if (cmd == "set-smart") {
        checkKeys(r, {"cmd", "serial", "driverId", "enabled", "status", "attributes", "replace", "reset"}, cmd.c_str());
        Disk& d = diskRef(r);
        // The reset comes first, so a request that also gives fields ends with the defaults plus
        // those fields.
        if (getUnsigned(r, "reset", 1, 0)) d.smart = defaultSmart();
        applySmartFields(d.smart, r, getUnsigned(r, "replace", 1, 0) != 0);
        return true;
    }

    if (cmd == "set-volume") {
        checkKeys(r, {"cmd", "name", "valid", "kind", "members", "packetId", "serial"}, cmd.c_str());
        json v = r;
        v.erase("cmd");
        // The volume is put as the only one into a copy of the whole state and read back, so it
        // passes through the same parser as a saved topology. Only that volume is taken from the
        // result; it replaces one of the same name or is appended.
        json wrapped = toJson(st_);
        wrapped["volumes"] = json::array({v});
        Volume nv = fromJson(wrapped).volumes.front();
        if (Volume* old = st_.volume(nv.name))
            *old = nv;
        else
            st_.volumes.push_back(nv);
        return true;
    }

    if (cmd == "remove-volume") {
        checkKeys(r, {"cmd", "name"}, cmd.c_str());
        Volume* v = st_.volume(getText(r, "name", 255));
        if (!v) throw SimError("no such volume");
        st_.volumes.erase(st_.volumes.begin() + (v - st_.volumes.data()));
        return true;
    }

    if (cmd == "set-system-drive") {
        checkKeys(r, {"cmd", "drive"}, cmd.c_str());
        std::string d = getText(r, "drive", 1);
        if (!d.empty() && !std::isalpha(uint8_t(d[0]))) throw SimError("drive: a letter is expected");
        // Stored in upper case, so "c" becomes "C". An empty text is accepted and clears the
        // drive.
        st_.systemDrive = d.empty() ? d : std::string(1, char(std::toupper(uint8_t(d[0]))));
        return true;
    }
    return false;
}

// Faults, injected events and the packet log; false for any other command.
bool ControlHandler::faults(const std::string& cmd, const json& r, json& out)
{
    Faults& faults_ = sim_.faults;
    if (cmd == "fault") {
        std::string type = getText(r, "type", 32);
        if (type == "reject-code") {
            checkKeys(r, {"cmd", "type", "code"}, cmd.c_str());
            uint32_t code = uint32_t(getUnsigned(r, "code", 0xFFFFFFFF));
            // Only these two codes can be rejected; 0 switches the fault off.
            if (code != 0 && code != proto::kIoctlScsiMiniport && code != proto::kIoctlZemDriver)
                throw SimError("code: 0x4D008, 0x4FC00 or 0 (none)");
            faults_.rejectCode = code;
        } else if (type == "fail") {
            checkKeys(r, {"cmd", "type", "opcode", "count", "driverId"}, cmd.c_str());
            FailFault f;
            f.opcode = uint8_t(getUnsigned(r, "opcode", 255));
            // Defaults to one packet, unlike reply and delay faults, which last until cleared when
            // no count is given. Fail faults also add up: a second one for the same opcode stands
            // beside the first.
            f.remaining = uint32_t(getUnsigned(r, "count", 1000000, 1));
            if (f.remaining == 0) throw SimError("count: at least 1");
            if (r.contains("driverId")) f.diskId = uint16_t(getUnsigned(r, "driverId", 0xFFFF));
            faults_.fails.push_back(f);
        } else if (type == "reply" || type == "drop") {
            checkKeys(r, {"cmd", "type", "opcode", "count", "truncate", "extend", "drop", "patch"}, cmd.c_str());
            ReplyFault f;
            f.opcode = uint8_t(getUnsigned(r, "opcode", 255));
            f.remaining = faultCount(r);
            f.truncate = uint32_t(getUnsigned(r, "truncate", 1u << 24, 0));
            f.extend = uint32_t(getUnsigned(r, "extend", 1u << 20, 0));
            // "drop" as a type is a reply fault with this flag set, so it replaces, and is
            // replaced by, a "reply" fault of the same opcode.
            f.drop = type == "drop" || getUnsigned(r, "drop", 1, 0) != 0;
            if (r.contains("patch")) {
                if (!r["patch"].is_array()) throw SimError("patch: a list of {offset, hex} is expected");
                for (auto& p : r["patch"]) {
                    checkKeys(p, {"offset", "hex"}, "patch");
                    f.patches.emplace_back(uint32_t(getUnsigned(p, "offset", 1u << 24)), parseHex(getText(p, "hex", 4096)));
                }
            }
            // The newest fault of an opcode replaces an older one.
            std::erase_if(faults_.replies, [&](const ReplyFault& x) { return x.opcode == f.opcode; });
            faults_.replies.push_back(f);
        } else if (type == "delay") {
            checkKeys(r, {"cmd", "type", "opcode", "ms", "count"}, cmd.c_str());
            DelayFault f;
            f.opcode = uint8_t(getUnsigned(r, "opcode", 255));
            f.ms = uint32_t(getUnsigned(r, "ms", 600000));
            f.remaining = faultCount(r);
            // As with replies, one delay per opcode: the new one takes the place of the old. It
            // runs after all fields are read, so a refused request leaves the old fault in force.
            std::erase_if(faults_.delays, [&](const DelayFault& x) { return x.opcode == f.opcode; });
            faults_.delays.push_back(f);
        } else if (type == "crash") {
            checkKeys(r, {"cmd", "type", "opcode", "when", "skip"}, cmd.c_str());
            CrashFault f;
            f.opcode = uint8_t(getUnsigned(r, "opcode", 255));
            std::string when = getText(r, "when", 16, "before");
            if (when == "before")
                f.when = CrashFault::Before;
            else if (when == "after")
                f.when = CrashFault::After;
            else if (when == "midway")
                f.when = CrashFault::Midway;
            else
                throw SimError("when: before, after or midway");
            f.skip = uint32_t(getUnsigned(r, "skip", 1000000, 0));
            // There is room for one crash fault, whatever its opcode; a new one overwrites it.
            faults_.crash = f;
        } else if (type == "pull-on") {
            checkKeys(r, {"cmd", "type", "opcode", "count", "serial", "driverId"}, cmd.c_str());
            PullOnFault f;
            f.opcode = uint8_t(getUnsigned(r, "opcode", 255));
            f.countdown = uint32_t(getUnsigned(r, "count", 1000000, 1));
            if (f.countdown == 0) throw SimError("count: at least 1");
            // The disk must exist now, and the fault keeps its driver id even if the request named
            // it by serial.
            f.driverId = diskRef(r).driverId;
            faults_.pullOn.push_back(f);
        } else {
            throw SimError("fault type: reject-code, fail, reply, drop, delay, crash or pull-on");
        }
        return true;
    }

    if (cmd == "clear-faults") {
        checkKeys(r, {"cmd"}, cmd.c_str());
        faults_ = Faults{};
        return true;
    }

    if (cmd == "inject-event") {
        checkKeys(r,
                  {"cmd", "controller", "kind", "channel", "port", "hubPort", "driverId", "hex", "length", "magic", "zero"},
                  cmd.c_str());
        // Going through controllerRef checks the controller; the distance from the start of the
        // list turns the reference back into an index.
        int ctrl = int(&controllerRef(r) - st_.controllers.data());
        // Raising an event need not queue a record. Comparing the count with this one tells
        // whether it did, both for the edit of the record below and for "raised" in the reply.
        size_t before = sim_.events.size();
        if (r.contains("hex")) {
            // Any bytes at all, sent as they are.
            for (auto key : {"kind", "channel", "port", "hubPort", "driverId", "length", "magic", "zero"})
                if (r.contains(key)) throw SimError(std::string("\"hex\" stands alone; drop \"") + key + "\"");
            std::vector<uint8_t> bytes = parseHex(getText(r, "hex", 8192));
            if (bytes.empty()) throw SimError("hex: at least one byte");
            sim_.events.inject(st_, ctrl, std::move(bytes));
        } else {
            std::optional<Location> at;
            if (r.contains("channel")) {
                json l = {{"controller", ctrl}, {"channel", r["channel"]}, {"port", r.value("port", json(0))}};
                if (r.contains("hubPort")) l["hubPort"] = r["hubPort"];
                at = locationFrom(l);
            }
            uint8_t kind = uint8_t(getUnsigned(r, "kind", 255, wire::kEventInjected));
            uint32_t length = uint32_t(getUnsigned(r, "length", 0xFFFFFFFF, wire::kEventRecordSize));
            uint32_t magic = uint32_t(getUnsigned(r, "magic", 0xFFFFFFFF, wire::kEventMagic));
            uint32_t zero = uint32_t(getUnsigned(r, "zero", 0xFFFFFFFF, 0));
            // Calls raise directly and not changed, so an injected event leaves the hotplug
            // generation and the topology as they are.
            sim_.events.raise(st_, ctrl, kind, at, uint16_t(getUnsigned(r, "driverId", 0xFFFF, 0)));
            // Without a new record, back() would be an earlier event, or nothing at all if the
            // queue is empty.
            if (sim_.events.size() > before) {
                // The three words a reader checks may be set to anything.
                std::vector<uint8_t>& b = sim_.events.back();
                wire::put32(&b[wire::kEvLength], length);
                wire::put32(&b[wire::kEvMagic], magic);
                wire::put32(&b[wire::kEvZero], zero);
            }
        }
        out["raised"] = sim_.events.size() > before;
        return true;
    }

    if (cmd == "log") {
        checkKeys(r, {"cmd", "since"}, cmd.c_str());
        // Without "since" the log is read from 0. The "next" in the reply comes from the same
        // counter as "logNext" in the status.
        out["entries"] = sim_.log.since(getUnsigned(r, "since", UINT64_MAX, 0));
        out["next"] = sim_.log.next();
        return true;
    }

    if (cmd == "clear-log") {
        checkKeys(r, {"cmd"}, cmd.c_str());
        sim_.log.clear();
        out["next"] = sim_.log.next();
        return true;
    }
    return false;
}

}  // namespace zem::sim
