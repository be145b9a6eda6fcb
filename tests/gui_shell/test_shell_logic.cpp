// The shell's logic without windows: the four-copy limit, the login steps
// and the server search, the task-window list, the button tests, the event
// listener and the main window's refresh, timers, tray state and exit.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "AppState.h"
#include "ButtonState.h"
#include "ConfigCommands.h"
#include "Common.h"
#include "DiskText.h"
#include "EventListener.h"
#include "FakeSession.h"
#include "MainLogic.h"
#include "ProcessList.h"
#include "ResultText.h"
#include "ServerSearch.h"
#include "TaskWindows.h"
#include "TestSupport.h"

using namespace zukagui;
using namespace zukagui::test;
using namespace std::chrono_literals;

namespace {

// Every test starts logged off, with the English texts and the locks made.
class Shell : public ::testing::Test {
protected:
    // A fatal ASSERT here makes gtest skip the test body, so no test runs without its texts or
    // locks. The three flags are globals shared by the whole process, which is why they are set
    // back before each test as well as after it.
    void SetUp() override
    {
        ASSERT_TRUE(texts.loaded);
        ASSERT_TRUE(CreateAppLock() && CreateUpdateLock() && CreateWndListLock());
        g_bLogin = 0;
        g_bConnectErrorShown = 0;
        s_bWillExit = 0;
    }
    // gtest runs this after the test body, also when the body failed, but before the fixture's
    // members are destroyed. In MainShell the logic, the view and the fakes therefore still exist
    // when the flags go back to 0.
    void TearDown() override
    {
        g_bLogin = 0;
        g_bConnectErrorShown = 0;
        s_bWillExit = 0;
    }
    EnglishTexts texts;
};

// Polls cond every 5 ms on the calling thread. The condition is tested before the deadline, so one
// that already holds returns true without a sleep, and one that turns true during the last sleep
// still counts. Data that another thread writes must be locked or atomic inside cond itself.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace

// ---- four-copy limit --------------------------------------------------------------

namespace {

// Processes held in a map, so a test can add copies, unreadable entries or a failing list without
// starting real programs.
class FakeProcesses : public ProcessList {
public:
    std::map<int, std::string> programs; // id -> name; "" cannot be looked at
    bool listable = true;
    // The ids are filled in even when listable is false, so a caller has to go by the return value
    // and not by an empty vector.
    bool ListProcessIds(std::vector<int>& ids) override
    {
        ids.clear();
        for (const auto& [id, name] : programs)
            ids.push_back(id);
        return listable;
    }
    // An unknown id and an empty name both give false and leave name as it was; this is how id 15
    // in the copy test plays a process that cannot be read.
    bool ProgramName(int id, std::string& name) override
    {
        auto it = programs.find(id);
        if (it == programs.end() || it->second.empty())
            return false;
        name = it->second;
        return true;
    }
};

} // namespace

TEST_F(Shell, AFifthCopyIsRefusedWithItsBoxAndAFourthStarts)
{
    FakeProcesses procs;
    procs.programs = {{1, "init"}, {10, "zukagui"}, {11, "zukagui"}, {12, "zukagui"},
                      // not counted: another name, another case, one that cannot be read
                      {13, "zukagui-old"}, {14, "ZUKAGUI"}, {15, ""}};
    // The fourth match, after ids 10, 11 and 12. Ids 13 to 15 differ by suffix, by case or by
    // being unreadable, so the count is 4 and the start is still allowed.
    procs.programs[16] = "zukagui";
    BoxRecorder boxes;
    EXPECT_EQ(CountProcessesNamed(procs, "zukagui"), 4);
    EXPECT_TRUE(PrepareApplication(procs, "zukagui"));
    EXPECT_TRUE(boxes.boxes.empty());

    // With id 17 the count becomes 5, the first value that is refused.
    procs.programs[17] = "zukagui";
    EXPECT_FALSE(PrepareApplication(procs, "zukagui"));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "At most 4 copies of the utility can run at the same time.");
    EXPECT_EQ(boxes.boxes[0].caption, "ZEM Mirel RAID Utility");
    EXPECT_EQ(boxes.boxes[0].type, MB_ICONEXCLAMATION);
    EXPECT_EQ(boxes.boxes[0].owner, nullptr);

    // Processes that cannot be listed end the start without a box.
    procs.listable = false;
    EXPECT_FALSE(PrepareApplication(procs, "zukagui"));
    // The recorder was not cleared, so the one box is still the one from the refused fifth copy.
    EXPECT_EQ(boxes.boxes.size(), 1u);
}

TEST_F(Shell, ProcFindsThisProgramByItsFileName)
{
    std::string own;
    ASSERT_TRUE(GetModuleFileNameOnly(own));
    ProcProcessList procs;
    EXPECT_TRUE(IsProcessNamed(procs, static_cast<int>(getpid()), own));
    // At least one and not exactly one, because other copies of this test program may be running
    // at the same time.
    EXPECT_GE(CountProcessesNamed(procs, own), 1);
    EXPECT_EQ(CountProcessesNamed(procs, own + "x"), 0);
    ProcProcessList none("/nonexistent-proc");
    // A process directory that cannot be read gives -1, which keeps "could not count" apart from
    // the 0 that the unmatched name gets above.
    EXPECT_EQ(CountProcessesNamed(none, own), -1);
}

// ---- login ------------------------------------------------------------------------

TEST_F(Shell, LoginKnowsTheTwoAccountsAndGivesBackTheSlotOfAnyOther)
{
    struct Case {
        const char* user;
        LoginOutcome outcome;
        const char* box; // expected box text, or nullptr
        bool loggedOut;
    } cases[] = {
        {"admin", LoginOutcome::kAdmin, nullptr, false},
        {"ADMIN", LoginOutcome::kAdmin, nullptr, false},
        {"guest", LoginOutcome::kGuest, "You are logged in as guest: you can view the configuration but not change it.", false},
        // The service accepted it, the utility does not know it: logged out again.
        {"root", LoginOutcome::kFailed, "Only the accounts admin and guest are supported.", true},
    };
    // Each round has a fresh session and recorder, so the call counts below start from zero. The
    // server address is read through a free function instead, and the round for root must end with
    // it empty although the round for guest before it ended with 127.0.0.1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        FakeSession session;
        BoxRecorder boxes;
        std::string password = "secret";
        bool connected = false;
        // Only its address matters: it serves as the owner window that the box has to be given.
        int owner = 0;
        EXPECT_EQ(RunLogin(session, "127.0.0.1", c.user, password, &owner, &connected), c.outcome);
        EXPECT_TRUE(password.empty()); // wiped once sent
        EXPECT_EQ(session.lastPassword, "secret");
        EXPECT_EQ(session.lastHost, "127.0.0.1");
        EXPECT_EQ(session.CountOf("Logout"), c.loggedOut ? 1 : 0);
        EXPECT_EQ(connected, !c.loggedOut);
        // The event socket on port 8001 is opened for the two known accounts alone, while the
        // command connection on 8018 is made once in each case, also for the account that is then
        // turned away.
        EXPECT_EQ(session.CountOf("InitEventListenSocket:8001"), c.loggedOut ? 0 : 1);
        EXPECT_EQ(session.CountOf("ConnectServer:8018"), 1);
        EXPECT_EQ(ServerIp(), c.loggedOut ? "" : "127.0.0.1");
        if (c.box) {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].text, c.box);
            EXPECT_EQ(boxes.boxes[0].caption, "Login");
            EXPECT_EQ(boxes.boxes[0].owner, &owner);
        } else {
            EXPECT_TRUE(boxes.boxes.empty());
        }
    }
}

TEST_F(Shell, EachFailedLoginStepShowsOneBoxAndLeavesNoConnection)
{
    // connect, login and notice are the codes the fake returns for the three steps, where 0 means
    // success. Each row fails one step and leaves the others at 0, so the shown code and the
    // clean-up can be tied to that step.
    struct Case {
        int connect, login, notice;
        int shownCode;
        int logouts;
    } cases[] = {
        {2010, 0, 0, 2010, 0},
        {0, 2013, 0, 2013, 0},
        {0, 0, 2010, 2010, 1}, // logged in already: the slot is given back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shownCode);
        FakeSession session;
        session.connectResult = c.connect;
        session.loginResult = c.login;
        session.noticeResult = c.notice;
        BoxRecorder boxes;
        std::string password = "pw";
        // Starts as true so that the check below proves RunLogin writes false on failure and does
        // not just leave the variable alone.
        bool connected = true;
        EXPECT_EQ(RunLogin(session, "10.0.0.5", "admin", password, nullptr, &connected), LoginOutcome::kFailed);
        EXPECT_FALSE(connected);
        EXPECT_TRUE(password.empty());
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, ResultText(c.shownCode));
        EXPECT_EQ(boxes.boxes[0].caption, ReadIniStringKey("IDS_NET_LIB_ERROR"));
        EXPECT_EQ(session.CountOf("Logout"), c.logouts);
        // What has to be undone depends on how far the login got: a failed connect needs neither
        // call, a failed login needs Disconnect, and a failed notice step needs both Logout and
        // Disconnect.
        EXPECT_EQ(session.CountOf("Disconnect"), c.connect ? 0 : 1);
    }
}

// ---- server search -----------------------------------------------------------------

TEST_F(Shell, DiscoveryRepliesAreReadInPairsAndStrangeAddressesSkipped)
{
    const auto servers = ParseDiscoveryReply("10.0.0.12\nalpha\nnot-an-ip\nevil\n10.0.0.9\r\nbeta\r\n");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].name, "alpha");
    EXPECT_EQ(servers[0].address, 0x0C00000Au);
    EXPECT_EQ(servers[0].port, htons(8018));
    EXPECT_EQ(servers[1].name, "beta");
    EXPECT_EQ(DottedIp(servers[1].address), "10.0.0.9");
    // An address without a name line after it is an incomplete pair and yields no server.
    EXPECT_TRUE(ParseDiscoveryReply("10.0.0.1\n").empty());
}

TEST_F(Shell, ASearchListsEachServiceOnceAndAnOldStopNeverEndsANewSearch)
{
    FakeSession session;
    session.broadcastReply = "127.0.0.1\nraidhost\n";
    // Guards found, which the search's callback fills while the test thread reads its size through
    // count().
    std::mutex m;
    std::vector<ServerNode> found;
    auto onFound = [&](const ServerNode& n) {
        std::lock_guard<std::mutex> lock(m);
        found.push_back(n);
    };
    auto count = [&] {
        std::lock_guard<std::mutex> lock(m);
        return found.size();
    };
    ServerSearch search;
    ASSERT_TRUE(search.Start(session, onFound, nullptr));
    // Several rounds answer, the service is listed once.
    ASSERT_TRUE(WaitUntil([&] { return session.CountOf("ExecuteBroadCast:7001") >= 3; }));
    EXPECT_EQ(count(), 1u);
    search.Stop();
    EXPECT_FALSE(search.Running());

    // A new search after a stop runs, and finds the service again.
    const int rounds = session.CountOf("ExecuteBroadCast:7001");
    ASSERT_TRUE(search.Start(session, onFound, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return session.CountOf("ExecuteBroadCast:7001") >= rounds + 2; }));
    EXPECT_TRUE(search.Running());
    // One entry from each search: the second one starts with no memory of what the first had
    // listed, so the same service is reported again.
    EXPECT_EQ(count(), 2u);
    search.Stop();
}

TEST_F(Shell, AFailedRoundEndsTheSearchAndReportsItsCode)
{
    FakeSession session;
    session.broadcastResult = 2000;
    std::atomic<int> failure{0};
    ServerSearch search;
    // The found callback may be null; this search has nobody to tell about servers, and no round
    // of it succeeds.
    ASSERT_TRUE(search.Start(session, nullptr, [&](int code) { failure = code; }));
    ASSERT_TRUE(WaitUntil([&] { return !search.Running(); }));
    // The code is read as soon as Running() turns false, so the search has to report its failure
    // before it marks itself as ended. Turning that order round would make this check fail now and
    // then.
    EXPECT_EQ(failure.load(), 2000);
    EXPECT_EQ(session.CountOf("ExecuteBroadCast:7001"), 1);
}

// ---- task windows ------------------------------------------------------------------

TEST_F(Shell, TaskWindowLookupsCompareTheKindAndThePair)
{
    TaskWindowList list;
    // Plain ints stand for the two windows, since the list needs no more than distinct addresses
    // to store and hand back.
    int syncWindow = 0, replaceWindow = 0;
    ASSERT_TRUE(list.Add({kTaskSyncMirror, 3, 0, 0x1234, 0, &syncWindow}));
    ASSERT_TRUE(list.Add({kTaskReplace, 1, 2, 0x11, 0x22, &replaceWindow}));
    void* w = nullptr;
    EXPECT_TRUE(list.Find(kTaskSyncMirror, 3, 0x1234, &w));
    EXPECT_EQ(w, &syncWindow);
    // A migration request for the same array never brings up the sync window.
    EXPECT_FALSE(list.Find(kTaskMigrate, 3, 0x1234, &w));
    EXPECT_FALSE(list.Find(kTaskSyncMirror, 3, 0x1235, &w));
    EXPECT_TRUE(list.FindReplace(1, 2, 0x11, 0x22, &w));
    EXPECT_EQ(w, &replaceWindow);
    EXPECT_FALSE(list.FindReplace(1, 2, 0x11, 0x23, &w));
    // The same two disks with source and target swapped are another replacement, so the order of
    // the pair counts.
    EXPECT_FALSE(list.FindReplace(2, 1, 0x22, 0x11, &w));

    list.Remove(&syncWindow);
    EXPECT_FALSE(list.Find(kTaskSyncMirror, 3, 0x1234, &w));
    EXPECT_EQ(list.Count(), 1);

    // Busy list: the finders and openers give up, removal waits for it.
    ASSERT_TRUE(WaitWndListLock(0));
    // Nothing is due to release the lock yet, as the releaser thread starts further down. Add and
    // FindReplace must therefore give up by themselves, or the test would hang here.
    EXPECT_FALSE(list.Add({kTaskMigrate, 4, 0, 1, 0, &syncWindow}));
    EXPECT_FALSE(list.FindReplace(1, 2, 0x11, 0x22, &w));
    // The lock was taken on the test thread and is released on this one, so it has to be a kind of
    // lock that is not bound to its owning thread.
    std::thread releaser([] {
        std::this_thread::sleep_for(1200ms);
        ReleaseWndListLock();
    });
    // Remove has to outlast the 1200 ms for which the lock is held. If it gave up as Add does, the
    // entry of a closed window would stay in the list and the final count would be 1.
    list.Remove(&replaceWindow);
    releaser.join();
    EXPECT_EQ(list.Count(), 0);
}

// ---- button tests -------------------------------------------------------------------

namespace {

// Sizes here are counted in 512-byte units: 2097152 * 512 = 1073741824 bytes.
constexpr std::uint64_t kGiB = 2097152;

// The page's two trees as the button tests and the window logic read them.
struct PageTrees {
    CtrlTreeContent ctrl;
    ArrayTreeContent arrays;

    // Puts the same disk into the node twice, as device record and as layout, with the magic 100 +
    // slot in both; slot 4 gets 104, and later checks use these numbers. The returned reference
    // points into the node list, so fetch it again through Disk() after adding more disks.
    PdLayoutInfo& AddDisk(std::uint32_t slot, std::uint16_t controller, std::uint64_t maxFree, std::uint32_t vds = 0)
    {
        CtrlTreeNode n;
        n.item.byKind = kCtrlKindDisk;
        n.item.byController = static_cast<std::uint8_t>(controller);
        NelDeviceInfo dev{};
        dev.dwSlot = slot;
        dev.wMagic = static_cast<std::uint16_t>(100 + slot);
        n.item.device = dev;
        PdLayoutInfo l{};
        l.dwPdIndex = slot;
        l.wMagic = static_cast<std::uint16_t>(100 + slot);
        l.wController = controller;
        // Capacity is kept 64 above the free space, so even a disk added with maxFree 0, meaning
        // fully used, has a capacity that is not zero.
        l.dw64Capacity = maxFree + 64;
        l.dw64MaxFree = maxFree;
        l.dwVdCount = vds;
        l.dwFreeCount = maxFree ? 1 : 0;
        l.dwPartnerPdIndex = -1;
        l.byDevType = kDevSata;
        n.item.layout = l;
        ctrl.nodes.push_back(n);
        return *ctrl.nodes.back().item.layout;
    }
    // The members are named by disk slot, and nothing checks that such a disk was added. Some
    // tests use this on purpose, naming a slot that is not in the tree to get a missing member.
    ArrayTreeItem& AddMirror(std::uint16_t slot, std::uint32_t disk0, std::uint32_t disk1, std::uint64_t size)
    {
        ArrayTreeNode n;
        n.item.byNodeType = kNodeArray;
        n.item.wArrayIndex = slot;
        NelArrayInfo& a = n.item.ArrayRec;
        a.byRaidType = NEL_RAID_MIRROR;
        a.byMemberCount = 2;
        a.dwSlot = slot;
        a.byVersion3 = 16;
        a.dw64Capacity = size;
        ArrayMemberMap map{};
        map.byMemberCount = 2;
        map.VdInfo[0].dwDiskSlot = disk0;
        map.VdInfo[1].dwDiskSlot = disk1;
        map.VdInfo[0].dw64Size = map.VdInfo[1].dw64Size = size;
        n.item.memberMap = map;
        arrays.nodes.push_back(n);
        return arrays.nodes.back().item;
    }
    // The index is the order of adding and not the slot: in the spare test Disk(3) is the disk in
    // slot 6.
    PdLayoutInfo& Disk(std::size_t i) { return *ctrl.nodes[i].item.layout; }
    ArrayTreeItem& Array(std::size_t i) { return arrays.nodes[i].item; }
    // What the array tree's fill gathers.
    void GatherStateBits()
    {
        // Starts again from 0, so the bits of a task that has ended do not survive the next
        // refill.
        arrays.stateBits = 0;
        for (const ArrayTreeNode& n : arrays.nodes)
            arrays.stateBits |= ArrayStateBits(n.item.ArrayRec);
    }
};

} // namespace

TEST_F(Shell, ASpareFitsOnlyOnTheMirrorsOwnController)
{
    PageTrees t;
    t.AddDisk(0, 0, 0, 1);
    t.AddDisk(1, 0, 0, 1);
    t.AddMirror(2, 0, 1, 50 * kGiB);
    t.AddDisk(5, 1, 80 * kGiB); // other controller
    // This reference stays valid below because from here on only disks are added, and they go into
    // the other tree.
    const NelArrayInfo& mirror = t.Array(0).ArrayRec;
    EXPECT_FALSE(CanAddSpare(mirror, t.arrays, t.ctrl));
    ButtonStates b = ComputeButtonStates(t.ctrl, t.arrays, 0);
    EXPECT_FALSE(b.spare);
    EXPECT_TRUE(b.create);
    EXPECT_TRUE(b.remove);

    // Its free space equals the size of the mirror's members, 50 GiB each, so this also pins down
    // that an exact fit is enough.
    t.AddDisk(6, 0, 50 * kGiB); // same controller, just big enough
    EXPECT_TRUE(CanAddSpare(mirror, t.arrays, t.ctrl));
    EXPECT_TRUE(ComputeButtonStates(t.ctrl, t.arrays, 0).spare);
    EXPECT_TRUE(IsDiskFitForSpare(mirror, *t.Array(0).memberMap, t.Disk(3)));
    EXPECT_FALSE(IsDiskFitForSpare(mirror, *t.Array(0).memberMap, t.Disk(2)));

    // Only Mirel-format mirrors take a spare.
    t.Array(0).ArrayRec.byVersion3 = 0;
    EXPECT_FALSE(CanAddSpare(t.Array(0).ArrayRec, t.arrays, t.ctrl));
}

TEST_F(Shell, RepairNeedsAHealthyMemberAndACandidate)
{
    PageTrees t;
    t.AddDisk(0, 0, 0, 1);
    t.AddDisk(7, 0, 60 * kGiB);
    // A copy, not a reference. The changes below do not reach the tree, and CanRepairArray works
    // on the record and map it is given, taking just the candidate disks from t.ctrl.
    ArrayTreeItem m = t.AddMirror(2, 0, 1, 50 * kGiB);
    m.ArrayRec.wFlags = NEL_RA_BROKEN;
    m.memberMap->wAbsentMask = 0x3; // both members gone
    EXPECT_FALSE(CanRepairArray(m.ArrayRec, *m.memberMap, 0, t.ctrl));
    // Bit i of the mask stands for member i: 0x3 takes away both, 0x2 leaves member 0 as the
    // healthy source to copy from.
    m.memberMap->wAbsentMask = 0x2; // the mirror gone, a new disk fits
    EXPECT_TRUE(CanRepairArray(m.ArrayRec, *m.memberMap, 0, t.ctrl));
    EXPECT_FALSE(CanRepairArray(m.ArrayRec, *m.memberMap, kStateSyncRunning, t.ctrl)); // not while a task runs
    // Takes out the disk in slot 7. What remains is slot 0, which is full and a member already, so
    // no candidate is left.
    t.ctrl.nodes.pop_back();
    EXPECT_FALSE(CanRepairArray(m.ArrayRec, *m.memberMap, 0, t.ctrl));
    m.ArrayRec.byMemberCount = 3; // its spare is there to repair with
    EXPECT_TRUE(CanRepairArray(m.ArrayRec, *m.memberMap, 0, t.ctrl));

    // Starts as a mirror and is turned into a three-member RAID 5 by hand, so the member counts of
    // both the record and the map have to be raised along with the added third entry.
    ArrayTreeItem r5 = t.AddMirror(3, 0, 1, 50 * kGiB);
    r5.ArrayRec.byRaidType = NEL_RAID_RAID5;
    r5.ArrayRec.byMemberCount = 3;
    r5.memberMap->byMemberCount = 3;
    r5.memberMap->VdInfo[2].dwDiskSlot = 2;
    r5.memberMap->VdInfo[2].dw64Size = 50 * kGiB;
    t.AddDisk(8, 0, 60 * kGiB);
    r5.memberMap->wAbsentMask = 0x1;
    EXPECT_TRUE(CanRepairArray(r5.ArrayRec, *r5.memberMap, 0, t.ctrl));
    // Member 0 is absent and member 1 is present but marked failed. CanRepairArray has to look at
    // both signs, because CountFailedMembers gives 1 here and would let the repair through if it
    // were the sole test.
    r5.memberMap->VdInfo[1].wMemberState = 0x80; // two failed members
    EXPECT_FALSE(CanRepairArray(r5.ArrayRec, *r5.memberMap, 0, t.ctrl));
    EXPECT_EQ(CountFailedMembers(r5.ArrayRec, *r5.memberMap), 1); // only the absent ones count
}

TEST_F(Shell, ReplacementPairsFindEachOtherByTheirPairId)
{
    PageTrees t;
    t.AddDisk(1, 0, 0, 1);
    t.AddDisk(4, 0, 10 * kGiB);
    t.AddDisk(9, 0, 10 * kGiB);
    // The disks in slots 1 and 4 share pair id 3 and should find each other; the one in slot 9
    // gets id 5, which no other disk has.
    for (std::size_t i : {0u, 1u}) {
        t.Disk(i).dwInReplacePair = 1;
        t.Disk(i).byReplacePairId = 3;
    }
    t.Disk(2).dwInReplacePair = 1; // a pair whose partner is not in the tree
    t.Disk(2).byReplacePairId = 5;
    PairReplacementDisks(t.ctrl);
    EXPECT_TRUE(ComputeButtonStates(t.ctrl, t.arrays, 0).hotSpare);
    EXPECT_EQ(t.Disk(0).dwPartnerPdIndex, 4);
    EXPECT_EQ(t.Disk(0).wPartnerMagic, 104);
    EXPECT_EQ(t.Disk(1).dwPartnerPdIndex, 1);
    EXPECT_EQ(t.Disk(1).wPartnerMagic, 101);
    // The partner is named by slot and magic, never by a pointer into a
    // tree that the next refresh rebuilds.
    EXPECT_EQ(t.Disk(0).pPartnerItem, nullptr);
    EXPECT_EQ(t.Disk(2).dwPartnerPdIndex, -1);
    // The pair mark alone is not enough: with no partner found the index stays -1 and the disk
    // does not count as paired. PairReplacementDisks therefore has to run before anyone asks
    // IsInReplacePair.
    EXPECT_FALSE(IsInReplacePair(t.Disk(2)));
    EXPECT_TRUE(IsInReplacePair(t.Disk(0)));
}

// ---- main window logic ---------------------------------------------------------------

namespace {

// The window as the logic sees it: records what it is told, queues what is
// posted to the user-interface thread until the test pumps it.
class FakeView : public MainView {
public:
    MainLogic* logic = nullptr;
    // Guards posted and nothing else. The events, buttons and texts are written without it, so the
    // logic must make those calls on the test's own thread and send work from its listener through
    // PostToUi.
    std::mutex mutex;
    std::deque<std::function<void()>> posted;
    std::vector<std::string> events;
    PageTrees trees;
    // While this is false Trees() returns an empty ConfigTrees, which lets a test run a refresh
    // without building any disks or arrays.
    bool haveTrees = false;
    std::function<void()> onRefill;
    int loginAnswer = IDOK;
    std::vector<ServerNode> loginFound;
    std::string loginAddress;
    ButtonStates buttons;
    std::string status, tip;
    int icon = -1;
    int ended = 0;

    void PostToUi(std::function<void()> fn) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        posted.push_back(std::move(fn));
    }
    // Plays the event loop of the window. It goes on until the queue is empty, including what the
    // called functions post meanwhile, so a function that posted itself again each time would keep
    // it here forever.
    void Pump()
    {
        while (true) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (posted.empty())
                    return;
                // The function is taken out under the lock but called after the lock is released.
                // It may call PostToUi itself, which takes the same std::mutex and would deadlock
                // if it were still held.
                fn = std::move(posted.front());
                posted.pop_front();
            }
            fn();
        }
    }
    int Count(const std::string& e) const
    {
        int n = 0;
        for (const auto& x : events)
            n += x == e;
        return n;
    }

    void ShowPleaseWait(const std::string& text) override { events.push_back("wait:" + text); }
    void HidePleaseWait() override { events.push_back("unwait"); }
    void ClearViews() override { events.push_back("clear"); }
    void RefillTrees() override
    {
        events.push_back("refill");
        if (onRefill)
            onRefill();
    }
    ConfigTrees Trees() override { return haveTrees ? ConfigTrees{&trees.ctrl, &trees.arrays} : ConfigTrees{}; }
    void SetActionButtons(const ButtonStates& b) override { buttons = b; }
    void DisableActionButtons() override { buttons = ButtonStates{}; }
    void EnablePageButtons(bool e) override { events.push_back(e ? "pages-on" : "pages-off"); }
    // The found servers are handed over whatever the answer is, but the connection is opened for
    // IDOK alone, as a cancelled dialog has logged in nowhere.
    int RunLoginDialog(const std::string& address, std::vector<ServerNode>* found) override
    {
        loginAddress = address;
        *found = loginFound;
        // The dialog's own login opens a fresh connection.
        if (loginAnswer == IDOK)
            Session().ConnectServer(address, kCommandPort);
        return loginAnswer;
    }
    void CloseOtherWindows() override { events.push_back("close-others"); }
    std::function<void*(const TaskWindowNode&)> makeTaskWindow;
    void* CreateTaskWindow(const TaskWindowNode& node, const ArrayTreeItem*, const CtrlTreeItem*, const CtrlTreeItem*) override
    {
        // Without a factory set by the test no window is made, and the logic gets null back.
        return makeTaskWindow ? makeTaskWindow(node) : nullptr;
    }
    void EndMainLoop() override { ++ended; }
    void SetStatusText(const std::string& t) override { status = t; }
    void SetTray(const std::string& t, int i) override { tip = t, icon = i; }
};

class MainShell : public Shell {
protected:
    void SetUp() override
    {
        Shell::SetUp();
        qx.controllers = {RaidController()};
        view.logic = &logic;
    }
    // The ASSERT leaves this helper but not the test that called it, so after a failed login the
    // test goes on and reports further failures.
    void LogIn()
    {
        view.loginAnswer = IDOK;
        ASSERT_TRUE(logic.DoLogin());
    }
    // The order of these members matters: logic is declared last and so destroyed first, while the
    // view it was given and the two fakes still exist.
    FakeSession session;
    FakeQxShell qx;
    FakeView view;
    MainLogic logic{view};
};

} // namespace

TEST_F(MainShell, LoggedOffWithoutAConnectionErrorAsksTheServiceNothing)
{
    EXPECT_TRUE(logic.UpdateAll(true));
    EXPECT_EQ(qx.CallCount(), 0);
    EXPECT_EQ(view.Count("refill"), 0);
    EXPECT_EQ(view.Count("wait:Please wait, updating the information..."), 1);
    EXPECT_EQ(view.events.back(), "pages-off");
    // The early way out for a logged-off refresh must release the application lock too, or the
    // next refresh would find it busy.
    EXPECT_FALSE(IsAppLockBusy());
}

TEST_F(MainShell, ALoggedInRefreshReadsTheSummaryInOrder)
{
    LogIn();
    // The list and the mask describe the same two arrays: 0x12 has bits 1 and 4 set, matching the
    // indexes 4 and 1. The order of the list is kept, so index 4 comes first in the summary.
    qx.sorted = {4, 1};
    qx.arrayMask.dw64Mask = 0x12;
    EXPECT_TRUE(logic.UpdateAll(false));
    const std::vector<std::string> first(qx.calls.begin(), qx.calls.begin() + 4);
    EXPECT_EQ(first, (std::vector<std::string>{"controller_num", "device_num", "array_num", "sorted_array_index"}));
    EXPECT_EQ(logic.Summary().arrayCount, 2u);
    EXPECT_EQ(logic.Summary().sortedArrays[0], 4);
    EXPECT_EQ(std::uint64_t{logic.Summary().arrays.dw64Mask}, 0x12u);
    EXPECT_EQ(view.Count("refill"), 1);
    EXPECT_EQ(view.events.back(), "pages-on");
}

TEST_F(MainShell, ARefreshAskedForWhileOneRunsRunsAfterIt)
{
    LogIn();
    // Just the first refill asks for another refresh. Without the counter each refill would queue
    // the next one and Pump would not come to an end.
    int inner = 0;
    view.onRefill = [&] {
        if (inner++ == 0) {
            EXPECT_FALSE(logic.UpdateAll(true)); // kept, not lost
        }
    };
    EXPECT_TRUE(logic.UpdateAll(false));
    EXPECT_EQ(view.Count("refill"), 1);
    view.Pump();
    EXPECT_EQ(view.Count("refill"), 2);

    // Held by another holder past the wait: kept too, and run once it is free.
    ASSERT_TRUE(WaitAppLock(0));
    std::thread releaser([] {
        // Has to be longer than UpdateAll waits for the lock, or the call below would get it and
        // return true. Whoever lengthens that wait must lengthen this sleep as well.
        std::this_thread::sleep_for(1300ms);
        ReleaseAppLock();
    });
    EXPECT_FALSE(logic.UpdateAll(false));
    view.Pump(); // waits for the lock once more, then runs
    releaser.join();
    view.Pump();
    EXPECT_EQ(view.Count("refill"), 3);
}

TEST_F(MainShell, WhileATaskRunsTheActionButtonsStayOff)
{
    LogIn();
    view.haveTrees = true;
    view.trees.AddDisk(0, 0, 0, 1);
    view.trees.AddDisk(1, 0, 0, 1);
    view.trees.AddDisk(6, 0, 60 * kGiB);
    view.trees.AddMirror(2, 0, 1, 50 * kGiB);
    // Does the work of the real tree fill. Without it stateBits would stay 0 and the running task
    // set further down would go unnoticed.
    view.onRefill = [&] { view.trees.GatherStateBits(); };
    logic.UpdateAll(false);
    // Shows that the buttons are on with these very trees, so that their going off below can be
    // put down to the task alone.
    EXPECT_TRUE(view.buttons.create && view.buttons.spare && view.buttons.remove);

    view.trees.Array(0).ArrayRec.dwRunningTask = 1;
    logic.UpdateAll(false);
    EXPECT_TRUE(logic.TaskRunning());
    EXPECT_FALSE(view.buttons.create || view.buttons.spare || view.buttons.remove || view.buttons.hotSpare);
}

TEST_F(MainShell, TheTrayShowsLoggedOffNormalAndDegraded)
{
    logic.OnTrayTimer();
    EXPECT_EQ(view.status, "Logged off");
    EXPECT_EQ(view.tip, "ZEM Mirel RAID Utility\nLogged off");
    EXPECT_EQ(view.icon, 0);

    // Set directly and not through LogIn, since the tray needs the flag but no session or
    // listener.
    g_bLogin = 1;
    logic.OnTrayTimer();
    EXPECT_EQ(view.status, "Normal");
    EXPECT_EQ(view.icon, 1);
    // While logged in, the icon changes at each tick between the one for the state and 0: 1 then 0
    // when normal, 2 then 0 when degraded. The text stays the same throughout.
    logic.OnTrayTimer();
    EXPECT_EQ(view.icon, 0);

    NelArrayInfo broken{};
    broken.wFlags = NEL_RA_BROKEN;
    logic.AddArrayState(broken);
    logic.OnTrayTimer();
    EXPECT_EQ(view.status, "Degrading");
    EXPECT_EQ(view.tip, "ZEM Mirel RAID Utility\nDegrading");
    EXPECT_EQ(view.icon, 2);
    logic.OnTrayTimer();
    EXPECT_EQ(view.icon, 0);
}

TEST_F(MainShell, AHotPlugAndAPendingUpdateGiveTwoRefreshesAndOneBox)
{
    LogIn();
    BoxRecorder boxes;
    logic.SinkForTesting().SetHotPlug();
    logic.SetUpdate();
    logic.OnUpdateTimer();
    // The hot plug and the raised counter each cause a refresh of their own within one timer tick;
    // the box belongs to the hot plug.
    EXPECT_EQ(view.Count("refill"), 2);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text,
              "Devices have been plugged in or out.\nThe information of devices and arrays will be updated.");
    EXPECT_EQ(boxes.boxes[0].type, MB_SYSTEMMODAL | MB_ICONEXCLAMATION);
    EXPECT_EQ(logic.UpdateCount(), 0);

    // With pop-up off no box, the refresh still happens; the disk-check
    // timer refreshes for the counter only.
    logic.SetPopupOff(true);
    logic.SinkForTesting().SetHotPlug();
    logic.OnUpdateTimer();
    EXPECT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(view.Count("refill"), 3);
    logic.SinkForTesting().SetHotPlug();
    logic.OnDiskCheckTimer();
    EXPECT_EQ(view.Count("refill"), 3);
    // The counter is 0 here, so this timer refreshes nothing, yet it uses up the hot-plug mark,
    // and a later update tick will not report it.
    EXPECT_FALSE(logic.HotPlugPending());
}

TEST_F(MainShell, LoginResultsSetTheLoginFlagAndClearTheConnectionError)
{
    struct Case {
        int answer;
        bool ok;
        int login;
    } cases[] = {{IDOK, true, 1}, {IDCANCEL, false, 0}, {0, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Set before each round so that the check for 0 proves DoLogin clears it.
        g_bConnectErrorShown = 1;
        view.loginAnswer = c.answer;
        EXPECT_EQ(logic.DoLogin("10.1.2.3"), c.ok);
        EXPECT_EQ(g_bLogin.load(), c.login);
        EXPECT_EQ(g_bConnectErrorShown.load(), 0);
        EXPECT_EQ(view.loginAddress, "10.1.2.3");
        // Ends the listener that a successful login started, so the next round does not begin with
        // one from the round before.
        logic.ExitListeningSockTread();
    }
}

TEST_F(MainShell, ReLoginAsksFirstThenLogsInToTheChosenServer)
{
    LogIn();
    view.loginFound = {{"other", 0x0500000A, htons(8018)}};
    // The recorder answers No to the question, so ReLogin must return before it logs off and the
    // old session stays in use.
    BoxRecorder no(IDNO);
    EXPECT_FALSE(logic.ReLogin("10.0.0.5"));
    EXPECT_EQ(g_bLogin.load(), 1);
    no.boxes.clear();
}

TEST_F(MainShell, ReLoginAfterYesLogsOffAndIntoTheNewServer)
{
    LogIn();
    view.loginFound = {{"other", 0x0500000A, htons(8018)}};
    BoxRecorder yes(IDYES);
    EXPECT_TRUE(logic.ReLogin("10.0.0.5"));
    ASSERT_EQ(yes.boxes.size(), 1u);
    EXPECT_EQ(yes.boxes[0].text, "You will be logged off from the current server. Continue?");
    EXPECT_EQ(view.loginAddress, "10.0.0.5");
    EXPECT_EQ(session.CountOf("Logout"), 1);
    EXPECT_EQ(view.Count("close-others"), 1);
    EXPECT_EQ(g_bLogin.load(), 1);
    ASSERT_EQ(logic.FoundServers().size(), 1u);
    EXPECT_EQ(logic.FoundServers()[0].name, "other");
}

TEST_F(MainShell, TheListenerTurnsNoticesIntoUpdatesAndLosesTheSessionWithoutABox)
{
    LogIn();
    BoxRecorder boxes;
    session.PushNotice(kNoticeNone);             // a keep-alive
    session.PushNotice(kNoticeHotPlug);
    session.PushNotice(kNoticeDiskAbnormal, {1, 3, 0});
    session.PushNotice(kNoticeHardwareUpdated);
    // Four notices were pushed but three updates are expected, as the keep-alive does not count.
    ASSERT_TRUE(WaitUntil([&] { return logic.UpdateCount() == 3; }));
    EXPECT_TRUE(logic.HotPlugPending());

    // A replacement's progress asks for a full refresh on the UI thread.
    std::vector<std::uint8_t> progress(16, 0);
    progress[0] = 5;
    session.PushNotice(kNoticeTaskProgress, progress);
    ASSERT_TRUE(WaitUntil([&] {
        // The listener thread posts while this thread looks, so the queue is read under the view's
        // mutex.
        std::lock_guard<std::mutex> lock(view.mutex);
        return !view.posted.empty();
    }));
    view.Pump();
    EXPECT_GE(view.Count("refill"), 1);

    // The notice connection breaks: logged off, no box, one more update.
    logic.ClearUpdate();
    session.Close();
    // Waits for both effects together, because they are set on the listener thread and one may be
    // visible before the other.
    ASSERT_TRUE(WaitUntil([&] { return g_bLogin == 0 && logic.UpdateCount() == 1; }));
    EXPECT_EQ(g_bConnectErrorShown.load(), 1);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_GE(session.CountOf("Logout"), 1);

    // The next refresh shows the logged-off state; the service's calls fail
    // without connection boxes.
    qx.controllerNumResult = 2001;
    // Keeps a box for the earlier hot-plug notice from appearing at this tick, where it would be
    // mistaken for a connection box.
    logic.SetPopupOff(true);
    logic.OnUpdateTimer();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_GE(view.Count("clear"), 2);
}

TEST_F(MainShell, TheTakeoverBoxComesOnce)
{
    LogIn();
    BoxRecorder boxes;
    session.PushNotice(kNoticeTakenOver);
    session.PushNotice(kNoticeTakenOver);
    ASSERT_TRUE(WaitUntil([&] { return logic.UpdateCount() >= 1 && g_bLogin == 0; }));
    // Nothing visible tells when the second notice has been dealt with, so the test gives it some
    // time. A second box posted late would otherwise slip past the count below.
    std::this_thread::sleep_for(150ms);
    // The listener never waits for the box: it is shown on the UI thread.
    EXPECT_TRUE(boxes.boxes.empty());
    view.Pump();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Another administrator has logged in to this server. You have been logged off.");
    EXPECT_EQ(boxes.boxes[0].type, MB_SYSTEMMODAL | MB_ICONEXCLAMATION);
    EXPECT_EQ(boxes.boxes[0].owner, nullptr);
    EXPECT_EQ(g_bConnectErrorShown.load(), 1);
}

TEST_F(MainShell, ExitEndsTheLoopOnceAndWaitsForARunningRefresh)
{
    LogIn();
    // Asked for from inside a refresh: it goes on once the refresh is done.
    view.onRefill = [&] { EXPECT_FALSE(logic.OnAppExit()); };
    logic.UpdateAll(false);
    EXPECT_EQ(view.ended, 0);
    // The hook expects OnAppExit to return false, which holds just inside a running refresh. It is
    // taken away before the postponed exit runs.
    view.onRefill = nullptr;
    view.Pump();
    EXPECT_EQ(view.ended, 1);
    EXPECT_EQ(s_bWillExit.load(), 1);
    EXPECT_EQ(g_bLogin.load(), 0);
    EXPECT_GE(session.CountOf("Logout"), 1);
    // Closing: the timers and the refresh do nothing, a second exit is ignored.
    EXPECT_FALSE(logic.UpdateAll(true));
    // The false here means that an exit has been done already, while inside the refresh above it
    // meant postponed; ended stays at 1 in this case.
    EXPECT_FALSE(logic.OnAppExit());
    EXPECT_EQ(view.ended, 1);
}

TEST_F(MainShell, ExitWaitsForTheApplicationLock)
{
    ASSERT_TRUE(WaitAppLock(0));
    std::thread releaser([] {
        std::this_thread::sleep_for(300ms);
        ReleaseAppLock();
    });
    // Blocks the test thread until the lock is free after 300 ms and then completes at once, so no
    // Pump is needed, unlike an exit asked for from inside a refresh.
    EXPECT_TRUE(logic.OnAppExit());
    releaser.join();
    EXPECT_EQ(view.ended, 1);
    EXPECT_EQ(view.Count("close-others"), 1);
}

TEST_F(MainShell, ActionWrappersShowFailuresAndRefreshWhereTheyShould)
{
    LogIn();
    BoxRecorder boxes;
    qx.smartResult = 803; // a disk degrading: a refresh instead of a box
    EXPECT_EQ(logic.ExecSmart(), 803);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(view.Count("refill"), 1);
    qx.smartResult = 805;
    EXPECT_EQ(logic.ExecSmart(), 805);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, ResultText(805, true));

    // Passes the refresh that RemoveSpare asks of its host on to the real logic, so that it shows
    // up in the view's refill count.
    struct Host : ConfigHost {
        MainLogic* logic;
        void UpdateAll(bool showWait) override { logic->UpdateAll(showWait); }
    } host;
    host.logic = &logic;
    qx.removeSpareResult = 216;
    EXPECT_EQ(RemoveSpare(2, 0x77, host), 216); // refreshed in any case
    // The count goes from 1 to 2 here, which also shows that the failed call with code 805 above
    // showed its box without refreshing.
    EXPECT_EQ(view.Count("refill"), 2);
    EXPECT_EQ(boxes.boxes.size(), 2u);

    session.asyncResult = 1111;
    EXPECT_EQ(logic.RemoveHotSpare(3, 0x1234, 9, 0xABCD), 1111);
    // The arguments can be found again in the packet: slots 3 and 9 as single bytes, then the
    // magics 0x1234 and 0xABCD with the low byte first, as 34 12 and CD AB.
    const std::uint8_t want[16] = {5, 5, 3, 9, 0x34, 0x12, 0xCD, 0xAB, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(session.lastAsync, want, 16), 0);
    ASSERT_EQ(boxes.boxes.size(), 3u);
    EXPECT_EQ(boxes.boxes[2].caption, ReadIniStringKey("IDS_NET_LIB_ERROR"));
    EXPECT_EQ(view.Count("refill"), 3);
}

TEST_F(MainShell, AControllerInIdeModeIsReportedAndTheSessionClosed)
{
    LogIn();
    BoxRecorder boxes;
    NelControllerInfo ide{};
    // The logic recognises IDE mode by comparing this number with a list of known ids; the first
    // entry of that list is used here.
    ide.dwCtrlNumber = kIdeModeChipIds[0];
    qx.controllers = {ide};
    EXPECT_TRUE(logic.UpdateAll(false));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, ReadIniStringKey("IDS_IN_IDE_MODE"));
    EXPECT_EQ(boxes.boxes[0].caption, "ZEM Mirel RAID Utility");
    EXPECT_EQ(g_bLogin.load(), 0);
    // (the listener may log off once more when it finds the session closed)
    EXPECT_GE(session.CountOf("Logout"), 1);
    // The refresh returns true but stops before the trees are filled, since there is no
    // configuration to show once the session is closed.
    EXPECT_EQ(view.Count("refill"), 0);
}

TEST_F(MainShell, RunningTasksGetTheirWindowsOnceAndAgainAfterTheyClose)
{
    LogIn();
    view.haveTrees = true;
    view.trees.AddMirror(2, 0, 1, 50 * kGiB);
    view.trees.AddMirror(4, 0, 1, 50 * kGiB);
    // Taken after both mirrors were added, because adding to the list may move its nodes and leave
    // an earlier reference dangling.
    NelArrayInfo& sync = view.trees.Array(0).ArrayRec;
    sync.wMagic = 0x2222;
    sync.dwRunningTask = 1;
    NelArrayInfo& migrate = view.trees.Array(1).ArrayRec;
    migrate.byRaidType = NEL_RAID_RAID5;
    migrate.wMagic = 0x4444;
    migrate.dwRunningTask = 2;
    view.trees.AddDisk(3, 0, 0, 1);   // the replacement's source
    view.trees.AddDisk(7, 0, 10 * kGiB); // its target
    // Node 0 of the controller tree is the disk in slot 3, as this test adds no disk before it.
    view.trees.ctrl.nodes[0].item.device->dwReplacing = 1;
    for (std::size_t i : {0u, 1u}) {
        view.trees.Disk(i).dwInReplacePair = 1;
        view.trees.Disk(i).byReplacePairId = 1;
    }
    // Marks which of the two is the source; this is why slot 3 is expected as id1 and slot 7 as
    // id2 further down.
    view.trees.Disk(0).dwReplaceSource = 1;
    // Has to run before the windows are opened, as it fills in the partner slot and magic that the
    // replacement window is identified by.
    PairReplacementDisks(view.trees.ctrl);

    struct Made {
        std::uint8_t kind, id1, id2;
        std::uint16_t a, b;
    };
    std::vector<Made> made;
    // Eight distinct addresses serve as windows. They are handed out in order, so the sync window
    // is windows[0], the migration windows[1], the replacement windows[2] and the reopened one
    // windows[3].
    int windows[8] = {};
    int next = 0;
    auto makeWindow = [&](const TaskWindowNode& node) -> void* {
        made.push_back({node.kind, node.id1, node.id2, node.a, node.b});
        return &windows[next++];
    };
    view.makeTaskWindow = makeWindow;
    logic.OpenRunningTaskWindows();
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0].kind, kTaskSyncMirror);
    EXPECT_EQ(made[0].id1, 2);
    EXPECT_EQ(made[0].a, 0x2222);
    EXPECT_EQ(made[1].kind, kTaskMigrate);
    EXPECT_EQ(made[2].kind, kTaskReplace);
    EXPECT_EQ(made[2].id1, 3);
    EXPECT_EQ(made[2].id2, 7);
    // The magics follow from AddDisk: 100 + 3 for the source and 100 + 7 for the target.
    EXPECT_EQ(made[2].a, 103);
    EXPECT_EQ(made[2].b, 107);
    EXPECT_EQ(logic.StateBits() & (kStateNeedSync | kStateMigrationPending), kStateNeedSync | kStateMigrationPending);

    // The open one is found; after its thread removed it, a new one opens.
    void* found = nullptr;
    ASSERT_TRUE(logic.TaskWindows().Find(kTaskSyncMirror, 2, 0x2222, &found));
    EXPECT_EQ(found, &windows[0]);
    EXPECT_EQ(logic.LastTaskWindow(kTaskSyncMirror), &windows[0]);
    EXPECT_FALSE(logic.TaskWindows().Find(kTaskMigrate, 2, 0x2222, &found));
    // Stands in for what the window's own thread does when it closes; until then the lookup would
    // keep finding the old window.
    logic.TaskWindows().Remove(&windows[0]);
    EXPECT_FALSE(logic.TaskWindows().Find(kTaskSyncMirror, 2, 0x2222, &found));
    TaskWindowNode again;
    again.kind = kTaskSyncMirror;
    again.id1 = 2;
    again.a = 0x2222;
    // Getting windows[3] proves that the factory was called again and that no pointer to the
    // closed windows[0] was handed back.
    EXPECT_EQ(logic.OpenTaskWindow(again, &view.trees.Array(0), nullptr, nullptr), &windows[3]);

    // Logging off drops the list (the windows are not touched).
    logic.ExitListeningSockTread();
    EXPECT_EQ(logic.TaskWindows().Count(), 0);
}
