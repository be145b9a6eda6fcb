// The shell's windows on the offscreen platform against fakes of the client
// session and queries: the login dialog and its search, the main window's
// login, refresh, state, tray, session loss and takeover, the four-copy box,
// the exit command through the endpoint, and the one application font.
#include <QApplication>
#include <QDialog>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <zem/platform/ExitEndpoint.h>

#include "AppState.h"
#include "CMirelIIUtilityDlg.h"
#include "CRemoteAccessDlg.h"
#include "CServerListDlg.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "Common.h"
#include "FakeSession.h"
#include "ProcessList.h"
#include "QtMsgBox.h"
#include "ResultText.h"
#include "ScriptedMsgBox.h"
#include "Settings.h"
#include "ShellLogin.h"
#include "TrayIcon.h"
#include "WidgetTest.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

const QString kLogo = QStringLiteral("ZEM Mirel RAID Utility");

// Each test gets its own fixture object, so no fake carries calls or boxes from one test to the
// next. The windows are locals of the test bodies and are gone before TearDown runs and before
// these members are destroyed. Every test that logs in relies on that order, because its window
// talks to the fakes for as long as it lives.
class Windows : public ::testing::Test {
protected:
    void SetUp() override
    {
        run.SetUp();
        // Set before a test builds its window, so the queries made during a login already find one
        // controller. A test that needs an array adds it to qx itself.
        qx.controllers = {RaidController()};
    }
    void TearDown() override { run.TearDown(); }

    void LoginWhenAsked(CMirelIIUtilityDlg& window, const QString& user, std::function<void(CRemoteAccessDlg*)> check = {})
    {
        // The qualifier is needed: the member hides the free function of the same name, and an
        // unqualified call would recurse into itself.
        test::LoginWhenAsked(window, user, std::move(check));
    }
    void OpenLoggedIn(CMirelIIUtilityDlg& window, const QString& user = QStringLiteral("admin"))
    {
        // Must come before OnInitDialog, which does not return until its login dialog has been
        // answered.
        LoginWhenAsked(window, user);
        // A failed ASSERT here leaves only this helper, not the test that called it, so the test
        // body still runs on after a failed login.
        ASSERT_TRUE(window.OnInitDialog());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    ShellRun run;
    FakeSession session;
    FakeQxShell qx;
    ScriptedMsgBox boxes;
};

} // namespace

TEST_F(Windows, TheLoginDialogOpensAtTheLocalMachineWithTheAdminName)
{
    CRemoteAccessDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    Shot(&dlg, QStringLiteral("login_dialog"));
    EXPECT_EQ(dlg.AddressEdit()->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(dlg.UserEdit()->text(), QStringLiteral("admin"));
    EXPECT_TRUE(dlg.PasswordEdit()->text().isEmpty());
    // The password is not shown as typed.
    EXPECT_EQ(dlg.PasswordEdit()->echoMode(), QLineEdit::Password);
    // The limit of 20 is the one that the command line sets for a user name and the password file
    // for a password.
    EXPECT_EQ(dlg.UserEdit()->maxLength(), 20);
    EXPECT_EQ(dlg.PasswordEdit()->maxLength(), 20);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Log in to a RAID Server"));
    EXPECT_EQ(dlg.ScanButton()->text(), QStringLiteral("Scan"));
}

TEST_F(Windows, ScanListsTheAnsweringServiceOnceAndEnterTogglesIt)
{
    // The reply is an address line followed by a name line. The list shows the name, while the
    // address is kept with the found server and later goes to the address box.
    session.broadcastReply = "127.0.0.1\nraidhost\n";
    CRemoteAccessDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    dlg.ScanButton()->setFocus();
    QTest::keyClick(&dlg, Qt::Key_Return); // Enter on Scan starts the search
    ASSERT_TRUE(dlg.Searching());
    EXPECT_EQ(dlg.ScanButton()->text(), QStringLiteral("Stop"));
    EXPECT_FALSE(dlg.LoginButton()->isEnabled());
    EXPECT_FALSE(dlg.CancelButton()->isEnabled());
    // Four or more searches, all with the same reply, give a duplicate every chance to appear. The
    // single row below therefore shows that an address found again is not added again.
    ASSERT_TRUE(WaitFor([&] { return session.CountOf("ExecuteBroadCast:7001") >= 4; }));
    // Lets results still queued for the dialog reach the list before its rows are counted.
    QApplication::processEvents();
    Shot(&dlg, QStringLiteral("login_dialog_scan"));
    ASSERT_EQ(dlg.List()->GetItemCount(), 1);
    EXPECT_EQ(dlg.List()->GetItemText(0, 0), QStringLiteral("raidhost"));

    // Cancel and Login do nothing while it runs; a second Enter stops it.
    dlg.OnCancel();
    EXPECT_TRUE(dlg.isVisible());
    dlg.ScanButton()->setFocus();
    QTest::keyClick(&dlg, Qt::Key_Return);
    EXPECT_FALSE(dlg.Searching());
    EXPECT_EQ(dlg.ScanButton()->text(), QStringLiteral("Scan"));
    EXPECT_TRUE(dlg.LoginButton()->isEnabled());
    ASSERT_EQ(dlg.FoundServers().size(), 1u);
    EXPECT_EQ(dlg.FoundServers()[0].address, 0x0100007Fu);

    // Picking the row puts its address in the address box.
    dlg.AddressEdit()->setText(QStringLiteral("10.9.9.9"));
    dlg.List()->setFocus();
    dlg.List()->SetSelectedRow(0);
    EXPECT_EQ(dlg.AddressEdit()->text(), QStringLiteral("127.0.0.1"));
}

TEST_F(Windows, ADialogClosedWhileItSearchesIsLeftAlone)
{
    session.broadcastReply = "127.0.0.1\nraidhost\n";
    // On the heap, so that the test can destroy it in the middle of a search.
    auto* dlg = new CRemoteAccessDlg;
    dlg->show();
    dlg->OnBrowse();
    // Waits until at least one broadcast has gone out, so that the deletion really falls into a
    // running search.
    ASSERT_TRUE(WaitFor([&] { return session.CountOf("ExecuteBroadCast:7001") >= 1; }));
    delete dlg; // results still on their way are dropped with it
    // Up to five rounds of 20 ms give late results the time to be delivered. One that still
    // reached for the deleted dialog would do its damage here, inside the test.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // There is no value to compare; getting this far without a crash is the result.
    SUCCEED();
}

TEST_F(Windows, AdminLoginOpensTheFramelessRoundedMainWindow)
{
    // The test keeps the pointer to read back what the window told the tray, and uses it only
    // while the window exists.
    auto* tray = new RecordingTrayIcon;
    CMirelIIUtilityDlg window(tray);
    OpenLoggedIn(window);
    Shot(&window, QStringLiteral("main_window_admin"));
    // An administrator's login brings no box at all, unlike a guest's.
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(g_bLogin.load(), 1);
    EXPECT_EQ(session.lastUser, "admin");
    EXPECT_EQ(session.lastHost, "127.0.0.1");
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window.windowTitle(), kLogo);
    // Rounded: the corner pixel is outside the shape, the middle inside.
    EXPECT_FALSE(window.mask().isEmpty());
    EXPECT_FALSE(window.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(window.mask().contains(QPoint(340, 256)));
    for (int i = 0; i < CMirelIIUtilityDlg::kPageCount; ++i) {
        // After the login only page 0 shows; the number streamed at the end names the page that
        // failed.
        EXPECT_EQ(window.Page(i)->isVisible(), i == 0) << i;
        // Every page's controls lie inside the page's place: nothing clipped.
        QWidget* page = window.Page(i);
        EXPECT_TRUE(page->rect().contains(page->childrenRect()))
            << i << ": page " << page->width() << "x" << page->height() << ", controls reach "
            << page->childrenRect().right() << "," << page->childrenRect().bottom();
    }
    EXPECT_TRUE(window.TabButton(0)->GetCheck());
    EXPECT_TRUE(tray->added);
    EXPECT_TRUE(window.ExitEndpointRunning());

    // Tabs: switching shows one page; the current tab stays checked.
    window.TabButton(3)->click();
    EXPECT_TRUE(window.Page(3)->isVisible());
    EXPECT_FALSE(window.TabButton(0)->GetCheck());
    // Choosing the tab that is already current must leave it checked, not toggle it off.
    window.OnTabButton(3);
    EXPECT_TRUE(window.TabButton(3)->GetCheck());
    Shot(&window, QStringLiteral("main_window_event_tab"));
}

TEST_F(Windows, AGuestSeesTheReadOnlyBoxFirst)
{
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window, QStringLiteral("guest"));
    // An ASSERT, because the next line reads element 0 and must not do so on an empty list.
    ASSERT_GE(boxes.Count(), 1u);
    const auto first = boxes.Boxes()[0];
    EXPECT_EQ(first.text, "You are logged in as guest: you can view the configuration but not change it.");
    EXPECT_EQ(first.caption, "Login");
    EXPECT_EQ(first.type, MB_ICONEXCLAMATION);
    // The box is only a notice: the guest is logged in just as an administrator is.
    EXPECT_EQ(g_bLogin.load(), 1);
}

TEST_F(Windows, CancellingTheLoginEndsTheProgramThroughTheExitPath)
{
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    // The spy has to be in place before OnInitDialog, since the signal is emitted during that
    // call.
    QSignalSpy ended(&window, &CMirelIIUtilityDlg::MainLoopEnded);
    // OnInitDialog blocks while the dialog is open and creates the dialog itself, so the click has
    // to come from a timer that looks for it every 10 ms.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [&window, timer] {
        if (CRemoteAccessDlg* dlg = window.LoginDialog(); dlg && dlg->isVisible()) {
            // Stopped before the click, so that a further tick cannot click again while the dialog
            // closes. The timer is running its own slot here, hence deleteLater and not delete.
            timer->stop();
            timer->deleteLater();
            dlg->CancelButton()->click();
        }
    });
    timer->start();
    EXPECT_FALSE(window.OnInitDialog());
    EXPECT_EQ(ended.count(), 1);
    EXPECT_EQ(s_bWillExit.load(), 1);
}

TEST_F(Windows, AFifthCopyIsRefusedWithItsBox)
{
    class FiveCopies : public ProcessList {
    public:
        // The comma expression assigns the list and then returns true. All five ids carry the name
        // asked about, one more than the four copies allowed.
        bool ListProcessIds(std::vector<int>& ids) override { return ids = {1, 2, 3, 4, 5}, true; }
        bool ProgramName(int, std::string& name) override { return name = "zukagui", true; }
    } processes;
    // The real box this time, on the screen.
    MsgBoxSink* before = GetMsgBoxSink();
    SetMsgBoxSink(&QtMsgBox::Instance());
    QString text;
    // PrepareApplication blocks in the box, so this is queued beforehand and runs from the box's
    // own event loop.
    QTimer::singleShot(0, [&] {
        WaitFor([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; });
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        EXPECT_EQ(box->windowTitle(), kLogo);
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        Shot(box, QStringLiteral("fifth_copy_refused"));
        // The click closes the box and so lets PrepareApplication return.
        box->button(QMessageBox::Ok)->click();
    });
    EXPECT_FALSE(PrepareApplication(processes, "zukagui"));
    SetMsgBoxSink(before);
    // Compared outside the lambda: if that never ran or found no box, text is still empty and the
    // test fails.
    EXPECT_EQ(text, QStringLiteral("At most 4 copies of the utility can run at the same time."));
}

TEST_F(Windows, AHotPlugRefreshesTheWindowWithinAboutASecond)
{
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    // Taken after the login, so that the queries made during it do not pass for the refresh after
    // the hot plug.
    const int before = qx.CallCount();
    session.PushNotice(kNoticeHotPlug);
    // The box first (pop-up on), then a refresh, on the one-second timer.
    ASSERT_TRUE(WaitFor([&] { return boxes.Count() >= 1; }, 2500));
    EXPECT_EQ(boxes.Boxes()[0].text,
              "Devices have been plugged in or out.\nThe information of devices and arrays will be updated.");
    ASSERT_TRUE(WaitFor([&] { return qx.CallCount() > before; }, 2500));
    EXPECT_EQ(window.Logic().UpdateCount(), 0);
}

TEST_F(Windows, AFailedMemberTurnsTheStatusLineAndTrayTipToDegraded)
{
    auto* tray = new RecordingTrayIcon;
    CMirelIIUtilityDlg window(tray);
    OpenLoggedIn(window);
    // Waits for the normal state first, so that the later text is a real change and not the first
    // one shown.
    ASSERT_TRUE(WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Normal"); }, 2500));
    EXPECT_EQ(tray->lastTip, kLogo + QStringLiteral("\nNormal"));

    // The braces zero every field, so the array differs from an empty record only in what is set
    // below.
    NelArrayInfo mirror{};
    mirror.byRaidType = NEL_RAID_MIRROR;
    mirror.byMemberCount = 2;
    mirror.wFlags = NEL_RA_BROKEN;
    qx.arrays[3] = mirror;
    // The array is stored under 3, and the sorted list has to name the same number for the two to
    // agree.
    qx.sorted = {3};
    window.RefreshButton()->click();
    ASSERT_TRUE(WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Degrading"); }, 2500));
    EXPECT_EQ(tray->lastTip, kLogo + QStringLiteral("\nDegrading"));
    Shot(&window, QStringLiteral("main_window_degraded"));
}

TEST_F(Windows, ALostSessionBringsTheLoggedOffStateWithoutABox)
{
    auto* tray = new RecordingTrayIcon;
    CMirelIIUtilityDlg window(tray);
    OpenLoggedIn(window);
    session.Close(); // the service stopped
    ASSERT_TRUE(WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Logged off"); }, 4000));
    EXPECT_EQ(g_bLogin.load(), 0);
    EXPECT_EQ(tray->lastTip, kLogo + QStringLiteral("\nLogged off"));
    // No takeover notice was pushed, so the loss of the session alone must not raise a box.
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_GE(session.CountOf("Logout"), 1);
    Shot(&window, QStringLiteral("main_window_logged_off"));
}

TEST_F(Windows, ATakeoverShowsItsBoxOnce)
{
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    session.PushNotice(kNoticeTakenOver);
    session.PushNotice(kNoticeTakenOver);
    ASSERT_TRUE(WaitFor([&] { return window.StatusLine()->text() == QStringLiteral("Logged off"); }, 4000));
    // Gives the second notice time to raise a box of its own; counting at once could pass before
    // that notice was handled.
    QTest::qWait(200);
    ASSERT_EQ(boxes.Count(), 1u);
    const auto box = boxes.Boxes()[0];
    EXPECT_EQ(box.text, "Another administrator has logged in to this server. You have been logged off.");
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.type, MB_SYSTEMMODAL | MB_ICONEXCLAMATION);
}

TEST_F(Windows, TheExitCommandClosesTheUtilityThroughItsExitPath)
{
    auto* tray = new RecordingTrayIcon;
    CMirelIIUtilityDlg window(tray);
    OpenLoggedIn(window);
    QSignalSpy ended(&window, &CMirelIIUtilityDlg::MainLoopEnded);
    // Every other window of the program gets the exit command too.
    QDialog other(&window);
    // The dialog is a stack object with a parent. Being declared after the window it is destroyed
    // first and leaves the parent's child list, so the window never tries to delete it.
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    // Another caption is not ours.
    EXPECT_EQ(zem::plat::sendExitCommand("Another Utility", 2000), 0);
    // Starts at -1 to tell a call that never finished from one that reached nobody, which gives 0.
    int accepted = -1;
    // Sent from a second thread because the window acts on the command in this one, whose event
    // loop WaitFor keeps running.
    std::thread setup([&] { accepted = zem::plat::sendExitCommand(kLogo.toStdString(), 2000); });
    ASSERT_TRUE(WaitFor([&] { return ended.count() == 1; }, 8000));
    // The join must come before accepted is read: it is a plain int written by the other thread.
    setup.join();
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(s_bWillExit.load(), 1);
    EXPECT_EQ(g_bLogin.load(), 0);
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(other.isVisible());
    EXPECT_FALSE(tray->added);
    EXPECT_GE(session.CountOf("Logout"), 1);
}

TEST_F(Windows, CloseHidesToTheTrayAndTheTrayBringsItBack)
{
    auto* tray = new RecordingTrayIcon;
    CMirelIIUtilityDlg window(tray);
    OpenLoggedIn(window);
    window.CloseButton()->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(tray->added);
    // The signal is handled within the emit, so the window can be checked on the next line without
    // waiting.
    emit tray->DoubleClicked();
    EXPECT_TRUE(window.isVisible());

    // The tray's exit item is greyed while a refresh holds the lock.
    ASSERT_TRUE(WaitAppLock(0));
    // The lock's state is read when the menu is built. Releasing it right afterwards does not
    // enable the exit item of this menu, as the check below shows; a new menu is needed for that.
    QMenu* busy = window.BuildTrayMenu();
    ReleaseAppLock();
    ASSERT_EQ(busy->actions().size(), 2);
    EXPECT_EQ(busy->actions()[0]->text(), QStringLiteral("Open ZEM Mirel RAID Utility"));
    EXPECT_FALSE(busy->actions()[1]->isEnabled());
    QMenu* idle = window.BuildTrayMenu();
    EXPECT_TRUE(idle->actions()[1]->isEnabled());
    // The caller owns the menus that BuildTrayMenu returns, so both are deleted here.
    delete busy;
    delete idle;
}

TEST_F(Windows, ADoubleClickOnAServerLogsInToThatServer)
{
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    window.ServerList()->AddFoundServers({{"storage2", 0x0700000A, htons(8018)}});
    CZemSkinListCtrl* list = window.ServerList()->List();
    ASSERT_EQ(list->GetItemCount(), 2);
    EXPECT_EQ(list->GetItemText(0, 0), QStringLiteral("raidhost"));
    EXPECT_EQ(list->GetItemText(1, 0), QStringLiteral("storage2"));
    Shot(&window, QStringLiteral("main_window_server_list"));

    QString shownAddress;
    // Both the answer to the question and the next login are prepared first, because the double
    // click runs through all of it before it returns.
    boxes.Answer({IDYES});
    LoginWhenAsked(window, QStringLiteral("admin"), [&](CRemoteAccessDlg* dlg) { shownAddress = dlg->AddressEdit()->text(); });
    emit list->itemDoubleClicked(list->topLevelItem(1), 0);
    EXPECT_EQ(shownAddress, QStringLiteral("10.0.0.7"));
    EXPECT_EQ(session.lastHost, "10.0.0.7");
    EXPECT_EQ(boxes.Boxes()[0].text, "You will be logged off from the current server. Continue?");
    EXPECT_EQ(g_bLogin.load(), 1);
}

TEST_F(Windows, TheWholeWindowUsesTheOneApplicationFont)
{
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    QStringList families;
    LoginWhenAsked(window, QStringLiteral("admin"), [&](CRemoteAccessDlg* dlg) {
        // QFontInfo reports the font really in use after matching, not the one asked for, so a
        // silent substitution shows up. The login dialog is examined here, while it is open.
        for (QWidget* w : dlg->findChildren<QWidget*>())
            families << QFontInfo(w->font()).family();
    });
    ASSERT_TRUE(window.OnInitDialog());
    for (QWidget* w : window.findChildren<QWidget*>())
        families << QFontInfo(w->font()).family();
    families.removeDuplicates();
    EXPECT_EQ(families, QStringList{QStringLiteral("Liberation Sans")});
}

TEST_F(Windows, WithPopUpOffTheWindowMinimisesItselfAndShowsNoHotPlugBox)
{
    // The performance page's setting, which the login's refresh reads.
    std::string setting;
    ASSERT_TRUE(GetPopupFilePath(setting));
    // Written before the login, whose refresh would otherwise read another value and undo the
    // SetPopupOff below.
    WritePopupWindowFile(setting, 0);
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    window.Logic().SetPopupOff(true);
    OpenLoggedIn(window);
    ASSERT_TRUE(WaitFor([&] { return window.isMinimized(); }, 1000));
    EXPECT_TRUE(window.Logic().PopupOff());
    const int before = qx.CallCount();
    session.PushNotice(kNoticeHotPlug);
    // Waits for the queries and for the pending mark to clear, so that the hot plug is fully dealt
    // with before the absence of a box is checked.
    ASSERT_TRUE(WaitFor([&] { return qx.CallCount() > before && !window.Logic().HotPlugPending(); }, 2500));
    EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(Windows, TheProgramEndsOnTheExitCommandWhileItsLoginDialogIsOpen)
{
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The child gets this test's run directory, so that both sides look for the endpoint in the
    // same place.
    env.insert(QString::fromLatin1(zem::plat::kUtilityRunDirEnv), QString::fromStdString(run.runDir));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(ZUKAGUI_BIN), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    // Its endpoint answers as soon as the window is built.
    int accepted = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            // Tried again until the endpoint exists; a try that finds no window to take the
            // command does not give 1.
            accepted = zem::plat::sendExitCommand(kLogo.toStdString(), 1000);
            return accepted == 1;
        },
        10000));
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    // The exit code means something only after a normal exit, which the line before establishes.
    EXPECT_EQ(program.exitCode(), 0);
}
