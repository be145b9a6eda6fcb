/*
 * Keeps a list of log events, its detail fields and a row of paging buttons in step with an
 * EventPager. A button press goes through OnButton to the pager; if Press returns true the list is
 * refilled from the pager's items, and in both cases the buttons' enabled state is read back from
 * the pager. Selecting a row copies its cells into the fields below, so the details come from the
 * list's own text and not from the pager. ResetView empties pager, list and fields together.
 */
#include "CEventDlg.h"

#include <QLabel>
#include <QTextEdit>

#include "CSkinScrollWnd.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "Trace.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {

constexpr int kScrollSkinBitmap = 229;
constexpr int kButtonWidth = 88, kButtonHeight = 24, kButtonStep = 96;

// Pairs a pager command with a text key; the table's order is the order of the buttons from left
// to right.
struct PagingButton {
    int id;
    const char* key;
};
constexpr PagingButton kPagingButtons[] = {
    {EventPager::kLatest, "IDS_LATEST"}, {EventPager::kHome, "IDS_HOME"}, {EventPager::kUp, "IDS_UP"},
    {EventPager::kDown, "IDS_DOWN"},     {EventPager::kEnd, "IDS_END"},
};

} // namespace

CDlgViewEvent::CDlgViewEvent(QWidget* parent, const QRect& area) : QWidget(parent)
{
    setGeometry(area);
    // The list and the detail box both end at this x: in an area 600 wide, w is 590 and the box
    // runs from 64 for 526 pixels.
    const int w = area.width() - 10;
    m_list = new CZemSkinListCtrl(this);
    m_list->setObjectName(QString::number(IDC_EVENT_LIST));
    m_list->setGeometry(0, 0, w, 200);
    m_list->SetImages({LoadResBitmapMasked(267, Qt::white), LoadResBitmapMasked(268, Qt::white),
                       LoadResBitmapMasked(266, Qt::white)},
                      QSize(16, 16));
    m_list->InsertColumn(0, IniText("IDS_TYPE_COLON"), 100);
    m_list->InsertColumn(1, IniText("IDS_TIME_COLON"), 140);
    m_list->InsertColumn(2, IniText("IDS_EVENT_COLON"), 400);
    SkinWndScroll(m_list, LoadResBitmap(kScrollSkinBitmap));

    // With a step of 96 and a width of 88 the buttons start at 0, 96, 192, 288 and 384, 8 pixels
    // apart.
    int x = 0;
    for (const PagingButton& b : kPagingButtons) {
        CZemSkinButton* button =
            MakeSkinButton(this, b.id, b.key, kPushButtonBitmaps, QRect(x, 206, kButtonWidth, kButtonHeight));
        x += kButtonStep;
        connect(button, &QAbstractButton::clicked, this, [this, id = b.id] { OnButton(id); });
        m_buttons[b.id] = button;
    }

    MakeStatic(this, IDC_TYPE_LABEL, IniText("IDS_TYPE_COLON") + QLatin1Char(':'), QRect(0, 240, 60, 18));
    m_type = MakeStatic(this, IDC_TYPE, QString(), QRect(64, 240, 160, 18));
    MakeStatic(this, IDC_TIME_LABEL, IniText("IDS_TIME_COLON") + QLatin1Char(':'), QRect(240, 240, 60, 18));
    m_time = MakeStatic(this, IDC_TIME, QString(), QRect(304, 240, 200, 18));
    MakeStatic(this, IDC_EVENT_LABEL, IniText("IDS_EVENT_COLON") + QLatin1Char(':'), QRect(0, 262, 60, 18));
    m_detail = new QTextEdit(this);
    m_detail->setObjectName(QString::number(IDC_DETAIL));
    m_detail->setReadOnly(true);
    m_detail->setGeometry(64, 262, w - 64, area.height() - 262 - 4);
    SkinWndScroll(m_detail, LoadResBitmap(kScrollSkinBitmap));

    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &CDlgViewEvent::ShowSelected);
    // Comes last because it touches the list, the fields and all five buttons, which have to exist
    // by then.
    ResetView();
}

CZemSkinButton* CDlgViewEvent::Button(int id) const
{
    auto it = m_buttons.find(id);
    return it == m_buttons.end() ? nullptr : it->second;
}

QString CDlgViewEvent::TypeText() const { return m_type->text(); }
QString CDlgViewEvent::TimeText() const { return m_time->text(); }
QString CDlgViewEvent::DetailText() const { return m_detail->toPlainText(); }

void CDlgViewEvent::LoadFirstPage() { OnButton(EventPager::kLatest); }

void CDlgViewEvent::OnButton(int id)
{
    // On false the rows on screen stay as they are; only the buttons are brought up to date.
    if (m_pager.Press(id))
        ShowItems();
    ApplyButtons();
}

void CDlgViewEvent::ClearView()
{
    m_list->DeleteAllItems();
    m_type->clear();
    m_time->clear();
    m_detail->clear();
}

void CDlgViewEvent::ResetView()
{
    m_pager.ResetView();
    ClearView();
    ApplyButtons();
}

void CDlgViewEvent::ShowItems()
{
    // Empties the detail fields too, so they do not go on showing an event from the page before.
    ClearView();
    int row = 0;
    for (const EventItem& item : m_pager.Items()) {
        m_list->InsertRow(row, QStringList{QStr(item.typeText), QStr(item.time), QStr(item.message)});
        m_list->SetItemImage(row, item.image);
        ++row;
    }
}

void CDlgViewEvent::ApplyButtons()
{
    const EventButtons b = m_pager.Buttons();
    // operator[] would insert a null pointer for an id that has no button, so each id used here
    // must be in kPagingButtons.
    m_buttons[EventPager::kLatest]->setEnabled(b.latest);
    m_buttons[EventPager::kHome]->setEnabled(b.home);
    m_buttons[EventPager::kUp]->setEnabled(b.up);
    m_buttons[EventPager::kDown]->setEnabled(b.down);
    m_buttons[EventPager::kEnd]->setEnabled(b.end);
}

void CDlgViewEvent::ShowSelected()
{
    const int row = m_list->GetSelectedRow();
    // Without a selection the fields keep their text; emptying them is left to ClearView.
    if (row < 0)
        return;
    Trace("show seleted event detailed information.\n");
    m_type->setText(m_list->GetItemText(row, 0));
    m_time->setText(m_list->GetItemText(row, 1));
    m_detail->setPlainText(m_list->GetItemText(row, 2));
}

CEventDlg::CEventDlg(QWidget* parent) : CZemTabPage(parent, IDC_TITLE_TAB, "IDS_VIEW_EVENT_LOG", IDC_INFORMATION, "IDS_E_INFORMATION")
{
    m_pane = new CDlgViewEvent(this, ChildArea(0, 0, 0));
}

} // namespace zukagui
