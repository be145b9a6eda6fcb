// The main window with its check, performance, event and remote-control
// pages and the HDD layout view, logged in through the remote client to the
// real zukaserv on the simulator, both on loopback in a scratch folder.
// Screenshots under <build>/artifacts/gui_join/.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <array>
#include <string>

#include <zem/platform/ExitEndpoint.h>

#include "AppState.h"
#include "CCheckDlg.h"
#include "CConfigDlg.h"
#include "CDlgTaskProgress.h"
#include "CWizardHost.h"
#include "ConfigCommands.h"
#include "CEventDlg.h"
#include "CMirelIIUtilityDlg.h"
#include "CPerformanceDlg.h"
#include "CRebootLogIn.h"
#include "CRemoteAccessDlg.h"
#include "CRemoteDlg.h"
#include "CSkinScrollBar.h"
#include "CViewSmartLog.h"
#include "CViewSysStatus.h"
#include "CZemColorPD.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "CmdSimHardware.h"
#include "Common.h"
#include "CtrlTree.h"
#include "DiskText.h"
#include "EventPager.h"
#include "NelClient.h"
#include "PamTestStack.h"
#include "RemoteClient.h"
#include "ResultText.h"
#include "ScriptedMsgBox.h"
#include "ServiceProcess.h"
#include "Settings.h"
#include "TaskWorker.h"
#include "SmartLog.h"
#include "TrayIcon.h"
#include "Wizards.h"
#include "WidgetTest.h"
#include "ZemText.h"

using namespace zukagui;
using namespace zukagui::test;
using zem::servicetest::ServiceProcess;
using zem::simtest::json;
namespace fs = std::filesystem;

namespace {

// The account the driver reload checks, on a PAM stack of the test.
constexpr char kReloadUser[] = "root";
constexpr char kReloadSecret[] = "Reload-Secret-78";
// A disk on a channel port without a hub.
constexpr char kDirectDisk[] = "ZDIRECT0";

enum Tab : int { kConfigTab = 0, kCheckTab = 1, kPerformanceTab = 2, kEventTab = 3, kRemoteTab = 4 };

void Click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

// Runs the event loop, deferred deletions included, until the dialog is gone.
bool WaitGone(const QPointer<CDlgTaskProgress>& dialog, int ms)
{
    return WaitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return dialog.isNull();
        },
        ms);
}

// Follows a progress dialog until it is gone, with one screenshot at a
// percentage between the ends; its status text then as check sees it.
bool FollowToTheEnd(const QPointer<CDlgTaskProgress>& dialog, const QString& shotName,
                    const std::function<void(const QString& status)>& check = {})
{
    bool shotTaken = false;
    return WaitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (!dialog)
                return true;
            const int percent = dialog->ProgressBar()->value();
            if (!shotTaken && percent > 0 && percent < 100) {
                shotTaken = true;
                if (check)
                    check(dialog->StatusText()->text());
                Shot(dialog, shotName);
            }
            return false;
        },
        60000);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class JoinedWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreateAppLock() && CreateUpdateLock() && CreateWndListLock());
        ResetFlags();
        char tmpl[] = "/tmp/zukagui-join-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runDir = tmpl;
        qputenv(zem::plat::kUtilityRunDirEnv, runDir.c_str());
        qputenv("ZEM_BROADCAST_ADDRESS", "127.255.255.255");
        cmdsim::InstallPamStack(runDir + "/pam", kReloadSecret);
    }
    void TearDown() override
    {
        ResetFlags();
        cmdsim::RemovePamStack();
        std::error_code ec;
        fs::remove_all(runDir, ec);
    }
    static void ResetFlags()
    {
        g_bLogin = 0;
        g_bConnectErrorShown = 0;
        g_bReadOnly = 0;
        s_bWillExit = 0;
        SetPopupOff(false);
    }

    // The simulator with `arrays` over sixteen disks (and what `change`
    // does to them), then the service on that hardware; the client points
    // at its ports.
    void StartService(const std::vector<cmdsim::FixtureArray>& arrays, const std::function<void()>& change = {})
    {
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        ASSERT_TRUE(cmdsim::build(*service.sim(), arrays, &error)) << error;
        if (change)
            change();
        ASSERT_TRUE(service.restartProgram(&error)) << error;
        const auto& p = service.ports();
        client.SetPortsForTesting({p.command, p.notice, p.discovery});
        client.Install();
    }
    bool Sim(const json& request) { return service.sim()->ok(request); }
    unsigned Restarts() const { return service.sim()->status()["state"].value("restarts", 0u); }

    void LoginWhenAsked(CMirelIIUtilityDlg& window, const std::string& password)
    {
        const QString typed = QString::fromStdString(password);
        auto* timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [&window, timer, typed] {
            CRemoteAccessDlg* dlg = window.LoginDialog();
            if (!dlg || !dlg->isVisible())
                return;
            timer->stop();
            timer->deleteLater();
            dlg->UserEdit()->setText(QStringLiteral("admin"));
            QTest::keyClicks(dlg->PasswordEdit(), typed);
            dlg->LoginButton()->click();
        });
        timer->start();
    }
    void OpenLoggedIn(CMirelIIUtilityDlg& window)
    {
        LoginWhenAsked(window, service.password("admin"));
        ASSERT_TRUE(window.OnInitDialog());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(WaitFor([&] { return DiskCount(window) > 0; }, 5000));
    }
    static int DiskCount(CMirelIIUtilityDlg& window)
    {
        int n = 0;
        for (const CtrlTreeNode& node : window.ConfigPage()->Model().Ctrl().nodes)
            n += node.item.byKind == kCtrlKindDisk && node.item.device.has_value();
        return n;
    }
    static int RowWithStatus(CZemSkinListCtrl* list, const QString& status)
    {
        for (int row = 0; row < list->GetItemCount(); ++row)
            if (list->GetItemText(row, 2) == status)
                return row;
        return -1;
    }
    std::uint32_t EventCount()
    {
        std::uint32_t oversize = 0, count = 0;
        return Qx().NelGetEventLogInfo(&oversize, nullptr, &count) == 0 ? count : 0;
    }

    // The array node of the first RAID 1 in the page's tree (null: none).
    static const ArrayTreeItem* MirrorItem(CMirelIIUtilityDlg& window)
    {
        for (const ArrayTreeNode& n : window.ConfigPage()->Model().Arrays().nodes)
            if (n.item.byNodeType == kNodeArray && n.item.ArrayRec.byRaidType == NEL_RAID_MIRROR)
                return &n.item;
        return nullptr;
    }
    // The fixture's RAID 1 "Mirror" (disks 0 and 1) gets disk 2 as its spare,
    // loses disk 0 and is repaired with the spare: it needs a synchronisation.
    void RepairMirrorWithItsSpare(CMirelIIUtilityDlg& window)
    {
        ASSERT_NE(MirrorItem(window), nullptr);
        ASSERT_TRUE(Sim({{"cmd", "write-pattern"}, {"arrayName", "Mirror"}, {"seed", 77}}));
        const CtrlTreeItem* spare = nullptr;
        for (const CtrlTreeNode& n : window.ConfigPage()->Model().Ctrl().nodes)
            if (n.item.device && FieldText(n.item.device->szSerial, sizeof n.item.device->szSerial) == cmdsim::serial(2))
                spare = &n.item;
        ASSERT_NE(spare, nullptr);
        const NelArrayInfo mirror = MirrorItem(window)->ArrayRec;
        ASSERT_EQ(Qx().qx_mirror_add_spare_MIRELII(static_cast<int>(mirror.dwSlot), mirror.wMagic,
                                                   static_cast<int>(spare->device->dwSlot), spare->device->wMagic),
                  0);
        ASSERT_TRUE(Sim({{"cmd", "fail"}, {"serial", cmdsim::serial(0)}}));
        // The repair is refused until the service's watchdog has seen the failure.
        int rc = -1;
        ASSERT_TRUE(WaitFor(
            [&] {
                window.Logic().UpdateAll(false);
                const ArrayTreeItem* broken = MirrorItem(window);
                if (broken)
                    rc = Qx().qx_repair_mirror_with_spare_MIRELII(static_cast<int>(broken->ArrayRec.dwSlot),
                                                                  broken->ArrayRec.wMagic);
                return rc == 0;
            },
            8000))
            << rc;
        boxes.Clear();
        window.Logic().UpdateAll(false);
        ASSERT_NE(MirrorItem(window), nullptr);
    }
    // The task record of the mirror's synchronisation with an action.
    static std::array<std::uint8_t, 16> SyncRecord(const NelArrayInfo& mirror, std::uint8_t action)
    {
        std::array<std::uint8_t, 16> record{};
        record[0] = kTaskSyncMirror;
        record[1] = action;
        record[2] = static_cast<std::uint8_t>(mirror.dwSlot);
        record[4] = static_cast<std::uint8_t>(mirror.wMagic & 0xFF);
        record[5] = static_cast<std::uint8_t>(mirror.wMagic >> 8);
        record[15] = 1; // asked by a client
        return record;
    }
    // Whether the service answers the background-task command as undefined.
    bool TasksMissing(const NelArrayInfo& mirror)
    {
        std::array<std::uint8_t, 16> query = SyncRecord(mirror, 3);
        return Qx().NelSyncMigReplace_NET(query.data()) == 1;
    }
    CDlgTaskProgress* OpenSyncDialog(CMirelIIUtilityDlg& window, const ArrayTreeItem& mirror)
    {
        window.WizardHost()->OpenWindow(ID_SYNC_MIRROR, &mirror, nullptr, nullptr);
        return FindSyncDialog(window, mirror.ArrayRec);
    }
    static CDlgTaskProgress* FindSyncDialog(CMirelIIUtilityDlg& window, const NelArrayInfo& mirror)
    {
        void* found = nullptr;
        if (!window.Logic().TaskWindows().Find(kTaskSyncMirror, static_cast<std::uint8_t>(mirror.dwSlot), mirror.wMagic,
                                               &found))
            return nullptr;
        return static_cast<CDlgTaskProgress*>(found);
    }

    std::string runDir;
    ServiceProcess service;
    RemoteClient client;
    ScriptedMsgBox boxes;
};

// A viewer program of the test on PATH: it writes its arguments to a file.
class FakeViewer {
public:
    explicit FakeViewer(const std::string& dir) : m_bin(dir + "/bin"), m_args(dir + "/viewer-args")
    {
        fs::create_directories(m_bin);
        const std::string program = m_bin + "/" + kSmartLogViewer;
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << m_args << "'\n";
        chmod(program.c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_oldPath = path ? path : "";
        setenv("PATH", (m_bin + ":" + m_oldPath).c_str(), 1);
    }
    ~FakeViewer() { setenv("PATH", m_oldPath.c_str(), 1); }
    std::string Args() const { return ReadFile(m_args); }

private:
    std::string m_bin, m_args, m_oldPath;
};

} // namespace

TEST_F(JoinedWindow, ARiskySmartStatusShowsOnTheCheckPageAndTheSmartDataIsLogged)
{
    // The SMART data is read from disks on a channel port itself or behind a
    // port multiplier: the last port's hub gives way to a disk of its own,
    // whose SMART status turns bad.
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}, [&] {
        ASSERT_TRUE(Sim({{"cmd", "remove-hub"}, {"channel", 1}, {"port", 1}}));
        ASSERT_TRUE(Sim({{"cmd", "add-disk"}, {"serial", kDirectDisk}, {"sizeGiB", 2}, {"channel", 1}, {"port", 1}}));
        ASSERT_TRUE(Sim({{"cmd", "set-smart"}, {"serial", kDirectDisk}, {"status", 1}}));
    }));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    Click(window.TabButton(kCheckTab));
    ASSERT_EQ(window.CurrentTab(), kCheckTab);
    CDlgCheckDisk* pane = window.CheckPage()->Pane();
    CZemSkinListCtrl* list = pane->List();
    ASSERT_EQ(list->GetItemCount(), DiskCount(window));
    ASSERT_TRUE(pane->CheckNowButton()->isEnabled());

    // Check now: the service checks every disk; the degrading one refreshes the views.
    Click(pane->CheckNowButton());
    const QString risk = IniText("IDS_RISK_OF_DATA_LOSS");
    ASSERT_TRUE(WaitFor([&] { return RowWithStatus(list, risk) >= 0; }, 5000));
    const int row = RowWithStatus(list, risk);
    EXPECT_TRUE(list->GetItemText(row, 1).contains(QString::fromLatin1(kDirectDisk)))
        << list->GetItemText(row, 1).toStdString();
    EXPECT_EQ(list->GetItemText(row == 0 ? 1 : 0, 2), IniText("IDS_FUNC_NORMAL"));
    Shot(&window, QStringLiteral("check_page_risk"));

    // The S.M.A.R.T data: every disk's record in the log, the report shown,
    // and the log's history opened in the viewer with the log as its argument.
    FakeViewer viewer(runDir);
    QString report;
    WhenModal<CViewSmartLog>([&](CViewSmartLog* view) {
        report = view->ReportEdit()->toPlainText();
        Shot(view, QStringLiteral("smart_data_view"));
        Click(view->HistoryButton());
        Click(view->OkButton());
    });
    Click(pane->SmartDataButton());
    EXPECT_TRUE(report.contains(QString::fromLatin1(kDirectDisk))) << report.toStdString();
    std::string logPath;
    ASSERT_TRUE(GetSmartLogPath(logPath));
    // One block: the disks behind the simulator's other hubs are not read.
    EXPECT_EQ(ReadFile(logPath).size(), kSmartBlockSize);
    ASSERT_TRUE(WaitFor([&] { return !viewer.Args().empty(); }, 3000));
    EXPECT_EQ(viewer.Args(), logPath + "\n");
}

TEST_F(JoinedWindow, TheLayoutViewOfNineDisksReachesItsThirdPage)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}, [&] {
        for (int i = 9; i < cmdsim::kDisks; ++i)
            ASSERT_TRUE(Sim({{"cmd", "remove-disk"}, {"serial", cmdsim::serial(i)}}));
    }));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_EQ(DiskCount(window), 9);
    window.OnBtnViewPds();
    CViewSysStatus* view = window.SysStatusView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_EQ(view->Pager().Pages(), 3);
    ASSERT_TRUE(view->ScrollBar()->isVisible());
    Shot(view, QStringLiteral("layout_first_page"));
    // A second press brings the open view forward rather than another one.
    window.OnBtnViewPds();
    EXPECT_EQ(window.SysStatusView(), view);

    CSkinScrollBar* bar = view->ScrollBar();
    const QPoint down(bar->width() / 2, bar->height() - bar->Thickness() / 2);
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(bar, Qt::LeftButton, {}, down);
    EXPECT_EQ(view->Pager().Page(), 2);
    EXPECT_TRUE(view->RowBar(0)->isVisible());
    EXPECT_FALSE(view->RowBar(1)->isVisible());
    Shot(view, QStringLiteral("layout_last_page"));
    view->close();
    EXPECT_TRUE(WaitFor([&] { return window.SysStatusView() == nullptr; }, 2000));
}

TEST_F(JoinedWindow, TheEventPagePagesThroughFortyServiceEvents)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    // Forty refused requests, each an error item of the service's log.
    const std::uint32_t before = EventCount();
    for (int i = 0; i < 40; ++i)
        Qx().qx_mirror_remove_spare_MIRELII(200, 0);
    ASSERT_TRUE(WaitFor([&] { return EventCount() >= before + 40; }, 8000)) << EventCount();

    Click(window.TabButton(kEventTab));
    CDlgViewEvent* pane = window.EventPage()->Pane();
    CZemSkinListCtrl* list = pane->List();
    ASSERT_EQ(list->GetItemCount(), 15);
    EXPECT_GE(pane->Pager().Total(), 40u);
    EXPECT_FALSE(pane->Button(EventPager::kUp)->isEnabled());
    bool refusalShown = false;
    for (int row = 0; row < list->GetItemCount(); ++row)
        refusalShown |= list->GetItemText(row, 2).contains(QStringLiteral("remove spare failed"));
    EXPECT_TRUE(refusalShown);
    Shot(&window, QStringLiteral("event_latest"));

    const std::uint32_t latest = pane->Pager().Pos();
    Click(pane->Button(EventPager::kDown));
    EXPECT_EQ(pane->Pager().Pos(), latest - 15);
    EXPECT_EQ(list->GetItemCount(), 15);
    Click(pane->Button(EventPager::kDown));
    EXPECT_EQ(pane->Pager().Pos(), latest - 30);
    Click(pane->Button(EventPager::kEnd));
    EXPECT_FALSE(pane->Button(EventPager::kDown)->isEnabled());
    EXPECT_FALSE(pane->Button(EventPager::kEnd)->isEnabled());
    EXPECT_TRUE(pane->Button(EventPager::kLatest)->isEnabled());
    ASSERT_GT(list->GetItemCount(), 0);

    // The selected item's fields below the list.
    list->setFocus();
    list->SetSelectedRow(0);
    EXPECT_EQ(pane->DetailText(), list->GetItemText(0, 2));
    EXPECT_FALSE(pane->TypeText().isEmpty());
    EXPECT_FALSE(pane->TimeText().isEmpty());
    Shot(&window, QStringLiteral("event_end_selected"));
}

TEST_F(JoinedWindow, TheCheckIntervalOfTwoHoursAndAHalfReadsBackAs150Minutes)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    Click(window.TabButton(kPerformanceTab));
    CDlgCheckFreq* pane = window.PerformancePage()->FreqPane();
    ASSERT_TRUE(pane->HoursEdit()->isEnabled());
    pane->HoursEdit()->setText(QStringLiteral("2"));
    pane->MinutesEdit()->setText(QStringLiteral("30"));
    Click(pane->SaveButton());
    std::uint32_t minutes = 0;
    ASSERT_EQ(Qx().NelGetCheckFreq(&minutes), 0);
    EXPECT_EQ(minutes, 150u);
    // The next refresh shows what the service holds.
    window.Logic().UpdateAll(false);
    EXPECT_EQ(pane->HoursEdit()->text(), QStringLiteral("2"));
    EXPECT_EQ(pane->MinutesEdit()->text(), QStringLiteral("30"));
    Shot(&window, QStringLiteral("check_interval"));
}

TEST_F(JoinedWindow, TheAdminPasswordIsChangedAndANewLoginUsesIt)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    Click(window.TabButton(kRemoteTab));
    CDlgChangePwd* pane = window.RemotePage()->Pane();
    ASSERT_TRUE(pane->OldEdit()->isEnabled());
    const std::string oldPassword = service.password("admin");
    const QString newPassword = QStringLiteral("Changed-Pass-9");
    QTest::keyClicks(pane->OldEdit(), QString::fromStdString(oldPassword));
    QTest::keyClicks(pane->NewEdit(), newPassword);
    QTest::keyClicks(pane->ConfirmEdit(), newPassword);
    Shot(&window, QStringLiteral("password_change"));
    Click(pane->SaveButton());

    auto loginWith = [&](const std::string& password) {
        NelClientSession other;
        int rc = NelConnectServer(&other, "127.0.0.1", service.ports().command);
        if (rc == 0)
            rc = NelLogin(&other, "admin", password.c_str());
        NelDisconnect(&other);
        return rc;
    };
    EXPECT_NE(loginWith(oldPassword), 0);
    EXPECT_EQ(loginWith(newPassword.toStdString()), 0);
}

TEST_F(JoinedWindow, ThePopUpSettingSurvivesARestartOfTheUtility)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    {
        CMirelIIUtilityDlg window(new RecordingTrayIcon);
        ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
        Click(window.TabButton(kPerformanceTab));
        CPerformanceDlg* page = window.PerformancePage();
        Click(page->PopupTab());
        ASSERT_TRUE(page->PopupPane()->isVisible());
        QCheckBox* box = page->PopupPane()->PopupBox();
        ASSERT_TRUE(box->isEnabled());
        EXPECT_TRUE(box->isChecked()); // pop-ups are on until set otherwise
        box->setChecked(false);
        Click(page->PopupPane()->SaveButton());
        EXPECT_TRUE(window.Logic().PopupOff());
        Shot(&window, QStringLiteral("popup_off_saved"));
        window.OnAppExit();
    }
    ResetFlags();
    ASSERT_FALSE(PopupOff());

    CMirelIIUtilityDlg again(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(again));
    EXPECT_TRUE(again.Logic().PopupOff());
    EXPECT_FALSE(again.PerformancePage()->PopupPane()->PopupBox()->isChecked());
    EXPECT_TRUE(again.PerformancePage()->PopupPane()->PopupBox()->isEnabled());
}

TEST_F(JoinedWindow, TheDriverReloadAsksForAnAccountAndRestartsTheMachineOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_EQ(Restarts(), 0u);
    int asked = 0;
    WhenModal<CRebootLogIn>([&](CRebootLogIn* dialog) {
        ++asked;
        EXPECT_EQ(dialog->PasswordEdit()->echoMode(), QLineEdit::Password);
        dialog->UserEdit()->setText(QString::fromLatin1(kReloadUser));
        QTest::keyClicks(dialog->PasswordEdit(), QString::fromLatin1(kReloadSecret));
        Shot(dialog, QStringLiteral("reload_account"));
        Click(dialog->OkButton());
    });
    window.Logic().RunRebootLogIn();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(WaitFor([&] { return Restarts() == 1u; }, 5000)) << Restarts();
    EXPECT_EQ(boxes.Count(), 0u);
}

constexpr char kTasksMissing[] =
    "the service answers the background-task command as undefined (status 1): its background tasks are not built yet";

// A RAID 1 whose failed member was replaced by its spare needs a
// synchronisation; the tree's command opens its progress dialog, which
// starts the task and follows it to the end.
TEST_F(JoinedWindow, AMirrorSynchronisationFromTheTreeClimbsToTheEndAndTheArrayReadsNormal)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_NO_FATAL_FAILURE(RepairMirrorWithItsSpare(window));
    const ArrayTreeItem mirror = *MirrorItem(window);
    if (TasksMissing(mirror.ArrayRec))
        GTEST_SKIP() << kTasksMissing;

    QPointer<CDlgTaskProgress> dialog(OpenSyncDialog(window, mirror));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(FollowToTheEnd(dialog, QStringLiteral("sync_mirror_running"), [](const QString& status) {
        EXPECT_TRUE(status.contains(QStringLiteral("left"))) << status.toStdString();
    }));
    EXPECT_EQ(boxes.Count(), 0u);
    window.Logic().UpdateAll(false);
    ASSERT_NE(MirrorItem(window), nullptr);
    std::string status;
    GetArrayStatusText(&MirrorItem(window)->ArrayRec, status);
    EXPECT_EQ(status, ReadIniStringKey("IDS_FUNC_NORMAL"));
    EXPECT_TRUE(service.sim()->control({{"cmd", "check-mirror"}, {"arrayName", "Mirror"}}).value("equal", false));
}

// Hidden during the synchronisation, the dialog comes back through the
// tree's command with the same task; stopping it with Yes stops the task.
TEST_F(JoinedWindow, AHiddenSynchronisationReopensAndStopsWithYes)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_NO_FATAL_FAILURE(RepairMirrorWithItsSpare(window));
    const ArrayTreeItem mirror = *MirrorItem(window);
    if (TasksMissing(mirror.ArrayRec))
        GTEST_SKIP() << kTasksMissing;

    QPointer<CDlgTaskProgress> dialog(OpenSyncDialog(window, mirror));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(WaitFor([&] { return dialog && dialog->ProgressBar()->value() > 0; }, 10000));
    const int hiddenAt = dialog->ProgressBar()->value();
    // Hidden: the dialog goes, the task runs on.
    Click(dialog->HideButton());
    ASSERT_TRUE(WaitGone(dialog, 5000));
    window.Logic().UpdateAll(false);
    ASSERT_NE(MirrorItem(window), nullptr);
    const std::uint32_t runningTask = MirrorItem(window)->ArrayRec.dwRunningTask;
    EXPECT_EQ(runningTask, 1u);
    // Reopened from the tree's command: the same task, further on.
    const ArrayTreeItem running = *MirrorItem(window);
    dialog = OpenSyncDialog(window, running);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(WaitFor([&] { return dialog && dialog->ProgressBar()->value() >= hiddenAt; }, 5000));
    Shot(dialog, QStringLiteral("sync_mirror_reopened"));

    boxes.Answer({IDYES});
    Click(dialog->StopButton());
    ASSERT_TRUE(WaitGone(dialog, 10000));
    ASSERT_GE(boxes.Count(), 1u);
    // The service holds no running synchronisation of the mirror any more.
    window.Logic().UpdateAll(false);
    ASSERT_NE(MirrorItem(window), nullptr);
    const std::uint32_t taskAfterStop = MirrorItem(window)->ArrayRec.dwRunningTask;
    EXPECT_EQ(taskAfterStop, 0u);
    EXPECT_FALSE(service.sim()->control({{"cmd", "check-mirror"}, {"arrayName", "Mirror"}}).value("equal", true))
        << "the copy stopped before its end";
}

// A synchronisation that runs when the utility logs in gets its dialog by itself.
TEST_F(JoinedWindow, ALoginWhileASynchronisationRunsOpensItsDialog)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    NelArrayInfo mirror{};
    {
        CMirelIIUtilityDlg first(new RecordingTrayIcon);
        ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(first));
        ASSERT_NO_FATAL_FAILURE(RepairMirrorWithItsSpare(first));
        mirror = MirrorItem(first)->ArrayRec;
        if (TasksMissing(mirror))
            GTEST_SKIP() << kTasksMissing;
        // Started by another client: no dialog of this utility follows it.
        std::array<std::uint8_t, 16> start = SyncRecord(mirror, 1);
        ASSERT_EQ(Qx().NelSyncMigReplace_NET(start.data()), 0);
        EXPECT_EQ(FindSyncDialog(first, mirror), nullptr);
        first.OnAppExit();
    }
    ResetFlags();

    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    QPointer<CDlgTaskProgress> dialog(FindSyncDialog(window, mirror));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(WaitFor([&] { return dialog && dialog->isVisible() && dialog->ProgressBar()->value() > 0; }, 10000));
    Shot(dialog, QStringLiteral("sync_reopened_after_login"));
    ASSERT_TRUE(WaitGone(dialog, 60000));
    EXPECT_TRUE(service.sim()->control({{"cmd", "check-mirror"}, {"arrayName", "Mirror"}}).value("equal", false));
}

// A disk of the mirror paired with a free disk as its hot spare: the
// replacement's dialog, opened from the controller tree's command, copies
// the disk and ends with the pair dissolved.
TEST_F(JoinedWindow, AReplacementFromTheTreeEndsWithThePairDissolved)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    auto diskItem = [&](const std::string& serial) -> const CtrlTreeItem* {
        for (const CtrlTreeNode& n : window.ConfigPage()->Model().Ctrl().nodes)
            if (n.item.device && n.item.layout
                && FieldText(n.item.device->szSerial, sizeof n.item.device->szSerial) == serial)
                return &n.item;
        return nullptr;
    };
    ASSERT_NE(diskItem(cmdsim::serial(0)), nullptr);
    ASSERT_NE(diskItem(cmdsim::serial(2)), nullptr);
    unsigned char request[16];
    MakeHotSpareRequest(*diskItem(cmdsim::serial(0))->layout, *diskItem(cmdsim::serial(2))->layout, request);
    const int rc = Qx().NelSyncMigReplace_NET(request);
    if (rc == 1)
        GTEST_SKIP() << kTasksMissing;
    ASSERT_EQ(rc, 0);
    window.Logic().UpdateAll(false);
    ASSERT_TRUE(HasReplacePairDisk(window.ConfigPage()->Model().Ctrl()));
    const CtrlTreeItem source = *diskItem(cmdsim::serial(0)), target = *diskItem(cmdsim::serial(2));

    // The target chosen in the tree: the dialog still copies from the source.
    window.WizardHost()->OpenWindow(ID_REPLACEMENT, nullptr, &target, &source);
    void* found = nullptr;
    ASSERT_TRUE(window.Logic().TaskWindows().FindReplace(static_cast<std::uint8_t>(source.device->dwSlot),
                                                         static_cast<std::uint8_t>(target.device->dwSlot),
                                                         source.device->wMagic, target.device->wMagic, &found));
    QPointer<CDlgTaskProgress> dialog(static_cast<CDlgTaskProgress*>(found));
    ASSERT_TRUE(FollowToTheEnd(dialog, QStringLiteral("replacement_running")));
    ASSERT_TRUE(WaitFor(
        [&] {
            window.Logic().UpdateAll(false);
            return !HasReplacePairDisk(window.ConfigPage()->Model().Ctrl());
        },
        5000));
}

// A stripe created keeping the first disk's data: the migration's dialog,
// opened from the array tree's command, copies the disk into the stripe and
// ends with the restart question; the stripe then holds the disk's content.
TEST_F(JoinedWindow, AMigrationFromTheTreeEndsWithTheRestartQuestionAndKeepsTheDisksContent)
{
    // Two small disks in the first hub's first ports, so the copy takes seconds.
    constexpr std::uint64_t kSmallMiB = 32;
    const std::array<std::string, 2> kSmall = {"ZMIG0", "ZMIG1"};
    ASSERT_NO_FATAL_FAILURE(StartService({}, [&] {
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(Sim({{"cmd", "remove-disk"}, {"serial", cmdsim::serial(i)}}));
            ASSERT_TRUE(Sim({{"cmd", "add-disk"}, {"serial", kSmall[i]}, {"sizeMiB", kSmallMiB}, {"channel", 0},
                             {"port", 0}, {"hubPort", i}}));
        }
        ASSERT_TRUE(Sim({{"cmd", "write-pattern"}, {"serial", kSmall[0]}, {"seed", 41}}));
    }));
    const json diskHash = service.sim()->control({{"cmd", "hash"}, {"serial", kSmall[0]}});
    const std::string original = diskHash.value("hash", "");
    ASSERT_FALSE(original.empty()) << diskHash.dump();

    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    std::vector<NelIndexMagic> disks;
    for (const std::string& serial : kSmall)
        for (const CtrlTreeNode& n : window.ConfigPage()->Model().Ctrl().nodes)
            if (n.item.device && FieldText(n.item.device->szSerial, sizeof n.item.device->szSerial) == serial)
                disks.push_back({static_cast<std::int32_t>(n.item.device->dwSlot), n.item.device->wMagic, {0, 0}});
    ASSERT_EQ(disks.size(), kSmall.size());
    NelArrayCreateInfo plan{};
    ASSERT_EQ(Qx().qx_get_array_create_info_by_pds(2, disks.data(), NEL_RAID_STRIPE, 1, &plan), 0);
    const std::uint64_t sizeMiB = plan.dw64MinMiB;
    char name[] = "Kept";
    ASSERT_EQ(Qx().qx_create_stripe_MIRELII(2, disks.data(), static_cast<unsigned>(sizeMiB), 0, 16, name, 1), 0);
    window.Logic().UpdateAll(false);
    auto stripeItem = [&]() -> const ArrayTreeItem* {
        for (const ArrayTreeNode& n : window.ConfigPage()->Model().Arrays().nodes)
            if (n.item.byNodeType == kNodeArray && n.item.ArrayRec.byRaidType == NEL_RAID_STRIPE)
                return &n.item;
        return nullptr;
    };
    ASSERT_NE(stripeItem(), nullptr);
    const ArrayTreeItem stripe = *stripeItem();
    if (TasksMissing(stripe.ArrayRec))
        GTEST_SKIP() << kTasksMissing;
    auto stripeHash = [&] {
        return service.sim()
            ->control({{"cmd", "hash"}, {"arrayName", "Kept"}, {"first", 0}, {"count", kSmallMiB * 2048}})
            .value("hash", "");
    };
    // Before the copy the stripe reads half its chunks from the blank disk.
    ASSERT_NE(stripeHash(), original);

    // The restart question answered Yes, the account dialog then cancelled:
    // nothing restarts.
    boxes.Clear();
    int accountAsked = 0;
    WhenModal<CRebootLogIn>([&](CRebootLogIn* dialog) {
        ++accountAsked;
        Click(dialog->CancelButton());
    });
    window.WizardHost()->OpenWindow(ID_MIGRATE_RAID0, &stripe, nullptr, nullptr);
    void* found = nullptr;
    ASSERT_TRUE(window.Logic().TaskWindows().Find(kTaskMigrate, static_cast<std::uint8_t>(stripe.ArrayRec.dwSlot),
                                                  stripe.ArrayRec.wMagic, &found));
    QPointer<CDlgTaskProgress> dialog(static_cast<CDlgTaskProgress*>(found));
    ASSERT_TRUE(FollowToTheEnd(dialog, QStringLiteral("migration_running")));

    const std::vector<ScriptedMsgBox::Box> shown = boxes.Boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, MigrationRebootQuestion(stripe.ArrayRec.dwSlot));
    EXPECT_EQ(shown[0].type & 0xF, static_cast<unsigned>(MB_YESNO));
    EXPECT_TRUE(WaitFor([&] { return accountAsked == 1; }, 3000));
    EXPECT_EQ(Restarts(), 0u);

    EXPECT_EQ(stripeHash(), original);
    window.Logic().UpdateAll(false);
    ASSERT_NE(stripeItem(), nullptr);
    const std::uint32_t taskAfterEnd = stripeItem()->ArrayRec.dwRunningTask;
    EXPECT_EQ(taskAfterEnd, 0u);
}
