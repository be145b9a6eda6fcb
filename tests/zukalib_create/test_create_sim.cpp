// Creation of every array type through the exports against the controller
// simulator: the images it then holds, data written through the new array,
// keeping the first disk's data, the refusals, and a batch that the
// controller refuses.
#include "ApiQueries.h"
#include "NelDriver.h"
#include "NelPhyDevice.h"
#include "NelRaidArray.h"
#include "NelRaidApi.h"
#include "LibSimTest.h"
#include "SimProcess.h"

#include <zem/platform/Registry.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

using zem::simtest::json;
using zem::simtest::SimProcess;

namespace {

using namespace apiq;

// Default hardware: ZSIM1000..1003 of 4, 4, 6 and 8 GiB.
const std::vector<std::string> kSerials = {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"};
constexpr uint64_t kMiB = 2048;

class CreateSim : public LibSimTest {
protected:
    // The first n disks as the exports name them.
    std::vector<NelIndexMagic> disks(size_t n, size_t from = 0)
    {
        std::vector<NelIndexMagic> out;
        for (size_t i = from; i < from + n; ++i) {
            NelIndexMagic d{};
            d.nIndex = slotOf(kSerials[i]);
            d.wMagic = pdMagic(d.nIndex);
            out.push_back(d);
        }
        return out;
    }
    json simArrays() { return must({{"cmd", "arrays"}})["arrays"]; }
    // What a refused creation must leave as it was: every disk's image and
    // its first sectors.
    using DiskState = std::vector<std::string>;
    DiskState diskState()
    {
        DiskState out;
        for (const std::string& s : kSerials) {
            out.push_back(must({{"cmd", "image"}, {"serial", s}}).value("hex", ""));
            out.push_back(must({{"cmd", "hash"}, {"serial", s}, {"first", 0}, {"count", 2048}}).dump());
        }
        return out;
    }
    json simArrayNamed(const std::string& name)
    {
        for (const json& a : simArrays())
            if (a["name"] == name)
                return a;
        return json();
    }

};

int create(uint8_t type, std::vector<NelIndexMagic>& d, uint64_t sizeMiB, int blockKiB, const char* name,
           int keep = 0, unsigned option = 0)
{
    const int n = static_cast<int>(d.size());
    NelIndexMagic* p = d.data();
    const unsigned lo = static_cast<unsigned>(sizeMiB), hi = static_cast<unsigned>(sizeMiB >> 32);
    char* nm = const_cast<char*>(name);
    switch (type) {
    case NEL_RAID_SPAN: return qx_create_span_MIRELII(n, p, lo, hi, nm, keep);
    case NEL_RAID_STRIPE: return qx_create_stripe_MIRELII(n, p, lo, hi, blockKiB, nm, keep);
    case NEL_RAID_MIRROR: return qx_create_mirror_MIRELII(n, p, lo, hi, nm, keep);
    case NEL_RAID_RAID01: return qx_create_raid01_MIRELII(n, p, lo, hi, blockKiB, nm, keep);
    case NEL_RAID_RAID5: return qx_create_raid5_MIRELII(n, p, lo, hi, blockKiB, option, nm, keep, 0);
    default: return -1;
    }
}

struct TypeCase {
    uint8_t type;
    size_t disks;
    uint64_t sizeMiB;   // divisible by every member count
    int blockKiB;
    uint64_t capacityMiB;  // what the array holds
    size_t members;
};

class CreateEveryType : public CreateSim, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(CreateEveryType, ImagesAndDataThroughTheArray)
{
    const TypeCase c = GetParam();
    ASSERT_EQ(qx_init(), 0);
    std::vector<NelIndexMagic> d = disks(c.disks);
    NelArrayCreateInfo plan{};
    ASSERT_EQ(qx_get_array_create_info_by_pds(static_cast<int>(c.disks), d.data(), c.type, 0, &plan), 0);
    EXPECT_EQ(V(plan.dw64MinMiB), 1u);
    ASSERT_GE(V(plan.dw64MaxMiB), c.sizeMiB);

    ASSERT_EQ(create(c.type, d, c.sizeMiB, c.blockKiB, "Fresh"), 0);
    EXPECT_EQ(consistency(), "");

    const json a = simArrayNamed("Fresh");
    ASSERT_TRUE(a.is_object()) << simArrays().dump();
    EXPECT_EQ(a["type"], c.type);
    EXPECT_EQ(a["memberCount"], c.members);
    EXPECT_EQ(a["capacity"], c.capacityMiB * kMiB);
    EXPECT_EQ(a["missing"], 0) << a.dump();
    EXPECT_FALSE(a["migrationPending"].get<bool>());
    if (c.blockKiB) {
        EXPECT_EQ(a["blockSectors"], c.blockKiB * 2);
    }
    ASSERT_TRUE(a["readable"].get<bool>()) << a.dump();

    // The model shows the new array as the simulator built it.
    const int slot = arrayOfType(c.type);
    ASSERT_GE(slot, 0);
    const NelArrayInfo info = arrayInfo(slot);
    EXPECT_EQ(V(info.dw64Capacity), c.capacityMiB * kMiB);
    EXPECT_EQ(info.byMemberCount, c.members);
    if (c.blockKiB) {
        EXPECT_EQ(V(info.dwBlockSizeKiB), static_cast<uint32_t>(c.blockKiB));
    }

    // A pattern written through the array reads back through it, and the
    // redundant types stay consistent.
    const uint64_t n = a["capacity"].get<uint64_t>();
    for (const uint64_t first : {uint64_t{0}, n / 2 - 1000, n - 2048}) {
        must({{"cmd", "write-pattern"}, {"arrayName", "Fresh"}, {"seed", 77}, {"first", first}, {"count", 2048}});
        const json r = must(
            {{"cmd", "read-pattern"}, {"arrayName", "Fresh"}, {"seed", 77}, {"first", first}, {"count", 2048}});
        EXPECT_TRUE(r.value("match", false)) << first << ": " << r.dump();
    }
    if (c.type == NEL_RAID_MIRROR || c.type == NEL_RAID_RAID01) {
        EXPECT_TRUE(must({{"cmd", "check-mirror"}, {"arrayName", "Fresh"}})["equal"].get<bool>());
    }
    if (c.type == NEL_RAID_RAID5) {
        EXPECT_TRUE(must({{"cmd", "check-parity"}, {"arrayName", "Fresh"}}).value("consistent", false));
    }
}

std::string caseName(const ::testing::TestParamInfo<TypeCase>& i)
{
    static const char* const names[] = {"Stripe", "Mirror", "", "", "", "Raid5", "", "", "Span", "Raid01"};
    return std::string(names[i.param.type]) + std::to_string(i.param.disks) + "Disks" +
           (i.param.blockKiB ? std::to_string(i.param.blockKiB) + "KiB" : std::string());
}

INSTANTIATE_TEST_SUITE_P(
    Types, CreateEveryType,
    ::testing::Values(TypeCase{NEL_RAID_SPAN, 1, 120, 0, 120, 1},
                      // Larger than the largest disk's free space: spread over two.
                      TypeCase{NEL_RAID_SPAN, 2, 6000, 0, 6000, 2},
                      TypeCase{NEL_RAID_SPAN, 3, 12000, 0, 12000, 3},
                      TypeCase{NEL_RAID_SPAN, 4, 20000, 0, 20000, 4},
                      TypeCase{NEL_RAID_STRIPE, 2, 120, 64, 120, 2},
                      TypeCase{NEL_RAID_STRIPE, 3, 120, 4, 120, 3},
                      TypeCase{NEL_RAID_STRIPE, 4, 120, 128, 120, 4},
                      TypeCase{NEL_RAID_MIRROR, 2, 120, 0, 120, 2},
                      TypeCase{NEL_RAID_MIRROR, 3, 120, 0, 120, 3},
                      TypeCase{NEL_RAID_RAID01, 2, 120, 32, 120, 4},
                      TypeCase{NEL_RAID_RAID01, 4, 120, 128, 120, 4},
                      TypeCase{NEL_RAID_RAID5, 3, 120, 16, 120, 3},
                      TypeCase{NEL_RAID_RAID5, 4, 120, 128, 120, 4}),
    caseName);

// --- Refusals ---------------------------------------------------------------

struct CountCase {
    uint8_t type;
    int count;
    bool nullList;
    int expected;
    bool nullName = false;
};

class CreateCounts : public CreateSim, public ::testing::WithParamInterface<CountCase> {};

// The count and the null checks come before any disk is looked at.
TEST_P(CreateCounts, RefusedBeforeTheDisks)
{
    const CountCase c = GetParam();
    ASSERT_EQ(qx_init(), 0);
    std::vector<NelIndexMagic> d(8, NelIndexMagic{99, 0, {0, 0}});
    const unsigned lo = 100;
    char x[] = "X";
    char* name = c.nullName ? nullptr : x;
    NelIndexMagic* p = c.nullList ? nullptr : d.data();
    int rc = -1;
    switch (c.type) {
    case NEL_RAID_SPAN: rc = qx_create_span_MIRELII(c.count, p, lo, 0, name, 0); break;
    case NEL_RAID_STRIPE: rc = qx_create_stripe_MIRELII(c.count, p, lo, 0, 64, name, 0); break;
    case NEL_RAID_MIRROR: rc = qx_create_mirror_MIRELII(c.count, p, lo, 0, name, 0); break;
    case NEL_RAID_RAID01: rc = qx_create_raid01_MIRELII(c.count, p, lo, 0, 64, name, 0); break;
    case NEL_RAID_RAID5: rc = qx_create_raid5_MIRELII(c.count, p, lo, 0, 64, 0, name, 0, 0); break;
    }
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(simArrays().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, CreateCounts,
                         ::testing::Values(CountCase{NEL_RAID_SPAN, 0, false, 214}, CountCase{NEL_RAID_SPAN, 5, false, 213},
                                           CountCase{NEL_RAID_SPAN, 2, true, 200},
                                           CountCase{NEL_RAID_STRIPE, 1, false, 214}, CountCase{NEL_RAID_STRIPE, 5, false, 213},
                                           CountCase{NEL_RAID_STRIPE, 2, true, 201},
                                           CountCase{NEL_RAID_MIRROR, 1, false, 214}, CountCase{NEL_RAID_MIRROR, 4, false, 213},
                                           CountCase{NEL_RAID_MIRROR, 2, true, 201},
                                           CountCase{NEL_RAID_RAID01, 1, false, 214}, CountCase{NEL_RAID_RAID01, 3, false, 212},
                                           CountCase{NEL_RAID_RAID01, 6, false, 213}, CountCase{NEL_RAID_RAID01, 2, true, 200},
                                           CountCase{NEL_RAID_RAID5, 2, false, 214}, CountCase{NEL_RAID_RAID5, 5, false, 213},
                                           CountCase{NEL_RAID_RAID5, 3, true, 201},
                                           // A null name gets the code of a null list.
                                           CountCase{NEL_RAID_SPAN, 2, false, 200, true},
                                           CountCase{NEL_RAID_STRIPE, 2, false, 201, true},
                                           CountCase{NEL_RAID_MIRROR, 2, false, 201, true},
                                           CountCase{NEL_RAID_RAID01, 2, false, 200, true},
                                           CountCase{NEL_RAID_RAID5, 3, false, 201, true}));

TEST_F(CreateSim, RefusalsOfTheDisksAndTheRequestLeaveNothingBehind)
{
    ASSERT_EQ(qx_init(), 0);
    std::vector<NelIndexMagic> d = disks(3);
    NelArrayCreateInfo plan{};
    ASSERT_EQ(qx_get_array_create_info_by_pds(3, d.data(), NEL_RAID_STRIPE, 0, &plan), 0);
    // Three disks of 4, 4 and 6 GiB: three times the smallest free space.
    EXPECT_EQ(V(plan.dw64MaxMiB), 3 * (4 * 1024 * kMiB - 32) / kMiB);

    EXPECT_EQ(create(NEL_RAID_STRIPE, d, 100, 12, "X"), 209);
    EXPECT_EQ(create(NEL_RAID_RAID5, d, 100, 24, "X"), 209);
    EXPECT_EQ(create(NEL_RAID_RAID5, d, 0, 64, "X"), 211);
    // The driver knows four RAID 5 layouts; no other option is stored, not
    // even one whose low byte would name one.
    const DiskState before = diskState();
    for (unsigned option : {4u, 255u, 256u, 259u, 0xFFFFFFFFu})
        EXPECT_EQ(create(NEL_RAID_RAID5, d, 100, 64, "X", 0, option), 201) << option;
    EXPECT_EQ(diskState(), before);
    EXPECT_EQ(create(NEL_RAID_STRIPE, d, V(plan.dw64MaxMiB) + 1, 64, "X"), 211);
    EXPECT_EQ(create(NEL_RAID_STRIPE, d, uint64_t{1} << 32, 64, "X"), 211) << "the high word counts";
    std::vector<NelIndexMagic> stale = d;
    stale[1].wMagic = static_cast<uint16_t>(stale[1].wMagic ^ 1);
    EXPECT_EQ(create(NEL_RAID_STRIPE, stale, 100, 64, "X"), 216);
    std::vector<NelIndexMagic> absent = d;
    absent[2].nIndex = 31;
    EXPECT_EQ(create(NEL_RAID_STRIPE, absent, 100, 64, "X"), 204);
    // An index beyond the table names no disk, even where its low byte
    // would name one with that magic.
    for (int beyond : {d[2].nIndex + 256, d[2].nIndex - 256}) {
        absent[2].nIndex = beyond;
        EXPECT_EQ(qx_get_array_create_info_by_pds(3, absent.data(), NEL_RAID_STRIPE, 0, &plan), 204) << beyond;
        EXPECT_EQ(create(NEL_RAID_STRIPE, absent, 100, 64, "X"), 204) << beyond;
    }
    EXPECT_EQ(simArrays().size(), 0u);

    // Keeping the data of a first disk larger than the mirror's other disk.
    std::vector<NelIndexMagic> big = {disks(1, 2)[0], d[0]};
    EXPECT_EQ(qx_get_array_create_info_by_pds(2, big.data(), NEL_RAID_MIRROR, 1, &plan), 208);
    EXPECT_EQ(create(NEL_RAID_MIRROR, big, 6000, 0, "X", 1), 208);

    // A two-disk RAID 0+1 needs disks without virtual devices.
    std::vector<NelIndexMagic> two = disks(2);
    ASSERT_EQ(create(NEL_RAID_MIRROR, two, 100, 0, "Small"), 0);
    two = disks(2);
    EXPECT_EQ(create(NEL_RAID_RAID01, two, 100, 64, "X"), 207);
    EXPECT_EQ(simArrays().size(), 1u);
}

// The system is on the volume of the system drive; the disk that holds it
// may only give its data to a new array as the first disk.
TEST_F(CreateSim, DiskHoldingTheSystemIsRefusedUnlessItsDataIsKept)
{
    must({{"cmd", "set-volume"}, {"name", "E:"}, {"kind", 2}, {"members", {{{"serial", "ZSIM1000"}, {"entry", 255}}}}});
    must({{"cmd", "set-system-drive"}, {"drive", "E"}});
    ASSERT_EQ(qx_init(), 0);
    NelDeviceInfo info;
    ASSERT_EQ(qx_get_device_info(slotOf(kSerials[0]), &info), 0);
    ASSERT_EQ(info.bySystemDisk, 2);
    const DiskState before = diskState();
    std::vector<NelIndexMagic> d = disks(2);
    std::vector<NelIndexMagic> other = {d[1], d[0]};
    NelArrayCreateInfo plan{};
    for (uint8_t type : {NEL_RAID_STRIPE, NEL_RAID_MIRROR, NEL_RAID_SPAN, NEL_RAID_RAID01}) {
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_EQ(qx_get_array_create_info_by_pds(2, d.data(), type, 0, &plan), 218);
        EXPECT_EQ(qx_get_array_create_info_by_pds(2, other.data(), type, 1, &plan), 218) << "not the first disk";
        EXPECT_EQ(create(type, d, 100, 64, "X"), 218);
        EXPECT_EQ(create(type, other, 100, 64, "X"), 218);
    }
    EXPECT_EQ(diskState(), before);
    EXPECT_EQ(simArrays().size(), 0u);

    ASSERT_EQ(qx_get_array_create_info_by_pds(2, d.data(), NEL_RAID_MIRROR, 1, &plan), 0);
    EXPECT_EQ(create(NEL_RAID_MIRROR, d, V(plan.dw64MaxMiB), 0, "Kept", 1), 0);
}

// Keeping the first disk's data needs an array larger than that data. A
// two-disk RAID 0+1 gives each of its halves half of each disk, and a
// single-disk span is the disk itself: no size holds the data, and both
// the plan and the creation say so.
TEST_F(CreateSim, KeepingDataThatNoSizeCanHoldIsRefused)
{
    ASSERT_EQ(qx_init(), 0);
    struct Case {
        uint8_t type;
        size_t disks;
    };
    for (const Case c : {Case{NEL_RAID_RAID01, 2}, Case{NEL_RAID_SPAN, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        std::vector<NelIndexMagic> d = disks(c.disks);
        const int n = static_cast<int>(c.disks);
        NelArrayCreateInfo plan{};
        ASSERT_EQ(qx_get_array_create_info_by_pds(n, d.data(), c.type, 0, &plan), 0);
        const uint64_t largest = V(plan.dw64MaxMiB);
        plan.dw64MinMiB = plan.dw64MaxMiB = 7;
        EXPECT_EQ(qx_get_array_create_info_by_pds(n, d.data(), c.type, 1, &plan), 208);
        EXPECT_EQ(V(plan.dw64MinMiB), 0u);
        EXPECT_EQ(V(plan.dw64MaxMiB), 0u);

        const DiskState before = diskState();
        const uint64_t firstDisk = (4ull * 1024 * kMiB - 32) / kMiB;
        for (uint64_t size : {uint64_t{1}, largest, firstDisk, firstDisk + 1})
            EXPECT_EQ(create(c.type, d, size, 64, "Kept", 1), 208) << size;
        EXPECT_EQ(diskState(), before);
        EXPECT_EQ(simArrays().size(), 0u);
    }
}

// A disk is busy while its flags say so, while a replacement of it runs,
// and while an array on it runs an operation; such a disk takes no part in
// a new array. A rescan builds the model again without the marks.
TEST_F(CreateSim, BusyDisksAreRefused)
{
    must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {kSerials[0], kSerials[1]}}, {"sizeMiB", 64},
          {"name", "M"}});
    ASSERT_EQ(qx_init(), 0);
    NelDeviceManage* dm = NelCurrentManager();
    ASSERT_NE(dm, nullptr);
    struct Case {
        const char* what;
        size_t first;  // the new array's disks: kSerials[first], kSerials[3]
        void (*mark)(NelDeviceManage*, int disk, int mirror);
    };
    const Case cases[] = {
        {"flag bit 1", 2, [](NelDeviceManage* m, int d, int) { m->DiskInSlot(d)->AddFlags(NEL_PD_BUSY); }},
        {"flag bit 8", 2, [](NelDeviceManage* m, int d, int) { m->DiskInSlot(d)->AddFlags(NEL_PD_BUSY_8); }},
        {"flag bit 9", 2, [](NelDeviceManage* m, int d, int) { m->DiskInSlot(d)->AddFlags(NEL_PD_BUSY_9); }},
        {"replacement", 2, [](NelDeviceManage* m, int d, int) { m->DiskInSlot(d)->SetReplacing(true); }},
        {"synchronisation", 0, [](NelDeviceManage* m, int, int r) { m->ArrayInSlot(r)->SetRunningTask(1); }},
        {"migration", 1, [](NelDeviceManage* m, int, int r) { m->ArrayInSlot(r)->SetRunningTask(2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<NelIndexMagic> d = {disks(1, c.first)[0], disks(1, 3)[0]};
        NelArrayCreateInfo plan{};
        ASSERT_EQ(qx_get_array_create_info_by_pds(2, d.data(), NEL_RAID_STRIPE, 0, &plan), 0);
        const DiskState before = diskState();
        c.mark(dm, d[0].nIndex, arrayOfType(NEL_RAID_MIRROR));
        for (int keep : {0, 1})
            EXPECT_EQ(qx_get_array_create_info_by_pds(2, d.data(), NEL_RAID_STRIPE, keep, &plan), 215);
        std::vector<NelIndexMagic> other = {d[1], d[0]};
        EXPECT_EQ(qx_get_array_create_info_by_pds(2, other.data(), NEL_RAID_MIRROR, 0, &plan), 215);
        EXPECT_EQ(create(NEL_RAID_STRIPE, d, 100, 64, "X"), 215);
        EXPECT_EQ(create(NEL_RAID_MIRROR, other, 100, 0, "X"), 215);
        EXPECT_EQ(diskState(), before);
        EXPECT_EQ(simArrays().size(), 1u);

        ASSERT_EQ(qx_update_hardware_info(), 0);
        d = {disks(1, c.first)[0], disks(1, 3)[0]};
        EXPECT_EQ(qx_get_array_create_info_by_pds(2, d.data(), NEL_RAID_STRIPE, 0, &plan), 0);
    }
    // A disk named twice would give two members the same region.
    for (uint8_t type : {NEL_RAID_STRIPE, NEL_RAID_MIRROR, NEL_RAID_SPAN, NEL_RAID_RAID01}) {
        SCOPED_TRACE(static_cast<int>(type));
        std::vector<NelIndexMagic> twice = {disks(1, 2)[0], disks(1, 3)[0], disks(1, 2)[0]};
        const int n = type == NEL_RAID_RAID01 ? 2 : 3;
        if (n == 2)
            twice = {twice[0], twice[2]};
        NelArrayCreateInfo plan{};
        EXPECT_EQ(qx_get_array_create_info_by_pds(n, twice.data(), type, 0, &plan), 215);
        EXPECT_EQ(create(type, twice, 100, 64, "X"), 215);
    }
    EXPECT_EQ(simArrays().size(), 1u);

    // An operation on one array leaves the disks outside it free.
    dm->ArrayInSlot(arrayOfType(NEL_RAID_MIRROR))->SetRunningTask(1);
    std::vector<NelIndexMagic> d = disks(2, 2);
    ASSERT_EQ(create(NEL_RAID_STRIPE, d, 100, 64, "Beside"), 0);
    EXPECT_EQ(consistency(), "");
}

// The same through the operations themselves: a synchronisation step marks
// its array's disks busy until it stops, and a replacement's copy step its
// source and target disks and the arrays on the source, across a rescan,
// until the pair is dissolved.
TEST_F(CreateSim, DisksOfARunningOperationAreRefused)
{
    must({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {kSerials[0], kSerials[1]}}, {"sizeMiB", 64},
          {"keepData", 1}, {"name", "M"}});
    ASSERT_EQ(qx_init(), 0);
    auto plan = [this](std::vector<size_t> which) {
        std::vector<NelIndexMagic> d;
        for (size_t i : which)
            d.push_back(disks(1, i)[0]);
        NelArrayCreateInfo limits{};
        const int n = static_cast<int>(d.size());
        return qx_get_array_create_info_by_pds(n, d.data(), n == 1 ? NEL_RAID_SPAN : NEL_RAID_STRIPE, 0, &limits);
    };
    int m = arrayOfType(NEL_RAID_MIRROR);
    ASSERT_GE(m, 0);
    uint32_t position[2] = {};
    uint16_t progress = 0;
    ASSERT_EQ(qx_sync_mirror_MIRELII(m, arrayMagic(m), position, &progress), 0);
    ASSERT_EQ(V(arrayInfo(m).dwRunningTask), 1u);
    EXPECT_EQ(plan({1, 2}), 215);
    EXPECT_EQ(plan({2, 0}), 215);
    std::vector<NelIndexMagic> d = {disks(1, 2)[0], disks(1, 1)[0]};
    EXPECT_EQ(create(NEL_RAID_STRIPE, d, 100, 64, "X"), 215);
    EXPECT_EQ(plan({2, 3}), 0);
    ASSERT_EQ(qx_sync_mirror_MIRELII(m, arrayMagic(m), nullptr, nullptr), 0);
    EXPECT_EQ(plan({1, 2}), 207) << "stopped: only the mirror's region is left on its disk";

    const int source = slotOf(kSerials[0]), target = slotOf(kSerials[2]);
    ASSERT_EQ(qx_replace_pd_init_MIRELII(source, pdMagic(source), target, pdMagic(target)), 0);
    ASSERT_EQ(qx_replace_pd_MIRELII(source, pdMagic(source), target, pdMagic(target), &progress), 0);
    for (int rescan : {0, 1}) {
        SCOPED_TRACE(rescan);
        if (rescan) {
            ASSERT_EQ(qx_update_hardware_info(), 0);
        }
        EXPECT_EQ(plan({2, 3}), 215) << "the target";
        EXPECT_EQ(plan({3, 0}), 215) << "the source";
        EXPECT_EQ(plan({1, 3}), 215) << "a disk of the source's array";
        EXPECT_EQ(plan({3}), 0);
    }
    ASSERT_EQ(qx_replace_pd_remove_MIRELII(source, pdMagic(source), target, pdMagic(target)), 0);
    EXPECT_EQ(plan({2, 3}), 0);
    EXPECT_EQ(plan({1, 3}), 207);
    EXPECT_EQ(simArrays().size(), 1u);
}

// A batch that the controller refuses (107: the creation sends its own
// batch) changes no disk: the images stay, and no first sector is cleared.
TEST_F(CreateSim, RefusedBatchChangesNoDisk)
{
    ASSERT_EQ(qx_init(), 0);
    for (const std::string& s : {kSerials[0], kSerials[1]})
        must({{"cmd", "write-pattern"}, {"serial", s}, {"seed", 5}, {"first", 0}, {"count", 64}});
    const DiskState before = diskState();
    must({{"cmd", "fault"}, {"type", "fail"}, {"opcode", 0x50}, {"count", 1}});
    std::vector<NelIndexMagic> d = disks(2);
    EXPECT_EQ(create(NEL_RAID_STRIPE, d, 100, 64, "X"), 107);
    EXPECT_EQ(diskState(), before);
    EXPECT_EQ(consistency(), "");
    EXPECT_EQ(simArrays().size(), 0u);
    EXPECT_LT(arrayOfType(NEL_RAID_STRIPE), 0);
    for (const std::string& s : {kSerials[0], kSerials[1]}) {
        const json r = must({{"cmd", "read-pattern"}, {"serial", s}, {"seed", 5}, {"first", 0}, {"count", 64}});
        EXPECT_TRUE(r.value("match", false)) << s << ": " << r.dump();
    }

    // The same request once the controller takes it: sector 0 of each disk
    // and the regions' first sectors are cleared.
    d = disks(2);
    ASSERT_EQ(create(NEL_RAID_STRIPE, d, 100, 64, "X"), 0);
    for (const std::string& s : {kSerials[0], kSerials[1]}) {
        const json r = must({{"cmd", "read-pattern"}, {"serial", s}, {"seed", 5}, {"first", 0}, {"count", 64}});
        EXPECT_EQ(r.value("firstMismatch", -1), 0) << s << ": " << r.dump();
        EXPECT_EQ(r.value("mismatches", 0), 1) << s << ": " << r.dump();
    }
}

// A second array on disks that already carry one takes the space after it
// and leaves the first array's data alone; a third finds no entry slot.
class FirstSectorClearingRefused : public CreateSim, public ::testing::WithParamInterface<int> {
protected:
    std::string sectorZero(const std::string& serial)
    {
        return must({{"cmd", "hash"}, {"serial", serial}, {"first", 0}, {"count", 1}}).value("hash", "");
    }
    bool marked(const std::string& serial)
    {
        NelDeviceInfo info{};
        EXPECT_EQ(qx_get_device_info(slotOf(serial), &info), 0);
        return (V(info.wFlags) & NEL_PD_CLEAR_FIRST_SECTOR) != 0;
    }
    // A commit that changes nothing: the configuration of a free disk cleared.
    int otherCommit()
    {
        std::vector<NelIndexMagic> free = disks(1, 3);
        return qx_clear_PD_Conf(1, free.data());
    }
    void failNextTransfer() { must({{"cmd", "fault"}, {"type", "fail"}, {"opcode", GetParam()}, {"count", 1}}); }
};

// A sector read or write refused while the first sectors are cleared after
// the commit: the call reports the failed transfer, the disk keeps its mark,
// and the next commit clears what is left. Creation and removal alike.
TEST_P(FirstSectorClearingRefused, IsReportedAndTriedAgainAtTheNextCommit)
{
    for (const std::string& s : {kSerials[0], kSerials[1]})
        must({{"cmd", "write-pattern"}, {"serial", s}, {"seed", 9}, {"first", 0}, {"count", 16}});
    const std::string old0 = sectorZero(kSerials[0]);
    ASSERT_EQ(qx_init(), 0);
    std::vector<NelIndexMagic> d = disks(2);
    failNextTransfer();
    EXPECT_EQ(create(NEL_RAID_STRIPE, d, 64, 64, "Fresh"), 900);
    ASSERT_GE(arrayOfType(NEL_RAID_STRIPE), 0) << "the array was committed";
    EXPECT_EQ(sectorZero(kSerials[0]), old0) << "the refused clearing left the old first sector";
    EXPECT_TRUE(marked(kSerials[0]));
    EXPECT_NE(sectorZero(kSerials[1]), sectorZero(kSerials[0]));
    EXPECT_FALSE(marked(kSerials[1]));
    const std::string zero = sectorZero(kSerials[1]);

    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_TRUE(marked(kSerials[0])) << "a rescan keeps the mark";
    EXPECT_EQ(otherCommit(), 0);
    EXPECT_EQ(sectorZero(kSerials[0]), zero);
    EXPECT_FALSE(marked(kSerials[0]));

    // Removal: the freed disks' first sectors.
    for (const std::string& s : {kSerials[0], kSerials[1]})
        must({{"cmd", "write-pattern"}, {"serial", s}, {"seed", 10}, {"first", 0}, {"count", 1}});
    const int slot = arrayOfType(NEL_RAID_STRIPE);
    NelIndexMagic a{slot, arrayMagic(slot), {0, 0}};
    int result = -1;
    failNextTransfer();
    EXPECT_EQ(qx_remove_raid_MIRELII(1, &a, &result), 900);
    EXPECT_EQ(result, 0);
    EXPECT_LT(arrayOfType(NEL_RAID_STRIPE), 0);
    EXPECT_TRUE(marked(kSerials[0]));
    EXPECT_NE(sectorZero(kSerials[0]), zero);
    EXPECT_EQ(otherCommit(), 0);
    EXPECT_EQ(sectorZero(kSerials[0]), zero);
    EXPECT_EQ(sectorZero(kSerials[1]), zero);
    EXPECT_FALSE(marked(kSerials[0]));
    EXPECT_EQ(consistency(), "");
}

INSTANTIATE_TEST_SUITE_P(Opcodes, FirstSectorClearingRefused, ::testing::Values(0x06, 0x07),
                         [](const auto& info) { return info.param == 6 ? "Read" : "Write"; });

// The daemon dies after the first of the two disks' images of the batch was
// written: the batch is all or nothing, so after its restart neither disk
// holds the new array, and the library reads them as they were.
TEST_F(CreateSim, CrashBetweenTheTwoDisksImageWritesLeavesNeither)
{
    ASSERT_EQ(qx_init(), 0);
    std::vector<NelIndexMagic> d = disks(2);
    const DiskState before = diskState();
    must({{"cmd", "fault"}, {"type", "crash"}, {"opcode", 0x11}, {"when", "midway"}});
    EXPECT_EQ(create(NEL_RAID_MIRROR, d, 100, 0, "X"), 107);
    sim.kill();
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_EQ(diskState(), before);
    ASSERT_EQ(qx_update_hardware_info(), 0);
    EXPECT_LT(arrayOfType(NEL_RAID_MIRROR), 0);
    EXPECT_EQ(consistency(), "");
}

struct LimitCase {
    const char* name;
    uint8_t type;
    size_t disks;
};

class PlanAndCreationAgree : public CreateSim, public ::testing::WithParamInterface<LimitCase> {};

// Every size the size-limit export offers can be created, at both ends;
// one MiB above the largest is refused.
TEST_P(PlanAndCreationAgree, AtBothLimits)
{
    const LimitCase c = GetParam();
    ASSERT_EQ(qx_init(), 0);
    std::vector<NelIndexMagic> d = disks(c.disks);
    NelArrayCreateInfo plan{};
    ASSERT_EQ(qx_get_array_create_info_by_pds(static_cast<int>(c.disks), d.data(), c.type, 0, &plan), 0);
    const uint64_t min = V(plan.dw64MinMiB), max = V(plan.dw64MaxMiB);
    EXPECT_EQ(create(c.type, d, max + 1, 64, "X"), 211);
    for (const uint64_t size : {min, max}) {
        d = disks(c.disks);
        ASSERT_EQ(create(c.type, d, size, 64, "X"), 0) << size << " MiB of " << min << " to " << max;
        ASSERT_GE(arrayOfType(c.type), 0);
        // Cleared, not removed: a removed mirror leaves a region behind.
        d = disks(c.disks);
        ASSERT_EQ(qx_clear_PD_Conf(static_cast<int>(c.disks), d.data()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, PlanAndCreationAgree,
                         ::testing::Values(LimitCase{"Span", NEL_RAID_SPAN, 4}, LimitCase{"Stripe", NEL_RAID_STRIPE, 3},
                                           LimitCase{"Mirror", NEL_RAID_MIRROR, 2},
                                           LimitCase{"MirrorWithSpare", NEL_RAID_MIRROR, 3},
                                           LimitCase{"Raid5", NEL_RAID_RAID5, 4},
                                           LimitCase{"Raid01", NEL_RAID_RAID01, 4},
                                           LimitCase{"Raid01OnTwoDisks", NEL_RAID_RAID01, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CreateSim, SecondArrayBesideAnExistingOne)
{
    ASSERT_EQ(qx_init(), 0);
    std::vector<NelIndexMagic> d = disks(2);
    ASSERT_EQ(create(NEL_RAID_MIRROR, d, 100, 0, "First"), 0);
    must({{"cmd", "write-pattern"}, {"arrayName", "First"}, {"seed", 4}, {"first", 0}, {"count", 100 * kMiB}});

    d = disks(2);
    NelArrayCreateInfo plan{};
    ASSERT_EQ(qx_get_array_create_info_by_pds(2, d.data(), NEL_RAID_STRIPE, 0, &plan), 0);
    EXPECT_EQ(V(plan.dw64MaxMiB), 2 * (4 * 1024 * kMiB - 32 - 100 * kMiB) / kMiB);
    ASSERT_EQ(create(NEL_RAID_STRIPE, d, 200, 64, "Second"), 0);
    const json a = simArrayNamed("Second");
    ASSERT_TRUE(a.is_object()) << simArrays().dump();
    for (const json& m : a["members"]) {
        EXPECT_EQ(m["firstSector"], 100 * kMiB) << a.dump();
        EXPECT_EQ(m["slot"], 1) << a.dump();
    }
    const json r =
        must({{"cmd", "read-pattern"}, {"arrayName", "First"}, {"seed", 4}, {"first", 0}, {"count", 100 * kMiB}});
    EXPECT_TRUE(r.value("match", false)) << r.dump();

    d = disks(2);
    EXPECT_EQ(qx_get_array_create_info_by_pds(2, d.data(), NEL_RAID_STRIPE, 0, &plan), 207);
    EXPECT_EQ(create(NEL_RAID_STRIPE, d, 100, 64, "Third"), 207);
}

// --- Keeping the first disk's data -------------------------------------------

TEST_F(CreateSim, MirrorKeepingTheFirstDisksData)
{
    must({{"cmd", "write-pattern"}, {"serial", kSerials[0]}, {"seed", 9}, {"first", 0}, {"count", 4096}});
    ASSERT_EQ(qx_init(), 0);
    std::vector<NelIndexMagic> d = disks(2);
    NelArrayCreateInfo plan{};
    ASSERT_EQ(qx_get_array_create_info_by_pds(2, d.data(), NEL_RAID_MIRROR, 1, &plan), 0);
    EXPECT_EQ(V(plan.dw64MinMiB), V(plan.dw64MaxMiB));
    EXPECT_EQ(create(NEL_RAID_MIRROR, d, V(plan.dw64MaxMiB) - 1, 0, "Kept", 1), 211);
    ASSERT_EQ(create(NEL_RAID_MIRROR, d, V(plan.dw64MaxMiB), 0, "Kept", 1), 0);

    const json a = simArrayNamed("Kept");
    ASSERT_TRUE(a.is_object()) << simArrays().dump();
    EXPECT_TRUE(a["members"][0]["sourceMark"].get<bool>()) << a.dump();
    EXPECT_TRUE(a["members"][1]["outOfDate"].get<bool>()) << a.dump();
    // The first disk's content is the array's, its first sector included.
    const json r = must({{"cmd", "read-pattern"}, {"arrayName", "Kept"}, {"seed", 9}, {"first", 0}, {"count", 4096}});
    EXPECT_TRUE(r.value("match", false)) << r.dump();
    const json pairings = must({{"cmd", "arrays"}})["pairings"];
    EXPECT_EQ(pairings.size(), 1u) << pairings.dump();
}

struct KeepCase {
    uint8_t type;
    size_t disks;
};

class CreateKeepingData : public CreateSim, public ::testing::WithParamInterface<KeepCase> {};

// The striped types keeping the first disk's data are marked for the
// migration, and the disk's last sectors are copied to the end of the last
// member's region.
TEST_P(CreateKeepingData, MarkedForMigrationWithTheLastSectorsCopied)
{
    const KeepCase c = GetParam();
    ASSERT_EQ(qx_init(), 0);
    const uint64_t cap = 4ull * 1024 * kMiB;
    must({{"cmd", "write-pattern"}, {"serial", kSerials[0]}, {"seed", 3}, {"first", cap - 32}, {"count", 32}});
    const json tail = must({{"cmd", "hash"}, {"serial", kSerials[0]}, {"first", cap - 32}, {"count", 32}});

    std::vector<NelIndexMagic> d = disks(c.disks);
    NelArrayCreateInfo plan{};
    ASSERT_EQ(qx_get_array_create_info_by_pds(static_cast<int>(c.disks), d.data(), c.type, 1, &plan), 0);
    EXPECT_EQ(V(plan.dw64MinMiB), (cap - 32) / kMiB + 1);
    EXPECT_EQ(create(c.type, d, V(plan.dw64MinMiB) - 1, 64, "Grown", 1), 211);
    ASSERT_EQ(create(c.type, d, V(plan.dw64MinMiB), 64, "Grown", 1), 0);
    const json a = simArrayNamed("Grown");
    ASSERT_TRUE(a.is_object()) << simArrays().dump();
    EXPECT_TRUE(a["migrationPending"].get<bool>());
    const json& last = a["members"].back();
    const uint64_t end = last["firstSector"].get<uint64_t>() + last["size"].get<uint64_t>();
    EXPECT_EQ(must({{"cmd", "hash"}, {"serial", last["serial"]}, {"first", end - 32}, {"count", 32}})["hash"],
              tail["hash"]);
    EXPECT_EQ(must({{"cmd", "arrays"}})["pairings"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Striped, CreateKeepingData,
                         ::testing::Values(KeepCase{NEL_RAID_STRIPE, 2}, KeepCase{NEL_RAID_RAID5, 3},
                                           KeepCase{NEL_RAID_RAID01, 4}));

TEST_F(CreateSim, SpanKeepingTheFirstDisksDataCopiesItsLastSectorsToTheSecondMember)
{
    ASSERT_EQ(qx_init(), 0);
    const uint64_t cap = 4ull * 1024 * kMiB;
    must({{"cmd", "write-pattern"}, {"serial", kSerials[0]}, {"seed", 3}, {"first", cap - 32}, {"count", 32}});
    const json tail = must({{"cmd", "hash"}, {"serial", kSerials[0]}, {"first", cap - 32}, {"count", 32}});
    std::vector<NelIndexMagic> d = disks(2);
    NelArrayCreateInfo plan{};
    ASSERT_EQ(qx_get_array_create_info_by_pds(2, d.data(), NEL_RAID_SPAN, 1, &plan), 0);
    ASSERT_EQ(create(NEL_RAID_SPAN, d, V(plan.dw64MinMiB) + 10, 0, "Joined", 1), 0);
    const json a = simArrayNamed("Joined");
    ASSERT_TRUE(a.is_object()) << simArrays().dump();
    EXPECT_FALSE(a["migrationPending"].get<bool>());
    ASSERT_EQ(a["members"].size(), 2u);
    const json& second = a["members"][1];
    EXPECT_EQ(must({{"cmd", "hash"}, {"serial", second["serial"]}, {"first", second["firstSector"]}, {"count", 32}})["hash"],
              tail["hash"]);
}

// A span keeps the first disk's data in place as its first member, even when
// another disk offers a larger region.
TEST_F(CreateSim, SpanKeepingDataStartsWithTheFirstDisk)
{
    ASSERT_EQ(qx_init(), 0);
    must({{"cmd", "write-pattern"}, {"serial", kSerials[0]}, {"seed", 3}, {"first", 0}, {"count", 64}});
    must({{"cmd", "write-pattern"}, {"serial", kSerials[3]}, {"seed", 4}, {"first", 0}, {"count", 64}});
    std::vector<NelIndexMagic> d = {disks(1, 0)[0], disks(1, 3)[0]};
    NelArrayCreateInfo plan{};
    ASSERT_EQ(qx_get_array_create_info_by_pds(2, d.data(), NEL_RAID_SPAN, 1, &plan), 0);
    ASSERT_EQ(create(NEL_RAID_SPAN, d, V(plan.dw64MinMiB), 0, "J", 1), 0);
    const json a = simArrayNamed("J");
    ASSERT_TRUE(a.is_object()) << simArrays().dump();
    ASSERT_EQ(a["members"].size(), 2u) << a.dump();
    EXPECT_EQ(a["members"][0]["serial"], kSerials[0]) << a.dump();
    EXPECT_EQ(a["members"][0]["firstSector"], 0) << a.dump();
    const json r = must({{"cmd", "read-pattern"}, {"arrayName", "J"}, {"seed", 3}, {"first", 0}, {"count", 64}});
    EXPECT_TRUE(r.value("match", false)) << r.dump();
    std::printf("span over %s (first) and %s: the first disk's pattern reads back through the array\n",
                kSerials[0].c_str(), kSerials[3].c_str());
}

}  // namespace
