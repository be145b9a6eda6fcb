// The simulated hardware: controllers, channels, hubs, disks and the host's
// volumes, as kept in the state folder (topology.json plus one sparse image
// file per disk).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zem::sim {

using nlohmann::json;

// A request or a topology that cannot be accepted; the text says why.
struct SimError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a disk is plugged: a channel port (0 master, 1 slave) or a port of
// the hub on that channel port.
struct Location {
    int controller = 0;
    int channel = 0;
    int port = 0;
    int hubPort = -1;  // -1: directly on the channel port

    bool operator==(const Location&) const = default;
    // Position in the hot-plug record: channel x 8 + 4 x side + hub port.
    int position() const { return channel * 8 + port * 4 + (hubPort < 0 ? 0 : hubPort); }
};

struct Hub {
    std::string name;  // the tool's name for it, unique; given when empty
    bool failed = false;  // plugged but not answering
    std::string text = "Zem Port Multiplier";
    uint8_t type = 1;
    uint32_t deviceId = 0x37261095;
    uint32_t revision = 1;
    uint8_t maxDevices = 4;
};

struct Channel {
    uint32_t ioBase = 0;
    uint32_t controlBase = 0;
    uint32_t busMasterBase = 0;
    uint8_t cable = 1;
    uint32_t flags = 0;
    std::optional<Hub> hubs[2];  // the hub on the master and on the slave port
};

struct Controller {
    uint32_t number = 0x00011B4F;
    std::string chip = "Mirel II SATA RAID";
    std::string vendor;  // the maker's name unless the tool says otherwise
    uint8_t pio = 4;
    uint8_t mwdma = 2;
    uint8_t udma = 6;
    std::optional<uint8_t> reportedChannels;  // what 0x01 says; default the real count
    uint32_t capabilities = 0x17;
    uint8_t packetId = 3;
    uint32_t hotplugGeneration = 0;
    std::vector<Channel> channels;
};

// One SMART attribute: the data entry and the threshold entry of the same
// index in the two SMART sectors.
struct SmartAttribute {
    uint8_t id = 0;
    uint16_t flags = 0;
    uint8_t current = 100;
    uint8_t worst = 100;
    uint64_t raw = 0;  // 48 bits
    uint8_t threshold = 0;
};

struct Smart {
    bool enabled = true;
    uint8_t status = 0;  // what RETURN STATUS answers; not 0: a threshold is exceeded
    std::vector<SmartAttribute> attributes;  // at most 30, in table order
};
inline constexpr size_t kSmartAttributes = 30;
Smart defaultSmart();

// A disk on a hub that was pulled: the hub and the hub port it sits on.
struct HubSeat {
    std::string hub;
    int hubPort = 0;
};

struct Disk {
    uint16_t driverId = 0;
    std::string serial;
    std::string model = "ZEM SIM DISK";
    std::string firmware = "1.0";
    std::string secondText;
    uint64_t sectors = 0;
    uint16_t status = 0x0050;
    uint8_t modes[4] = {4, 2, 6, 0};
    bool notRaidDisk = false;
    uint8_t byte216 = 0;
    uint8_t byte217 = 0;
    uint16_t trailer = 0;
    std::string image;  // file name inside the state folder
    std::optional<Location> location;  // none: not plugged
    std::optional<HubSeat> seat;       // unplugged with its hub
    bool failed = false;               // plugged, identifies, answers nothing else
    Smart smart = defaultSmart();
};

// What the host sees: a volume (drive) and where it lies on the controller.
struct VolumeMember {
    std::string serial;  // the disk, by serial
    uint8_t entry = 255; // entry index, 255 the whole disk
};

struct Volume {
    std::string name;    // "C:" or a disk device name
    uint8_t valid = 1;
    uint8_t kind = 0;    // 0 not on this controller, 1 on an array, 2 on a disk
    std::vector<VolumeMember> members;
    std::optional<uint8_t> packetId;  // default: the controller's
    std::string serial;  // serial of the host disk that carries the volume
};

struct State {
    std::vector<Controller> controllers;
    std::vector<Disk> disks;
    std::vector<Volume> volumes;
    std::vector<Hub> pulledHubs;  // hubs the tool pulled, kept with their disks
    std::string systemDrive = "C";
    uint32_t restarts = 0;

    // Lookups; null when absent.
    Disk* diskAt(const Location& loc);
    const Disk* diskAt(const Location& loc) const;
    Disk* diskBySerial(const std::string& serial);
    Disk* diskById(uint16_t id);
    Volume* volume(const std::string& name);
    // Checks the whole state; throws SimError naming the first fault.
    void validate() const;
    // A driver id that no disk uses (never 0).
    uint16_t freeDriverId() const;
    // A hub name that no hub uses.
    std::string freeHubName() const;
    // The hub a disk at `loc` sits on; null when it is on a channel port.
    const Hub* hubOf(const Location& loc) const;
};

// Normalises a volume name: drops a leading "\\.\" and makes "C" or "c:" "C:".
std::string volumeKey(const std::string& name);

json toJson(const State& s);
State fromJson(const json& j);  // throws SimError

// The demonstration state: one controller, two channels, a disk on each of
// the four channel ports, no arrays.
State defaultState();

// Disk images: sparse files in the state folder.
std::string imageName(uint16_t driverId);
void createImage(const std::string& stateDir, const Disk& d);  // throws SimError

// Parts of a topology, as the tool also gives them; throw SimError.
Hub hubFrom(const json& j);
json hubJson(const Hub& h);
json smartJson(const Smart& sm);
// Sets the SMART fields `j` names ("enabled", "status", "attributes": a
// list of attributes by id; an id not yet there is added at the end, or
// the list replaces the old one when replaceAttributes).
void applySmartFields(Smart& sm, const json& j, bool replaceAttributes);
Disk diskFrom(const json& j);  // driver id and image may be left empty
Location locationFrom(const json& j);
// Sets the fields that `j` names (others stay); throw SimError.
void applyControllerFields(Controller& k, const json& j);
void applyChannelFields(Channel& c, const json& j);
std::string locationText(const Location& l);

// Small helpers for reading checked values out of JSON requests.
// Fails unless every key of the object is one of `allowed`.
void checkKeys(const json& j, std::initializer_list<const char*> allowed, const char* what);
uint64_t getUnsigned(const json& j, const char* key, uint64_t max);
uint64_t getUnsigned(const json& j, const char* key, uint64_t max, uint64_t dflt);
std::string getText(const json& j, const char* key, size_t maxLen);
std::string getText(const json& j, const char* key, size_t maxLen, const std::string& dflt);

}  // namespace zem::sim
