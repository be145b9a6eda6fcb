// Migration of a disk's data into the stripe, RAID 5 or RAID 0+1 array that
// was created keeping it, through the step export against the controller
// simulator: the array's logical content ends equal to the disk's original
// content, also across a stop, a crash of the daemon and refused packets.
#include "SyncSimTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace synctest;

constexpr uint64_t kDiskMiB = 64;

struct MigrationCase {
    const char* name;
    uint8_t type;
    int disks;
};

// How a run is interrupted halfway.
enum class Break { None, Stop, Crash };

class MigrationSim : public SyncSimTest {
protected:
    // The first disk filled with a pattern, its hash, and an array of the
    // type over n small disks created keeping it. Returns the hash of the
    // disk's original sectors.
    std::string keptArray(uint8_t type, int n)
    {
        smallDisks(n, kDiskMiB);
        m_sectors = kDiskMiB * kMiB;
        must({{"cmd", "write-pattern"}, {"serial", serial(0)}, {"seed", 31}});
        const std::string original = hash({{"serial", serial(0)}});
        EXPECT_EQ(qx_init(), 0);
        std::vector<NelIndexMagic> d;
        for (int i = 0; i < n; ++i) {
            const int s = slotOf(serial(i));
            d.push_back({s, pdMagic(s), {0, 0}});
        }
        NelArrayCreateInfo plan{};
        EXPECT_EQ(qx_get_array_create_info_by_pds(n, d.data(), type, 1, &plan), 0);
        const unsigned size = static_cast<unsigned>(V(plan.dw64MinMiB));
        char name[] = "Kept";
        int rc = -1;
        switch (type) {
        case NEL_RAID_STRIPE: rc = qx_create_stripe_MIRELII(n, d.data(), size, 0, 16, name, 1); break;
        case NEL_RAID_RAID5: rc = qx_create_raid5_MIRELII(n, d.data(), size, 0, 16, 0, name, 1, 0); break;
        case NEL_RAID_RAID01: rc = qx_create_raid01_MIRELII(n, d.data(), size, 0, 16, name, 1); break;
        default: break;
        }
        EXPECT_EQ(rc, 0);
        target(type);
        return original;
    }
    // The array's first sectors, as many as the disk had.
    std::string arrayHash() { return hash({{"arrayName", "Kept"}, {"first", 0}, {"count", m_sectors}}); }

    uint64_t m_sectors = 0;
};

class MigrationOfType : public MigrationSim,
                        public ::testing::WithParamInterface<std::tuple<MigrationCase, Break>> {};

TEST_P(MigrationOfType, ArrayHoldsTheDisksOriginalContent)
{
    const MigrationCase c = std::get<0>(GetParam());
    const Break how = std::get<1>(GetParam());
    const std::string original = keptArray(c.type, c.disks);
    ASSERT_GE(m_slot, 0);
    ASSERT_EQ(V(arrayInfo(m_slot).dwMigrationPending), 1u);

    std::vector<StepResult> seen;
    StepResult r = run(migrationStep(), 100000, &seen, [](const StepResult& s) { return s.progress[0] >= 50; });
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(V(arrayInfo(m_slot).dwRunningTask), 2u);
    const uint64_t half = r.position;
    if (how == Break::Stop) {
        EXPECT_EQ(stop(migrationStep()), 0);
        EXPECT_EQ(V(arrayInfo(m_slot).dwRunningTask), 0u);
    } else if (how == Break::Crash) {
        crashAndRestart();
    }
    const StepResult resumed = step(migrationStep());
    ASSERT_EQ(resumed.rc, 0);
    EXPECT_GT(resumed.position, 0u);
    EXPECT_LE(resumed.position, half + 128);

    r = run(migrationStep(), 100000, &seen);
    ASSERT_EQ(r.rc, 503);
    EXPECT_EQ(r.progress[0], 100);
    const std::string after = arrayHash();
    std::printf("%s (%s): stood at %llu, resumed at %llu, finished at %llu after %zu calls; disk %s array %s\n",
                c.name, how == Break::None ? "straight" : how == Break::Stop ? "stop" : "crash",
                static_cast<unsigned long long>(half), static_cast<unsigned long long>(resumed.position),
                static_cast<unsigned long long>(r.position), seen.size(), original.c_str(), after.c_str());
    EXPECT_EQ(after, original);
    target(c.type);
    const NelArrayInfo a = arrayInfo(m_slot);
    EXPECT_EQ(V(a.dwMigrationPending), 0u);
    EXPECT_EQ(V(a.dwRunningTask), 0u);
    EXPECT_EQ(step(migrationStep()).rc, 500);
    EXPECT_EQ(consistency(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Types, MigrationOfType,
    ::testing::Combine(::testing::Values(MigrationCase{"stripe", NEL_RAID_STRIPE, 2},
                                         MigrationCase{"raid5", NEL_RAID_RAID5, 3},
                                         MigrationCase{"raid01", NEL_RAID_RAID01, 4}),
                       ::testing::Values(Break::None, Break::Stop, Break::Crash)),
    [](const auto& info) {
        const Break b = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) +
               (b == Break::None ? "Straight" : b == Break::Stop ? "StopAndResume" : "CrashAndRestart");
    });

// Before a step overwrites source data that a resume would read again, the
// checkpoint that a resume trusts already lies beyond it: a step from p to
// p + c is sent only while the stored checkpoint is at least
// min(p, (p + c) / width, rounded up). The packets of each call and the
// first disk's entry show what the checkpoint was when the step went out.
TEST_F(MigrationSim, CheckpointIsWrittenBeforeTheStepThatNeedsIt)
{
    keptArray(NEL_RAID_STRIPE, 2);
    ASSERT_GE(m_slot, 0);
    const uint64_t width = 2;
    uint64_t p = 0, stored = 0;
    int early = 0, calls = 0;
    while (true) {
        const uint64_t since = logEnd();
        const StepResult r = step(migrationStep());
        ASSERT_EQ(r.rc, 0);
        ++calls;
        int checkpointAt = -1, stepAt = -1, k = 0;
        for (const json& e : sim.log(since)) {
            if (e.value("result", "") != "ok")
                continue;
            const int op = e.value("opcode", -1);
            if (op == kOpMigrationCheckpoint && checkpointAt < 0)
                checkpointAt = k;
            if (op == kOpMigrationStep)
                stepAt = k;
            ++k;
        }
        ASSERT_GE(stepAt, 0);
        const uint64_t atStep = checkpointAt >= 0 && checkpointAt < stepAt ? p : stored;
        const uint64_t c = r.position - p;
        const uint64_t need = std::min(p, (p + c + width - 1) / width);
        EXPECT_GE(atStep, need) << "step from " << p << " to " << r.position;
        if (atStep < need)
            ++early;
        const json img = must({{"cmd", "image"}, {"serial", serial(0)}});
        stored = img["entries"][0]["migrationPosition"].get<uint64_t>();
        p = r.position;
        if (r.progress[0] >= 15)
            break;
    }
    std::printf("%d calls up to %llu: %d steps sent before their checkpoint; stored checkpoint %llu\n", calls,
                static_cast<unsigned long long>(p), early, static_cast<unsigned long long>(stored));
}

TEST_F(MigrationSim, Codes)
{
    smallDisks(4, 8);
    must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {serial(0), serial(1)}}, {"sizeMiB", 2}, {"name", "M"}});
    must({{"cmd", "write-array"}, {"type", "stripe"}, {"disks", {serial(2), serial(3)}}, {"sizeMiB", 2}, {"name", "S"}});
    ASSERT_EQ(qx_init(), 0);
    const int mirror = arrayOfType(NEL_RAID_MIRROR), stripe = arrayOfType(NEL_RAID_STRIPE);
    ASSERT_TRUE(mirror >= 0 && stripe >= 0);
    unsigned pos[2];
    unsigned short progress;
    EXPECT_EQ(qx_migration_raid_MIRELII(mirror, arrayMagic(mirror), pos, &progress), 202);
    EXPECT_EQ(qx_migration_raid_MIRELII(stripe, arrayMagic(stripe), pos, &progress), 500);
    EXPECT_EQ(qx_migration_raid_MIRELII(stripe, arrayMagic(stripe) ^ 1, pos, &progress), 216);
    EXPECT_EQ(qx_migration_raid_MIRELII(64, 0, pos, &progress), 200);
    EXPECT_EQ(qx_migration_raid_MIRELII(63, 0, pos, &progress), 200);
    EXPECT_EQ(qx_migration_raid_MIRELII(stripe, arrayMagic(stripe), nullptr, nullptr), 500);
}

// A migration whose array lost a member is refused before any step.
TEST_F(MigrationSim, BrokenArrayIsNotMigrated)
{
    smallDisks(2, 8);
    const json a = must({{"cmd", "write-array"}, {"type", "stripe"}, {"disks", {serial(0), serial(1)}},
                         {"sizeMiB", 12}, {"keepData", 1}, {"name", "Kept"}});
    must({{"cmd", "pull"}, {"serial", serial(1)}});
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_STRIPE);
    EXPECT_EQ(V(arrayInfo(m_slot).dwMigrationPending), 1u) << a.dump();
    const uint64_t since = logEnd();
    EXPECT_EQ(step(migrationStep()).rc, 203);
    EXPECT_EQ(packets(kOpMigrationStep, since), 0);
}

struct MigrationFault {
    int opcode;
    int code;
};

class MigrationRefused : public MigrationSim, public ::testing::WithParamInterface<MigrationFault> {};

// A refused step, checkpoint or final move ends the call with its code; the
// next calls resume from the last checkpoint and the content ends equal.
TEST_P(MigrationRefused, ResumesFromTheLastCheckpoint)
{
    const MigrationFault f = GetParam();
    const std::string original = keptArray(NEL_RAID_RAID5, 3);
    ASSERT_GE(m_slot, 0);
    const bool atFinish = f.opcode == kOpFinishMigration;
    StepResult r = run(migrationStep(), 100000, nullptr, [atFinish](const StepResult& s) {
        return s.progress[0] >= (atFinish ? 100 : 30);
    });
    ASSERT_EQ(r.rc, 0);
    failNext(f.opcode);
    // A checkpoint comes within a percent of steps.
    StepResult failed;
    for (int i = 0; i < 20; ++i) {
        failed = step(migrationStep());
        if (failed.rc != 0)
            break;
    }
    EXPECT_EQ(failed.rc, f.code);
    EXPECT_EQ(V(arrayInfo(m_slot).dwRunningTask), 0u);
    r = run(migrationStep(), 100000);
    EXPECT_EQ(r.rc, 503);
    const std::string after = arrayHash();
    std::printf("opcode 0x%02X refused: %d; then %d; disk %s array %s\n", f.opcode, failed.rc, r.rc, original.c_str(),
                after.c_str());
    EXPECT_EQ(after, original);
}

INSTANTIATE_TEST_SUITE_P(Refused, MigrationRefused,
                         ::testing::Values(MigrationFault{kOpMigrationStep, 502},
                                           MigrationFault{kOpMigrationCheckpoint, 501},
                                           MigrationFault{kOpWriteMetadata, 501},
                                           MigrationFault{kOpFinishMigration, 502}),
                         [](const auto& info) { return "Opcode" + std::to_string(info.param.opcode); });

struct FinishFault {
    int opcode;
    int code;  // of the finishing call
    int then;  // of the calls after it
};

class MigrationFinishRefused : public MigrationSim, public ::testing::WithParamInterface<FinishFault> {};

// A refusal while the migration finishes never starts it again over data
// already moved: a refused image write leaves it pending at its last
// checkpoint (the driver still knows what it moved), a refused last
// checkpoint comes after the entries say it is over.
TEST_P(MigrationFinishRefused, NeverMovesTheDataTwice)
{
    const FinishFault f = GetParam();
    const std::string original = keptArray(NEL_RAID_RAID5, 3);
    ASSERT_GE(m_slot, 0);
    StepResult r = run(migrationStep(), 100000, nullptr, [](const StepResult& s) { return s.progress[0] >= 100; });
    ASSERT_EQ(r.rc, 0);
    failNext(f.opcode);
    const StepResult failed = step(migrationStep());
    EXPECT_EQ(failed.rc, f.code);
    r = run(migrationStep(), 100000);
    EXPECT_EQ(r.rc, f.then);
    const std::string after = arrayHash();
    std::printf("opcode 0x%02X refused at the finish: %d; then %d; disk %s array %s\n", f.opcode, failed.rc, r.rc,
                original.c_str(), after.c_str());
    EXPECT_EQ(after, original);
}

// A process that died between the last image write and the driver's last
// checkpoint leaves the driver's record of the migration on the first disk.
// The entries say the migration is over, so the next library to scan it
// tells the driver to forget it, once.
TEST_F(MigrationSim, LeftoverRecordOfAFinishedMigrationIsCleared)
{
    keptArray(NEL_RAID_STRIPE, 2);
    ASSERT_GE(m_slot, 0);
    StepResult r = run(migrationStep(), 100000, nullptr, [](const StepResult& s) { return s.progress[0] >= 100; });
    ASSERT_EQ(r.rc, 0);
    failNext(kOpMigrationCheckpoint);
    EXPECT_EQ(step(migrationStep()).rc, 501);
    auto records = [&] {
        json out = json::array();
        const json status = must({{"cmd", "status"}});
        for (const json& rec : status["driver"]["records"])
            if (rec.value("serial", "") == serial(0))
                out.push_back(rec);
        return out;
    };
    ASSERT_EQ(records().size(), 1u) << "the refused checkpoint left the record";
    qx_exit();
    const uint64_t since = logEnd();
    ASSERT_EQ(qx_init(), 0);
    EXPECT_EQ(records().size(), 0u) << records().dump();
    EXPECT_EQ(packets(kOpMigrationCheckpoint, since), 1);
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_EQ(packets(kOpMigrationCheckpoint, since), 1) << "told once";
    target(NEL_RAID_STRIPE);
    EXPECT_EQ(step(migrationStep()).rc, 500);
}

// A stripe of an older version, converted at every scan until its image is
// written back: its migration checkpoints count after a restart of the
// library, so the migration resumes where it stood.
TEST_F(MigrationSim, ConvertedArrayResumesFromItsCheckpoint)
{
    smallDisks(2, 8);
    const uint64_t data = 8 * kMiB - 32;
    must({{"cmd", "write-pattern"}, {"serial", serial(0)}, {"seed", 12}});
    const std::string original = hash({{"serial", serial(0)}, {"first", 0}, {"count", data}});
    must({{"cmd", "write-old-image"}, {"version", 2}, {"type", "stripe"}, {"disks", {serial(0), serial(1)}},
          {"migrating", 1}});
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_STRIPE);
    ASSERT_EQ(V(arrayInfo(m_slot).dwMigrationPending), 1u);
    StepResult r = run(migrationStep(), 100000, nullptr, [](const StepResult& s) { return s.progress[0] >= 40; });
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(must({{"cmd", "image"}, {"serial", serial(0)}})["signatureVersion"], 3) << "written back as version 3";

    qx_exit();
    ASSERT_EQ(qx_init(), 0);
    target(NEL_RAID_STRIPE);
    const StepResult resumed = step(migrationStep());
    ASSERT_EQ(resumed.rc, 0);
    EXPECT_GE(resumed.progress[0], 39) << "resumed at " << resumed.position << " after " << r.position;
    r = run(migrationStep(), 100000);
    ASSERT_EQ(r.rc, 503);
    EXPECT_EQ(hash({{"arraySerial", serial(0)}, {"first", 0}, {"count", data}}), original);
}

INSTANTIATE_TEST_SUITE_P(Refused, MigrationFinishRefused,
                         ::testing::Values(FinishFault{kOpWriteMetadata, 501, 503},
                                           FinishFault{kOpMigrationCheckpoint, 501, 500}),
                         [](const auto& info) { return "Opcode" + std::to_string(info.param.opcode); });

}  // namespace
