/*
 * Runs the create-array wizard as thin pages over one CreateWizard, which keeps the disk lists,
 * the chosen controller and type, the texts and the result. The first page passes each choice to
 * that logic and redraws itself from the answer, so its widgets hold no disk data of their own.
 * The second page shows the size limits and hands back the typed size and name. On Next, a page
 * asks the logic and stays where it is when the logic refuses.
 */
#include "CWizardCreate.h"

#include <QEvent>

#include "CZemSkinListCtrl.h"
#include "ZemText.h"

namespace zukagui {

namespace {

QLabel* MakeLabel(QWidget* parent, const char* key, const QRect& place)
{
    auto* label = new QLabel(IniText(key), parent);
    label->setGeometry(place);
    return label;
}

} // namespace

CWizardCreate::CWizardCreate(ConfigHost* owner, const CtrlTreeContent& ctrl, std::uint32_t stateBits, QWidget* parent)
    : CZemWizardSheet("IDS_CREATE_ARRAY", WizardKind::Create, owner, parent), m_ctrl(ctrl), m_stateBits(stateBits)
{
}

void CWizardCreate::BuildPages()
{
    // Prepare has to run before the pages are made, because the first page's constructor already
    // reads the controller entries and chooses a controller.
    m_logic.Prepare(m_ctrl, m_stateBits);
    // Both steps hold a reference to the same m_logic, which is how the second finds the disks
    // chosen on the first.
    AddPage(new CCreateArray_Step1(this, m_logic));
    AddPage(new CCreateArray_Step2(this, m_logic));
    AddPage(new CFinalNotify(this));
}

// --- first page --------------------------------------------------------------------

CCreateArray_Step1::CCreateArray_Step1(CZemWizardSheet* sheet, CreateWizard& logic)
    : CZemWizardPage(sheet), m_logic(logic)
{
    MakeLabel(this, "IDS_CONTROLLER", QRect(10, 4, 120, 18));
    m_controller = new QComboBox(this);
    m_controller->setObjectName(QStringLiteral("1122"));
    m_controller->setGeometry(10, 22, 150, 24);
    MakeLabel(this, "IDS_RAIDTYPE", QRect(180, 4, 120, 18));
    m_type = new QComboBox(this);
    m_type->setObjectName(QStringLiteral("1123"));
    m_type->setGeometry(180, 22, 150, 24);
    m_keep = new QCheckBox(IniText("IDS_KEEP_1ST_DATA"), this);
    m_keep->setObjectName(QStringLiteral("1174"));
    m_keep->setGeometry(345, 22, 190, 24);
    m_lists = new CWizardLists(this, true, true, "IDS_AVAILABLE_DISKS", "IDS_SELECTED_DISKS");
    m_lists->setGeometry(0, 56, kWidth, kHeight - 56);
    m_lists->SetImages({263});
    m_lists->SetButtonRules([this] { return m_logic.CanSelect(); }, nullptr);

    connect(m_lists, &CWizardLists::SelectRequested, this, [this](int row) {
        // When the logic refuses the disk, nothing is redrawn and both selections stay. On success
        // the candidate selection stays at the same row number, and -1 selects the last chosen
        // disk.
        if (!m_logic.Select(static_cast<std::size_t>(row), this))
            return;
        ShowLists(row, -1, false);
    });
    connect(m_lists, &CWizardLists::DeselectRequested, this, [this](int row) {
        m_logic.Deselect(static_cast<std::size_t>(row));
        // The focus stays in the chosen list while it still has disks, so several can be taken out
        // in a row.
        ShowLists(0, 0, !m_logic.Lists().chosen.empty());
    });
    connect(m_lists, &CWizardLists::FocusedRowChanged, this, &CCreateArray_Step1::ShowDetails);
    // activated comes from the user's choice and not from setCurrentIndex, so setting the combos
    // in code does not run these handlers.
    connect(m_controller, &QComboBox::activated, this, [this] { ControllerChoice(false); });
    connect(m_type, &QComboBox::activated, this, [this](int row) { ChooseTypeRow(row); });
    m_controller->installEventFilter(this);

    // The controller number travels as item data, since a row number need not equal it.
    for (const CreateWizard::ControllerEntry& e : m_logic.ControllerEntries())
        m_controller->addItem(QStr(e.text), e.number);
    m_keep->setChecked(false);
    m_keep->setEnabled(false);
    // The controller combo's taking the focus fills the type combo and the
    // lists for the first time.
    m_controller->setFocus();
    // Called directly as well, because a page not yet shown may get its focus event later. That
    // later event then finds the same controller in m_filledFor and changes nothing.
    ControllerChoice(true);
}

bool CCreateArray_Step1::eventFilter(QObject* watched, QEvent* event)
{
    // The event is still passed on, so the combo takes the focus as usual.
    if (watched == m_controller && event->type() == QEvent::FocusIn)
        ControllerChoice(true);
    return CZemWizardPage::eventFilter(watched, event);
}

void CCreateArray_Step1::ControllerChoice(bool onFocus)
{
    const int row = m_controller->currentIndex();
    if (!m_logic.CheckControllerChoice(row >= 0, onFocus, this))
        return;
    const int number = m_controller->itemData(row).toInt();
    // Focus returns to the combo many times. Without this test each return would refill the types
    // and reset the lists, losing the disks chosen so far; picking the same controller again is
    // ignored likewise.
    if (number == m_filledFor)
        return;
    m_filledFor = number;
    m_logic.ChooseController(number);
    FillTypes();
}

void CCreateArray_Step1::FillTypes()
{
    const QSignalBlocker block(m_type);
    m_type->clear();
    for (const CreateWizard::TypeEntry& e : m_logic.TypeEntries())
        m_type->addItem(QStr(e.text), int(e.type));
    if (m_type->count() > 0) {
        // Filling the combo in code emits no activated signal, so the first type has to be given
        // to the logic here. With no types this is skipped, but the lists are still redrawn.
        m_type->setCurrentIndex(0);
        m_logic.ChooseType(static_cast<std::uint8_t>(m_type->itemData(0).toInt()));
    }
    ShowLists(0, 0, false);
}

void CCreateArray_Step1::ChooseTypeRow(int row)
{
    if (!m_logic.CheckTypeChoice(row >= 0, this))
        return;
    m_type->setCurrentIndex(row);
    m_logic.ChooseType(static_cast<std::uint8_t>(m_type->itemData(row).toInt()));
    ShowLists(0, 0, false);
    // This must follow ShowLists, which sets the box from the logic through UpdateKeepData. A new
    // type thus starts with the box clear and disabled until the lists are next redrawn.
    m_keep->setChecked(false);
    m_keep->setEnabled(false);
}

void CCreateArray_Step1::ShowLists(int candidateRow, int chosenRow, bool focusChosen)
{
    const TwoLists<PdLayoutInfo>& lists = m_logic.Lists();
    m_lists->SetRows(m_lists->Candidates(), DiskRows(lists.candidates), candidateRow);
    // A negative chosenRow means the last row: with three chosen disks it becomes 2, and with none
    // it stays -1, no row.
    m_lists->SetRows(m_lists->Chosen(), DiskRows(lists.chosen), chosenRow < 0 ? int(lists.chosen.size()) - 1 : chosenRow);
    // The condition is the whole "focusChosen or no candidates": an empty candidate list never
    // takes the focus.
    m_lists->FocusList(focusChosen || lists.candidates.empty() ? m_lists->Chosen() : m_lists->Candidates());
    // Whether first-disk data can be kept is asked again after each redraw, since the lists may
    // have changed.
    UpdateKeepData();
}

void CCreateArray_Step1::UpdateKeepData()
{
    const CreateWizard::KeepDataBox box = m_logic.KeepData();
    m_keep->setChecked(box.checked);
    m_keep->setEnabled(box.enabled);
}

void CCreateArray_Step1::ShowDetails(bool chosenList, int row)
{
    const std::vector<PdLayoutInfo>& disks = chosenList ? m_logic.Lists().chosen : m_logic.Lists().candidates;
    // An empty list or lost selection arrives as a row out of range and clears the details.
    if (row < 0 || row >= static_cast<int>(disks.size())) {
        m_lists->ShowInfo({}, nullptr);
        return;
    }
    const PdLayoutInfo& d = disks[static_cast<std::size_t>(row)];
    m_lists->ShowInfo(DiskReport(d), &d);
}

void CCreateArray_Step1::OnSetActive()
{
    m_logic.ClearOperationText();
    EnableWizardButtons(*Sheet(), false, true, true, true, false);
}

int CCreateArray_Step1::OnWizardNext()
{
    // The check box is read at this moment; its changes are not reported to the logic earlier.
    return m_logic.Step1Next(m_keep->isChecked(), this) ? kNextPage : kStay;
}

QString CCreateArray_Step1::OperationText() const { return QStr(m_logic.OperationText()); }

// --- second page --------------------------------------------------------------------

CCreateArray_Step2::CCreateArray_Step2(CZemWizardSheet* sheet, CreateWizard& logic)
    : CZemWizardPage(sheet), m_logic(logic)
{
    m_lists = new CWizardLists(this, false, true, "IDS_SELECTED_DISKS", nullptr);
    m_lists->SetImages({263});
    // This page has a single list, so the chosen disks are shown in the widget that Candidates()
    // returns. It gets its own object name here.
    m_lists->Candidates()->setObjectName(QStringLiteral("1113"));
    connect(m_lists, &CWizardLists::FocusedRowChanged, this, [this](bool, int row) {
        const std::vector<PdLayoutInfo>& disks = m_logic.Lists().chosen;
        if (row < 0 || row >= static_cast<int>(disks.size()))
            return m_lists->ShowInfo({}, nullptr);
        m_lists->ShowInfo(DiskReport(disks[std::size_t(row)]), &disks[std::size_t(row)]);
    });
    MakeLabel(this, "IDS_ARRAY_SIZE", QRect(350, 20, 180, 18));
    m_size = new QLineEdit(this);
    m_size->setObjectName(QStringLiteral("1127"));
    m_size->setGeometry(350, 40, 140, 24);
    MakeLabel(this, "IDS_MB", QRect(495, 40, 40, 24));
    m_max = new QLabel(this);
    m_max->setObjectName(QStringLiteral("1131"));
    m_max->setGeometry(350, 68, 180, 18);
    m_min = new QLabel(this);
    m_min->setObjectName(QStringLiteral("1132"));
    m_min->setGeometry(350, 88, 180, 18);
    MakeLabel(this, "IDS_ARRAY_NAME", QRect(350, 116, 180, 18));
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("1128"));
    m_name->setGeometry(350, 136, 180, 24);
    m_name->setMaxLength(23);
}

void CCreateArray_Step2::OnSetActive()
{
    EnableWizardButtons(*Sheet(), true, true, true, true, false);
    // Filled on every activation, not in the constructor, because the user can go back and choose
    // other disks. The size text is replaced as well, while a typed name stays.
    m_lists->SetRows(m_lists->Candidates(), DiskRows(m_logic.Lists().chosen), 0);
    m_lists->FocusList(m_lists->Candidates());
    const CreateWizard::SizePage texts = m_logic.SizePageTexts();
    m_min->setText(QStr(texts.minText));
    m_max->setText(QStr(texts.maxText));
    m_size->setText(QStr(texts.sizeText));
    m_size->setEnabled(texts.sizeEnabled);
}

int CCreateArray_Step2::OnWizardNext()
{
    // The size goes over as plain text, even when its edit is disabled; reading and checking it is
    // left to the logic.
    return m_logic.Step2Next(StdStr(m_size->text()), StdStr(m_name->text()), this) ? kNextPage : kStay;
}

QString CCreateArray_Step2::OperationText() const { return QStr(m_logic.OperationText()); }

} // namespace zukagui
