// The configuration commands against the simulator: creation of every type
// after its size limits, removal of several arrays with their results, the
// spare commands, every repair and the rescan, each with its event-log item
// and the images the simulator holds afterwards; stale magic numbers; and a
// creation whose model refresh fails.
#include "CmdDirect.h"
#include "NelRaidCmd.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace cmdtest;
using cmdrec::le32;

// The expected log item of a success. The message brings its own leading space, because the prefix
// is followed directly by the text.
std::string info(const std::string& message) { return "INFO~" + kPrefix + message; }

// The same sixteen disks without arrays, so the array count starts at 0 and every disk is free for
// a creation.
class Blank : public CmdDirect {
protected:
    std::vector<cmdsim::FixtureArray> arrays() override { return {}; }
};

struct CreateCase {
    // The command's own number: 1 to 5 create an array, 6 asks only for the size limits and 7 is
    // undefined. It is separate from raidType, the library's constant, which the limits query
    // needs because its kind names no type.
    uint8_t kind;
    uint8_t raidType;
    std::vector<int> disks;
    const char* kindName;
    const char* simType;
};

// The arrays of earlier cases stay, so each case takes disks of its own, 0 to 11 in all, and the
// simulator's count grows by one each time.
TEST_F(Blank, EveryTypeIsCreatedWithinItsSizeLimits)
{
    const CreateCase cases[] = {
        {1, NEL_RAID_SPAN, {0}, "span", "span"},
        {2, NEL_RAID_STRIPE, {1, 2}, "raid0", "stripe"},
        {3, NEL_RAID_MIRROR, {3, 4}, "raid1", "mirror"},
        {4, NEL_RAID_RAID01, {5, 6, 7, 8}, "raid01", "raid01"},
        {5, NEL_RAID_RAID5, {9, 10, 11}, "raid5", "raid5"},
    };
    size_t made = 0;
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.kindName);
        cmdrec::Create limits;
        limits.kind = 6;
        limits.raidType = c.raidType;
        for (int d : c.disks)
            limits.disks.push_back(diskRef(cmdsim::serial(d)));
        Outcome l = raid(2, cmdrec::create(limits));
        ASSERT_EQ(l.reply.status, 0u);
        // The record has the request's fixed length of 112 bytes, behind the five of code and
        // status.
        EXPECT_EQ(l.reply.size(), 117u);
        EXPECT_EQ(l.item, "") << "size limits leave no item";
        NelArrayCreateInfo expected{};
        NelIndexMagic list[8] = {};
        // The same disks go straight to the library, whose answer is the measure for the limits in
        // the reply.
        for (size_t i = 0; i < limits.disks.size(); ++i)
            list[i] = {int(limits.disks[i].slot), uint16_t(limits.disks[i].magic), {0, 0}};
        ASSERT_EQ(qx_get_array_create_info_by_pds(int(c.disks.size()), list, c.raidType, 0, &expected), 0);
        // The limits are 64-bit values in little-endian words, low word first: the lowest at 32
        // and 36, the largest at 40 and 44 of the record.
        const uint64_t lowest = le32(l.reply.record() + 32) | uint64_t(le32(l.reply.record() + 36)) << 32;
        const uint64_t largest = le32(l.reply.record() + 40) | uint64_t(le32(l.reply.record() + 44)) << 32;
        EXPECT_EQ(lowest, expected.dw64MinMiB);
        EXPECT_EQ(largest, expected.dw64MaxMiB);
        ASSERT_GT(largest, 0u);

        // The query changed nothing, so the disks and their magic numbers can be used again for
        // the creation.
        cmdrec::Create create = limits;
        create.kind = c.kind;
        // 512 MiB, or less where the disks do not hold that much, so the size stays within the
        // limit just read.
        create.sizeMiB = std::min<uint64_t>(largest, 512);
        create.name = std::string("New") + c.kindName;
        create.block = 32;
        Outcome r = raid(2, cmdrec::create(create));
        EXPECT_EQ(r.reply.status, 0u);
        EXPECT_EQ(r.reply.size(), 117u);
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.item, info(std::string(" create ") + c.kindName + " succeed"));
        ++made;
        const auto a = cmdsim::arrayNamed(sim, create.name);
        ASSERT_FALSE(a.is_null()) << "the simulator holds the array";
        EXPECT_EQ(a["typeText"].get<std::string>().empty(), false);
        EXPECT_EQ(a["members"].size(), c.disks.size());
        EXPECT_EQ(a["missing"], 0) << a.dump();
        // The model was refreshed before the reply: the library knows it.
        EXPECT_GE(arraySlot(create.name), 0);
        // Exactly one more array than before: the limits query made none and the creation made no
        // second one.
        EXPECT_EQ(cmdsim::arrayCount(sim), made);
    }
}

TEST_F(Blank, FailedCreationIsReportedAndNotExecutedAgain)
{
    cmdrec::Create create;
    create.kind = 3;
    create.disks = {diskRef(cmdsim::serial(0))};  // a mirror of one disk
    create.name = "Lonely";
    Outcome r = raid(2, cmdrec::create(create));
    EXPECT_NE(r.reply.status, 0u);
    EXPECT_EQ(r.item, "WARNING~" + kPrefix + " create raid1 failed");
    // DONE goes with a failed status here: the library was asked and said no, and asking again
    // would not help.
    EXPECT_EQ(r.state, NEL_CMD_STATE_DONE) << "the reply carries the library's refusal";
    EXPECT_EQ(cmdsim::arrayCount(sim), 0u);

    // An undefined kind is caught before any library call. Its item carries no prefix, unlike the
    // one of the failed creation above.
    create.kind = 7;
    r = raid(2, cmdrec::create(create));
    EXPECT_EQ(r.reply.status, 1u);
    EXPECT_EQ(r.item, "WARNING~received invalid create cmd for client");
    EXPECT_EQ(r.state, NEL_CMD_STATE_DONE);
}

// Atomic, so that the count holds whichever thread runs the refresh.
std::atomic<int> g_failedRescans{0};
// Stands in for the library's rescan. Its nonzero result is a failure, so the refresh is tried
// again until its attempts are used up.
int failingRescan()
{
    ++g_failedRescans;
    return 106;
}

// The creation's library call succeeded; five failing refreshes after it
// neither turn the reply into a failure nor let the worker create it again.
TEST_F(Blank, CreationThatSucceededIsNotRepeatedWhenTheRefreshFails)
{
    cmdrec::Create create;
    create.kind = 3;
    create.disks = {diskRef(cmdsim::serial(0)), diskRef(cmdsim::serial(1))};
    create.sizeMiB = 128;
    create.name = "Once";
    g_failedRescans = 0;
    NelRaidSetRefreshForTesting(failingRescan, 1);
    Outcome r = raid(2, cmdrec::create(create));
    // The replacement holds for the whole process, so the normal refresh is put back before
    // anything else runs.
    NelRaidSetRefreshForTesting(nullptr, 0);
    EXPECT_EQ(g_failedRescans, 5) << "five refreshes";
    EXPECT_EQ(r.reply.status, 0u);
    EXPECT_EQ(r.state, NEL_CMD_STATE_DONE) << "not executed again";
    EXPECT_EQ(r.item, info(" create raid1 succeed"));
    // The simulator has the last word: a repeated creation would show as a second array or as a
    // failed item.
    EXPECT_EQ(cmdsim::arrayCount(sim), 1u);
}

using Config = CmdDirect;

TEST_F(Config, SeveralArraysAreRemovedWithTheirOwnResults)
{
    // The mirror holds the running system: it stays, the others go.
    must({{"cmd", "set-volume"}, {"name", "C:"}, {"kind", 1}, {"serial", "ZEM ARRAY"},
          {"members", {{{"serial", cmdsim::serial(3)}, {"entry", 0}}, {{"serial", cmdsim::serial(4)}, {"entry", 0}}}}});
    // The library learns of the new system volume only by a rescan. The references below are taken
    // after it, so their magic numbers are current.
    ASSERT_EQ(raid(14, cmdrec::updateHw()).reply.status, 0u);
    const std::vector<Ref> arrays = {arrayRef("Stripe"), arrayRef("Mirror"), arrayRef("Raid5")};
    Outcome r = raid(3, cmdrec::remove(arrays));
    // One failure among several makes the whole status nonzero, so a client has to read the single
    // results to know which arrays are gone.
    EXPECT_EQ(r.reply.status, uint32_t(NEL_ERR_NOT_ALL_REMOVED));
    EXPECT_EQ(r.reply.size(), 397u);
    EXPECT_TRUE(r.done) << "a removal is never executed again";
    // The results stand from offset 264 in the order of the request, four bytes each: the stripe
    // at 264, the mirror at 268, the raid5 at 272.
    EXPECT_EQ(le32(r.reply.record() + 264), 0u);
    EXPECT_EQ(le32(r.reply.record() + 268), uint32_t(NEL_ERR_ARRAY_HOLDS_SYSTEM));
    EXPECT_EQ(le32(r.reply.record() + 272), 0u);
    // A partial success is still an INFO item that names both groups; only when nothing could be
    // removed, as with the mirror alone below, does it become an ERROR.
    EXPECT_EQ(r.item, info(" remove raid0, raid5 succeed;and remove raid1 failed"));
    EXPECT_TRUE(cmdsim::arrayNamed(sim, "Stripe").is_null());
    EXPECT_TRUE(cmdsim::arrayNamed(sim, "Raid5").is_null());
    EXPECT_FALSE(cmdsim::arrayNamed(sim, "Mirror").is_null());

    r = raid(3, cmdrec::remove({arrayRef("Span"), arrayRef("Raid01")}));
    EXPECT_EQ(r.reply.status, 0u);
    EXPECT_EQ(r.item, info(" remove span, raid01 succeed"));
    r = raid(3, cmdrec::remove({arrayRef("Mirror")}));
    EXPECT_EQ(r.item, "ERROR~" + kPrefix + " remove raid1 failed");
    r = raid(3, cmdrec::remove({}));
    EXPECT_EQ(r.reply.status, 0u);
    // No names stand between the two spaces: an empty list counts as a success and is logged like
    // one.
    EXPECT_EQ(r.item, info(" remove  succeed"));
    // Of the five arrays of the fixture only the refused mirror is left.
    EXPECT_EQ(cmdsim::arrayCount(sim), 1u);
}

TEST_F(Config, ResultsOfArraysTheLibraryNeverReachedAreFailures)
{
    // 32 arrays are more than the library takes: it refuses before filling
    // any result, and none may read as removed.
    std::vector<Ref> many(32, arrayRef("Span"));
    // The record has room for 32 results, 264 + 32 * 4 = 392 bytes, so this count passes the
    // command's own check and reaches the library.
    Outcome r = raid(3, cmdrec::remove(many));
    EXPECT_NE(r.reply.status, 0u);
    for (int i = 0; i < 32; ++i)
        EXPECT_NE(le32(r.reply.record() + 264 + 4 * i), 0u) << i;
    EXPECT_FALSE(cmdsim::arrayNamed(sim, "Span").is_null());
}

TEST_F(Config, SpareIsRemovedAndAddedAgain)
{
    const Ref mirror = arrayRef("Mirror");
    Outcome r = raid(6, cmdrec::removeSpare(mirror));
    EXPECT_EQ(r.reply.status, 0u);
    EXPECT_EQ(r.reply.size(), 16u) << "the request's length";
    EXPECT_EQ(r.item, info(" remove spare succeed"));
    EXPECT_EQ(cmdsim::arrayNamed(sim, "Mirror")["members"].size(), 2u);

    // The array changed on its disks, so the model is read again and the mirror's reference is
    // fetched anew instead of using the one from the start.
    ASSERT_EQ(raid(14, cmdrec::updateHw()).reply.status, 0u);
    r = raid(5, cmdrec::addSpare(arrayRef("Mirror"), diskRef(cmdsim::serial(13))));
    EXPECT_EQ(r.reply.status, 0u);
    EXPECT_EQ(r.reply.size(), 24u);
    EXPECT_EQ(r.item, info(" add spare succeed"));
    const auto a = cmdsim::arrayNamed(sim, "Mirror");
    ASSERT_EQ(a["members"].size(), 3u);
    // The new spare goes behind the two members that stayed, at index 2.
    EXPECT_EQ(a["members"][2]["serial"], cmdsim::serial(13));

    r = raid(5, cmdrec::addSpare(arrayRef("Raid5"), diskRef(cmdsim::serial(14))));
    EXPECT_NE(r.reply.status, 0u);
    EXPECT_EQ(r.item, "ERROR~" + kPrefix + " add spare failed");
    // This refusal comes from the library and may be tried again, unlike a stale magic number,
    // which ends as FAILED.
    EXPECT_EQ(r.state, NEL_CMD_STATE_RETRYABLE);
}

struct RepairCase {
    const char* what;
    // Kind 1 rebuilds a mirror from its own spare, 2 a mirror with a new disk, 3 a raid01 and 4 a
    // raid5. The number also names the test case, so it must be unique in the list.
    uint8_t kind;
    const char* array;
    std::vector<int> lost;  // disks that fail before the repair
    bool newDisk;           // kinds 2 to 4 take free disk 13
    // What follows the prefix in the log item, with its leading space.
    const char* message;
};

// Each case gets a fixture of its own, so disks pulled for one repair are not missing in the next.
class Repair : public CmdDirect, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(Repair, BrokenArrayIsWholeAgain)
{
    const RepairCase& c = GetParam();
    for (int d : c.lost)
        must({{"cmd", "pull"}, {"serial", cmdsim::serial(d)}});
    // The library notices the pulled disks only through a rescan.
    Outcome rescan = raid(14, cmdrec::updateHw());
    ASSERT_EQ(rescan.reply.status, 0u);
    EXPECT_EQ(rescan.reply.size(), 5u);
    EXPECT_EQ(rescan.item, "") << "a rescan leaves no item";
    NelArrayInfo before{};
    ASSERT_EQ(qx_get_array_info(arraySlot(c.array), &before), 0);
    // Without this check, a repair of an array that never broke would pass the rest of the test.
    ASSERT_NE(before.wFlags & NEL_RA_BROKEN, 0) << "the array is broken";

    std::vector<Ref> disks;
    if (c.newDisk)
        disks.push_back(diskRef(cmdsim::serial(13)));
    // The array's reference is taken after the rescan, when its magic number belongs to the broken
    // state. Kind 1 sends an empty disk list.
    Outcome r = raid(4, cmdrec::repair(c.kind, arrayRef(c.array), disks));
    EXPECT_EQ(r.reply.status, 0u);
    EXPECT_EQ(r.reply.size(), 48u);
    EXPECT_EQ(r.item, info(c.message));

    // After another rescan the result is checked twice: in the images the simulator holds and in
    // the library's flags.
    ASSERT_EQ(raid(14, cmdrec::updateHw()).reply.status, 0u);
    const auto a = cmdsim::arrayNamed(sim, c.array);
    ASSERT_FALSE(a.is_null());
    EXPECT_EQ(a["missing"], 0) << a.dump();
    NelArrayInfo after{};
    ASSERT_EQ(qx_get_array_info(arraySlot(c.array), &after), 0);
    EXPECT_EQ(after.wFlags & NEL_RA_BROKEN, 0);
    if (c.newDisk) {
        bool member = false;
        for (const auto& m : a["members"])
            member = member || m.value("serial", "") == cmdsim::serial(13);
        EXPECT_TRUE(member) << "the new disk became a member";
    }
}

// The mirror has disks 3 and 4 with spare 5. Losing 3 leaves the spare to step in; losing 4 and 5
// takes a member and the spare, so only the new disk can complete it.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, Repair,
    ::testing::Values(RepairCase{"mirror with its spare", 1, "Mirror", {3}, false, " repair raid1 with spare HD succeed"},
                      RepairCase{"mirror with a new disk", 2, "Mirror", {4, 5}, true, " repair raid1 with new HD succeed"},
                      RepairCase{"raid01", 3, "Raid01", {7}, true, " repair raid01 succeed"},
                      RepairCase{"raid5", 4, "Raid5", {11}, true, " repair raid5 succeed"}),
    [](const auto& info) { return std::to_string(info.param.kind); });

TEST_F(Config, UndefinedRepairKind)
{
    Outcome r = raid(4, cmdrec::repair(9, arrayRef("Mirror")));
    EXPECT_EQ(r.reply.status, 1u);
    EXPECT_EQ(r.item, "WARNING~" + kPrefix + " repair failed, undefined command!");
    // An undefined repair ends as FAILED, whereas an undefined creation kind ends as DONE; both
    // answer status 1.
    EXPECT_EQ(r.state, NEL_CMD_STATE_FAILED);
}

// Creation and removal wait at most 5 s for each other; one that cannot go
// on does nothing and may be tried again.
TEST_F(Config, CreationAndRemovalDoNotRunWithoutTheirLock)
{
    // The first promise tells that the lock is taken, the second when to give it back, so the
    // order does not depend on timing.
    std::promise<void> held, release;
    std::thread holder([&] {
        NelRaidCmdLock().writeLock();
        held.set_value();
        release.get_future().wait();
        NelRaidCmdLock().writeUnlock();
    });
    // Without this wait the creation could get the lock before the holder does.
    held.get_future().wait();
    cmdrec::Create create;
    create.kind = 3, create.disks = {diskRef(cmdsim::serial(13)), diskRef(cmdsim::serial(14))};
    create.sizeMiB = 64, create.name = "Waited";
    Outcome r = raid(2, cmdrec::create(create));
    // The lock is released only after the reply is there, so the creation has waited its full
    // time. The join then makes sure that the lock is free for the second try.
    release.set_value();
    holder.join();
    EXPECT_EQ(r.reply.status, uint32_t(NEL_ERR_LOCK_TIMEOUT));
    // No record follows the status, because the command stopped before it did any work.
    EXPECT_EQ(r.reply.size(), 5u);
    EXPECT_EQ(r.state, NEL_CMD_STATE_RETRYABLE);
    EXPECT_EQ(r.item, "");
    EXPECT_TRUE(cmdsim::arrayNamed(sim, "Waited").is_null());
    EXPECT_EQ(raid(2, cmdrec::create(create)).reply.status, 0u) << "free again";
}

// A stale magic number: status 2, the request's own length, nothing written
// and no second execution.
struct StaleCase {
    const char* what;
    uint8_t code;
    // A function, so that each request is built just before it is sent.
    std::function<Bytes()> request;
    const char* item;  // "" for queries
};

TEST_F(Config, StaleMagicNumbersChangeNothing)
{
    // Gives another magic number for the same slot: 0x1234 becomes 0x1235, and 0x7FFF wraps to 0
    // under the mask.
    auto stale = [](Ref r) { return Ref{r.slot, (r.magic + 1) & 0x7FFF}; };
    const Ref disk13 = diskRef(cmdsim::serial(13)), disk14 = diskRef(cmdsim::serial(14));
    const Ref mirror = arrayRef("Mirror"), r5 = arrayRef("Raid5");
    const StaleCase cases[] = {
        {"creation, second disk", 2, [&] {
             // The first disk is current and only the second stale, so the check has to go through
             // the whole list.
             cmdrec::Create c;
             c.kind = 3, c.disks = {disk13, stale(disk14)}, c.sizeMiB = 64, c.name = "X";
             return cmdrec::create(c);
         }, " create raid failed"},
        {"size limits", 2, [&] {
             cmdrec::Create c;
             c.kind = 6, c.disks = {stale(disk13)}, c.raidType = 8;
             return cmdrec::create(c);
         }, " create raid failed"},
        {"removal", 3, [&] { return cmdrec::remove({mirror, stale(r5)}); }, " remove array operation failed"},
        {"repair, array", 4, [&] { return cmdrec::repair(1, stale(mirror)); }, " repair raid failed"},
        {"repair, disk", 4, [&] { return cmdrec::repair(3, arrayRef("Raid01"), {stale(disk13)}); }, " repair raid failed"},
        {"add spare, disk", 5, [&] { return cmdrec::addSpare(mirror, stale(disk13)); }, " add spare failed"},
        {"add spare, array", 5, [&] { return cmdrec::addSpare(stale(mirror), disk13); }, " add spare failed"},
        {"remove spare", 6, [&] { return cmdrec::removeSpare(stale(mirror)); }, " remove spare failed"},
        {"partition of a disk", 13, [&] { return cmdrec::partition(0, disk13.slot, stale(disk13).magic); }, ""},
        {"partition of an array", 13, [&] { return cmdrec::partition(1, mirror.slot, stale(mirror).magic); }, ""},
        {"SMART data", 16, [&] { return cmdrec::smart(2, disk13.slot, stale(disk13).magic); }, ""},
        {"SMART status", 16, [&] { return cmdrec::smart(4, disk13.slot, stale(disk13).magic); }, ""},
    };
    const std::string imagesBefore = images();
    // Remembers where the simulator's log stands, so that the entries from building the arrays are
    // left out below.
    const uint64_t since = sim.status()["logNext"].get<uint64_t>();
    for (const StaleCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes request = c.request();
        Outcome r = raid(c.code, request);
        EXPECT_EQ(r.reply.status, 2u);
        // A creation refused here answers with 112 bytes, not with the 5 + 112 = 117 of one that
        // ran.
        EXPECT_EQ(r.reply.size(), request.size()) << "nothing moved";
        EXPECT_EQ(r.reply.payload[0], request[0]) << "echo";
        EXPECT_EQ(r.state, NEL_CMD_STATE_FAILED) << "not executed again";
        EXPECT_EQ(r.item, *c.item ? "ERROR~" + kPrefix + c.item : std::string());
    }
    EXPECT_EQ(images(), imagesBefore);
    // Entries without an opcode read as -1 and pass.
    for (const auto& e : sim.log(since))
        EXPECT_NE(e.value("opcode", -1), 0x50) << "no batch was sent";
}

// An empty slot is a changed disk for the magic check.
TEST_F(Config, EmptySlotsFailTheMagicCheck)
{
    // Slot 255 stands for no disk or no array and passes with whatever number comes with it.
    EXPECT_TRUE(NelCheckPdMagic(255, 1234));
    EXPECT_TRUE(NelCheckArrayMagic(255, 0));
    const Ref disk = diskRef(cmdsim::serial(0));
    EXPECT_TRUE(NelCheckPdMagic(uint8_t(disk.slot), uint16_t(disk.magic)));
    // Zero is among the numbers because the entry of an empty slot could hold just that, and it
    // must not count as a match.
    for (uint16_t magic : {uint16_t(0), uint16_t(0xFFFF), uint16_t(12345)}) {
        EXPECT_FALSE(NelCheckPdMagic(31, magic));
        EXPECT_FALSE(NelCheckArrayMagic(63, magic));
        EXPECT_FALSE(NelCheckPdMagic(200, magic)) << "beyond the table";
    }
}

}  // namespace
