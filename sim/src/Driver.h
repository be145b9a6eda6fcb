// The played RAID driver: checks every command packet and answers it from
// the simulated hardware. Also answers the host's questions (system volume,
// drives, disk names, restart).
#pragma once

#include "Sim.h"
#include "State.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zem::sim {

// A status meaning: send no reply and close the connection.
inline constexpr uint32_t kDropReply = 0xFFFFFFFFu;

class Driver {
public:
    explicit Driver(Sim& sim) : sim_(sim), st_(sim.state), faults_(sim.faults), log_(sim.log) {}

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
    // Ends the daemon at once, as a crash would.
    [[noreturn]] static void crashNow();
    // How long the reply to the last device control is to be held back (ms).
    uint32_t replyDelayMs() const { return delayMs_; }

private:
    struct Ctx;
    uint32_t control(Ctx& c, uint32_t code, const uint8_t* packet, size_t len, std::vector<uint8_t>* reply);
    uint8_t checkPacket(const uint8_t* p, size_t len) const;
    void handle(Ctx& c, uint8_t opcode, uint8_t* payload, uint32_t plen, bool apply);
    Disk& addressed(Ctx& c, uint8_t packetId, uint16_t driverId) const;
    void checkAddresses(Ctx& c, uint8_t opcode, const uint8_t* payload) const;
    void transfer(const Disk& d, bool write, uint64_t first, uint32_t count, uint8_t* data) const;
    void handleBatch(Ctx& c, uint8_t* payload, uint32_t plen, std::vector<LogEntry::BatchItem>* logEntries);
    uint32_t takeDelay(uint8_t opcode);
    void pullOn(uint8_t opcode);
    std::optional<CrashFault::When> takeCrash(uint8_t opcode);
    void smart(Ctx& c, uint8_t* payload, bool apply);
    void checkFailFault(Ctx& c, uint8_t opcode, const uint8_t* payload, uint32_t plen);
    void applyReplyFault(uint8_t opcode, std::vector<uint8_t>* reply, bool* drop);
    std::optional<uint16_t> addressedDisk(Ctx& c, uint8_t opcode, const uint8_t* payload, uint32_t plen) const;
    void volumeRecord(const Volume& v, uint8_t packetId, uint8_t* out) const;
    void diskRecord(const Disk& d, uint8_t packetId, uint8_t* out) const;
    const Disk* diskByName(const std::string& name) const;

    Sim& sim_;
    State& st_;
    Faults& faults_;
    PacketLog& log_;
    uint32_t delayMs_ = 0;
};

// The 224-byte identify reply of a disk and the u16 that follows it.
void identifyReply(const Disk& d, uint8_t* reply, uint16_t* trailer);
// Whether the disk answers commands: not failed, not behind a failed hub.
bool diskAnswers(const State& s, const Disk& d);

}  // namespace zem::sim
