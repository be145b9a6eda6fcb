// The played RAID driver: checks every command packet and answers it from
// the simulated hardware. Also answers the host's questions (system volume,
// drives, disk names, restart).
#pragma once

#include "State.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zem::sim {

// Faults the tool sets; they last until cleared or used up. Not kept across
// a restart of the daemon.
struct FailFault {
    uint8_t opcode = 0;
    uint32_t remaining = 0;
    std::optional<uint16_t> diskId;  // only packets that address this disk
};

struct ReplyFault {
    uint8_t opcode = 0;
    int64_t remaining = -1;  // -1: until cleared
    uint32_t truncate = 0;   // the reply ends this many bytes early
    uint32_t extend = 0;     // this many bytes follow the packet
    bool drop = false;       // no reply at all: the connection is closed
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> patches;  // offset from the payload start
};

struct Faults {
    uint32_t rejectCode = 0;  // a device-control code that is refused; 0 none
    std::vector<FailFault> fails;
    std::vector<ReplyFault> replies;
};

// One received request, kept compact; turned into JSON only when read.
struct LogEntry {
    struct BatchItem {
        uint32_t size = 0;
        uint8_t seq = 0, last = 0, seqAgain = 0, controller = 0;
        int opcode = -1;  // -1: the entry is too short to hold one
    };
    uint64_t seq = 0;
    const char* where = "controller";  // "controller", "volume" or "system"
    int controller = -1;
    std::string volume;
    std::string query;
    uint32_t code = 0;
    size_t size = 0;
    int opcode = -1;
    const char* result = "";
    std::string reason;
    bool batch = false;
    std::vector<BatchItem> entries;

    json toJson() const;
};

// Received requests, oldest first, bounded.
class PacketLog {
public:
    void add(LogEntry entry);
    json since(uint64_t seq) const;  // entries with seq >= the given one
    void clear();
    uint64_t next() const { return next_; }

private:
    std::deque<LogEntry> entries_;
    uint64_t next_ = 0;
};

// A status meaning: send no reply and close the connection.
inline constexpr uint32_t kDropReply = 0xFFFFFFFFu;

class Driver {
public:
    Driver(State& state, Faults& faults, PacketLog& log, std::string stateDir)
        : st_(state), faults_(faults), log_(log), stateDir_(std::move(stateDir)) {}

    // A device-control request on controller `ctrl`. Returns the wire status
    // (or kDropReply); on success *reply is the packet to send back.
    uint32_t deviceControl(int ctrl, uint32_t code, const uint8_t* packet, size_t len, std::vector<uint8_t>* reply);
    // A device-control request to a volume of the host (body after the name).
    uint32_t volumeControl(const std::string& name, uint32_t code, const uint8_t* packet, size_t len,
                           std::vector<uint8_t>* reply);
    // A platform query; *changed tells whether the state must be saved.
    uint32_t platformQuery(uint32_t what, const uint8_t* body, size_t len, std::vector<uint8_t>* reply,
                           bool* changed);

    // The host's disk device names, in port order.
    std::vector<std::string> diskNames() const;
    // The hot-plug record of a controller.
    void hotplugRecord(int ctrl, uint8_t* out) const;

private:
    struct Ctx;
    uint32_t control(Ctx& c, uint32_t code, const uint8_t* packet, size_t len, std::vector<uint8_t>* reply);
    uint8_t checkPacket(const uint8_t* p, size_t len) const;
    void handle(Ctx& c, uint8_t opcode, uint8_t* payload, uint32_t plen, bool apply);
    const Disk& addressed(Ctx& c, uint8_t packetId, uint16_t driverId) const;
    void checkAddresses(Ctx& c, uint8_t opcode, const uint8_t* payload) const;
    void transfer(const Disk& d, bool write, uint64_t first, uint32_t count, uint8_t* data) const;
    void handleBatch(Ctx& c, uint8_t* payload, uint32_t plen, std::vector<LogEntry::BatchItem>* logEntries);
    void checkFailFault(Ctx& c, uint8_t opcode, const uint8_t* payload, uint32_t plen);
    void applyReplyFault(uint8_t opcode, std::vector<uint8_t>* reply, bool* drop);
    std::optional<uint16_t> addressedDisk(Ctx& c, uint8_t opcode, const uint8_t* payload, uint32_t plen) const;
    void volumeRecord(const Volume& v, uint8_t packetId, uint8_t* out) const;
    void diskRecord(const Disk& d, uint8_t packetId, uint8_t* out) const;
    const Disk* diskByName(const std::string& name) const;

    State& st_;
    Faults& faults_;
    PacketLog& log_;
    std::string stateDir_;
};

}  // namespace zem::sim
