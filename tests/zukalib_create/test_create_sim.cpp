// Creation of every array type through the exports against the controller
// simulator: the images it then holds, data written through the new array,
// keeping the first disk's data, the refusals, and a batch that the
// controller refuses.
#include "ApiQueries.h"
#include "NelDriver.h"
#include "NelRaidApi.h"
#include "SimProcess.h"

#include <zem/platform/Registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zem::simtest::json;
using zem::simtest::SimProcess;

namespace {

using namespace apiq;

// Default hardware: ZSIM1000..1003 of 4, 4, 6 and 8 GiB.
const std::vector<std::string> kSerials = {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"};
constexpr uint64_t kMiB = 2048;

class CreateSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        NelDriverSetPlatform(nullptr);
        NelDriverSetFailureDelay(0);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        zem::plat::setRegistryDir(sim.baseDir() + "/registry");
    }
    void TearDown() override
    {
        qx_exit();
        zem::plat::setRegistryDir("");
        NelDriverSetFailureDelay(kNelDriverFailureDelayMs);
    }
    json must(const json& request)
    {
        json reply = sim.control(request);
        EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
        return reply;
    }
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
    json simArrayNamed(const std::string& name)
    {
        for (const json& a : simArrays())
            if (a["name"] == name)
                return a;
        return json();
    }

    SimProcess sim;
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

}  // namespace
