/*
 * Builds the disk check pane inside its tab page and answers its two buttons. Each fill stores a
 * copy of the controller tree and rebuilds the list from it, and the SMART reading later works on
 * that same copy, so list and report start from the same data. The check itself is handed to
 * ExecSmart with the page's host.
 */
#include "CCheckDlg.h"

#include <QVector>

#include "CheckDisk.h"
#include "CSkinScrollWnd.h"
#include "CViewSmartLog.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {
constexpr int kScrollSkinBitmap = 229;
constexpr int kButtonWidth = 88, kButtonHeight = 24;
} // namespace

CDlgCheckDisk::CDlgCheckDisk(QWidget* parent, CCheckDlg* owner, const QRect& area) : QWidget(parent), m_owner(owner)
{
    setGeometry(area);
    m_list = new CZemSkinListCtrl(this);
    m_list->setObjectName(QString::number(IDC_DISK_LIST));
    m_list->setGeometry(0, 0, area.width() - 10, area.height() - 50);
    m_list->SetImages({LoadResBitmapMasked(263, Qt::black), LoadResBitmapMasked(264, Qt::black),
                       LoadResBitmapMasked(265, Qt::black)},
                      QSize(24, 24));
    SkinWndScroll(m_list, LoadResBitmap(kScrollSkinBitmap));
    const int top = area.height() - 50 + 13;
    m_checkNow = MakeSkinButton(this, IDC_CHECK_NOW, "IDS_CHECK", kPushButtonBitmaps,
                                QRect(0, top, kButtonWidth, kButtonHeight));
    m_smartData = MakeSkinButton(this, IDC_SMART_DATA, "IDS_ADVANCE", kPushButtonBitmaps,
                                 QRect(area.width() - kButtonWidth - 10, top, kButtonWidth, kButtonHeight));
    connect(m_checkNow, &QAbstractButton::clicked, this, &CDlgCheckDisk::OnCheckNow);
    connect(m_smartData, &QAbstractButton::clicked, this, &CDlgCheckDisk::OnSmartData);
    // Passing the pane's own m_ctrl gives the list its columns before the first Refresh. The call
    // needs m_list, so it must stay after the list is made.
    FillDiskList(m_ctrl);
}

void CDlgCheckDisk::FillDiskList(const CtrlTreeContent& ctrl)
{
    m_ctrl = ctrl;
    m_list->DeleteAllItems();
    // The columns go too, since the three inserts below would otherwise add another set on every
    // refresh.
    m_list->setColumnCount(0);
    const int w = m_list->width();
    // The widths add up to about 10 less than the list: for w = 450 they are 170, 180 and 90,
    // together 440.
    m_list->InsertColumn(0, IniText("IDS_DISK_LOCATION"), w / 3 + 20);
    m_list->InsertColumn(1, IniText("IDS_DISK_NAME"), 4 * w / 9 - 20);
    m_list->InsertColumn(2, IniText("IDS_DISK_STATUS"), 2 * w / 9 - 10);
    for (const CheckDiskRow& r : BuildCheckDiskRows(m_ctrl)) {
        const int row = m_list->InsertRow(m_list->GetItemCount(), QStringList{QStr(r.position), QStr(r.name), QStr(r.status)});
        m_list->SetItemImage(row, r.image);
    }
}

// The host is fetched at click time, so one set through SetHost after construction is used.
void CDlgCheckDisk::OnCheckNow() { ExecSmart(m_owner->Host()); }

void CDlgCheckDisk::OnSmartData()
{
    std::string report;
    // The view opens whatever the reading gave.
    ReadAllSmartData(m_ctrl, report);
    CViewSmartLog view(window());
    view.SetReport(QStr(report));
    QWidget* main = window();
    view.SetOwnerRect(main ? main->frameGeometry() : QRect());
    view.exec();
}

CCheckDlg::CCheckDlg(QWidget* parent) : CZemTabPage(parent, IDC_TITLE_TAB, "IDS_CHECK_DISK", IDC_INFORMATION, "IDS_INFORMATION")
{
    // The page is both the Qt parent, which deletes the pane, and the owner, which supplies the
    // host.
    m_pane = new CDlgCheckDisk(this, this, ChildArea(0, 15, 20));
}

void CCheckDlg::Refresh(const CtrlTreeContent& ctrl) { m_pane->FillDiskList(ctrl); }

void CCheckDlg::EnableButtons(bool enable)
{
    m_pane->CheckNowButton()->setEnabled(enable);
    m_pane->SmartDataButton()->setEnabled(enable);
}

} // namespace zukagui
