// Keeping the first disk's data at the sizes the size-limit export offers:
// at the smallest size the array ends exactly where the disk's data ends,
// so the copy of the disk's last sectors parked at the end of the last
// member shares its rows with data the migration moves. For every type and
// block size, at the smallest size, one MiB above it and the largest, the
// migrated array must hold the disk's whole original content.
#include "SyncSimTest.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

using namespace synctest;

enum class Size { Min, MinPlusOne, Max };

struct LimitsCase {
    uint8_t type;
    int disks;
    unsigned blockKiB;
    Size size;
    uint64_t diskSectors;
};

std::string typeName(uint8_t type)
{
    return type == NEL_RAID_STRIPE ? "stripe" : type == NEL_RAID_RAID5 ? "raid5" : "raid01";
}

class MigrationAtLimits : public SyncSimTest, public ::testing::WithParamInterface<LimitsCase> {};

TEST_P(MigrationAtLimits, ArrayEqualsTheOriginalDisk)
{
    const LimitsCase c = GetParam();
    for (const char* s : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"})
        must({{"cmd", "pull"}, {"serial", s}});
    for (int i = 0; i < c.disks; ++i)
        must({{"cmd", "add-disk"}, {"serial", serial(i)}, {"sectors", c.diskSectors}, {"channel", i / 2},
              {"port", i % 2}});
    must({{"cmd", "write-pattern"}, {"serial", serial(0)}, {"seed", 77}});
    const std::string original = hash({{"serial", serial(0)}});
    ASSERT_EQ(qx_init(), 0);

    std::vector<NelIndexMagic> d;
    for (int i = 0; i < c.disks; ++i) {
        const int s = slotOf(serial(i));
        d.push_back({s, pdMagic(s), {0, 0}});
    }
    NelArrayCreateInfo plan{};
    ASSERT_EQ(qx_get_array_create_info_by_pds(c.disks, d.data(), c.type, 1, &plan), 0);
    const uint64_t min = V(plan.dw64MinMiB), max = V(plan.dw64MaxMiB);
    const uint64_t size = c.size == Size::Min ? min : c.size == Size::Max ? max : min + 1;
    ASSERT_LE(size, max);
    char name[] = "Kept";
    const unsigned mib = static_cast<unsigned>(size);
    int rc = -1;
    if (c.type == NEL_RAID_STRIPE)
        rc = qx_create_stripe_MIRELII(c.disks, d.data(), mib, 0, c.blockKiB, name, 1);
    else if (c.type == NEL_RAID_RAID5)
        rc = qx_create_raid5_MIRELII(c.disks, d.data(), mib, 0, c.blockKiB, 0, name, 1, 0);
    else
        rc = qx_create_raid01_MIRELII(c.disks, d.data(), mib, 0, c.blockKiB, name, 1);
    ASSERT_EQ(rc, 0);
    target(c.type);

    const StepResult r = run(migrationStep(), 100000);
    ASSERT_EQ(r.rc, 503);
    EXPECT_EQ(hash({{"arrayName", "Kept"}, {"first", 0}, {"count", c.diskSectors}}), original)
        << size << " MiB of " << min << " to " << max;
    EXPECT_EQ(consistency(), "");
}

std::vector<LimitsCase> limitCases()
{
    std::vector<LimitsCase> out;
    const std::tuple<uint8_t, int> types[] = {{NEL_RAID_STRIPE, 2}, {NEL_RAID_RAID5, 3}, {NEL_RAID_RAID01, 4}};
    // A disk of whole MiB, whose smallest array ends with its data, and one
    // whose data ends inside a MiB.
    for (const uint64_t sectors : {uint64_t{8192}, uint64_t{8192 + 1000}})
        for (const auto& [type, disks] : types)
            for (const unsigned kib : {4u, 8u, 16u, 32u, 64u, 128u})
                for (const Size s : {Size::Min, Size::MinPlusOne, Size::Max})
                    out.push_back({type, disks, kib, s, sectors});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Sweep, MigrationAtLimits, ::testing::ValuesIn(limitCases()), [](const auto& info) {
    const LimitsCase& c = info.param;
    const char* size = c.size == Size::Min ? "Min" : c.size == Size::Max ? "Max" : "MinPlus1MiB";
    return typeName(c.type) + "_" + std::to_string(c.blockKiB) + "KiB_" + size + "_" + std::to_string(c.diskSectors);
});

}  // namespace
