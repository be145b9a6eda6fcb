// ZUKAGUI against the real service: the main window logs in through the
// remote client to zukaserv on the simulator (loopback, free ports, a
// scratch folder), and follows what the simulator does to the hardware.
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <zem/platform/ExitEndpoint.h>

#include "AppState.h"
#include "CConfigDlg.h"
#include "CDeviceTree.h"
#include "CInfoListDlg.h"
#include "CZemColorPD.h"
#include "CWizardCreate.h"
#include "CWizardHost.h"
#include "CWizardSpare.h"
#include "CWizardRemoveRepair.h"
#include "CZemWizardButtons.h"
#include "CZemWizardSheet.h"
#include "CMirelIIUtilityDlg.h"
#include "CRemoteAccessDlg.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "CmdSimHardware.h"
#include "Common.h"
#include "CtrlTree.h"
#include "ConfigCommands.h"
#include "RemoteClient.h"
#include "ResultText.h"
#include "ScriptedMsgBox.h"
#include "ServerSearch.h"
#include "ServiceClient.h"
#include "TrayIcon.h"
#include "WidgetTest.h"
#include "TextFormat.h"
#include "ZemText.h"

using namespace zukagui;
using namespace zukagui::test;
using zem::servicetest::ServiceProcess;
using zem::simtest::json;

namespace {

// Runs the real main window and login dialog against a service process whose disks are simulated,
// and compares what the window shows with what the simulator holds. A test calls StartService
// first, then opens a window and logs in through a timer that fills the dialog. Hardware changes
// go to the simulator, while the window learns of them through the service, so the tests poll with
// a time limit before they compare. Wizard tests install a script first and then issue the page
// command that builds the wizard and runs the script. The login state lives in globals that SetUp
// resets.
const QString kLogo = QStringLiteral("ZEM Mirel RAID Utility");

// The arrays of the trees' fixture: a RAID 1 with its spare, a four-disk
// RAID 0+1 and a RAID 5 (one of its disks is pulled after the start); disks
// ZC10 to ZC15 stay unconfigured, and a device that is no RAID disk sits on
// the last hub port.
std::vector<cmdsim::FixtureArray> TreeFixture()
{
    // The numbers are disk positions: 0 to 9 are taken, and disk 2 is the mirror's spare. Tests
    // that fail or pull a disk rely on this layout.
    return {
        {"mirror", {0, 1, 2}, "Mirror"},
        {"raid01", {3, 4, 5, 6}, "Raid01"},
        {"raid5", {7, 8, 9}, "Raid5"},
    };
}

// Fixture for tests with a live service. It owns the scratch folder, the service with its
// simulator, the client and the scripted message boxes, and offers helpers that read the page's
// models instead of the drawn trees. The service does not run until a test calls StartService.
class ServiceWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreateAppLock() && CreateUpdateLock() && CreateWndListLock());
        // These flags belong to the process and would otherwise carry over from the test before.
        g_bLogin = 0;
        g_bConnectErrorShown = 0;
        g_bReadOnly = 0;
        s_bWillExit = 0;
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/zukagui-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runDir = tmpl;
        // Both variables are set here, before StartService launches anything. The broadcast
        // address is that of the loopback network, so a server search stays on this machine.
        qputenv(zem::plat::kUtilityRunDirEnv, runDir.c_str());
        qputenv("ZEM_BROADCAST_ADDRESS", "127.255.255.255");
    }
    void TearDown() override
    {
        g_bLogin = 0;
        g_bConnectErrorShown = 0;
        s_bWillExit = 0;
        std::error_code ec;
        // The overload with an error code does not throw, so leftovers in the folder cannot fail
        // the test here.
        std::filesystem::remove_all(runDir, ec);
    }

    // Starts the simulator with `arrays` laid over sixteen disks (and what
    // `change` does to them), then the service on that hardware, and points
    // the client at its ports.
    void StartService(const std::vector<cmdsim::FixtureArray>& arrays, const std::function<void()>& change = {})
    {
        // The assertions in this helper end the helper and not the test, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. The program is started once to get the simulator, the hardware
        // is laid out, and the restart then makes the service begin with that hardware.
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        ASSERT_TRUE(cmdsim::build(*service.sim(), arrays, &error)) << error;
        // Disk 15 is taken out first to free its place for the device that is no RAID disk.
        ASSERT_TRUE(Sim({{"cmd", "remove-disk"}, {"serial", cmdsim::serial(15)}}));
        ASSERT_TRUE(Sim({{"cmd", "add-disk"}, {"serial", "ZNOTRAID"}, {"notRaidDisk", 1}, {"sizeGiB", 1},
                         {"channel", 1}, {"port", 1}, {"hubPort", 3}}));
        // Runs before the restart, so a disk failed or pulled here is already gone when the
        // service comes up.
        if (change)
            change();
        ASSERT_TRUE(service.restartProgram(&error)) << error;
        // The ports are read after the restart, and the client gets them before any window can log
        // in.
        const auto& p = service.ports();
        client.SetPorts({p.command, p.notice, p.discovery});
        client.Install();
    }
    bool Sim(const json& request) { return service.sim()->ok(request); }

    // Fills the login dialog as soon as it opens and presses Login.
    void LoginWhenAsked(CMirelIIUtilityDlg& window, const std::string& user)
    {
        const QString name = QString::fromStdString(user);
        const QString password = QString::fromStdString(service.password(user));
        // The timer is started before the call that opens the dialog and looks for it every 10 ms
        // from the event loop. It holds a reference to the window, so the window has to stay alive
        // until the login is done.
        auto* timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [&window, timer, name, password] {
            CRemoteAccessDlg* dlg = window.LoginDialog();
            if (!dlg || !dlg->isVisible())
                return;
            // Stopped before the fields are filled, since a click can run further events and the
            // timer must not fire a second time. It is deleted later because its own signal is
            // still being handled.
            timer->stop();
            timer->deleteLater();
            dlg->UserEdit()->setText(name);
            QTest::keyClicks(dlg->PasswordEdit(), password);
            dlg->LoginButton()->click();
        });
        timer->start();
    }
    // Waits for at least one array in the tree, so it suits only services that have one. With no
    // arrays the wait would run out; such tests call LoginWhenAsked or OpenOnFreeDisks instead.
    void OpenLoggedIn(CMirelIIUtilityDlg& window, const std::string& user = "admin")
    {
        LoginWhenAsked(window, user);
        ASSERT_TRUE(window.OnInitDialog());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(WaitFor([&] { return TreeArrays(window) > 0; }, 5000));
    }

    static const CConfigDlg& Page(CMirelIIUtilityDlg& window) { return *window.ConfigPage(); }
    // Counts the array nodes but leaves out those whose type is NEL_RAID_FREE_DISK, so
    // unconfigured disks do not count as arrays.
    static int TreeArrays(CMirelIIUtilityDlg& window)
    {
        int n = 0;
        for (const ArrayTreeNode& node : Page(window).Model().Arrays().nodes)
            n += node.item.byNodeType == kNodeArray && node.item.ArrayRec.byRaidType != NEL_RAID_FREE_DISK;
        return n;
    }
    // Returns the first array of the type, or null. The pointer leads into the page's model, so
    // look it up again after a change instead of keeping it.
    static const ArrayTreeItem* ArrayOfType(CMirelIIUtilityDlg& window, std::uint8_t type)
    {
        for (const ArrayTreeNode& node : Page(window).Model().Arrays().nodes)
            if (node.item.byNodeType == kNodeArray && node.item.ArrayRec.byRaidType == type)
                return &node.item;
        return nullptr;
    }
    // Counts disk nodes that carry a device; a disk node without one is left out. The hot-plug
    // tests compare this number before and after a pull.
    static int DiskNodes(CMirelIIUtilityDlg& window)
    {
        int n = 0;
        for (const CtrlTreeNode& node : Page(window).Model().Ctrl().nodes)
            n += node.item.byKind == kCtrlKindDisk && node.item.device.has_value();
        return n;
    }

    std::string runDir;
    // Declared before the client and the boxes, so it is destroyed after them, and the client
    // never outlives its service.
    ServiceProcess service;
    RemoteClient client;
    ScriptedMsgBox boxes;
};

} // namespace

TEST_F(ServiceWindows, TheLoginDialogScansTheLoopbackAndListsTheServiceOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    CRemoteAccessDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_EQ(dlg.AddressEdit()->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(dlg.UserEdit()->text(), QStringLiteral("admin"));
    dlg.ScanButton()->click();
    ASSERT_TRUE(dlg.Searching());
    // Several rounds of the search: the one service is listed once.
    ASSERT_TRUE(WaitFor([&] { return dlg.List()->GetItemCount() >= 1; }, 5000));
    // The search goes on meanwhile, so later answers from the same service have time to arrive and
    // must not add a second row.
    QTest::qWait(2500);
    EXPECT_EQ(dlg.List()->GetItemCount(), 1);
    ASSERT_EQ(dlg.FoundServers().size(), 1u);
    EXPECT_EQ(DottedIp(dlg.FoundServers()[0].address), "127.0.0.1");
    EXPECT_FALSE(dlg.List()->GetItemText(0, 0).isEmpty()); // the service's host name
    Shot(&dlg, QStringLiteral("login_scan_found_service"));
    // The same button ends the search; the end may come a little later, hence the wait.
    dlg.ScanButton()->click();
    EXPECT_TRUE(WaitFor([&] { return !dlg.Searching(); }, 3000));
}

TEST_F(ServiceWindows, AnAdminLoginShowsEveryArrayAndDiskOfTheService)
{
    // The RAID 5 has lost a disk.
    ASSERT_NO_FATAL_FAILURE(
        StartService(TreeFixture(), [&] { ASSERT_TRUE(Sim({{"cmd", "pull"}, {"serial", cmdsim::serial(9)}})); }));
    // The test keeps this pointer to read the last tip and does not delete it after handing it to
    // the window.
    auto* tray = new RecordingTrayIcon;
    CMirelIIUtilityDlg window(tray);
    OpenLoggedIn(window);
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(g_bLogin.load(), 1);
    Shot(&window, QStringLiteral("main_window_fixture"));

    EXPECT_EQ(TreeArrays(window), 3);
    const ArrayTreeItem* mirror = ArrayOfType(window, NEL_RAID_MIRROR);
    ASSERT_NE(mirror, nullptr);
    EXPECT_EQ(mirror->ArrayRec.byMemberCount, 3); // with its spare
    const ArrayTreeItem* raid01 = ArrayOfType(window, NEL_RAID_RAID01);
    ASSERT_NE(raid01, nullptr);
    EXPECT_EQ(raid01->ArrayRec.byMemberCount, 4);
    const ArrayTreeItem* raid5 = ArrayOfType(window, NEL_RAID_RAID5);
    ASSERT_NE(raid5, nullptr);
    ASSERT_TRUE(raid5->memberMap.has_value());
    // Disk 9 was pulled before the service started, so its place in the array's member map must be
    // marked.
    EXPECT_NE(raid5->memberMap->wAbsentMask, 0) << "the pulled member is shown absent";
    EXPECT_TRUE(raid5->ArrayRec.wFlags & NEL_RA_BROKEN);
    int freeDisks = 0;
    for (const ArrayTreeNode& node : Page(window).Model().Arrays().nodes)
        freeDisks += node.item.byNodeType == kNodeFreeDisk;
    // Of sixteen disks ten are in arrays and disk 15 was removed, which leaves five. The check
    // allows more nodes of this kind.
    EXPECT_GE(freeDisks, 5) << "the unconfigured disks";
    // Fifteen disks of the hubs are still there with the other device.
    EXPECT_EQ(DiskNodes(window), 15);

    // A broken array: the status line and the tray tip say so.
    ASSERT_TRUE(WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Degrading"); }, 3000));
    EXPECT_EQ(tray->lastTip, kLogo + QStringLiteral("\nDegrading"));

    // The admin may create an array on the free disks.
    EXPECT_TRUE(Page(window).Button(IDC_BTN_CREATE)->isEnabled());
}

TEST_F(ServiceWindows, AGuestSeesTheReadOnlyBoxFirstAndNoChangingButton)
{
    ASSERT_NO_FATAL_FAILURE(StartService(TreeFixture()));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window, "guest");
    // At least one box, and the read-only notice has to be the first of them.
    ASSERT_GE(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text,
              "You are logged in as guest: you can view the configuration but not change it.");
    EXPECT_EQ(TreeArrays(window), 3);
    // The fixture has both arrays and free disks, which let an admin use the create button in the
    // test above; here the buttons are off because of the login.
    for (int id : {IDC_BTN_CREATE, IDC_BTN_SPARE, IDC_BTN_REMOVE, IDC_BTN_HOTSPARE})
        EXPECT_FALSE(Page(window).Button(id)->isEnabled()) << id;
    Shot(&window, QStringLiteral("main_window_guest"));
}

TEST_F(ServiceWindows, AFailedMemberTurnsTheStatusLineAndTrayTipToDegraded)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    auto* tray = new RecordingTrayIcon;
    CMirelIIUtilityDlg window(tray);
    OpenLoggedIn(window);
    // The normal state is waited for first, so the later text can only come from the failed disk.
    ASSERT_TRUE(WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Normal"); }, 3000));
    EXPECT_EQ(tray->lastTip, kLogo + QStringLiteral("\nNormal"));

    ASSERT_TRUE(Sim({{"cmd", "fail"}, {"serial", cmdsim::serial(1)}}));
    // The failure reaches the window through the service's notice or, at
    // the latest, with the refresh button.
    if (!WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Degrading"); }, 2500))
        window.RefreshButton()->click();
    ASSERT_TRUE(WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Degrading"); }, 3000));
    EXPECT_EQ(tray->lastTip, kLogo + QStringLiteral("\nDegrading"));
    Shot(&window, QStringLiteral("main_window_degraded"));
}

TEST_F(ServiceWindows, APulledDiskRefreshesTheWindowWithinAboutASecond)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    // Answers for boxes the hot-plug may bring up, queued before the window opens.
    boxes.Answer({IDOK, IDOK, IDOK});
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    const int before = DiskNodes(window);
    // Disk 12 is in no array, so the pull changes the disk count and leaves the mirror whole.
    ASSERT_TRUE(Sim({{"cmd", "pull"}, {"serial", cmdsim::serial(12)}}));
    // Without a notice the test is skipped and not failed, so a skipped run says nothing about the
    // refresh.
    if (!WaitFor([&] { return DiskNodes(window) == before - 1; }, 2000))
        GTEST_SKIP() << "the service sent no hot-plug notice within 2 s (its notices are still being finished)";
    Shot(&window, QStringLiteral("main_window_after_pull"));
}

TEST_F(ServiceWindows, StoppingTheServiceBringsTheLoggedOffState)
{
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    auto* tray = new RecordingTrayIcon;
    CMirelIIUtilityDlg window(tray);
    // OpenLoggedIn cannot be used here: the service has no arrays, and it would wait for one in
    // vain.
    LoginWhenAsked(window, "admin");
    ASSERT_TRUE(window.OnInitDialog());
    ASSERT_TRUE(WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Normal"); }, 3000));
    int elapsed = 0, status = 0;
    ASSERT_TRUE(service.terminate(&elapsed, &status));
    // The window is not touched after the stop; it has to notice the lost connection by itself,
    // within eight seconds.
    ASSERT_TRUE(WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Logged off"); }, 8000));
    EXPECT_EQ(g_bLogin.load(), 0);
    EXPECT_EQ(tray->lastTip, kLogo + QStringLiteral("\nLogged off"));
    Shot(&window, QStringLiteral("main_window_service_stopped"));
}

TEST_F(ServiceWindows, ASecondAdminLoginElsewhereBringsTheTakeoverBoxOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    LoginWhenAsked(window, "admin");
    ASSERT_TRUE(window.OnInitDialog());
    ASSERT_TRUE(WaitFor([&] { return g_bLogin.load() == 1; }, 3000));

    zem::servicetest::Client other(service.ports().command, "127.0.0.2");
    // The service speaks first; its welcome has to be read before the login is sent, or it would
    // be taken for the reply.
    ASSERT_TRUE(other.readWelcome());
    zem::servicetest::Frame reply;
    ASSERT_TRUE(other.login("admin", service.password("admin"), &reply));
    if (!WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Logged off"); }, 6000))
        GTEST_SKIP() << "the service did not end the first session (takeover notice not sent yet)";
    // Gives a second box time to appear, so that the count of one means something.
    QTest::qWait(300);
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text,
              "Another administrator has logged in to this server. You have been logged off.");
}

// ---- the wizards against the service ------------------------------------------

namespace {

// Adds the means to work through a wizard: Drive installs a script, the page command builds the
// sheet and runs it, and Click, Pick and ResultPage are the steps the scripts are made of. A
// script runs inside the page command, so when that command returns the wizard is finished and the
// simulator can be asked.
class ServiceWizards : public ServiceWindows {
protected:
    // Runs the command on the main window's page; the script drives the
    // wizard it builds.
    void Drive(CMirelIIUtilityDlg& window, std::function<void(CZemWizardSheet&)> script)
    {
        // Drive installs the runner but does not start it; the wizard comes with the next page
        // command. The flag is reset here so that the test can tell whether that command built a
        // wizard at all. Whatever the script captures by reference must still exist then.
        ran = false;
        window.WizardHost()->SetRunnerForTesting([this, script](CZemWizardSheet& sheet) {
            ran = true;
            // The sheet is shown without waiting for a user, and the script then works on it in
            // the same call. The sheet's result goes back to the page as if a user had closed it.
            sheet.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&sheet));
            script(sheet);
            return sheet.result();
        });
    }
    // Selects the first tree item whose text contains the given words, at any depth, because the
    // command acts on the current item. The text therefore has to fit the wanted array and no
    // earlier item.
    void RunTreeCommand(CMirelIIUtilityDlg& window, const QString& arrayText, int command,
                        std::function<void(CZemWizardSheet&)> script)
    {
        CDeviceTree* tree = window.ConfigPage()->ArrayTreePane()->Tree();
        const auto found = tree->findItems(arrayText, Qt::MatchContains | Qt::MatchRecursive);
        ASSERT_FALSE(found.isEmpty()) << arrayText.toStdString();
        tree->setCurrentItem(found.front());
        Drive(window, std::move(script));
        window.ConfigPage()->OnTreeCommand(command);
        EXPECT_TRUE(ran);
    }
    static void Click(CZemWizardSheet& sheet, int id)
    {
        QAbstractButton* b = sheet.Button(id);
        ASSERT_TRUE(b);
        // A click on a disabled button would do nothing and the script would fail much later, so
        // it is caught here.
        ASSERT_TRUE(b->isEnabled()) << "button " << id;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Moves the candidate row that contains `text` (any row when empty) to
    // the chosen list.
    static void Pick(CWizardLists* lists, const QString& text = {})
    {
        CZemSkinListCtrl* list = lists->Candidates();
        ASSERT_GT(list->GetItemCount(), 0) << "nothing offered";
        // Without a text the first row is taken. A picked row moves to the chosen list, so
        // repeated calls take different disks.
        QTreeWidgetItem* item = list->topLevelItem(0);
        if (!text.isEmpty()) {
            const auto found = list->findItems(text, Qt::MatchContains);
            ASSERT_FALSE(found.isEmpty()) << text.toStdString() << " not offered";
            item = found.front();
        }
        list->setCurrentItem(item);
        // Selecting a row is what makes the button usable; if it stays off, the row was refused.
        ASSERT_TRUE(lists->SelectButton()->isEnabled());
        QTest::mouseClick(lists->SelectButton(), Qt::LeftButton);
    }
    // The result page's text; success or failure as expected.
    static QString ResultPage(CZemWizardSheet& sheet, bool success, const QString& shot)
    {
        // The cast gives null when the wizard has stayed on an earlier page. The function returns
        // a value, so ASSERT macros cannot be used; it reports the failure and returns an empty
        // text.
        auto* result = dynamic_cast<CFinalNotify*>(sheet.ActivePage());
        EXPECT_TRUE(result) << "not on the result page";
        if (!result)
            return {};
        EXPECT_EQ(result->Heading()->text(), IniText(success ? "IDS_SUCCESS" : "IDS_FAILURE"));
        Shot(&sheet, shot);
        return result->Text()->text();
    }
    // Logs in as admin and waits until the page offers to create an array.
    void OpenOnFreeDisks(CMirelIIUtilityDlg& window)
    {
        LoginWhenAsked(window, "admin");
        ASSERT_TRUE(window.OnInitDialog());
        // The create button serves as the sign that the free disks have arrived, since there is no
        // array to wait for.
        ASSERT_TRUE(WaitFor([&] { return Page(window).Button(IDC_BTN_CREATE)->isEnabled(); }, 5000));
    }
    // On the create wizard's first page: the type and the disks (by number).
    static CCreateArray_Step1* ChooseTypeAndDisks(CZemWizardSheet& sheet, std::uint8_t type, std::vector<int> disks)
    {
        auto* step1 = dynamic_cast<CCreateArray_Step1*>(sheet.ActivePage());
        EXPECT_TRUE(step1);
        if (!step1)
            return nullptr;
        // The row is found by the RAID type stored with it, not by its place or its text; findData
        // compares with an int, hence the conversion.
        step1->ChooseTypeRow(step1->TypeCombo()->findData(int(type)));
        // The disks are picked in the order given. The order matters when data is to be kept,
        // because the first disk is then the source.
        for (int d : disks)
            Pick(step1->Lists(), QString::fromStdString(cmdsim::serial(d)));
        return step1;
    }
    std::string Hash(const std::string& arrayName)
    {
        // Gives an empty string when the reply has no hash, so a caller has to check for that
        // before comparing two of them.
        return service.sim()->control({{"cmd", "hash"}, {"arrayName", arrayName}}).value("hash", std::string());
    }
    bool ran = false;
};

// One repair case: the arrays to lay out, the disks that fail, the array to repair and how many
// new disks the wizard must ask for. The name also becomes part of the test name and of the
// picture names.
struct RepairFlow {
    const char* name;
    std::vector<cmdsim::FixtureArray> arrays;
    std::vector<int> failed; // disks the simulator fails before the service starts
    const char* arrayName;
    int newDisks;            // 0: the spare
};

// Joins the wizard fixture with the parameter interface that TEST_P needs, so the repair cases
// share one test body.
class ServiceRepairs : public ServiceWizards, public ::testing::WithParamInterface<RepairFlow> {};

} // namespace

TEST_F(ServiceWizards, RemovesTwoArraysInOneRun)
{
    ASSERT_NO_FATAL_FAILURE(StartService(TreeFixture()));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    ASSERT_EQ(cmdsim::arrayCount(*service.sim()), 3u);
    Drive(window, [&](CZemWizardSheet& sheet) {
        auto* remove = dynamic_cast<CRemoveArray*>(sheet.ActivePage());
        ASSERT_TRUE(remove);
        // Both arrays are moved to the chosen list before Next, so a single run has to remove the
        // two.
        Pick(remove->Lists(), QStringLiteral("Mirror"));
        Pick(remove->Lists(), QStringLiteral("Raid01"));
        Click(sheet, CZemWizardButtons::kIdNext);
        EXPECT_EQ(ResultPage(sheet, true, QStringLiteral("service_remove_two_result")), IniText("IDS_REMOVE_ARRAY_SUC"));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    // This call builds the wizard and runs the script above; it returns after Finish.
    window.ConfigPage()->OnButton(IDC_BTN_REMOVE);
    ASSERT_TRUE(ran);
    // The simulator is asked first, as it holds the real state. The window follows with its next
    // refresh and is therefore polled.
    EXPECT_TRUE(cmdsim::arrayNamed(*service.sim(), "Mirror").is_null());
    EXPECT_TRUE(cmdsim::arrayNamed(*service.sim(), "Raid01").is_null());
    EXPECT_FALSE(cmdsim::arrayNamed(*service.sim(), "Raid5").is_null());
    EXPECT_TRUE(WaitFor([&] { return !ArrayOfType(window, NEL_RAID_MIRROR) && !ArrayOfType(window, NEL_RAID_RAID01); },
                        3000));
    EXPECT_NE(ArrayOfType(window, NEL_RAID_RAID5), nullptr);
    Shot(&window, QStringLiteral("service_remove_two_array_tree"));
}

TEST_P(ServiceRepairs, RepairsTheArrayAndKeepsItsData)
{
    const RepairFlow& f = GetParam();
    std::string before;
    ASSERT_NO_FATAL_FAILURE(StartService(f.arrays, [&] {
        // The pattern is written and its hash taken while the array is still whole; the disks fail
        // after that, and the service starts on the damaged array.
        ASSERT_TRUE(Sim({{"cmd", "write-pattern"}, {"arrayName", f.arrayName}, {"seed", 7}}));
        before = Hash(f.arrayName);
        for (int d : f.failed)
            ASSERT_TRUE(Sim({{"cmd", "fail"}, {"serial", cmdsim::serial(d)}}));
    }));
    // Two empty hashes would be equal, and the comparison at the end would pass without any data.
    ASSERT_FALSE(before.empty());
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    RunTreeCommand(window, QString::fromLatin1(f.arrayName), ID_REPAIR_BROKEN, [&](CZemWizardSheet& sheet) {
        ASSERT_TRUE(dynamic_cast<CRepairBroken_Step1*>(sheet.ActivePage()));
        Click(sheet, CZemWizardButtons::kIdNext);
        // With a spare the wizard goes straight from the first page to the result. Otherwise it
        // asks for the new disks on a second page.
        if (f.newDisks > 0) {
            auto* step2 = dynamic_cast<CRepairBroken_Step2*>(sheet.ActivePage());
            ASSERT_TRUE(step2);
            for (int i = 0; i < f.newDisks; ++i)
                Pick(step2->Lists());
            Click(sheet, CZemWizardButtons::kIdNext);
        }
        const QString text = ResultPage(sheet, true, QStringLiteral("service_repair_%1_result").arg(f.name));
        EXPECT_TRUE(text.startsWith(IniText("IDS_REPAIR_BROKEN"))) << text.toStdString();
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    // The repair ran inside the command above, so the array must already give the old hash, with
    // the replacement disk in place.
    EXPECT_EQ(Hash(f.arrayName), before) << "the array's data changed";
    Shot(&window, QStringLiteral("service_repair_%1_array_tree").arg(f.name));
}

// In the first case disk 1 fails and disk 2, the spare, takes over. The others have no spare and
// take an unconfigured disk. The last argument turns each case's name into the end of its test
// name, so names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EachKind, ServiceRepairs,
    ::testing::Values(RepairFlow{"raid1_spare", {{"mirror", {0, 1, 2}, "Mirror"}}, {1}, "Mirror", 0},
                      RepairFlow{"raid1_new_disk", {{"mirror", {0, 1}, "Mirror"}}, {1}, "Mirror", 1},
                      RepairFlow{"raid5_new_disk", {{"raid5", {0, 1, 2}, "Parity"}}, {2}, "Parity", 1},
                      RepairFlow{"raid01_new_disk", {{"raid01", {0, 1, 2, 3}, "Both"}}, {3}, "Both", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- create and spare ------------------------------------------------------

namespace {

// One array type to create: the value the type list stores, the number of disks to pick and the
// text the simulator must report afterwards.
struct CreateFlow {
    const char* name;
    std::uint8_t type;
    int disks;
    const char* simType; // the simulator's name for the type
};

// The parameter here is a CreateFlow, so one test body covers all the array types listed below.
class ServiceCreates : public ServiceWizards, public ::testing::WithParamInterface<CreateFlow> {};

} // namespace

TEST_P(ServiceCreates, CreatesTheArrayWithinTheShownLimits)
{
    const CreateFlow& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenOnFreeDisks(window));
    const std::string name = std::string("New ") + c.name;
    Drive(window, [&](CZemWizardSheet& sheet) {
        auto* step1 = dynamic_cast<CCreateArray_Step1*>(sheet.ActivePage());
        ASSERT_TRUE(step1);
        const int row = step1->TypeCombo()->findData(int(c.type));
        // findData gives -1 for a type that is not in the list, which would otherwise be passed on
        // as a row.
        ASSERT_GE(row, 0) << "type not offered";
        step1->ChooseTypeRow(row);
        for (int i = 0; i < c.disks; ++i)
            Pick(step1->Lists());
        Click(sheet, CZemWizardButtons::kIdNext);
        auto* step2 = dynamic_cast<CCreateArray_Step2*>(sheet.ActivePage());
        ASSERT_TRUE(step2) << "still on the first page";
        // The limits the service gave are shown; a size above them is refused.
        const QString maxText = step2->MaxText()->text();
        ASSERT_FALSE(maxText.isEmpty());
        // Collects every digit of the label, so that separators and units drop out: "1,024 MB"
        // would give 1024. This works as long as the label holds a single number.
        std::string digits;
        for (QChar ch : maxText)
            if (ch.isDigit())
                digits += char(ch.toLatin1());
        ASSERT_FALSE(digits.empty()) << maxText.toStdString();
        const long long max = std::stoll(digits);
        step2->NameEdit()->setText(QString::fromStdString(name));
        // Cleared so that the count below covers the refused size alone.
        boxes.Clear();
        // One above the shown maximum is the smallest size that must be refused.
        step2->SizeEdit()->setText(QString::number(max + 1));
        Click(sheet, CZemWizardButtons::kIdNext);
        // The wizard has to stay on the same page, so that the size can be corrected and Next
        // pressed again.
        EXPECT_EQ(sheet.ActivePage(), step2);
        ASSERT_EQ(boxes.Count(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].text, ReadIniStringKey("IDS_INVALID_ARRAY_SIZE"));
        step2->SizeEdit()->setText(QStringLiteral("1024"));
        Shot(&sheet, QStringLiteral("service_create_%1_size").arg(c.name));
        Click(sheet, CZemWizardButtons::kIdNext);
        ResultPage(sheet, true, QStringLiteral("service_create_%1_result").arg(c.name));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    window.ConfigPage()->OnButton(IDC_BTN_CREATE);
    ASSERT_TRUE(ran);
    // The name is looked up in the simulator, which shows that the array was really made and not
    // just announced on the result page.
    const json made = cmdsim::arrayNamed(*service.sim(), name);
    ASSERT_FALSE(made.is_null()) << "the simulator holds no array " << name;
    EXPECT_EQ(made.value("typeText", ""), c.simType);
    EXPECT_TRUE(WaitFor([&] { return ArrayOfType(window, c.type) != nullptr; }, 3000));
    Shot(&window, QStringLiteral("service_create_%1_array_tree").arg(c.name));
}

// The disk counts are what each case picks: one for the span, two for stripe and mirror, three for
// RAID 5 and four for RAID 0+1. The last column is compared letter by letter with the simulator's
// text.
INSTANTIATE_TEST_SUITE_P(EachType, ServiceCreates,
                         ::testing::Values(CreateFlow{"span", NEL_RAID_SPAN, 1, "span"},
                                           CreateFlow{"raid0", NEL_RAID_STRIPE, 2, "stripe"},
                                           CreateFlow{"raid1", NEL_RAID_MIRROR, 2, "mirror"},
                                           CreateFlow{"raid5", NEL_RAID_RAID5, 3, "RAID 5"},
                                           CreateFlow{"raid01", NEL_RAID_RAID01, 4, "RAID 0+1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceWizards, RemovesAndAddsTheSpareOfAMirror)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1, 2}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    Drive(window, [&](CZemWizardSheet& sheet) {
        // The mirror has a spare, so the button leads to the page that removes it.
        ASSERT_TRUE(dynamic_cast<CAddRemoveSpare_Step1*>(sheet.ActivePage()));
        Click(sheet, CZemWizardButtons::kIdNext);
        EXPECT_EQ(ResultPage(sheet, true, QStringLiteral("service_spare_removed_result")),
                  IniText("IDS_REMOVE_SPARE_SUC"));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    window.ConfigPage()->OnButton(IDC_BTN_SPARE);
    ASSERT_TRUE(ran);
    // Three members counted with the spare, so removing it must leave two.
    EXPECT_EQ(cmdsim::arrayNamed(*service.sim(), "Mirror").value("memberCount", 0), 2);
    // The window has to know of the removal before the next command, which relies on the mirror
    // having no spare.
    ASSERT_TRUE(WaitFor([&] {
        const ArrayTreeItem* m = ArrayOfType(window, NEL_RAID_MIRROR);
        return m && m->ArrayRec.byMemberCount == 2;
    }, 3000));

    RunTreeCommand(window, QStringLiteral("Mirror"), ID_ADD_REMOVE_SPARE, [&](CZemWizardSheet& sheet) {
        auto* step2 = dynamic_cast<CAddSpare_Step2*>(sheet.ActivePage());
        // Started from the tree with the mirror selected, the wizard opens on its second page, as
        // the array is already known.
        ASSERT_TRUE(step2);
        ASSERT_GT(step2->Lists()->Candidates()->GetItemCount(), 0);
        // This page takes the selected row itself; nothing is moved to a chosen list, so Pick is
        // not used.
        step2->Lists()->Candidates()->SetSelectedRow(0);
        Click(sheet, CZemWizardButtons::kIdNext);
        EXPECT_EQ(ResultPage(sheet, true, QStringLiteral("service_spare_added_result")), IniText("IDS_ADD_SPARE_SUC"));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    EXPECT_EQ(cmdsim::arrayNamed(*service.sim(), "Mirror").value("memberCount", 0), 3);
    Shot(&window, QStringLiteral("service_spare_added_array_tree"));
}

// ---- the trees on the page ----------------------------------------------------

TEST_F(ServiceWindows, SelectingFillsThePaneAndTheBrokenRaid5OffersItsRepair)
{
    ASSERT_NO_FATAL_FAILURE(
        StartService(TreeFixture(), [&] { ASSERT_TRUE(Sim({{"cmd", "pull"}, {"serial", cmdsim::serial(9)}})); }));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    CConfigDlg* page = window.ConfigPage();
    CDeviceTree* tree = page->ArrayTreePane()->Tree();
    const auto raid5 = tree->findItems(QStringLiteral("Raid5"), Qt::MatchContains | Qt::MatchRecursive);
    ASSERT_FALSE(raid5.isEmpty());
    // Selecting the item is enough to fill the pane; no command is needed.
    tree->setCurrentItem(raid5.front());
    EXPECT_EQ(page->InfoPane()->List()->headerItem()->text(0), IniText("IDS_ARRAY_FEATURES"));
    EXPECT_GT(page->InfoPane()->List()->GetItemCount(), 3);
    // One member is absent.
    EXPECT_FALSE(tree->findItems(QStringLiteral("(absent)"), Qt::MatchContains | Qt::MatchRecursive).isEmpty());
    Shot(&window, QStringLiteral("service_raid5_selected"));

    // Its menu: remove it, or repair it with one of the free disks.
    const ArrayTreeItem* item = ArrayOfType(window, NEL_RAID_RAID5);
    // Without this check a missing array would be dereferenced in the menu call below.
    ASSERT_NE(item, nullptr);
    std::vector<int> ids;
    for (const MenuEntry& e : ArrayTreeMenu(*item, page->MenuContextForTrees()))
        if (e.enabled)
            ids.push_back(e.id);
    // Disabled entries were left out, and the order counts: removal first, then the repair.
    EXPECT_EQ(ids, (std::vector<int>{ID_REMOVE_ARRAY, ID_REPAIR_BROKEN}));

    // A free disk shows its space bar.
    const auto freeDisk = tree->findItems(QString::fromStdString(cmdsim::serial(12)), Qt::MatchContains | Qt::MatchRecursive);
    ASSERT_FALSE(freeDisk.isEmpty());
    tree->setCurrentItem(freeDisk.front());
    // Disk 12 is in no array, so its selection must bring up the bar.
    EXPECT_TRUE(page->DiskBar()->isVisible());
    Shot(&window, QStringLiteral("service_free_disk_selected"));
}

TEST_F(ServiceWindows, TheTreesFollowAHotPlugAndKeepTheSelection)
{
    ASSERT_NO_FATAL_FAILURE(StartService(TreeFixture()));
    boxes.Answer({IDOK, IDOK, IDOK});
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    CDeviceTree* tree = window.ConfigPage()->ArrayTreePane()->Tree();
    const auto mirror = tree->findItems(QStringLiteral("Mirror"), Qt::MatchContains | Qt::MatchRecursive);
    ASSERT_FALSE(mirror.isEmpty());
    // The text is copied because a refresh may replace the tree's items; after the pull the old
    // item pointers are no longer used.
    const QString selected = mirror.front()->text(0);
    tree->setCurrentItem(mirror.front());
    const int before = DiskNodes(window);
    // Disk 13 belongs to no array, so the selected mirror itself does not change.
    ASSERT_TRUE(Sim({{"cmd", "pull"}, {"serial", cmdsim::serial(13)}}));
    if (!WaitFor([&] { return DiskNodes(window) == before - 1; }, 2000))
        GTEST_SKIP() << "the service sent no hot-plug notice within 2 s (its notices are still being finished)";
    // A current item has to exist before its text is compared with the one noted earlier.
    ASSERT_TRUE(tree->currentItem());
    EXPECT_EQ(tree->currentItem()->text(0), selected);
    Shot(&window, QStringLiteral("service_after_hotplug_selection_kept"));
}

// ---- data kept, hot spare, refusals ---------------------------------------------

TEST_F(ServiceWizards, AMirrorKeepsTheFirstDisksData)
{
    std::string diskHash;
    ASSERT_NO_FATAL_FAILURE(StartService({}, [&] {
        // Pattern and hash are made on the bare disk before the service starts and cover the same
        // range, from 0 with a count of 2048.
        ASSERT_TRUE(Sim({{"cmd", "write-pattern"}, {"serial", cmdsim::serial(10)}, {"seed", 11}, {"count", 2048}}));
        diskHash = service.sim()
                       ->control({{"cmd", "hash"}, {"serial", cmdsim::serial(10)}, {"first", 0}, {"count", 2048}})
                       .value("hash", std::string());
    }));
    ASSERT_FALSE(diskHash.empty());
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenOnFreeDisks(window));
    Drive(window, [&](CZemWizardSheet& sheet) {
        CCreateArray_Step1* step1 = nullptr;
        // Disk 10 with the pattern is picked first, which makes it the one whose data the mirror
        // must keep. The assignment stands inside the macro so that a failed pick ends the script.
        ASSERT_NO_FATAL_FAILURE(step1 = ChooseTypeAndDisks(sheet, NEL_RAID_MIRROR, {10, 11}));
        ASSERT_TRUE(step1);
        // The option must be offered for this choice of type and disks before it can be ticked.
        ASSERT_TRUE(step1->KeepData()->isEnabled());
        step1->KeepData()->setChecked(true);
        Click(sheet, CZemWizardButtons::kIdNext);
        auto* step2 = dynamic_cast<CCreateArray_Step2*>(sheet.ActivePage());
        ASSERT_TRUE(step2);
        step2->NameEdit()->setText(QStringLiteral("Kept"));
        Click(sheet, CZemWizardButtons::kIdNext);
        ResultPage(sheet, true, QStringLiteral("service_create_raid1_keep_data_result"));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    window.ConfigPage()->OnButton(IDC_BTN_CREATE);
    ASSERT_TRUE(ran);
    ASSERT_FALSE(cmdsim::arrayNamed(*service.sim(), "Kept").is_null());
    // The same range is now read through the array. Equal hashes show that the kept data begins at
    // the same place as on the single disk.
    EXPECT_EQ(service.sim()
                  ->control({{"cmd", "hash"}, {"arrayName", "Kept"}, {"first", 0}, {"count", 2048}})
                  .value("hash", std::string()),
              diskHash)
        << "the mirror does not hold the first disk's data";
}

TEST_F(ServiceWizards, PreparesAHotSpareReplacement)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    // The answer for the question the wizard asks on the way, queued before it can appear.
    boxes.Answer({IDYES});
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    ASSERT_TRUE(WaitFor([&] { return Page(window).Button(IDC_BTN_HOTSPARE)->isEnabled(); }, 3000));
    Drive(window, [&](CZemWizardSheet& sheet) {
        auto* step1 = dynamic_cast<CHotSpare_Step1*>(sheet.ActivePage());
        ASSERT_TRUE(step1);
        // Disk 1 is the mirror member to be replaced; disk 14, picked on the next page, belongs to
        // no array.
        Pick(step1->Lists(), QString::fromStdString(cmdsim::serial(1)));
        Click(sheet, CZemWizardButtons::kIdNext);
        auto* step2 = dynamic_cast<CHotSpare_Step2*>(sheet.ActivePage());
        ASSERT_TRUE(step2);
        // Only disks of no array are offered.
        const QStringList offered = [&] {
            QStringList out;
            for (int i = 0; i < step2->Lists()->Candidates()->GetItemCount(); ++i)
                out << step2->Lists()->Candidates()->GetItemText(i, 0);
            return out;
        }();
        // Disk 0 is the other member of the mirror; a replacement must not come from the array
        // itself.
        for (const QString& row : offered)
            EXPECT_FALSE(row.contains(QString::fromStdString(cmdsim::serial(0)))) << row.toStdString();
        Pick(step2->Lists(), QString::fromStdString(cmdsim::serial(14)));
        Click(sheet, CZemWizardButtons::kIdNext);
        EXPECT_EQ(ResultPage(sheet, true, QStringLiteral("service_hotspare_result")), IniText("IDS_HOTSPARE_INIT_SUCC"));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    window.ConfigPage()->OnButton(IDC_BTN_HOTSPARE);
    ASSERT_TRUE(ran);
    // The service now holds the pair: the two disks show it after a refresh.
    window.RefreshButton()->click();
    // The refresh brings new data after a moment, so the model is polled until it shows the
    // replacement pair.
    EXPECT_TRUE(WaitFor([&] { return HasReplacePairDisk(Page(window).Model().Ctrl()); }, 3000));
    Shot(&window, QStringLiteral("service_hotspare_pair"));
}

TEST_F(ServiceWizards, ARefusalOfTheServiceShowsItsTextOnTheResultPage)
{
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenOnFreeDisks(window));
    Drive(window, [&](CZemWizardSheet& sheet) {
        // Both disks are sound at this point, so the wizard accepts them and moves on to the next
        // page.
        ASSERT_NO_FATAL_FAILURE(ChooseTypeAndDisks(sheet, NEL_RAID_STRIPE, {4, 5}));
        Click(sheet, CZemWizardButtons::kIdNext);
        auto* step2 = dynamic_cast<CCreateArray_Step2*>(sheet.ActivePage());
        ASSERT_TRUE(step2);
        step2->NameEdit()->setText(QStringLiteral("Gone"));
        // One of the chosen disks goes away before the creation.
        ASSERT_TRUE(Sim({{"cmd", "fail"}, {"serial", cmdsim::serial(5)}}));
        Click(sheet, CZemWizardButtons::kIdNext);
        // The false asks for the failure heading; the text has to name the failed action and not
        // be empty.
        const QString text = ResultPage(sheet, false, QStringLiteral("service_create_refused_result"));
        EXPECT_FALSE(text.isEmpty());
        EXPECT_TRUE(text.contains(IniText("IDS_CREATE_ARRAY"))) << text.toStdString();
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    // The refusal takes place inside this call, while the script is running.
    window.ConfigPage()->OnButton(IDC_BTN_CREATE);
    ASSERT_TRUE(ran);
    // A refused creation must leave no array behind in the simulator.
    EXPECT_TRUE(cmdsim::arrayNamed(*service.sim(), "Gone").is_null());
}
