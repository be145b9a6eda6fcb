/*
 * Turns the simulated hardware's description into JSON and back, looks things up in it and checks
 * that it is consistent. fromJson() reads controllers, disks, volumes and pulled hubs in turn,
 * fills in missing ids, image names and hub names, and hands the result to validate() before
 * returning it. The small getters do the type and range checks and report failure by throwing
 * SimError. The apply functions change just the fields present in the JSON, so they serve both for
 * a new object and for a later change. toJson() writes the same keys that the readers accept.
 */
#include "State.h"

#include "ZemDriverProto.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace zem::sim {
namespace proto = zem::proto;

// Refuses keys outside the list, so a misspelled field is an error instead of silently leaving a
// default in place. A key added to a writer such as toJson() must be added to the matching list
// too, or the saved state will not load again.
void checkKeys(const json& j, std::initializer_list<const char*> allowed, const char* what)
{
    if (!j.is_object()) throw SimError(std::string(what) + ": an object is expected");
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = std::any_of(allowed.begin(), allowed.end(), [&](const char* k) { return it.key() == k; });
        if (!known) throw SimError(std::string(what) + ": unknown field \"" + it.key() + "\"");
    }
}

namespace {

// Reads a number given as a JSON number, a boolean or a text, and throws when it is above max. The
// unsigned test comes first because the library counts unsigned values as integers too, and those
// above the int64_t range would not survive the signed branch.
uint64_t parseUnsigned(const json& v, const char* key, uint64_t max)
{
    uint64_t x = 0;
    if (v.is_number_unsigned()) {
        x = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        if (v.get<int64_t>() < 0) throw SimError(std::string(key) + ": must not be negative");
        x = uint64_t(v.get<int64_t>());
    } else if (v.is_boolean()) {
        x = v.get<bool>() ? 1 : 0;
    } else if (v.is_string()) {
        // "0x1F" or "31"
        const std::string& s = v.get_ref<const std::string&>();
        if (s == "true" || s == "false") return s == "true" ? 1 : 0;
        // strtoull sets errno on overflow but does not clear it on success, so an old value would
        // look like a failure.
        errno = 0;
        char* end = nullptr;
        // Base 0 takes the base from the prefix: "0x1F" gives 31, "31" gives 31 and "010" gives 8.
        // Text after the digits leaves end short of the final zero and is refused, as is a leading
        // minus, which strtoull would turn into a huge positive value.
        unsigned long long r = std::strtoull(s.c_str(), &end, 0);
        if (s.empty() || s[0] == '-' || *end != 0 || errno != 0)
            throw SimError(std::string(key) + ": not a number: " + s);
        x = r;
    } else {
        throw SimError(std::string(key) + ": a number is expected");
    }
    if (x > max) throw SimError(std::string(key) + ": " + std::to_string(x) + " is above " + std::to_string(max));
    return x;
}

// hubPort is written only for a disk behind a hub; locationFrom() reads its absence as -1.
json locationJson(const Location& l)
{
    json j = {{"controller", l.controller}, {"channel", l.channel}, {"port", l.port}};
    if (l.hubPort >= 0) j["hubPort"] = l.hubPort;
    return j;
}

}  // namespace

// The controller defaults to 0, while channel and port must be given. The limits here only bound
// the numbers; whether that controller, channel or hub exists is checked by validate().
Location locationFrom(const json& j)
{
    checkKeys(j, {"controller", "channel", "port", "hubPort"}, "location");
    Location l;
    l.controller = int(getUnsigned(j, "controller", 15, 0));
    l.channel = int(getUnsigned(j, "channel", 7));
    l.port = int(getUnsigned(j, "port", 1));
    l.hubPort = j.contains("hubPort") && !j["hubPort"].is_null() ? int(getUnsigned(j, "hubPort", proto::kHubPorts - 1)) : -1;
    return l;
}

std::string locationText(const Location& l)
{
    std::string s = "controller " + std::to_string(l.controller) + " channel " + std::to_string(l.channel) +
                    " port " + std::to_string(l.port);
    if (l.hubPort >= 0) s += " hub port " + std::to_string(l.hubPort);
    return s;
}

// A null value counts as missing, here and in the overload with a default. That overload returns
// its default as it is, without comparing it with max.
uint64_t getUnsigned(const json& j, const char* key, uint64_t max)
{
    if (!j.contains(key) || j[key].is_null()) throw SimError(std::string(key) + ": missing");
    return parseUnsigned(j[key], key, max);
}

uint64_t getUnsigned(const json& j, const char* key, uint64_t max, uint64_t dflt)
{
    if (!j.contains(key) || j[key].is_null()) return dflt;
    return parseUnsigned(j[key], key, max);
}

// The length is counted in bytes, not in characters of a multi-byte encoding. JSON text can hold
// an escaped zero character, which would end the string early wherever it is used as a C string,
// so it is refused.
std::string getText(const json& j, const char* key, size_t maxLen)
{
    if (!j.contains(key) || !j[key].is_string()) throw SimError(std::string(key) + ": a text is expected");
    std::string s = j[key].get<std::string>();
    if (s.size() > maxLen)
        throw SimError(std::string(key) + ": longer than " + std::to_string(maxLen) + " characters");
    if (s.find('\0') != std::string::npos) throw SimError(std::string(key) + ": holds a zero byte");
    return s;
}

// Only an absent or null field gives the default; a value of another type still throws.
std::string getText(const json& j, const char* key, size_t maxLen, const std::string& dflt)
{
    if (!j.contains(key) || j[key].is_null()) return dflt;
    return getText(j, key, maxLen);
}

std::string volumeKey(const std::string& name)
{
    std::string s = name;
    if (s.rfind("\\\\.\\", 0) == 0 || s.rfind("\\\\?\\", 0) == 0) s = s.substr(4);
    if (s.size() == 1 && std::isalpha(static_cast<unsigned char>(s[0]))) s += ':';
    if (s.size() == 2 && s[1] == ':') s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// Compares byte by byte; the casts are needed because tolower is undefined for a negative char.
static bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a pointer into the state's own list, so a change through it changes the state. Unplugged
// disks have no location and never match.
Disk* State::diskAt(const Location& loc)
{
    for (auto& d : disks)
        if (d.location && *d.location == loc) return &d;
    return nullptr;
}

// The cast only reuses the search above, which changes nothing.
const Disk* State::diskAt(const Location& loc) const { return const_cast<State*>(this)->diskAt(loc); }

// The match is exact, including case, and the first disk in list order wins.
Disk* State::diskBySerial(const std::string& serial)
{
    for (auto& d : disks)
        if (d.serial == serial) return &d;
    return nullptr;
}

// In a validated state at most one disk matches, since validate() refuses an id used twice.
Disk* State::diskById(uint16_t id)
{
    for (auto& d : disks)
        if (d.driverId == id) return &d;
    return nullptr;
}

Volume* State::volume(const std::string& name)
{
    std::string key = volumeKey(name);
    for (auto& v : volumes)
        if (sameName(v.name, key)) return &v;
    return nullptr;
}

// Gives the lowest unused id: with 1, 2 and 4 taken it returns 3. Unplugged disks keep their ids
// reserved. It starts at 1 because validate() refuses 0, which fromJson() takes as a request for a
// free id.
uint16_t State::freeDriverId() const
{
    std::set<uint16_t> used;
    for (auto& d : disks) used.insert(d.driverId);
    // The counter is wider than the id: a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (uint32_t id = 1; id <= 0xFFFF; ++id)
        if (!used.count(uint16_t(id))) return uint16_t(id);
    throw SimError("no free disk driver id");
}

// Pulled hubs count as well as plugged ones, because names must be unique across both. With "hub1"
// and "hub3" in use the result is "hub2". The search has no limit but ends, since the set of used
// names is finite.
std::string State::freeHubName() const
{
    std::set<std::string> used;
    for (auto& h : pulledHubs) used.insert(h.name);
    for (auto& k : controllers)
        for (auto& ch : k.channels)
            for (auto& h : ch.hubs)
                if (h) used.insert(h->name);
    for (unsigned i = 1;; ++i)
        if (!used.count("hub" + std::to_string(i))) return "hub" + std::to_string(i);
}

// Null when the location names no hub port, lies outside the hardware or has no hub there. A
// negative controller or channel becomes a huge size_t and so fails the same range test as one
// that is too high.
const Hub* State::hubOf(const Location& loc) const
{
    if (loc.hubPort < 0 || size_t(loc.controller) >= controllers.size()) return nullptr;
    auto& k = controllers[size_t(loc.controller)];
    if (size_t(loc.channel) >= k.channels.size() || loc.port < 0 || loc.port > 1) return nullptr;
    const auto& h = k.channels[size_t(loc.channel)].hubs[loc.port];
    return h ? &*h : nullptr;
}

// Throws at the first broken rule and changes nothing. The controllers are checked before the
// disks because the disk checks index into them. The port of a location is used as an index
// without a test, so it must already be 0 or 1, as locationFrom() ensures.
void State::validate() const
{
    if (controllers.empty()) throw SimError("the state holds no controller");
    if (controllers.size() > 16) throw SimError("more than 16 controllers");
    for (size_t c = 0; c < controllers.size(); ++c) {
        auto& k = controllers[c];
        if (k.channels.empty() || k.channels.size() > 4)
            throw SimError("controller " + std::to_string(c) + ": 1 to 4 channels are played");
        if (k.vendor.size() > proto::kCtrlTextLength || k.chip.size() > proto::kCtrlTextLength)
            throw SimError("controller " + std::to_string(c) + ": texts are at most 32 characters");
    }
    std::set<uint16_t> ids;
    std::set<std::string> images;
    for (auto& d : disks) {
        if (d.driverId == 0) throw SimError("disk " + d.serial + ": driver id 0 is not allowed");
        if (!ids.insert(d.driverId).second) throw SimError("driver id " + std::to_string(d.driverId) + " is used twice");
        if (d.sectors < 1024) throw SimError("disk " + d.serial + ": smaller than 1024 sectors");
        // The name is joined to the state directory, so a slash could lead out of it, and a
        // leading dot covers "." and "..". The names listed are refused as disk images.
        if (d.image.empty() || d.image.find('/') != std::string::npos || d.image[0] == '.' ||
            d.image == "topology.json" || d.image == "topology.json.tmp" || d.image == "lock" ||
            d.image == "undo.journal")
            throw SimError("disk " + d.serial + ": bad image file name");
        if (!images.insert(d.image).second) throw SimError("image " + d.image + " is used twice");
        // An unplugged disk has no place to check; its seat on a pulled hub, if any, is checked
        // further down.
        if (!d.location) continue;
        const Location& l = *d.location;
        if (size_t(l.controller) >= controllers.size()) throw SimError("disk " + d.serial + ": no such controller");
        auto& k = controllers[size_t(l.controller)];
        if (size_t(l.channel) >= k.channels.size()) throw SimError("disk " + d.serial + ": no such channel");
        // A port takes either one disk directly or a hub with disks on its own ports. The hub port
        // must therefore be given exactly when a hub is there.
        bool hub = k.channels[size_t(l.channel)].hubs[l.port].has_value();
        if (hub && l.hubPort < 0)
            throw SimError("disk " + d.serial + ": " + locationText(l) + " holds a hub; give a hub port");
        if (!hub && l.hubPort >= 0)
            throw SimError("disk " + d.serial + ": " + locationText(l) + " has no hub");
        // Location equality includes the hub port, so several disks may share a channel and port
        // as long as they sit on different ports of the hub.
        for (auto& o : disks)
            if (&o != &d && o.location && *o.location == l)
                throw SimError("disks " + o.serial + " and " + d.serial + " are both at " + locationText(l));
    }
    // One set is used for plugged and pulled hubs together. A disk's seat refers to its hub by
    // name alone, so a duplicate would make the seat ambiguous.
    std::set<std::string> hubNames;
    auto hubName = [&](const Hub& h) {
        if (h.name.empty() || !hubNames.insert(h.name).second) throw SimError("hub names must be unique and given");
    };
    for (auto& k : controllers)
        for (size_t ch = 0; ch < k.channels.size(); ++ch)
            for (int port = 0; port < 2; ++port)
                if (const auto& h = k.channels[ch].hubs[port]) hubName(*h);
    for (auto& h : pulledHubs) hubName(h);
    for (auto& d : disks) {
        if (d.smart.attributes.size() > kSmartAttributes) throw SimError("disk " + d.serial + ": more than 30 SMART attributes");
        // A seat remembers the port a disk occupies on a hub that has been pulled. It excludes a
        // location, must name a hub in pulledHubs and may not be shared with another disk.
        if (!d.seat) continue;
        if (d.location) throw SimError("disk " + d.serial + ": plugged and seated on a pulled hub at once");
        if (std::none_of(pulledHubs.begin(), pulledHubs.end(), [&](const Hub& h) { return h.name == d.seat->hub; }))
            throw SimError("disk " + d.serial + ": no pulled hub " + d.seat->hub);
        for (auto& o : disks)
            if (&o != &d && o.seat && o.seat->hub == d.seat->hub && o.seat->hubPort == d.seat->hubPort)
                throw SimError("disks " + o.serial + " and " + d.serial + " sit on the same port of hub " + d.seat->hub);
    }
    for (auto& v : volumes) {
        if (v.name.empty()) throw SimError("a volume has no name");
        if (v.members.size() > proto::kVolSlots) throw SimError("volume " + v.name + ": more than 8 members");
    }
}

// Optional values are written as null, except a disk's seat, which is left out when unset.
// fromJson() reads both forms as unset.
json toJson(const State& s)
{
    json j;
    j["format"] = 1;
    j["systemDrive"] = s.systemDrive;
    j["restarts"] = s.restarts;
    j["controllers"] = json::array();
    for (auto& k : s.controllers) {
        json c = {{"number", k.number},     {"chip", k.chip},
                  {"vendor", k.vendor},     {"pio", k.pio},
                  {"mwdma", k.mwdma},       {"udma", k.udma},
                  {"capabilities", k.capabilities},
                  {"packetId", k.packetId}, {"hotplugGeneration", k.hotplugGeneration}};
        // Null is kept apart from a number, including 0: applyControllerFields() clears the
        // override on null and sets it on a number.
        c["reportedChannels"] = k.reportedChannels ? json(*k.reportedChannels) : json(nullptr);
        c["channels"] = json::array();
        for (auto& ch : k.channels) {
            json cj = {{"ioBase", ch.ioBase}, {"controlBase", ch.controlBase}, {"busMasterBase", ch.busMasterBase},
                       {"cable", ch.cable},   {"flags", ch.flags}};
            cj["hubs"] = json::array();
            for (auto& h : ch.hubs) {
                if (!h) {
                    // The empty port needs its null, because the position in the list is the port
                    // number. Without it a hub on port 1 would be read back on port 0.
                    cj["hubs"].push_back(nullptr);
                    continue;
                }
                cj["hubs"].push_back(hubJson(*h));
            }
            c["channels"].push_back(cj);
        }
        j["controllers"].push_back(c);
    }
    j["disks"] = json::array();
    for (auto& d : s.disks) {
        json dj = {{"driverId", d.driverId}, {"serial", d.serial},   {"model", d.model},
                   {"firmware", d.firmware}, {"secondText", d.secondText},
                   {"sectors", d.sectors},   {"status", d.status},
                   {"modes", {d.modes[0], d.modes[1], d.modes[2], d.modes[3]}},
                   {"notRaidDisk", d.notRaidDisk},
                   {"byte216", d.byte216},   {"byte217", d.byte217}, {"trailer", d.trailer},
                   {"image", d.image}};
        dj["location"] = d.location ? locationJson(*d.location) : json(nullptr);
        if (d.seat) dj["seat"] = {{"hub", d.seat->hub}, {"hubPort", d.seat->hubPort}};
        dj["failed"] = d.failed;
        dj["smart"] = smartJson(d.smart);
        j["disks"].push_back(dj);
    }
    j["pulledHubs"] = json::array();
    for (auto& h : s.pulledHubs) j["pulledHubs"].push_back(hubJson(h));
    j["volumes"] = json::array();
    for (auto& v : s.volumes) {
        json vj = {{"name", v.name}, {"valid", v.valid}, {"kind", v.kind}, {"serial", v.serial}};
        vj["packetId"] = v.packetId ? json(*v.packetId) : json(nullptr);
        vj["members"] = json::array();
        for (auto& m : v.members) vj["members"].push_back({{"serial", m.serial}, {"entry", m.entry}});
        j["volumes"].push_back(vj);
    }
    return j;
}

json hubJson(const Hub& h)
{
    return {{"name", h.name},         {"failed", h.failed},     {"text", h.text},
            {"type", h.type},         {"deviceId", h.deviceId}, {"revision", h.revision},
            {"maxDevices", h.maxDevices}};
}

// Absent fields keep the values a new Hub starts with. The name may stay empty here: fromJson()
// finds one for a plugged hub and refuses a pulled hub without one.
Hub hubFrom(const json& h)
{
    checkKeys(h, {"name", "failed", "text", "type", "deviceId", "revision", "maxDevices"}, "hub");
    Hub x;
    x.name = getText(h, "name", 32, "");
    x.failed = getUnsigned(h, "failed", 1, 0) != 0;
    x.text = getText(h, "text", proto::kHubTextLength, x.text);
    x.type = uint8_t(getUnsigned(h, "type", 255, x.type));
    x.deviceId = uint32_t(getUnsigned(h, "deviceId", 0xFFFFFFFF, x.deviceId));
    x.revision = uint32_t(getUnsigned(h, "revision", 0xFFFFFFFF, x.revision));
    x.maxDevices = uint8_t(getUnsigned(h, "maxDevices", 255, x.maxDevices));
    return x;
}

// Absent fields keep their present values. Fields are assigned one after another, so after a throw
// the earlier ones are already changed. Unknown keys are not noticed here; fromJson() calls
// checkKeys() first. The hotplug generation and the channels are not touched.
void applyControllerFields(Controller& k, const json& c)
{
    k.number = uint32_t(getUnsigned(c, "number", 0xFFFFFFFF, k.number));
    k.chip = getText(c, "chip", proto::kCtrlTextLength, k.chip);
    k.vendor = getText(c, "vendor", proto::kCtrlTextLength, k.vendor);
    k.pio = uint8_t(getUnsigned(c, "pio", 255, k.pio));
    k.mwdma = uint8_t(getUnsigned(c, "mwdma", 255, k.mwdma));
    k.udma = uint8_t(getUnsigned(c, "udma", 255, k.udma));
    // Three cases: absent leaves the value alone, null clears it, a number sets it. The getter
    // with a default cannot serve here because it treats null like absent.
    if (c.contains("reportedChannels")) {
        if (c["reportedChannels"].is_null())
            k.reportedChannels.reset();
        else
            k.reportedChannels = uint8_t(getUnsigned(c, "reportedChannels", 255));
    }
    k.capabilities = uint32_t(getUnsigned(c, "capabilities", 0xFFFFFFFF, k.capabilities));
    k.packetId = uint8_t(getUnsigned(c, "packetId", 255, k.packetId));
}

// Works like applyControllerFields(): absent or null keeps the old value. Hubs are left to the
// caller.
void applyChannelFields(Channel& ch, const json& cj)
{
    ch.ioBase = uint32_t(getUnsigned(cj, "ioBase", 0xFFFFFFFF, ch.ioBase));
    ch.controlBase = uint32_t(getUnsigned(cj, "controlBase", 0xFFFFFFFF, ch.controlBase));
    ch.busMasterBase = uint32_t(getUnsigned(cj, "busMasterBase", 0xFFFFFFFF, ch.busMasterBase));
    ch.cable = uint8_t(getUnsigned(cj, "cable", 255, ch.cable));
    ch.flags = uint32_t(getUnsigned(cj, "flags", 0xFFFFFFFF, ch.flags));
}

// The index in the hubs list is the port. Null, or a list that ends early, leaves the port without
// a hub, so a list of one hub fills port 0 only.
static Channel channelFrom(const json& cj)
{
    checkKeys(cj, {"ioBase", "controlBase", "busMasterBase", "cable", "flags", "hubs"}, "channel");
    Channel ch;
    applyChannelFields(ch, cj);
    if (cj.contains("hubs") && !cj["hubs"].is_null()) {
        const json& hubs = cj["hubs"];
        if (!hubs.is_array() || hubs.size() > 2) throw SimError("channel hubs: a list of at most two is expected");
        for (size_t i = 0; i < hubs.size(); ++i)
            if (!hubs[i].is_null()) ch.hubs[i] = hubFrom(hubs[i]);
    }
    return ch;
}

json smartJson(const Smart& sm)
{
    json a = json::array();
    for (auto& x : sm.attributes)
        a.push_back({{"id", x.id},
                     {"flags", x.flags},
                     {"current", x.current},
                     {"worst", x.worst},
                     {"raw", x.raw},
                     {"threshold", x.threshold}});
    return {{"enabled", sm.enabled}, {"status", sm.status}, {"attributes", a}};
}

// Fields absent from the JSON come from base: the existing attribute on a change, an empty one for
// a new entry. The result is a copy, so a throw leaves base as it was.
SmartAttribute smartAttributeFrom(const json& a, const SmartAttribute& base)
{
    checkKeys(a, {"id", "flags", "current", "worst", "raw", "threshold"}, "SMART attribute");
    SmartAttribute x = base;
    x.id = uint8_t(getUnsigned(a, "id", 255, x.id));
    if (x.id == 0) throw SimError("SMART attribute: id 0 marks an empty entry");
    x.flags = uint16_t(getUnsigned(a, "flags", 0xFFFF, x.flags));
    x.current = uint8_t(getUnsigned(a, "current", 255, x.current));
    x.worst = uint8_t(getUnsigned(a, "worst", 255, x.worst));
    // The raw value is limited to 48 bits, so the highest accepted is 2^48 - 1.
    x.raw = getUnsigned(a, "raw", (uint64_t(1) << 48) - 1, x.raw);
    x.threshold = uint8_t(getUnsigned(a, "threshold", 255, x.threshold));
    return x;
}

// With replaceAttributes the given list becomes the whole table; without it the entries are merged
// by id. If attribute 5 exists and the list holds id 5 with raw 8, only its raw value changes. An
// absent or null list keeps the table in either mode.
void applySmartFields(Smart& sm, const json& j, bool replaceAttributes)
{
    sm.enabled = getUnsigned(j, "enabled", 1, sm.enabled ? 1 : 0) != 0;
    sm.status = uint8_t(getUnsigned(j, "status", 255, sm.status));
    if (!j.contains("attributes") || j["attributes"].is_null()) return;
    const json& list = j["attributes"];
    if (!list.is_array()) throw SimError("SMART attributes: a list is expected");
    if (replaceAttributes) sm.attributes.clear();
    for (auto& a : list) {
        if (!a.is_object() || !a.contains("id")) throw SimError("SMART attribute: an object with an id is expected");
        uint8_t id = uint8_t(getUnsigned(a, "id", 255));
        // The search sees entries added earlier in this loop, so an id listed twice ends as one
        // attribute with the later fields laid over the earlier ones.
        auto it = std::find_if(sm.attributes.begin(), sm.attributes.end(), [&](auto& x) { return x.id == id; });
        if (it != sm.attributes.end()) {
            *it = smartAttributeFrom(a, *it);
        } else {
            // The limit applies only to a new id; changing an attribute of a full table still
            // works.
            if (sm.attributes.size() >= kSmartAttributes) throw SimError("SMART: at most 30 attributes");
            sm.attributes.push_back(smartAttributeFrom(a, SmartAttribute{}));
        }
    }
}

Smart defaultSmart()
{
    // A healthy disk: current values well above their thresholds.
    Smart sm;
    sm.attributes = {
        {1, 0x000F, 100, 100, 0, 51},  {3, 0x0003, 100, 100, 0, 21},   {5, 0x0033, 100, 100, 0, 36},
        {9, 0x0032, 99, 99, 1200, 0},  {12, 0x0032, 100, 100, 40, 0}, {194, 0x0022, 64, 55, 36, 0},
        {197, 0x0012, 100, 100, 0, 0}, {199, 0x003E, 200, 200, 0, 0},
    };
    return sm;
}

// Only the serial and the sector count are required. A driver id of 0 and an empty image name mean
// "choose one", which fromJson() does, since that needs the other disks.
Disk diskFrom(const json& dj)
{
    checkKeys(dj,
              {"driverId", "serial", "model", "firmware", "secondText", "sectors", "status", "modes", "notRaidDisk",
               "byte216", "byte217", "trailer", "image", "location", "seat", "failed", "smart"},
              "disk");
    Disk d;
    d.driverId = uint16_t(getUnsigned(dj, "driverId", 0xFFFF, 0));
    d.serial = getText(dj, "serial", proto::kIdSerialIdBytes);
    if (d.serial.empty()) throw SimError("disk: the serial must not be empty");
    d.model = getText(dj, "model", proto::kIdModelIdBytes, d.model);
    d.firmware = getText(dj, "firmware", proto::kIdFirmwareIdBytes, d.firmware);
    d.secondText = getText(dj, "secondText", proto::kIdSecondTextLength, d.secondText);
    // Only the upper limit is set here, 2^40 sectors; validate() adds the lower one of 1024.
    d.sectors = getUnsigned(dj, "sectors", uint64_t(1) << 40);
    d.status = uint16_t(getUnsigned(dj, "status", 0xFFFF, d.status));
    if (dj.contains("modes") && !dj["modes"].is_null()) {
        const json& m = dj["modes"];
        if (!m.is_array() || m.size() != 4) throw SimError("modes: four values are expected");
        // The elements have no key of their own, so parseUnsigned() is called directly and reports
        // errors under "modes". A null element is refused, not defaulted.
        for (size_t i = 0; i < 4; ++i) d.modes[i] = uint8_t(parseUnsigned(m[i], "modes", 255));
    }
    d.notRaidDisk = getUnsigned(dj, "notRaidDisk", 1, 0) != 0;
    d.byte216 = uint8_t(getUnsigned(dj, "byte216", 255, 0));
    d.byte217 = uint8_t(getUnsigned(dj, "byte217", 255, 0));
    d.trailer = uint16_t(getUnsigned(dj, "trailer", 0xFFFF, 0));
    d.image = getText(dj, "image", 64, "");
    // A location and a seat can both be read here; validate() refuses a disk that has both.
    if (dj.contains("location") && !dj["location"].is_null()) d.location = locationFrom(dj["location"]);
    if (dj.contains("seat") && !dj["seat"].is_null()) {
        const json& st = dj["seat"];
        checkKeys(st, {"hub", "hubPort"}, "disk seat");
        d.seat = HubSeat{getText(st, "hub", 32), int(getUnsigned(st, "hubPort", proto::kHubPorts - 1))};
    }
    d.failed = getUnsigned(dj, "failed", 1, 0) != 0;
    if (dj.contains("smart") && !dj["smart"].is_null()) {
        checkKeys(dj["smart"], {"enabled", "status", "attributes"}, "SMART");
        // A stored list replaces whatever attributes a new Disk starts with, so an attribute
        // missing from the saved state does not come back on loading.
        applySmartFields(d.smart, dj["smart"], true);
    }
    return d;
}

// Returns a complete, validated state or throws; nothing half read gets out. Exceptions of the
// JSON library are turned into SimError, so callers have one type to handle.
State fromJson(const json& j)
{
    try {
        checkKeys(j, {"format", "systemDrive", "restarts", "controllers", "disks", "volumes", "pulledHubs"}, "state");
        // A state without a format field is read as format 1.
        if (getUnsigned(j, "format", 0xFFFF, 1) != 1) throw SimError("unknown state format");
        State s;
        s.systemDrive = getText(j, "systemDrive", 1, "C");
        s.restarts = uint32_t(getUnsigned(j, "restarts", 0xFFFFFFFF, 0));
        if (!j.contains("controllers") || !j["controllers"].is_array()) throw SimError("controllers: a list is expected");
        for (auto& c : j["controllers"]) {
            checkKeys(c,
                      {"number", "chip", "vendor", "pio", "mwdma", "udma", "reportedChannels", "capabilities", "packetId",
                       "hotplugGeneration", "channels"},
                      "controller");
            Controller k;
            // Set before the fields are applied, so that it remains when the JSON gives no vendor.
            k.vendor = proto::kMakerName;
            applyControllerFields(k, c);
            k.hotplugGeneration = uint32_t(getUnsigned(c, "hotplugGeneration", 0xFFFFFFFF, 0));
            if (!c.contains("channels") || !c["channels"].is_array()) throw SimError("channels: a list is expected");
            for (auto& cj : c["channels"]) k.channels.push_back(channelFrom(cj));
            s.controllers.push_back(std::move(k));
        }
        if (j.contains("disks")) {
            if (!j["disks"].is_array()) throw SimError("disks: a list is expected");
            for (auto& dj : j["disks"]) {
                Disk d = diskFrom(dj);
                // Only the disks read so far are known here. If the first disk has no id it gets
                // 1, and a later disk that states id 1 makes validate() throw.
                if (d.driverId == 0) d.driverId = s.freeDriverId();
                // Must follow the choice of the id, which the file name is made from.
                if (d.image.empty()) d.image = imageName(d.driverId);
                s.disks.push_back(std::move(d));
            }
        }
        if (j.contains("volumes")) {
            if (!j["volumes"].is_array()) throw SimError("volumes: a list is expected");
            for (auto& vj : j["volumes"]) {
                checkKeys(vj, {"name", "valid", "kind", "members", "packetId", "serial"}, "volume");
                Volume v;
                // Stored in the normal form, since volume() normalizes just the name it is asked
                // for.
                v.name = volumeKey(getText(vj, "name", 255));
                v.valid = uint8_t(getUnsigned(vj, "valid", 255, 1));
                v.kind = uint8_t(getUnsigned(vj, "kind", 255, 0));
                v.serial = getText(vj, "serial", proto::kVolReqSerialLength - 1, "");
                if (vj.contains("packetId") && !vj["packetId"].is_null())
                    v.packetId = uint8_t(getUnsigned(vj, "packetId", 255));
                if (vj.contains("members")) {
                    if (!vj["members"].is_array()) throw SimError("volume members: a list is expected");
                    for (auto& m : vj["members"]) {
                        checkKeys(m, {"serial", "entry"}, "volume member");
                        v.members.push_back({getText(m, "serial", proto::kIdSerialIdBytes),
                                             uint8_t(getUnsigned(m, "entry", 255, 255))});
                    }
                }
                s.volumes.push_back(std::move(v));
            }
        }
        if (j.contains("pulledHubs") && !j["pulledHubs"].is_null()) {
            if (!j["pulledHubs"].is_array()) throw SimError("pulledHubs: a list is expected");
            for (auto& h : j["pulledHubs"]) s.pulledHubs.push_back(hubFrom(h));
        }
        // Runs after the pulled hubs are read, because freeHubName() must avoid their names too.
        // Each name is stored at once, so the next call sees it as used.
        for (auto& k : s.controllers)
            for (auto& ch : k.channels)
                for (auto& h : ch.hubs)
                    if (h && h->name.empty()) h->name = s.freeHubName();
        // No name is made up for a pulled hub: disks seated on it find it by name, and an invented
        // one would match no seat.
        for (auto& h : s.pulledHubs)
            if (h.name.empty()) throw SimError("a pulled hub has no name");
        s.validate();
        return s;
    } catch (const json::exception& e) {
        throw SimError(std::string("state: ") + e.what());
    }
}

// Pads the id to five digits, enough for the highest one, 65535; id 7 gives "disk-00007.img".
std::string imageName(uint16_t driverId)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "disk-%05u.img", unsigned(driverId));
    return buf;
}

// The file is readable and writable by its owner only, and O_NOFOLLOW makes the call fail when the
// name is a symbolic link. A file longer than the disk is cut to its size.
void createImage(const std::string& stateDir, const Disk& d)
{
    std::string path = stateDir + "/" + d.image;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw SimError(path + ": " + std::strerror(errno));
    // A sparse file of the disk's size; an existing image keeps its content.
    int r = ::ftruncate(fd, off_t(d.sectors * proto::kSectorSize));
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (r != 0) throw SimError(path + ": " + std::strerror(e));
}

// Builds the state in memory only; creating the image files is left to createImage(). The four
// disks fill both ports of two channels, without hubs.
State defaultState()
{
    State s;
    Controller k;
    k.vendor = proto::kMakerName;
    Channel c0, c1;
    c0.ioBase = 0x1F0;
    c0.controlBase = 0x3F6;
    c0.busMasterBase = 0xFF00;
    c1.ioBase = 0x170;
    c1.controlBase = 0x376;
    c1.busMasterBase = 0xFF08;
    k.channels = {c0, c1};
    s.controllers.push_back(k);
    // With 512-byte sectors, 2 * 1024 * 1024 of them make one GiB.
    const uint64_t gib = 2ull * 1024 * 1024;  // sectors
    const uint64_t sizes[4] = {4 * gib, 4 * gib, 6 * gib, 8 * gib};
    for (int i = 0; i < 4; ++i) {
        Disk d;
        d.driverId = uint16_t(i + 1);
        d.serial = "ZSIM" + std::to_string(1000 + i);
        d.model = "ZEM SIM " + std::to_string(sizes[i] / gib) + "G DISK";
        d.sectors = sizes[i];
        d.image = imageName(d.driverId);
        // Disks 0 to 3 go to channel/port 0/0, 0/1, 1/0 and 1/1; -1 means no hub port.
        d.location = Location{0, i / 2, i % 2, -1};
        s.disks.push_back(d);
    }
    Volume sys;
    sys.name = "C:";
    sys.valid = 1;
    sys.kind = proto::kVolKindElsewhere;
    sys.serial = "HOST-SYSTEM-DISK";
    s.volumes.push_back(sys);
    return s;
}

}  // namespace zem::sim
