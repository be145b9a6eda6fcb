// The running daemon's whole state, shared by the driver, the tool's
// commands and the server: the hardware, the disks' contents, the faults
// the tool set, the packet log and the events waiting for subscribers.
#pragma once

#include "DataCommands.h"
#include "DiskStore.h"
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

// The reply to an opcode comes late (the packet is carried out at once).
struct DelayFault {
    uint8_t opcode = 0;
    uint32_t ms = 0;
    int64_t remaining = -1;  // -1: until cleared
};

// The daemon dies (SIGKILL) on a packet of an opcode: before carrying it
// out, after carrying it out (no reply), or after the first of its disk
// writes (a metadata write of several disks, a batch).
struct CrashFault {
    enum When { Before, After, Midway };
    uint8_t opcode = 0;
    When when = Before;
    uint32_t skip = 0;  // packets of the opcode let through first
};

// A disk is pulled when the Nth packet of an opcode arrives, before the
// packet is carried out (a disk that vanishes in the middle of a scan).
struct PullOnFault {
    uint8_t opcode = 0;
    uint32_t countdown = 1;  // the packet that pulls: 1 the next one
    uint16_t driverId = 0;
};

struct Faults {
    uint32_t rejectCode = 0;  // a device-control code that is refused; 0 none
    std::vector<FailFault> fails;
    std::vector<ReplyFault> replies;
    std::vector<DelayFault> delays;
    std::optional<CrashFault> crash;
    std::vector<PullOnFault> pullOn;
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

// Event records waiting to go to the subscribers of a controller.
struct OutgoingEvent {
    int controller = 0;
    std::vector<uint8_t> bytes;
};

class EventQueue {
public:
    // A record of a change at `where` (none: the controller as a whole);
    // nothing while the controller's capability flags say it raises no events.
    void raise(const State& s, int controller, uint8_t kind, const std::optional<Location>& where,
               uint16_t driverId);
    // Bytes the tool gives, sent as they are (same capability rule).
    void inject(const State& s, int controller, std::vector<uint8_t> bytes);
    std::vector<OutgoingEvent> take();
    size_t size() const { return pending_.size(); }
    // The newest record waiting (size() > 0).
    std::vector<uint8_t>& back() { return pending_.back().bytes; }
    // Drops the records raised after the first n (a refused change).
    void truncate(size_t n);

    uint64_t delivered = 0;  // records handed to subscribers
    size_t subscribers = 0;  // subscriptions open now

private:
    static bool raises(const State& s, int controller);
    std::vector<OutgoingEvent> pending_;
    uint32_t number_ = 0;
};

struct Sim {
    Sim(State s, std::string dir) : state(std::move(s)), stateDir(dir), disks(std::move(dir)) {}

    State state;
    std::string stateDir;
    Faults faults;
    PacketLog log;
    DiskStore disks;
    EventQueue events;
    ArrayRuntime arrays;  // the driver's running state of the arrays
    bool dirty = false;  // the state changed and must be saved
};

}  // namespace zem::sim
