// What the played driver does with data besides plain sector transfers:
// region pairing (0x12) and sector copy (0x51), and the tool's data
// commands (patterns, hashes, mirror and parity checks through the array
// engine). The driver's running state lives here; it is lost when the
// daemon stops and cleared by the controller's restart.
#pragma once

#include "ArrayEngine.h"
#include "DiskStore.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zem::sim {

struct Sim;
struct Disk;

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

// A region as the step opcodes name it: a disk of a controller and an entry
// slot of its image.
struct RegionKey {
    int controller = 0;
    uint16_t driverId = 0;
    uint8_t slot = 0;
    bool operator==(const RegionKey&) const = default;
};

// What the driver keeps while the library's step machines run. Lost when
// the daemon stops and cleared by the controller's restart; what must
// survive both is kept in the disks' driver records (below).
struct RunningSync {
    RegionKey target;
    uint64_t next = 0;   // end of the last step
    uint64_t steps = 0;
};
struct RunningMigration {
    RegionKey source;    // the array's first member
    uint64_t next = 0;
    uint64_t steps = 0;
};
struct RunningReplacement {
    RegionKey source, target;
    uint64_t next = 0;
    uint64_t steps = 0;
};
struct StepCounts {
    uint64_t syncSteps = 0, syncStops = 0, syncFinishes = 0, syncCheckpoints = 0, marked = 0;
    uint64_t migrationSteps = 0, migrationStops = 0, migrationCheckpoints = 0, finalMoves = 0;
    uint64_t replaceSteps = 0, replaceCheckpoints = 0;
};

DriverRecord readDriverRecord(const DiskView& d);
void writeDriverRecord(const DiskView& d, const DriverRecord& r);
// Whether two disks form a replacement pair: the source's header role 1,
// the target's 2, the same first two virtual-device ids.
bool replacementPartners(const DiskView& source, const DiskView& target);

// Engine views of the daemon's disks, with the sector access behind them.
struct DiskViews {
    std::vector<DiskView> views;
    std::vector<std::unique_ptr<DiskIo>> io;
};

class ArrayRuntime {
public:
    // The tool's commands this class answers.
    static bool isDataCommand(const std::string& cmd);

    // Opcodes 0x12, 0x51 and the step opcodes (0x09, 0x0E, 0x15, 0x16,
    // 0x17, 0x28, 0x52) on controller `ctrl` (the caller has checked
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
    // The views of the daemon's disks. Writes to a replacement source's
    // regions also reach the same offsets of its target's regions.
    static DiskViews viewsOf(Sim& sim);
    // A sector write of a disk (0x07), passed on to its replacement target.
    static void writeThrough(Sim& sim, const Disk& d, uint64_t first, uint32_t count, const uint8_t* data);

    // The controller's restart: the driver forgets its running state (the
    // driver records on the disks stay).
    void clearRunning()
    {
        pairings_.clear();
        syncs_.clear();
        migrations_.clear();
        replacements_.clear();
    }
    // A metadata write put another entry (or none) into the slots of `mask`
    // of a disk: a replacement copying from or onto those regions is over.
    // The copy step has no stop of its own; the entries are what tells the
    // driver that a region's copy ended.
    void entriesReplaced(int ctrl, uint16_t driverId, unsigned mask);
    const std::vector<Pairing>& pairings() const { return pairings_; }
    // The running state and the disks' driver records, for the status.
    nlohmann::json stepsJson(const std::vector<DiskView>& disks) const;

private:
    // The step opcodes (StepOpcodes.cpp).
    std::string syncStep(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply);
    std::string markSynchronised(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply);
    std::string checkpoint(std::vector<DiskView>& disks, int ctrl, uint8_t opcode, const uint8_t* pl, bool apply);
    std::string migrationStep(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply);
    std::string finishMigration(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply);
    std::string replaceStep(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply);

    std::string pairRegions(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply);
    std::string copySectors(std::vector<DiskView>& disks, int ctrl, const uint8_t* pl, bool apply);

    std::vector<Pairing> pairings_;
    std::vector<RunningSync> syncs_;
    std::vector<RunningMigration> migrations_;
    std::vector<RunningReplacement> replacements_;
    StepCounts counts_;
    // The views of the packet last checked, for carrying it out.
    std::shared_ptr<DiskViews> checked_;
    const uint8_t* checkedPayload_ = nullptr;
};

}  // namespace zem::sim
