// The event page: the service's event log 15 items a page, newest page
// first, with an icon and a type text per item and the selected item's
// fields below the list. The main window calls LoadFirstPage after a login
// and whenever the page's tab is chosen, and ResetView when logged off.
#pragma once

#include <QWidget>

#include <map>

#include "CZemTabPage.h"
#include "EventPager.h"

class QLabel;
class QTextEdit;

namespace zukagui {

class CZemSkinButton;
class CZemSkinListCtrl;

class CDlgViewEvent : public QWidget {
    Q_OBJECT
public:
    enum : int {
        IDC_EVENT_LIST = 1123, IDC_DETAIL = 1064, IDC_TYPE_LABEL = 1059, IDC_TYPE = 1060,
        IDC_TIME_LABEL = 1061, IDC_TIME = 1062, IDC_EVENT_LABEL = 1063,
    };

    CDlgViewEvent(QWidget* parent, const QRect& area);

    void LoadFirstPage();
    // One of the five paging buttons (EventPager::kLatest ... kEnd).
    void OnButton(int id);
    // Deletes every row and empties the fields.
    void ClearView();
    // Logged off: the view empty and the buttons disabled.
    void ResetView();

    const EventPager& Pager() const { return m_pager; }
    CZemSkinListCtrl* List() const { return m_list; }
    CZemSkinButton* Button(int id) const;
    QString TypeText() const;
    QString TimeText() const;
    QString DetailText() const;

private:
    void ShowItems();
    void ApplyButtons();
    void ShowSelected();

    EventPager m_pager;
    CZemSkinListCtrl* m_list;
    QTextEdit* m_detail;
    QLabel* m_type;
    QLabel* m_time;
    std::map<int, CZemSkinButton*> m_buttons;
};

class CEventDlg : public CZemTabPage {
    Q_OBJECT
public:
    enum : int { IDC_TITLE_TAB = 134, IDC_INFORMATION = 1032 };

    explicit CEventDlg(QWidget* parent = nullptr);

    // The refresh entry point: the first page of the log.
    void Refresh() { m_pane->LoadFirstPage(); }
    CDlgViewEvent* Pane() const { return m_pane; }

private:
    CDlgViewEvent* m_pane;
};

} // namespace zukagui
