// The tool's metadata fixtures: ready-made arrays of every type, images of
// the older versions and corrupt images, as the driver then hands them out.
#include "NelMetaImage.h"
#include "SimProcess.h"
#include "SimTestUtil.h"

#include <gtest/gtest.h>

using namespace simtest_util;
using zem::simtest::json;

namespace {

// Counted in sectors of 512 bytes: 2048 make one MiB, so a 4 GiB disk has 8388608.
const uint64_t kGiB = 2048ull * 1024;
// Indexed by driver id minus one, as are the serials below. Both must match the disks the base
// fixture starts with, since verdict() judges regions against these sizes.
const uint64_t kCapacity[4] = {4 * kGiB, 4 * kGiB, 6 * kGiB, 8 * kGiB};  // driver ids 1..4
const char* const kSerial[4] = {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"};

class SimFixtures : public SimFixture {
protected:
    // Fetches the image with a driver packet instead of asking the tool, so the tests see what a
    // reader of the driver sees. A method that returns a value cannot use the fatal assertions,
    // hence EXPECT_TRUE.
    std::vector<uint8_t> image(uint16_t disk)
    {
        auto p = readMetadata(disk);
        EXPECT_TRUE(send(*dev, p)) << lastLog().dump();
        return imageOf(p);
    }
    // Takes driver ids 1 to 4 only; others would index outside kCapacity.
    NelMetaVerdict verdict(uint16_t disk)
    {
        auto img = image(disk);
        return NelMetaInspect(NelMetaConstBytes(img.data(), img.size()), kCapacity[disk - 1]);
    }
    // Arrays add up on a disk until its two slots are full, so cases that expect their array in
    // the first slot start from here.
    void clearAll()
    {
        for (auto s : kSerial) cmd({{"cmd", "clear-image"}, {"serial", s}});
    }
    // Picks the first n serials, n at most 4. The members are thus driver ids 1 to n, which lets
    // tests tell members from bystanders by comparing ids.
    json disks(int n)
    {
        json d = json::array();
        for (int i = 0; i < n; ++i) d.push_back(kSerial[i]);
        return d;
    }
    // What a cleared disk reads as, for comparing whole images.
    const std::vector<uint8_t> zero = std::vector<uint8_t>(proto::kMetadataImageSize, 0);
};

}  // namespace

TEST_F(SimFixtures, ArraysOfEveryTypeAsTheDriverHandsThemOut)
{
    // A blockKiB of 0 means that the request leaves the block size out. Two names may lead to one
    // type: stripe and raid0 both give NEL_RAID_STRIPE.
    struct Case {
        const char* type;
        uint8_t raidType;
        int disks;
        unsigned blockKiB;
    };
    const Case cases[] = {
        {"span", NEL_RAID_SPAN, 1, 0},     {"span", NEL_RAID_SPAN, 4, 0},     {"stripe", NEL_RAID_STRIPE, 2, 128},
        {"raid0", NEL_RAID_STRIPE, 4, 4},  {"mirror", NEL_RAID_MIRROR, 2, 0}, {"raid1", NEL_RAID_MIRROR, 3, 0},
        {"raid5", NEL_RAID_RAID5, 3, 64},  {"raid5", NEL_RAID_RAID5, 4, 16},  {"raid01", NEL_RAID_RAID01, 2, 64},
        {"raid10", NEL_RAID_RAID01, 4, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " of " + std::to_string(c.disks));
        clearAll();
        // A span of a given size would take only the largest disk: as large as they allow.
        json req = {{"cmd", "write-array"}, {"type", c.type}, {"disks", disks(c.disks)},
                    {"sizeMiB", c.raidType == NEL_RAID_SPAN ? 0 : 64}, {"name", "FIX"}};
        if (c.blockKiB) req["blockKiB"] = c.blockKiB;
        json r = sim.control(req);
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
        // A RAID 01 on two disks still has four members, two for each disk. On four disks, and for
        // the other types, members and disks are equal in number.
        const size_t members = c.raidType == NEL_RAID_RAID01 && c.disks == 2 ? 4 : size_t(c.disks);
        EXPECT_EQ(r["members"].size(), members);
        for (int d = 1; d <= 4; ++d) {
            SCOPED_TRACE("disk " + std::to_string(d));
            NelMetaVerdict v = verdict(uint16_t(d));
            EXPECT_TRUE(v.ok()) << NelMetaErrorText(v.finding.error);
            // All four disks are read, not just the members. With two disks in the array, 3 and 4
            // must still pass inspection but hold no current configuration.
            EXPECT_EQ(v.state.current(), d <= c.disks);
            if (d > c.disks) continue;
            // Kept in a local because the views below are built on its pointer and read from it.
            auto img = image(uint16_t(d));
            NelMetaConstImage mi(NelMetaConstBytes(img.data(), img.size()));
            NelMetaConstEntry e = mi.entry(0);
            EXPECT_EQ(e.raidType(), c.raidType);
            EXPECT_EQ(e.memberCount(), members);
            EXPECT_EQ(e.arrayName(), "FIX");
            EXPECT_TRUE(NelMetaVerify(NelMetaConstBytes(img.data(), img.size())).allGood());
        }
    }
    // A disk takes a second array beside the first.
    clearAll();
    cmd({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", disks(2)}, {"sizeMiB", 100}});
    cmd({{"cmd", "write-array"}, {"type", "raid5"}, {"disks", disks(3)}, {"sizeMiB", 100}});
    for (uint16_t d : {1, 2}) {
        auto img = image(d);
        // Mask 3 has bits 0 and 1 set: the mirror and the RAID 5 each occupy one slot.
        EXPECT_EQ(NelMetaConstImage(NelMetaConstBytes(img.data(), img.size())).entryMask(), 3u);
        EXPECT_TRUE(verdict(d).ok());
    }
}

TEST_F(SimFixtures, RefusedArraysChangeNoDisk)
{
    clearAll();
    // Each request breaks one rule: disk count for the type, block size, size beyond the disk
    // (100000 MiB on 4 GiB), a disk named twice, an unknown serial, an unknown type and an unknown
    // key.
    const json bad[] = {
        {{"cmd", "write-array"}, {"type", "raid01"}, {"disks", disks(3)}},
        {{"cmd", "write-array"}, {"type", "raid5"}, {"disks", disks(2)}},
        {{"cmd", "write-array"}, {"type", "stripe"}, {"disks", disks(2)}, {"blockKiB", 3}},
        {{"cmd", "write-array"}, {"type", "mirror"}, {"disks", disks(2)}, {"sizeMiB", 100000}},
        {{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "ZSIM1000"}}},
        {{"cmd", "write-array"}, {"type", "mirror"}, {"disks", {"ZSIM1000", "NOPE"}}},
        {{"cmd", "write-array"}, {"type", "raid6"}, {"disks", disks(3)}},
        {{"cmd", "write-array"}, {"type", "mirror"}, {"disks", disks(2)}, {"colour", "red"}},
    };
    for (const json& b : bad) {
        SCOPED_TRACE(b.dump());
        EXPECT_FALSE(sim.ok(b));
        // Checks every disk after each refusal, so a request that wrote its valid members before
        // meeting the bad one would show.
        for (uint16_t d = 1; d <= 4; ++d) EXPECT_EQ(image(d), zero);
    }
    // A disk whose two slots are taken takes no third array.
    cmd({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", disks(2)}, {"sizeMiB", 10}});
    cmd({{"cmd", "write-array"}, {"type", "mirror"}, {"disks", disks(2)}, {"sizeMiB", 10}});
    // Disk 3 has free slots, unlike disks 1 and 2. Its unchanged image shows that a refusal caused
    // by some members leaves the others alone as well.
    auto before = image(3);
    EXPECT_FALSE(sim.ok({{"cmd", "write-array"}, {"type", "raid5"}, {"disks", disks(3)}, {"sizeMiB", 10}}));
    EXPECT_EQ(image(3), before);
}

TEST_F(SimFixtures, OldVersionImagesAreConvertedByTheReader)
{
    for (int version : {1, 2}) {
        SCOPED_TRACE("version " + std::to_string(version));
        json r = sim.control({{"cmd", "write-old-image"}, {"version", version}, {"type", "mirror"}, {"disks", disks(2)},
                              {"regionMiB", 512}});
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
        for (uint16_t d : {1, 2}) {
            auto img = image(d);
            NelMetaBytes bytes(img.data(), img.size());
            // Read before NelMetaPrepare, which gets a writable view of the bytes and converts
            // them. In the second round it also shows that the new image replaced the first, as
            // nothing is cleared in between.
            EXPECT_EQ(NelMetaConstImage(bytes).signatureVersion(), version);
            NelMetaReadState st = NelMetaPrepare(bytes);
            EXPECT_TRUE(st.converted);
            EXPECT_EQ(NelMetaCheck(bytes, kCapacity[d - 1]), NelMetaError::Ok);
            NelMetaConstEntry e = NelMetaConstImage(bytes).entry(0);
            EXPECT_EQ(e.raidType(), NEL_RAID_MIRROR);
            EXPECT_EQ(e.memberCount(), 2);
            // Positions start at 0, driver ids at 1.
            EXPECT_EQ(e.position(), d - 1);
            // The region was asked for in MiB and comes back in sectors: 512 * 2048 = 1048576.
            EXPECT_EQ(e.size(), 512u * 2048);
        }
    }
    // One disk of an old RAID 5, every field given.
    json r = sim.control({{"cmd", "write-old-image"}, {"serial", "ZSIM1002"}, {"type", "raid5"}, {"members", 3},
                          {"position", 2}, {"blockExponent", 4}, {"layout", 2}, {"memberIds", {11, 12, 13}}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(r["disks"][0]["verdict"]["converted"].get<bool>());
    auto img = image(3);
    NelMetaBytes bytes(img.data(), img.size());
    NelMetaPrepare(bytes);
    NelMetaConstEntry e = NelMetaConstImage(bytes).entry(0);
    EXPECT_EQ(e.position(), 2);
    // Block exponent 4 reads back as 128 sectors, or 64 KiB.
    EXPECT_EQ(e.blockSectors(), 128u);
    EXPECT_EQ(e.layoutOption(), 2);
    // Index 2 is the third of the ids given, this disk's own position.
    EXPECT_EQ(e.memberId(2), 13u);
}

TEST_F(SimFixtures, CorruptImagesShowTheirFault)
{
    cmd({{"cmd", "write-array"}, {"type", "raid5"}, {"disks", disks(3)}, {"sizeMiB", 64}});
    // Keeps the sound image as text, so that each case can put it back.
    const std::string good = sim.control({{"cmd", "image"}, {"serial", "ZSIM1000"}})["hex"];
    struct Case {
        const char* kind;
        NelMetaError error;
    };
    const Case cases[] = {
        {"count", NelMetaError::CountMismatch},
        {"too-many", NelMetaError::TooManyEntries},
        {"mask", NelMetaError::MaskOutOfRange},
        {"slot", NelMetaError::EntrySlot},
        {"region-empty", NelMetaError::RegionEmpty},
        {"region-end", NelMetaError::RegionEnd},
        {"region-beyond-disk", NelMetaError::RegionBeyondDisk},
        {"member-count", NelMetaError::MemberCount},
        {"member-position", NelMetaError::MemberPosition},
        {"block-size", NelMetaError::BlockSize},
        {"member-size", NelMetaError::MemberSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Starts each case from the sound image. Otherwise the damage would pile up and an earlier
        // fault could hide the one under test.
        cmd({{"cmd", "write-image"}, {"serial", "ZSIM1000"}, {"hex", good}});
        json r = sim.control({{"cmd", "write-image"}, {"serial", "ZSIM1000"}, {"corrupt", c.kind}});
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
        // The fault is checked twice: in the tool's own reply, and by inspecting the image as the
        // driver returns it.
        EXPECT_EQ(r["verdict"]["error"], NelMetaErrorText(c.error));
        EXPECT_EQ(verdict(1).finding.error, c.error);
        // Sealed again: only the fault itself is wrong.
        auto img = image(1);
        EXPECT_TRUE(NelMetaVerify(NelMetaConstBytes(img.data(), img.size())).allGood());
    }
    // Checksum faults leave a readable configuration with a wrong checksum.
    cmd({{"cmd", "write-image"}, {"serial", "ZSIM1000"}, {"hex", good}, {"corrupt", "header-checksum"}});
    auto img = image(1);
    EXPECT_FALSE(NelMetaVerify(NelMetaConstBytes(img.data(), img.size())).headerChecksum);
    // Inspection does not judge checksums, so a caller that cares about them has to run
    // NelMetaVerify as well.
    EXPECT_TRUE(verdict(1).ok());
    // Without the signature the disk carries no metadata.
    cmd({{"cmd", "write-image"}, {"serial", "ZSIM1000"}, {"hex", good}, {"corrupt", "signature"}});
    EXPECT_FALSE(verdict(1).state.hasMetadata);

    // Raw bytes: a short text is padded with zeros, patches land where told.
    cmd({{"cmd", "write-image"}, {"serial", "ZSIM1001"}, {"hex", "0102"},
         {"patch", {{{"offset", 0xA00}, {"hex", "55aa03"}}}}});
    img = image(2);
    EXPECT_EQ(img[0], 1);
    EXPECT_EQ(img[1], 2);
    EXPECT_EQ(img[2], 0);
    // The patch bytes 55 aa read as 0xAA55 because the low byte comes first.
    EXPECT_EQ(proto::getU16(&img[0xA00]), 0xAA55);
    EXPECT_EQ(img[0xA02], 3);
    // The sizes sit just past the limit: 6146 digits are 3073 bytes, and two bytes at offset 3071
    // also end at 3073, one more than 3072.
    const json refused[] = {
        {{"cmd", "write-image"}, {"serial", "ZSIM1001"}, {"hex", std::string(6146, '0')}},
        {{"cmd", "write-image"}, {"serial", "ZSIM1001"}, {"hex", "zz"}},
        {{"cmd", "write-image"}, {"serial", "ZSIM1001"}, {"patch", {{{"offset", 3071}, {"hex", "0102"}}}}},
        {{"cmd", "write-image"}, {"serial", "ZSIM1001"}, {"corrupt", "everything"}},
        {{"cmd", "write-image"}, {"serial", "ZSIM1003"}, {"corrupt", "slot"}},  // no entry to damage
    };
    for (const json& b : refused) {
        SCOPED_TRACE(b.dump());
        EXPECT_FALSE(sim.ok(b));
    }
    // Four of the refusals aimed at this disk, so its image must still equal the one read before
    // them.
    EXPECT_EQ(image(2), img);
}
