// A start with the login given beforehand: the main window's first login
// dialog is filled and submitted by itself against the real service, and a
// wrong password leaves that dialog open for the user.
#include "JoinedWindow.h"

namespace zukagui::test::start {
namespace {

using join::JoinedWindow;

class StartLoggedIn : public JoinedWindow {
protected:
    // A login dialog still open after this long is cancelled, so that a
    // start that never submits fails instead of waiting for a user.
    static void CancelLoginAfter(CMirelIIUtilityDlg& window, int ms)
    {
        QTimer::singleShot(ms, &window, [&window] {
            if (CRemoteAccessDlg* dlg = window.LoginDialog())
                dlg->CancelButton()->click();
        });
    }
};

TEST_F(StartLoggedIn, TheWindowComesUpLoggedInWithoutATypedPassword)
{
    StartService({});
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    window.SetFirstLogin({QStringLiteral("127.0.0.1"), QStringLiteral("admin"),
                          QString::fromStdString(service.password("admin")), true});
    CancelLoginAfter(window, 10000);
    ASSERT_TRUE(window.OnInitDialog());
    EXPECT_EQ(g_bLogin.load(), 1);
    EXPECT_EQ(ServerIp(), "127.0.0.1");
    EXPECT_EQ(boxes.Count(), 0u);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(WaitFor([&] { return DiskCount(window) > 0; }, 5000));
    Shot(&window, QStringLiteral("logged_in"));
    window.OnAppExit();
}

TEST_F(StartLoggedIn, AWrongPasswordLeavesTheDialogOpenForTheUser)
{
    StartService({});
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    window.SetFirstLogin({QStringLiteral("127.0.0.1"), QStringLiteral("admin"), QStringLiteral("not-the-password"),
                          true});
    // Once the failed attempt's box is through, the dialog must still be
    // there; the user then types the right password.
    bool stayedOpen = false;
    QString leftInUser;
    const QString typed = QString::fromStdString(service.password("admin"));
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
        CRemoteAccessDlg* dlg = window.LoginDialog();
        if (boxes.Count() == 0 || !dlg || !dlg->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        stayedOpen = true;
        leftInUser = dlg->UserEdit()->text();
        dlg->PasswordEdit()->clear();
        QTest::keyClicks(dlg->PasswordEdit(), typed);
        dlg->LoginButton()->click();
    });
    timer->start();
    CancelLoginAfter(window, 10000);
    ASSERT_TRUE(window.OnInitDialog());
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(leftInUser, QStringLiteral("admin"));
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(g_bLogin.load(), 1);
    window.OnAppExit();
}

} // namespace
} // namespace zukagui::test::start
