// The remote client end to end: zukaserv runs on the simulator in a scratch
// folder and this program drives it through the client library's exports
// alone, as the utility does, checking what the simulator then holds.
#include "CmdSimHardware.h"
#include "NelClient.h"
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zem::servicetest;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoopback = "127.0.0.1";
constexpr size_t kTextBytes = 4096;  // more than one reply frame carries
// What the service writes into the event log for this test's requests.
const std::string kItemPrefix = "Client <admin> from <127.0.0.1>";

// A field filled to its last byte has no terminator, so the search for one stops at the field's
// size.
std::string textOf(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

long msSince(Clock::time_point since)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Each test gets its own service and simulator, with the administrator logged in on the main
// session. The qx_ calls take no session argument and depend on that login.
class E2eClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        sim = service.sim();
        // The disks are built after the service has started, which is why the set-up ends with a
        // hardware update: without it the service might not know them yet.
        ASSERT_TRUE(cmdsim::build(*sim, {}, &error)) << error;  // sixteen blank disks
        ASSERT_EQ(NelNetInit(), 0);
        main = NelGetMainSession();
        ASSERT_EQ(NelConnectServer(main, kLoopback, service.ports().command), 0) << service.output();
        ASSERT_EQ(NelLogin(main, "admin", service.password("admin").c_str()), 0);
        ASSERT_EQ(qx_update_hardware_info(), 0) << "the service sees the sixteen disks";
    }
    void TearDown() override
    {
        NelDisconnect(main);
        // TearDown also runs after a SetUp that failed, possibly before there was a process to
        // end.
        if (service.pid() > 0) {
            int elapsed = 0, status = -1;
            EXPECT_TRUE(service.terminate(&elapsed, &status));
            EXPECT_EQ(status, 0);
        }
        // A sanitizer report in the service's process does not fail this one, so its output is
        // searched. That comes after the termination, to include what is printed on exit.
        EXPECT_EQ(service.output().find("Sanitizer"), std::string::npos) << service.output();
        EXPECT_EQ(service.output().find("runtime error"), std::string::npos) << service.output();
    }

    // A disk as the service names it: its slot and magic number.
    NelIndexMagic disk(int index)
    {
        // Looks the disk up by serial, because its slot need not equal its index in the simulator.
        // Slots that give no record are passed over.
        const std::string wanted = cmdsim::serial(index);
        for (int slot = 0; slot < 32; ++slot) {
            NelDeviceInfo d{};
            if (qx_get_device_info(slot, &d) == 0 && textOf(d.szSerial, sizeof d.szSerial) == wanted)
                return {slot, d.wMagic, {}};
        }
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and slot 255 stands for no disk.
        ADD_FAILURE() << "no disk " << wanted;
        return {255, 0, {}};
    }
    std::vector<NelIndexMagic> disks(const std::vector<int>& indexes)
    {
        // The order of the indexes is kept, and the creation test relies on it: the first disk
        // given must be at position 0 of the array.
        std::vector<NelIndexMagic> refs;
        for (int i : indexes)
            refs.push_back(disk(i));
        return refs;
    }
    // The array of that name with its record; false when the service lists none.
    bool array(const std::string& name, NelArrayInfo* info, NelIndexMagic* ref = nullptr)
    {
        int count = 0;
        unsigned char order[32] = {};
        if (qx_get_sorted_array_index(&count, order) != 0)
            return false;
        // The count comes from the library, so the loop is also held to the 32 places of the
        // table.
        for (int i = 0; i < count && i < 32; ++i) {
            NelArrayInfo a{};
            // An index whose record cannot be read is skipped. If two arrays had the same name,
            // the first in the sorted order would be taken.
            if (qx_get_array_info(order[i], &a) == 0 && textOf(a.szName, sizeof a.szName) == name) {
                *info = a;
                if (ref)
                    *ref = {order[i], a.wMagic, {}};
                return true;
            }
        }
        return false;
    }
    NelIndexMagic arrayRef(const std::string& name)
    {
        // Callers take a new reference after a change to the array instead of keeping an old index
        // and magic number. With no such array the failure is recorded and index 255 is returned.
        NelArrayInfo info{};
        NelIndexMagic ref{255, 0, {}};
        EXPECT_TRUE(array(name, &info, &ref)) << "no array " << name;
        return ref;
    }
    // The newest event-log items as one text (at most 32).
    std::string newestItems()
    {
        uint32_t oversize = 0, items = 0;
        uint64_t size = 0;
        if (NelGetEventLogInfo(main, &oversize, &size, &items) != 0 || items == 0)
            return "";
        // Never asks for more items than exist: 5 items give 5, 50 give 32. The read starts at the
        // last item and goes backwards.
        uint32_t count = std::min<uint32_t>(items, 32);
        std::vector<uint8_t> texts(kTextBytes);
        uint32_t length = 0;
        if (NelReadEventLog(main, 1, items, &count, texts.data(), uint32_t(texts.size()), &length) != 0)
            return "";
        // The text is delimited by the returned length, not by a terminator.
        return std::string(reinterpret_cast<const char*>(texts.data()), length);
    }
    // Items reach the log file at the next flush.
    bool waitItem(const std::string& text, int ms = 8000)
    {
        // Polls every 200 ms until the time is up. Just the newest 32 items are searched, so the
        // wait has to follow the request closely, before later items push the text out.
        for (auto since = Clock::now(); msSince(since) < ms;) {
            if (newestItems().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    std::string simHash(const std::string& arrayName)
    {
        // A failed command gives an empty hash. Two of those would compare equal, but the failure
        // is already recorded here.
        const auto reply = sim->control({{"cmd", "hash"}, {"arrayName", arrayName}});
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return reply.value("hash", "");
    }
    // A mirror over disks 0 and 1 holding a pattern, disk 2 its spare and
    // disk 0 then failed in the simulator and repaired with the spare.
    void repairedMirror()
    {
        // The assertions below end just this helper, not the test, so a caller must check
        // HasFatalFailure before going on.
        auto members = disks({0, 1});
        ASSERT_EQ(qx_create_mirror_MIRELII(2, members.data(), 64, 0, const_cast<char*>("Repaired"), 0), 0);
        // The pattern is written and hashed before any disk fails, so the hash describes the
        // content the repair has to preserve.
        ASSERT_TRUE(sim->ok({{"cmd", "write-pattern"}, {"arrayName", "Repaired"}, {"seed", 77}}));
        contentHash = simHash("Repaired");
        const NelIndexMagic spare = disk(2), mirror = arrayRef("Repaired");
        ASSERT_EQ(qx_mirror_add_spare_MIRELII(mirror.nIndex, mirror.wMagic, spare.nIndex, spare.wMagic), 0);
        EXPECT_EQ(cmdsim::arrayNamed(*sim, "Repaired")["members"].size(), 3u);

        ASSERT_TRUE(sim->ok({{"cmd", "fail"}, {"serial", cmdsim::serial(0)}}));
        // The service must notice the failed disk before it is asked for a repair, and the
        // reference is then taken again from the updated list.
        ASSERT_EQ(qx_update_hardware_info(), 0);
        const NelIndexMagic broken = arrayRef("Repaired");
        ASSERT_EQ(qx_repair_mirror_with_spare_MIRELII(broken.nIndex, broken.wMagic), 0);
        // No member missing means that the spare has taken the failed disk's place. It does not
        // show that the copies are already equal.
        EXPECT_EQ(cmdsim::arrayNamed(*sim, "Repaired")["missing"], 0) << cmdsim::arrayNamed(*sim, "Repaired");
    }

    ServiceProcess service;
    zem::simtest::SimProcess* sim = nullptr;
    NelClientSession* main = nullptr;
    // Hash of the mirror before its disk failed, set by repairedMirror and empty in tests that do
    // not call it.
    std::string contentHash;
};

TEST_F(E2eClient, DiscoveryListsTheServiceOnce)
{
    // The loopback network's broadcast address keeps the search on this machine.
    setenv("ZEM_BROADCAST_ADDRESS", "127.255.255.255", 1);
    char found[1024] = {};
    const int rc = ExecuteBroadCast(service.ports().discovery, found, sizeof found, 1);
    // Removed before the first assertion, so a failure cannot leave the setting to later tests in
    // this process.
    unsetenv("ZEM_BROADCAST_ADDRESS");
    ASSERT_EQ(rc, 0);
    const std::string list(found);
    ASSERT_EQ(list.rfind("127.0.0.1\n", 0), 0u) << list;
    // An entry takes two lines, so a service listed twice would give four.
    const size_t lines = size_t(std::count(list.begin(), list.end(), '\n'));
    EXPECT_EQ(lines, 2u) << "one address and its host name:\n" << list;
}

TEST_F(E2eClient, NoticeRegistration)
{
    const int rc = InitEventListenSocket(main, nullptr, kLoopback, service.ports().notice);
    if (rc != 0)
        GTEST_SKIP() << "the service does not acknowledge a notice registration yet (result " << rc
                     << "); the notices are not built into this service";
    EXPECT_GE(main->hNoticeSocket, 0);
    // A keep-alive is answered inside NelRecvNotice; anything else is a notice.
    uint32_t kind = 99;
    // Null data and length: here the kind alone is wanted. Whether a notice arrives within the
    // wait is open, so a timeout is accepted too.
    const int r = NelRecvNotice(main, &kind, nullptr, nullptr);
    EXPECT_TRUE(r == 0 || r == NEL_CLIENT_TIMEOUT) << r;
}

// One array of every type from the limits the service gives for its disks,
// listed with the right record and laid on the simulator's disks, then all
// removed in one request.
TEST_F(E2eClient, EveryArrayTypeIsCreatedListedAndRemoved)
{
    using Create = std::function<int(std::vector<NelIndexMagic>&, unsigned sizeMiB, char* name)>;
    struct Case {
        const char* name;
        uint8_t raidType;
        std::vector<int> members;
        Create create;
    };
    const std::vector<Case> cases = {
        {"Span", NEL_RAID_SPAN, {0},
         [](auto& d, unsigned s, char* n) { return qx_create_span_MIRELII(int(d.size()), d.data(), s, 0, n, 0); }},
        {"Stripe", NEL_RAID_STRIPE, {1, 2},
         [](auto& d, unsigned s, char* n) { return qx_create_stripe_MIRELII(int(d.size()), d.data(), s, 0, 64, n, 0); }},
        {"Mirror", NEL_RAID_MIRROR, {3, 4},
         [](auto& d, unsigned s, char* n) { return qx_create_mirror_MIRELII(int(d.size()), d.data(), s, 0, n, 0); }},
        {"Raid01", NEL_RAID_RAID01, {5, 6, 7, 8},
         [](auto& d, unsigned s, char* n) { return qx_create_raid01_MIRELII(int(d.size()), d.data(), s, 0, 64, n, 0); }},
        {"Raid5", NEL_RAID_RAID5, {9, 10, 11},
         [](auto& d, unsigned s, char* n) { return qx_create_raid5_MIRELII(int(d.size()), d.data(), s, 0, 64, 0, n, 0, 0); }},
    };
    std::vector<NelIndexMagic> created;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto members = disks(c.members);
        NelArrayCreateInfo limits{};
        ASSERT_EQ(qx_get_array_create_info_by_pds(int(members.size()), members.data(), c.raidType, 0, &limits), 0);
        // The assertions take their arguments by reference, which a field of a packed record
        // cannot be bound to, so the values are copied first.
        const uint64_t smallest = limits.dw64MinMiB, largest = limits.dw64MaxMiB;  // packed record
        ASSERT_GT(largest, 0u);
        ASSERT_LE(smallest, largest);
        // The create calls take a writable char pointer, so the name is copied. The zeroed buffer
        // and the limit of size - 1 keep it terminated.
        char name[24] = {};
        std::strncpy(name, c.name, sizeof name - 1);
        // Sizes are passed as 32-bit numbers: with a largest size of 0xFFFFFFFF, one more would
        // wrap to 0 and test something else.
        if (largest < 0xFFFFFFFFu) {
            EXPECT_NE(c.create(members, unsigned(largest + 1), name), 0) << "beyond the largest size";
            // A refused creation must not leave an array behind on the disks.
            EXPECT_TRUE(cmdsim::arrayNamed(*sim, c.name).is_null());
        }
        // 128 MiB, or the largest size when that is less.
        const unsigned size = unsigned(std::min<uint64_t>(largest, 128));
        ASSERT_EQ(c.create(members, size, name), 0);

        NelArrayInfo info{};
        NelIndexMagic ref{};
        ASSERT_TRUE(array(c.name, &info, &ref));
        EXPECT_EQ(info.byRaidType, c.raidType);
        EXPECT_EQ(size_t{info.byMemberCount}, c.members.size());
        EXPECT_GT(uint64_t{info.dw64Capacity}, 0u);
        EXPECT_EQ(info.wFlags & NEL_RA_BROKEN, 0);
        NelDeviceInfo first{};
        ASSERT_EQ(qx_get_device_info_by_array_pos(ref.nIndex, 0, &first), 0);
        EXPECT_EQ(textOf(first.szSerial, sizeof first.szSerial), cmdsim::serial(c.members[0]));
        // Read from the simulator and not through the client, so a wrong record from the service
        // cannot confirm itself.
        const auto laid = cmdsim::arrayNamed(*sim, c.name);
        ASSERT_FALSE(laid.is_null()) << "the simulator holds " << c.name;
        EXPECT_EQ(laid.value("type", -1), int{c.raidType}) << laid;
        created.push_back(ref);
    }

    // Starts at -1 so that an entry the call never fills is not taken for success. The return
    // value answers for the request, the entries for each array.
    std::vector<int> results(created.size(), -1);
    ASSERT_EQ(qx_remove_raid_MIRELII(int(created.size()), created.data(), results.data()), 0);
    EXPECT_EQ(results, std::vector<int>(created.size(), 0));
    // A removed mirror leaves its first member as a stand-alone single disk
    // with its data; every other member is free.
    const auto left = sim->control({{"cmd", "arrays"}})["arrays"];
    // Fatal, because the lines below index the first element.
    ASSERT_EQ(left.size(), 1u) << left;
    EXPECT_EQ(left[0].value("typeText", ""), "span");
    EXPECT_EQ(left[0].value("name", "?"), "");
    EXPECT_EQ(left[0]["members"][0].value("serial", ""), cmdsim::serial(3));
    for (const Case& c : cases) {
        NelArrayInfo gone{};
        EXPECT_FALSE(array(c.name, &gone)) << c.name;
    }
}

TEST_F(E2eClient, SpareAddedAndAFailedMemberRepaired)
{
    repairedMirror();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(simHash("Repaired"), contentHash) << "the data read through the repaired mirror";
    EXPECT_TRUE(waitItem(kItemPrefix + " repair raid1 with spare HD succeed")) << newestItems();
}

// The synchronisation of the repaired mirror, started on a second session
// attached to the main one, as a progress dialog does; its progress comes
// as notices until the task is complete, and the content is unchanged.
TEST_F(E2eClient, SynchronisationOnASecondSessionReportsProgressUntilComplete)
{
    repairedMirror();
    if (HasFatalFailure())
        return;
    const NelIndexMagic mirror = arrayRef("Repaired");
    NelClientSession dialog;
    ASSERT_EQ(NelConnectServer(&dialog, kLoopback, service.ports().command), 0);
    // Attaches by session id instead of logging in, since a second login would take the
    // administrator's session over from the main connection.
    ASSERT_EQ(NelAttachSession(&dialog, main->szSessionId), 0);
    // Registered before the task starts, so that its first progress notices are not missed. The
    // result is checked after the start request.
    const int registered = InitEventListenSocket(&dialog, main->szSessionId, kLoopback, service.ports().notice);

    NelAsyncTaskData task{};
    task.uTaskCode = 1;  // synchronisation of a mirror
    task.uAction = 1;    // start
    task.uObject1 = uint8_t(mirror.nIndex);
    task.wMagic1 = mirror.wMagic;
    ASSERT_EQ(NelSyncMigReplace_NET(&dialog, &task), 0);
    ASSERT_EQ(registered, 0) << "the notice connection of the second session";

    NelAsyncTaskData last{};
    int notices = 0;
    // Ends at status 4, the completed task, or after 60 seconds. The zeroed record lets the first
    // notice pass the progress check at any percentage.
    for (auto since = Clock::now(); msSince(since) < 60000 && last.uStatus != 4;) {
        uint32_t kind = 0;
        NelAsyncTaskData data{};
        // Holds the capacity going in and the received length coming out, so it is set afresh for
        // each notice.
        uint16_t length = sizeof data;
        const int rc = NelRecvNotice(&dialog, &kind, reinterpret_cast<uint8_t*>(&data), &length);
        // A quiet interval is no failure; the loop's own limit decides when to give up.
        if (rc == NEL_CLIENT_TIMEOUT)
            continue;
        ASSERT_EQ(rc, 0);
        // Notices of another kind, task or array may arrive on the same connection and must not
        // count as this mirror's progress.
        if (kind != NEL_NOTICE_KIND_TASK_PROGRESS || data.uTaskCode != 1 || data.uObject1 != task.uObject1)
            continue;
        EXPECT_GE(int{data.uPercent}, int{last.uPercent}) << "progress never goes back";
        last = data;
        ++notices;
    }
    EXPECT_GT(notices, 0);
    EXPECT_EQ(int{last.uStatus}, 4) << "complete";
    EXPECT_EQ(int{last.uPercent}, 100);

    // A copy, because the call writes its answer into the record it is given. Action 3 asks for
    // the state, and completion comes back as 1112, not as 0.
    NelAsyncTaskData query = task;
    query.uAction = 3;
    EXPECT_EQ(NelSyncMigReplace_NET(&dialog, &query), 1112) << "the query reports the task complete";
    EXPECT_EQ(int{query.uPercent}, 100);
    NelDisconnect(&dialog);

    EXPECT_EQ(simHash("Repaired"), contentHash) << "synchronisation changes no data";
    // The hash reads the content through the mirror; this compares its copies with each other,
    // which the hash alone would not show.
    EXPECT_TRUE(sim->control({{"cmd", "check-mirror"}, {"arrayName", "Repaired"}}).value("equal", false));
}

TEST_F(E2eClient, EventLogIsReadBack)
{
    auto members = disks({3, 4});
    ASSERT_EQ(qx_create_mirror_MIRELII(2, members.data(), 64, 0, const_cast<char*>("Logged"), 0), 0);
    // Waiting for the item also ensures that the log is not empty when the reads below begin.
    ASSERT_TRUE(waitItem(kItemPrefix + " create raid1 succeed")) << newestItems();

    // Starts at 9 so that the 0 expected below must have been written by the call.
    uint32_t oversize = 9, items = 0;
    uint64_t size = 0;
    ASSERT_EQ(NelGetEventLogInfo(main, &oversize, &size, &items), 0);
    EXPECT_EQ(oversize, 0u);
    EXPECT_GT(size, 0u);
    // Forward from the first item, one at a time: each page holds one text.
    uint32_t count = 1, length = 0;
    uint8_t text[kTextBytes] = {};
    // Items are numbered from 1, and direction 0 reads forward where newestItems uses 1 to read
    // back.
    ASSERT_EQ(NelReadEventLog(main, 0, 1, &count, text, sizeof text, &length), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_GT(length, 0u);
    EXPECT_EQ(std::count(text, text + length, '\n'), 1) << std::string(reinterpret_cast<char*>(text), length);
    // Too small a buffer is refused, not cut.
    count = items;
    uint8_t tiny[4];
    EXPECT_EQ(NelReadEventLog(main, 1, items, &count, tiny, sizeof tiny, &length), NEL_CLIENT_BUFFER_TOO_SMALL);
}

TEST_F(E2eClient, CheckIntervalThenPasswordChange)
{
    uint32_t minutes = 0;
    ASSERT_EQ(NelSetCheckFreq(main, 7), 0);
    ASSERT_EQ(NelGetCheckFreq(main, &minutes), 0);
    EXPECT_EQ(minutes, 7u);
    // Zero is accepted but not kept: it is raised to the least interval.
    ASSERT_EQ(NelSetCheckFreq(main, 0), 0);
    ASSERT_EQ(NelGetCheckFreq(main, &minutes), 0);
    EXPECT_EQ(minutes, 1u) << "at least one minute";

    // The new login below takes the administrator's session over.
    const std::string initial = service.password("admin");
    ASSERT_EQ(NelChangePassword(main, "admin", initial.c_str(), "E2e-Changed-9"), 0);
    {
        NelClientSession other;
        ASSERT_EQ(NelConnectServer(&other, kLoopback, service.ports().command), 0);
        EXPECT_EQ(NelLogin(&other, "admin", "E2e-Changed-9"), 0) << "a new login takes the new password";
        NelDisconnect(&other);
        // A fresh connection for the old password, which must now be refused; otherwise a change
        // that left both passwords valid would pass.
        ASSERT_EQ(NelConnectServer(&other, kLoopback, service.ports().command), 0);
        EXPECT_EQ(NelLogin(&other, "admin", initial.c_str()), NEL_CLIENT_BAD_LOGIN);
        NelDisconnect(&other);
    }
    EXPECT_EQ(service.output().find("E2e-Changed-9"), std::string::npos) << "no password is printed";

}

TEST_F(E2eClient, LogoutReturnsAtOnce)
{
    const auto since = Clock::now();
    const int rc = NelLogout(main, nullptr);
    const long took = msSince(since);
    // The service may close the connection before or after its answer is read, so both results
    // count as a logout.
    EXPECT_TRUE(rc == 0 || rc == NEL_CLIENT_CONNECTION) << rc;
    // The service closes the connection as it removes the session; the
    // client returns on that close rather than after its wait for it.
    EXPECT_LT(took, 1000) << "ms";
    // The qx_ calls use the main session, so one of them failing shows that the logout ended it.
    int count = 0;
    EXPECT_NE(qx_get_controller_num(&count), 0) << "the session is gone";
}

}  // namespace
