// Synchronisation of mirrors, RAID 5 and RAID 0+1 arrays through the step
// exports against the controller simulator: the members end equal (or the
// parity right) and the array's content unchanged, also across a stop, a
// crash of the daemon and refused packets; the codes of the entry checks.
#include "NelUiLog.h"
#include "SyncSimTest.h"

#include <gtest/gtest.h>

#include <iterator>

#include <fstream>

#include <filesystem>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace synctest;

class SyncSim : public SyncSimTest {
protected:
    // A mirror over the first two small disks whose second member is out of
    // date: the first carries the source mark and its region a pattern that
    // the second lacks. Returns the array's hash as the driver reads it.
    std::string outOfDateMirror(uint64_t sizeMiB, int seed = 5)
    {
        const json a = must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {serial(0), serial(1)}},
                             {"sizeMiB", sizeMiB}, {"keepData", 1}, {"name", "M"}});
        must({{"cmd", "write-pattern"}, {"serial", serial(0)}, {"slot", a["members"][0]["slot"]}, {"seed", seed}});
        return hash({{"arrayName", "M"}});
    }
    json checkMirror() { return must({{"cmd", "check-mirror"}, {"arrayName", "M"}}); }
};

// Positions grow by 128 sectors a call, the progress never falls, the record
// shows the running task, and the finish leaves both members equal with the
// array's content unchanged.
TEST_F(SyncSim, MirrorOutOfDateMemberIsCopied)
{
    smallDisks(2, 8);
    const std::string before = outOfDateMirror(4);
    EXPECT_FALSE(checkMirror().value("equal", true));
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_MIRROR);
    EXPECT_TRUE(arrayInfo(m_slot).wFlags & NEL_RA_NEED_SYNC);

    const uint64_t total = V(arrayInfo(m_slot).dw64Capacity);
    std::vector<StepResult> seen;
    const StepResult last = run(mirrorStep(), 1000, &seen);
    ASSERT_EQ(last.rc, 304) << "after " << seen.size() << " calls";
    ASSERT_EQ(seen.size(), (total + 127) / 128 + 1);
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].position, std::min<uint64_t>((i + 1) * 128, total)) << "call " << i;
        if (i > 0) {
            EXPECT_GE(seen[i].progress[0], seen[i - 1].progress[0]);
        }
    }
    EXPECT_EQ(last.position, total);
    EXPECT_EQ(last.progress[0], 100);
    std::printf("mirror: %zu calls, last position %llu, progress %u\n", seen.size(),
                static_cast<unsigned long long>(last.position), last.progress[0]);

    const json check = checkMirror();
    EXPECT_TRUE(check.value("equal", false)) << check.dump();
    const std::string after = hash({{"arrayName", "M"}});
    std::printf("array hash before %s after %s\n", before.c_str(), after.c_str());
    EXPECT_EQ(after, before);
    target(NEL_RAID_MIRROR);
    const NelArrayInfo a = arrayInfo(m_slot);
    EXPECT_FALSE(a.wFlags & NEL_RA_NEED_SYNC);
    EXPECT_EQ(V(a.dwRunningTask), 0u);
    EXPECT_EQ(step(mirrorStep()).rc, 300) << "nothing left to synchronise";
    EXPECT_EQ(consistency(), "");
}

// A broken mirror rebuilt onto a new disk: the new member is copied from
// the survivor and the content written before the failure is kept.
TEST_F(SyncSim, MirrorRepairedWithANewDiskIsSynchronised)
{
    smallDisks(3, 8);
    must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {serial(0), serial(1)}}, {"sizeMiB", 2},
          {"name", "M"}});
    must({{"cmd", "write-pattern"}, {"arrayName", "M"}, {"seed", 8}});
    const std::string before = hash({{"arrayName", "M"}});
    must({{"cmd", "pull"}, {"serial", serial(1)}});
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_MIRROR);
    const int disk = slotOf(serial(2));
    ASSERT_EQ(qx_repair_mirror_with_new_disk_MIRELII(m_slot, m_magic, disk, pdMagic(disk)), 0);
    target(NEL_RAID_MIRROR);
    std::vector<StepResult> seen;
    ASSERT_EQ(run(mirrorStep(), 1000, &seen).rc, 304);
    const json check = checkMirror();
    const std::string after = hash({{"arrayName", "M"}});
    std::printf("%zu calls; members equal %d; hash before %s after %s\n", seen.size(), check.value("equal", false),
                before.c_str(), after.c_str());
    EXPECT_EQ(seen.size(), 2 * kMiB / 128 + 1);
    EXPECT_TRUE(check.value("equal", false)) << check.dump();
    EXPECT_EQ(after, before);
}

TEST_F(SyncSim, MirrorShowsItsRunningTaskAndStops)
{
    smallDisks(2, 8);
    outOfDateMirror(4);
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_MIRROR);
    const StepResult mid = run(mirrorStep(), 1000, nullptr, [](const StepResult& r) { return r.progress[0] >= 30; });
    ASSERT_EQ(mid.rc, 0);
    EXPECT_EQ(V(arrayInfo(m_slot).dwRunningTask), 1u);

    const uint64_t since = logEnd();
    EXPECT_EQ(stop(mirrorStep()), 0);
    EXPECT_EQ(packets(kOpSyncStep, since), 1) << "the stop is one step packet";
    EXPECT_EQ(V(arrayInfo(m_slot).dwRunningTask), 0u);

    // The next call sets up again from the checkpoint in the entries.
    const StepResult resumed = step(mirrorStep());
    std::printf("stopped at %llu, resumed to %llu\n", static_cast<unsigned long long>(mid.position),
                static_cast<unsigned long long>(resumed.position));
    ASSERT_EQ(resumed.rc, 0);
    EXPECT_GT(resumed.position, 128u);
    EXPECT_LE(resumed.position, mid.position + 128);
    ASSERT_EQ(run(mirrorStep(), 1000).rc, 304);
    EXPECT_TRUE(checkMirror().value("equal", false));
}

// A crash of the daemon at about 40 %: after the restart and a rescan the
// work resumes from the last checkpoint, not from 0, and ends equal.
TEST_F(SyncSim, MirrorResumesAfterACrash)
{
    smallDisks(2, 8);
    const std::string before = outOfDateMirror(4);
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_MIRROR);
    const StepResult mid = run(mirrorStep(), 1000, nullptr, [](const StepResult& r) { return r.progress[0] >= 40; });
    ASSERT_EQ(mid.rc, 0);

    crashAndRestart();
    const StepResult resumed = step(mirrorStep());
    std::printf("crashed at %llu (%u %%), resumed at %llu (%u %%)\n", static_cast<unsigned long long>(mid.position),
                mid.progress[0], static_cast<unsigned long long>(resumed.position), resumed.progress[0]);
    ASSERT_EQ(resumed.rc, 0);
    EXPECT_GE(resumed.progress[0], 38);
    EXPECT_LE(resumed.position, mid.position + 128);
    ASSERT_EQ(run(mirrorStep(), 1000).rc, 304);
    EXPECT_TRUE(checkMirror().value("equal", false)) << checkMirror().dump();
    EXPECT_EQ(hash({{"arrayName", "M"}}), before);
}

// Members of 1000 sectors: seven steps of 128, one of 104, then the finish.
TEST_F(SyncSim, MirrorOf1000SectorsTakesSevenFullStepsAndOneShort)
{
    smallDisks(2, 8);
    const json a = must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {serial(0), serial(1)}},
                         {"sizeMiB", 1}, {"keepData", 1}, {"name", "M"}});
    for (int m = 0; m < 2; ++m)
        patchImage(serial(m), entryField(a["members"][m]["slot"].get<unsigned>(), 180), le64(1000));
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_MIRROR);
    std::vector<StepResult> seen;
    const StepResult last = run(mirrorStep(), 20, &seen);
    std::vector<uint64_t> positions;
    for (const StepResult& r : seen)
        positions.push_back(r.position);
    const std::vector<uint64_t> expected = {128, 256, 384, 512, 640, 768, 896, 1000, 1000};
    EXPECT_EQ(positions, expected);
    EXPECT_EQ(last.rc, 304);
    EXPECT_EQ(packets(kOpSyncStep), 9) << "eight steps and the finish";
    EXPECT_EQ(packets(kOpMarkSynchronised), 2);
}

TEST_F(SyncSim, MirrorCodes)
{
    smallDisks(4, 8);
    const json a = must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {serial(0), serial(1)}},
                         {"sizeMiB", 2}, {"name", "M"}});
    must({{"cmd", "write-array"}, {"type", "raid5"}, {"disks", {serial(1), serial(2), serial(3)}},
          {"sizeMiB", 2}, {"name", "R"}});
    // Both members carry the source mark: nothing says which one is valid.
    for (int m = 0; m < 2; ++m)
        patchImage(serial(m), entryField(a["members"][m]["slot"].get<unsigned>(), 44), le32(1));
    EXPECT_EQ(qx_sync_mirror_MIRELII(0, 0, nullptr, nullptr), 100);
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_MIRROR);
    const int r5 = arrayOfType(NEL_RAID_RAID5);
    ASSERT_GE(r5, 0);
    unsigned pos[2];
    unsigned short progress = 0;
    EXPECT_EQ(qx_sync_mirror_MIRELII(m_slot, m_magic, pos, &progress), 300);
    EXPECT_EQ(qx_sync_mirror_MIRELII(64, 0, pos, &progress), 200);
    EXPECT_EQ(qx_sync_mirror_MIRELII(-1, 0, pos, &progress), 200);
    EXPECT_EQ(qx_sync_mirror_MIRELII(63, 0, pos, &progress), 200) << "an empty slot";
    EXPECT_EQ(qx_sync_mirror_MIRELII(m_slot, m_magic ^ 1, pos, &progress), 216);
    EXPECT_EQ(qx_sync_mirror_MIRELII(r5, arrayMagic(r5), pos, &progress), 202);
    EXPECT_EQ(qx_sync_raid5_MIRELII(m_slot, m_magic, pos, &progress), 202);
    EXPECT_EQ(qx_sync_RAID01_MIRELII(m_slot, m_magic, pos, &progress, 1), 202);
    EXPECT_EQ(qx_migration_raid_MIRELII(m_slot, m_magic, pos, &progress), 202);
    EXPECT_EQ(qx_migration_raid_MIRELII(r5, arrayMagic(r5), pos, &progress), 500);
    EXPECT_EQ(qx_sync_raid5_MIRELII(r5, arrayMagic(r5), pos, &progress), 300) << "in sync already";
    for (int mode : {0, 4, -1})
        EXPECT_EQ(qx_sync_RAID01_MIRELII(r5, arrayMagic(r5), pos, &progress, mode), 201) << mode;
}

// While another thread holds the model, every step export gives 106 and no
// step packet goes out. The calls wait side by side.
TEST_F(SyncSim, StepsWaitingTooLongForTheModelGive106)
{
    smallDisks(2, 8);
    outOfDateMirror(1);
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_MIRROR);
    NelDeviceManage* manager = NelCurrentManager();
    ASSERT_NE(manager, nullptr);
    const int slot = m_slot, magic = m_magic;
    std::vector<std::function<int()>> calls = {
        [=] { unsigned short g; return qx_sync_mirror_MIRELII(slot, magic, nullptr, &g); },
        [=] { unsigned short g; return qx_sync_raid5_MIRELII(slot, magic, nullptr, &g); },
        [=] { unsigned short g[4]; return qx_sync_RAID01_MIRELII(slot, magic, nullptr, g, 1); },
        [=] { unsigned short g; return qx_migration_raid_MIRELII(slot, magic, nullptr, &g); },
    };
    ModelLockHolder holder(manager->m_NelRWLock);
    ASSERT_TRUE(holder.held());
    const uint64_t since = logEnd();
    std::vector<std::future<int>> answers;
    for (const auto& c : calls)
        answers.push_back(std::async(std::launch::async, c));
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(answers[i].get(), 106) << "export " << i;
    holder.release();
    EXPECT_EQ(packets(kOpSyncStep, since) + packets(kOpMigrationStep, since), 0);
    EXPECT_EQ(step(mirrorStep()).rc, 0) << "the lock is free again";
}

// The finish is told to the controller through a batch; a refused batch
// gives 900, and the rescan that follows shows the members in sync.
TEST_F(SyncSim, RefusedFinishNotificationGives900)
{
    smallDisks(2, 8);
    outOfDateMirror(1);
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_MIRROR);
    const StepResult done = run(mirrorStep(), 1000, nullptr, [](const StepResult& r) { return r.progress[0] == 100; });
    ASSERT_EQ(done.rc, 0);
    failNext(0x50);
    EXPECT_EQ(step(mirrorStep()).rc, 900);
    target(NEL_RAID_MIRROR);
    EXPECT_FALSE(arrayInfo(m_slot).wFlags & NEL_RA_NEED_SYNC);
    EXPECT_TRUE(checkMirror().value("equal", false));
}

// A refused packet ends the call with its code; the next call repeats the
// work from the last checkpoint and the synchronisation still ends equal.
struct FaultCase {
    int opcode;
    int code;
};

class MirrorFault : public SyncSim, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MirrorFault, NextCallRepeatsFromTheLastCheckpoint)
{
    const FaultCase c = GetParam();
    smallDisks(2, 8);
    const std::string before = outOfDateMirror(4);
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_MIRROR);
    const StepResult mid = run(mirrorStep(), 1000, nullptr, [](const StepResult& r) { return r.progress[0] >= 20; });
    ASSERT_EQ(mid.rc, 0);
    failNext(c.opcode);
    EXPECT_EQ(step(mirrorStep()).rc, c.code);
    EXPECT_EQ(V(arrayInfo(m_slot).dwRunningTask), 0u);
    const StepResult again = step(mirrorStep());
    std::printf("opcode 0x%02X refused at %llu: next call reached %llu\n", c.opcode,
                static_cast<unsigned long long>(mid.position), static_cast<unsigned long long>(again.position));
    ASSERT_EQ(again.rc, 0);
    EXPECT_GE(again.position, mid.position);
    EXPECT_LE(again.position, mid.position + 128);
    ASSERT_EQ(run(mirrorStep(), 1000).rc, 304);
    EXPECT_TRUE(checkMirror().value("equal", false));
    EXPECT_EQ(hash({{"arrayName", "M"}}), before);
}

INSTANTIATE_TEST_SUITE_P(Refused, MirrorFault,
                         ::testing::Values(FaultCase{kOpSyncStep, 300}, FaultCase{kOpWriteMetadata, 303},
                                           FaultCase{kOpSyncCheckpoint, 303}),
                         [](const auto& info) { return "Opcode" + std::to_string(info.param.opcode); });

// The finish: a refused 0x0E or final 0x09 gives 300, a refused checkpoint
// 303; the next call finishes.
TEST_P(MirrorFault, AtTheFinish)
{
    const FaultCase c = GetParam();
    smallDisks(2, 8);
    outOfDateMirror(1);
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_MIRROR);
    const StepResult done = run(mirrorStep(), 100, nullptr, [](const StepResult& r) { return r.progress[0] == 100; });
    ASSERT_EQ(done.rc, 0);
    failNext(c.opcode);
    EXPECT_EQ(step(mirrorStep()).rc, c.code);
    EXPECT_EQ(run(mirrorStep(), 100).rc, 304);
    EXPECT_TRUE(checkMirror().value("equal", false));
}

// --- RAID 5 ------------------------------------------------------------------

class Raid5Repair : public SyncSim, public ::testing::WithParamInterface<int> {};

// A degraded RAID 5 repaired onto a new disk and synchronised: the parity
// is right and the content is the one written before. A block of 128 KiB
// (stored as 0) moves one stripe a call.
TEST_P(Raid5Repair, SynchronisedAfterTheRepair)
{
    const int blockKiB = GetParam();
    smallDisks(4, 8);
    must({{"cmd", "write-array"}, {"type", "raid5"}, {"disks", {serial(0), serial(1), serial(2)}}, {"sizeMiB", 4},
          {"blockKiB", blockKiB}, {"name", "R"}});
    must({{"cmd", "write-pattern"}, {"arrayName", "R"}, {"seed", 11}});
    const std::string before = hash({{"arrayName", "R"}});
    must({{"cmd", "pull"}, {"serial", serial(1)}});
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_RAID5);
    const int disk = slotOf(serial(3));
    ASSERT_EQ(qx_repair_raid5_with_new_disk_MIRELII(m_slot, m_magic, disk, pdMagic(disk)), 0);
    target(NEL_RAID_RAID5);
    EXPECT_TRUE(arrayInfo(m_slot).wFlags & NEL_RA_NEED_SYNC);

    std::vector<StepResult> seen;
    const StepResult last = run(raid5Step(), 1000, &seen);
    ASSERT_EQ(last.rc, 304);
    const uint64_t block = static_cast<uint64_t>(blockKiB) * 2;
    const uint64_t perCall = std::max<uint64_t>(block, 128 / block * block);
    EXPECT_EQ(seen.front().position, perCall);
    EXPECT_EQ(seen.size(), 2 * kMiB / perCall + 1);
    const json parity = must({{"cmd", "check-parity"}, {"arrayName", "R"}});
    const std::string after = hash({{"arrayName", "R"}});
    std::printf("block %d KiB: %zu calls of %llu sectors; parity %s; hash before %s after %s\n", blockKiB, seen.size(),
                static_cast<unsigned long long>(perCall), parity.dump().c_str(), before.c_str(), after.c_str());
    EXPECT_TRUE(parity.value("consistent", false));
    EXPECT_EQ(after, before);
    target(NEL_RAID_RAID5);
    EXPECT_FALSE(arrayInfo(m_slot).wFlags & NEL_RA_NEED_SYNC);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Raid5Repair, ::testing::Values(16, 128));

// --- RAID 0+1 ----------------------------------------------------------------

class Raid01Sync : public SyncSim {
protected:
    // A RAID 0+1 over four small disks whose mirror half (members 2 and 3)
    // is out of date: members 0 and 1 carry the source mark and patterns
    // their partners lack.
    void outOfDateRaid01()
    {
        m_array = must({{"cmd", "write-array"}, {"type", "raid01"}, {"disks", {serial(0), serial(1), serial(2), serial(3)}},
                        {"sizeMiB", 4}, {"blockKiB", 16}, {"name", "Q"}});
        for (int m = 0; m < 2; ++m) {
            const json& mem = m_array["members"][m];
            must({{"cmd", "write-pattern"}, {"serial", mem["serial"]}, {"slot", mem["slot"]}, {"seed", 20 + m}});
            patchImage(mem["serial"], entryField(mem["slot"].get<unsigned>(), 44), le32(1));
        }
        m_before = hash({{"arrayName", "Q"}});
    }
    json member(int m) const { return m_array["members"][m]; }
    bool pairEqual(int pair)
    {
        const json c = must({{"cmd", "check-mirror"}, {"arrayName", "Q"}});
        return c["pairs"][pair].value("equal", false);
    }

    json m_array;
    std::string m_before;
};

class Raid01Mode : public Raid01Sync, public ::testing::WithParamInterface<int> {};

// The pairs the mode selects end equal; a pair it leaves out keeps its
// marks and still needs its synchronisation.
TEST_P(Raid01Mode, SelectedPairsEndEqual)
{
    const int mode = GetParam();
    smallDisks(4, 8);
    outOfDateRaid01();
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_RAID01);
    std::vector<StepResult> seen;
    const StepResult last = run(raid01Step(mode), 500, &seen);
    ASSERT_EQ(last.rc, 304);
    for (int pair = 0; pair < 2; ++pair) {
        const bool selected = (mode >> pair) & 1;
        EXPECT_EQ(last.progress[pair], selected ? 100 : 0xFFFF) << "pair " << pair;
        EXPECT_EQ(pairEqual(pair), selected) << "pair " << pair;
    }
    EXPECT_EQ(hash({{"arrayName", "Q"}}), m_before);
    target(NEL_RAID_RAID01);
    EXPECT_EQ((arrayInfo(m_slot).wFlags & NEL_RA_NEED_SYNC) != 0, mode != 3);
    std::printf("mode %d: %zu calls, pairs equal %d %d\n", mode, seen.size(), pairEqual(0), pairEqual(1));
    if (mode != 3) {
        // The pair left out is synchronised by a call of its own mode.
        ASSERT_EQ(run(raid01Step(3 & ~mode), 500).rc, 304);
        EXPECT_TRUE(pairEqual(0) && pairEqual(1));
        EXPECT_EQ(hash({{"arrayName", "Q"}}), m_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Raid01Mode, ::testing::Values(1, 2, 3));

// The set-up traces, at level 4: the count of pairs continues its line
// with each pair's size, and each pair's start has a line of its own.
TEST_F(Raid01Sync, SetUpTracesThePairs)
{
    smallDisks(4, 8);
    outOfDateRaid01();
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(sim.baseDir());
    NelUiLogReset();
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_RAID01);
    EXPECT_EQ(step(raid01Step(3)).rc, 0);
    NelUiLogReset();
    std::ifstream in(std::filesystem::path(sim.baseDir()) / kNelUiLogFileName);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::current_path(old);
    const uint64_t member = V(arrayInfo(m_slot).dw64Capacity) / 2;
    const std::string pair = "m_dw64SrcVDCap = " + std::to_string(member) + "\nm_dw64SyncStartLBA = 0\n";
    EXPECT_NE(trace.find("enter syncraid01firststep\nm_byTotalNeedSyncNum = 2" + pair + pair +
                         "exist syncraid01firststep success\n"),
              std::string::npos)
        << trace;
}

// A change of mode sets the work up again, now for both pairs.
TEST_F(Raid01Sync, ModeChangeSetsUpAgain)
{
    smallDisks(4, 8);
    outOfDateRaid01();
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_RAID01);
    const StepResult first = run(raid01Step(1), 500, nullptr, [](const StepResult& r) { return r.progress[0] >= 30; });
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.progress[1], 0xFFFF) << "pair 1 is not listed";
    const StepResult both = step(raid01Step(3));
    ASSERT_EQ(both.rc, 0);
    std::printf("mode 1 reached %u %%; mode 3 at %u %% / %u %%, position %llu\n", first.progress[0], both.progress[0],
                both.progress[1], static_cast<unsigned long long>(both.position));
    const uint64_t total = V(arrayInfo(m_slot).dw64Capacity) / 2;
    EXPECT_EQ(both.progress[1], 128 * 100 / total) << "pair 1 starts from 0";
    EXPECT_GE(both.progress[0] + 2 * 128 * 100 / total, first.progress[0]) << "pair 0 resumes from its checkpoint";
    EXPECT_EQ(both.position, 128u) << "the step position is the lowest pair's";
    ASSERT_EQ(run(raid01Step(3), 500).rc, 304);
    EXPECT_TRUE(pairEqual(0) && pairEqual(1));
    EXPECT_EQ(hash({{"arrayName", "Q"}}), m_before);
}

// One pair ahead of the other (its checkpoint at 200): it takes part in the
// steps from the one that overlaps its position and ends where the steps
// end, so nothing it never copied counts as copied.
TEST_F(Raid01Sync, PairAheadOfTheOtherEndsEqual)
{
    smallDisks(4, 8);
    outOfDateRaid01();
    // Pair 1 (members 1 and 3) is in sync up to sector 200.
    const json src = member(1), dst = member(3);
    must({{"cmd", "write-pattern"}, {"serial", dst["serial"]}, {"slot", dst["slot"]}, {"seed", 21}, {"first", 0},
          {"count", 200}});
    for (const json& m : {src, dst})
        patchImage(m["serial"], entryField(m["slot"].get<unsigned>(), 172), le64(200));
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_RAID01);
    std::vector<StepResult> seen;
    ASSERT_EQ(run(raid01Step(3), 500, &seen).rc, 304);
    ASSERT_GE(seen.size(), 2u);
    std::printf("first positions %llu %llu; progress of pair 1 after two calls %u\n",
                static_cast<unsigned long long>(seen[0].position), static_cast<unsigned long long>(seen[1].position),
                seen[1].progress[1]);
    EXPECT_EQ(seen[0].position, 128u);
    EXPECT_EQ(seen[1].position, 256u);
    // From the second call on both pairs copy the same range and stand at
    // the same position.
    for (size_t i = 1; i + 1 < seen.size(); ++i)
        EXPECT_EQ(seen[i].progress[1], seen[i].progress[0]) << "call " << i << " at " << seen[i].position;
    const json c = must({{"cmd", "check-mirror"}, {"arrayName", "Q"}});
    EXPECT_TRUE(c.value("equal", false)) << c.dump();
    EXPECT_EQ(hash({{"arrayName", "Q"}}), m_before);
}

}  // namespace

namespace {

using namespace synctest;

// Removing an array whose synchronisation or migration runs stops the
// driver's work on it first: the driver keeps neither the running task nor
// a checkpoint of the regions that now belong to nobody.
class RemovalStopsTheDriver : public SyncSimTest, public ::testing::WithParamInterface<bool> {
protected:
    json driver() { return must({{"cmd", "status"}})["driver"]; }
};

TEST_P(RemovalStopsTheDriver, WhileItsWorkRuns)
{
    const bool migration = GetParam();
    smallDisks(2, 8);
    if (migration) {
        must({{"cmd", "write-pattern"}, {"serial", serial(0)}, {"seed", 3}});
        must({{"cmd", "write-array"}, {"type", "stripe"}, {"disks", {serial(0), serial(1)}}, {"sizeMiB", 12},
              {"keepData", 1}, {"name", "A"}});
    } else {
        must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {serial(0), serial(1)}}, {"sizeMiB", 4},
              {"keepData", 1}, {"name", "A"}});
    }
    ASSERT_EQ(qx_init(), 0);
    target(migration ? NEL_RAID_STRIPE : NEL_RAID_MIRROR);
    const StepCall call = migration ? migrationStep() : mirrorStep();
    const StepResult r = run(call, 10000, nullptr, [](const StepResult& s) { return s.progress[0] >= 30; });
    ASSERT_EQ(r.rc, 0);
    const char* running = migration ? "migrations" : "synchronisations";
    ASSERT_EQ(driver()[running].size(), 1u) << driver().dump();
    ASSERT_FALSE(driver()["records"].empty());

    NelIndexMagic a{m_slot, static_cast<uint16_t>(m_magic), {0, 0}};
    int result = -1;
    EXPECT_EQ(qx_remove_raid_MIRELII(1, &a, &result), 0);
    EXPECT_EQ(result, 0);
    const json d = driver();
    EXPECT_EQ(d["synchronisations"].size(), 0u) << d.dump();
    EXPECT_EQ(d["migrations"].size(), 0u) << d.dump();
    EXPECT_EQ(d["records"].size(), 0u) << d.dump();
}

INSTANTIATE_TEST_SUITE_P(Work, RemovalStopsTheDriver, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Migration" : "Synchronisation"; });

}  // namespace
