// The remote-control page with the password change of the admin account.
// The main window calls EnableControls after a login and ResetView when
// logged off.
#pragma once

#include <QWidget>

#include "CZemTabPage.h"

class QComboBox;
class QLineEdit;

namespace zukagui {

class CZemSkinButton;

class CDlgChangePwd : public QWidget {
    Q_OBJECT
public:
    enum : int { IDC_USER = 1070, IDC_OLD = 1071, IDC_NEW = 1072, IDC_CONFIRM = 1073, IDC_SAVE = 1093, IDC_NOTE = 1074 };

    CDlgChangePwd(QWidget* parent, const QRect& area);

    // The edits enabled or disabled; the user list stays disabled.
    void EnableControls(bool enable);
    void ClearEdits();
    void OnSave();

    QComboBox* UserList() const { return m_user; }
    QLineEdit* OldEdit() const { return m_old; }
    QLineEdit* NewEdit() const { return m_new; }
    QLineEdit* ConfirmEdit() const { return m_confirm; }
    CZemSkinButton* SaveButton() const { return m_save; }

private:
    QComboBox* m_user;
    QLineEdit* m_old;
    QLineEdit* m_new;
    QLineEdit* m_confirm;
    CZemSkinButton* m_save;
};

class CRemoteDlg : public CZemTabPage {
    Q_OBJECT
public:
    enum : int { IDC_TITLE_TAB = 1033, IDC_INFORMATION = 1029 };

    explicit CRemoteDlg(QWidget* parent = nullptr);

    // The refresh entry point: the password pane usable.
    void Refresh() { m_pane->EnableControls(true); }
    // Logged off: empty and disabled.
    void ResetView();
    void EnableButtons(bool enable);
    CDlgChangePwd* Pane() const { return m_pane; }

private:
    CDlgChangePwd* m_pane;
};

} // namespace zukagui
