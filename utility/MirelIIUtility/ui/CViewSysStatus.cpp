/*
 * Shows the disks in a fixed set of rows, one page at a time, with the array reports as text
 * below. UpdateAllDataView copies the disks from the model into m_disks and resets m_pager to
 * their count; ShowPage then fills the rows from these two. Scroll bar actions go through
 * OnBarAction to OnScroll, where the pager decides the position and the bar is set to match. The
 * pager therefore holds the true position and the bar follows it. SetModel has to come before
 * UpdateAllDataView, or the page stays empty.
 */
#include "CViewSysStatus.h"

#include <QLabel>
#include <QPainter>
#include <QTextEdit>

#include "CShowStatus.h"
#include "CSkinScrollBar.h"
#include "CSkinScrollWnd.h"
#include "CZemColorPD.h"
#include "CZemSkinButton.h"
#include "CZemTabPage.h"
#include "Common.h"
#include "ConfigModel.h"
#include "DiskText.h"
#include "Trace.h"
#include "ZemDraw.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {
constexpr int kScrollSkinBitmap = 229;
// Row i starts at 80 + 36 * i, so four rows begin at 80, 116, 152 and 188.
constexpr int kRowTop = 80, kRowStep = 36, kLabelWidth = 190, kLeft = 20;
constexpr int kButtonWidth = 88, kButtonHeight = 24;
} // namespace

CViewSysStatus::CViewSysStatus(QWidget* parent) : CZemPopupDlg(parent, QSize(kWidth, kHeight))
{
    setWindowTitle(IniText("IDS_VIEW_PDS"));
    // The order is title, left, right, bottom, separator. paintEvent lists its rectangles in the
    // same order, so a change here needs the same change there.
    m_skin = {LoadSkinBitmap("IDB_MAIN_DLG_TITLE"), LoadSkinBitmap("IDB_MAIN_DLG_LEFT"),
              LoadSkinBitmap("IDB_MAIN_DLG_RIGHT"), LoadSkinBitmap("IDB_MAIN_DLG_BOTTOM"),
              LoadSkinBitmap("IDB_SUB_DLG_BOTTOM")};
    setModal(false);
    auto* layoutTitle = new QLabel(IniText("IDS_ARRAY_LAYOUT"), this);
    layoutTitle->setObjectName(QString::number(IDC_ARRAY_LAYOUT));
    layoutTitle->setGeometry(kLeft, kTitleHeight + 12, 300, 16);
    for (int i = 0; i < kLayoutDisksPerPage; ++i) {
        const int top = kRowTop + i * kRowStep;
        auto* label = new QLabel(this);
        label->setObjectName(QString::number(IDC_FIRST_LABEL + i));
        label->setGeometry(kLeft, top, kLabelWidth, CZemColorPD::kHeight);
        auto* bar = new CZemColorPD(this);
        bar->setObjectName(QString::number(IDC_FIRST_BAR + i));
        bar->move(kLeft + kLabelWidth + 10, top);
        m_labels[static_cast<std::size_t>(i)] = label;
        m_bars[static_cast<std::size_t>(i)] = bar;
    }
    m_scroll = new CSkinScrollBar(Qt::Vertical, this);
    m_scroll->setObjectName(QString::number(IDC_SCROLL));
    m_scroll->SetBitmap(LoadResBitmap(kScrollSkinBitmap));
    // The gap under the last row is taken off the height, so the scroll bar ends level with the
    // last disk bar: with four rows, 4 * 36 - (36 - kHeight) = 108 + kHeight.
    m_scroll->setGeometry(kLeft + kLabelWidth + 10 + CZemColorPD::kWidth + 12, kRowTop, m_scroll->Thickness(),
                          kLayoutDisksPerPage * kRowStep - (kRowStep - CZemColorPD::kHeight));
    m_scroll->hide();
    // Qt emits actionTriggered after it has moved the slider position but before it changes the
    // value, so the handler can still replace Qt's position with the pager's.
    connect(m_scroll, &QAbstractSlider::actionTriggered, this, &CViewSysStatus::OnBarAction);

    auto* raidTitle = new QLabel(IniText("IDS_RAID_INFORMATION"), this);
    raidTitle->setObjectName(QString::number(IDC_RAID_INFORMATION));
    const int reportTop = kRowTop + kLayoutDisksPerPage * kRowStep + 8;
    raidTitle->setGeometry(kLeft, reportTop, 300, 16);
    m_report = new QTextEdit(this);
    m_report->setObjectName(QString::number(IDC_REPORT));
    m_report->setReadOnly(true);
    m_report->setGeometry(kLeft, reportTop + 20, kWidth - 2 * kLeft, kHeight - reportTop - 20 - 50);
    SkinWndScroll(m_report, LoadResBitmap(kScrollSkinBitmap));
    m_refresh = MakeSkinButton(this, IDC_REFRESH, "IDS_REFRESH", kPushButtonBitmaps,
                               QRect(kWidth - kLeft - kButtonWidth, kHeight - kBorder - kButtonHeight - 12,
                                     kButtonWidth, kButtonHeight));
    connect(m_refresh, &QAbstractButton::clicked, this, &CViewSysStatus::OnRefresh);
}

void CViewSysStatus::showEvent(QShowEvent* event)
{
    // Placed on the first show only; hiding and showing the window again keeps the place the user
    // moved it to.
    if (!m_placed) {
        m_placed = true;
        PlaceOverOwner();
    }
    CZemPopupDlg::showEvent(event);
}

int CViewSysStatus::UpdateAllDataView()
{
    Trace("Begin UpdateAllDataView... \n");
    // Tested before this method touches the disks, the pager or the report, so a return of 0
    // leaves them as the caller had them.
    if (IsAppLockBusy()) {
        ShowMsg(1, this, ReadIniStringKey("IDS_UPDATE_TRY_LATER"),
                ReadIniStringKey("IDS_ZEM_LOGO") + " - " + ReadIniStringKey("IDS_VIEW_PDS"), MB_ICONEXCLAMATION);
        return 0;
    }
    CShowStatus wait;
    wait.Create(this);
    wait.move(mapToGlobal(rect().center()) + QPoint(wait.width() / 3, wait.height() / 3));
    wait.SetText(IniText("IDS_PLEASE_WAIT_GET"), CShowStatus::kWaitColor);
    wait.show();

    // Cleared even without a model: the pager then gets a count of 0 and the report becomes empty.
    m_disks.clear();
    std::string reports;
    if (m_model) {
        m_disks = CollectLayoutDisks(m_model->Ctrl());
        reports = CollectArrayReports(m_model->Arrays());
    }
    m_pager.Reset(static_cast<int>(m_disks.size()));
    // setRange may clamp the old value and setValue moves it to 0. Signals stay blocked so that no
    // listener sees these steps before the rows match the new disks.
    m_scroll->blockSignals(true);
    m_scroll->setRange(0, m_pager.MaxPosition());
    m_scroll->setPageStep(kLayoutDisksPerPage);
    // An arrow click moves as far as a click beside the thumb, a whole page, since the rows are
    // shown by pages.
    m_scroll->setSingleStep(kLayoutDisksPerPage);
    m_scroll->setValue(0);
    m_scroll->blockSignals(false);
    m_scroll->setVisible(m_pager.ScrollBarShown());
    ShowPage();
    m_report->setPlainText(QStr(reports).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    wait.close();
    Trace("End UpdateAllDataView... \n");
    return 1;
}

void CViewSysStatus::OnRefresh()
{
    // Disks and pager are emptied together, because ShowPage uses the pager's numbers as indexes
    // into m_disks.
    m_disks.clear();
    m_pager.Reset(0);
    m_scroll->hide();
    UpdateAllDataView();
}

void CViewSysStatus::ShowPage()
{
    // Every row is emptied first, as a short last page leaves some unused: with six disks the
    // second page fills two rows, and the other two must not keep disks of the first.
    for (int i = 0; i < kLayoutDisksPerPage; ++i) {
        m_bars[static_cast<std::size_t>(i)]->hide();
        m_labels[static_cast<std::size_t>(i)]->clear();
        m_labels[static_cast<std::size_t>(i)]->setToolTip(QString());
    }
    const int first = m_pager.FirstOfPage();
    for (int i = 0; i < m_pager.CountOnPage(); ++i) {
        // There is no range check here: the index is good because the pager was reset with the
        // size of m_disks. Code that changes m_disks must reset the pager too.
        const PdLayoutInfo& disk = m_disks[static_cast<std::size_t>(first + i)];
        CZemColorPD* bar = m_bars[static_cast<std::size_t>(i)];
        QLabel* label = m_labels[static_cast<std::size_t>(i)];
        bar->ShowDisk(disk);
        bar->show();
        std::string size;
        GetSizeText(disk.dw64Capacity, size);
        const QString name = QStr(LayoutRowLabel(disk));
        label->setText(name);
        label->setToolTip(name + QLatin1Char(' ') + QStr(size));
        bar->setToolTip(label->toolTip());
    }
}

void CViewSysStatus::OnScroll(int code, int thumbPos)
{
    m_pager.Scroll(code, thumbPos);
    // Called outside a bar action, setSliderPosition triggers a SliderMove action itself. Blocking
    // the signals keeps that from coming back through OnBarAction.
    m_scroll->blockSignals(true);
    m_scroll->setSliderPosition(m_pager.Position());
    m_scroll->blockSignals(false);
    ShowPage();
}

void CViewSysStatus::OnBarAction(int action)
{
    // Qt's slider actions become the Windows scroll codes the pager takes. The thumb position
    // matters for dragging; the other codes pass 0.
    switch (action) {
    case QAbstractSlider::SliderSingleStepSub: OnScroll(SB_LINEUP, 0); break;
    case QAbstractSlider::SliderSingleStepAdd: OnScroll(SB_LINEDOWN, 0); break;
    case QAbstractSlider::SliderPageStepSub: OnScroll(SB_PAGEUP, 0); break;
    case QAbstractSlider::SliderPageStepAdd: OnScroll(SB_PAGEDOWN, 0); break;
    case QAbstractSlider::SliderToMinimum: OnScroll(SB_TOP, 0); break;
    case QAbstractSlider::SliderToMaximum: OnScroll(SB_BOTTOM, 0); break;
    case QAbstractSlider::SliderMove: {
        // A dragged thumb pages once it reaches another page.
        const int thumb = m_scroll->sliderPosition();
        // Whole-number division gives the page under the thumb: with four disks a page, 3 is still
        // page 0 and 4 is page 1. Until the page changes, the thumb is put back to the pager's
        // position, so it moves in page steps.
        if (thumb / kLayoutDisksPerPage != m_pager.Page())
            OnScroll(SB_THUMBTRACK, thumb);
        else
            m_scroll->setSliderPosition(m_pager.Position());
        break;
    }
    default: break;
    }
}

void CViewSysStatus::paintEvent(QPaintEvent*)
{
    Trace("OnPaint\n");
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    // A strip two pixels high directly above the bottom border, between the side borders.
    const QRect separator(kBorder, height() - kBorder - 2, width() - 2 * kBorder, 2);
    SkinStretchBmp5(p, {TitleRect(), LeftRect(), RightRect(), BottomRect(), separator}, m_skin);
    DrawTitleText(p, IniText("IDS_VIEW_PDS"), TitleRect());
}

} // namespace zukagui
