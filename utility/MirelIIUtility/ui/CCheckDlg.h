// The check page: every disk of the controller tree with its health as the
// service last judged it, the button that makes the service check all disks
// now, and the one that reads every disk's SMART data into the SMART log and
// shows it. The main window embeds the page and calls Refresh from its
// refresh with the controller tree it has just filled.
#pragma once

#include <QWidget>

#include <functional>

#include "CZemTabPage.h"
#include "ConfigCommands.h"
#include "CtrlTree.h"

namespace zukagui {

class CCheckDlg;
class CViewSmartLog;
class CZemSkinButton;
class CZemSkinListCtrl;

class CDlgCheckDisk : public QWidget {
    Q_OBJECT
public:
    enum : int { IDC_DISK_LIST = 1048, IDC_CHECK_NOW = 1103, IDC_SMART_DATA = 1096 };

    CDlgCheckDisk(QWidget* parent, CCheckDlg* owner, const QRect& area);

    // Rebuilds the list from the controller tree's copies.
    void FillDiskList(const CtrlTreeContent& ctrl);
    CZemSkinListCtrl* List() const { return m_list; }
    CZemSkinButton* CheckNowButton() const { return m_checkNow; }
    CZemSkinButton* SmartDataButton() const { return m_smartData; }

private:
    void OnCheckNow();
    void OnSmartData();

    CCheckDlg* m_owner;
    CZemSkinListCtrl* m_list;
    CZemSkinButton* m_checkNow;
    CZemSkinButton* m_smartData;
    CtrlTreeContent m_ctrl;
};

class CCheckDlg : public CZemTabPage {
    Q_OBJECT
public:
    enum : int { IDC_TITLE_TAB = 1028, IDC_INFORMATION = 1029 };

    explicit CCheckDlg(QWidget* parent = nullptr);

    // The main window: its refresh, the owner of the boxes and the rectangle
    // the S.M.A.R.T data view centres on. nullptr: none.
    void SetHost(ConfigHost* host) { m_host = host ? host : &m_defaultHost; }
    ConfigHost& Host() const { return *m_host; }

    // The refresh entry point: the disk list anew.
    void Refresh(const CtrlTreeContent& ctrl);
    // Enables or disables the two buttons (logged in or not).
    void EnableButtons(bool enable);

    CDlgCheckDisk* Pane() const { return m_pane; }

private:
    ConfigHost m_defaultHost;
    ConfigHost* m_host = &m_defaultHost;
    CDlgCheckDisk* m_pane;
};

} // namespace zukagui
