// Data through arrays with members missing or out of date: the other mirror
// member or the RAID 5 row's XOR gives the data back; arrays that lost
// their data refuse before anything is written.
#include "MemDisks.h"

#include <gtest/gtest.h>

using namespace simarray;
using zem::sim::ArrayError;
using zem::sim::ArrayIo;

namespace {

constexpr uint64_t kDisk = 16384;

// Writes a pattern through the array; returns it.
std::vector<uint8_t> fill(Rig& rig, uint64_t seed)
{
    Array a = rig.only();
    auto data = pattern(seed, 0, a.capacity);
    ArrayIo(a, rig.views).write(0, a.capacity, data.data());
    return data;
}

std::vector<uint8_t> readAll(Rig& rig)
{
    Array a = rig.only();
    std::vector<uint8_t> out(size_t(a.capacity) * kSectorBytes);
    ArrayIo(a, rig.views).read(0, a.capacity, out.data());
    return out;
}

int totalWrites(const Rig& rig)
{
    int n = 0;
    for (auto& d : rig.disks) n += d->writes;
    return n;
}

struct Lost {
    const char* what;
    uint8_t type;
    size_t disks;
    uint8_t option;
    std::vector<size_t> gone;  // disks taken away
    bool readable;
    uint64_t sizeMiB = 5;
};

void PrintTo(const Lost& c, std::ostream* os) { *os << c.what; }

class Degraded : public testing::TestWithParam<Lost> {};

TEST_P(Degraded, ReadsAndWritesWithDisksGone)
{
    const Lost& c = GetParam();
    Rig rig(c.disks, kDisk);
    rig.buildFirst(request(c.type, c.sizeMiB, 8, c.option), c.disks);
    auto before = fill(rig, 11);
    for (size_t d : c.gone) rig.views[d].usable = false;
    Array a = rig.only();
    ArrayIo io(a, rig.views);
    if (!c.readable) {
        EXPECT_NE(io.readProblem(), "");
        std::vector<uint8_t> buf(kSectorBytes);
        EXPECT_THROW(io.read(0, 1, buf.data()), ArrayError);
        const int writes = totalWrites(rig);
        auto data = pattern(12, 0, 64);
        EXPECT_THROW(io.write(0, 64, data.data()), ArrayError);
        EXPECT_EQ(totalWrites(rig), writes) << "a refused write wrote nothing";
        return;
    }
    ASSERT_EQ(io.readProblem(), "");
    EXPECT_TRUE(readAll(rig) == before) << "degraded read";
    // Small writes leave the rest of their rows as they were, also what
    // the missing member held.
    for (auto [first, count] : {std::pair<uint64_t, uint64_t>{5, 3}, {40, 1}, {a.capacity - 2, 2}}) {
        auto part = pattern(13, first, count);
        io.write(first, count, part.data());
        std::memcpy(before.data() + first * kSectorBytes, part.data(), part.size());
    }
    EXPECT_TRUE(readAll(rig) == before) << "small degraded writes";
    // A write while degraded reads back while still degraded.
    auto after = fill(rig, 12);
    EXPECT_TRUE(readAll(rig) == after) << "degraded write";
}

INSTANTIATE_TEST_SUITE_P(
    Lost, Degraded,
    testing::Values(
        Lost{"mirror_first", NEL_RAID_MIRROR, 2, 0, {0}, true}, Lost{"mirror_second", NEL_RAID_MIRROR, 2, 0, {1}, true},
        Lost{"mirror3_first", NEL_RAID_MIRROR, 3, 0, {0, 2}, true}, Lost{"mirror3_both", NEL_RAID_MIRROR, 3, 0, {0, 1}, false},
        Lost{"raid01_4_one_per_pair", NEL_RAID_RAID01, 4, 0, {0, 3}, true},
        Lost{"raid01_4_other_halves", NEL_RAID_RAID01, 4, 0, {2, 1}, true},
        Lost{"raid01_4_whole_pair", NEL_RAID_RAID01, 4, 0, {1, 3}, false},
        Lost{"raid01_2_one_disk", NEL_RAID_RAID01, 2, 0, {1}, true},
        Lost{"raid5_3_opt0_m0", NEL_RAID_RAID5, 3, 0, {0}, true}, Lost{"raid5_3_opt1_m1", NEL_RAID_RAID5, 3, 1, {1}, true},
        Lost{"raid5_3_opt2_m2", NEL_RAID_RAID5, 3, 2, {2}, true}, Lost{"raid5_3_opt3_m0", NEL_RAID_RAID5, 3, 3, {0}, true},
        Lost{"raid5_4_opt0_m3", NEL_RAID_RAID5, 4, 0, {3}, true}, Lost{"raid5_4_opt1_m2", NEL_RAID_RAID5, 4, 1, {2}, true},
        Lost{"raid5_4_opt2_m1", NEL_RAID_RAID5, 4, 2, {1}, true}, Lost{"raid5_4_opt3_m0", NEL_RAID_RAID5, 4, 3, {0}, true},
        Lost{"raid5_4_two", NEL_RAID_RAID5, 4, 2, {0, 2}, false}, Lost{"stripe_one", NEL_RAID_STRIPE, 3, 0, {1}, false},
        Lost{"span_second", NEL_RAID_SPAN, 2, 0, {1}, false, 15}),
    [](const testing::TestParamInfo<Lost>& i) { return std::string(i.param.what); });

// A mirror member that lacks the source mark while the other carries it is
// out of date: its content is never read, but writes reach it.
TEST(OutOfDate, MirrorReadsFromTheMarkedMember)
{
    for (unsigned marked : {0u, 1u}) {
        Rig rig(2, kDisk);
        auto built = rig.buildFirst(request(NEL_RAID_MIRROR, 3), 2);
        auto data = fill(rig, 21);
        const auto& src = built.members[marked];
        rig.editEntry(src.disk, src.slot, [](NelMetaEntry& e) { e.setSourceMark(1); });
        const auto& stale = built.members[1 - marked];
        auto junk = pattern(99, 0, 1024);
        rig.disks[stale.disk]->write(stale.firstSector, 1024, junk.data());

        Array a = rig.only();
        EXPECT_TRUE(a.members[1 - marked].stale);
        EXPECT_FALSE(a.members[marked].stale);
        EXPECT_TRUE(readAll(rig) == data) << "marked member " << marked;
        auto fresh = fill(rig, 22);
        EXPECT_TRUE(zem::sim::checkMirror(rig.only(), rig.views).equal()) << "the write reached both members";
    }
}

// A RAID 5 repaired with a blank disk: the surviving members carry the
// source mark, the new one is rebuilt from them on every read, and a write
// makes the rows it touches whole on the new disk too.
TEST(OutOfDate, Raid5NewMemberIsRebuiltFromTheOthers)
{
    Rig rig(4, kDisk);
    auto built = rig.buildFirst(request(NEL_RAID_RAID5, 6, 8, 2), 3);
    auto data = fill(rig, 31);
    // Member 1 moves to the blank disk 3.
    const auto& m1 = built.members[1];
    rig.views[3].image = rig.views[m1.disk].image;
    rig.views[3].hasImage = true;
    rig.views[m1.disk].usable = false;
    rig.views[3].sectors = kDisk;
    for (unsigned p : {0u, 2u})
        rig.editEntry(built.members[p].disk, built.members[p].slot, [](NelMetaEntry& e) { e.setSourceMark(1); });
    Array a = rig.only();
    ASSERT_EQ(a.members[1].disk, 3);
    EXPECT_TRUE(a.members[1].stale);
    EXPECT_TRUE(readAll(rig) == data);
    EXPECT_FALSE(zem::sim::checkParity(a, rig.views).consistent()) << "the blank member breaks the parity";

    // Rewrite rows 2 to 4 (16 data sectors a row): then they are whole.
    auto part = pattern(32, 32, 48);
    ArrayIo(a, rig.views).write(32, 48, part.data());
    for (unsigned p : {0u, 2u})
        rig.editEntry(built.members[p].disk, built.members[p].slot, [](NelMetaEntry& e) { e.setSourceMark(0); });
    Array whole = rig.only();
    EXPECT_FALSE(whole.members[1].stale);
    std::vector<uint8_t> back(part.size());
    rig.views[0].usable = false;  // read rows 2 to 4 with member 1 needed
    Array degraded = rig.only();
    ArrayIo(degraded, rig.views).read(32, 48, back.data());
    EXPECT_TRUE(back == part);
}

// While a RAID 5 synchronisation recomputes the parity and no member is
// marked as the source, the parity cannot stand in for a missing member.
TEST(OutOfDate, Raid5ParityUnderRecomputationRebuildsNothing)
{
    Rig rig(3, kDisk);
    auto built = rig.buildFirst(request(NEL_RAID_RAID5, 4), 3);
    auto data = fill(rig, 41);
    rig.editEntry(built.members[0].disk, built.members[0].slot,
                  [](NelMetaEntry& e) { e.setArrayState(e.arrayState() | NelMetaBits::ArraySyncRunning); });
    EXPECT_TRUE(readAll(rig) == data) << "all members present: the data is whole";
    rig.views[2].usable = false;
    Array a = rig.only();
    EXPECT_FALSE(a.parityTrusted);
    EXPECT_NE(ArrayIo(a, rig.views).readProblem(), "");
}

// Members that disagree on the member size: a region smaller than the
// array's member size is never read past its end.
TEST(Inconsistent, ShortRegionStopsTheArray)
{
    Rig rig(2, kDisk);
    auto built = rig.buildFirst(request(NEL_RAID_MIRROR, 4), 2);
    rig.editEntry(built.members[1].disk, built.members[1].slot, [](NelMetaEntry& e) {
        e.setSize(e.size() / 2);
        e.setEndSector(e.firstSector() + e.size());
        e.setMemberSize(e.size());
    });
    Array a = rig.only();
    EXPECT_NE(ArrayIo(a, rig.views).readProblem(), "");
    EXPECT_THROW(zem::sim::checkMirror(a, rig.views), ArrayError);
}

}  // namespace
