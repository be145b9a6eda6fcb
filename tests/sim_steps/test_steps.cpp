// The played driver's step opcodes through the daemon: synchronisation
// (0x09, 0x28, 0x0E), migration (0x15, 0x16, 0x52) and disk replacement
// (0x17), raw packets as the library sends them, checked with the tool's
// data commands.
#include "NelMetaImage.h"
#include "SimTestUtil.h"
#include "State.h"
#include "zem/platform/DeviceIo.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace simtest_util;
using zem::simtest::json;
using zem::simtest::SimProcess;

namespace {

// The builders below put this id in front of a disk's driver id. Where both share one 32-bit word,
// the id takes the low byte and the driver id bits 16 to 31.
constexpr uint8_t kPacketId = 3;
// The migration test also compares this many sectors at the start of the array with the first
// disk, so its cases need arrays of at least 16 MiB.
constexpr uint64_t kDiskSectors = 32768;  // 16 MiB
// As the position of a sync or replace step, with count 0, this ends the run; as a checkpoint it
// means finished, and the tests expect the record to be gone afterwards.
constexpr uint64_t kAll = UINT64_MAX;

// The default hardware with four small disks.
json smallDisks()
{
    // Just the sector counts differ from the default state, so the tests can rely on its serials,
    // ZSIM1000 to ZSIM1003.
    zem::sim::State s = zem::sim::defaultState();
    for (auto& d : s.disks) d.sectors = kDiskSectors;
    return zem::sim::toJson(s);
}

// Names one array member by its disk and the entry slot on that disk. It carries no sector, so two
// regions on the same disk differ in the slot alone.
struct Region {
    uint16_t driverId = 0;
    uint8_t slot = 0;
};

// The list of targets starts at byte 2 with 6 bytes for a target, while the position has its fixed
// place at byte 26. That leaves room for four targets (2 + 4 * 6 = 26), which callers must not
// exceed. Positions count from the start of the member region.
std::vector<uint8_t> syncStep(const std::vector<Region>& targets, uint64_t first, uint64_t count)
{
    auto p = packet(proto::kOpSyncStep, proto::kLenSyncStep);
    uint8_t* pl = payload(p);
    pl[0] = uint8_t(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        // The second target, for example, has its packet id at byte 8, its driver id at 10 and its
        // slot at 12.
        pl[2 + 6 * i] = kPacketId;
        proto::putU16(pl + 2 + 6 * i + 2, targets[i].driverId);
        pl[2 + 6 * i + 4] = targets[i].slot;
    }
    proto::putU64(pl + 26, first);
    proto::putU64(pl + 34, count);
    return p;
}

// 0x28, 0x16 and 0x15 share the 4-byte region form.
std::vector<uint8_t> regionPacket(uint8_t opcode, Region r, uint64_t a, uint64_t b = 0)
{
    // The length is looked up by opcode because the three packets share their first 12 bytes but
    // not what follows.
    auto p = packet(opcode, proto::fixedPayloadLength(opcode));
    uint8_t* pl = payload(p);
    pl[0] = kPacketId;
    proto::putU16(pl + 1, r.driverId);
    pl[3] = r.slot;
    proto::putU64(pl + 4, a);
    // The sector count exists in the migration step alone; for the two checkpoint opcodes b is
    // ignored.
    if (opcode == proto::kOpMigrationStep) proto::putU64(pl + 12, b);
    return p;
}

// Here the packet id takes 16 bits, which moves the driver id to byte 2 and the slot to byte 4.
// The mark concerns the whole member, so there is no position.
std::vector<uint8_t> markSynchronised(Region r)
{
    auto p = packet(proto::kOpMarkSynchronised, proto::kLenMarkSynchronised);
    proto::putU16(payload(p), kPacketId);
    proto::putU16(payload(p) + 2, r.driverId);
    payload(p)[4] = r.slot;
    return p;
}

// Unlike the step packets, sector is counted from the start of the disk: callers add the region's
// first sector themselves. total has to equal the member size, or the driver refuses the move.
std::vector<uint8_t> finishMigration(Region r, uint64_t sector, uint64_t total)
{
    auto p = packet(proto::kOpFinishMigration, proto::kLenFinishMigration);
    uint8_t* pl = payload(p);
    pl[0] = 32;
    // Slot 1 on driver id 2 gives 3 | 0x100 | 0x20000 = 0x00020103.
    proto::putU32(pl + 2, kPacketId | (uint32_t(r.slot) << 8) | (uint32_t(r.driverId) << 16));
    proto::putU64(pl + 10, sector);
    proto::putU64(pl + 18, total);
    return p;
}

// Source and target use the same five-byte form, at bytes 0 and 5, so the target's driver id lies
// at the odd offset 7. One offset serves both regions and counts from their starts.
std::vector<uint8_t> replaceStep(Region src, Region dst, uint64_t offset, uint16_t count)
{
    auto p = packet(proto::kOpReplaceStep, proto::kLenReplaceStep);
    uint8_t* pl = payload(p);
    pl[0] = kPacketId;
    proto::putU16(pl + 2, src.driverId);
    pl[4] = src.slot;
    pl[5] = kPacketId;
    proto::putU16(pl + 7, dst.driverId);
    pl[9] = dst.slot;
    proto::putU64(pl + 10, offset);
    proto::putU16(pl + 18, count);
    return p;
}

// Addresses plain disks, not members: both sectors count from the start of the disk, and the slot
// bits of the two words stay 0.
std::vector<uint8_t> copyPacket(uint16_t src, uint64_t srcSector, uint16_t dst, uint64_t dstSector)
{
    auto p = packet(proto::kOpCopySectors, proto::kLenCopySectors);
    uint8_t* pl = payload(p);
    pl[0] = 32;
    proto::putU32(pl + 2, kPacketId | (uint32_t(src) << 16));
    proto::putU64(pl + 10, srcSector);
    proto::putU32(pl + 18, kPacketId | (uint32_t(dst) << 16));
    proto::putU64(pl + 26, dstSector);
    return p;
}

// Gives each test a simulator process of its own and an open device to it. Packets go through dev,
// while set-up and checks go through the control commands of sim, so a result is not judged by the
// path that produced it.
class Steps : public ::testing::Test {
protected:
    Steps() : sim(SimProcess::Options{smallDisks()}) {}

    // The process is started here and not in the constructor because a fatal assertion needs a
    // void function to return from. When it fails, the test body is skipped.
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim.start(&err)) << err;
        connect();
    }
    // Has to be called again after each new start of the daemon, as the old handle belongs to the
    // process that ended. The assignment releases that old handle.
    void connect()
    {
        dev = zem::plat::openDevice(sim.controllerSocket());
        ASSERT_NE(dev, nullptr);
    }

    // A failed command is recorded but does not stop the test; the reply is returned either way. A
    // reply without an "ok" field counts as failed.
    json ok(const json& j)
    {
        json r = sim.control(j);
        EXPECT_TRUE(r.value("ok", false)) << j.dump() << ": " << r.dump();
        return r;
    }
    // The target may be an array name, or a disk by serial or driver id, with a slot to narrow it
    // to one region; first and count limit the range. A failure gives an empty string, so two
    // failed hashes compare equal, but ok() has then failed the test already.
    std::string hash(json target)
    {
        target["cmd"] = "hash";
        return ok(target).value("hash", std::string());
    }
    // Sends a packet that must be accepted.
    void accept(std::vector<uint8_t> p)
    {
        // The assertion leaves just this helper, so a caller's loop goes on to its next packet
        // after a failure.
        ASSERT_TRUE(send(*dev, p)) << "opcode " << int(p[proto::kOffOpcode]) << ": " << lastLog().dump();
    }
    // Sends a packet that must be refused; returns the logged reason.
    std::string refused(std::vector<uint8_t> p)
    {
        // A send also fails when the daemon dies, so the log entry is checked too: it tells a
        // refusal from a lost connection.
        EXPECT_FALSE(send(*dev, p));
        json l = lastLog();
        EXPECT_EQ(l.value("result", ""), "refused");
        return l.value("reason", "");
    }
    // Takes the newest entry, so it must be read before another packet is sent.
    json lastLog()
    {
        json l = sim.log();
        return l.empty() ? json() : l.back();
    }
    // Asks the daemon anew on each call. The result is a snapshot, which is why the tests fetch it
    // again after sending more packets.
    json driver() { return sim.status()["driver"]; }

    // The array with the given name and its members, as the daemon sees it.
    json arrayNamed(const std::string& name)
    {
        // Kept in a variable because the loop refers into it; looping over a member of the
        // temporary reply would leave the reference dangling.
        const json all = ok({{"cmd", "arrays"}});
        for (auto& a : all["arrays"])
            if (a["name"] == name) return a;
        ADD_FAILURE() << "no array " << name;
        return json::object();
    }
    static Region regionOf(const json& member) { return {member["driverId"], member["slot"]}; }

    // Declared before dev, so the handle is closed before the process object is destroyed.
    SimProcess sim;
    std::unique_ptr<zem::plat::DeviceHandle> dev;
};

// ---------------------------------------------------------------------------
// Synchronisation

struct SyncCase {
    const char* what;
    const char* type;
    std::vector<const char*> disks;
    std::vector<unsigned> targets;  // member places synchronised
    // 128 sectors are 64 KiB, two of the 32 KiB blocks the test's arrays are made with; a step of
    // 64 covers exactly one.
    uint64_t stepSectors = 128;
};
// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.what; }

class Sync : public Steps, public testing::WithParamInterface<SyncCase> {};

// The targets are overwritten behind the array's back, then synchronised
// over their whole regions: members agree again and the array holds what
// was written through it.
TEST_P(Sync, TargetsAreRebuiltOverTheWholeRegion)
{
    const SyncCase& c = GetParam();
    ok({{"cmd", "write-array"}, {"type", c.type}, {"disks", c.disks}, {"sizeMiB", 8}, {"blockKiB", 32}, {"name", "S"}});
    json a = arrayNamed("S");
    ok({{"cmd", "write-pattern"}, {"arrayName", "S"}, {"seed", 11}});
    // Taken before the damage, this is the content the array must show again at the end.
    const std::string written = hash({{"arrayName", "S"}});
    std::vector<Region> targets;
    for (unsigned place : c.targets) {
        const json& m = a["members"][place];
        targets.push_back(regionOf(m));
        // The seed depends on the place, so two damaged members get different patterns: places 2
        // and 3 use seeds 101 and 102.
        ok({{"cmd", "write-pattern"}, {"serial", m["serial"]}, {"slot", m["slot"]}, {"seed", 99 + place}});
    }
    const bool parity = std::string(c.type) == "raid5";
    const json check = {{"cmd", parity ? "check-parity" : "check-mirror"}, {"arrayName", "S"}};
    const char* good = parity ? "consistent" : "equal";
    // Fatal on purpose: if the check could not see the damage, its success after the
    // synchronisation would prove nothing.
    ASSERT_EQ(ok(check)[good], false) << "the damage shows before the synchronisation";

    const uint64_t size = a["memberSize"];
    uint64_t steps = 0;
    // The last step is cut to what remains of the region, since a step that reaches past the end
    // is refused.
    for (uint64_t at = 0; at < size; at += c.stepSectors, ++steps) {
        accept(syncStep(targets, at, std::min(c.stepSectors, size - at)));
        // The checkpoint names the start of the step just done, not its end. After step 16 of 128
        // sectors it says 2048 although 2176 sectors are finished, so a resume would repeat one
        // step.
        if (steps % 16 == 0)
            for (const Region& t : targets) accept(regionPacket(proto::kOpSyncCheckpoint, t, at));
    }
    // Read before the ending packet, while the runs are still open. A packet counts as one step
    // however many targets it names, but there is one run and one checkpoint record for each
    // target.
    json d = driver();
    EXPECT_EQ(d["counts"]["syncSteps"], steps);
    EXPECT_EQ(d["synchronisations"].size(), targets.size());
    for (auto& s : d["synchronisations"]) EXPECT_EQ(s["next"], size);
    EXPECT_EQ(d["records"].size(), targets.size()) << d.dump();

    // Finish as the library does: end, marks, checkpoint all bits set.
    accept(syncStep(targets, kAll, 0));
    // The marks go to the sources as well as to the rebuilt targets.
    for (auto& m : a["members"]) accept(markSynchronised(regionOf(m)));
    for (const Region& t : targets) accept(regionPacket(proto::kOpSyncCheckpoint, t, kAll));
    d = driver();
    EXPECT_TRUE(d["synchronisations"].empty());
    EXPECT_TRUE(d["records"].empty()) << "the finished checkpoint is cleared";

    json r = ok(check);
    std::printf("%s: %s after %llu steps of %llu sectors over %llu: %s\n", c.what, good,
                (unsigned long long)steps, (unsigned long long)c.stepSectors, (unsigned long long)size, r.dump().c_str());
    EXPECT_EQ(r[good], true);
    // Agreement alone is not enough: a copy in the wrong direction would also make the members
    // equal, but with the damaged content.
    EXPECT_EQ(hash({{"arrayName", "S"}}), written) << "the array holds what was written through it";
    if (!parity)
        for (unsigned place : c.targets) {
            const json& t = a["members"][place];
            const unsigned n = a["memberCount"];
            // The partner of a RAID 0+1 member is half the member count away: of four members,
            // target 2 is copied from 0, 3 from 1, and 1 from 3. A RAID 5 member has no single
            // partner, so it is left to the parity check.
            const json& src = a["members"][std::string(c.type) == "mirror" ? 1 - place : (place + n / 2) % n];
            EXPECT_EQ(hash({{"serial", t["serial"]}, {"slot", t["slot"]}}), hash({{"serial", src["serial"]}, {"slot", src["slot"]}}));
        }
}

// The cases cover both directions in RAID 0+1 (targets in the second and in the first half), two
// targets in one packet, and RAID 5 on three and four disks. The names become test names, so they
// hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sim, Sync,
    testing::Values(SyncCase{"mirror", "mirror", {"ZSIM1000", "ZSIM1001"}, {1}},
                    SyncCase{"raid5_target_1", "raid5", {"ZSIM1000", "ZSIM1001", "ZSIM1002"}, {1}, 64},
                    SyncCase{"raid5_target_0", "raid5", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}, {0}, 128},
                    SyncCase{"raid01_both_pairs", "raid01", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}, {2, 3}},
                    SyncCase{"raid01_pair_from_first_half", "raid01", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}, {1}}),
    [](const testing::TestParamInfo<SyncCase>& i) { return std::string(i.param.what); });

// A RAID 0+1 step for one pair leaves the other pair as it was.
TEST_F(Steps, RaidZeroOnePairsAreSynchronisedApart)
{
    ok({{"cmd", "write-array"}, {"type", "raid01"}, {"disks", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}},
        {"sizeMiB", 4}, {"name", "P"}});
    json a = arrayNamed("P");
    // Places 0 and 1 are the sources of the two pairs, so both pairs differ after this.
    for (int place : {0, 1})
        ok({{"cmd", "write-pattern"}, {"serial", a["members"][place]["serial"]}, {"slot", a["members"][place]["slot"]}, {"seed", 5 + place}});
    const uint64_t size = a["memberSize"];
    // The target in the packet sets the direction: member 3 takes over the pattern just written to
    // member 1, which makes pair 1 equal although its original data is gone. The step is not cut
    // at the end, so the member size must be a multiple of 128.
    for (uint64_t at = 0; at < size; at += 128) accept(syncStep({regionOf(a["members"][3])}, at, 128));
    json r = ok({{"cmd", "check-mirror"}, {"arrayName", "P"}});
    std::printf("pair 1 only: %s\n", r["pairs"].dump().c_str());
    EXPECT_EQ(r["pairs"][0]["equal"], false);
    EXPECT_EQ(r["pairs"][1]["equal"], true);
}

// Checkpoints live on the disks: a crash of the daemon keeps them, the
// controller's restart forgets only what runs.
TEST_F(Steps, CheckpointsSurviveACrashAndTheRestartClearsWhatRuns)
{
    ok({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}}, {"sizeMiB", 4}, {"name", "M"}});
    json a = arrayNamed("M");
    const Region target = regionOf(a["members"][1]);
    // Eight steps bring the run to sector 1024 and no ending packet follows, so it is still open
    // when the daemon is killed. The checkpoint of 896 is the start of the eighth step.
    for (uint64_t at = 0; at < 1024; at += 128) accept(syncStep({target}, at, 128));
    accept(regionPacket(proto::kOpSyncCheckpoint, target, 896));
    json d = driver();
    ASSERT_EQ(d["synchronisations"].size(), 1u);
    ASSERT_EQ(d["records"].size(), 1u);
    EXPECT_EQ(d["records"][0]["syncCheckpoint"], 896);

    sim.kill();
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;
    connect();
    d = driver();
    std::printf("after the crash: %s\n", d.dump().c_str());
    EXPECT_TRUE(d["synchronisations"].empty()) << "a new daemon runs nothing";
    ASSERT_EQ(d["records"].size(), 1u);
    EXPECT_EQ(d["records"][0]["syncCheckpoint"], 896);
    // The serial ties the record to the target's disk, so it was not merely kept under a position
    // in a list.
    EXPECT_EQ(d["records"][0]["serial"], a["members"][1]["serial"]);

    // Resuming at the checkpoint opens a run again, which gives the restart below something to
    // forget.
    accept(syncStep({target}, 896, 128));
    // Taken from the status read before the restart; the count must then rise by exactly one.
    const uint32_t restarts = d["restarts"];
    ASSERT_EQ(driver()["synchronisations"].size(), 1u);
    ASSERT_TRUE(zem::plat::requestRestart());
    d = driver();
    std::printf("after the controller's restart: %s\n", d.dump().c_str());
    EXPECT_TRUE(d["synchronisations"].empty());
    EXPECT_EQ(d["restarts"], restarts + 1);
    ASSERT_EQ(d["records"].size(), 1u);
    EXPECT_EQ(d["records"][0]["syncCheckpoint"], 896);

    // A new array in the slot starts without the old checkpoint.
    ok({{"cmd", "clear-image"}, {"serial", "ZSIM1000"}});
    ok({{"cmd", "clear-image"}, {"serial", "ZSIM1001"}});
    // The record belonged to the target's disk and goes with the image cleared there.
    EXPECT_TRUE(driver()["records"].empty());
}

// ---------------------------------------------------------------------------
// Replacement

TEST_F(Steps, ReplacementCopiesTheRegionAndWritesReachTheTarget)
{
    ok({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}}, {"sizeMiB", 8}, {"name", "M"}});
    ok({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", 1}});
    json a = arrayNamed("M");
    // Refers into a, which must therefore stay unchanged while srcMember is used.
    const json& srcMember = a["members"][1];
    // Driver id 3 is ZSIM1002, a disk outside the mirror.
    const uint16_t source = srcMember["driverId"], target = 3;

    // The pair marks: header roles 1 and 2, entry roles, array bit 6.
    auto rd = readMetadata(source);
    // The answer arrives in the packet's own buffer, from which imageOf then takes the metadata
    // image.
    ASSERT_TRUE(send(*dev, rd));
    std::vector<uint8_t> img = imageOf(rd);
    std::vector<uint8_t> tgt;
    {
        NelMetaImage s(NelMetaBytes(img.data(), kNelMetaImageSize));
        s.setRole(NelMetaBits::RoleSource);
        for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
            if (!s.slotInUse(slot)) continue;
            NelMetaEntry e = s.entry(slot);
            // Clears the role field before setting it, so the other state bits of the entry
            // survive: role 1 here, role 2 in the target's copy below.
            e.setEntryState(uint16_t((e.entryState() & ~NelMetaBits::EntryRoleMask) | (1u << NelMetaBits::EntryRoleShift)));
            e.setArrayState(e.arrayState() | NelMetaBits::ArrayReplacing);
        }
        // Copied after the source's edits, so the target already has the replacing bit of each
        // array and needs just its two roles changed.
        tgt = img;
        NelMetaImage t(NelMetaBytes(tgt.data(), kNelMetaImageSize));
        t.setRole(NelMetaBits::RoleTarget);
        for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
            if (!t.slotInUse(slot)) continue;
            NelMetaEntry e = t.entry(slot);
            e.setEntryState(uint16_t((e.entryState() & ~NelMetaBits::EntryRoleMask) | (2u << NelMetaBits::EntryRoleShift)));
        }
        // Sealing follows the last edit of each image. The target was copied before it and is
        // sealed separately.
        NelMetaSeal(NelMetaBytes(img.data(), kNelMetaImageSize));
        NelMetaSeal(NelMetaBytes(tgt.data(), kNelMetaImageSize));
    }
    // Both halves of the pair go out in one packet.
    auto w = writeMetadata({{source, img}, {target, tgt}});
    accept(w);
    json arrays = ok({{"cmd", "arrays"}})["arrays"];
    ASSERT_EQ(arrays.size(), 1u) << "the target builds no array";

    // The target's image is a copy of the source's, so the region has the same slot on both disks.
    const Region src = regionOf(srcMember), dst{target, srcMember["slot"]};
    const uint64_t size = srcMember["size"];
    // The first half is copied, then a write through the array reaches
    // both halves of the target's copy, then the rest is copied.
    for (uint64_t at = 0; at < size / 2; at += 128) accept(replaceStep(src, dst, at, 128));
    // Ends the copying run but not the pair: the roles stay on the disks, and the writes below
    // must still reach the target.
    accept(replaceStep(src, dst, kAll, 0));
    // Covers 500 sectors on each side of the middle. The part before it is already copied and is
    // not copied again, so it can reach the target through the forwarded write alone.
    ok({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", 2}, {"first", size / 2 - 500}, {"count", 1000}});
    // A sector write (0x07) into the source's region reaches it too.
    {
        auto p = packet(proto::kOpWriteSectors, proto::lenSectorTransfer(1));
        uint8_t* pl = payload(p);
        pl[proto::kXferPacketId] = kPacketId;
        proto::putU16(pl + proto::kXferDiskId, source);
        // Sector 10 of the region lies in the half already copied, so again just the forwarding
        // can bring it over.
        proto::putU64(pl + proto::kXferFirstSector, uint64_t(srcMember["firstSector"]) + 10);
        proto::putU32(pl + proto::kXferCount, 1);
        std::fill(pl + proto::kXferDataAt, pl + proto::kXferDataAt + 512, uint8_t(0x5A));
        accept(p);
    }
    for (uint64_t at = size / 2; at < size; at += 128) accept(replaceStep(src, dst, at, 128));
    accept(replaceStep(src, dst, kAll, 0));

    const std::string s = hash({{"driverId", source}, {"slot", src.slot}});
    const std::string t = hash({{"driverId", target}, {"slot", dst.slot}});
    std::printf("source region %s\ntarget region %s\n", s.c_str(), t.c_str());
    EXPECT_EQ(s, t);
    json d = driver();
    // The two ending packets are not counted. The sum works out when the region is a multiple of
    // 256 sectors, so that both halves divide into whole steps.
    EXPECT_EQ(d["counts"]["replaceSteps"], size / 128);
    // Without this flag the test would pass when no record matches and the loop checks nothing.
    bool recorded = false;
    for (auto& r : d["records"])
        if (r["driverId"] == source && r["replacement"].is_object()) {
            EXPECT_EQ(r["replacement"]["position"], size);
            EXPECT_EQ(r["replacement"]["targetDriverId"], target);
            recorded = true;
        }
    EXPECT_TRUE(recorded) << d.dump();

    // Without the pair the copy is refused.
    ok({{"cmd", "clear-image"}, {"driverId", target}});
    // Clearing the target's image removes one half of the pair; the source still has its role, and
    // that is not enough.
    EXPECT_NE(refused(replaceStep(src, dst, 0, 128)).find("no replacement pair"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Migration

struct MigrationCase {
    const char* what;
    const char* type;
    std::vector<const char*> disks;
    // Must be at least 16, the size of the first disk, whose whole content has to fit in the
    // array.
    uint64_t sizeMiB;
    unsigned layout = 0;
    // In KiB: 16 is 32 sectors, so a step of 128 sectors spans four blocks; with 128 KiB blocks it
    // spans half of one.
    unsigned blockKiB = 16;
};
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.what; }

class Migration : public Steps, public testing::WithParamInterface<MigrationCase> {};

// The first disk's content becomes the array's, its last 32 sectors coming
// from their copy at the end of the last member's region; a crash midway
// and a resume from an older checkpoint repeat ranges already moved.
TEST_P(Migration, TheFirstDisksDataBecomesTheArrays)
{
    const MigrationCase& c = GetParam();
    // Used twice: a first creation just yields the geometry, and after the disks are cleared and
    // filled the same request makes the array that is migrated.
    const json create = {{"cmd", "write-array"}, {"type", c.type}, {"disks", c.disks}, {"sizeMiB", c.sizeMiB},
                         {"blockKiB", c.blockKiB},      {"layout", c.layout}, {"keepData", 1}, {"name", "G"}};
    // The layout first, to know where the copy of the last sectors goes.
    json made = sim.control(create);
    ASSERT_TRUE(made.value("ok", false)) << made.dump();
    const uint64_t memberSize = made["memberSize"];
    const json last = made["members"][made["members"].size() - 1];
    for (const char* d : c.disks) ok({{"cmd", "clear-image"}, {"serial", d}});

    ok({{"cmd", "write-pattern"}, {"serial", "ZSIM1000"}, {"seed", 77}});
    // The reference for the end of the test, taken before the second creation touches the disk.
    const std::string original = hash({{"serial", "ZSIM1000"}});
    // Driver ids follow the serials: "ZSIM1001" gives 1001 - 999 = 2. The array does not exist at
    // this point, so the id is derived here and confirmed once it does.
    const uint16_t lastDisk = uint16_t(std::stoi(std::string(last["serial"]).substr(4)) - 999);
    // Saves sectors 32736 to 32767 of the first disk in the last 32 sectors of the last member's
    // region. It has to come before the creation; finishMigration later moves them to their place
    // in the array.
    accept(copyPacket(1, kDiskSectors - 32, lastDisk, uint64_t(last["firstSector"]) + memberSize - 32));
    ok(create);
    json a = arrayNamed("G");
    ASSERT_EQ(a["migrationPending"], true);
    const Region first = regionOf(a["members"][0]);
    const Region lastRegion = regionOf(a["members"][a["members"].size() - 1]);
    ASSERT_EQ(lastRegion.driverId, lastDisk);

    uint64_t checkpoint = 0;
    // A step names the first member whichever disks it touches. The device is looked up at the
    // call, so the same lambda works after a reconnect.
    auto step = [&](uint64_t at) {
        accept(regionPacket(proto::kOpMigrationStep, first, at, std::min<uint64_t>(128, memberSize - at)));
    };
    for (uint64_t at = 0; at < memberSize / 2; at += 128) {
        step(at);
        // A checkpoint every 20 steps, or 2560 sectors, leaves it behind the frontier in general,
        // so the resume below has ranges to repeat.
        if ((at / 128) % 20 == 0) {
            checkpoint = at;
            accept(regionPacket(proto::kOpMigrationCheckpoint, first, checkpoint));
        }
    }
    json d = driver();
    ASSERT_EQ(d["records"].size(), 1u) << d.dump();
    // Steps are whole, so the frontier is half the member size rounded up to 128: a half of 10000
    // would give 10127 / 128 * 128 = 10112.
    EXPECT_EQ(d["records"][0]["frontier"], (memberSize / 2 + 127) / 128 * 128);
    EXPECT_EQ(d["records"][0]["migrationCheckpoint"], checkpoint);

    // The daemon dies in the middle of the next step: the step is undone
    // as a whole, its moves with its frontier.
    const uint64_t frontier = d["records"][0]["frontier"];
    ok({{"cmd", "fault"}, {"type", "crash"}, {"opcode", proto::kOpMigrationStep}, {"when", "midway"}});
    auto dying = regionPacket(proto::kOpMigrationStep, first, frontier, 128);
    EXPECT_FALSE(send(*dev, dying));
    // The old process must be gone before a new one is started.
    ASSERT_TRUE(sim.waitEnded(20000));
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;
    connect();
    d = driver();
    ASSERT_EQ(d["records"].size(), 1u) << d.dump();
    EXPECT_EQ(d["records"][0]["frontier"], frontier) << "the interrupted step left no trace";

    // The daemon dies between steps; the library resumes from its older
    // checkpoint.
    sim.kill();
    ASSERT_TRUE(sim.start(&err)) << err;
    connect();
    // Starts at the checkpoint and not at the frontier. Positions below the frontier are accepted,
    // and moving them a second time must not damage the data; a position above it would be refused
    // as a gap.
    for (uint64_t at = checkpoint; at < memberSize; at += 128) step(at);
    // Comes after the last step and names the last member, whose region holds the saved copy.
    accept(finishMigration(lastRegion, uint64_t(last["firstSector"]) + memberSize - 32, memberSize));
    // A repeated final move (a resume after a crash) moves nothing more.
    accept(finishMigration(lastRegion, uint64_t(last["firstSector"]) + memberSize - 32, memberSize));
    accept(regionPacket(proto::kOpMigrationCheckpoint, first, kAll));
    EXPECT_TRUE(driver()["records"].empty());

    // Limited to the size of the first disk, as the array is larger and the rest has no original
    // to compare with.
    const std::string moved = hash({{"arrayName", "G"}, {"first", 0}, {"count", kDiskSectors}});
    std::printf("%s: first disk %s\n%s: array [0, %llu) %s\n", c.what, original.c_str(), c.what,
                (unsigned long long)kDiskSectors, moved.c_str());
    EXPECT_EQ(moved, original);
    // The hash reads the data through the array and would not show wrong redundancy, so parity and
    // mirror halves are checked on their own.
    if (std::string(c.type) == "raid5") {
        json r = ok({{"cmd", "check-parity"}, {"arrayName", "G"}});
        std::printf("parity: %s\n", r.dump().c_str());
        EXPECT_EQ(r["consistent"], true);
    }
    if (std::string(c.type) == "raid01") {
        json r = ok({{"cmd", "check-mirror"}, {"arrayName", "G"}});
        std::printf("mirror halves: %s\n", r.dump().c_str());
        EXPECT_EQ(r["equal"], true);
    }
}

// Parity runs in the left and right layouts, and the 128 KiB cases make a step shorter than a
// block.
INSTANTIATE_TEST_SUITE_P(
    Sim, Migration,
    testing::Values(MigrationCase{"stripe2", "stripe", {"ZSIM1000", "ZSIM1001"}, 24},
                    MigrationCase{"stripe3", "stripe", {"ZSIM1000", "ZSIM1001", "ZSIM1002"}, 30},
                    MigrationCase{"raid5_3_left", "raid5", {"ZSIM1000", "ZSIM1001", "ZSIM1002"}, 24, 0},
                    MigrationCase{"raid5_4_right_sym", "raid5", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}, 30, 3},
                    MigrationCase{"raid01_4", "raid01", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"}, 24},
                    // Member sizes that end in a short row of 128 KiB blocks.
                    MigrationCase{"stripe3_short_row", "stripe", {"ZSIM1000", "ZSIM1001", "ZSIM1002"}, 25, 0, 128},
                    MigrationCase{"raid5_4_left_sym_short_row", "raid5", {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"},
                                  25, 2, 128}),
    [](const testing::TestParamInfo<MigrationCase>& i) { return std::string(i.param.what); });

// ---------------------------------------------------------------------------
// Refusals

TEST_F(Steps, StepsOutsideTheirRegionsOrArraysAreRefused)
{
    // One array that can be synchronised and one that can be migrated, on separate disks, so a
    // packet can be right for one kind and wrong for the other.
    ok({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1001"}}, {"sizeMiB", 4}, {"name", "M"}});
    ok({{"cmd", "write-array"}, {"type", "stripe"}, {"disks", {"ZSIM1002", "ZSIM1003"}}, {"sizeMiB", 24},
        {"keepData", 1}, {"name", "T"}});
    json m = arrayNamed("M"), t = arrayNamed("T");
    const Region m0 = regionOf(m["members"][0]), m1 = regionOf(m["members"][1]);
    const Region t0 = regionOf(t["members"][0]), t1 = regionOf(t["members"][1]);
    const uint64_t mSize = m["memberSize"], tSize = t["memberSize"];
    const std::string before = hash({{"arrayName", "M"}});
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        const char* reason;
    };
    // Most cases break a single rule by a small amount. The final move starts 31 sectors before
    // the end, so its 32 sectors pass it by one. Slot 1 is empty because each disk holds one
    // member. The gap case starts at 256 while nothing has been moved, which would leave sectors 0
    // to 255 behind.
    const Case cases[] = {
        {"sync beyond the region", syncStep({m1}, mSize - 64, 128), "leave"},
        {"sync of no array member", syncStep({Region{m1.driverId, 1}}, 0, 128), "no array member"},
        {"sync of a stripe", syncStep({t1}, 0, 128), "nothing to synchronise"},
        {"sync of 0 sectors", syncStep({m1}, 5, 0), "0 sectors"},
        {"sync of two arrays", syncStep({m1, t1}, 0, 128), "different arrays"},
        {"sync of two mirror regions", syncStep({m1, m0}, 0, 128), "one target region"},
        {"checkpoint beyond the region", regionPacket(proto::kOpSyncCheckpoint, m1, mSize + 1), "beyond"},
        {"mark of an empty slot", markSynchronised(Region{m1.driverId, 1}), "holds no entry"},
        {"migration of a mirror", regionPacket(proto::kOpMigrationStep, m0, 0, 128), "not migrated"},
        {"migration named by another member", regionPacket(proto::kOpMigrationStep, t1, 0, 128), "first member"},
        {"migration beyond the member", regionPacket(proto::kOpMigrationStep, t0, tSize - 64, 128), "leave the member size"},
        {"migration leaving a gap", regionPacket(proto::kOpMigrationStep, t0, 256, 128), "unmoved"},
        {"migration checkpoint of another member", regionPacket(proto::kOpMigrationCheckpoint, t1, 0), "first member"},
        {"final move of the wrong length", finishMigration(t1, uint64_t(t["members"][1]["firstSector"]) + tSize - 32, tSize - 1),
         "is not the member size"},
        {"final move beyond the region", finishMigration(t1, uint64_t(t["members"][1]["firstSector"]) + tSize - 31, tSize),
         "leave"},
        {"final move of a mirror", finishMigration(m1, 0, mSize), "no last sectors"},
        {"replacement without a pair", replaceStep(m0, m1, 0, 128), "no replacement pair"},
    };
    for (const Case& c : cases) {
        // The logged reason is compared by a fragment, so each packet must fail for its own cause
        // and not through an earlier check.
        std::string why = refused(c.packet);
        std::printf("%-40s -> %s\n", c.what, why.c_str());
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    EXPECT_EQ(hash({{"arrayName", "M"}}), before) << "nothing refused changed the data";
    EXPECT_TRUE(driver()["records"].empty());
    // A refused step must not count either, nor leave a checkpoint or frontier record.
    EXPECT_EQ(driver()["counts"]["syncSteps"], 0);
}

// A two-disk RAID 0+1 keeps two members on the first disk: moving the data
// would overwrite what is not moved yet, so the driver refuses.
TEST_F(Steps, MigrationWithAMemberInsideTheFirstDisksDataIsRefused)
{
    json made = sim.control({{"cmd", "write-array"}, {"type", "raid01"}, {"disks", {"ZSIM1000", "ZSIM1001"}},
                             {"sizeMiB", 8}, {"keepData", 1}, {"name", "D"}});
    ASSERT_TRUE(made.value("ok", false)) << made.dump();
    json a = arrayNamed("D");
    // Hashes the whole first disk and not the array, so a stray write outside the members would
    // show as well.
    const std::string before = hash({{"serial", "ZSIM1000"}});
    const std::string why = refused(regionPacket(proto::kOpMigrationStep, regionOf(a["members"][0]), 0, 128));
    std::printf("two-disk RAID 0+1: %s\n", why.c_str());
    EXPECT_NE(why.find("inside the first disk's data"), std::string::npos) << why;
    EXPECT_EQ(hash({{"serial", "ZSIM1000"}}), before);
}

}  // namespace
