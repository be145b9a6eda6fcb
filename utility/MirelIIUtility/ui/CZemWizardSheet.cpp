/*
 * Runs a wizard as one dialog over a stack of pages. DoModal builds the sheet once, runs the loop
 * and has the owner refresh if the result is marked done. Next asks the active page where to go
 * and records the page it leaves in a history, which Back takes from. CFinalNotify turns the
 * sheet's result into text when it is first shown. In CWizardLists, focus, clicks and selection
 * changes all lead to Focused, which reports the row and updates the buttons. Build has to come
 * before the loop, as the constructor leaves the stack empty.
 */
#include "CZemWizardSheet.h"

#include <QDesktopServices>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextEdit>
#include <QUrl>

#include "CSkinScrollWnd.h"
#include "CZemColorPD.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "DiskText.h"
#include "ZemDraw.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {

constexpr int kScrollSkinBitmap = 229;
// The top at which MakeButton places the row; MoveWizardButtons later brings it 5 pixels down, to
// 433.
constexpr int kButtonsTop = 428;
// The buttons are 88 wide, so this step leaves 4 pixels between neighbours.
constexpr int kButtonStep = 92;
const QPoint kPageOrigin(10, 44);

// The static is returned by reference, so one opener serves all sheets and SetHelpOpenerForTesting
// replaces it for all of them.
std::function<void(const QString&)>& HelpOpener()
{
    static std::function<void(const QString&)> opener = [](const QString& topic) {
        std::string dir;
        GetModuleDir(dir);
        // The folder and help/ are joined with nothing between them, so this relies on
        // GetModuleDir giving a path that ends in a separator.
        QDesktopServices::openUrl(QUrl::fromLocalFile(QStr(dir) + QStringLiteral("help/") + topic));
    };
    return opener;
}

// A small square painted green: the legend of free space on the bar.
class GreenLegend : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), ColorFromRef(0x00FF00));
    }
};

} // namespace

// --- page ------------------------------------------------------------------------

CZemWizardPage::CZemWizardPage(CZemWizardSheet* sheet) : QWidget(nullptr), m_sheet(sheet)
{
    resize(kWidth, kHeight);
}

// --- sheet -----------------------------------------------------------------------

CZemWizardSheet::CZemWizardSheet(const char* captionKey, WizardKind kind, ConfigHost* owner, QWidget* parent)
    : QDialog(parent), CZemWizardButtons(this), m_captionKey(captionKey), m_kind(kind), m_owner(owner),
      m_stack(new QStackedWidget(this))
{
    // The key is kept as a pointer and read again at each paint, so its text must outlive the
    // sheet, as a string literal does. The pages cannot be built here: BuildPages is pure virtual
    // and the derived class is not constructed yet.
    setWindowTitle(IniText(captionKey));
    resize(kWidth, kHeight);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColorFromRef(kBackground));
    setPalette(pal);
    setAutoFillBackground(true);
    m_stack->setGeometry(QRect(kPageOrigin, QSize(CZemWizardPage::kWidth, CZemWizardPage::kHeight)));
    int x = 90;
    // The order of this list is the order on screen, left to right: x is 90, 182, 274, 366 and
    // 458.
    for (int id : {kIdBack, kIdNext, kIdFinish, kIdCancel, kIdHelp}) {
        MakeButton(id, x);
        x += kButtonStep;
    }
    m_frameBitmaps = {LoadSkinBitmap("IDB_SUB_DLG_TITLE"), LoadSkinBitmap("IDB_LARGE_DLG_LEFT"),
                      LoadSkinBitmap("IDB_LARGE_DLG_RIGHT"), LoadSkinBitmap("IDB_MAIN_DLG_BOTTOM")};
}

CZemWizardSheet::~CZemWizardSheet() = default;

CZemSkinButton* CZemWizardSheet::MakeButton(int id, int x)
{
    auto* b = new CZemSkinButton(this);
    b->setObjectName(QString::number(id));
    b->SetBitmaps(182, 179, 180, 181, 182, 199, CZemSkinButton::kBlit);
    b->setGeometry(x, kButtonsTop, 88, 24);
    SetButton(id, b);
    connect(b, &QAbstractButton::clicked, this, [this, id] {
        // Help is the default case, so a new id without a case of its own would open the help.
        switch (id) {
        case kIdBack: OnBack(); break;
        case kIdNext: OnNext(); break;
        case kIdFinish: OnFinish(); break;
        case kIdCancel: OnCancel(); break;
        default: OnHelp(); break;
        }
    });
    return b;
}

void CZemWizardSheet::AddPage(CZemWizardPage* page)
{
    // The stack becomes the parent and owner of the page, which was made without one. The order of
    // adding gives the page its index, the number that OnWizardNext may return.
    m_stack->addWidget(page);
}

CZemWizardPage* CZemWizardSheet::Page(int index) const
{
    // An index outside the stack gives a null widget, and qobject_cast passes null through, so the
    // result is null then.
    return qobject_cast<CZemWizardPage*>(m_stack->widget(index));
}

CZemWizardPage* CZemWizardSheet::ActivePage() const
{
    return Page(m_stack->currentIndex());
}

void CZemWizardSheet::Build()
{
    // A second run would add the pages again and shift the buttons once more. The guard also lets
    // a caller use Build first and DoModal afterwards.
    if (m_built)
        return;
    m_built = true;
    BuildPages();
    MakeRoundSheet(*this);
    MoveWizardButtons(*this);
    SetWizardButtonTexts(*this);
    // The starting states, with Back and Finish off. They are set before SetActivePage so that the
    // first page's OnSetActive can still change them.
    EnableWizardButtons(*this, false, true, true, true, false);
    ComputeFrame();
    SetActivePage(0);
}

int CZemWizardSheet::DoModal()
{
    Build();
    const int rc = exec();
    EndModal();
    return rc;
}

void CZemWizardSheet::EndModal()
{
    // The result decides, not the return value of exec: a sheet cancelled after the operation was
    // carried out still refreshes the views. The owner may be null.
    if (Result().done && m_owner)
        m_owner->UpdateAll(true);
}

void CZemWizardSheet::SetActivePage(int index)
{
    if (index < 0 || index >= m_stack->count())
        return;
    // The stack switches first, so ActivePage and ActiveIndex already name the new page inside its
    // OnSetActive.
    m_stack->setCurrentIndex(index);
    if (CZemWizardPage* page = ActivePage())
        page->OnSetActive();
    // The title strip shows the page's OperationText, so it has to be painted again for the new
    // page.
    update();
}

void CZemWizardSheet::OnNext()
{
    CZemWizardPage* page = ActivePage();
    if (!page)
        return;
    const int from = m_stack->currentIndex();
    const int where = page->OnWizardNext();
    if (where == CZemWizardPage::kStay)
        return;
    // Staying has returned above and adds nothing. If page 1 jumps to page 3, the history gets 1,
    // and Back goes from 3 straight to 1 without showing 2.
    m_history.push_back(from);
    SetActivePage(where == CZemWizardPage::kNextPage ? from + 1 : where);
}

void CZemWizardSheet::OnBack()
{
    if (m_history.empty())
        return;
    const int to = m_history.back();
    // Removed before the move, so the next Back goes one step further; SetActivePage itself
    // records nothing.
    m_history.pop_back();
    SetActivePage(to);
}

// Finish carries out no operation, it just ends exec with Accepted. Cancel and the exit command
// both end it with 0, the value of Rejected.
void CZemWizardSheet::OnFinish() { accept(); }
void CZemWizardSheet::OnCancel() { reject(); }
void CZemWizardSheet::OnHelp() { HelpOpener()(QStringLiteral("welcome.html")); }
void CZemWizardSheet::OnAppExit() { done(0); }

void CZemWizardSheet::SetHelpOpenerForTesting(std::function<void(const QString&)> opener)
{
    HelpOpener() = std::move(opener);
}

void CZemWizardSheet::ComputeFrame()
{
    // QRect gives the last pixel inside as right and bottom, hence the + 1: a sheet of 560 by 470
    // has rt 560 and b 470. Build computes this once, so a later resize would not move the frame.
    const QRect r = rect();
    const int l = r.left(), t = r.top(), rt = r.right() + 1, b = r.bottom() + 1;
    m_frame = {QRect(QPoint(l + 3, t + 3), QPoint(rt, t + 20)), QRect(QPoint(l + 3, t + 23), QPoint(l + 7, b)),
               QRect(QPoint(rt - 10, t + 23), QPoint(rt, b)), QRect(QPoint(l + 3, b - 10), QPoint(rt, b))};
}

void CZemWizardSheet::paintEvent(QPaintEvent*)
{
    if (!isVisible() || isMinimized())
        return;
    QPainter p(this);
    std::array<SkinBlt, 4> parts;
    // Both arrays keep the order title, left, right, bottom; a change of order in one needs the
    // same in the other.
    for (std::size_t i = 0; i < parts.size(); ++i)
        parts[i] = {m_frameBitmaps[i], m_frame[i].left(), m_frame[i].top()};
    SkinBltBmp4(p, parts);
    const QString title = IniText(m_captionKey);
    DrawTitleText(p, title, m_frame[0]);
    if (CZemWizardPage* page = ActivePage()) {
        const QString operation = page->OperationText();
        if (!operation.isEmpty()) {
            // The font is set before the title is measured with this painter. The operation text
            // starts 26 pixels past the measured width: a title 100 wide puts its left edge at
            // 126.
            p.setFont(TitleFont());
            int width = 0;
            GetTextWidth(p, title, &width);
            QRect rect = m_frame[0];
            rect.setLeft(width - 10 + 36);
            DrawTitleText(p, operation, rect);
        }
    }
}

void CZemWizardSheet::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // The cursor's offset from the window's corner. With the window at (400, 250) and a press
        // at (500, 300) it is (100, 50); a move to (520, 310) then puts the window at (420, 260).
        m_dragFrom = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QDialog::mousePressEvent(event);
}

void CZemWizardSheet::mouseMoveEvent(QMouseEvent* event)
{
    // There is no release handler: the drag ends at the first move that comes without the left
    // button.
    if (m_dragging && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - m_dragFrom);
    else
        m_dragging = false;
    QDialog::mouseMoveEvent(event);
}

void CZemWizardSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F1) {
        OnHelp();
        event->accept();
        return;
    }
    // Enter does not press a default button: the pages decide with Next.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    // Escape gets here, and QDialog turns it into reject(), the same end as Cancel.
    QDialog::keyPressEvent(event);
}

// --- result page ------------------------------------------------------------------

CFinalNotify::CFinalNotify(CZemWizardSheet* sheet) : CZemWizardPage(sheet)
{
    m_heading = new QLabel(this);
    m_heading->setObjectName(QStringLiteral("1148"));
    m_heading->setGeometry(30, 30, 480, 32);
    m_heading->setFont(CellHeightFont(QStringLiteral("Arial"), 20, 700));
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("1147"));
    m_text->setGeometry(30, 80, 480, 200);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_text->setWordWrap(true);
    m_text->setFont(CellHeightFont(QStringLiteral("Times New Roman"), 14, 400));
}

void CFinalNotify::OnSetActive()
{
    CZemWizardSheet* sheet = Sheet();
    // With Back, Next and Cancel off, the buttons offer no way back to an input page.
    EnableWizardButtons(*sheet, false, false, false, true, true);
    if (!m_composed) {
        // The code's text is added to the sheet's sentence only once.
        m_composed = true;
        // The result is read at the first showing and not again, so Result() must be filled before
        // this page becomes active, for example in the OnWizardNext that leads here.
        const FinalNotifyTexts texts = ComposeFinalNotify(sheet->Kind(), sheet->Result());
        m_success = texts.success;
        m_heading->setText(QStr(texts.heading));
        QString text = QStr(texts.text);
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        m_text->setText(text);
    }
    const QColor colour = m_success ? Qt::black : QColor(255, 0, 0);
    for (QLabel* label : {m_heading, m_text}) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, colour);
        label->setPalette(pal);
    }
}

// --- shared list controls ---------------------------------------------------------

CWizardLists::CWizardLists(QWidget* parent, bool twoLists, bool diskBar, const char* candidateLabel,
                           const char* chosenLabel)
    : QWidget(parent)
{
    setGeometry(0, 0, CZemWizardPage::kWidth, CZemWizardPage::kHeight);
    // A single list is 330 wide. With two, the gap from 210 to 330 holds the select and deselect
    // buttons at 226.
    const int listWidth = twoLists ? 200 : 330;
    const QRect left(10, 20, listWidth, 150), right(330, 20, 200, 150);
    auto makeList = [&](const QRect& place, const char* label, const char* id) {
        auto* caption = new QLabel(IniText(label), this);
        caption->setGeometry(place.left(), 2, place.width(), 16);
        auto* list = new CZemSkinListCtrl(this);
        list->setObjectName(QString::fromLatin1(id));
        list->setGeometry(place);
        list->InsertColumn(0, IniText("IDS_HEADER"), place.width() - 20);
        list->setIconSize(QSize(24, 24));
        list->installEventFilter(this);
        SkinWndScroll(list, LoadResBitmap(kScrollSkinBitmap));
        // Three sources lead to Focused: the event filter for focus gained, this signal for a
        // changed item, and itemClicked for a click on the item that is already current, which
        // changes nothing.
        connect(list, &QTreeWidget::currentItemChanged, this, [this, list] { Focused(list); });
        connect(list, &QTreeWidget::itemClicked, this, [this, list] { Focused(list); });
        return list;
    };
    m_lists[0] = makeList(left, candidateLabel, "1112");
    if (twoLists) {
        m_lists[1] = makeList(right, chosenLabel, "1113");
        auto* select = new CZemSkinButton(this);
        select->setObjectName(QStringLiteral("1114"));
        select->SetBitmaps(182, 179, 180, 181, 182, 199, CZemSkinButton::kBlit);
        select->setText(IniText("IDS_SEL"));
        select->setGeometry(226, 60, 88, 24);
        auto* deselect = new CZemSkinButton(this);
        deselect->setObjectName(QStringLiteral("1115"));
        deselect->SetBitmaps(182, 179, 180, 181, 182, 199, CZemSkinButton::kBlit);
        deselect->setText(IniText("IDS_DESEL"));
        deselect->setGeometry(226, 100, 88, 24);
        m_select = select;
        m_deselect = deselect;
        // The click just reports the row; no item is moved here, so the receiver has to change the
        // lists.
        connect(select, &QAbstractButton::clicked, this, [this] {
            const int row = m_lists[0]->GetSelectedRow();
            if (row >= 0)
                emit SelectRequested(row);
        });
        connect(deselect, &QAbstractButton::clicked, this, [this] {
            const int row = m_lists[1]->GetSelectedRow();
            if (row >= 0)
                emit DeselectRequested(row);
        });
    }
    auto* infoLabel = new QLabel(IniText("IDS_INFORMATION"), this);
    infoLabel->setGeometry(10, 176, 300, 16);
    m_info = new QTextEdit(this);
    m_info->setObjectName(QStringLiteral("1117"));
    m_info->setReadOnly(true);
    // With the bar the box ends at 278, above the bar's top at 288; without it, it reaches down to
    // 314.
    m_info->setGeometry(10, 194, 520, diskBar ? 84 : 120);
    SkinWndScroll(m_info, LoadResBitmap(kScrollSkinBitmap));
    if (diskBar) {
        m_bar = new CZemColorPD(this);
        m_bar->setGeometry(10, 288, CZemColorPD::kWidth, CZemColorPD::kHeight);
        auto* legend = new GreenLegend(this);
        legend->setObjectName(QStringLiteral("1119"));
        legend->setGeometry(400, 293, 12, 12);
        auto* free = new QLabel(IniText("IDS_FREE"), this);
        free->setObjectName(QStringLiteral("1120"));
        free->setGeometry(418, 290, 100, 18);
    }
    // Gives both rules a callable value, since UpdateButtons calls them unchecked and an empty
    // std::function throws when called.
    SetButtonRules(nullptr, nullptr);
}

void CWizardLists::SetImages(const std::vector<int>& bitmaps)
{
    QVector<QPixmap> images;
    for (int id : bitmaps)
        images.push_back(LoadResBitmap(id));
    // The second entry is null on one-list pages. Both lists get the same images in the same
    // order.
    for (CZemSkinListCtrl* list : m_lists)
        if (list)
            list->SetImages(images, QSize(24, 24));
}

void CWizardLists::SetRows(CZemSkinListCtrl* list, const std::vector<Row>& rows, int select)
{
    if (!list)
        return;
    // Without the block, clearing and refilling would run Focused on a half-filled list. It also
    // means no FocusedRowChanged comes from here, so the caller has to bring the information box
    // up to date, for example through FocusList.
    const QSignalBlocker block(list);
    list->DeleteAllItems();
    for (const Row& r : rows)
        list->InsertItem(list->GetItemCount(), r.text, r.image);
    // With 3 rows, 5 becomes 2 and -1 becomes 0. An empty list is kept out because std::clamp
    // needs a lower bound no greater than the upper one.
    if (!rows.empty())
        list->SetSelectedRow(std::clamp(select, 0, static_cast<int>(rows.size()) - 1));
    UpdateButtons();
}

void CWizardLists::FocusList(CZemSkinListCtrl* list)
{
    if (!list)
        return;
    list->setFocus();
    // setFocus brings no FocusIn when the list already has the focus or its window is not active,
    // so Focused is called directly. When the event does come, FocusedRowChanged is emitted twice,
    // and its receivers must bear that.
    Focused(list);
}

void CWizardLists::Focused(CZemSkinListCtrl* list)
{
    m_focused = list;
    if (list->GetSelectedRow() < 0 && list->GetItemCount() > 0) {
        // Selecting the row could send currentItemChanged and enter Focused again; the row is
        // reported once, below.
        const QSignalBlocker block(list);
        list->SetSelectedRow(0);
    }
    // Emitted before UpdateButtons, so the button rules see whatever the receivers have changed.
    // An empty list reports row -1.
    emit FocusedRowChanged(list == m_lists[1], list->GetSelectedRow());
    UpdateButtons();
}

bool CWizardLists::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn)
        for (CZemSkinListCtrl* list : m_lists)
            if (list && watched == list)
                Focused(list);
    // The event is watched, not consumed, so the list still handles its own focus.
    return QWidget::eventFilter(watched, event);
}

void CWizardLists::SetButtonRules(std::function<bool()> canSelect, std::function<bool()> canDeselect)
{
    // The rules are asked at each UpdateButtons, not stored as answers; a page whose conditions
    // change by other means must call it again.
    m_canSelect = canSelect ? std::move(canSelect) : [] { return true; };
    m_canDeselect = canDeselect ? std::move(canDeselect) : [] { return true; };
    UpdateButtons();
}

void CWizardLists::UpdateButtons()
{
    if (!m_select)
        return;
    // At most one of the two buttons can be on, that of the focused list. The selection is tested
    // before the page's rule, so a rule runs only when its list has a selected row.
    auto ready = [this](CZemSkinListCtrl* list) { return m_focused == list && list->GetSelectedRow() >= 0; };
    m_select->setEnabled(ready(m_lists[0]) && m_canSelect());
    m_deselect->setEnabled(ready(m_lists[1]) && m_canDeselect());
}

void CWizardLists::ShowInfo(const QString& text, const PdLayoutInfo* disk)
{
    m_info->setPlainText(text);
    if (!m_bar)
        return;
    // A null disk, as for an array, or one that ShowDisk refuses clears the bar, so it does not
    // keep the previous disk's picture.
    if (disk && m_bar->ShowDisk(*disk))
        m_bar->show();
    else
        m_bar->Clear();
}

std::vector<CWizardLists::Row> DiskRows(const std::vector<PdLayoutInfo>& disks, int image)
{
    std::vector<CWizardLists::Row> rows;
    // One row for each disk in the same order, so a row number serves as an index into disks.
    for (const PdLayoutInfo& d : disks)
        rows.push_back({QStr(WizardDiskText(d)), image});
    return rows;
}

std::vector<CWizardLists::Row> ArrayRows(const std::vector<ArrayCandidate>& arrays)
{
    std::vector<CWizardLists::Row> rows;
    // The order is kept here too, but each array chooses its own image, while DiskRows gives all
    // rows the same one.
    for (const ArrayCandidate& a : arrays)
        rows.push_back({QStr(WizardArrayText(a.arr)), WizardArrayImage(a.arr)});
    return rows;
}

QString DiskReport(const PdLayoutInfo& disk)
{
    std::string out;
    FormatDiskReport(&disk, out);
    return QStr(out).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

QString ArrayReport(const NelArrayInfo& arr)
{
    std::string out;
    FormatArrayReport(&arr, out);
    return QStr(out).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

} // namespace zukagui
