/*
 * Shows one InfoPane as a list of two columns, which are rebuilt on each call because the pane's
 * title is the first heading. ShowPane and ResetColumns both begin with ClearAll and take their
 * widths from the current size, so SetPlaceRect should come before them.
 */
#include "CInfoListDlg.h"

#include <QKeyEvent>

#include "CSkinScrollWnd.h"
#include "CZemSkinListCtrl.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {
constexpr int kScrollSkinBitmap = 229;
}

CInfoListDlg::CInfoListDlg(QWidget* parent) : QWidget(parent), m_list(new CZemSkinListCtrl(this))
{
    m_list->setObjectName(QStringLiteral("1025"));
    SkinWndScroll(m_list, LoadResBitmap(kScrollSkinBitmap));
}

void CInfoListDlg::SetPlaceRect(const QRect& rect)
{
    setGeometry(rect);
    // A rectangle less than 10 pixels wide gives a list of width 0, not a negative one.
    m_list->setGeometry(0, 0, std::max(0, rect.width() - 10), rect.height());
}

void CInfoListDlg::ClearAll()
{
    m_list->DeleteAllItems();
    m_list->setColumnCount(0);
    m_list->setHeaderLabels({});
}

void CInfoListDlg::ShowPane(const InfoPane& pane)
{
    ClearAll();
    const int w = width();
    m_list->InsertColumn(0, QStr(pane.title), w / 3);
    // In a pane 400 wide the columns get 133 and 231 (266 - 35), which is 26 less than the list's
    // 390.
    m_list->InsertColumn(1, IniText("IDS_CONTENT"), 2 * w / 3 - 35);
    int row = 0;
    for (const auto& [feature, value] : pane.rows)
        m_list->InsertRow(row++, QStringList{QStr(feature), QStr(value)});
}

void CInfoListDlg::ResetColumns()
{
    ClearAll();
    m_list->InsertColumn(0, QString(), m_list->width() / 3 - 20);
}

void CInfoListDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace zukagui
