/*
 * Checks how BuildPdLayoutInfo turns a disk record into a map of used and free sectors, and when
 * IsDiskAvailable accepts such a map. A layout test fills a fake query backend through Disk(), may
 * change single records or result codes in it, builds the layout and compares extents, labels and
 * counts. Free() gives the exact list to compare, while CheckInvariants() holds a layout against
 * rules that do not depend on the case. The eligibility tests need no backend: they start from one
 * acceptable record and alter it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DiskText.h"
#include "FakeQx.h"
#include "ResultText.h"
#include "TestSupport.h"

using namespace zukagui;
using test::Zeroed;

namespace {

constexpr std::uint64_t kGiB = 2097152; // sectors
constexpr std::uint64_t kCap = 100 * kGiB;
// The disk has 209715200 sectors, numbered from 0. The last 32 are reserved, so the highest sector
// that can be free is 209715167, and an empty disk has kCap - 32 free sectors.
constexpr std::uint64_t kLast = kCap - 33; // last sector that may be free

// The second number is a count, so a device {A, B - A} occupies the sectors A to B - 1.
struct VdSpec {
    std::uint64_t start, size;
};
struct FragSpec {
    std::uint64_t start, length;
};
// Both ends are inclusive, unlike the start and length pairs above. A gap of one sector is {A, A},
// and a length is end - start + 1.
struct Ext {
    std::uint64_t start, end;
    bool operator==(const Ext& o) const { return start == o.start && end == o.end; }
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Ext.
// Without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& os, const Ext& e) { return os << '[' << e.start << ", " << e.end << ']'; }

class Layout : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The labels compared in the tests, such as "Array 10-1", depend on the loaded texts. A
        // fatal failure here makes gtest skip the test body.
        ASSERT_TRUE(texts.loaded);
        // This becomes controller index 0. Disk() leaves byCtrlIndex zeroed, so its disks belong
        // to this controller and their layouts show its number.
        auto ctrl = Zeroed<NelControllerInfo>();
        ctrl.dwCtrlNumber = 0x12345678;
        qx.controllers.push_back(ctrl);
    }

    // A disk in slot 3 with the given virtual devices (array slot 10 + i,
    // mirror members) and protected fragments.
    NelDeviceInfo Disk(std::uint64_t capacity, const std::vector<VdSpec>& vds,
                       const std::vector<FragSpec>& frags = {}, bool configured = true)
    {
        // The zeroed record also terminates the strings: the copies of the model and serial below
        // take 15 and 8 characters without a final zero.
        auto dev = Zeroed<NelDeviceInfo>();
        dev.dwSlot = 3;
        dev.wMagic = 0x1234;
        dev.dw64Capacity = capacity;
        dev.dw64CapacityAgain = capacity;
        dev.dwConfigured = configured ? 1 : 0;
        // A nonzero value keeps the disk out of the K-RAID format. The segment test sets it to 0
        // to get bKRaid.
        dev.dwVersion3 = 1;
        dev.byVdCount = static_cast<std::uint8_t>(vds.size());
        dev.byProtectedCount = static_cast<std::uint8_t>(frags.size());
        std::memcpy(dev.szModel, "  DISKMODEL X  ", 15);
        std::memcpy(dev.szSerial, "SERIAL-1", 8);
        // Device i is stored under {3, i} and its array under 10 + i. Its own slot is 20 + i, the
        // value by which the RAID 0+1 test recognizes it among the members of an array. Existing
        // entries are overwritten, but those beyond the new list stay until a test clears the map.
        for (std::size_t i = 0; i < vds.size(); ++i) {
            auto vd = Zeroed<NelVdInfo>();
            vd.dwDiskSlot = 3;
            vd.dwIndexOnDisk = static_cast<std::uint32_t>(i);
            vd.dwVdSlot = static_cast<std::uint32_t>(20 + i);
            vd.wArraySlot = static_cast<std::uint16_t>(10 + i);
            // The position appears in the label of a mirror: array slot 10 with position 1 gives
            // "Array 10-1".
            vd.wMemberPos = 1;
            vd.dw64Start = vds[i].start;
            vd.dw64Size = vds[i].size;
            qx.vdByPd[{3, static_cast<int>(i)}] = vd;
            auto arr = Zeroed<NelArrayInfo>();
            arr.byRaidType = NEL_RAID_MIRROR;
            arr.dwSlot = arr.bySlot = static_cast<std::uint8_t>(10 + i);
            qx.arrays[10 + static_cast<int>(i)] = arr;
        }
        // Fragments are appended, not replaced. A test that calls Disk() repeatedly with fragments
        // must clear qx.fragments in between, or the old ones come first.
        for (const FragSpec& f : frags)
            qx.fragments[3].push_back({f.start, f.length});
        return dev;
    }

    // Copies only the first dwFreeCount entries, so one comparison of vectors checks the number,
    // the order and both ends of the extents.
    static std::vector<Ext> Free(const PdLayoutInfo& info)
    {
        std::vector<Ext> out;
        for (std::uint32_t i = 0; i < info.dwFreeCount; ++i)
            out.push_back({info.FreeSeg[i].dw64Start, info.FreeSeg[i].dw64End});
        return out;
    }

    // What must hold for every layout record, whatever the disk looks like.
    static void CheckInvariants(const PdLayoutInfo& info, const std::vector<Ext>& used)
    {
        // Checked before the count is used as an index. Six is enough: the tests see at most two
        // virtual devices and three fragments in a layout, and five used ranges leave at most six
        // gaps. The fatal check returns from this helper only, not from the calling test.
        ASSERT_LE(info.dwFreeCount, 6u);
        // The largest possible value lets the first extent pass the descending comparison.
        std::uint64_t prevLen = UINT64_MAX;
        for (std::uint32_t i = 0; i < info.dwFreeCount; ++i) {
            const PdExtent& e = info.FreeSeg[i];
            EXPECT_LE(e.dw64Start, e.dw64End) << "wraps around";
            // The subtraction is unsigned, so this helper needs a disk of at least 33 sectors.
            EXPECT_LE(e.dw64End, info.dw64Capacity - 33) << "reaches the reserved sectors";
            EXPECT_EQ(e.dwPdIndex, info.dwPdIndex);
            std::uint64_t len = e.dw64End - e.dw64Start + 1;
            EXPECT_LE(len, prevLen) << "largest first";
            prevLen = len;
            // Two inclusive ranges are disjoint when one ends before the other starts. Sharing
            // even a single sector counts as an overlap.
            for (const Ext& u : used)
                EXPECT_TRUE(e.dw64End < u.start || e.dw64Start > u.end)
                    << "free " << Ext{e.dw64Start, e.dw64End} << " overlaps used " << u;
            for (std::uint32_t j = i + 1; j < info.dwFreeCount; ++j)
                EXPECT_TRUE(e.dw64End < info.FreeSeg[j].dw64Start || e.dw64Start > info.FreeSeg[j].dw64End);
        }
        // The two summary sizes must agree with the first two entries of the sorted list, and be 0
        // where there is no such entry.
        EXPECT_EQ(info.dw64MaxFree, info.dwFreeCount ? info.FreeSeg[0].dw64End - info.FreeSeg[0].dw64Start + 1 : 0);
        EXPECT_EQ(info.dw64SecondFree,
                  info.dwFreeCount > 1 ? info.FreeSeg[1].dw64End - info.FreeSeg[1].dw64Start + 1 : 0);
    }

    test::EnglishTexts texts;
    test::FakeQx qx;
    test::BoxRecorder boxes;
};

TEST_F(Layout, DiskOfCapacityZeroHasOnlyItsIdentity)
{
    // The device entry is there on purpose: with a capacity of 0 it must not reach the layout.
    NelDeviceInfo dev = Disk(0, {{0, 100}});
    dev.byCtrlIndex = 0;
    dev.byChannelId = 1;
    dev.byHub = 2;
    dev.byHubPort = 4;
    dev.dwMaster = 1;
    dev.wFlags = kPdAtRisk;
    dev.dwInReplacePair = 1;
    dev.byReplacePairId = 7;
    PdLayoutInfo info;
    std::memset(&info, 0xAB, sizeof info); // whatever the caller left there
    BuildPdLayoutInfo(&info, &dev, true);
    EXPECT_EQ(info.dwPdIndex, 3u);
    EXPECT_EQ(info.wMagic, 0x1234);
    EXPECT_EQ(info.byChannel, 1);
    EXPECT_EQ(info.byHub, 2);
    EXPECT_EQ(info.byHubPort, 4);
    EXPECT_EQ(info.dwMaster, 1u);
    EXPECT_EQ(info.wStatus, kPdAtRisk);
    EXPECT_EQ(info.byReplacePairId, 7);
    // The pair number is taken over, but the partner is not looked up here: it stays at -1 and
    // null although the disk is marked as part of a pair.
    EXPECT_EQ(info.dwPartnerPdIndex, -1);
    EXPECT_EQ(info.pPartnerItem, nullptr);
    // With 0xAB in each byte beforehand, these zeros and the empty model show that the builder
    // clears the record itself.
    EXPECT_EQ(info.dwFreeCount, 0u);
    EXPECT_EQ(info.dwVdCount, 0u);
    EXPECT_EQ(info.dwControllerId, 0u);
    EXPECT_STREQ(info.szModel, "");
}

TEST_F(Layout, UnconfiguredDiskIsFreeUpToTheReservedTail)
{
    NelDeviceInfo dev = Disk(kCap, {}, {}, false);
    PdLayoutInfo info;
    BuildPdLayoutInfo(&info, &dev, true);
    EXPECT_EQ(Free(info), (std::vector<Ext>{{0, kCap - 33}}));
    // Inclusive ends again: from 0 to kCap - 33 there are kCap - 32 sectors.
    EXPECT_EQ(info.dw64MaxFree, kCap - 32);
    EXPECT_EQ(info.dw64SecondFree, 0u);
    EXPECT_EQ(info.dwVdCount, 0u);
    EXPECT_EQ(info.bKRaid, 0);
    EXPECT_EQ(info.dwControllerId, 0x12345678u);
    EXPECT_STREQ(info.szModel, "  DISKMODEL X  ");
    EXPECT_STREQ(info.szSerial, "SERIAL-1");

    // A disk no larger than its reserved tail has no free space at all.
    NelDeviceInfo tiny = Disk(32, {}, {}, false);
    // The record still holds the result of the large disk, so its extent must be dropped as well.
    // With a capacity of 32, an unchecked unsigned capacity - 33 would wrap to a huge end sector.
    BuildPdLayoutInfo(&info, &tiny, true);
    EXPECT_EQ(info.dwFreeCount, 0u);
    EXPECT_EQ(info.dw64MaxFree, 0u);
}

struct LayoutCase {
    const char* name;
    std::vector<VdSpec> vds;
    std::vector<FragSpec> frags;
    // The order is part of the expectation, because the vectors are compared element by element.
    std::vector<Ext> free; // expected, largest first
};

TEST_F(Layout, FreeExtentsForVirtualDevicesAndFragmentsAtEveryEdge)
{
    // The four edges cut the disk into pieces of 10, 20, 20, 20 and 30 GiB, the last one less the
    // 32 reserved sectors. The different sizes make the expected order of the remaining free
    // pieces unambiguous.
    const std::uint64_t A = 10 * kGiB; // first virtual device [A, B - 1]
    const std::uint64_t B = 30 * kGiB;
    const std::uint64_t C = 50 * kGiB; // second virtual device [C, D - 1]
    const std::uint64_t D = 70 * kGiB;
    // A short tail is dropped: one that starts at kCap - 32 - kGiB + 1 is listed, one that starts
    // a sector later is not. The gap {A, A} between two devices is listed, so this minimum does
    // not apply to gaps. Overlapping ranges count as one: with devices [A, B - 1] and [C, D - 1],
    // the bridging fragment covers [B - 5, C + 4], so only the space before A and from D on stays
    // free.
    const LayoutCase cases[] = {
        {"one vd at the start, long tail", {{0, B}}, {}, {{B, kLast}}},
        {"tail of 1,000,000 sectors is not listed", {{0, kCap - 32 - 1000000 + 1}}, {}, {}},
        {"tail of exactly 1 GiB before the reserve is listed",
         {{0, kCap - 32 - kGiB + 1}}, {}, {{kCap - 32 - kGiB + 1, kLast}}},
        {"tail one sector short of 1 GiB is not listed", {{0, kCap - 32 - kGiB + 2}}, {}, {}},
        {"vd up to the last usable sector", {{0, kCap - 32}}, {}, {}},
        {"vd into the reserved sectors", {{A, kCap - A}}, {}, {{0, A - 1}}},
        {"vd in the middle", {{A, B - A}}, {}, {{B, kLast}, {0, A - 1}}},
        {"two vds with a gap of one sector", {{0, A}, {A + 1, B}}, {}, {{A + 1 + B, kLast}, {A, A}}},
        {"two vds back to back", {{0, A}, {A, B}}, {}, {{A + B, kLast}}},
        {"two vds out of order", {{C, D - C}, {A, B - A}}, {}, {{D, kLast}, {B, C - 1}, {0, A - 1}}},
        {"vd of size 0 is skipped", {{A, 0}, {C, D - C}}, {}, {{0, C - 1}, {D, kLast}}},
        {"fragment alone", {}, {{A, B - A}}, {{B, kLast}, {0, A - 1}}},
        {"fragment ends where the vd starts", {{B, C - B}}, {{A, B - A}}, {{C, kLast}, {0, A - 1}}},
        {"fragment ends on the vd's first sector", {{B, C - B}}, {{A, B - A + 1}}, {{C, kLast}, {0, A - 1}}},
        {"fragment starts on the vd's last sector", {{A, B - A}}, {{B - 1, C - B + 1}}, {{C, kLast}, {0, A - 1}}},
        {"fragment starts right after the vd", {{A, B - A}}, {{B, C - B}}, {{C, kLast}, {0, A - 1}}},
        {"fragment wholly inside the vd", {{A, C - A}}, {{B, kGiB}}, {{C, kLast}, {0, A - 1}}},
        {"fragment equal to the vd", {{A, B - A}}, {{A, B - A}}, {{B, kLast}, {0, A - 1}}},
        {"fragment covering the vd", {{B, kGiB}}, {{A, C - A}}, {{C, kLast}, {0, A - 1}}},
        {"fragment bridging two vds", {{A, B - A}, {C, D - C}}, {{B - 5, C - B + 10}}, {{D, kLast}, {0, A - 1}}},
        {"fragments at both edges of the disk", {{A, B - A}}, {{0, A}, {kCap - 40 - kGiB, kGiB}},
         {{B, kCap - 41 - kGiB}}},
        {"fragment in the reserved tail", {{0, A}}, {{kCap - 20, 10}}, {{A, kLast}}},
        {"fragment of length 0", {{A, B - A}}, {{C, 0}}, {{B, kLast}, {0, A - 1}}},
        {"two vds and three fragments", {{A, B - A}, {C, D - C}},
         {{0, 100}, {B, 1000}, {D - 10, 20}}, {{D + 10, kLast}, {B + 1000, C - 1}, {100, A - 1}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both maps belong to the fixture and would carry entries over from the previous case. The
        // arrays need no clearing, since Disk() overwrites the ones it uses.
        qx.vdByPd.clear();
        qx.fragments.clear();
        NelDeviceInfo dev = Disk(kCap, c.vds, c.frags);
        PdLayoutInfo info;
        BuildPdLayoutInfo(&info, &dev, true);
        EXPECT_EQ(Free(info), c.free);
        // Entries of size 0 occupy nothing and are left out. For them start + size - 1 would lie
        // before the start, or wrap around at sector 0.
        std::vector<Ext> used;
        for (const VdSpec& v : c.vds)
            if (v.size)
                used.push_back({v.start, v.start + v.size - 1});
        for (const FragSpec& f : c.frags)
            if (f.length)
                used.push_back({f.start, f.start + f.length - 1});
        CheckInvariants(info, used);
    }
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(Layout, SegmentsCarryTheirVirtualDeviceAndArray)
{
    NelDeviceInfo dev = Disk(kCap, {{0, kGiB}, {2 * kGiB, kGiB}}, {{kGiB, 100}});
    dev.dwVersion3 = 0; // K-RAID format
    // These changes edit the records that Disk() has just stored, so they must follow that call
    // and precede the build.
    qx.vdByPd[{3, 1}].wMemberState = kPdNeedSync;
    qx.vdByPd[{3, 1}].wMemberPos = 0;
    qx.arrays[10].dwRunningTask = 1;
    qx.arrays[11].dwRunningTask = 2;
    PdLayoutInfo info;
    BuildPdLayoutInfo(&info, &dev, false);
    EXPECT_EQ(info.dwVdCount, 2u);
    EXPECT_EQ(info.bKRaid, 1);
    // The running tasks of both arrays are gathered in one field: 1 and 2 give 3.
    EXPECT_EQ(info.dwTaskBits, 3u);
    EXPECT_STREQ(info.VdSeg[0].szLabel, "Array 10-1");
    EXPECT_STREQ(info.VdSeg[1].szLabel, "Array 11-0");
    // Second device of the disk: array slot 10 + 1, device slot 20 + 1.
    EXPECT_EQ(info.VdSeg[1].dwArrayIndex, 11u);
    EXPECT_EQ(info.VdSeg[1].dwPdIndex, 3u);
    EXPECT_EQ(info.VdSeg[1].dwVdIndex, 21u);
    EXPECT_EQ(info.VdSeg[1].byRaidType, NEL_RAID_MIRROR);
    EXPECT_EQ(info.VdSeg[1].dw64StartLba, 2 * kGiB);
    EXPECT_EQ(info.VdSeg[1].dw64Size, kGiB);
    EXPECT_EQ(info.VdSeg[1].wVdStatus, kPdNeedSync);
    EXPECT_EQ(info.VdSeg[1].bMarked, 0);
    ASSERT_EQ(info.dwProtCount, 1u);
    EXPECT_EQ(info.ProtSeg[0].dw64Start, kGiB);
    // A fragment of 100 sectors starting at kGiB ends at kGiB + 99.
    EXPECT_EQ(info.ProtSeg[0].dw64End, kGiB + 99);
    // Without the build flag no free extent is computed.
    EXPECT_EQ(info.dwFreeCount, 0u);
}

TEST_F(Layout, Raid01LabelsNumberTheMembersAcrossBothSides)
{
    NelDeviceInfo dev = Disk(kCap, {{0, kGiB}});
    qx.arrays[10].byRaidType = NEL_RAID_RAID01;
    // The label is not built from this value directly, or it would read "Array 10-9". Positions 0,
    // 1, 8 and 9 are shown as members 0, 1, 2 and 3.
    qx.vdByPd[{3, 0}].wMemberPos = 9;
    // The array's members by position; this disk's device sits at position 9.
    for (std::uint8_t pos : {0, 1, 8, 9}) {
        auto vd = Zeroed<NelVdInfo>();
        // Only position 9 carries device slot 20, the slot of this disk's device. The others get
        // 40, 41 and 48, which do not match.
        vd.dwVdSlot = pos == 9 ? 20 : 40 + pos;
        qx.vdByPos[{10, pos}] = vd;
    }
    PdLayoutInfo info;
    BuildPdLayoutInfo(&info, &dev, true);
    EXPECT_STREQ(info.VdSeg[0].szLabel, "Array 10-3");

    // A two-disk RAID 0+1 has no positions 1 and 9: they are no error.
    qx.vdByPos.erase({10, 1});
    qx.vdByPos.erase({10, 9});
    // The device now matches at position 8 while its own wMemberPos is still 9, so the label
    // follows the match. Member 8 stays number 2 although position 1 is gone: the numbers do not
    // close up.
    qx.vdByPos[{10, 8}].dwVdSlot = 20;
    BuildPdLayoutInfo(&info, &dev, true);
    EXPECT_STREQ(info.VdSeg[0].szLabel, "Array 10-2");

    // A member that no position of the array matches gets the plain array label.
    qx.vdByPos[{10, 8}].dwVdSlot = 55;
    BuildPdLayoutInfo(&info, &dev, true);
    EXPECT_STREQ(info.VdSeg[0].szLabel, "Array 10");
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(Layout, FailedQueriesAreReportedAndTheRestIsKept)
{
    // Controller query fails: box, and the record stops before the layout.
    NelDeviceInfo dev = Disk(kCap, {{0, kGiB}});
    // The key is the controller index, 0 for the disks made here.
    qx.controllerInfoResult[0] = 106;
    PdLayoutInfo info;
    BuildPdLayoutInfo(&info, &dev, true);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, ResultText(106));
    EXPECT_EQ(info.dwVdCount, 0u);
    EXPECT_EQ(info.dwFreeCount, 0u);
    // The model is filled in before the controller query, so it survives the failure.
    EXPECT_STREQ(info.szModel, "  DISKMODEL X  ");
    qx.controllerInfoResult.clear();
    boxes.boxes.clear();

    // First virtual device: an empty slot (204, no box); second: its array fails.
    dev = Disk(kCap, {{0, kGiB}, {2 * kGiB, kGiB}}, {{5 * kGiB, 10}});
    // Three queries fail in one build: the device at index 0, the array of the device at index 1,
    // and the fragments of the disk.
    qx.vdByPdResult[{3, 0}] = 204;
    qx.arrayResult[11] = 200;
    qx.fragmentResult[3] = 201;
    BuildPdLayoutInfo(&info, &dev, true);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    // The order of the boxes shows that arrays are queried before fragments.
    EXPECT_EQ(boxes.boxes[0].text, ResultText(200));
    EXPECT_EQ(boxes.boxes[1].text, ResultText(201));
    // Failed devices keep their place in the list with size 0, so the indexes of later ones do not
    // shift.
    EXPECT_EQ(info.dwVdCount, 2u);
    EXPECT_EQ(info.VdSeg[0].dw64Size, 0u);
    EXPECT_EQ(info.VdSeg[1].dw64Size, 0u);
    EXPECT_EQ(info.dwProtCount, 0u);
    // No free extent is listed although the build flag is set. With both devices at size 0, the
    // whole disk would otherwise look empty.
    EXPECT_EQ(info.dwFreeCount, 0u);
}

TEST_F(Layout, CountsFromTheRecordAreBounded)
{
    NelDeviceInfo dev = Disk(kCap, {{0, kGiB}, {2 * kGiB, kGiB}}, {{4 * kGiB, 1}, {5 * kGiB, 1}, {6 * kGiB, 1}});
    // Counts far above what a layout holds must be cut, to 2 devices and 3 fragments, before they
    // drive a loop.
    dev.byVdCount = 200;
    dev.byProtectedCount = 9;
    // Serial and model without their terminating zero.
    std::memset(dev.szSerial, 'S', sizeof dev.szSerial);
    std::memset(dev.szModel, 'M', sizeof dev.szModel);
    PdLayoutInfo info;
    BuildPdLayoutInfo(&info, &dev, true);
    EXPECT_EQ(info.dwVdCount, 2u);
    EXPECT_EQ(info.dwProtCount, 3u);
    // The copies are cut to leave room for the terminating zero: 31 characters for the serial and
    // 63 for the model.
    EXPECT_EQ(std::string(info.szSerial), std::string(31, 'S'));
    EXPECT_EQ(std::string(info.szModel), std::string(63, 'M'));
    // The five used ranges leave the gaps at 1 GiB and 3 GiB, the two between the one-sector
    // fragments, and the tail.
    EXPECT_EQ(info.dwFreeCount, 5u);
    // A fragment whose length runs past the end of the sector numbers.
    qx.fragments[3] = {{7 * kGiB, UINT64_MAX}};
    dev.byProtectedCount = 1;
    BuildPdLayoutInfo(&info, &dev, true);
    // A plain start + length - 1 would wrap to 7 * kGiB - 2, an end before the start. The end is
    // held at the highest value instead, so the space behind the fragment does not count as free.
    EXPECT_EQ(info.ProtSeg[0].dw64End, UINT64_MAX);
    CheckInvariants(info, {{0, kGiB - 1}, {2 * kGiB, 3 * kGiB - 1}, {7 * kGiB, UINT64_MAX}});
}

// --- eligibility ---

PdLayoutInfo Eligible()
{
    // The zeroed fields matter too: no status bits, no running task, no replacement pair, no
    // system disk and no K-RAID.
    auto info = Zeroed<PdLayoutInfo>();
    info.dwControllerId = 0x01011B4F;
    info.dwVdCount = 1;
    info.dwFreeCount = 1;
    info.byDevType = kDevSata;
    info.dwPartnerPdIndex = -1;
    return info;
}

// The loosest set of flags. The first and the fourth to seventh permit something when true; the
// second and third restrict by the at-risk status, and the eighth demands room for another device,
// so these three are false.
bool AllowAll(const PdLayoutInfo& i) { return IsDiskAvailable(&i, true, false, false, true, true, true, true, false); }

TEST(DiskEligibility, EachRuleRefusesOnItsOwn)
{
    PdLayoutInfo base = Eligible();
    // If the unchanged record were refused, the refusals below would prove nothing.
    ASSERT_TRUE(AllowAll(base));
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        void (*change)(PdLayoutInfo&);
        bool f1, f2, f3, f4, f5, f6, f7, f8;
        bool want;
    };
    // A row changes one field, one flag or both, so a refusal can be traced to a single rule. The
    // rows for ATAPI, RAID device, replacement pair and running task use the loosest flags: no
    // permission lifts these rules. With the eighth flag set, a disk needs a free extent and fewer
    // than two virtual devices.
    const Case cases[] = {
        {"bare vendor id refused", [](PdLayoutInfo& i) { i.dwControllerId = 0x1B4F; }, 0, 0, 0, 1, 1, 1, 1, 0, false},
        {"bare vendor id allowed", [](PdLayoutInfo& i) { i.dwControllerId = 0x1B4F; }, 1, 0, 0, 1, 1, 1, 1, 0, true},
        {"only at risk: normal disk", [](PdLayoutInfo&) {}, 1, 1, 0, 1, 1, 1, 1, 0, false},
        {"only at risk: at risk", [](PdLayoutInfo& i) { i.wStatus = kPdAtRisk; }, 1, 1, 0, 1, 1, 1, 1, 0, true},
        {"no risk: at risk", [](PdLayoutInfo& i) { i.wStatus = kPdAtRisk; }, 1, 0, 1, 1, 1, 1, 1, 0, false},
        {"system disk refused", [](PdLayoutInfo& i) { i.bySystemDisk = 2; }, 1, 0, 0, 0, 1, 1, 1, 0, false},
        {"system disk allowed", [](PdLayoutInfo& i) { i.bySystemDisk = 2; }, 1, 0, 0, 1, 1, 1, 1, 0, true},
        {"K-RAID refused", [](PdLayoutInfo& i) { i.bKRaid = 1; }, 1, 0, 0, 1, 1, 0, 1, 0, false},
        {"unconfigured refused", [](PdLayoutInfo& i) { i.dwVdCount = 0; }, 1, 0, 0, 1, 0, 1, 1, 0, false},
        {"Mirel with vd refused", [](PdLayoutInfo&) {}, 1, 0, 0, 1, 1, 1, 0, 0, false},
        {"Mirel rule skips unconfigured", [](PdLayoutInfo& i) { i.dwVdCount = 0; }, 1, 0, 0, 1, 1, 1, 0, 0, true},
        {"ATAPI", [](PdLayoutInfo& i) { i.byDevType = kDevAtapi; }, 1, 0, 0, 1, 1, 1, 1, 0, false},
        {"RAID device", [](PdLayoutInfo& i) { i.byDevType = kDevRaid; }, 1, 0, 0, 1, 1, 1, 1, 0, false},
        {"in a replacement pair", [](PdLayoutInfo& i) { i.dwInReplacePair = 1; }, 1, 0, 0, 1, 1, 1, 1, 0, false},
        {"room: one vd and free space", [](PdLayoutInfo&) {}, 1, 0, 0, 1, 1, 1, 1, 1, true},
        {"room: two vds", [](PdLayoutInfo& i) { i.dwVdCount = 2; }, 1, 0, 0, 1, 1, 1, 1, 1, false},
        {"room: no free extent", [](PdLayoutInfo& i) { i.dwFreeCount = 0; }, 1, 0, 0, 1, 1, 1, 1, 1, false},
        {"task running", [](PdLayoutInfo& i) { i.dwTaskBits = 1; }, 1, 0, 0, 1, 1, 1, 1, 0, false},
        {"need reboot is not failed", [](PdLayoutInfo& i) { i.wStatus = kPdNeedReboot; }, 1, 0, 0, 1, 1, 1, 1, 0, true},
    };
    for (const Case& c : cases) {
        PdLayoutInfo info = base;
        c.change(info);
        EXPECT_EQ(IsDiskAvailable(&info, c.f1, c.f2, c.f3, c.f4, c.f5, c.f6, c.f7, c.f8), c.want) << c.name;
    }
    EXPECT_FALSE(IsDiskAvailable(nullptr, true, false, false, true, true, true, true, false));
}

TEST(DiskEligibility, FailedDiskIsNeverAvailableWhateverElseItCarries)
{
    // The failed status is combined with other bits, because a comparison for equality would
    // recognize only the first entry.
    const std::uint16_t statuses[] = {
        kPdFailed,
        kPdFailed | kPdAtRisk,
        kPdFailed | kPdNeedReboot,
        kPdFailed | kPdNeedSync,
        kPdFailed | kPdRaw,
        kPdFailed | kPdUnplugged,
        0xFFFF,
    };
    for (std::uint16_t status : statuses) {
        PdLayoutInfo info = Eligible();
        info.wStatus = status;
        // Runs through all 256 combinations of the eight flags, with bit b giving flag b + 1. The
        // value 0x79, for example, sets bits 0, 3, 4, 5 and 6, the set that AllowAll uses.
        for (int flags = 0; flags < 256; ++flags) {
            bool f[8];
            for (int b = 0; b < 8; ++b)
                f[b] = (flags >> b) & 1;
            EXPECT_FALSE(IsDiskAvailable(&info, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]))
                << "status 0x" << std::hex << status << " flags 0x" << flags;
        }
    }
}

} // namespace
