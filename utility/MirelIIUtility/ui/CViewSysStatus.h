// "HDD Layout": every disk of the controller tree with its disk space bar,
// four disks a page with a scroll bar to page on, and the reports of every
// array below them. Modeless: the main window makes a new one on every
// press of its layout button; closing only hides it.
#pragma once

#include <QPixmap>
#include <QString>

#include <array>
#include <vector>

#include "CZemPopupDlg.h"
#include "PdLayoutInfo.h"
#include "SysStatus.h"

class QLabel;
class QTextEdit;

namespace zukagui {

class ConfigModel;
class CSkinScrollBar;
class CZemColorPD;
class CZemSkinButton;

class CViewSysStatus : public CZemPopupDlg {
    Q_OBJECT
public:
    enum : int {
        IDC_REPORT = 1154, IDC_RAID_INFORMATION = 1155, IDC_ARRAY_LAYOUT = 1168, IDC_SCROLL = 1169,
        IDC_REFRESH = 1173, IDC_FIRST_LABEL = 1156, IDC_FIRST_BAR = 1162,
    };
    static constexpr int kWidth = 640, kHeight = 520;

    explicit CViewSysStatus(QWidget* parent = nullptr);

    // Where the trees are read from (the main window's RAID configuration
    // page); nullptr: nothing to show.
    void SetModel(const ConfigModel* model) { m_model = model; }

    // Re-reads the trees and shows the first page; 0 (after a box) while
    // another refresh holds the application lock.
    int UpdateAllDataView();
    // Clears, then UpdateAllDataView.
    void OnRefresh();
    // The scroll bar's codes (SB_LINEUP ...), as the bar sends them.
    void OnScroll(int code, int thumbPos);

    const LayoutPager& Pager() const { return m_pager; }
    CZemColorPD* RowBar(int row) const { return m_bars[static_cast<std::size_t>(row)]; }
    QLabel* RowLabel(int row) const { return m_labels[static_cast<std::size_t>(row)]; }
    CSkinScrollBar* ScrollBar() const { return m_scroll; }
    QTextEdit* ReportEdit() const { return m_report; }
    CZemSkinButton* RefreshButton() const { return m_refresh; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void ShowPage();
    void OnBarAction(int action);

    const ConfigModel* m_model = nullptr;
    std::vector<PdLayoutInfo> m_disks;
    LayoutPager m_pager;
    std::array<CZemColorPD*, kLayoutDisksPerPage> m_bars{};
    std::array<QLabel*, kLayoutDisksPerPage> m_labels{};
    CSkinScrollBar* m_scroll;
    QTextEdit* m_report;
    CZemSkinButton* m_refresh;
    bool m_placed = false;
    // The main window's title, borders and separator bitmaps.
    std::array<QPixmap, 5> m_skin;
};

} // namespace zukagui
