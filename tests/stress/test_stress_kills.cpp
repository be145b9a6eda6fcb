// SIGKILL of zukaserv, or of the simulator, at random moments of a mirror
// synchronisation, a migration and a disk replacement, each followed by a
// restart that carries the work on the way it would go on a machine: the
// service's own automatic tasks while nobody is logged in, or a user who
// logs in and starts the task again. After every kill the metadata is
// whole, the service models the array once with its members, the task
// resumes at or beyond the checkpoint its metadata holds (never before data
// already moved), and the data the array shows is intact; at the end of
// each round the array holds the original data.
//
// The step opcodes are held back by the simulator so that a task lasts a
// few seconds. CI runs a few kills per operation; ZEM_STRESS_FULL=1 runs
// hundreds (ZEM_STRESS_KILLS_SYNC, _MIGRATION, _REPLACE set a number of
// their own; ZEM_STRESS_SEED replays a run).
#include "StressCounts.h"
#include "TaskTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>

namespace {

using namespace tasktest;

constexpr uint8_t kSyncMirror = 1, kMigration = 4, kReplace = 5;
constexpr uint8_t kStart = 1, kQuery = 3, kInitHotSpare = 4;
constexpr uint8_t kRunning = 5;
constexpr uint32_t kTaskComplete = 1112, kTaskExists = 1110, kNoSuchTask = 1111;
constexpr uint8_t kNoSlot = 255;

constexpr int kDiskMiB = 16;
constexpr uint64_t kDiskSectors = uint64_t(kDiskMiB) * 2048;
// Array state bits of an entry: a migration under way or pending.
constexpr uint64_t kMigrationBits = (1u << 5) | (1u << 9);
// About how long one whole task takes with its steps held back.
constexpr int kTaskMs = 4000;

enum class Op { Sync, Migration, Raid5Migration, Replace };

bool isMigration(Op op) { return op == Op::Migration || op == Op::Raid5Migration; }

struct OpTraits {
    const char* name;      // for the tallies and the counts' variable
    const char* countVar;  // ZEM_STRESS_<countVar>
    uint8_t taskCode;
    uint8_t raidType;      // of the array the work runs on
    int members;
    uint8_t stepOpcode;    // the driver opcode that is held back
    const char* stepCount; // the simulator's counter of those steps
    int steps;             // steps of a whole task
};

const OpTraits& traits(Op op)
{
    // Mirror: 16 MiB members; a 16 MiB disk kept by a stripe over two disks
    // or a RAID 5 over three: 8 MiB a member; replacement: the 12 MiB
    // region of a stripe member.
    static const OpTraits kSync{"synchronisation", "KILLS_SYNC", kSyncMirror, 1, 2, 0x09, "syncSteps", 256};
    static const OpTraits kMig{"migration", "KILLS_MIGRATION", kMigration, 0, 2, 0x15, "migrationSteps", 128};
    static const OpTraits kMig5{"RAID 5 migration", "KILLS_RAID5_MIGRATION", kMigration, 5, 3, 0x15,
                                "migrationSteps", 128};
    static const OpTraits kRep{"replacement", "KILLS_REPLACE", kReplace, 0, 2, 0x17, "replaceSteps", 192};
    switch (op) {
    case Op::Sync: return kSync;
    case Op::Migration: return kMig;
    case Op::Raid5Migration: return kMig5;
    case Op::Replace: return kRep;
    }
    return kSync;
}

// Where a task stands in its disks' metadata, in the terms of the
// percentage that the task reports.
struct Checkpoint {
    uint64_t done = 0, total = 1;
    unsigned percent() const { return unsigned(done * 100 / total); }
};

struct Tally {
    int serviceKills = 0, simKills = 0, resumptions = 0, rounds = 0;
    uint64_t bytesLost = 0;
};

uint32_t seedOfRun()
{
    if (const char* v = std::getenv("ZEM_STRESS_SEED"))
        return uint32_t(std::strtoul(v, nullptr, 0));
    return std::random_device{}();
}

class StressKills : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        for (const char* s : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"})
            must({{"cmd", "remove-disk"}, {"serial", s}});
        must({{"cmd", "add-hub"}, {"controller", 0}, {"channel", 0}, {"port", 0}});
        ASSERT_EQ(errors, "");
        seed = seedOfRun();
        random.seed(seed);
    }
    void TearDown() override { stopAndCheck(service); }

    SimProcess& sim() { return *service.sim(); }
    json must(const json& request)
    {
        json reply = sim().control(request);
        if (!reply.value("ok", false))
            errors += request.dump() + " -> " + reply.dump() + "\n";
        return reply;
    }
    int randomMs(int upTo) { return int(random() % uint32_t(upTo + 1)); }
    static void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    std::string serviceTail() const
    {
        const std::string out = service.output();
        return out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    }

    // ---- the round's disks and array --------------------------------------

    std::string disk(int i) const { return "K" + std::to_string(round) + char('A' + i); }
    void freshDisks(int count)
    {
        for (const std::string& s : disks)
            must({{"cmd", "remove-disk"}, {"serial", s}});
        disks.clear();
        for (int i = 0; i < count; ++i) {
            disks.push_back(disk(i));
            must({{"cmd", "add-disk"}, {"serial", disks.back()}, {"sizeMiB", kDiskMiB}, {"channel", 0}, {"port", 0},
                  {"hubPort", i}});
        }
    }
    // Holds every step back so that a task lasts about kTaskMs; the fault
    // goes with the daemon, so it is set again after each of its starts.
    void slowSteps()
    {
        must({{"cmd", "fault"}, {"type", "delay"}, {"opcode", traits(op).stepOpcode},
              {"ms", std::max(1, kTaskMs / traits(op).steps)}});
    }
    json image(const std::string& serial) { return must({{"cmd", "image"}, {"serial", serial}}); }
    // Sectors of the array (its first `count`) that do not hold the pattern.
    uint64_t patternMismatches(uint64_t count = 0)
    {
        json r = {{"cmd", "read-pattern"}, {"arrayName", kArray}, {"seed", patternSeed}};
        if (count)
            r["first"] = 0, r["count"] = count;
        return must(r).value("mismatches", uint64_t(kDiskSectors));
    }
    std::string arrayHash(uint64_t count = 0)
    {
        json r = {{"cmd", "hash"}, {"arrayName", kArray}};
        if (count)
            r["first"] = 0, r["count"] = count;
        return must(r).value("hash", std::string());
    }

    // Lays a new round: fresh disks, the data, the array and, through the
    // service, what the task needs. The service is then started again, so
    // that every round begins on a service that has just scanned it.
    void prepareRound()
    {
        ++round;
        patternSeed = 1000 + uint64_t(round);
        switch (op) {
        case Op::Sync: prepareSync(); break;
        case Op::Migration:
        case Op::Raid5Migration: prepareMigration(); break;
        case Op::Replace: prepareReplace(); break;
        }
        ASSERT_EQ(errors, "");
        restartService();
    }
    // A mirror kept from its first disk, whose second member is out of date.
    void prepareSync()
    {
        freshDisks(2);
        const json made = must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {disks[0], disks[1]}},
                                {"sizeMiB", 1}, {"keepData", 1}, {"name", kArray}});
        ASSERT_TRUE(made.contains("members")) << made.dump();
        must({{"cmd", "write-pattern"}, {"serial", disks[0]}, {"slot", made["members"][0]["slot"]},
              {"seed", patternSeed}});
        original = arrayHash();
        ASSERT_NE(must({{"cmd", "check-mirror"}, {"arrayName", kArray}}).value("equal", true), true);
    }
    // A disk full of data that a stripe or a RAID 5 over it and blank disks
    // keeps.
    void prepareMigration()
    {
        freshDisks(traits(op).members);
        must({{"cmd", "write-pattern"}, {"serial", disks[0]}, {"seed", patternSeed}});
        original = must({{"cmd", "hash"}, {"serial", disks[0]}}).value("hash", "");
        Session admin(service);
        ASSERT_TRUE(admin.ok());
        ASSERT_EQ(admin.call(14, cmdrec::updateHw()).status, 0u);
        cmdrec::Create c;
        c.kind = 6, c.raidType = traits(op).raidType, c.flag = 1;
        for (const std::string& s : disks) {
            const ObjectRef d = diskRef(admin, s);
            c.disks.push_back({d.slot, d.magic});
        }
        const Reply limits = admin.call(2, cmdrec::create(c));
        ASSERT_EQ(limits.status, 0u);
        ASSERT_GE(limits.payload.size(), 5u + 40u);
        c.sizeMiB = cmdrec::le32(limits.payload.data() + 5 + 32);
        c.kind = op == Op::Migration ? 2 : 5, c.name = kArray, c.block = 16;
        ASSERT_EQ(admin.call(2, cmdrec::create(c)).status, 0u) << serviceTail();
        ASSERT_NE(patternMismatches(kDiskSectors), 0u) << "the data waits for the migration";
    }
    // A stripe with data, whose first disk is paired with a blank one to
    // replace it.
    void prepareReplace()
    {
        freshDisks(3);
        must({{"cmd", "write-array"}, {"type", "stripe"}, {"disks", {disks[0], disks[1]}}, {"sizeMiB", 24},
              {"name", kArray}});
        must({{"cmd", "write-pattern"}, {"arrayName", kArray}, {"seed", patternSeed}});
        original = arrayHash();
        Session admin(service);
        ASSERT_TRUE(admin.ok());
        ASSERT_EQ(admin.call(14, cmdrec::updateHw()).status, 0u);
        const ObjectRef source = diskRef(admin, disks[0]), target = diskRef(admin, disks[2]);
        TaskRecord pair;
        pair.code = kReplace, pair.action = kInitHotSpare;
        pair.object1 = source.slot, pair.magic1 = source.magic;
        pair.object2 = target.slot, pair.magic2 = target.magic;
        ASSERT_EQ(admin.task(pair).status, 0u) << serviceTail();
    }

    // ---- what the metadata says -------------------------------------------

    Checkpoint checkpoint()
    {
        Checkpoint c;
        switch (op) {
        case Op::Sync: {
            // The set-up starts from the smaller of the members' positions.
            uint64_t low = UINT64_MAX;
            for (int i = 0; i < 2; ++i) {
                const json e = image(disks[size_t(i)])["entries"][0];
                low = std::min<uint64_t>(low, e.value("syncPosition", uint64_t(0)));
                c.total = std::max<uint64_t>(1, e.value("memberSize", uint64_t(1)));
            }
            c.done = low;
            break;
        }
        case Op::Migration:
        case Op::Raid5Migration: {
            const json e = image(disks[0])["entries"][0];
            c.done = e.value("migrationPosition", uint64_t(0));
            c.total = std::max<uint64_t>(1, e.value("memberSize", uint64_t(1)));
            break;
        }
        case Op::Replace: {
            const json img = image(disks[0]);
            if (img["entries"].empty())
                return c;
            const json& e = img["entries"][0];
            const uint64_t at = img["header"].value("replacePosition", uint64_t(0));
            const uint64_t first = e.value("firstSector", uint64_t(0));
            c.total = std::max<uint64_t>(1, e.value("size", uint64_t(1)));
            c.done = at > first ? std::min(at - first, c.total) : 0;
            break;
        }
        }
        return c;
    }
    bool workDone()
    {
        switch (op) {
        case Op::Sync:
            for (const std::string& s : disks)
                if (image(s)["entries"][0].value("sourceMark", 0u) != 0)
                    return false;
            return true;
        case Op::Migration:
        case Op::Raid5Migration:
            return (image(disks[0])["entries"][0].value("arrayState", 0u) & kMigrationBits) == 0;
        case Op::Replace:
            return image(disks[0])["entries"].empty();
        }
        return false;
    }
    // The members the array has while the work runs and once it is done.
    std::vector<std::string> expectedMembers(bool done) const
    {
        if (op == Op::Replace && done)
            return {disks[2], disks[1]};
        return {disks.begin(), disks.begin() + traits(op).members};
    }

    // ---- the checks after a kill ------------------------------------------

    // The simulator finds the array once, whole, with its members, and the
    // metadata raises no note.
    void expectMetadataConsistent(bool done)
    {
        const json arrays = must({{"cmd", "arrays"}});
        int found = 0;
        for (const json& a : arrays["arrays"]) {
            if (a.value("name", "") != kArray)
                continue;
            ++found;
            EXPECT_EQ(a.value("missing", 0u), 0u) << a.dump();
            std::vector<std::string> members;
            for (const json& m : a["members"])
                members.push_back(m.value("serial", ""));
            EXPECT_EQ(members, expectedMembers(done)) << a.dump();
        }
        EXPECT_EQ(found, 1) << arrays.dump();
        for (const json& note : arrays["notes"]) {
            // A replacement's target carries the source's entries and builds
            // no array until it takes the source's place.
            const bool target = op == Op::Replace && !done &&
                                note.get<std::string>().rfind("disk " + disks[2] + " ", 0) == 0 &&
                                note.get<std::string>().find("replacement target") != std::string::npos;
            EXPECT_TRUE(target) << note.dump();
        }
    }
    // The service's model, after a rescan, holds the array once with its
    // member count and type.
    void expectModelConsistent(Session& admin)
    {
        ASSERT_EQ(admin.call(14, cmdrec::updateHw()).status, 0u);
        // Only the slots in use: every query waits for the step under way.
        const Reply mask = admin.call(11, cmdrec::arrayMask(0));
        ASSERT_EQ(mask.status, 0u);
        ASSERT_GE(mask.payload.size(), 5u + 12);
        uint64_t used = 0;
        std::memcpy(&used, mask.payload.data() + 5 + 4, 8);
        int found = 0;
        for (uint8_t slot = 0; slot < 64; ++slot) {
            if (!(used >> slot & 1))
                continue;
            const Reply r = admin.call(11, cmdrec::arrayInfo(slot));
            if (r.status != 0 || r.payload.size() < 5 + 4 + 116)
                continue;
            const uint8_t* a = r.payload.data() + 5 + 4;
            if (a[2] == 255 || std::string(reinterpret_cast<const char*>(a + 49), strnlen(reinterpret_cast<const char*>(a + 49), 24)) != kArray)
                continue;
            ++found;
            EXPECT_EQ(a[2], traits(op).raidType) << "RAID type";
            EXPECT_EQ(a[3], traits(op).members) << "members";
        }
        EXPECT_EQ(found, 1) << "the service models the array once";
    }
    // The data the array shows: its sectors that lost the pattern, counted
    // as lost bytes. A migration's array shows its data only at the end.
    void expectDataIntact(bool done)
    {
        if (isMigration(op) && !done)
            return;
        const uint64_t bad = patternMismatches(isMigration(op) ? kDiskSectors : 0);
        tally.bytesLost += bad * 512;
        EXPECT_EQ(bad, 0u) << "sectors of the array lost their data";
        EXPECT_EQ(arrayHash(isMigration(op) ? kDiskSectors : 0), original);
    }
    void expectFinalState()
    {
        expectMetadataConsistent(true);
        expectDataIntact(true);
        if (op == Op::Sync) {
            EXPECT_TRUE(must({{"cmd", "check-mirror"}, {"arrayName", kArray}}).value("equal", false));
        }
        if (op == Op::Raid5Migration) {
            EXPECT_TRUE(must({{"cmd", "check-parity"}, {"arrayName", kArray}}).value("consistent", false));
        }
        Session admin(service);
        ASSERT_TRUE(admin.ok());
        expectModelConsistent(admin);
        const ObjectRef array = arrayRef(admin, kArray);
        const Reply info = admin.call(11, cmdrec::arrayInfo(array.slot));
        ASSERT_GE(info.payload.size(), 5u + 4 + 116);
        const uint8_t* a = info.payload.data() + 5 + 4;
        EXPECT_EQ(cmdrec::le32(a + 28), 0u) << "no migration pending";
        EXPECT_EQ(cmdrec::le32(a + 76), 0u) << "no replacement pair";
        EXPECT_EQ(a[0] & 4, 0) << "no synchronisation needed";
    }

    // ---- kills, restarts and resumptions ----------------------------------

    void restartService()
    {
        std::string error;
        ASSERT_TRUE(service.restartProgram(&error)) << error << "\n" << serviceTail();
    }
    // SIGKILL of the service, or of the simulator, which then starts again on
    // its state as a controller would after a crash, and the service with it.
    void killOne()
    {
        if (random() % 3 == 0) {
            if (random() % 2 == 0)
                crashSimAtAPacket();
            else
                sim().kill();
            ++tally.simKills;
            // The service meets the controller gone for a moment.
            sleepMs(randomMs(300));
            std::string error;
            ASSERT_TRUE(sim().start(&error)) << error;
            slowSteps();
        } else {
            ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
            ++tally.serviceKills;
        }
        restartService();
    }
    // The simulator dies by SIGKILL before, midway through or after one of
    // the packets that move data or write where the work stands: a step, a
    // checkpoint, an image write (midway: some disks' images written), a
    // batch, or the packet that ends the work; SIGKILL at once when none
    // comes in time.
    void crashSimAtAPacket()
    {
        static const char* const kWhen[] = {"before", "midway", "after"};
        const uint8_t checkpointOpcode = op == Op::Sync ? 0x28 : isMigration(op) ? 0x16 : 0x17;
        // The end of the work: the members marked synchronised, the final
        // move of a migration's last sectors, the commit of a replacement.
        const uint8_t finishOpcode = op == Op::Sync ? 0x0E : isMigration(op) ? 0x52 : 0x50;
        const uint8_t opcodes[] = {traits(op).stepOpcode, checkpointOpcode, 0x11, 0x50, finishOpcode};
        const uint8_t opcode = opcodes[random() % std::size(opcodes)];
        must({{"cmd", "fault"}, {"type", "crash"}, {"opcode", opcode}, {"when", kWhen[random() % 3]},
              {"skip", random() % 4}});
        if (!sim().waitEnded(3000))
            sim().kill();
    }
    int64_t stepsDone() { return must({{"cmd", "status"}})["driver"]["counts"].value(traits(op).stepCount, int64_t(0)); }
    TaskRecord taskQuery()
    {
        TaskRecord q;
        q.code = traits(op).taskCode, q.action = kQuery;
        if (op == Op::Replace) {
            q.object1 = slots.first, q.object2 = slots.second;
        } else {
            q.object1 = slots.first;
        }
        return q;
    }
    // The objects of the task as the service numbers them now.
    void readSlots(Session& admin)
    {
        if (op == Op::Replace) {
            const ObjectRef source = diskRef(admin, disks[0]), target = diskRef(admin, disks[2]);
            slots = {source.slot, target.slot};
            magics = {source.magic, target.magic};
        } else {
            const ObjectRef array = arrayRef(admin, kArray);
            slots = {array.slot, 0};
            magics = {array.magic, 0};
        }
    }
    // The work goes on after a restart: started by the service itself
    // (nobody logged in) or by a user's start request. Then the task's first
    // reported percentage is checked against the checkpoint of the metadata.
    void resume(const Checkpoint& before)
    {
        const bool byUser = random() % 2 == 0;
        std::unique_ptr<Session> admin;
        if (byUser) {
            admin = std::make_unique<Session>(service);
            ASSERT_TRUE(admin->ok());
            readSlots(*admin);
            TaskRecord start = taskQuery();
            start.action = kStart, start.magic1 = magics.first, start.magic2 = magics.second;
            const Reply r = admin->task(start);
            ASSERT_TRUE(r.status == 0 || r.status == kTaskExists)
                << traits(op).name << " start: " << r.status << "\n" << serviceTail();
        } else {
            // A kill at the very end leaves nothing to step: the resumed task
            // only ends the work (a migration's final move, say).
            const int64_t since = stepsDone();
            ASSERT_TRUE(waitUntil([&] { return stepsDone() > since || workDone(); }, 20000, 20))
                << "the service did not resume the " << traits(op).name << " by itself\n" << serviceTail();
            admin = std::make_unique<Session>(service);
            ASSERT_TRUE(admin->ok());
            readSlots(*admin);
        }
        TaskRecord seen;
        uint32_t status = 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                const Reply r = admin->task(taskQuery());
                status = r.status;
                seen = r.record();
                // A task that ended before this client logged in is gone.
                if (status == kNoSuchTask && workDone())
                    status = kTaskComplete;
                return status == kTaskComplete || (status == 0 && seen.status == kRunning);
            },
            20000, 10))
            << traits(op).name << " query: " << status << " state " << int(seen.status) << "\n" << serviceTail();
        const unsigned percent = status == kTaskComplete ? 100 : seen.percent;
        if (std::getenv("ZEM_STRESS_TRACE")) {
            std::printf("  %s by %s: checkpoint %llu of %llu (%u%%), first seen %u%%\n", traits(op).name,
                        byUser ? "a user" : "the service", static_cast<unsigned long long>(before.done),
                        static_cast<unsigned long long>(before.total), before.percent(), percent);
            std::fflush(stdout);
        }
        EXPECT_GE(percent, before.percent())
            << traits(op).name << " resumed before its checkpoint at " << before.done << " of " << before.total;
        ++tally.resumptions;
        expectModelConsistent(*admin);
        // The kill falls while the task runs, now or a moment later.
        sleepMs(randomMs(800));
    }

    void run(Op which)
    {
        op = which;
        slowSteps();
        const int kills = zem::stress::count(traits(op).countVar, 4, 200);
        std::printf("%s: %d kills, seed %u (ZEM_STRESS_SEED)\n", traits(op).name, kills, seed);
        prepareRound();
        for (int k = 0; k < kills && !HasFailure(); ++k) {
            // Now and then the kill falls during the service's start, before
            // the task is under way again.
            if (random() % 6 == 0) {
                sleepMs(randomMs(300));
            } else {
                ASSERT_NO_FATAL_FAILURE(resume(checkpoint()));
            }
            ASSERT_NO_FATAL_FAILURE(killOne());
            const bool done = workDone();
            expectMetadataConsistent(done);
            expectDataIntact(done);
            if (done) {
                ++tally.rounds;
                ASSERT_NO_FATAL_FAILURE(expectFinalState());
                if (k + 1 < kills) {
                    ASSERT_NO_FATAL_FAILURE(prepareRound());
                }
            }
        }
        if (!HasFailure() && !workDone()) {
            // The last round runs to its end.
            ASSERT_NO_FATAL_FAILURE(resume(checkpoint()));
            ASSERT_TRUE(waitUntil([&] { return workDone(); }, 120000, 100)) << serviceTail();
            sleepMs(500);
            ++tally.rounds;
            ASSERT_NO_FATAL_FAILURE(expectFinalState());
        }
        EXPECT_EQ(errors, "");
        std::printf("%s: %d kills of the service, %d of the simulator, %d resumptions checked, %d rounds "
                    "completed, %llu bytes lost\n",
                    traits(op).name, tally.serviceKills, tally.simKills, tally.resumptions, tally.rounds,
                    static_cast<unsigned long long>(tally.bytesLost));
    }

    static constexpr const char* kArray = "Killed";
    ServiceProcess service;
    std::string errors;
    uint32_t seed = 0;
    std::mt19937 random;
    Op op = Op::Sync;
    int round = 0;
    std::vector<std::string> disks;
    uint64_t patternSeed = 0;
    std::string original;
    std::pair<uint8_t, uint8_t> slots{kNoSlot, 0};
    std::pair<uint16_t, uint16_t> magics{0, 0};
    Tally tally;
};

TEST_F(StressKills, MirrorSynchronisationKeepsTheMirrorsContent)
{
    run(Op::Sync);
}

TEST_F(StressKills, MigrationResumesAtItsCheckpointAndKeepsTheDisksData)
{
    run(Op::Migration);
}

TEST_F(StressKills, Raid5MigrationResumesAtItsCheckpointAndKeepsTheDisksData)
{
    run(Op::Raid5Migration);
}

TEST_F(StressKills, DiskReplacementKeepsTheArraysData)
{
    run(Op::Replace);
}

}  // namespace
