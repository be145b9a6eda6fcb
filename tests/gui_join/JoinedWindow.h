// The main window logged in through the remote client to the real zukaserv
// on the simulator, both on loopback in a scratch folder with free ports:
// the fixture of the joined-window tests and of the end-to-end flows.
#pragma once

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

namespace zukagui::test::join {

using namespace zukagui;
using namespace zukagui::test;
using zem::servicetest::ServiceProcess;
using zem::simtest::json;
namespace fs = std::filesystem;

// The account the driver reload checks, on a PAM stack of the test.
constexpr char kReloadUser[] = "root";
constexpr char kReloadSecret[] = "Reload-Secret-78";
// A disk on a channel port without a hub.
constexpr char kDirectDisk[] = "ZDIRECT0";

enum Tab : int { kConfigTab = 0, kCheckTab = 1, kPerformanceTab = 2, kEventTab = 3, kRemoteTab = 4 };

inline void Click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

// Runs the event loop, deferred deletions included, until the dialog is gone.
inline bool WaitGone(const QPointer<CDlgTaskProgress>& dialog, int ms)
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
inline bool FollowToTheEnd(const QPointer<CDlgTaskProgress>& dialog, const QString& shotName,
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

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
        client.SetPorts({p.command, p.notice, p.discovery});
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
    // `count` items in the service's event log: requests the window never
    // sends (a spare removed from an array slot that does not exist), each
    // refused into the log.
    void RaiseRefusedEvents(int count)
    {
        const std::uint32_t before = EventCount();
        for (int i = 0; i < count; ++i)
            Qx().qx_mirror_remove_spare_MIRELII(200, 0);
        ASSERT_TRUE(WaitFor([&] { return EventCount() >= before + count; }, 8000)) << EventCount();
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

    // "S.M.A.R.T data" on the check page: the report the view shows (and a
    // screenshot of it), then its history opened in the viewer, whose one
    // argument must be the log; the log's path goes to *logPath.
    QString ReadSmartDataAndHistory(CDlgCheckDisk* pane, const QString& shotName, std::string* logPath)
    {
        FakeViewer viewer(runDir);
        QString report;
        WhenModal<CViewSmartLog>([&](CViewSmartLog* view) {
            report = view->ReportEdit()->toPlainText();
            Shot(view, shotName);
            Click(view->HistoryButton());
            Click(view->OkButton());
        });
        Click(pane->SmartDataButton());
        EXPECT_TRUE(GetSmartLogPath(*logPath));
        EXPECT_TRUE(WaitFor([&] { return !viewer.Args().empty(); }, 3000)) << "the history viewer was not started";
        EXPECT_EQ(viewer.Args(), *logPath + "\n");
        return report;
    }

    std::string runDir;
    ServiceProcess service;
    RemoteClient client;
    ScriptedMsgBox boxes;
};


} // namespace zukagui::test::join
