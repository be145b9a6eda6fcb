// Where the array engine puts data: for every type and member count a
// pattern written through the array reads back through it and lies on the
// members where the layout says.
#include "MemDisks.h"

#include <gtest/gtest.h>

using namespace simarray;
using zem::sim::ArrayIo;
using zem::sim::mapRange;
using zem::sim::Piece;

namespace {

constexpr uint64_t kDisk = 16384;  // 8 MiB

// RAID 5 data places of rows 0..n-1, for n = 3 and 4 and options 0..3.
const std::vector<std::vector<unsigned>> kRaid5Data3[4] = {
    {{0, 1}, {0, 2}, {1, 2}},  // left asymmetric
    {{1, 2}, {0, 2}, {0, 1}},  // right asymmetric
    {{0, 1}, {2, 0}, {1, 2}},  // left symmetric
    {{1, 2}, {2, 0}, {0, 1}},  // right symmetric
};
const std::vector<std::vector<unsigned>> kRaid5Data4[4] = {
    {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}},
    {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}},
    {{0, 1, 2}, {3, 0, 1}, {2, 3, 0}, {1, 2, 3}},
    {{1, 2, 3}, {2, 3, 0}, {3, 0, 1}, {0, 1, 2}},
};

struct Where {
    unsigned place;
    uint64_t offset;
};

// The member and member sector of logical sector L, worked out sector by
// sector from the layout rules.
Where expected(const Array& a, uint64_t L)
{
    if (a.type == NEL_RAID_MIRROR) return {0, L};
    if (a.type == NEL_RAID_SPAN) {
        for (const auto& m : a.members) {
            if (L < m.size) return {m.place, L};
            L -= m.size;
        }
        ADD_FAILURE() << "beyond the span";
        return {0, 0};
    }
    const uint64_t b = a.blockSectors, du = a.dataMembers(), full = a.memberSize / b;
    uint64_t row, index, off;
    if (L < full * du * b) {
        row = L / (du * b);
        index = (L % (du * b)) / b;
        off = L % b;
    } else {
        const uint64_t h = a.memberSize % b, w = L - full * du * b;
        row = full;
        index = w / h;
        off = w % h;
    }
    unsigned place = unsigned(index);
    if (a.type == NEL_RAID_RAID5) {
        const auto& table = a.memberCount == 3 ? kRaid5Data3[a.layoutOption] : kRaid5Data4[a.layoutOption];
        place = table[row % a.memberCount][index];
    }
    return {place, row * b + off};
}

struct Case {
    const char* what;
    uint8_t type;
    size_t disks;
    uint64_t sizeMiB;
    uint8_t option = 0;
};

std::string caseName(const testing::TestParamInfo<Case>& i) { return i.param.what; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Layout : public testing::TestWithParam<Case> {};

TEST_P(Layout, PatternReadsBackAndLiesWhereTheLayoutSays)
{
    const Case& c = GetParam();
    Rig rig(c.disks, kDisk);
    auto built = rig.buildFirst(request(c.type, c.sizeMiB, 8, c.option), c.disks);
    ASSERT_TRUE(built.ok());
    Array a = rig.only();
    ASSERT_EQ(a.type, c.type);
    EXPECT_EQ(a.capacity, built.capacity);
    ArrayIo io(a, rig.views);
    ASSERT_EQ(io.readProblem(), "");

    const uint64_t n = a.capacity;
    auto data = pattern(7, 0, n);
    io.write(0, n, data.data());
    std::vector<uint8_t> back(data.size());
    io.read(0, n, back.data());
    EXPECT_TRUE(back == data) << "read back through the array";

    // Every logical sector on the member (and its mirror) the layout names.
    const unsigned half = a.memberCount / 2;
    uint64_t wrong = 0;
    for (uint64_t L = 0; L < n; ++L) {
        Where w = expected(a, L);
        std::vector<unsigned> places{w.place};
        if (a.type == NEL_RAID_MIRROR) places = {0, 1};
        if (a.type == NEL_RAID_RAID01) places.push_back(w.place + half);
        for (unsigned p : places) {
            const auto& m = a.members[p];
            auto s = rig.disks[size_t(m.disk)]->sector(m.first + w.offset);
            if (std::memcmp(s.data(), data.data() + L * kSectorBytes, kSectorBytes) != 0 && wrong++ < 5)
                ADD_FAILURE() << "logical " << L << " not at member " << p << " sector " << w.offset;
        }
    }
    EXPECT_EQ(wrong, 0u);

    if (a.type == NEL_RAID_RAID5) {
        auto pc = zem::sim::checkParity(a, rig.views);
        EXPECT_TRUE(pc.consistent()) << "first bad row " << pc.firstBadRow;
        EXPECT_EQ(pc.rows, (a.memberSize + 15) / 16);
    }
    if (a.type == NEL_RAID_MIRROR || a.type == NEL_RAID_RAID01) {
        EXPECT_TRUE(zem::sim::checkMirror(a, rig.views).equal());
    }
    if (a.type == NEL_RAID_MIRROR && c.disks == 3) {
        EXPECT_EQ(rig.disks[2]->writes, 0) << "the spare holds nothing";
    }

    // Pieces of a range cover it exactly, in order.
    uint64_t at = 5;
    for (const Piece& p : mapRange(a, 5, n - 10)) {
        EXPECT_EQ(p.logical, at);
        at += p.count;
    }
    EXPECT_EQ(at, n - 5);
}

// Sizes give members that are not a multiple of the 16-sector block, so the
// last row is lower than the others, in most cases.
INSTANTIATE_TEST_SUITE_P(
    EveryType, Layout,
    testing::Values(Case{"span1", NEL_RAID_SPAN, 1, 5}, Case{"span2", NEL_RAID_SPAN, 2, 15},
                    Case{"span3", NEL_RAID_SPAN, 3, 23}, Case{"span4", NEL_RAID_SPAN, 4, 31},
                    Case{"stripe2", NEL_RAID_STRIPE, 2, 5}, Case{"stripe3", NEL_RAID_STRIPE, 3, 5},
                    Case{"stripe4", NEL_RAID_STRIPE, 4, 7}, Case{"mirror2", NEL_RAID_MIRROR, 2, 5},
                    Case{"mirror3", NEL_RAID_MIRROR, 3, 5}, Case{"raid01_2", NEL_RAID_RAID01, 2, 5},
                    Case{"raid01_4", NEL_RAID_RAID01, 4, 7}, Case{"raid5_3_opt0", NEL_RAID_RAID5, 3, 7, 0},
                    Case{"raid5_3_opt1", NEL_RAID_RAID5, 3, 7, 1}, Case{"raid5_3_opt2", NEL_RAID_RAID5, 3, 7, 2},
                    Case{"raid5_3_opt3", NEL_RAID_RAID5, 3, 7, 3}, Case{"raid5_4_opt0", NEL_RAID_RAID5, 4, 5, 0},
                    Case{"raid5_4_opt1", NEL_RAID_RAID5, 4, 5, 1}, Case{"raid5_4_opt2", NEL_RAID_RAID5, 4, 5, 2},
                    Case{"raid5_4_opt3", NEL_RAID_RAID5, 4, 5, 3}),
    caseName);

// A hand-made two-member stripe of 20 sectors per member and 16-sector
// blocks: the last row is 4 sectors high.
TEST(Mapping, LowLastRowOfAStripe)
{
    Array a;
    a.type = NEL_RAID_STRIPE;
    a.memberCount = 2;
    a.blockSectors = 16;
    a.memberSize = 20;
    a.capacity = 40;
    a.members.resize(2);
    for (unsigned p = 0; p < 2; ++p) {
        a.members[p].place = p;
        a.members[p].disk = int(p);
        a.members[p].size = 20;
    }
    auto pieces = mapRange(a, 0, 40);
    const std::vector<std::tuple<uint64_t, unsigned, uint64_t, uint64_t>> want = {
        {0, 0, 0, 16}, {16, 1, 0, 16}, {32, 0, 16, 4}, {36, 1, 16, 4}};
    ASSERT_EQ(pieces.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(pieces[i].logical, std::get<0>(want[i]));
        EXPECT_EQ(pieces[i].place, std::get<1>(want[i]));
        EXPECT_EQ(pieces[i].offset, std::get<2>(want[i]));
        EXPECT_EQ(pieces[i].count, std::get<3>(want[i]));
    }
    EXPECT_THROW(mapRange(a, 39, 2), zem::sim::ArrayError);
    EXPECT_TRUE(mapRange(a, 40, 0).empty());
}

// 128 KiB blocks are stored as a block byte of 0 and read as 256 sectors.
TEST(Mapping, BlockByteZeroIs256Sectors)
{
    Rig rig(3, kDisk);
    rig.buildFirst(request(NEL_RAID_RAID5, 6, 128, 2), 3);
    EXPECT_EQ(NelMetaConstImage(rig.views[0].image).entry(0).blockByte(), 0);
    Array a = rig.only();
    EXPECT_EQ(a.blockSectors, 256u);
    auto pieces = mapRange(a, 0, 600);
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].count, 256u);
    EXPECT_EQ(pieces[1].logical, 256u);
    EXPECT_EQ(pieces[2].row, 1u);
    ArrayIo io(a, rig.views);
    auto data = pattern(3, 0, a.capacity);
    io.write(0, a.capacity, data.data());
    EXPECT_TRUE(zem::sim::checkParity(a, rig.views).consistent());
}

TEST(Mapping, Raid5ParityPlaces)
{
    // Rows 0..3 of four members: left options walk down from the last
    // member, right options up from the first.
    for (uint8_t opt = 0; opt < 4; ++opt)
        for (unsigned row = 0; row < 8; ++row) {
            const bool left = opt == 0 || opt == 2;
            EXPECT_EQ(zem::sim::raid5ParityPlace(4, opt, row), left ? 3 - row % 4 : row % 4) << int(opt) << " " << row;
            for (unsigned d = 0; d < 3; ++d)
                EXPECT_EQ(zem::sim::raid5DataPlace(4, opt, row, d), kRaid5Data4[opt][row % 4][d]);
        }
}

}  // namespace
