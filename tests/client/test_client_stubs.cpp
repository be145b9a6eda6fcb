// The qx_ stubs against the fake service: the request record of every stub,
// written out as literal bytes, what the caller receives from the reply, the
// argument checks that refuse before anything is sent, and two threads whose
// exchanges never interleave.
#include "ClientFixture.h"

#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace zemtest {
namespace {

// Room for whatever a stub can hand back. Each table row gets a fresh one, so a value left by an
// earlier stub cannot pass for the result of the next. The starting values of count and status
// differ from those the replies bring, so an output that was not written shows.
struct Out {
    int count = -1;
    NelControllerInfo ctrl{};
    NelChannelInfo channel{};
    NelDeviceHubInfo hub{};
    NelDeviceInfo device{};
    NelArrayInfo array{};
    NelVdInfo vd{};
    NelPresenceMask mask{};
    NelArrayCreateInfo limits{};
    NelPartitionInfo partition{};
    NelSmartData smart{};
    NelSmartThresholds thresholds{};
    unsigned char status = 0xEE;
    unsigned char list[32] = {};
    int results[32] = {};
    NelFreeSpaceInfo frees[3];
    // The pointers refer to this object's own frees array, so an Out is handed on by reference; a
    // copy would still point into the original.
    NelFreeSpaceInfo* freeList[3] = {&frees[0], &frees[1], &frees[2]};
    // The pattern marks regions the stub did not touch; the free-space row looks for it in the
    // third one.
    Out() { std::memset(frees, 0xAB, sizeof frees); }
};

NelIndexMagic Ref(int slot, uint16_t magic)
{
    // The braces zero whatever the two assignments below do not set, so no stray bytes can reach
    // the wire.
    NelIndexMagic m{};
    m.nIndex = slot;
    m.wMagic = magic;
    return m;
}

// Slots and magics differ between the entries, so references sent in the wrong order show. The two
// bytes of 0x1234 and 0x5678 differ as well, so a swapped byte order shows too.
NelIndexMagic kTwo[2] = {Ref(1, 0x1234), Ref(5, 0x5678)};
NelIndexMagic kThree[3] = {Ref(2, 0x1111), Ref(4, 0x2222), Ref(6, 0x3333)};
// The two references above as they travel: slot (u32 LE), magic (u16 LE), two zero bytes.
const std::initializer_list<uint8_t> kTwoWire = {1, 0, 0, 0, 0x34, 0x12, 0, 0,
                                                 5, 0, 0, 0, 0x78, 0x56, 0, 0};
const std::initializer_list<uint8_t> kThreeWire = {2, 0, 0, 0, 0x11, 0x11, 0, 0, 4, 0, 0, 0,
                                                   0x22, 0x22, 0, 0, 6, 0, 0, 0, 0x33, 0x33, 0, 0};

bool SameBytes(const void* a, const Bytes& b, size_t offset, size_t n)
{
    // The length is checked first, so a reply record that is too short gives false instead of a
    // read past its end.
    return b.size() >= offset + n && std::memcmp(a, b.data() + offset, n) == 0;
}

// A virtual-device record in its 60-byte wire form at offset 4 of the reply.
const Bytes kVdReply = Rec(64)
                           .At(4, {'V', 'D', '0', 0})
                           .At(28, {0x34, 0x12, 0, 1, 1, 1, 5, 0})
                           .At(36, {7, 0, 0, 0, 1, 0, 2, 3})
                           .At(48, {0, 0x10, 0, 0, 1, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0});

// Compares field by field with the literal bytes of kVdReply, whose record starts at byte 4. The 5
// at byte 34 of the reply must come out as dwDiskSlot, and the 2 and 3 at bytes 42 and 43 as
// wMemberPos and wArraySlot.
void CheckVd(const NelVdInfo& vd)
{
    EXPECT_STREQ(vd.szName, "VD0");
    EXPECT_EQ(vd.wMemberState, 0x1234);
    EXPECT_EQ(vd.byChannel, 1);
    EXPECT_EQ(vd.dwMaster, 1u);
    EXPECT_EQ(vd.dwIndexOnDisk, 1u);
    EXPECT_EQ(vd.dwDiskSlot, 5u);
    EXPECT_EQ(vd.dwVdSlot, 7u);
    EXPECT_EQ(vd.dwOne, 1u);
    EXPECT_EQ(vd.wMemberPos, 2);
    EXPECT_EQ(vd.wArraySlot, 3);
    // Bytes 48 to 55 are 00 10 00 00 01 00 00 00, little-endian 0x100001000. The value needs more
    // than 32 bits, so a lost upper half would show.
    EXPECT_EQ(vd.dw64Size, 0x100001000ull);
    EXPECT_EQ(vd.dw64Start, 0x20ull);
}

// One row of the table: the call to make, the frame it must send and the reply it gets. The last
// two members have defaults, so a row for a stub without outputs can end after its reply record.
struct StubCase {
    const char* name;
    std::function<int(Out&)> call;
    uint8_t command;
    Bytes request;                // the request record, byte for byte
    Bytes reply;                  // the reply record behind the status
    // Serves twice: the service sends it as the status, and the stub must return the same number.
    uint32_t status = 0;
    std::function<void(const Out&, const Bytes& reply)> check = {};
};

// Builds the table. The lambdas run after this function has returned, so they may use what
// outlives it, such as the globals and the static names, but not its local arrays.
std::vector<StubCase> StubCases()
{
    char s1[] = "S1", r0[] = "R0", m1[] = "M1", r01[] = "R01", r5[] = "R5";
    // Static, so the characters are still there when a create stub is called through its lambda,
    // and the lambdas can name the array without capturing it. std::string also gives the writable
    // char pointer that is passed on through data().
    static std::string names[5] = {s1, r0, m1, r01, r5};
    return {
        {"controller_num", [](Out& o) { return qx_get_controller_num(&o.count); }, 7,
         Rec(92).At(0, {1}), Rec(92).At(0, {1, 1}), 0,
         [](const Out& o, const Bytes&) { EXPECT_EQ(o.count, 1); }},
        {"controller_info", [](Out& o) { return qx_get_controller_info(1, &o.ctrl); }, 7,
         Rec(92).At(0, {2, 1}), Rec(92).At(0, {2, 1}).Fill(4, 88, 0x11), 0,
         [](const Out& o, const Bytes& r) { EXPECT_TRUE(SameBytes(&o.ctrl, r, 4, 88)); }},
        {"channel_info", [](Out& o) { return qx_get_channel_info(0, 1, &o.channel); }, 8,
         Rec(32).At(0, {1, 0, 1}), Rec(32).Fill(4, 28, 0x21), 0,
         [](const Out& o, const Bytes& r) { EXPECT_TRUE(SameBytes(&o.channel, r, 4, 28)); }},
        {"device_hub_Info", [](Out& o) { return qx_get_device_hub_Info(0, 1, 1, &o.hub); }, 9,
         Rec(52).At(0, {1, 0, 1, 1}), Rec(52).Fill(4, 48, 0x31), 0,
         [](const Out& o, const Bytes& r) { EXPECT_TRUE(SameBytes(&o.hub, r, 4, 48)); }},
        {"device_num", [](Out& o) { return qx_get_device_num_MIRELII(&o.mask); }, 10,
         Rec(296).At(0, {1}), Rec(296).At(4, {1, 0, 0, 0x80, 0, 0, 0, 0}).At(12, {0xEE}), 0,
         [](const Out& o, const Bytes&) {
             // Bytes 4 to 11 of the reply are one little-endian number: 01 00 00 80 and four zero
             // bytes make 0x80000001. The EE at byte 12 starts the second number.
             EXPECT_EQ(o.mask.dw64Mask, 0x80000001ull);  // slots 0 and 31
             EXPECT_EQ(o.mask.dw64Zero, 0xEEull);       // the halves come swapped
         }},
        {"device_info", [](Out& o) { return qx_get_device_info(5, &o.device); }, 10,
         Rec(296).At(0, {2, 5}), Rec(296).Fill(20, 276, 0x41), 0,
         [](const Out& o, const Bytes& r) { EXPECT_TRUE(SameBytes(&o.device, r, 20, 276)); }},
        {"device_by_phy", [](Out& o) { return qx_get_device_info_by_phy_address(0, 1, 6, &o.device); },
         10, Rec(296).At(0, {3, 0, 1, 6}), Rec(296).Fill(20, 276, 0x42), 0,
         [](const Out& o, const Bytes& r) { EXPECT_TRUE(SameBytes(&o.device, r, 20, 276)); }},
        {"device_by_array_pos",
         [](Out& o) { return qx_get_device_info_by_array_pos(2, 255, &o.device); }, 10,
         Rec(296).At(0, {4, 2, 255}), Rec(296).Fill(20, 276, 0x43), 0,
         [](const Out& o, const Bytes& r) { EXPECT_TRUE(SameBytes(&o.device, r, 20, 276)); }},
        {"array_num", [](Out& o) { return qx_get_array_num_MIRELII(0, &o.mask); }, 11,
         Rec(120).At(0, {1}), Rec(120).At(4, {0, 0, 0, 0x80, 1, 0, 0, 0}), 0,
         [](const Out& o, const Bytes&) { EXPECT_EQ(o.mask.dw64Mask, 0x180000000ull); }},
        {"sorted_array_index", [](Out& o) { return qx_get_sorted_array_index(&o.count, o.list); }, 11,
         Rec(120).At(0, {2}), Rec(120).At(0, {2}).At(4, {3, 4, 1, 9}), 0,
         [](const Out& o, const Bytes&) {
             // The reply holds the count 3 at byte 4 and the indexes 4, 1 and 9 right behind it,
             // in an order that is not numeric, so a stub that sorted them again would fail.
             EXPECT_EQ(o.count, 3);
             EXPECT_EQ(o.list[0], 4);
             EXPECT_EQ(o.list[1], 1);
             EXPECT_EQ(o.list[2], 9);
             // Entries past the count must read 255. The reply has zeros there and the list
             // started as zeros, so the 255 has to come from the stub, up to the last of the 32
             // entries.
             EXPECT_EQ(o.list[3], 255);
             EXPECT_EQ(o.list[31], 255);
         }},
        {"array_info", [](Out& o) { return qx_get_array_info(3, &o.array); }, 11,
         Rec(120).At(0, {3, 3}), Rec(120).Fill(4, 116, 0x51), 0,
         [](const Out& o, const Bytes& r) { EXPECT_TRUE(SameBytes(&o.array, r, 4, 116)); }},
        {"vd_by_pd_logic_index", [](Out& o) { return qx_get_vd_info_by_pd_logic_index(5, 1, &o.vd); },
         12, Rec(64).At(0, {3, 5, 1}), kVdReply, 0, [](const Out& o, const Bytes&) { CheckVd(o.vd); }},
        {"vd_by_array_pos", [](Out& o) { return qx_get_vd_info_by_array_pos(3, 2, &o.vd); }, 12,
         Rec(64).At(0, {4, 3, 2}), kVdReply, 0, [](const Out& o, const Bytes&) { CheckVd(o.vd); }},
        {"array_create_info",
         [](Out& o) { return qx_get_array_create_info_by_pds(2, kTwo, 1, 1, &o.limits); }, 2,
         Rec(112).At(0, {6, 2, 1}).At(24, {1}).At(48, kTwoWire),
         Rec(112).At(32, {0, 4, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}), 0,
         [](const Out& o, const Bytes&) {
             // The limits are little-endian 64-bit numbers at bytes 32 and 40 of the reply: 00 04
             // gives 0x400 and 00 10 gives 0x1000.
             EXPECT_EQ(o.limits.dw64MinMiB, 0x400u);
             EXPECT_EQ(o.limits.dw64MaxMiB, 0x1000u);
         }},
        {"create_span", [](Out&) { return qx_create_span_MIRELII(2, kTwo, 0x1000, 0, names[0].data(), 0); },
         2, Rec(112).At(0, {1, 2, 0}).At(16, {0, 0x10, 0, 0, 0, 0, 0, 0}).At(24, {'S', '1'}).At(48, kTwoWire),
         Rec(112)},
        {"create_stripe",
         [](Out&) { return qx_create_stripe_MIRELII(2, kTwo, 0x2000, 1, 64, names[1].data(), 1); }, 2,
         Rec(112).At(0, {2, 2, 1}).At(8, {64}).At(16, {0, 0x20, 0, 0, 1, 0, 0, 0}).At(24, {'R', '0'}).At(48, kTwoWire),
         Rec(112)},
        {"create_mirror", [](Out&) { return qx_create_mirror_MIRELII(2, kTwo, 0x100, 0, names[2].data(), 1); },
         2, Rec(112).At(0, {3, 2, 1}).At(16, {0, 1}).At(24, {'M', '1'}).At(48, kTwoWire), Rec(112), 211},
        {"create_raid01",
         [](Out&) { return qx_create_raid01_MIRELII(2, kTwo, 0x10, 0, 32, names[3].data(), 0); }, 2,
         Rec(112).At(0, {4, 2, 0}).At(8, {32}).At(16, {0x10}).At(24, {'R', '0', '1'}).At(48, kTwoWire),
         Rec(112)},
        {"create_raid5",
         [](Out&) { return qx_create_raid5_MIRELII(3, kThree, 0x30, 0, 16, 2, names[4].data(), 1, 1); }, 2,
         Rec(112).At(0, {5, 3, 1, 1}).At(8, {16, 0, 0, 0, 2, 0, 0, 0, 0x30}).At(24, {'R', '5'}).At(48, kThreeWire),
         Rec(112)},
        {"remove_raid", [](Out& o) { return qx_remove_raid_MIRELII(3, kThree, o.results); }, 3,
         Rec(392).At(1, {3}).At(8, kThreeWire), Rec(392).At(264, {0, 0, 0, 0, 217, 0, 0, 0, 0, 0, 0, 0}),
         217,
         [](const Out& o, const Bytes&) {
             // The record has room for 32 references of 8 bytes from byte 8 on, so the results
             // start at 8 + 256 = 264, four bytes each. The second one, at byte 268, carries 217,
             // and the call as a whole returns 217 too: a failing status must not keep the single
             // results from the caller.
             EXPECT_EQ(o.results[0], 0);
             EXPECT_EQ(o.results[1], 217);
             EXPECT_EQ(o.results[2], 0);
         }},
        {"add_spare", [](Out&) { return qx_mirror_add_spare_MIRELII(1, 0x4321, 7, 0x8765); }, 5,
         Rec(24).At(8, {1, 0, 0, 0, 0x21, 0x43, 0, 0, 7, 0, 0, 0, 0x65, 0x87, 0, 0}), Rec(19)},
        {"remove_spare", [](Out&) { return qx_mirror_remove_spare_MIRELII(1, 0x4321); }, 6,
         Rec(16).At(8, {1, 0, 0, 0, 0x21, 0x43, 0, 0}), Rec(11)},
        {"repair_with_spare", [](Out&) { return qx_repair_mirror_with_spare_MIRELII(2, 0x0102); }, 4,
         Rec(48).At(0, {1}).At(8, {2, 0, 0, 0, 2, 1, 0, 0}), Rec(43), 401},
        {"repair_new_disk", [](Out&) { return qx_repair_mirror_with_new_disk_MIRELII(2, 0x0102, 9, 0x0304); },
         4, Rec(48).At(0, {2}).At(8, {2, 0, 0, 0, 2, 1, 0, 0, 9, 0, 0, 0, 4, 3, 0, 0}), Rec(43)},
        {"repair_raid01", [](Out&) { return qx_repair_broken_raid01_MIRELII(2, 0x0102, 2, kTwo); }, 4,
         Rec(48).At(0, {3, 2}).At(8, {2, 0, 0, 0, 2, 1, 0, 0}).At(16, kTwoWire), Rec(43)},
        {"repair_raid5", [](Out&) { return qx_repair_raid5_with_new_disk_MIRELII(4, 0x0506, 10, 0x0708); },
         4, Rec(48).At(0, {4}).At(8, {4, 0, 0, 0, 6, 5, 0, 0, 10, 0, 0, 0, 8, 7, 0, 0}), Rec(43)},
        {"partition_info", [](Out& o) { return qx_get_partition_info(1, 3, 0x0abc, &o.partition); }, 13,
         Rec(172).At(1, {1}).At(4, {3, 0, 0, 0, 0xbc, 0x0a, 0, 0}), Rec(172).Fill(12, 160, 0x61), 0,
         [](const Out& o, const Bytes& r) { EXPECT_TRUE(SameBytes(&o.partition, r, 12, 160)); }},
        {"update_hardware_info", [](Out&) { return qx_update_hardware_info(); }, 14, Rec(4), Rec(0)},
        {"reload_driver", [](Out&) { return qx_reload_driver(1, "root", "pw"); }, 15,
         Rec(44).At(1, {1}).At(4, {'r', 'o', 'o', 't'}).At(24, {'p', 'w'}), Rec(0), 810},
        {"SMART_READ_DATA", [](Out& o) { return qx_exec_SMART_READ_DATA(3, 0x0102, &o.smart); }, 16,
         Rec(524).At(0, {2, 0, 0x00, 0x02, 3, 0, 0, 0, 2, 1, 0, 0}),
         Rec(524).At(2, {0x00, 0x02}).Fill(12, 512, 5), 0,
         [](const Out& o, const Bytes& r) { EXPECT_TRUE(SameBytes(&o.smart, r, 12, 512)); }},
        {"SMART_READ_THRESHOLD", [](Out& o) { return qx_exec_SMART_READ_THRESHOLD(3, 0x0102, &o.thresholds); },
         16, Rec(524).At(0, {3, 0, 0x00, 0x02, 3, 0, 0, 0, 2, 1, 0, 0}),
         Rec(524).At(2, {0x00, 0x02}).Fill(12, 512, 9), 0,
         [](const Out& o, const Bytes& r) { EXPECT_TRUE(SameBytes(&o.thresholds, r, 12, 512)); }},
        {"PD_SMART_status", [](Out& o) { return qx_get_PD_SMART_status_MIRELII(3, 0x0102, &o.status); }, 16,
         Rec(13).At(0, {4, 0, 1, 0, 3, 0, 0, 0, 2, 1, 0, 0}), Rec(13).At(2, {1}).At(12, {2}), 0,
         [](const Out& o, const Bytes&) { EXPECT_EQ(o.status, 2); }},
        {"exec_SMART", [](Out&) { return qx_exec_SMART(); }, 16, Rec(12).At(0, {5}), Rec(12), 803},
        {"protect_free_info", [](Out& o) { return qx_get_protect_free_info_by_pd(4, o.freeList); }, 17,
         Rec(4).At(0, {17, 4}), Rec(36).At(0, {17, 4, 2}).Fill(4, 32, 0x40), 0,
         [](const Out& o, const Bytes& r) {
             // The third byte of the reply says that 2 regions follow, 16 bytes each from byte 4
             // on: 4 + 2 * 16 = 36 bytes, the size of the whole record.
             EXPECT_TRUE(SameBytes(&o.frees[0], r, 4, 16));
             EXPECT_TRUE(SameBytes(&o.frees[1], r, 20, 16));
             const uint8_t* third = reinterpret_cast<const uint8_t*>(&o.frees[2]);
             EXPECT_EQ(third[0], 0xAB);  // no third region was sent: left as given
         }},
    };
}

using ClientStubsTest = ClientTest;

// Runs the table over one connection. For each row the handler is set first, then the stub is
// called, then the recorded frame and the outputs are compared.
TEST_F(ClientStubsTest, EveryStubSendsItsRecordAndUnpacksTheReply)
{
    const auto cases = StubCases();
    ASSERT_EQ(cases.size(), 34u);  // one row per exported stub
    for (const StubCase& c : cases) {
        // Adds the row's name to any failure below, since all rows share the same lines.
        SCOPED_TRACE(c.name);
        AnswerAll(c.status, c.reply);
        // Requests pile up over the rows, so each row is measured against the count before its own
        // call.
        const size_t before = service.RequestCount();
        Out out;
        EXPECT_EQ(c.call(out), int(c.status));
        const auto requests = service.Requests();
        // Exactly one frame per call: a repeated or an extra request fails here. Being an ASSERT,
        // it also keeps back() from being used on an empty list.
        ASSERT_EQ(requests.size(), before + 1);
        const Request& sent = requests.back();
        EXPECT_EQ(sent.command, c.command);
        EXPECT_EQ(sent.payload, c.request);
        // The payload check above does not see the header and the checksum; this one compares the
        // whole frame with one built by the service's own framing code.
        EXPECT_EQ(sent.raw, MakeFrame(c.command, c.request));
        if (c.check)
            c.check(out, c.reply);
    }
}

// Pins one whole frame without the help of MakeFrame, on which the table test relies. The length
// is 4 payload bytes plus the command, 5; the sum 05 + 0E is 13 hex, and 100 - 13 leaves the
// checksum ED.
TEST_F(ClientStubsTest, RescanFrameIsTheLiteralBytes)
{
    AnswerAll(0, {});
    ASSERT_EQ(qx_update_hardware_info(), 0);
    const Bytes expected = {0x55, 0xAA, 'Z', 'E', 'M', 0x00, 0x05, 0x0E, 0, 0, 0, 0, 0xED};
    EXPECT_EQ(service.Requests().back().raw, expected);
}

// The limits follow from the request records. Indexes travel in one byte, so 256 and -1 do not
// fit. A create record has 112 bytes with references from byte 48 on, which leaves room for (112 -
// 48) / 8 = 8 of them; removal has room for 32, and the RAID 0+1 repair for (48 - 16) / 8 = 4.
TEST_F(ClientStubsTest, ArgumentsOutOfRangeAreRefusedWithoutSending)
{
    Out o;
    // One more than a create record can hold. The entries are zero because the count alone has to
    // cause the refusal.
    NelIndexMagic nine[9] = {};
    NelIndexMagic many[33] = {};
    // 24 letters, one too many for a 24-byte field that also needs its zero byte. The rows about
    // other arguments pass name24 + 20, the short name "uvwx", so that the name is not what gets
    // them refused.
    char name24[] = "abcdefghijklmnopqrstuvwx";
    // The user and password fields have 20 bytes each, so 20 characters leave no room for the zero
    // byte.
    const std::string user20(20, 'u');
    // The calls run while this array is being filled; the loop below then looks at the stored
    // return codes and names each row that differs.
    const struct {
        const char* what;
        int rc;
    } refused[] = {
        {"controller 256", qx_get_controller_info(256, &o.ctrl)},
        {"controller -1", qx_get_controller_info(-1, &o.ctrl)},
        {"controller info null", qx_get_controller_info(0, nullptr)},
        {"controller count null", qx_get_controller_num(nullptr)},
        {"channel 256", qx_get_channel_info(0, 256, &o.channel)},
        {"hub 256", qx_get_device_hub_Info(0, 0, 256, &o.hub)},
        {"device 256", qx_get_device_info(256, &o.device)},
        {"phy device 256", qx_get_device_info_by_phy_address(0, 0, 256, &o.device)},
        {"array pos array 256", qx_get_device_info_by_array_pos(256, 0, &o.device)},
        {"array 256", qx_get_array_info(256, &o.array)},
        {"vd device 256", qx_get_vd_info_by_pd_logic_index(256, 0, &o.vd)},
        {"vd array 256", qx_get_vd_info_by_array_pos(256, 0, &o.vd)},
        {"device mask null", qx_get_device_num_MIRELII(nullptr)},
        {"array mask null", qx_get_array_num_MIRELII(0, nullptr)},
        {"sorted count null", qx_get_sorted_array_index(nullptr, o.list)},
        {"sorted list null", qx_get_sorted_array_index(&o.count, nullptr)},
        {"create nine", qx_create_mirror_MIRELII(9, nine, 1, 0, name24 + 20, 0)},
        {"create count -1", qx_create_span_MIRELII(-1, nine, 1, 0, name24 + 20, 0)},
        {"create refs null", qx_create_stripe_MIRELII(2, nullptr, 1, 0, 64, name24 + 20, 0)},
        {"create name 24", qx_create_raid5_MIRELII(3, nine, 1, 0, 64, 0, name24, 0, 0)},
        {"create name null", qx_create_raid01_MIRELII(2, nine, 1, 0, 64, nullptr, 0)},
        {"limits nine", qx_get_array_create_info_by_pds(9, nine, 1, 0, &o.limits)},
        {"limits null", qx_get_array_create_info_by_pds(2, nine, 1, 0, nullptr)},
        {"remove 33", qx_remove_raid_MIRELII(33, many, o.results)},
        {"remove results null", qx_remove_raid_MIRELII(1, many, nullptr)},
        {"raid01 repair five", qx_repair_broken_raid01_MIRELII(0, 0, 5, nine)},
        {"reload user 20", qx_reload_driver(1, user20.c_str(), "pw")},
        {"reload password 20", qx_reload_driver(1, "root", user20.c_str())},
        {"reload null", qx_reload_driver(1, nullptr, "pw")},
        {"SMART data null", qx_exec_SMART_READ_DATA(0, 0, nullptr)},
        {"SMART thresholds null", qx_exec_SMART_READ_THRESHOLD(0, 0, nullptr)},
        {"SMART status null", qx_get_PD_SMART_status_MIRELII(0, 0, nullptr)},
        {"free list null", qx_get_protect_free_info_by_pd(0, nullptr)},
        {"task null", NelSyncMigReplace_NET(Main(), nullptr)},
        {"task session null", NelSendAsyncTaskCmd(nullptr, nullptr)},
    };
    for (const auto& r : refused)
        EXPECT_EQ(r.rc, 2000) << r.what;
    // One check for all the calls together: the service records whatever arrives, even with no
    // handler set, so a single frame from any row would make this fail.
    EXPECT_EQ(service.RequestCount(), 0u);
}

// The other side of the limits in the test before: one character less and the same calls go
// through.
TEST_F(ClientStubsTest, LongestTextsThatFitAreSent)
{
    AnswerAll(0, {});
    char name23[] = "abcdefghijklmnopqrstuvw";
    const std::string text19(19, 'x');
    EXPECT_EQ(qx_create_span_MIRELII(2, kTwo, 1, 0, name23, 0), 0);
    EXPECT_EQ(qx_reload_driver(1, text19.c_str(), text19.c_str()), 0);
    const auto sent = service.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload[24 + 22], 'w');
    // The name field runs from byte 24 to byte 47. The 23 letters end at byte 46, and byte 47 is
    // left for the zero.
    EXPECT_EQ(sent[0].payload[24 + 23], 0);  // its zero byte ends the field
    // The user field runs from byte 4 to byte 23 and the password starts at byte 24, so without
    // this zero the two texts would run together.
    EXPECT_EQ(sent[1].payload[4 + 19], 0);
    EXPECT_EQ(sent[1].payload[24 + 18], 'x');
}

// Both threads use stubs that take no session argument, so they share one connection, and each
// exchange has to be finished before the other thread's begins.
TEST_F(ClientStubsTest, TwoThreadsNeverInterleaveTheirExchanges)
{
    // The controller record's first word echoes the index asked for, so a
    // reply that reached the wrong thread would show.
    service.SetHandler([](const Request& r) {
        // Byte 1 of the request is the controller index. It goes back in byte 1 and again in byte
        // 4, where the controller record starts, so a request for controller 2 yields dwCtrlNumber
        // 2.
        return StatusReply(r, 0, Rec(92).At(0, {2, r.payload.at(1)}).At(4, {r.payload.at(1)}));
    });
    // Each thread counts into an int of its own, so the counters need no lock; they are read after
    // the joins.
    auto worker = [](int controller, int* wrong) {
        for (int i = 0; i < 40; ++i) {
            NelControllerInfo info{};
            if (qx_get_controller_info(controller, &info) != 0 || int(info.dwCtrlNumber) != controller)
                ++*wrong;
        }
    };
    int wrongA = 0, wrongB = 0;
    std::thread a(worker, 1, &wrongA), b(worker, 2, &wrongB);
    a.join();
    b.join();
    EXPECT_EQ(wrongA, 0);
    EXPECT_EQ(wrongB, 0);
    // Two threads with 40 calls each make 80 requests, none lost and none sent twice.
    EXPECT_EQ(service.RequestCount(), 80u);
}

// Goes through three replies to the same task: one that matches, one about another object, and one
// with a status other than 0 that still counts as success.
TEST_F(ClientStubsTest, TaskRequestsOnASessionOfTheirOwn)
{
    // A start of a RAID 1 synchronisation: the reply carries the task's state.
    service.SetHandler([](const Request& r) {
        // Starting from the request keeps the codes and the object as they were sent, so the
        // client can tell that the reply belongs to its task. Just the progress fields are
        // changed: 40 at bytes 12 and 13, and 5 at byte 14.
        Bytes record = r.payload;
        PutLE16(record, 12, 40);
        record[14] = 5;
        return StatusReply(r, 0, record);
    });
    NelAsyncTaskData task{};
    task.uTaskCode = 1;
    task.uAction = 1;
    task.uObject1 = 3;
    task.wMagic1 = 0x0a0b;
    ASSERT_EQ(NelSyncMigReplace_NET(Main(), &task), 0);
    // The object 3 and the magic 0x0a0b travel as little-endian 16-bit numbers at bytes 2 and 4.
    // The 1 at byte 15 comes from none of the assignments above.
    const Bytes expected = Rec(16).At(0, {1, 1, 3, 0, 0x0b, 0x0a}).At(15, {1});
    EXPECT_EQ(service.Requests().back().command, 1);
    EXPECT_EQ(service.Requests().back().payload, expected);
    // The results are written into the structure the caller passed in, so it is both request and
    // reply.
    EXPECT_EQ(task.uPercent, 40);
    EXPECT_EQ(task.uStatus, 5);

    // A reply about another task is no answer to this one.
    service.SetHandler([](const Request& r) {
        Bytes record = r.payload;
        // Byte 2 is the low byte of the object: the reply now speaks of object 9 while the task
        // asks about 3. The status is still 0, so the mismatch alone has to produce the 2003
        // below.
        record[2] = 9;
        return StatusReply(r, 0, record);
    });
    EXPECT_EQ(NelSyncMigReplace_NET(Main(), &task), 2003);

    // 1112 counts as success and still brings the record back.
    service.SetHandler([](const Request& r) { return StatusReply(r, 1112, r.payload); });
    // The payload came back unchanged, so the reply matches the task; the caller gets the 1112
    // itself, not a 0 in its place.
    EXPECT_EQ(NelSyncMigReplace_NET(Main(), &task), 1112);
}

}  // namespace
}  // namespace zemtest
