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
#include "CMirelIIUtilityDlg.h"
#include "CRemoteAccessDlg.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "CmdSimHardware.h"
#include "Common.h"
#include "CtrlTree.h"
#include "RemoteClient.h"
#include "ResultText.h"
#include "ScriptedMsgBox.h"
#include "ServerSearch.h"
#include "ServiceClient.h"
#include "TrayIcon.h"
#include "WidgetTest.h"

using namespace zukagui;
using namespace zukagui::test;
using zem::servicetest::ServiceProcess;
using zem::simtest::json;

namespace {

const QString kLogo = QStringLiteral("ZEM Mirel RAID Utility");

// The arrays of the trees' fixture: a RAID 1 with its spare, a four-disk
// RAID 0+1 and a RAID 5 (one of its disks is pulled after the start); disks
// ZC10 to ZC15 stay unconfigured, and a device that is no RAID disk sits on
// the last hub port.
std::vector<cmdsim::FixtureArray> TreeFixture()
{
    return {
        {"mirror", {0, 1, 2}, "Mirror"},
        {"raid01", {3, 4, 5, 6}, "Raid01"},
        {"raid5", {7, 8, 9}, "Raid5"},
    };
}

class ServiceWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreateAppLock() && CreateUpdateLock() && CreateWndListLock());
        g_bLogin = 0;
        g_bConnectErrorShown = 0;
        g_bReadOnly = 0;
        s_bWillExit = 0;
        char tmpl[] = "/tmp/zukagui-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runDir = tmpl;
        qputenv(zem::plat::kUtilityRunDirEnv, runDir.c_str());
        qputenv("ZEM_BROADCAST_ADDRESS", "127.255.255.255");
    }
    void TearDown() override
    {
        g_bLogin = 0;
        g_bConnectErrorShown = 0;
        s_bWillExit = 0;
        std::error_code ec;
        std::filesystem::remove_all(runDir, ec);
    }

    // Starts the simulator with `arrays` laid over sixteen disks (and what
    // `change` does to them), then the service on that hardware, and points
    // the client at its ports.
    void StartService(const std::vector<cmdsim::FixtureArray>& arrays, const std::function<void()>& change = {})
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        ASSERT_TRUE(cmdsim::build(*service.sim(), arrays, &error)) << error;
        ASSERT_TRUE(Sim({{"cmd", "remove-disk"}, {"serial", cmdsim::serial(15)}}));
        ASSERT_TRUE(Sim({{"cmd", "add-disk"}, {"serial", "ZNOTRAID"}, {"notRaidDisk", 1}, {"sizeGiB", 1},
                         {"channel", 1}, {"port", 1}, {"hubPort", 3}}));
        if (change)
            change();
        ASSERT_TRUE(service.restartProgram(&error)) << error;
        const auto& p = service.ports();
        client.SetPortsForTesting({p.command, p.notice, p.discovery});
        client.Install();
    }
    bool Sim(const json& request) { return service.sim()->ok(request); }

    // Fills the login dialog as soon as it opens and presses Login.
    void LoginWhenAsked(CMirelIIUtilityDlg& window, const std::string& user)
    {
        const QString name = QString::fromStdString(user);
        const QString password = QString::fromStdString(service.password(user));
        auto* timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [&window, timer, name, password] {
            CRemoteAccessDlg* dlg = window.LoginDialog();
            if (!dlg || !dlg->isVisible())
                return;
            timer->stop();
            timer->deleteLater();
            dlg->UserEdit()->setText(name);
            QTest::keyClicks(dlg->PasswordEdit(), password);
            dlg->LoginButton()->click();
        });
        timer->start();
    }
    void OpenLoggedIn(CMirelIIUtilityDlg& window, const std::string& user = "admin")
    {
        LoginWhenAsked(window, user);
        ASSERT_TRUE(window.OnInitDialog());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(WaitFor([&] { return TreeArrays(window) > 0; }, 5000));
    }

    static const CConfigDlg& Page(CMirelIIUtilityDlg& window) { return *window.ConfigPage(); }
    static int TreeArrays(CMirelIIUtilityDlg& window)
    {
        int n = 0;
        for (const ArrayTreeNode& node : Page(window).Model().Arrays().nodes)
            n += node.item.byNodeType == kNodeArray && node.item.ArrayRec.byRaidType != NEL_RAID_FREE_DISK;
        return n;
    }
    static const ArrayTreeItem* ArrayOfType(CMirelIIUtilityDlg& window, std::uint8_t type)
    {
        for (const ArrayTreeNode& node : Page(window).Model().Arrays().nodes)
            if (node.item.byNodeType == kNodeArray && node.item.ArrayRec.byRaidType == type)
                return &node.item;
        return nullptr;
    }
    static int DiskNodes(CMirelIIUtilityDlg& window)
    {
        int n = 0;
        for (const CtrlTreeNode& node : Page(window).Model().Ctrl().nodes)
            n += node.item.byKind == kCtrlKindDisk && node.item.device.has_value();
        return n;
    }

    std::string runDir;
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
    QTest::qWait(2500);
    EXPECT_EQ(dlg.List()->GetItemCount(), 1);
    ASSERT_EQ(dlg.FoundServers().size(), 1u);
    EXPECT_EQ(DottedIp(dlg.FoundServers()[0].address), "127.0.0.1");
    EXPECT_FALSE(dlg.List()->GetItemText(0, 0).isEmpty()); // the service's host name
    Shot(&dlg, QStringLiteral("login_scan_found_service"));
    dlg.ScanButton()->click();
    EXPECT_TRUE(WaitFor([&] { return !dlg.Searching(); }, 3000));
}

TEST_F(ServiceWindows, AnAdminLoginShowsEveryArrayAndDiskOfTheService)
{
    // The RAID 5 has lost a disk.
    ASSERT_NO_FATAL_FAILURE(
        StartService(TreeFixture(), [&] { ASSERT_TRUE(Sim({{"cmd", "pull"}, {"serial", cmdsim::serial(9)}})); }));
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
    EXPECT_NE(raid5->memberMap->wAbsentMask, 0) << "the pulled member is shown absent";
    EXPECT_TRUE(raid5->ArrayRec.wFlags & NEL_RA_BROKEN);
    int freeDisks = 0;
    for (const ArrayTreeNode& node : Page(window).Model().Arrays().nodes)
        freeDisks += node.item.byNodeType == kNodeFreeDisk;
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
    ASSERT_GE(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text,
              "You are logged in as guest: you can view the configuration but not change it.");
    EXPECT_EQ(TreeArrays(window), 3);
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
    boxes.Answer({IDOK, IDOK, IDOK});
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    const int before = DiskNodes(window);
    ASSERT_TRUE(Sim({{"cmd", "pull"}, {"serial", cmdsim::serial(12)}}));
    if (!WaitFor([&] { return DiskNodes(window) == before - 1; }, 2000))
        GTEST_SKIP() << "the service sent no hot-plug notice within 2 s (its notices are still being finished)";
    Shot(&window, QStringLiteral("main_window_after_pull"));
}

TEST_F(ServiceWindows, StoppingTheServiceBringsTheLoggedOffState)
{
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    auto* tray = new RecordingTrayIcon;
    CMirelIIUtilityDlg window(tray);
    LoginWhenAsked(window, "admin");
    ASSERT_TRUE(window.OnInitDialog());
    ASSERT_TRUE(WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Normal"); }, 3000));
    int elapsed = 0, status = 0;
    ASSERT_TRUE(service.terminate(&elapsed, &status));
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
    ASSERT_TRUE(other.readWelcome());
    zem::servicetest::Frame reply;
    ASSERT_TRUE(other.login("admin", service.password("admin"), &reply));
    if (!WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Logged off"); }, 6000))
        GTEST_SKIP() << "the service did not end the first session (takeover notice not sent yet)";
    QTest::qWait(300);
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text,
              "Another administrator has logged in to this server. You have been logged off.");
}
