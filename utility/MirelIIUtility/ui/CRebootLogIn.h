// The credentials dialog before the driver reload: the name and the
// password of an account of the server machine that may restart it. OK
// makes the request and stores its code in the caller's result; Cancel
// stores nothing.
#pragma once

#include <QDialog>

class QLineEdit;

namespace zukagui {

class CZemSkinButton;

class CRebootLogIn : public QDialog {
    Q_OBJECT
public:
    enum : int { IDC_USER = 1127, IDC_PASSWORD = 1128, IDC_HELP_TEXT = 1182, IDC_OK = 1, IDC_CANCEL = 2 };

    CRebootLogIn(QWidget* parent, int* result);

    QLineEdit* UserEdit() const { return m_user; }
    QLineEdit* PasswordEdit() const { return m_password; }
    CZemSkinButton* OkButton() const { return m_ok; }
    CZemSkinButton* CancelButton() const { return m_cancel; }

public slots:
    void OnOk();
    // The exit command of the program ends the dialog with 0.
    void OnExitCommand() { done(0); }

private:
    int* m_result;
    QLineEdit* m_user;
    QLineEdit* m_password;
    CZemSkinButton* m_ok;
    CZemSkinButton* m_cancel;
};

// The main window's way to the driver reload: the dialog, offered again
// after a failure, at most three times. The last answer of the dialog.
int RunRebootLogIn(QWidget* owner);

} // namespace zukagui
