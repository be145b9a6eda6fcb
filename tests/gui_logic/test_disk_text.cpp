/*
 * Checks the texts shown for disks, arrays, virtual disks and their layout, and the small
 * decisions behind them, such as sync direction and IDE mode. Each test builds zeroed records,
 * sets the few fields that matter and compares the complete output with the English wording. The
 * fixture loads that language file, installs the fake client calls and records message boxes, all
 * afresh for each test. Most texts depend only on the record passed in; the partition text and the
 * IDE mode check also go through the fake. Trailing spaces and line breaks are part of the
 * expected strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "DiskText.h"
#include "FakeQx.h"
#include "ResultText.h"
#include "TestSupport.h"

using namespace zukagui;
using test::Zeroed;

namespace {

// The members are set up in the order they are declared and undone in reverse, so texts, fake and
// recorder are in place for the whole test body.
class DiskTexts : public ::testing::Test {
protected:
    // Without the language file every comparison of wording would fail, so the test stops here
    // with one clear cause.
    void SetUp() override { ASSERT_TRUE(texts.loaded); }

    // An unconfigured disk. The padded model and serial are copied without a terminating zero,
    // which the zeroed record supplies. At 2048 sectors per MB the two capacities come to 76,319
    // and 76,293 MB, far enough apart to show which field a text used. Slot 4 and magic 77 return
    // in the partition test.
    static NelDeviceInfo Dev()
    {
        auto d = Zeroed<NelDeviceInfo>();
        std::memcpy(d.szModel, "  WDC WD800  ", 13);
        std::memcpy(d.szSerial, " WX123  ", 8);
        d.dw64Capacity = 156301488;
        d.dw64CapacityAgain = 156250000;
        d.dwSlot = 4;
        d.wMagic = 77;
        return d;
    }
    // An array in Mirel format with slot 6 and magic 99, values that differ from those of Dev() so
    // that a mix-up of disk and array shows.
    static NelArrayInfo Arr(std::uint8_t type, const char* name = "data")
    {
        auto a = Zeroed<NelArrayInfo>();
        a.byRaidType = type;
        a.dwSlot = a.bySlot = 6;
        a.wMagic = 99;
        a.byMemberCount = 2;
        a.byVersion3 = kArrayFormatMirel;
        // A name as long as the field fills it completely and leaves no terminating zero.
        std::memcpy(a.szName, name, std::min(std::strlen(name), sizeof a.szName));
        return a;
    }
    // Runs one formatter on a record. The output starts as "stale", so a formatter that appends,
    // or returns without writing, is noticed even where the expected text is empty.
    template <typename R, typename F>
    static std::string Text(F f, const R& rec)
    {
        std::string out = "stale";
        f(&rec, out);
        return out;
    }

    test::EnglishTexts texts;
    test::FakeQx qx;
    test::BoxRecorder boxes;
};

// The flags build up on one record: dwConfigured alone makes a K-RAID member, and dwVersion3 on
// top of it a Mirel member. Null records answer false.
TEST_F(DiskTexts, RecordTests)
{
    NelDeviceInfo d = Dev();
    EXPECT_TRUE(IsNonRaidDisk(&d));
    EXPECT_FALSE(IsKRaidMember(&d));
    d.dwConfigured = 1;
    EXPECT_TRUE(IsKRaidMember(&d));
    EXPECT_FALSE(IsMirelMember(&d));
    d.dwVersion3 = 1;
    EXPECT_TRUE(IsMirelMember(&d));
    EXPECT_FALSE(IsAtapiDevice(&d));
    // Despite its name this field holds a device type code: 1 is ATAPI and 2 is SATA, as the list
    // of type texts in DiskFeatures also shows.
    d.byNotRaidDisk = 1;
    EXPECT_TRUE(IsAtapiDevice(&d));
    d.byNotRaidDisk = 2;
    EXPECT_TRUE(IsSataDevice(&d));
    NelArrayInfo free = Arr(NEL_RAID_FREE_DISK);
    EXPECT_TRUE(IsFreeDiskRecord(&free));
    NelArrayInfo mirror = Arr(NEL_RAID_MIRROR);
    EXPECT_FALSE(IsFreeDiskRecord(&mirror));
    EXPECT_FALSE(IsAtapiDevice(nullptr));
    EXPECT_FALSE(IsNonRaidDisk(nullptr));
    EXPECT_FALSE(IsFreeDiskRecord(nullptr));
}

TEST_F(DiskTexts, NamesAndPositions)
{
    NelDeviceInfo d = Dev();
    EXPECT_EQ(Text(FormatDiskNameOf, d), "WDC WD800 WX123");
    // Fields without a terminating zero stay inside the field.
    std::memset(d.szSerial, 'S', sizeof d.szSerial);
    EXPECT_EQ(Text(FormatDiskNameOf, d), "WDC WD800 " + std::string(32, 'S'));

    struct Case {
        std::uint8_t ctrl, channel, hub, port;
        std::uint32_t master;
        const char* want;
    };
    // With hub code 0 the port is left out and the text ends in a space after Master or Slave.
    // With a hub, its kind and port follow and there is no trailing space; port 0 is still
    // printed.
    const Case cases[] = {
        {0, 1, 0, 255, 1, "Controller 0, Channel 1, Master "},
        {0, 0, 0, 255, 0, "Controller 0, Channel 0, Slave "},
        {0, 1, 1, 3, 1, "Controller 0, Channel 1, Master, Port multiplier, Port 3"},
        {1, 0, 2, 0, 0, "Controller 1, Channel 0, Slave, USB hub, Port 0"},
        {0, 0, 3, 1, 1, "Controller 0, Channel 0, Master, IEEE 1394 hub, Port 1"},
        {0, 0, 4, 1, 1, "Controller 0, Channel 0, Master, SATA hub, Port 1"},
        {0, 0, 5, 1, 1, "Controller 0, Channel 0, Master, ATA hub, Port 1"},
        {0, 0, 6, 1, 1, "Controller 0, Channel 0, Master, RAID hub, Port 1"},
        {0, 0, 7, 1, 1, "Controller 0, Channel 0, Master, Unknown hub, Port 1"},
    };
    for (const Case& c : cases) {
        d.byCtrlIndex = c.ctrl;
        d.byChannelId = c.channel;
        d.byHub = c.hub;
        d.byHubPort = c.port;
        d.dwMaster = c.master;
        EXPECT_EQ(Text(GetDiskPositionText, d), c.want);
        // The layout record holds the same position in differently named fields and has to give
        // the same text.
        auto info = Zeroed<PdLayoutInfo>();
        info.wController = c.ctrl;
        info.byChannel = c.channel;
        info.byHub = c.hub;
        info.byHubPort = c.port;
        info.dwMaster = c.master;
        EXPECT_EQ(Text(GetLayoutPositionText, info), c.want);
    }

    auto hub = Zeroed<NelDeviceHubInfo>();
    const char* hubTypes[] = {"Port multiplier", "USB hub", "IEEE 1394 hub", "SATA hub", "ATA hub", "RAID hub",
                              "Unknown hub"};
    // Here the kinds count from 0, while byHub in the cases above counts from 1: a port multiplier
    // is byHubType 0 but byHub 1.
    for (std::uint8_t t = 0; t < 7; ++t) {
        hub.byHubType = t;
        EXPECT_EQ(Text(GetHubTypeText, hub), hubTypes[t]);
    }
    hub.byCtrlIndex = 0;
    hub.byChannel = 1;
    hub.byOnMaster = 0;
    EXPECT_EQ(Text(GetHubPositionText, hub), "Controller 0, Channel 1, Slave");

    auto channel = Zeroed<NelChannelInfo>();
    const char* cables[] = {"40 pins", "80 pins", "SATA", "Quorvid", "Unknown"};
    // Codes 0 to 3 have a name; 4 stands for the codes beyond them.
    for (std::uint8_t t = 0; t < 5; ++t) {
        channel.byCableType = t;
        EXPECT_EQ(Text(GetCableTypeText, channel), cables[t]);
    }
}

TEST_F(DiskTexts, DiskStatusForEveryBit)
{
    struct Case {
        std::uint16_t status;
        bool replacing;
        const char* want;
    };
    // Texts are joined in a fixed order: risk, reboot, synchronization, raw. Replacing is shown
    // only when no bit is set, so 0x87 with replacing set gives four texts and no Replacing.
    // Failed and Unplugged stand alone and hide the rest. Bit 0x10 gives an empty text, not
    // Normal.
    const Case cases[] = {
        {0, false, "Normal"},
        {0, true, "Replacing"},
        {kPdNeedReboot, false, "Need system reboot"},
        {kPdNeedSync, false, "Need to be synchronized"},
        {kPdAtRisk, false, "Risk of data loss"},
        {kPdRaw, false, "Raw"},
        {0x05, false, "Risk of data loss, Need system reboot"},
        {0x87, true, "Risk of data loss, Need system reboot, Need to be synchronized, Raw"},
        {kPdFailed, false, "Failed"},
        {kPdFailed | kPdAtRisk | kPdNeedReboot, false, "Failed"},
        {kPdUnplugged, false, "Unplugged"},
        {0x28, false, "Unplugged"},
        {0x10, false, ""}, // a bit without a text of its own
    };
    for (const Case& c : cases) {
        NelDeviceInfo d = Dev();
        d.wFlags = c.status;
        d.dwReplacing = c.replacing;
        EXPECT_EQ(Text(GetDiskStatusText, d), c.want) << std::hex << c.status;
    }
}

TEST_F(DiskTexts, DiskFeatures)
{
    NelDeviceInfo d = Dev();
    EXPECT_EQ(Text(GetDiskFormatText, d), "Non-RAID");
    d.dwConfigured = 1;
    EXPECT_EQ(Text(GetDiskFormatText, d), "K-RAID");
    // dwConfigured is still set here, so the version flag has to be looked at first.
    d.dwVersion3 = 1;
    EXPECT_EQ(Text(GetDiskFormatText, d), "Mirel");

    const char* types[] = {"ATA device", "ATAPI device", "SATA", "USB device", "IEEE 1394 device", "RAID device",
                           "Unknown device type"};
    for (std::uint8_t t = 0; t < 7; ++t) {
        d.byNotRaidDisk = t;
        EXPECT_EQ(Text(GetDeviceTypeText, d), types[t]);
    }
    std::string s;
    // A negative code must fall into the unknown case and not index a table.
    GetDeviceTypeTextByCode(-1, s);
    EXPECT_EQ(s, "Unknown device type");

    // The two capacities come from different fields and both round down: 156301488 / 2048 is
    // 76,319 and 156250000 / 2048 is 76,293. Only the real capacity ends in a space.
    EXPECT_EQ(Text(GetDiskCapacityText, d), "76,319 MB");
    EXPECT_EQ(Text(GetDiskRealCapacityText, d), "76,293 MB ");
    EXPECT_EQ(Text(GetSystemDiskText, d), "No");
    d.bySystemDisk = 2;
    EXPECT_EQ(Text(GetSystemDiskText, d), "Yes");

    // The byte holds the highest mode, and the text lists each mode from 0 up to it. So 0 still
    // means one supported mode, and 255 means none.
    d.byModes[kModeHighestPio] = 4;
    d.byModes[kModeHighestMwDma] = 0;
    d.byModes[kModeHighestUdma] = 5;
    EXPECT_EQ(Text(GetPioModesText, d), "Mode 0, 1, 2, 3, 4");
    EXPECT_EQ(Text(GetMwDmaModesText, d), "Mode 0");
    EXPECT_EQ(Text(GetUdmaModesText, d), "Mode 0, 1, 2, 3, 4, 5");
    d.byModes[kModeHighestUdma] = 255;
    EXPECT_EQ(Text(GetUdmaModesText, d), "Not supported");

    struct Mode {
        std::uint8_t byte;
        const char* want;
    };
    // The top three bits choose the kind and the low five are the mode number: 0x45 is 010 00101,
    // Ultra DMA mode 5. 0x7F is 011 11111, an unknown kind with number 31.
    const Mode modes[] = {{0x04, "PIO mode 4"}, {0x22, "Multiword DMA mode 2"}, {0x45, "Ultra DMA mode 5"},
                          {0x7F, "Unknown transfer mode 31"}, {0xE0, "Unknown transfer mode 0"}};
    for (const Mode& m : modes) {
        d.byModes[kModeCurrent] = m.byte;
        EXPECT_EQ(Text(GetTransferModeText, d), m.want);
    }

    // Support is decided first: with dwDriver216 at 0 the enabled flag in byDriver217 does not
    // matter.
    d.dwDriver216 = 0;
    d.byDriver217 = 1;
    EXPECT_EQ(Text(GetNcqText, d), "Not supported");
    // The low byte of 0x100 is zero, so a check that cut the value to one byte would wrongly say
    // not supported.
    d.dwDriver216 = 0x100;
    EXPECT_EQ(Text(GetNcqText, d), "Supported, enabled");
    d.byDriver217 = 0;
    EXPECT_EQ(Text(GetNcqText, d), "Supported, disabled");
}

TEST_F(DiskTexts, MemberRolesOfEveryArrayType)
{
    struct Case {
        int type, pos;
        const char* want;
    };
    // For a mirror the position itself is the role: 0 source, 1 mirror, 2 spare, beyond that
    // unknown. In RAID 0+1 the mirror half starts at position 8, so position 9 is mirror stripe
    // disk 9 - 8 = 1.
    const Case cases[] = {
        {NEL_RAID_STRIPE, 2, "Array data RAID 0 stripe disk 2"},
        {NEL_RAID_MIRROR, 0, "Array data RAID 1 source disk"},
        {NEL_RAID_MIRROR, 1, "Array data RAID 1 mirror disk"},
        {NEL_RAID_MIRROR, 2, "Array data RAID 1 spare disk"},
        {NEL_RAID_MIRROR, 3, "Array data Unknown disk role"},
        {NEL_RAID_RAID5, 1, "Array data RAID 5 stripe disk 1"},
        {kRaidType6, 1, "Array data RAID 6"},
        {NEL_RAID_SPAN, 3, "Array data Span disk 3"},
        {NEL_RAID_RAID01, 1, "Array data RAID 0+1, source stripe disk 1"},
        {NEL_RAID_RAID01, 9, "Array data RAID 0+1, mirror stripe disk 1"},
        {kRaidTypeSimple, 0, "Array data Simple RAID"},
        {NEL_RAID_FREE_DISK, 0, "Array data Unknown"},
    };
    for (const Case& c : cases) {
        std::string out;
        FormatMemberRole(c.type, c.pos, "data", out);
        EXPECT_EQ(out, c.want);

        // The same cases once more through the records, where the type and name come from the
        // array and the position from the virtual disk.
        NelArrayInfo arr = Arr(static_cast<std::uint8_t>(c.type));
        auto vd = Zeroed<NelVdInfo>();
        vd.wMemberPos = static_cast<std::uint16_t>(c.pos);
        GetVdRoleText(&vd, &arr, out);
        EXPECT_EQ(out, c.want);
    }
    // A name of 24 characters has no terminating zero.
    NelArrayInfo arr = Arr(NEL_RAID_SPAN, "ABCDEFGHIJKLMNOPQRSTUVWX");
    auto vd = Zeroed<NelVdInfo>();
    std::string out;
    GetVdRoleText(&vd, &arr, out);
    EXPECT_EQ(out, "Array ABCDEFGHIJKLMNOPQRSTUVWX Span disk 0");
    // An array with format value 0 gets no role from the virtual disk, only the unknown text.
    arr.byVersion3 = 0;
    GetVdRoleText(&vd, &arr, out);
    EXPECT_EQ(out, "Unknown");

    NelDeviceInfo d = Dev();
    arr = Arr(NEL_RAID_STRIPE);
    GetDiskRoleText(&d, &arr, out);
    EXPECT_EQ(out, "Not in any array");
    d.dwConfigured = 1;
    // w255a supplies the member position, hence stripe disk 1.
    d.w255a = 1;
    GetDiskRoleText(&d, &arr, out);
    EXPECT_EQ(out, "Array data RAID 0 stripe disk 1");
    // With the version flag set on the disk the role is empty, and the text of the previous call
    // must be cleared.
    d.dwVersion3 = 1;
    GetDiskRoleText(&d, &arr, out);
    EXPECT_EQ(out, "");
}

TEST_F(DiskTexts, ArrayTextsOfEveryTypeAndFormat)
{
    struct Type {
        int code;
        const char* want;
    };
    // 3 lies between valid codes and 255 lies above them; both must end in the unexpected text.
    const Type types[] = {{0, "RAID 0 (Striping)"},   {1, "RAID 1 (Mirroring)"}, {5, "RAID 5"},
                          {6, "RAID 6"},              {8, "Span (JBOD)"},
                          {9, "RAID 0+1 (Striping and Mirroring)"}, {10, "Simple RAID"},
                          {255, "Unexpected RAID type"}, {3, "Unexpected RAID type"}};
    for (const Type& t : types) {
        NelArrayInfo a = Arr(static_cast<std::uint8_t>(t.code));
        EXPECT_EQ(Text(GetArrayTypeText, a), t.want);
    }

    NelArrayInfo a = Arr(NEL_RAID_RAID5);
    EXPECT_EQ(Text(GetArrayFormatText, a), "Mirel");
    a.byVersion3 = 0;
    EXPECT_EQ(Text(GetArrayFormatText, a), "K-RAID");
    // Format 3 is neither 0 nor the Mirel value, so it is named Unknown instead of falling to one
    // of the two.
    a.byVersion3 = 3;
    EXPECT_EQ(Text(GetArrayFormatText, a), "Unknown");
    EXPECT_EQ(Text(GetArrayNameText, a), "data");
    a.byMemberCount = 3;
    EXPECT_EQ(Text(GetMemberCountText, a), "3");
    // The capacity is still 0 from the zeroed record, and that reads as Unknown, not as 0 MB.
    EXPECT_EQ(Text(GetArrayCapacityText, a), "Unknown");
    a.dw64Capacity = 2048ull * 1234567;
    EXPECT_EQ(Text(GetArrayCapacityText, a), "1,234,567 MB");
    EXPECT_EQ(Text(GetContainsOsText, a), "No");
    // The system mark is not a plain flag: 1 still answers No, and only 2 answers Yes.
    a.bySystem = 1;
    EXPECT_EQ(Text(GetContainsOsText, a), "No");
    a.bySystem = 2;
    EXPECT_EQ(Text(GetContainsOsText, a), "Yes");
    EXPECT_EQ(Text(GetAccessOptimizedText, a), "No");
    a.dwRaid5Layout = 512;
    EXPECT_EQ(Text(GetAccessOptimizedText, a), "Yes");
}

TEST_F(DiskTexts, ArrayStatusForEveryState)
{
    struct Case {
        std::uint8_t type;
        std::uint16_t flags;
        std::uint32_t replace, migrate, task;
        const char* want;
    };
    // A replacement or the broken flag gives one text that hides the others. Otherwise texts are
    // joined in the order reboot, synchronization, warning, migration. The task value turns a
    // pending step into a running one: 1 gives Synchronizing, 2 gives Migrating and 3 gives both.
    // A pending migration on a mirror yields an empty text, not Normal.
    const Case cases[] = {
        {NEL_RAID_MIRROR, 0, 0, 0, 0, "Normal"},
        {NEL_RAID_MIRROR, 0, 1, 0, 0, "In replacement"},
        {NEL_RAID_MIRROR, NEL_RA_BROKEN, 1, 0, 3, "Replacing"},
        {NEL_RAID_MIRROR, 0, 1, 0, 1, "Replacing"},
        {NEL_RAID_MIRROR, NEL_RA_BROKEN | NEL_RA_NEED_SYNC, 0, 0, 0, "Broken"},
        {NEL_RAID_MIRROR, NEL_RA_NEED_RESTART, 0, 0, 0, "Need system reboot"},
        {NEL_RAID_MIRROR, NEL_RA_NEED_SYNC, 0, 0, 0, "Need to be synchronized"},
        {NEL_RAID_MIRROR, NEL_RA_NEED_SYNC, 0, 0, 1, "Synchronizing"},
        {NEL_RAID_MIRROR, NEL_RA_MEMBER_STATE2, 0, 0, 0, "Warning"},
        {NEL_RAID_MIRROR, 0, 0, 1, 0, ""}, // a mirror never migrates
        {NEL_RAID_STRIPE, 0, 0, 1, 0, "Need to migrate"},
        {NEL_RAID_RAID5, 0, 0, 1, 2, "Migrating"},
        {NEL_RAID_SPAN, 0, 0, 1, 0, "Need to migrate"},
        {NEL_RAID_RAID01, NEL_RA_NEED_RESTART | NEL_RA_NEED_SYNC, 0, 1, 0,
         "Need system reboot, Need to be synchronized, Need to migrate"},
        {NEL_RAID_RAID5, NEL_RA_NEED_RESTART | NEL_RA_NEED_SYNC | NEL_RA_MEMBER_STATE2, 0, 1, 3,
         "Need system reboot, Synchronizing, Warning, Migrating"},
    };
    for (const Case& c : cases) {
        NelArrayInfo a = Arr(c.type);
        a.wFlags = c.flags;
        a.dwInReplacePair = c.replace;
        a.dwMigrationPending = c.migrate;
        a.dwRunningTask = c.task;
        // The type is cast to int for the failure message because a uint8_t would be printed as a
        // character.
        EXPECT_EQ(Text(GetArrayStatusText, a), c.want)
            << int(c.type) << " flags " << c.flags << " task " << c.task;
    }
}

TEST_F(DiskTexts, SizesAreGroupedByThousands)
{
    struct Case {
        std::uint64_t v;
        const char* want;
    };
    // The values sit on both sides of a new comma (999 and 1,000), at the 32-bit limit and at the
    // 64-bit limit with its 20 digits.
    const Case cases[] = {{0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"},
                          {1000000, "1,000,000"}, {4294967295u, "4,294,967,295"},
                          {UINT64_MAX, "18,446,744,073,709,551,615"}};
    for (const Case& c : cases) {
        std::string out;
        FormatThousands64(c.v, out);
        EXPECT_EQ(out, c.want);
        // The 32-bit function is tried only with values that fit, as the cast would cut off larger
        // ones.
        if (c.v <= UINT32_MAX) {
            FormatThousands(static_cast<std::uint32_t>(c.v), out);
            EXPECT_EQ(out, c.want);
        }
    }
    std::string out;
    // 2047 sectors are one short of another MB and are dropped. This function ends its text with a
    // space, GetSizeMbText does not.
    GetSizeText(2048ull * 12345 + 2047, out);
    EXPECT_EQ(out, "12,345 MB ");
    GetSizeMbText(2048ull * 12345, out);
    EXPECT_EQ(out, "12,345 MB");
    auto vd = Zeroed<NelVdInfo>();
    vd.dw64Size = 2048 * 1000;
    GetVdSizeText(&vd, out);
    EXPECT_EQ(out, "1,000 MB ");
    auto info = Zeroed<PdLayoutInfo>();
    info.dwFreeCount = 2;
    // Segments give their first and last sector, both included: 0 to 6143 is 3 MB and 10000 to
    // 12047 is 1 MB, together 4 MB.
    info.FreeSeg[0] = {0, 0, 2048 * 3 - 1};
    info.FreeSeg[1] = {0, 10000, 10000 + 2048 - 1};
    GetTotalFreeSpaceText(&info, out);
    EXPECT_EQ(out, "4 MB ");
    EXPECT_DOUBLE_EQ(GetSizeRatio(2048 * 3, 2048 * 4), 0.75);
    // Both sizes are cut to whole MB before dividing, which gives 3 / 4. Dividing the sectors,
    // 8191 / 8292, would give about 0.99.
    EXPECT_DOUBLE_EQ(GetSizeRatio(2048 * 3 + 2047, 2048 * 4 + 100), 0.75);
    // A total of zero answers 0.0 instead of dividing by it.
    EXPECT_EQ(GetSizeRatio(5, 0), 0.0);
}

// Compares whole reports, so a change to one of the single texts or its trailing space shows up
// here as well.
TEST_F(DiskTexts, Reports)
{
    auto info = Zeroed<PdLayoutInfo>();
    info.dw64Capacity = 2048ull * 80000;
    info.dwMaster = 1;
    info.byChannel = 1;
    info.byDevType = kDevSata;
    info.dwFreeCount = 1;
    info.FreeSeg[0] = {0, 0, 2048ull * 5000 - 1};
    info.dw64MaxFree = 2048ull * 5000;
    std::string out;
    FormatDiskReport(&info, out);
    EXPECT_EQ(out,
              "\r\n   Capacity: 80,000 MB \r\n"
              "   Physical position: Controller 0, Channel 1, Master \r\n"
              "   Total free space: 5,000 MB \r\n"
              "   Largest free space: 5,000 MB \r\n"
              "   System disk: No\r\n"
              "   Device type: SATA");

    NelArrayInfo a = Arr(NEL_RAID_MIRROR);
    a.dw64Capacity = 2048ull * 40000;
    FormatArrayReport(&a, out);
    EXPECT_EQ(out,
              "\r\n   Array type: RAID 1 (Mirroring)\r\n"
              "   Array name: data\r\n"
              "   Array index: 6\r\n"
              "   Version: Mirel\r\n"
              "   Array status: Normal\r\n"
              "   Capacity: 40,000 MB\r\n"
              "   Contains the operating system: No\r\n"
              "   Number of virtual devices: 2\r\n");
    // The task report puts a blank line between its entries, leaves out status and member count,
    // and ends without a line break.
    FormatTaskArrayReport(&a, out);
    EXPECT_EQ(out,
              "\r\n   Array type: RAID 1 (Mirroring)\r\n\r\n"
              "   Array name: data\r\n\r\n"
              "   Array index: 6\r\n\r\n"
              "   Version: Mirel\r\n\r\n"
              "   Capacity: 40,000 MB\r\n\r\n"
              "   Contains the operating system: No");
    std::string sync;
    FormatSyncArrayReport(&a, sync);
    // The report for synchronizing has to equal the one for tasks character by character.
    EXPECT_EQ(sync, out);

    NelDeviceInfo src = Dev(), mir = Dev();
    mir.byChannelId = 1;
    mir.wFlags = kPdNeedSync;
    FormatMirrorSyncReport(&src, &mir, &a, out);
    EXPECT_EQ(out,
              "\r\nSource disk location:   Controller 0, Channel 0, Slave  \r\n\r\n"
              "Mirror disk location:   Controller 0, Channel 1, Slave  \r\n\r\n"
              "Capacity:   40,000 MB  \r\n\r\n"
              "Copy direction:   Source to mirror \r\n\r\n\r\n");
    // Now both disks carry the sync flag, and the source's flag decides: the copy runs from mirror
    // to source.
    src.wFlags = kPdNeedSync;
    FormatMirrorSyncReport(&src, &mir, &a, out);
    EXPECT_NE(out.find("Copy direction:   Mirror to source \r\n\r\n\r\n"), std::string::npos);

    // The source still carries its sync flag, yet a replacement is reported as source to target.
    FormatReplaceReport(&src, &mir, out);
    EXPECT_EQ(out,
              "\r\nSource disk location:   Controller 0, Channel 0, Slave  \r\n\r\n"
              "Target disk location:   Controller 0, Channel 1, Slave  \r\n\r\n"
              "Real capacity:   76,293 MB  \r\n\r\n"
              "Copy direction:   Source to target \r\n\r\n\r\n");
}

TEST_F(DiskTexts, SyncDirectionAndRaid01Pairs)
{
    NelDeviceInfo src = Dev(), mir = Dev();
    // 0 means nothing to copy, which includes a missing mirror; 1 is source to mirror and 2 is
    // mirror to source. When both need it, the answer is 2.
    EXPECT_EQ(GetMirrorSyncDirection(&src, nullptr), 0);
    EXPECT_EQ(GetMirrorSyncDirection(&src, &mir), 0);
    mir.wFlags = kPdNeedSync;
    EXPECT_EQ(GetMirrorSyncDirection(&src, &mir), 1);
    src.wFlags = kPdNeedSync;
    EXPECT_EQ(GetMirrorSyncDirection(&src, &mir), 2);

    auto map = Zeroed<ArrayMemberMap>();
    NelArrayInfo a = Arr(NEL_RAID_RAID01);
    // Pair n is made of members n and n + 8, whatever the number of pairs.
    a.byMemberCount = 8; // four pairs
    map.VdInfo[8].wMemberState = kPdNeedSync;                  // pair 0: mirror stale
    map.VdInfo[1].wMemberState = kPdNeedSync;                  // pair 1: source stale
    map.VdInfo[10].wMemberState = kPdNeedSync | kPdFailed;     // pair 2: stale but failed
    map.VdInfo[3].wMemberState = kPdNeedSync;                  // pair 3: stale, partner absent
    map.wAbsentMask = 1u << 11;
    EXPECT_EQ(GetMemberSyncDirection(&map, 0, 8), 1);
    EXPECT_EQ(GetMemberSyncDirection(&map, 1, 9), 2);
    // Bit n stands for pair n. Pairs 0 and 1 count in either direction, which gives 1 + 2 = 3; a
    // failed or absent member takes pairs 2 and 3 out.
    EXPECT_EQ(GetRaid01SyncPairMask(&map, &a), 0x3);
    map.VdInfo[0].wMemberState = kPdNeedReboot;                // pair 0 now waits for a reboot
    EXPECT_EQ(GetRaid01SyncPairMask(&map, &a), 0x2);
    a.byMemberCount = 2;                                       // only pair 0 exists
    // Pair 1 still needs a copy but lies outside the single pair of this array, and pair 0 is
    // waiting for the reboot.
    EXPECT_EQ(GetRaid01SyncPairMask(&map, &a), 0x0);
}

TEST_F(DiskTexts, PartitionTextsAskForTheDiskOrTheArray)
{
    NelDeviceInfo d = Dev();
    NelArrayInfo a = Arr(NEL_RAID_MIRROR);
    auto parts = Zeroed<NelPartitionInfo>();
    parts.dwCount = 2;
    parts.drives[0][0] = 'C';
    parts.drives[1][0] = 'E';
    // The key is kind and slot: kind 0 asks for a disk, here in slot 4, and kind 1 for an array.
    qx.partitions[{0, 4}] = parts;
    std::string out;
    EXPECT_EQ(GetPartitionText(&d, nullptr, out), 1);
    EXPECT_EQ(out, "C, E");
    ASSERT_EQ(qx.partitionCalls.size(), 1u);
    // The record's own slot and magic have to be passed on: 4 and 77 for the disk, 6 and 99 for
    // the array below.
    EXPECT_EQ(qx.partitionCalls[0], std::make_tuple(0, 4, 77));

    // No record is stored for the array, so the fake succeeds with a count of 0. The call still
    // returns 1, with the unknown text.
    EXPECT_EQ(GetPartitionText(nullptr, &a, out), 1);
    EXPECT_EQ(out, "Unknown");
    EXPECT_EQ(qx.partitionCalls[1], std::make_tuple(1, 6, 99));

    // A count beyond the entries and entries without a zero stay inside the record.
    parts.dwCount = 1000;
    std::memset(parts.drives, 'Z', sizeof parts.drives);
    qx.partitions[{1, 6}] = parts;
    EXPECT_EQ(GetPartitionText(nullptr, &a, out), 1);
    // All 26 entries of 6 characters, plus 25 separators of 2: 156 + 50 = 206.
    EXPECT_EQ(out.size(), 26 * 6 + 25 * 2u);

    // A failed read (a stale magic number answers 2) fills the pane with
    // the unknown text and raises no box.
    for (const int failure : {2, 807}) {
        // The good record for this disk is still stored; the result code takes precedence over it.
        qx.partitionResult[{0, 4}] = failure;
        EXPECT_EQ(GetPartitionText(&d, nullptr, out), 0);
        EXPECT_EQ(out, "Unknown");
    }
    EXPECT_TRUE(boxes.boxes.empty());

    // With neither a disk nor an array there is nothing to ask for, which counts as a failure.
    EXPECT_EQ(GetPartitionText(nullptr, nullptr, out), 0);
    EXPECT_EQ(out, "Unknown");
}

// The controller list grows step by step, and one controller outside the chip table is enough to
// turn the answer to false.
TEST_F(DiskTexts, IdeModeNeedsEveryControllerToBeAnIdeChip)
{
    EXPECT_TRUE(BeIDEmode()); // no controller at all
    auto c = Zeroed<NelControllerInfo>();
    c.dwCtrlNumber = kIdeModeChipIds[0];
    qx.controllers = {c};
    EXPECT_TRUE(BeIDEmode());
    c.dwCtrlNumber = kIdeModeChipIds[4];
    qx.controllers.push_back(c);
    EXPECT_TRUE(BeIDEmode());
    // The maker's vendor number goes in the lower 16 bits and the device number in the upper 16;
    // this pair must not match the chip table.
    c.dwCtrlNumber = MakerVendorId() | (0x4000u << 16);
    qx.controllers.push_back(c);
    EXPECT_FALSE(BeIDEmode());
    // A controller that cannot be read is shown and passed over.
    qx.controllers.pop_back();
    // Only the second controller fails to read; the first is a listed chip, so the mode stays
    // true.
    qx.controllerInfoResult[1] = 106;
    EXPECT_TRUE(BeIDEmode());
    EXPECT_EQ(boxes.boxes.size(), 1u);
    // When even the count fails, the answer is false after one more box. The unreadable controller
    // is still set up, so going on to the controllers would have added a third.
    qx.controllerNumResult = 2001;
    EXPECT_FALSE(BeIDEmode());
    EXPECT_EQ(boxes.boxes.size(), 2u);
}

} // namespace
