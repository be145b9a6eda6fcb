// The RAID and local commands through a running zukaserv on the simulator,
// with a client on loopback: the query replies against what the library of
// this process reads from the same simulator, the configuration commands
// with their event-log items and the simulator's images, stale magic
// numbers, the local commands across a restart of the service, the driver
// reload and requests no client builds.
#include "CmdRecords.h"
#include "CmdSimHardware.h"
#include "NelRaidApi.h"
#include "PamTestStack.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace zem::servicetest;
using cmdrec::be32;
using cmdrec::Bytes;
using cmdrec::le32;
using cmdrec::Ref;
using cmdrec::Reply;
namespace fs = std::filesystem;

constexpr char kReloadSecret[] = "Reload-Secret-78";
// How the service begins the items of this test's session: the logged-in name and the loopback
// address.
const std::string kPrefix = "Client <admin> from <127.0.0.1>";

// Two processes look at one simulator: the service, reached through client, and this test's own
// copy of the library. Slots agree between them but magic numbers do not, so a Ref for a command
// has to come from the service through diskRef or arrayRef, while a direct library call needs the
// magic this process drew.
class ServiceCmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The driver reload's account check runs on a PAM stack of this test.
        pamDir = service.dir().file("pam");
        cmdsim::InstallPamStack(pamDir, kReloadSecret);

        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        // A borrowed pointer: the simulator belongs to service and must not be used after it.
        sim = service.sim();
        ASSERT_TRUE(cmdsim::build(*sim, cmdsim::everyType(), &error)) << error;
        // A service started on this hardware numbers its slots as the
        // library of this test does, and its watchdog finds no change to log.
        ASSERT_TRUE(service.restartProgram(&error)) << error;
        // Has to follow the restart, which ends the process an earlier connection would have led
        // to.
        connect();
        // The library of this process reads the same simulator.
        fs::create_directories(service.dir().file("test-registry"));
        // Gives this process a registry folder of its own, apart from the service's, and has to be
        // set before qx_init.
        setenv("ZEM_REGISTRY_DIR", service.dir().file("test-registry").c_str(), 1);
        ASSERT_EQ(qx_init(), 0);
    }
    void TearDown() override
    {
        qx_exit();
        unsetenv("ZEM_REGISTRY_DIR");
        cmdsim::RemovePamStack();
        client.reset();
        // Set-up may have stopped before a service was running; then there is nothing to
        // terminate.
        if (service.pid() > 0) {
            int elapsed = 0, status = -1;
            EXPECT_TRUE(service.terminate(&elapsed, &status));
            EXPECT_EQ(status, 0);
        }
        // Read after the service has ended, so that sanitizer reports written at exit are caught
        // too. A report fails the test even if each reply was right.
        EXPECT_EQ(service.output().find("Sanitizer"), std::string::npos) << service.output();
        EXPECT_EQ(service.output().find("runtime error"), std::string::npos) << service.output();
    }
    // An empty password stands for the admin's initial one. The restart test passes the changed
    // password instead.
    void connect(const std::string& password = "")
    {
        client = std::make_unique<Client>(service.ports().command);
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->readWelcome());
        Frame reply;
        ASSERT_TRUE(client->login("admin", password.empty() ? service.password("admin") : password, &reply));
        // Both values count as a completed login here; any other status stops the helper.
        ASSERT_TRUE(statusOf(reply) == 0 || statusOf(reply) == 1051) << statusOf(reply);
    }
    // Sends one request and waits up to ms for its reply. Without an answer the payload becomes
    // five 0xFF bytes, enough for replyOf to take apart, with a status of 0xFFFFFFFF that fails
    // the caller's check. The service's output goes into the message, cut at 20000 characters.
    Reply call(uint8_t code, const Bytes& request, int ms = 15000)
    {
        Frame reply;
        const bool answered = client->roundTrip(code, request, &reply, ms);
        EXPECT_TRUE(answered) << "code " << int(code) << "\n" << service.output().substr(0, 20000);
        if (!answered)
            reply.payload.assign(5, 0xFF);  // a status no reply carries
        EXPECT_EQ(reply.code, code);
        EXPECT_LE(reply.payload.size(), 2055u);
        return cmdrec::replyOf(reply.payload);
    }
    // The service's own view of a disk and an array: their slot and magic.
    Ref diskRef(int disk)
    {
        // Finds the disk by its serial, which opens the device record at offset 20. The magic is
        // the little-endian pair 224 bytes into that record: 0x34, 0x12 give 0x1234. If no slot
        // matches, the failure is recorded and slot 255 with magic 0 is returned, which no slot of
        // this loop can be.
        for (uint8_t slot = 0; slot < 32; ++slot) {
            Reply r = call(10, cmdrec::deviceBySlot(slot));
            if (r.status == 0 && std::string(reinterpret_cast<const char*>(r.record() + 20)) == cmdsim::serial(disk))
                return {slot, uint32_t(r.record()[20 + 224] | r.record()[20 + 225] << 8)};
        }
        ADD_FAILURE() << "no disk " << cmdsim::serial(disk);
        return {255, 0};
    }
    Ref arrayRef(const std::string& name)
    {
        for (uint8_t slot = 0; slot < 64; ++slot) {
            Reply r = call(11, cmdrec::arrayInfo(slot));
            // Within the array record, which starts at 4, the name lies at 49 and the magic at 42.
            // The name is limited to 24 characters, as a full field has no zero byte.
            if (r.status == 0 && std::string(reinterpret_cast<const char*>(r.record() + 4 + 49), strnlen(reinterpret_cast<const char*>(r.record() + 4 + 49), 24)) == name)
                return {slot, uint32_t(r.record()[4 + 42] | r.record()[4 + 43] << 8)};
        }
        ADD_FAILURE() << "no array " << name;
        return {255, 0};
    }
    // Items are printed by the service as they are added.
    size_t itemCount(const std::string& message) const
    {
        const std::string out = service.output();
        size_t n = 0;
        // Each search resumes one character after the last hit, so a message printed several times
        // is counted each time. find returns npos at the end, which stops the loop.
        for (size_t at = out.find(message); at != std::string::npos; at = out.find(message, at + 1))
            ++n;
        return n;
    }
    bool waitItem(const std::string& message, int ms = 5000) const
    {
        // Looks every 50 ms, 100 times with the default of 5000, because an item may be printed
        // after the reply has arrived. One hit is enough; a test that needs an exact number calls
        // itemCount itself.
        for (int waited = 0; waited < ms; waited += 50) {
            if (itemCount(message) > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // A simulator that reports no such field counts as 0 restarts.
    unsigned restarts() const { return sim->status()["state"].value("restarts", 0u); }

    ServiceProcess service;
    zem::simtest::SimProcess* sim = nullptr;
    std::unique_ptr<Client> client;
    std::string pamDir;
};

// Fields that each process draws for itself: the magic numbers.
void clearMagic(uint8_t* record, std::initializer_list<size_t> offsets)
{
    // Each offset is the first byte of a two-byte magic number, and both bytes are zeroed.
    for (size_t at : offsets)
        record[at] = record[at + 1] = 0;
}

TEST_F(ServiceCmd, QueriesReturnTheLibrarysRecordsWithTheirLengths)
{
    Reply r = call(7, cmdrec::controllerCount());
    EXPECT_EQ(r.size(), 97u);
    int controllers = 0;
    ASSERT_EQ(qx_get_controller_num(&controllers), 0);
    EXPECT_EQ(r.record()[1], controllers);
    r = call(7, cmdrec::controllerInfo(0));
    NelControllerInfo c{};
    ASSERT_EQ(qx_get_controller_info(0, &c), 0);
    EXPECT_EQ(r.size(), 97u);
    EXPECT_EQ(std::memcmp(r.record() + 4, &c, sizeof c), 0);
    for (uint8_t ch = 0; ch < 2; ++ch) {
        r = call(8, cmdrec::channel(0, ch));
        NelChannelInfo info{};
        ASSERT_EQ(qx_get_channel_info(0, ch, &info), 0);
        EXPECT_EQ(r.size(), 37u);
        EXPECT_EQ(std::memcmp(r.record() + 4, &info, sizeof info), 0);
        r = call(9, cmdrec::deviceHub(0, ch, 0));
        NelDeviceHubInfo hub{};
        ASSERT_EQ(qx_get_device_hub_Info(0, ch, 0, &hub), 0);
        EXPECT_EQ(r.size(), 57u);
        EXPECT_EQ(std::memcmp(r.record() + 4, &hub, sizeof hub), 0);
    }

    r = call(10, cmdrec::deviceMask());
    NelPresenceMask disks{};
    ASSERT_EQ(qx_get_device_num_MIRELII(&disks), 0);
    EXPECT_EQ(r.size(), 301u);
    EXPECT_EQ(std::memcmp(r.record() + 4, &disks.dw64Mask, 8), 0) << "the halves travel swapped";
    EXPECT_EQ(Bytes(r.record() + 12, r.record() + 20), Bytes(8, 0));
    for (int slot = 0; slot < 32; ++slot) {
        NelDeviceInfo d{};
        // The library's answer decides which slots are asked of the service; empty ones are passed
        // over.
        if (qx_get_device_info(slot, &d) != 0)
            continue;
        r = call(10, cmdrec::deviceBySlot(uint8_t(slot)));
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.size(), 301u);
        // The device record is 276 bytes long and runs from 20 to 296. Its magic at 224 is cleared
        // in both copies, since the two processes hold different numbers there; the remaining
        // bytes must match.
        Bytes got(r.record() + 20, r.record() + 296), want(reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + 276);
        clearMagic(got.data(), {224}), clearMagic(want.data(), {224});
        EXPECT_EQ(got, want) << slot;
    }

    r = call(11, cmdrec::arrayMask(0));
    NelPresenceMask arrays{};
    ASSERT_EQ(qx_get_array_num_MIRELII(0, &arrays), 0);
    EXPECT_EQ(r.size(), 125u);
    EXPECT_EQ(std::memcmp(r.record() + 4, &arrays.dw64Mask, 8), 0);
    r = call(11, cmdrec::sortedArrays());
    int count = 0;
    unsigned char order[32] = {};
    ASSERT_EQ(qx_get_sorted_array_index(&count, order), 0);
    EXPECT_EQ(r.record()[4], count);
    EXPECT_EQ(Bytes(r.record() + 5, r.record() + 5 + count), Bytes(order, order + count));
    for (int slot = 0; slot < 64; ++slot) {
        NelArrayInfo a{};
        if (qx_get_array_info(slot, &a) != 0)
            continue;
        r = call(11, cmdrec::arrayInfo(uint8_t(slot)));
        EXPECT_EQ(r.size(), 125u);
        // The same for the 116-byte array record, from 4 to 120, with its magic at 42.
        Bytes got(r.record() + 4, r.record() + 120), want(reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 116);
        clearMagic(got.data(), {42}), clearMagic(want.data(), {42});
        EXPECT_EQ(got, want) << slot;
        for (uint8_t pos = 0; pos < a.byMemberCount; ++pos) {
            NelVdInfo vd{};
            // A member position without a virtual device is skipped instead of failing the test.
            if (qx_get_vd_info_by_array_pos(slot, pos, &vd) != 0)
                continue;
            r = call(12, cmdrec::vdByArrayPos(uint8_t(slot), pos));
            EXPECT_EQ(r.size(), 69u);
            const uint8_t* w = r.record() + 4;  // the 60-byte wire form
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(w)), std::string(vd.szName, strnlen(vd.szName, 24)));
            EXPECT_EQ(w[30], uint8_t(vd.dwDiskSlot));
            EXPECT_EQ(le32(w + 32), vd.dwVdSlot);
            EXPECT_EQ(w[38], uint8_t(vd.wMemberPos));
            EXPECT_EQ(w[39], uint8_t(vd.wArraySlot));
            // Two little-endian 32-bit halves, the low one first; the high half is widened before
            // the shift so that its bits are kept.
            EXPECT_EQ(le32(w + 44) | uint64_t(le32(w + 48)) << 32, vd.dw64Size);
            EXPECT_EQ(le32(w + 52) | uint64_t(le32(w + 56)) << 32, vd.dw64Start);
        }
    }

    const Ref disk = diskRef(3);
    r = call(13, cmdrec::partition(0, disk.slot, disk.magic));
    EXPECT_EQ(r.size(), 177u);
    NelPartitionInfo part{};
    unsigned short mine = 0;
    // The library here would not know disk.magic, which the service drew. The command is sent with
    // the service's number and the direct call made with mine, and the two answers are then
    // compared.
    ASSERT_EQ(qx_get_PD_magicNum(int(disk.slot), &mine), 0);
    // The status has to equal the library's result whatever that is; a disk without a readable
    // partition table is no failure of this test.
    EXPECT_EQ(r.status, uint32_t(qx_get_partition_info(0, int(disk.slot), mine, &part)));
    EXPECT_EQ(std::memcmp(r.record() + 12, &part, sizeof part), 0);
    r = call(16, cmdrec::smart(2, disk.slot, disk.magic));
    NelSmartData smart{};
    ASSERT_EQ(qx_exec_SMART_READ_DATA(int(disk.slot), mine, &smart), 0);
    EXPECT_EQ(r.size(), 12u + 512 + 5);
    EXPECT_EQ(std::memcmp(r.record() + 12, &smart, sizeof smart), 0);
    // 18 is 5 + 12 + the one status byte, and the 17 below is the same without data.
    EXPECT_EQ(call(16, cmdrec::smart(4, disk.slot, disk.magic)).size(), 18u);
    EXPECT_EQ(call(16, cmdrec::smart(5, 0, 0)).size(), 17u);

    const Ref first = diskRef(1);  // the stripe's first disk keeps its data: protected free space
    r = call(17, cmdrec::protectFree(uint8_t(first.slot)));
    NelDeviceInfo d{};
    ASSERT_EQ(qx_get_device_info(int(first.slot), &d), 0);
    // Needed for the length below to mean something: a disk without protected space gets a bare
    // 5-byte reply.
    ASSERT_GT(d.byProtectedCount, 0);
    NelFreeSpaceInfo regions[2] = {};
    NelFreeSpaceInfo* list[2] = {&regions[0], &regions[1]};
    ASSERT_EQ(qx_get_protect_free_info_by_pd(int(first.slot), list), 0);
    EXPECT_EQ(r.size(), 9u + 16 * d.byProtectedCount);
    EXPECT_EQ(r.record()[2], d.byProtectedCount);
    // The pointers in list lead to neighbouring elements of regions, so the 16-byte records lie in
    // one run and a single memcmp covers them.
    EXPECT_EQ(std::memcmp(r.record() + 4, regions, 16 * d.byProtectedCount), 0);
    EXPECT_EQ(itemCount(" create "), 0u) << "queries leave no item";
}

TEST_F(ServiceCmd, ConfigurationCommandsLeaveTheirItemsAndImages)
{
    cmdrec::Create limits;
    // Kind 6 asks what could be built from these disks and creates nothing; kind 3 below does the
    // creating. The second request is copied from the first, so both speak of the same disks and
    // type.
    limits.kind = 6, limits.raidType = NEL_RAID_MIRROR, limits.disks = {diskRef(13), diskRef(14)};
    Reply r = call(2, cmdrec::create(limits));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.size(), 117u);
    // The largest possible size is a 64-bit little-endian value at offset 40 of the record, and
    // the create request takes its size from it.
    const uint64_t largest = le32(r.record() + 40) | uint64_t(le32(r.record() + 44)) << 32;
    ASSERT_GT(largest, 0u);
    cmdrec::Create create = limits;
    // Asks for 256 MiB or for the largest size if that is smaller, so the request stays within the
    // limit just read.
    create.kind = 3, create.sizeMiB = std::min<uint64_t>(largest, 256), create.name = "Served";
    r = call(2, cmdrec::create(create));
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(waitItem(kPrefix + " create raid1 succeed"));
    EXPECT_FALSE(cmdsim::arrayNamed(*sim, "Served").is_null());

    // Two arrays in one request. They have separate results at 264 and 268 but share one event-log
    // item, which names both types in the order of the request.
    r = call(3, cmdrec::remove({arrayRef("Served"), arrayRef("Span")}));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.size(), 397u);
    EXPECT_EQ(le32(r.record() + 264), 0u);
    EXPECT_EQ(le32(r.record() + 268), 0u);
    EXPECT_TRUE(waitItem(kPrefix + " remove raid1, span succeed"));
    EXPECT_TRUE(cmdsim::arrayNamed(*sim, "Served").is_null());
    EXPECT_TRUE(cmdsim::arrayNamed(*sim, "Span").is_null());

    // The Ref is fetched anew before each command instead of being kept, as a change of the
    // configuration may have altered the slot or the magic.
    r = call(6, cmdrec::removeSpare(arrayRef("Mirror")));
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(waitItem(kPrefix + " remove spare succeed"));
    // Has the service read the hardware again before the next command relies on the disk that has
    // just become free.
    ASSERT_EQ(call(14, cmdrec::updateHw()).status, 0u);
    r = call(5, cmdrec::addSpare(arrayRef("Mirror"), diskRef(15)));
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(waitItem(kPrefix + " add spare succeed"));
    // Two mirrored disks and the spare that has been added back.
    EXPECT_EQ(cmdsim::arrayNamed(*sim, "Mirror")["members"].size(), 3u);

    sim->control({{"cmd", "pull"}, {"serial", cmdsim::serial(3)}});
    // The pull happens in the simulator, behind the service's back. This update lets the service
    // see the missing member before it is asked to repair the array.
    ASSERT_EQ(call(14, cmdrec::updateHw()).status, 0u);
    r = call(4, cmdrec::repair(1, arrayRef("Mirror")));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.size(), 48u);
    EXPECT_TRUE(waitItem(kPrefix + " repair raid1 with spare HD succeed"));
    // The spare has taken the pulled disk's place, so the image lists no member as missing.
    EXPECT_EQ(cmdsim::arrayNamed(*sim, "Mirror")["missing"], 0);
}

TEST_F(ServiceCmd, StaleMagicIsRefusedOnceAndWritesNothing)
{
    // Taken before the request, so that the comparison at the end shows whether the disk with the
    // valid magic was written to.
    const std::string before = sim->control({{"cmd", "image"}, {"serial", cmdsim::serial(13)}}).dump();
    Ref stale = diskRef(14);
    // Gives a number that differs from the current one for any 16-bit value: 0x1234 becomes
    // 0x1235, and 0x7FFF becomes 0x8000 & 0x7FFF = 0.
    stale.magic = (stale.magic + 1) & 0x7FFF;
    cmdrec::Create create;
    create.kind = 3, create.disks = {diskRef(13), stale}, create.sizeMiB = 64, create.name = "Stale";
    Reply r = call(2, cmdrec::create(create));
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.size(), 112u);
    EXPECT_TRUE(waitItem(kPrefix + " create raid failed"));
    // waitItem returns at the first item. The pause leaves time for a second execution to print
    // another one, which the count of 1 would then reveal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(itemCount(kPrefix + " create raid failed"), 1u) << "executed once";
    EXPECT_EQ(sim->control({{"cmd", "image"}, {"serial", cmdsim::serial(13)}}).dump(), before);
    EXPECT_TRUE(cmdsim::arrayNamed(*sim, "Stale").is_null());
}

TEST_F(ServiceCmd, LocalCommandsAcrossARestartOfTheService)
{
    // The event log, read back page by page after a clear: the four
    // refusals are among the six newest items (with the login's).
    ASSERT_EQ(call(255, cmdrec::local(2)).status, 0u);
    // Slot 200 lies beyond the 64 array slots, so each call is refused and leaves one item. Four
    // equal items are more than one page of three can hold, which forces the test to read across a
    // page border.
    for (int i = 0; i < 4; ++i)
        call(6, cmdrec::removeSpare({200, 0}));  // ERROR items "remove spare failed"
    const std::string refusal = "~ERROR~" + kPrefix + " remove spare failed\n";
    // Reads n items from number from downwards. The payload holds the number of items delivered at
    // 5, the length of the text at 9, both big-endian, and the text itself from 13 on. The whole
    // reply is thus 13 bytes plus the text.
    auto pageTexts = [&](uint32_t from, uint32_t n, uint32_t* got) {
        Reply page = call(255, cmdrec::readLog(1, from, n));
        EXPECT_EQ(page.status, 0u);
        EXPECT_EQ(page.size(), 13 + be32(page.payload.data() + 9));
        *got = be32(page.payload.data() + 5);
        return std::string(reinterpret_cast<const char*>(page.payload.data() + 13), be32(page.payload.data() + 9));
    };
    auto occurrences = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    bool paged = false;
    // The items reach the log file with a delay, so the whole reading is repeated every 200 ms for
    // up to 8 seconds until both pages are right.
    for (int waited = 0; waited < 8000 && !paged; waited += 200) {
        const uint32_t count = be32(call(255, cmdrec::local(1)).payload.data() + 17);
        uint32_t first = 0, second = 0;
        // Below 4 items the refusals cannot all be there yet. The limit also keeps count - 3 at 1
        // or more, so the second page starts at an existing item.
        if (count >= 4) {
            // Items of one flush period are written newest first, so the
            // refusals may lie on either page.
            const std::string newest = pageTexts(count, 3, &first);
            const std::string next = pageTexts(count - 3, 3, &second);
            // The first page must be full and the second hold what is left, up to three. With 4
            // items the pages have 3 and 1, with 6 they have 3 and 3. Counting in the joined text
            // finds the four refusals however they are spread over the two pages.
            paged = first == 3 && second == std::min<uint32_t>(3, count - 3) &&
                    occurrences(newest + next, refusal) == 4;
        }
        if (!paged)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    uint32_t shown = 0;
    const uint32_t total = be32(call(255, cmdrec::local(1)).payload.data() + 17);
    EXPECT_TRUE(paged) << "the refusals were written and read back page by page; " << total << " items:\n"
                       << pageTexts(total, 8, &shown);
    // An upper bound, not an exact number, because the log also holds items from sources other
    // than the four refusals.
    EXPECT_LE(be32(call(255, cmdrec::local(1)).payload.data() + 17), 8u) << "the clear emptied the log";

    // Check interval and password, then a restart.
    EXPECT_EQ(call(255, cmdrec::setInterval(0)).status, 0u);
    // An interval of 0 is accepted with status 0 but stored as 1.
    EXPECT_EQ(be32(call(255, cmdrec::local(7)).payload.data() + 5), 1u) << "at least one minute";
    EXPECT_EQ(call(255, cmdrec::setInterval(7)).status, 0u);
    const std::string initial = service.password("admin");
    EXPECT_EQ(call(255, cmdrec::account("admin", initial, "Changed-Pass-1")).status, 0u);
    {
        // A second connection tries the new password while the first session stays open, before
        // the restart adds another possible cause of failure.
        Client other(service.ports().command);
        ASSERT_TRUE(other.readWelcome());
        Frame reply;
        ASSERT_TRUE(other.login("admin", "Changed-Pass-1", &reply));
        EXPECT_TRUE(statusOf(reply) == 0 || statusOf(reply) == 1051) << statusOf(reply);
    }
    EXPECT_EQ(service.output().find("Changed-Pass-1"), std::string::npos) << "no password is printed";

    // Closes the old connection before its service goes away; connect then opens a new one with
    // the changed password.
    client.reset();
    std::string error;
    ASSERT_TRUE(service.restartProgram(&error)) << error;
    connect("Changed-Pass-1");
    // The 7 was set before the restart, so the service must have stored it outside its own memory.
    EXPECT_EQ(be32(call(255, cmdrec::local(7)).payload.data() + 5), 7u);
    Client old(service.ports().command);
    ASSERT_TRUE(old.readWelcome());
    Frame reply;
    ASSERT_TRUE(old.login("admin", initial, &reply));
    // The restart must not bring the initial password back, which a service that set up its
    // accounts anew on each start would do.
    EXPECT_EQ(statusOf(reply), 1050u) << "the initial password is gone";
    EXPECT_EQ(fs::exists(service.dir().file("event.log")), true);
    EXPECT_EQ(service.eventLogText().find("Changed-Pass-1"), std::string::npos);
}

TEST_F(ServiceCmd, DriverReload)
{
    // Reloads get 120 seconds instead of the usual 15, as the reply comes after the account check
    // and the driver restart.
    Reply r = call(15, cmdrec::reload(0, "root", kReloadSecret), 120000);
    EXPECT_EQ(r.status, 809u);
    EXPECT_EQ(r.size(), 5u);
    r = call(15, cmdrec::reload(1, "nobody", kReloadSecret), 120000);
    EXPECT_EQ(r.status, 810u);
    r = call(15, cmdrec::reload(1, "root", "not-the-secret"), 120000);
    EXPECT_EQ(r.status, 810u);
    // Checked before the good request: afterwards a restart caused by one of the three refusals
    // could not be told from the wanted one.
    EXPECT_EQ(restarts(), 0u);
    r = call(15, cmdrec::reload(1, "root", kReloadSecret), 120000);
    EXPECT_EQ(r.status, 0u) << "the client gets its reply";
    EXPECT_EQ(r.size(), 5u);
    std::printf("restarts counted by the simulator: %u\n", restarts());
    EXPECT_EQ(restarts(), 1u);
    EXPECT_EQ(service.output().find(kReloadSecret), std::string::npos);
    EXPECT_EQ(service.output().find("not-the-secret"), std::string::npos);
}

// A guest session reads everything and changes nothing; its reload never
// reaches the account check.
TEST_F(ServiceCmd, GuestReadsButChangesNothing)
{
    Client guest(service.ports().command);
    ASSERT_TRUE(guest.readWelcome());
    Frame reply;
    ASSERT_TRUE(guest.login("guest", service.password("guest"), &reply));
    ASSERT_EQ(statusOf(reply), 0u);
    // diskRef and arrayRef go through the admin's session, so the guest's requests carry valid
    // slots and magic numbers and cannot be turned away for stale ones.
    const Ref disk = diskRef(3);
    const std::pair<uint8_t, Bytes> reads[] = {
        {7, cmdrec::controllerCount()}, {8, cmdrec::channel(0, 0)},      {10, cmdrec::deviceMask()},
        {11, cmdrec::sortedArrays()},   {12, cmdrec::vdByDisk(uint8_t(disk.slot), 0)},
        {13, cmdrec::partition(0, disk.slot, disk.magic)},               {16, cmdrec::smart(4, disk.slot, disk.magic)},
        {17, cmdrec::protectFree(uint8_t(disk.slot))},                   {255, cmdrec::local(1)},
        {255, cmdrec::readLog(1, 1, 1)}, {255, cmdrec::local(4)},        {255, cmdrec::local(7)},
    };
    for (const auto& [code, request] : reads) {
        ASSERT_TRUE(guest.roundTrip(code, request, &reply));
        // Status 3 is the refusal for lack of rights. Another error is allowed here, since the
        // question is whether the guest may ask, not what the answer is.
        EXPECT_NE(statusOf(reply), 3u) << int(code) << "/" << int(request[0]);
    }
    const std::pair<uint8_t, Bytes> changes[] = {
        {2, cmdrec::create({})}, {3, cmdrec::remove({arrayRef("Span")})}, {4, cmdrec::repair(1, arrayRef("Mirror"))},
        {6, cmdrec::removeSpare(arrayRef("Mirror"))}, {14, cmdrec::updateHw()},
        {15, cmdrec::reload(1, "root", kReloadSecret)}, {16, cmdrec::smart(5, 0, 0)},
        {255, cmdrec::local(2)}, {255, cmdrec::setBeep(0)}, {255, cmdrec::account("guest", "x", "y")},
        {255, cmdrec::setInterval(9)}, {255, cmdrec::local(9)},
    };
    for (const auto& [code, request] : changes) {
        ASSERT_TRUE(guest.roundTrip(code, request, &reply, 20000));
        // The status must be exactly 3, also for the empty create and the account change with
        // made-up passwords. The missing right is thus reported ahead of a fault in the contents.
        EXPECT_EQ(statusOf(reply), 3u) << int(code) << "/" << int(request[0]);
    }
    EXPECT_EQ(restarts(), 0u);
    // Status 3 alone would not show that nothing was done, so the arrays named in the refused
    // requests are looked up in the simulator.
    EXPECT_FALSE(cmdsim::arrayNamed(*sim, "Span").is_null());
    EXPECT_EQ(cmdsim::arrayNamed(*sim, "Mirror")["members"].size(), 3u);
}

TEST_F(ServiceCmd, RequestsNoClientBuildsGetADefinedStatus)
{
    // Each code with the one request size it accepts. The sizes around it are tried below: for
    // code 14, with 4 bytes, these are 1, 3, 5 and 2055.
    const std::pair<uint8_t, size_t> sizes[] = {{2, 112}, {3, 392}, {4, 48}, {5, 24}, {6, 16}, {7, 92}, {10, 296},
                                                {12, 64}, {13, 172}, {14, 4}, {15, 44}, {17, 4}};
    for (auto [code, size] : sizes)
        for (size_t n : {size_t(1), size - 1, size + 1, size_t(2055)}) {
            // Every byte is 0xFF, the sub-code too. The reply is the bare 5 bytes, unlike an
            // undefined sub-code in a request of the right size, which gets the full record back.
            Reply r = call(code, Bytes(n, 0xFF));
            EXPECT_EQ(r.status, 1002u) << int(code) << " of " << n;
            EXPECT_EQ(r.size(), 5u);
        }
    EXPECT_EQ(call(16, Bytes(2055, 0x02)).status, 1002u) << "a SMART reply beyond a frame";
    EXPECT_EQ(call(16, Bytes(5, 0x02)).status, 1002u);
    cmdrec::Create nine;
    // The request has its normal size but claims 200 disks, so the count inside it has to be
    // checked before it is used to walk the list.
    nine.kind = 1, nine.count = 200, nine.name = "N";
    EXPECT_EQ(call(2, cmdrec::create(nine)).status, 1002u);
    EXPECT_EQ(call(3, cmdrec::remove({}, 255)).status, 1002u);
    // The sub-code is followed by three letters and no zero byte, so reading the text to its
    // terminator would run out of the payload.
    EXPECT_EQ(call(255, Bytes{6, 'a', 'd', 'm'}).status, 1002u) << "texts end inside the payload";
    EXPECT_EQ(call(255, Bytes{3, 1}).status, 1002u);
    // An unknown local sub-code answers 1, while a known one with a malformed body answers 1002.
    EXPECT_EQ(call(255, Bytes{12}).status, 1u);
    // The service still answers.
    EXPECT_EQ(call(7, cmdrec::controllerCount()).status, 0u);
}

}  // namespace
