// What the played driver does with data besides plain sector transfers:
// region pairing (0x12) and sector copy (0x51), and the tool's data
// commands (patterns, hashes, mirror and parity checks through the array
// engine). The driver's running state lives here; it is lost when the
// daemon stops and cleared by the controller's restart.
#pragma once

#include "ArrayEngine.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zem::sim {

struct Sim;

// A region as 0x12 names it: a disk and an entry slot (255: the whole disk).
struct RegionRef {
    uint8_t packetId = 0;
    uint16_t driverId = 0;
    uint8_t entry = 255;
};

// The target region continues the source region's content (creation around
// a disk's data, a mirror repaired with a new disk). Recorded, no data moves.
struct Pairing {
    int controller = 0;
    RegionRef source, target;
};

// Engine views of the daemon's disks, with the sector access behind them.
struct DiskViews {
    std::vector<DiskView> views;
    std::vector<std::unique_ptr<DiskIo>> io;
};

class ArrayRuntime {
public:
    // The tool's commands this class answers.
    static bool isDataCommand(const std::string& cmd);

    // Opcodes 0x12 and 0x51 on controller `ctrl` (the caller has checked
    // the packet's disk addresses). With apply false only checks; with apply
    // true carries the packet out and fails no more. Returns the reason of a
    // refusal, empty when accepted.
    std::string driverOpcode(std::vector<DiskView>& disks, int ctrl, uint8_t opcode, uint8_t* payload, uint32_t plen,
                             bool apply);
    // One data command; throws std::exception (the text says why) before it
    // has written anything when the request cannot be carried out.
    nlohmann::json dataCommand(std::vector<DiskView>& disks, const nlohmann::json& request);

    // The same over the daemon's disks (ArrayDisks.cpp).
    std::string driverOpcode(Sim& sim, int ctrl, uint8_t opcode, uint8_t* payload, uint32_t plen, bool apply);
    nlohmann::json dataCommand(Sim& sim, const nlohmann::json& request);
    static DiskViews viewsOf(Sim& sim);

    // The controller's restart: the driver forgets its running state.
    void clearRunning() { pairings_.clear(); }
    const std::vector<Pairing>& pairings() const { return pairings_; }

private:
    std::string pairRegions(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply);
    std::string copySectors(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply);

    std::vector<Pairing> pairings_;
};

}  // namespace zem::sim
