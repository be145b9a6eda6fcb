// Fixture of the synchronisation and migration tests against the simulator:
// small blank disks in place of the default ones, the step exports called
// until they report something other than 0, and the packets the daemon saw.
#pragma once

#include "ApiQueries.h"
#include "LibSimTest.h"
#include "NelRaidApi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace synctest {

using zem::simtest::json;
using namespace apiq;

constexpr uint64_t kMiB = 2048;
constexpr int kOpSyncStep = 0x09;
constexpr int kOpMarkSynchronised = 0x0E;
constexpr int kOpWriteMetadata = 0x11;
constexpr int kOpMigrationStep = 0x15;
constexpr int kOpMigrationCheckpoint = 0x16;
constexpr int kOpSyncCheckpoint = 0x28;
constexpr int kOpFinishMigration = 0x52;

// What one step call returned.
struct StepResult {
    int rc = -1;
    uint64_t position = 0;
    uint16_t progress[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
};

// One call of a step export: (slot, magic, position words, progress).
using StepCall = std::function<int(int, int, unsigned*, unsigned short*)>;

inline StepCall mirrorStep() { return [](int s, int m, unsigned* p, unsigned short* g) { return qx_sync_mirror_MIRELII(s, m, p, g); }; }
inline StepCall raid5Step() { return [](int s, int m, unsigned* p, unsigned short* g) { return qx_sync_raid5_MIRELII(s, m, p, g); }; }
inline StepCall raid01Step(int mode)
{
    return [mode](int s, int m, unsigned* p, unsigned short* g) { return qx_sync_RAID01_MIRELII(s, m, p, g, mode); };
}
inline StepCall migrationStep()
{
    return [](int s, int m, unsigned* p, unsigned short* g) { return qx_migration_raid_MIRELII(s, m, p, g); };
}

class SyncSimTest : public LibSimTest {
protected:
    // Serial of the i-th small disk.
    static std::string serial(int i) { return "ZSYN" + std::to_string(1000 + i); }

    // Takes the default disks out and plugs n blank disks of sizeMiB on the
    // channel ports (before qx_init).
    void smallDisks(int n, uint64_t sizeMiB)
    {
        for (const char* s : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"})
            must({{"cmd", "pull"}, {"serial", s}});
        for (int i = 0; i < n; ++i) {
            json add = {{"cmd", "add-disk"}, {"serial", serial(i)}, {"sizeMiB", sizeMiB}};
            if (i < 4) {
                add["channel"] = i / 2;
                add["port"] = i % 2;
            }
            must(add);
        }
    }

    // The array's slot and magic, looked up again after each rescan.
    void target(uint8_t type)
    {
        m_slot = arrayOfType(type);
        ASSERT_GE(m_slot, 0);
        m_magic = arrayMagic(m_slot);
    }
    void refreshMagic() { m_magic = arrayMagic(m_slot); }

    StepResult step(const StepCall& call)
    {
        StepResult r;
        unsigned pos[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
        r.rc = call(m_slot, m_magic, pos, r.progress);
        r.position = pos[0] | (static_cast<uint64_t>(pos[1]) << 32);
        return r;
    }
    int stop(const StepCall& call) { return call(m_slot, m_magic, nullptr, nullptr); }

    // Steps while the calls return 0, at most `limit` calls; each result is
    // appended to *seen when given. Stops early once `until` says so.
    StepResult run(const StepCall& call, int limit, std::vector<StepResult>* seen = nullptr,
                   const std::function<bool(const StepResult&)>& until = {})
    {
        StepResult r;
        for (int i = 0; i < limit; ++i) {
            r = step(call);
            if (seen)
                seen->push_back(r);
            if (r.rc != 0 || (until && until(r)))
                break;
        }
        return r;
    }

    // Packets of an opcode the daemon carried out since a log position.
    int packets(int opcode, uint64_t since = 0)
    {
        int n = 0;
        for (const json& e : sim.log(since))
            if (e.value("opcode", -1) == opcode && e.value("result", "") == "ok")
                ++n;
        return n;
    }
    uint64_t logEnd()
    {
        const json log = sim.log();
        return log.empty() ? 0 : log.back().value("seq", uint64_t{0}) + 1;
    }

    // Fails the next packet of an opcode.
    void failNext(int opcode) { must({{"cmd", "fault"}, {"type", "fail"}, {"opcode", opcode}, {"count", 1}}); }

    std::string hash(const json& target)
    {
        json r = target;
        r["cmd"] = "hash";
        return must(r).value("hash", "");
    }
    // Overwrites bytes of a disk's image at an offset and seals it.
    void patchImage(const std::string& disk, size_t offset, const std::string& hex)
    {
        must({{"cmd", "write-image"},
              {"serial", disk},
              {"patch", json::array({{{"offset", offset}, {"hex", hex}}})},
              {"seal", 1}});
    }
    // Offset of a field in the entry of an image's slot.
    static size_t entryField(unsigned slot, size_t field) { return 0x700 - 0x100 * slot + field; }
    static std::string le64(uint64_t v)
    {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (int i = 0; i < 8; ++i) {
            const unsigned b = (v >> (8 * i)) & 0xFF;
            s += digits[b >> 4];
            s += digits[b & 15];
        }
        return s;
    }
    static std::string le32(uint32_t v) { return le64(v).substr(0, 8); }

    // Kills the daemon as a crash would, starts it again on the same state
    // and rescans, as a host would after the driver came back.
    void crashAndRestart()
    {
        sim.kill();
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        ASSERT_EQ(qx_update_hardware_info(), 0);
        refreshMagic();
    }

    int m_slot = -1;
    int m_magic = 0;
};

}  // namespace synctest
