// The query commands against the simulator with an array of every type:
// each reply has its code's length, the echo and the status, and a record
// that equals, field by field, what the library reports in the same state.
#include "CmdDirect.h"

#include <bit>
#include <cstring>

namespace {

using namespace cmdtest;
using cmdrec::le32;

// Copies a T out of the reply's record, starting offset bytes into it. The 5 in the bound is the
// part of the reply ahead of the record, so a 512-byte SMART block at offset 12 needs a reply of 5
// + 12 + 512 = 529 bytes. A shorter reply fails the expectation and yields a zeroed T instead of a
// read past the end. The copy goes through memcpy because the record has no alignment to rely on.
template <typename T>
T recordIn(const Outcome& r, size_t offset)
{
    T out{};
    EXPECT_GE(r.reply.size(), 5 + offset + sizeof(T));
    if (r.reply.size() >= 5 + offset + sizeof(T))
        std::memcpy(&out, r.reply.record() + offset, sizeof out);
    return out;
}

// Compares raw bytes, padding included, so a difference in a field that no test names still shows.
// For that reason the library's structure is value-initialised with {} before each call that fills
// it.
template <typename T>
bool sameBytes(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The length is that of the whole reply, the 5 bytes ahead of the record included. The empty item
// is part of success here: a command that wrote to the event log would fail this check even with
// the right record.
void expectOk(const Outcome& r, size_t length, const char* what)
{
    EXPECT_EQ(r.reply.status, 0u) << what;
    EXPECT_EQ(r.reply.size(), length) << what;
    EXPECT_TRUE(r.done) << what;
    EXPECT_EQ(r.item, "") << what << ": queries leave no event-log item";
}

using Queries = CmdDirect;

TEST_F(Queries, ControllerChannelsAndHubs)
{
    Outcome count = raid(7, cmdrec::controllerCount());
    expectOk(count, 97, "controller count");
    EXPECT_EQ(count.reply.payload[0], 1) << "echo";
    int n = 0;
    ASSERT_EQ(qx_get_controller_num(&n), 0);
    EXPECT_EQ(count.reply.record()[1], n);

    Outcome info = raid(7, cmdrec::controllerInfo(0));
    expectOk(info, 97, "controller info");
    NelControllerInfo lib{};
    ASSERT_EQ(qx_get_controller_info(0, &lib), 0);
    // The library's structure starts 4 bytes into the record. The channel and hub replies below
    // use the same offset, while the device replies use 20.
    EXPECT_TRUE(sameBytes(recordIn<NelControllerInfo>(info, 4), lib));

    for (uint8_t ch = 0; ch < 2; ++ch) {
        Bytes req = cmdrec::channel(0, ch);
        req[0] = 7;  // the handler does not look at the sub-code
        Outcome c = raid(8, req);
        expectOk(c, 37, "channel");
        NelChannelInfo libCh{};
        ASSERT_EQ(qx_get_channel_info(0, ch, &libCh), 0);
        EXPECT_TRUE(sameBytes(recordIn<NelChannelInfo>(c, 4), libCh));
        for (uint8_t hub = 0; hub < 2; ++hub) {
            // The hub reply is fetched before the library is asked, but its length and bytes are
            // judged after the library's call has succeeded, so expected values from a failed call
            // are not used.
            Outcome h = raid(9, cmdrec::deviceHub(0, ch, hub));
            NelDeviceHubInfo libHub{};
            ASSERT_EQ(qx_get_device_hub_Info(0, ch, hub, &libHub), 0);
            expectOk(h, 57, "hub");
            EXPECT_TRUE(sameBytes(recordIn<NelDeviceHubInfo>(h, 4), libHub));
        }
    }
}

TEST_F(Queries, DevicesByMaskSlotAddressAndArrayPosition)
{
    Outcome mask = raid(10, cmdrec::deviceMask());
    expectOk(mask, 301, "device mask");
    NelPresenceMask lib{};
    ASSERT_EQ(qx_get_device_num_MIRELII(&lib), 0);
    // The halves travel swapped: the mask first, then the eight zero bytes.
    uint64_t wireMask = 0;
    // The mask lies at an arbitrary byte address, so it is copied into a uint64_t rather than read
    // through a cast pointer.
    std::memcpy(&wireMask, mask.reply.record() + 4, 8);
    EXPECT_EQ(wireMask, lib.dw64Mask);
    // Equality with the library alone would also hold if both missed the same disk. Counting the
    // set bits ties the mask to the number of disks the simulator was given.
    EXPECT_EQ(std::popcount(wireMask), cmdsim::kDisks);
    EXPECT_EQ(Bytes(mask.reply.record() + 12, mask.reply.record() + 20), Bytes(8, 0));

    for (int slot = 0; slot < 32; ++slot) {
        // The shift binds tighter than the &, so this tests bit number slot: with a mask of 0x20,
        // slot 5 gives 0x20 >> 5 = 1 and is visited, the other slots are skipped.
        if (!(wireMask >> slot & 1))
            continue;
        NelDeviceInfo expected{};
        ASSERT_EQ(qx_get_device_info(slot, &expected), 0);
        Outcome bySlot = raid(10, cmdrec::deviceBySlot(uint8_t(slot)));
        expectOk(bySlot, 301, "device by slot");
        // Device records start at 20, not 4, as the two 8-byte mask halves checked above lie at 4
        // and 12 in the same layout.
        EXPECT_TRUE(sameBytes(recordIn<NelDeviceInfo>(bySlot, 20), expected)) << slot;

    }
    // By physical address: every place on both channels, as the library answers it.
    int found = 0;
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t device = 0; device < 8; ++device) {
            NelDeviceInfo expected{};
            // An error is a legal answer here, since not each of the 2 x 8 places needs to hold a
            // disk. The command has to pass that code on as its status and still send its full 301
            // bytes.
            const int rc = qx_get_device_info_by_phy_address(0, ch, device, &expected);
            Outcome byPhy = raid(10, cmdrec::deviceByPhy(0, ch, device));
            EXPECT_EQ(byPhy.reply.status, uint32_t(rc));
            EXPECT_EQ(byPhy.reply.size(), 301u);
            if (rc == 0) {
                EXPECT_TRUE(sameBytes(recordIn<NelDeviceInfo>(byPhy, 20), expected));
                ++found;
            }
        }
    // A disk that answers at no address, or at two, would move this count away from the number of
    // disks.
    EXPECT_EQ(found, cmdsim::kDisks);

    const int r1 = arraySlot("Mirror");
    // Stops the test before a negative slot could be cast: uint8_t(-1) would ask for slot 255 and
    // the failure would point at the wrong place.
    ASSERT_GE(r1, 0);
    for (uint8_t pos = 0; pos < 3; ++pos) {
        NelDeviceInfo expected{};
        ASSERT_EQ(qx_get_device_info_by_array_pos(r1, pos, &expected), 0) << int(pos);
        Outcome byPos = raid(10, cmdrec::deviceByArrayPos(uint8_t(r1), pos));
        expectOk(byPos, 301, "device by array position");
        EXPECT_TRUE(sameBytes(recordIn<NelDeviceInfo>(byPos, 20), expected));
    }
}

TEST_F(Queries, ArraysByMaskOrderAndSlot)
{
    Outcome mask = raid(11, cmdrec::arrayMask(0));
    expectOk(mask, 125, "array mask");
    NelPresenceMask lib{};
    ASSERT_EQ(qx_get_array_num_MIRELII(0, &lib), 0);
    uint64_t wireMask = 0;
    std::memcpy(&wireMask, mask.reply.record() + 4, 8);
    EXPECT_EQ(wireMask, lib.dw64Mask);
    EXPECT_EQ(Bytes(mask.reply.record() + 12, mask.reply.record() + 20), Bytes(8, 0));

    Outcome sorted = raid(11, cmdrec::sortedArrays());
    expectOk(sorted, 125, "sorted arrays");
    int count = 0;
    unsigned char list[32] = {};
    ASSERT_EQ(qx_get_sorted_array_index(&count, list), 0);
    ASSERT_GT(count, 0);
    // The sorted reply holds the count in one byte at offset 4 and the slots right behind it, one
    // byte each. With 5 arrays the list fills offsets 5 to 9.
    EXPECT_EQ(sorted.reply.record()[4], count);
    EXPECT_EQ(Bytes(sorted.reply.record() + 5, sorted.reply.record() + 5 + count), Bytes(list, list + count));

    int types = 0;
    for (int slot = 0; slot < 64; ++slot) {
        if (!(wireMask >> slot & 1))
            continue;
        NelArrayInfo expected{};
        ASSERT_EQ(qx_get_array_info(slot, &expected), 0);
        Outcome info = raid(11, cmdrec::arrayInfo(uint8_t(slot)));
        expectOk(info, 125, "array info");
        EXPECT_TRUE(sameBytes(recordIn<NelArrayInfo>(info, 4), expected)) << slot;
        // Collects the types seen as a bit set; the & 15 keeps the shift within 0 to 15. A type of
        // 5, for example, sets bit 5, or 0x20, and the loop below looks for that bit. It guards
        // against a fixture that lacks a type, which would leave that type's record unchecked.
        types |= 1 << (expected.byRaidType & 15);
    }
    for (uint8_t t : {NEL_RAID_STRIPE, NEL_RAID_MIRROR, NEL_RAID_RAID5, NEL_RAID_SPAN, NEL_RAID_RAID01})
        EXPECT_TRUE(types & (1 << t)) << "an array of type " << int(t);
}

// The virtual-device record in its 60-byte wire form, read at the offsets
// of the wire layout and compared with the library's 72-byte record.
void expectWireForm(const uint8_t* w, const NelVdInfo& v)
{
    // Both names are cut at their zero byte or at 24 characters, whichever comes first, because a
    // name that fills the field has no terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w), strnlen(reinterpret_cast<const char*>(w), 24)),
              std::string(v.szName, strnlen(v.szName, 24)));
    // Little-endian by hand: the bytes 0x34, 0x12 give 0x34 | 0x1200 = 0x1234.
    EXPECT_EQ(w[24] | w[25] << 8, v.wMemberState);
    EXPECT_EQ(w[26], v.byCtrlIndex);
    EXPECT_EQ(w[27], v.byChannel);
    // The library keeps these numbers in wider fields while the wire has one byte for each, so the
    // expected value is narrowed in the same way before the comparison.
    EXPECT_EQ(w[28], uint8_t(v.dwMaster));
    EXPECT_EQ(w[29], uint8_t(v.dwIndexOnDisk));
    EXPECT_EQ(w[30], uint8_t(v.dwDiskSlot));
    EXPECT_EQ(le32(w + 32), v.dwVdSlot);
    EXPECT_EQ(w[36], 1);
    EXPECT_EQ(w[37], v.bySystem);
    EXPECT_EQ(w[38], uint8_t(v.wMemberPos));
    EXPECT_EQ(w[39], uint8_t(v.wArraySlot));
    // The 64-bit values are put together from two little-endian halves, the low one first. The
    // high half must be widened before the shift, as shifting a 32-bit value by 32 is undefined. A
    // low half of 0 and a high half of 1 give 4294967296.
    EXPECT_EQ(le32(w + 44) | uint64_t(le32(w + 48)) << 32, v.dw64Size);
    EXPECT_EQ(le32(w + 52) | uint64_t(le32(w + 56)) << 32, v.dw64Start);
}

TEST_F(Queries, VirtualDevicesTravelInTheirWireForm)
{
    int seen = 0;
    for (int d = 0; d < cmdsim::kDisks; ++d) {
        const int slot = diskSlot(cmdsim::serial(d));
        for (uint8_t index = 0; index < 2; ++index) {
            NelVdInfo expected{};
            // Not each disk has a virtual device at both indexes, so an error is accepted as long
            // as the command reports the same code. The length stays 69 either way: 5 + 4 + the
            // 60-byte wire form.
            const int rc = qx_get_vd_info_by_pd_logic_index(slot, index, &expected);
            Outcome r = raid(12, cmdrec::vdByDisk(uint8_t(slot), index));
            EXPECT_EQ(r.reply.status, uint32_t(rc));
            EXPECT_EQ(r.reply.size(), 69u);
            if (rc == 0) {
                expectWireForm(r.reply.record() + 4, expected);
                ++seen;
            }
        }
    }
    // Without this floor the loop would also pass if each lookup failed alike on both sides.
    EXPECT_GE(seen, 13) << "every array member has a virtual device";

    const int r5 = arraySlot("Raid5");
    for (uint8_t pos = 0; pos < 3; ++pos) {
        NelVdInfo expected{};
        ASSERT_EQ(qx_get_vd_info_by_array_pos(r5, pos, &expected), 0);
        Outcome r = raid(12, cmdrec::vdByArrayPos(uint8_t(r5), pos));
        expectOk(r, 69, "vd by array position");
        expectWireForm(r.reply.record() + 4, expected);
    }

    Bytes undefined = cmdrec::vdByArrayPos(uint8_t(r5), 0);
    // Overwrites the sub-code of an otherwise well-formed request, so the 1002 can come from
    // nothing but the sub-code.
    undefined[0] = 5;
    Outcome r = raid(12, undefined);
    EXPECT_EQ(r.reply.status, 1002u);
    EXPECT_EQ(r.reply.size(), 69u) << "the record comes back all the same";
}

TEST_F(Queries, PartitionsOfADiskAndAnArray)
{
    const Ref disk = diskRef(cmdsim::serial(13));
    const Ref array = arrayRef("Mirror");
    // The first value selects what the slot and magic refer to: 0 for a disk, 1 for an array.
    for (auto [kind, ref] : {std::pair<uint8_t, Ref>{0, disk}, {1, array}}) {
        NelPartitionInfo expected{};
        const int rc = qx_get_partition_info(kind, int(ref.slot), int(ref.magic), &expected);
        Outcome r = raid(13, cmdrec::partition(kind, ref.slot, ref.magic));
        EXPECT_EQ(r.reply.status, uint32_t(rc)) << int(kind);
        EXPECT_EQ(r.reply.size(), 177u);
        // Compared whatever rc was: on an error too, the command has to return the same bytes the
        // library left in the structure.
        EXPECT_TRUE(sameBytes(recordIn<NelPartitionInfo>(r, 12), expected));
    }
}

TEST_F(Queries, SmartDataThresholdsStatusAndCheck)
{
    const Ref disk = diskRef(cmdsim::serial(3));
    NelSmartData data{};
    ASSERT_EQ(qx_exec_SMART_READ_DATA(int(disk.slot), int(disk.magic), &data), 0);
    Outcome r = raid(16, cmdrec::smart(2, disk.slot, disk.magic));
    // SMART replies vary in length with the sub-code: 12 bytes, then the data, plus the 5 ahead of
    // the record. Data and thresholds give 529, the one-byte status 18, and a reply without data
    // 17.
    expectOk(r, 12 + 512 + 5, "SMART data");
    EXPECT_TRUE(sameBytes(recordIn<NelSmartData>(r, 12), data));

    NelSmartThresholds thresholds{};
    ASSERT_EQ(qx_exec_SMART_READ_THRESHOLD(int(disk.slot), int(disk.magic), &thresholds), 0);
    r = raid(16, cmdrec::smart(3, disk.slot, disk.magic));
    expectOk(r, 12 + 512 + 5, "SMART thresholds");
    EXPECT_TRUE(sameBytes(recordIn<NelSmartThresholds>(r, 12), thresholds));

    // The simulator's status is changed before either side reads it, so that the comparison rests
    // on a value other than zero.
    must({{"cmd", "set-smart"}, {"serial", cmdsim::serial(3)}, {"status", 2}});
    unsigned char status = 0xFF;
    ASSERT_EQ(qx_get_PD_SMART_status_MIRELII(int(disk.slot), int(disk.magic), &status), 0);
    r = raid(16, cmdrec::smart(4, disk.slot, disk.magic));
    expectOk(r, 12 + 1 + 5, "SMART status");
    EXPECT_EQ(r.reply.record()[12], status);
    // Two zeros would satisfy the equality above without showing that the changed status had
    // arrived.
    EXPECT_NE(status, 0);

    r = raid(16, cmdrec::smart(5, 0, 0));
    EXPECT_EQ(r.reply.size(), 17u);
    EXPECT_EQ(r.item, "");

    r = raid(16, cmdrec::smart(9, disk.slot, disk.magic));
    EXPECT_EQ(r.reply.status, 1002u);
    EXPECT_EQ(r.reply.size(), 17u);
}

TEST_F(Queries, ProtectedFreeSpaceOfTheDiskKeepingItsData)
{
    const int first = diskSlot(cmdsim::serial(1));
    NelDeviceInfo info{};
    ASSERT_EQ(qx_get_device_info(first, &info), 0);
    // The rest of the test needs at least one region. With a count of 0 the command sends no list,
    // which is the separate case further down.
    ASSERT_GT(info.byProtectedCount, 0) << "the stripe's first disk waits for its migration";
    NelFreeSpaceInfo regions[2] = {};
    // The library takes an array of pointers and fills the structures they point at, so regions
    // has to outlive the call. There is room for two regions.
    NelFreeSpaceInfo* list[2] = {&regions[0], &regions[1]};
    ASSERT_EQ(qx_get_protect_free_info_by_pd(first, list), 0);

    Outcome r = raid(17, cmdrec::protectFree(uint8_t(first)));
    const int k = info.byProtectedCount;
    // Four bytes come before the list and each region takes 16. One region therefore gives 5 + 4 +
    // 16 = 25 bytes, two give 41.
    expectOk(r, size_t(9 + 16 * k), "protected free space");
    EXPECT_EQ(r.reply.record()[0], 17);
    EXPECT_EQ(r.reply.record()[1], first);
    EXPECT_EQ(r.reply.record()[2], k);
    for (int i = 0; i < k; ++i) {
        NelFreeSpaceInfo got{};
        std::memcpy(&got, r.reply.record() + 4 + 16 * i, sizeof got);
        EXPECT_TRUE(sameBytes(got, regions[i])) << i;
    }

    // A disk without such space answers no list at all.
    r = raid(17, cmdrec::protectFree(uint8_t(diskSlot(cmdsim::serial(13)))));
    EXPECT_EQ(r.reply.status, 0u);
    EXPECT_EQ(r.reply.size(), 5u);
    // An empty slot: the library's result and no list.
    r = raid(17, cmdrec::protectFree(31));
    EXPECT_NE(r.reply.status, 0u);
    EXPECT_EQ(r.reply.size(), 5u);
}

// Two empty answers in a row: two rescans, status 0 and an all-zero mask.
class EmptyController : public CmdDirect {
protected:
    // Replaces the base set-up instead of calling it. The disks have to be gone before qx_init, so
    // that the library starts on an empty controller and both masks are empty from the first
    // request on.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        for (const char* s : {"ZSIM1000", "ZSIM1001", "ZSIM1002", "ZSIM1003"})
            must({{"cmd", "remove-disk"}, {"serial", s}});
        // The old working directory is kept because the process-wide current path is changed for
        // the test.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(sim.baseDir());
        setenv("ZEM_REGISTRY_DIR", (sim.baseDir() + "/registry").c_str(), 1);
        ASSERT_EQ(qx_init(), 0);
    }
    // Counts the log entries from position since onwards whose opcode is 0x01, taking each as one
    // rescan. Entries without an opcode read as -1 and are not counted.
    size_t rescans(uint64_t since)
    {
        size_t identifies = 0;
        for (const auto& e : sim.log(since))
            identifies += e.value("opcode", -1) == 0x01 ? 1 : 0;
        return identifies;
    }
};

TEST_F(EmptyController, EmptyMasksAreAskedTwiceAfterARescan)
{
    // Taken after qx_init, so the commands of the library's own start are not counted as rescans.
    const uint64_t since = sim.status()["logNext"].get<uint64_t>();
    Outcome r = raid(10, cmdrec::deviceMask());
    EXPECT_EQ(r.reply.status, 0u);
    // Covers both halves, the mask at 4 and the zero bytes at 12.
    EXPECT_EQ(Bytes(r.reply.record() + 4, r.reply.record() + 20), Bytes(16, 0));
    EXPECT_EQ(rescans(since), 2u) << "one rescan after each empty answer";

    r = raid(11, cmdrec::sortedArrays());
    EXPECT_EQ(r.reply.status, 0u);
    EXPECT_EQ(r.reply.record()[4], 0);
}

}  // namespace
