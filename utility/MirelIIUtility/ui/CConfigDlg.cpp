/*
 * Lays out the configuration page and keeps its views in step with one model. A refresh reads a
 * summary, refills the model, fills both trees from it and then updates the info pane and the
 * action buttons, which depend on the trees' selection and the model. The two trees share one
 * area, one info list and one colour bar, and the page shows one tree at a time. Action buttons
 * and tree commands are passed on to command functions together with the host.
 */
#include "CConfigDlg.h"

#include <QKeyEvent>
#include <QPainter>

#include "CCtrlerTree.h"
#include "CDeviceTree.h"
#include "CInfoListDlg.h"
#include "CSkinScrollWnd.h"
#include "CZemColorPD.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "ZemDraw.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {

// Where the page's template puts its controls, in pixels of the page.
const QRect kCreateBtn(12, 6, 140, 28);
// The button width of 140 plus a gap of 6, so the four action buttons start at x = 12, 158, 304
// and 450.
constexpr int kActionBtnStep = 146;
const QRect kTreeTitle(44, 44, 200, 16);
const QRect kArrayTreeBtn(12, 64, 28, 28);
const QRect kCtrlTreeBtn(12, 212, 28, 28);
const QRect kServerBtn(560, 64, 18, 56);
const QRect kServerTitle(588, 44, 150, 16);
const QRect kInfoTitle(12, 248, 200, 16);
const QRect kBarPlace(12, 390, 380, 23); // control 1026

constexpr int kScrollSkinBitmap = 229;

struct ButtonLook {
    int id;
    const char* key;
    int bitmaps[6]; // normal, pressed, hover, disabled, focus, mask
    bool caption;   // the text is also the caption (else a tooltip only)
};

// The id of an entry serves as key in m_buttons, as object name and as the argument of OnButton,
// so it must be unique. Positions do not come from this table; MakeButtons sets them by id.
const ButtonLook kButtons[] = {
    {IDC_BTN_CREATE, "IDS_CREATE_ARRAY", {156, 153, 151, 154, 156, 155}, true},
    {IDC_BTN_SPARE, "IDS_ADD_REMOVE_SPARE", {156, 153, 151, 154, 156, 155}, true},
    {IDC_BTN_REMOVE, "IDS_REMOVE_ARRAY", {156, 153, 151, 154, 156, 155}, true},
    {IDC_BTN_HOTSPARE, "IDS_HOTSPARE", {156, 153, 151, 154, 156, 155}, true},
    {CConfigDlg::IDC_BTN_SERVER_LIST, "IDS_HIDE_SERVER_LIST", {187, 183, 184, 185, 187, 186}, false},
    {CConfigDlg::IDC_BTN_ARRAY_TREE, "IDS_ARRAY_TREE", {195, 192, 193, 194, 195, 196}, false},
    {CConfigDlg::IDC_BTN_CTRL_TREE, "IDS_CONTROLLER_TREE", {191, 188, 189, 190, 191, 196}, false},
};

// Qt reports the main Enter key as Key_Return and the keypad one as Key_Enter, so both are tested.
bool IsEnterOrEscape(const QKeyEvent* event)
{
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape;
}

} // namespace

// A null host falls back to m_defaultHost, so m_host can be dereferenced throughout. A host passed
// in is kept by pointer and must outlive its use by the page.
CConfigDlg::CConfigDlg(QWidget* parent, ConfigHost* host)
    : QWidget(parent), m_host(host ? host : &m_defaultHost), m_subTitle(LoadSkinBitmap("IDB_SUB_TITLE"))
{
    resize(kPageWidth, kPageHeight);
    // The rectangles come first because the panes below take their geometry from them. The buttons
    // must exist before ShowTree and ApplyButtonStates, which look them up without a check.
    ComputeRects();
    MakeButtons();
    m_titleTree = new QLabel(IniText("IDS_TREE"), this);
    m_titleTree->setGeometry(kTreeTitle);
    m_titleServer = new QLabel(IniText("IDS_SERVER"), this);
    m_titleServer->setGeometry(kServerTitle);
    m_titleInfo = new QLabel(IniText("IDS_INFORMATION"), this);
    m_titleInfo->setGeometry(kInfoTitle);

    // The panes, in the order the page makes them.
    m_bar = new CZemColorPD(this);
    m_bar->setGeometry(m_barRect);
    m_bar->hide();
    m_info = new CInfoListDlg(this);
    m_info->SetPlaceRect(m_infoRect);
    m_info->ResetColumns();
    m_serverPane = new QWidget(this);
    m_serverPane->setGeometry(m_serverRect);
    m_serverList = new CZemSkinListCtrl(m_serverPane);
    m_serverList->setObjectName(QStringLiteral("1090"));
    m_serverList->setGeometry(0, 0, m_serverRect.width(), m_serverRect.height());
    m_serverList->InsertColumn(0, IniText("IDS_HEADER"), m_serverRect.width() - 20);
    SkinWndScroll(m_serverList, LoadResBitmap(kScrollSkinBitmap));
    m_devDlg = new CDevTreeDlg(this);
    m_ctrlDlg = new CCtrlTreeDlg(this);
    // The casts give both trees one common type, which the braced list needs. Both write to the
    // same info list and bar.
    for (CZemRaidTree* tree : {static_cast<CZemRaidTree*>(m_devDlg->Tree()), static_cast<CZemRaidTree*>(m_ctrlDlg->Tree())}) {
        tree->SetPanes(m_info, m_bar);
        // The context is built when a tree asks for it, so it reflects the model and host of that
        // moment, not those at construction.
        tree->SetMenuContextSource([this] { return MenuContextForTrees(); });
        connect(tree, &CZemRaidTree::TreeCommand, this, &CConfigDlg::OnTreeCommand);
    }
    PlaceTrees(m_treeAreaNarrow);
    ShowTree(true);
    ApplyButtonStates();
}

CConfigDlg::~CConfigDlg() = default;

// A QRect made from two points includes both corners, and right() is left + width - 1, hence the
// +1 and -1 terms that make neighbours touch without overlapping. The narrow tree area, for
// example, runs from (40, 64) to (559, 239), which is 520 by 176 pixels.
void CConfigDlg::ComputeRects()
{
    const int r = kPageWidth - 18;
    m_treeAreaNarrow = QRect(QPoint(kArrayTreeBtn.right() + 1, kArrayTreeBtn.top()),
                             QPoint(kServerBtn.left() - 1, kCtrlTreeBtn.bottom()));
    m_serverRect = QRect(QPoint(kServerBtn.right() + 1 + 10, kArrayTreeBtn.top()), QPoint(r, kCtrlTreeBtn.bottom()));
    m_infoRect = QRect(QPoint(kInfoTitle.left(), kInfoTitle.bottom() + 1), QPoint(r, kBarPlace.top() - 1));
    m_serverBtnShown = kServerBtn;
    // With the server list hidden, the button moves near the right edge. It starts at r - 33 while
    // the wide tree area ends at r - 38, leaving four pixels between them.
    m_serverBtnHidden = QRect(QPoint(r - kServerBtn.width() - 15, kServerBtn.top()), QPoint(r - 10, kServerBtn.bottom()));
    m_treeAreaWide = QRect(QPoint(kArrayTreeBtn.right() + 1, kArrayTreeBtn.top()),
                           QPoint(r - kServerBtn.width() - 20, kCtrlTreeBtn.bottom()));
    m_barRect = QRect(kBarPlace.left(), kBarPlace.top() + 5, kBarPlace.width() - 5, kBarPlace.height());
    m_titleBand = QRect(QPoint(0, 0), QPoint(kPageWidth - 1, kCreateBtn.bottom()));
}

void CConfigDlg::MakeButtons()
{
    int actionIndex = 0;
    for (const ButtonLook& look : kButtons) {
        auto* b = new CZemSkinButton(this);
        b->setObjectName(QString::number(look.id));
        const int* bmp = look.bitmaps;
        b->SetBitmaps(bmp[0], bmp[1], bmp[2], bmp[3], bmp[4], bmp[5]);
        b->SetTooltipText(IniText(look.key));
        if (look.caption)
            b->setText(IniText(look.key));
        m_buttons[look.id] = b;
        connect(b, &QAbstractButton::clicked, this, [this, id = look.id] { OnButton(id); });
    }
    // The order of this list decides the order on the page: actionIndex moves each button one step
    // further right.
    for (int id : {IDC_BTN_CREATE, IDC_BTN_SPARE, IDC_BTN_REMOVE, IDC_BTN_HOTSPARE})
        m_buttons[id]->setGeometry(kCreateBtn.translated(kActionBtnStep * actionIndex++, 0));
    m_buttons[IDC_BTN_ARRAY_TREE]->setGeometry(kArrayTreeBtn);
    m_buttons[IDC_BTN_CTRL_TREE]->setGeometry(kCtrlTreeBtn);
    m_buttons[IDC_BTN_SERVER_LIST]->setGeometry(kServerBtn);
    for (int id : {IDC_BTN_ARRAY_TREE, IDC_BTN_CTRL_TREE, IDC_BTN_SERVER_LIST})
        m_buttons[id]->SetCheckMode(CZemSkinButton::kCheckMode);
}

// Uses find, not operator[], so an unknown id gives nullptr and adds no empty entry to the map.
CZemSkinButton* CConfigDlg::Button(int id) const
{
    auto it = m_buttons.find(id);
    return it == m_buttons.end() ? nullptr : it->second;
}

// isHidden() tells the tree's own state, so the answer holds even while the whole page is off
// screen, when isVisible() would be false.
bool CConfigDlg::IsArrayTreeShown() const { return !m_devDlg->isHidden(); }
bool CConfigDlg::IsServerListShown() const { return !m_serverPane->isHidden(); }

// The context points into m_model instead of copying it, so it must not outlive the page.
MenuContext CConfigDlg::MenuContextForTrees() const
{
    return {m_model.StateBits(), &m_model.Ctrl(), &m_model.Arrays(), m_host};
}

// The result tells only whether the reading succeeded; the page has been redrawn from the summary
// in either case.
bool CConfigDlg::Refresh()
{
    ViewSummary summary;
    const bool ok = ReadViewSummary(summary);
    // The trees are refilled from whatever the service gave.
    Refresh(summary);
    return ok;
}

// The model must be refilled first, since the trees and the button rules read from it. The
// selection is shown after the trees are filled, because filling can change the current item.
void CConfigDlg::Refresh(const ViewSummary& summary)
{
    m_model.Refill(summary);
    m_ctrlDlg->Tree()->FillTree(m_model.Ctrl());
    m_devDlg->Tree()->FillTree(m_model.Arrays());
    ShowSelectionOfVisibleTree();
    ApplyButtonStates();
}

// Sends the cleared model through the same fills as a refresh, but resets the info list and hides
// the bar directly without asking a tree for its selection.
void CConfigDlg::ClearAll()
{
    m_model.Clear();
    m_ctrlDlg->Tree()->FillTree(m_model.Ctrl());
    m_devDlg->Tree()->FillTree(m_model.Arrays());
    m_info->ResetColumns();
    m_bar->hide();
    ApplyButtonStates();
}

// The info list and bar serve both trees, so only the visible tree may fill them. Without a
// current item both are reset, so no details of an earlier selection remain.
void CConfigDlg::ShowSelectionOfVisibleTree()
{
    CZemRaidTree* tree = IsArrayTreeShown() ? static_cast<CZemRaidTree*>(m_devDlg->Tree())
                                            : static_cast<CZemRaidTree*>(m_ctrlDlg->Tree());
    if (tree->currentItem()) {
        tree->ShowItemInfo();
    } else {
        m_info->ResetColumns();
        m_bar->hide();
    }
}

void CConfigDlg::ApplyButtonStates() { SetActionButtons(m_model.ButtonRules()); }

// The rules pass through ShownButtonStates with the host first, so the host can affect what is
// enabled beyond what the model says.
void CConfigDlg::SetActionButtons(const ButtonStates& rules)
{
    const ButtonStates shown = ShownButtonStates(rules, *m_host);
    m_buttons[IDC_BTN_CREATE]->setEnabled(shown.create);
    m_buttons[IDC_BTN_SPARE]->setEnabled(shown.spare);
    m_buttons[IDC_BTN_REMOVE]->setEnabled(shown.remove);
    m_buttons[IDC_BTN_HOTSPARE]->setEnabled(shown.hotSpare);
}

// Checks and visibility all follow from the one flag, so the two buttons act as a pair and the
// trees swap places.
void CConfigDlg::ShowTree(bool arrayTree)
{
    m_buttons[IDC_BTN_ARRAY_TREE]->SetCheck(arrayTree);
    m_buttons[IDC_BTN_CTRL_TREE]->SetCheck(!arrayTree);
    m_devDlg->setVisible(arrayTree);
    m_ctrlDlg->setVisible(!arrayTree);
}

// The hidden tree is placed as well, so ShowTree can switch later without a new layout.
void CConfigDlg::PlaceTrees(const QRect& area)
{
    m_devDlg->SetPlaceRect(area);
    m_ctrlDlg->SetPlaceRect(area);
}

// The button's check state decides, and nothing is flipped here: checked means the list is hidden,
// the trees take the wide area and the tooltip offers to show the list again.
void CConfigDlg::ToggleServerList()
{
    CZemSkinButton* button = m_buttons[IDC_BTN_SERVER_LIST];
    const bool hide = button->GetCheck();
    PlaceTrees(hide ? m_treeAreaWide : m_treeAreaNarrow);
    m_serverPane->setVisible(!hide);
    m_titleServer->setVisible(!hide);
    button->setGeometry(hide ? m_serverBtnHidden : m_serverBtnShown);
    button->SetTooltipText(IniText(hide ? "IDS_SHOW_SERVER_LIST" : "IDS_HIDE_SERVER_LIST"));
}

void CConfigDlg::OnButton(int id)
{
    switch (id) {
    case IDC_BTN_ARRAY_TREE: ShowTree(true); break;
    case IDC_BTN_CTRL_TREE: ShowTree(false); break;
    case IDC_BTN_SERVER_LIST: ToggleServerList(); break;
    case IDC_BTN_CREATE:
    case IDC_BTN_SPARE:
    case IDC_BTN_REMOVE:
    case IDC_BTN_HOTSPARE: RunConfigButton(id, m_model.Ctrl(), *m_host); break;
    default: break;
    }
}

void CConfigDlg::OnTreeCommand(int command)
{
    // Copies of the selections: the command may refresh, which rebuilds the trees.
    const std::optional<ArrayTreeItem> array = m_devDlg->Tree()->GetSelectedItemData();
    const std::optional<CtrlTreeItem> disk = m_ctrlDlg->Tree()->GetSelectedItemData();
    const CtrlTreeContent ctrl = m_model.Ctrl();
    // An empty selection is passed on as nullptr. Both selections go along, whichever tree sent
    // the command, and the pointers refer to locals that last until the call returns.
    RunTreeCommand(command, array ? &*array : nullptr, disk ? &*disk : nullptr, ctrl, *m_host);
}

void CConfigDlg::paintEvent(QPaintEvent*)
{
    if (isMinimized())
        return;
    // The page paints the strip itself, so the action buttons, being child widgets, appear on top
    // of it.
    QPainter p(this);
    ShowBmpBltBitNarrow(p, m_subTitle, m_titleBand.left(), m_titleBand.top(), m_titleBand.width());
}

// Accepting Enter and Escape without acting on them keeps them from reaching the parent; a QDialog
// there would take Escape as a request to close. Other keys get the usual handling.
void CConfigDlg::keyPressEvent(QKeyEvent* event)
{
    if (IsEnterOrEscape(event)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace zukagui
