/*
 * Lets the user change a password: one pane holds the account name, the old password, the new one
 * and its confirmation, and the page around it passes on resets and the locking of the Save
 * button. The edits start locked, are opened by EnableControls and are emptied after each save and
 * each reset, so no password stays in them.
 */
#include "CRemoteDlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "CZemSkinButton.h"
#include "Settings.h"
#include "ZemText.h"

namespace zukagui {

namespace {

// The three password edits come from here, so they share the masking and the length limit.
QLineEdit* MakePasswordEdit(QWidget* parent, int id, const QRect& geometry)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(static_cast<int>(kPasswordEditMax));
    edit->setGeometry(geometry);
    return edit;
}

void MakeLabel(QWidget* parent, int id, const char* key, const QRect& geometry)
{
    MakeStatic(parent, id, IniText(key), geometry);
}

} // namespace

CDlgChangePwd::CDlgChangePwd(QWidget* parent, const QRect& area) : QWidget(parent)
{
    setGeometry(area);
    auto* group = new QGroupBox(IniText("IDS_CHANGE_PASSWD"), this);
    group->setObjectName(QStringLiteral("1065"));
    group->setGeometry(0, 10, 460, 190);
    MakeLabel(this, 1084, "IDS_USER_NAME", QRect(20, 40, 130, 22));
    MakeLabel(this, 1067, "IDS_OLD_PASSWD", QRect(20, 80, 130, 22));
    MakeLabel(this, 1068, "IDS_NEW_PASSWD", QRect(20, 115, 130, 22));
    MakeLabel(this, 1069, "IDS_CONFIRM", QRect(20, 150, 130, 22));
    m_user = new QComboBox(this);
    m_user->setObjectName(QString::number(IDC_USER));
    // The only account whose password the utility changes.
    m_user->addItem(IniText("IDS_USER_ADMIN"));
    m_user->setGeometry(160, 40, 200, 22);
    m_old = MakePasswordEdit(this, IDC_OLD, QRect(160, 80, 200, 22));
    m_new = MakePasswordEdit(this, IDC_NEW, QRect(160, 115, 200, 22));
    m_confirm = MakePasswordEdit(this, IDC_CONFIRM, QRect(160, 150, 200, 22));
    m_save = MakeSkinButton(this, IDC_SAVE, "IDS_SAVE_SETTINGS", kSaveButtonBitmaps, QRect(340, 210, 120, 26));
    MakeStatic(this, IDC_NOTE,
               IniText("IDS_NOTE") + QStringLiteral("\n") + IniText("IDS_PWD_NOTE") + QStringLiteral("\n")
                   + IniText("IDS_PWD_LEN"),
               QRect(0, 245, 460, 60));
    connect(m_save, &QAbstractButton::clicked, this, &CDlgChangePwd::OnSave);
    // The pane starts locked, and its edits take no input until EnableControls(true) is called.
    // The Save button is not part of this.
    EnableControls(false);
}

void CDlgChangePwd::EnableControls(bool enable)
{
    m_old->setEnabled(enable);
    m_new->setEnabled(enable);
    m_confirm->setEnabled(enable);
    // Locked in both cases: the box has one entry, which Qt makes current when it is added, and
    // OnSave reads the name from there.
    m_user->setEnabled(false);
}

void CDlgChangePwd::ClearEdits()
{
    m_old->clear();
    m_new->clear();
    m_confirm->clear();
}

void CDlgChangePwd::OnSave()
{
    // All three passwords go over as typed, with no comparison here; the pane is passed along as
    // the window.
    ChangePassword(StdStr(m_user->currentText()), StdStr(m_old->text()), StdStr(m_new->text()),
                   StdStr(m_confirm->text()), this);
    // Emptied whatever the outcome, so after a refused change all three have to be typed again.
    ClearEdits();
}

CRemoteDlg::CRemoteDlg(QWidget* parent) : CZemTabPage(parent, IDC_TITLE_TAB, "IDS_USER_MANAGEMENT", IDC_INFORMATION, "IDS_INFORMATION")
{
    m_pane = new CDlgChangePwd(this, ChildArea(30, 0, 0));
}

// Clears before locking, so that no typed password is left behind in a disabled edit.
void CRemoteDlg::ResetView()
{
    m_pane->ClearEdits();
    m_pane->EnableControls(false);
}

// Switches Save alone; the edits follow EnableControls, so the two can be in different states.
void CRemoteDlg::EnableButtons(bool enable) { m_pane->SaveButton()->setEnabled(enable); }

} // namespace zukagui
