// SMART through opcode 0x53: the sectors and the status the tool set.
#include "SimProcess.h"
#include "SimTestUtil.h"
#include "zem/platform/DeviceIo.h"

#include <gtest/gtest.h>

using namespace simtest_util;
using zem::simtest::json;

namespace {

// The tests steer the simulated controller with JSON commands and then look at the effect through
// SMART packets sent to the open device. The helpers build on each other: smart() sends one
// packet, sector() and status() use it to fetch 512 bytes or a single byte, and entry() finds an
// attribute inside a sector. SMART state belongs to a disk and outlives a restart of the
// simulator, while the device handle is opened again after one. The order of commands within a
// test matters, since later checks build on the state set earlier.
class SimSmart : public SimFixture {
protected:
    // Sends a SMART command; the data after a success.
    bool smart(uint16_t disk, uint8_t feature, uint16_t len, std::vector<uint8_t>* data = nullptr)
    {
        // The packet is sized for len data bytes up front because the answer comes back in the
        // same buffer, from kSmartDataAt on.
        auto p = packet(proto::kOpSmart, proto::lenSmart(len));
        payload(p)[proto::kSmartPacketId] = 3;
        proto::putU16(payload(p) + proto::kSmartDiskId, disk);
        payload(p)[proto::kSmartFeature] = feature;
        proto::putU16(payload(p) + proto::kSmartDataLength, len);
        if (!send(*dev, p)) return false;
        // Copied only after a success, so a refused command leaves the caller's vector as it was.
        if (data) data->assign(payload(p) + proto::kSmartDataAt, payload(p) + proto::kSmartDataAt + len);
        return true;
    }
    // After a failed read the test goes on with 512 zero bytes, so entry() still points into valid
    // memory.
    std::vector<uint8_t> sector(uint16_t disk, uint8_t feature)
    {
        std::vector<uint8_t> d;
        EXPECT_TRUE(smart(disk, feature, 512, &d)) << lastLog().dump();
        d.resize(512);
        return d;
    }
    // Entries are 12 bytes long and follow a 2-byte head: entry 2 starts at byte 26, entry 8 at
    // byte 98.
    static const uint8_t* entry(const std::vector<uint8_t>& s, size_t i) { return s.data() + 2 + 12 * i; }
    // A failed command gives 0xEE, which differs from the values 0 and 0xF4 the tests expect.
    uint8_t status(uint16_t disk)
    {
        std::vector<uint8_t> d;
        EXPECT_TRUE(smart(disk, 0xDA, 1, &d)) << lastLog().dump();
        return d.empty() ? 0xEE : d[0];
    }
};

}  // namespace

TEST_F(SimSmart, SectorsHoldTheValuesAsSet)
{
    cmd({{"cmd", "set-smart"}, {"serial", "ZSIM1001"},
         {"attributes", {{{"id", 5}, {"current", 10}, {"worst", 9}, {"raw", 0x0A0B0C0D0E0F}, {"threshold", 36}},
                         {{"id", 200}, {"current", 80}, {"threshold", 70}}}}});
    auto data = sector(2, 0xD0);
    auto thresholds = sector(2, 0xD1);
    for (auto* s : {&data, &thresholds}) {
        // The sum wraps at 8 bits, and the sector's bytes must add up to a multiple of 256.
        uint8_t sum = 0;
        for (uint8_t b : *s) sum = uint8_t(sum + b);
        EXPECT_EQ(sum, 0) << "the sector's checksum";
    }
    // The default table lists 1, 3, 5, ...: attribute 5 is the third entry;
    // a new id comes after the eight defaults.
    const uint8_t* e5 = entry(data, 2);
    EXPECT_EQ(e5[0], 5);
    EXPECT_EQ(e5[3], 10);
    EXPECT_EQ(e5[4], 9);
    // The raw value takes six bytes, lowest first, so 0x0A0B0C0D0E0F starts with 0x0F.
    EXPECT_EQ(std::vector<uint8_t>(e5 + 5, e5 + 11), (std::vector<uint8_t>{0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A}));
    EXPECT_EQ(entry(thresholds, 2)[0], 5);
    // The threshold sector has the same entry spacing and order, but the value sits right after
    // the id.
    EXPECT_EQ(entry(thresholds, 2)[1], 36);
    EXPECT_EQ(entry(data, 8)[0], 200);
    EXPECT_EQ(entry(data, 8)[3], 80);
    EXPECT_EQ(entry(thresholds, 8)[1], 70);
    // Eight defaults and the new id fill entries 0 to 8; an id of 0 marks the first unused entry.
    EXPECT_EQ(entry(data, 9)[0], 0);
    // Another disk keeps healthy values.
    auto other = sector(1, 0xD0);
    EXPECT_EQ(entry(other, 2)[0], 5);
    EXPECT_EQ(entry(other, 2)[3], 100);

    EXPECT_EQ(status(2), 0);
    cmd({{"cmd", "set-smart"}, {"serial", "ZSIM1001"}, {"status", 0xF4}});
    EXPECT_EQ(status(2), 0xF4);
    EXPECT_EQ(status(1), 0);

    // Kept across a restart.
    ASSERT_TRUE(sim.restart());
    dev = zem::plat::openDevice(sim.controllerSocket());
    EXPECT_EQ(status(2), 0xF4);
    EXPECT_EQ(entry(sector(2, 0xD0), 2)[3], 10);

    // A table replaced whole, and one reset to the defaults.
    cmd({{"cmd", "set-smart"}, {"serial", "ZSIM1001"}, {"replace", true},
         {"attributes", {{{"id", 9}, {"current", 50}, {"threshold", 0}}}}});
    data = sector(2, 0xD0);
    // With "replace" the one attribute given is the whole table, so the next entry is already
    // unused.
    EXPECT_EQ(entry(data, 0)[0], 9);
    EXPECT_EQ(entry(data, 1)[0], 0);
    cmd({{"cmd", "set-smart"}, {"serial", "ZSIM1001"}, {"reset", true}});
    EXPECT_EQ(entry(sector(2, 0xD0), 2)[3], 100);
    // The reset takes back the status as well as the attributes.
    EXPECT_EQ(status(2), 0);
}

TEST_F(SimSmart, EnablingAndWhatIsRefused)
{
    // 0xD9 turns SMART off for the disk; both the data and the status are then refused until 0xD8
    // turns it on.
    ASSERT_TRUE(smart(1, 0xD9, 0));
    EXPECT_FALSE(smart(1, 0xD0, 512));
    EXPECT_FALSE(smart(1, 0xDA, 1));
    ASSERT_TRUE(sim.restart());
    dev = zem::plat::openDevice(sim.controllerSocket());
    EXPECT_FALSE(smart(1, 0xD0, 512)) << "disabled stays disabled";
    ASSERT_TRUE(smart(1, 0xD8, 0));
    EXPECT_TRUE(smart(1, 0xD0, 512));
    // A log read may span several sectors, here two; the 100-byte case below shows that a partial
    // sector is refused.
    EXPECT_TRUE(smart(1, 0xD5, 1024));
    EXPECT_TRUE(smart(1, 0xD2, 0));

    struct Case {
        const char* name;
        uint16_t disk;
        uint8_t feature;
        uint16_t len;
    };
    // SMART is on again for disk 1 here, so these cases are refused for the reason named and not
    // because it is disabled.
    const Case cases[] = {
        {"read data of one byte", 1, 0xD0, 1},    {"status of a sector", 1, 0xDA, 512},
        {"enable with data", 1, 0xD8, 512},       {"log of part of a sector", 1, 0xD5, 100},
        {"unknown feature", 1, 0xC0, 0},          {"unknown disk", 9, 0xD0, 512},
        {"failed disk", 2, 0xD0, 512},
    };
    cmd({{"cmd", "fail"}, {"serial", "ZSIM1001"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(smart(c.disk, c.feature, c.len));
        // The log entry shows that the simulator itself turned the command down, not that the
        // exchange broke.
        EXPECT_EQ(lastLog().value("result", ""), "refused");
    }

    // The ids are distinct and not 0, which leaves the length of the list as the reason for the
    // refusal.
    json many = json::array();
    for (int id = 1; id <= 31; ++id) many.push_back({{"id", id}});
    const json bad[] = {
        {{"cmd", "set-smart"}, {"serial", "ZSIM1000"}, {"attributes", {{{"id", 0}}}}},
        {{"cmd", "set-smart"}, {"serial", "ZSIM1000"}, {"attributes", {{{"id", 5}, {"current", 256}}}}},
        {{"cmd", "set-smart"}, {"serial", "ZSIM1000"}, {"attributes", {{{"current", 5}}}}},
        {{"cmd", "set-smart"}, {"serial", "ZSIM1000"}, {"replace", true}, {"attributes", many}},
        {{"cmd", "set-smart"}, {"serial", "ZSIM1000"}, {"status", 300}},
    };
    for (const json& b : bad) {
        SCOPED_TRACE(b.dump());
        EXPECT_FALSE(sim.ok(b));
    }
    // The disk still has its eight defaults: a refused replacement has not been applied even in
    // part.
    EXPECT_EQ(sim.status()["state"]["disks"][0]["smart"]["attributes"].size(), 8u);
}
