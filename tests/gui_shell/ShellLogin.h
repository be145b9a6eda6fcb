// Logging the main window in on the offscreen platform: the login dialog is
// filled as soon as it opens, and Login is pressed.
#pragma once

#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <functional>

#include "CMirelIIUtilityDlg.h"
#include "CRemoteAccessDlg.h"
#include "CZemSkinButton.h"

namespace zukagui::test {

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
