#include "Control.h"

#include "ZemDriverProto.h"

#include <cstdio>
#include <unistd.h>

namespace zem::sim {
namespace proto = zem::proto;

namespace {

std::vector<uint8_t> parseHex(const std::string& s)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : s)
        if (c != ' ' && c != ':') digits.push_back(c);
    if (digits.size() % 2 != 0) throw SimError("hex: an even number of digits is expected");
    for (size_t i = 0; i < digits.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(digits.substr(i, 2).c_str(), "%2x", &v) != 1 || !std::isxdigit(uint8_t(digits[i])) ||
            !std::isxdigit(uint8_t(digits[i + 1])))
            throw SimError("hex: not a hex text: " + s);
        out.push_back(uint8_t(v));
    }
    return out;
}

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
    return j;
}

// A location given as flat fields of the request.
std::optional<Location> flatLocation(const json& r)
{
    if (!r.contains("channel")) return std::nullopt;
    json l = {{"controller", r.value("controller", json(0))}, {"channel", r["channel"]},
              {"port", r.value("port", json(nullptr))}};
    if (r.contains("hubPort")) l["hubPort"] = r["hubPort"];
    return locationFrom(l);
}

}  // namespace

json ControlHandler::handle(const json& request, bool* changed, bool* shutdown)
{
    *changed = false;
    *shutdown = false;
    State saved = st_;
    try {
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
            throw SimError("a command object with \"cmd\" is expected");
        json reply = run(request["cmd"].get<std::string>(), request, changed, shutdown);
        if (*changed) st_.validate();
        reply["ok"] = true;
        return reply;
    } catch (const std::exception& e) {
        // A refused command leaves the hardware as it was.
        st_ = std::move(saved);
        *changed = false;
        return {{"ok", false}, {"error", e.what()}};
    }
}

Controller& ControlHandler::controllerRef(const json& r)
{
    size_t i = size_t(getUnsigned(r, "controller", 15, 0));
    if (i >= st_.controllers.size()) throw SimError("no controller " + std::to_string(i));
    return st_.controllers[i];
}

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
    return Location{int(getUnsigned(r, "controller", 15, 0)), int(getUnsigned(r, "channel", 255)),
                    int(getUnsigned(r, "port", 1)), -1};
}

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

json ControlHandler::run(const std::string& cmd, const json& r, bool* changed, bool* shutdown)
{
    json out = json::object();
    if (cmd == "ping") return out;

    if (cmd == "status") {
        checkKeys(r, {"cmd"}, cmd.c_str());
        out["state"] = toJson(st_);
        out["faults"] = faultsJson(faults_);
        out["logNext"] = log_.next();
        out["diskNames"] = Driver(st_, faults_, log_, stateDir_).diskNames();
        return out;
    }

    if (cmd == "set-controller") {
        checkKeys(r,
                  {"cmd", "controller", "number", "chip", "vendor", "pio", "mwdma", "udma", "reportedChannels",
                   "capabilities", "packetId"},
                  cmd.c_str());
        applyControllerFields(controllerRef(r), r);
        *changed = true;
        return out;
    }

    if (cmd == "set-channel") {
        checkKeys(r, {"cmd", "controller", "channel", "ioBase", "controlBase", "busMasterBase", "cable", "flags", "invalid"},
                  cmd.c_str());
        Channel& c = channelRef(r);
        applyChannelFields(c, r);
        if (r.contains("invalid")) {
            if (getUnsigned(r, "invalid", 1))
                c.flags |= proto::kChanFlagInvalid;
            else
                c.flags &= ~proto::kChanFlagInvalid;
        }
        *changed = true;
        return out;
    }

    if (cmd == "add-hub") {
        checkKeys(r, {"cmd", "controller", "channel", "port", "text", "type", "deviceId", "revision", "maxDevices"},
                  cmd.c_str());
        Channel& c = channelRef(r);
        Location at = portRef(r);
        if (c.hubs[at.port]) throw SimError("that port already holds a hub");
        if (st_.diskAt(at)) throw SimError("that port holds a disk; pull it first");
        json h = r;
        for (auto key : {"cmd", "controller", "channel", "port"}) h.erase(key);
        c.hubs[at.port] = hubFrom(h);
        ++st_.controllers[size_t(at.controller)].hotplugGeneration;
        *changed = true;
        return out;
    }

    if (cmd == "remove-hub") {
        checkKeys(r, {"cmd", "controller", "channel", "port"}, cmd.c_str());
        Channel& c = channelRef(r);
        Location at = portRef(r);
        if (!c.hubs[at.port]) throw SimError("no hub there");
        // The hub's disks go with it.
        for (auto& d : st_.disks)
            if (d.location && d.location->controller == at.controller && d.location->channel == at.channel &&
                d.location->port == at.port)
                d.location.reset();
        c.hubs[at.port].reset();
        ++st_.controllers[size_t(at.controller)].hotplugGeneration;
        *changed = true;
        return out;
    }

    if (cmd == "add-disk") {
        checkKeys(r,
                  {"cmd", "driverId", "serial", "model", "firmware", "secondText", "sectors", "sizeMiB", "sizeGiB", "status",
                   "modes", "notRaidDisk", "byte216", "byte217", "trailer", "controller", "channel", "port", "hubPort",
                   "duplicateSerial"},
                  cmd.c_str());
        json dj = r;
        for (auto key : {"cmd", "sizeMiB", "sizeGiB", "controller", "channel", "port", "hubPort", "duplicateSerial"})
            dj.erase(key);
        if (!dj.contains("sectors")) {
            if (r.contains("sizeMiB"))
                dj["sectors"] = getUnsigned(r, "sizeMiB", uint64_t(1) << 28) * 2048;
            else
                dj["sectors"] = getUnsigned(r, "sizeGiB", 1u << 18, 4) * 2048 * 1024;
        }
        Disk d = diskFrom(dj);
        if (!getUnsigned(r, "duplicateSerial", 1, 0) && st_.diskBySerial(d.serial))
            throw SimError("a disk with serial " + d.serial + " exists");
        if (d.driverId == 0) d.driverId = st_.freeDriverId();
        if (st_.diskById(d.driverId)) throw SimError("driver id " + std::to_string(d.driverId) + " is in use");
        d.image = imageName(d.driverId);
        d.location = flatLocation(r);
        st_.disks.push_back(d);
        st_.validate();
        // A new disk is blank, whatever an earlier disk left in its file.
        ::unlink((stateDir_ + "/" + d.image).c_str());
        createImage(stateDir_, d);
        if (d.location) ++st_.controllers[size_t(d.location->controller)].hotplugGeneration;
        *changed = true;
        out["driverId"] = d.driverId;
        return out;
    }

    if (cmd == "remove-disk") {
        checkKeys(r, {"cmd", "serial", "driverId"}, cmd.c_str());
        Disk& d = diskRef(r);
        if (d.location) ++st_.controllers[size_t(d.location->controller)].hotplugGeneration;
        std::string image = stateDir_ + "/" + d.image;
        st_.disks.erase(st_.disks.begin() + (&d - st_.disks.data()));
        ::unlink(image.c_str());
        *changed = true;
        return out;
    }

    if (cmd == "plug") {
        checkKeys(r, {"cmd", "serial", "driverId", "controller", "channel", "port", "hubPort"}, cmd.c_str());
        Disk& d = diskRef(r);
        auto loc = flatLocation(r);
        if (!loc) throw SimError("give the channel and port to plug into");
        if (Disk* o = st_.diskAt(*loc); o && o != &d) throw SimError(locationText(*loc) + " is taken by " + o->serial);
        if (d.location) ++st_.controllers[size_t(d.location->controller)].hotplugGeneration;
        d.location = loc;
        if (size_t(loc->controller) >= st_.controllers.size()) throw SimError("no such controller");
        ++st_.controllers[size_t(loc->controller)].hotplugGeneration;
        *changed = true;
        return out;
    }

    if (cmd == "pull") {
        checkKeys(r, {"cmd", "serial", "driverId"}, cmd.c_str());
        Disk& d = diskRef(r);
        if (!d.location) throw SimError("the disk is not plugged");
        ++st_.controllers[size_t(d.location->controller)].hotplugGeneration;
        d.location.reset();
        *changed = true;
        return out;
    }

    if (cmd == "set-volume") {
        checkKeys(r, {"cmd", "name", "valid", "kind", "members", "packetId", "serial"}, cmd.c_str());
        json v = r;
        v.erase("cmd");
        json wrapped = toJson(st_);
        wrapped["volumes"] = json::array({v});
        Volume nv = fromJson(wrapped).volumes.front();
        if (Volume* old = st_.volume(nv.name))
            *old = nv;
        else
            st_.volumes.push_back(nv);
        *changed = true;
        return out;
    }

    if (cmd == "remove-volume") {
        checkKeys(r, {"cmd", "name"}, cmd.c_str());
        Volume* v = st_.volume(getText(r, "name", 255));
        if (!v) throw SimError("no such volume");
        st_.volumes.erase(st_.volumes.begin() + (v - st_.volumes.data()));
        *changed = true;
        return out;
    }

    if (cmd == "set-system-drive") {
        checkKeys(r, {"cmd", "drive"}, cmd.c_str());
        std::string d = getText(r, "drive", 1);
        if (!d.empty() && !std::isalpha(uint8_t(d[0]))) throw SimError("drive: a letter is expected");
        st_.systemDrive = d.empty() ? d : std::string(1, char(std::toupper(uint8_t(d[0]))));
        *changed = true;
        return out;
    }

    if (cmd == "fault") {
        std::string type = getText(r, "type", 32);
        if (type == "reject-code") {
            checkKeys(r, {"cmd", "type", "code"}, cmd.c_str());
            uint32_t code = uint32_t(getUnsigned(r, "code", 0xFFFFFFFF));
            if (code != 0 && code != proto::kIoctlScsiMiniport && code != proto::kIoctlZemDriver)
                throw SimError("code: 0x4D008, 0x4FC00 or 0 (none)");
            faults_.rejectCode = code;
        } else if (type == "fail") {
            checkKeys(r, {"cmd", "type", "opcode", "count", "driverId"}, cmd.c_str());
            FailFault f;
            f.opcode = uint8_t(getUnsigned(r, "opcode", 255));
            f.remaining = uint32_t(getUnsigned(r, "count", 1000000, 1));
            if (f.remaining == 0) throw SimError("count: at least 1");
            if (r.contains("driverId")) f.diskId = uint16_t(getUnsigned(r, "driverId", 0xFFFF));
            faults_.fails.push_back(f);
        } else if (type == "reply") {
            checkKeys(r, {"cmd", "type", "opcode", "count", "truncate", "extend", "drop", "patch"}, cmd.c_str());
            ReplyFault f;
            f.opcode = uint8_t(getUnsigned(r, "opcode", 255));
            f.remaining = r.contains("count") ? int64_t(getUnsigned(r, "count", 1000000)) : -1;
            if (f.remaining == 0) throw SimError("count: at least 1");
            f.truncate = uint32_t(getUnsigned(r, "truncate", 1u << 24, 0));
            f.extend = uint32_t(getUnsigned(r, "extend", 1u << 20, 0));
            f.drop = getUnsigned(r, "drop", 1, 0) != 0;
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
        } else {
            throw SimError("fault type: reject-code, fail or reply");
        }
        return out;
    }

    if (cmd == "clear-faults") {
        checkKeys(r, {"cmd"}, cmd.c_str());
        faults_ = Faults{};
        return out;
    }

    if (cmd == "log") {
        checkKeys(r, {"cmd", "since"}, cmd.c_str());
        out["entries"] = log_.since(getUnsigned(r, "since", UINT64_MAX, 0));
        out["next"] = log_.next();
        return out;
    }

    if (cmd == "clear-log") {
        checkKeys(r, {"cmd"}, cmd.c_str());
        log_.clear();
        out["next"] = log_.next();
        return out;
    }

    if (cmd == "shutdown") {
        *shutdown = true;
        return out;
    }

    throw SimError("unknown command \"" + cmd + "\"");
}

}  // namespace zem::sim
