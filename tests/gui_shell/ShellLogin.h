// The main window's tests on the offscreen platform: a run that starts
// logged off, and the login dialog filled as soon as it opens.
#pragma once

#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include <zem/platform/ExitEndpoint.h>

#include "AppState.h"
#include "Common.h"
#include "ResultText.h"

#include "CMirelIIUtilityDlg.h"
#include "CRemoteAccessDlg.h"
#include "CZemSkinButton.h"

namespace zukagui::test {

// Logged off, locks made, the exit endpoints of this run in a folder of
// their own, the search sent to the loopback broadcast address.
class ShellRun {
public:
    void SetUp()
    {
        ASSERT_TRUE(CreateAppLock() && CreateUpdateLock() && CreateWndListLock());
        ResetFlags();
        char tmpl[] = "/tmp/zukagui-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runDir = tmpl;
        qputenv(zem::plat::kUtilityRunDirEnv, runDir.c_str());
        qputenv("ZEM_BROADCAST_ADDRESS", "127.255.255.255");
    }
    void TearDown()
    {
        ResetFlags();
        std::error_code ec;
        std::filesystem::remove_all(runDir, ec);
    }
    std::string runDir;

private:
    static void ResetFlags()
    {
        g_bLogin = 0;
        g_bConnectErrorShown = 0;
        s_bWillExit = 0;
    }
};

inline void LoginWhenAsked(CMirelIIUtilityDlg& window, const QString& user,
                           std::function<void(CRemoteAccessDlg*)> check = {})
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [&window, timer, user, check] {
        CRemoteAccessDlg* dlg = window.LoginDialog();
        if (!dlg || !dlg->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        if (check)
            check(dlg);
        dlg->UserEdit()->setText(user);
        QTest::keyClicks(dlg->PasswordEdit(), QStringLiteral("pw"));
        dlg->LoginButton()->click();
    });
    timer->start();
}

} // namespace zukagui::test
