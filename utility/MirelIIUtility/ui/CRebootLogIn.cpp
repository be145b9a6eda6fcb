/*
 * Asks for an account name and password, sends the reboot request with them and reports its code
 * through the pointer given to the constructor. RunRebootLogIn supplies the function that shows
 * one dialog, and the overload it calls decides whether to show another.
 */
#include "CRebootLogIn.h"

#include <QLabel>
#include <QLineEdit>

#include "CZemSkinButton.h"
#include "CZemTabPage.h"
#include "MsgBox.h"
#include "Settings.h"
#include "ZemText.h"

namespace zukagui {

CRebootLogIn::CRebootLogIn(QWidget* parent, int* result) : QDialog(parent), m_result(result)
{
    setWindowTitle(IniText("IDS_REBOOT_SERVER"));
    setFixedSize(400, 220);
    auto* help = new QLabel(IniText("IDS_REBOOT_HELP"), this);
    help->setObjectName(QString::number(IDC_HELP_TEXT));
    help->setWordWrap(true);
    help->setGeometry(20, 12, 360, 48);
    auto* userLabel = new QLabel(IniText("IDS_USER_NAME"), this);
    userLabel->setObjectName(QStringLiteral("1084"));
    userLabel->setGeometry(20, 72, 120, 22);
    auto* passwordLabel = new QLabel(IniText("IDS_PASSWORD"), this);
    passwordLabel->setObjectName(QStringLiteral("1083"));
    passwordLabel->setGeometry(20, 110, 120, 22);
    m_user = new QLineEdit(this);
    m_user->setObjectName(QString::number(IDC_USER));
    m_user->setMaxLength(static_cast<int>(kRebootUserMax));
    m_user->setGeometry(150, 72, 220, 22);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QString::number(IDC_PASSWORD));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMaxLength(static_cast<int>(kRebootPasswordMax));
    m_password->setGeometry(150, 110, 220, 22);
    m_ok = MakeSkinButton(this, IDC_OK, "IDS_REBOOT_SERVER", kPushButtonBitmaps, QRect(150, 168, 108, 24));
    m_cancel = MakeSkinButton(this, IDC_CANCEL, "IDS_CANCEL", kPushButtonBitmaps, QRect(270, 168, 100, 24));
    connect(m_ok, &QAbstractButton::clicked, this, &CRebootLogIn::OnOk);
    connect(m_cancel, &QAbstractButton::clicked, this, &QDialog::reject);
}

void CRebootLogIn::OnOk()
{
    const int rc = RebootWithAccount(StdStr(m_user->text()), StdStr(m_password->text()));
    // A null pointer is allowed; the code is then dropped.
    if (m_result)
        *m_result = rc;
    // The password does not outlive the request.
    m_password->clear();
    // The dialog closes whether or not the request succeeded: IDOK means that it was made, and the
    // outcome is in the result alone.
    done(IDOK);
}

int RunRebootLogIn(QWidget* owner)
{
    return RunRebootLogIn([owner](int& result) {
        // A new dialog for each attempt, so both edits start empty after a failure.
        CRebootLogIn dialog(owner, &result);
        const int answer = dialog.exec();
        // Qt's Rejected is 0, which the Cancel button and OnExitCommand both give; the caller gets
        // IDCANCEL for either.
        return answer == QDialog::Rejected ? IDCANCEL : answer;
    });
}

} // namespace zukagui
