/*
 * Puts together the remove-array and the repair wizard and ties their pages to the wizard logic.
 * Each sheet prepares its logic object first and then builds pages that hold a reference to it, so
 * the pages of one sheet share their state through that object. The pages read their texts and
 * lists from the logic when they are constructed and hand the chosen entries back on Next. What
 * OnWizardNext returns decides whether the sheet stays, goes one page on or jumps to the closing
 * page.
 */
#include "CWizardRemoveRepair.h"

#include <QTextEdit>

#include "CZemSkinListCtrl.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {

// Three images per RAID type (normal, broken, warning) in the order the
// array texts number them.
const std::vector<int> kArrayImages = {234, 235, 236, 237, 238, 239, 243, 244, 245, 253, 254,
                                       255, 240, 241, 242, 231, 232, 233, 253, 254, 255};

} // namespace

CWizardRemoveArray::CWizardRemoveArray(ConfigHost* owner, const ArrayTreeContent& arrays, std::uint32_t stateBits,
                                       QWidget* parent)
    : CZemWizardSheet("IDS_REMOVE_ARRAY", WizardKind::Remove, owner, parent), m_arrays(arrays), m_stateBits(stateBits)
{
}

void CWizardRemoveArray::BuildPages()
{
    // Prepare has to come first, because the constructor of CRemoveArray already reads Arrays().
    m_logic.Prepare(m_arrays, m_stateBits);
    AddPage(new CRemoveArray(this, m_logic));
    AddPage(new CFinalNotify(this));
}

CRemoveArray::CRemoveArray(CZemWizardSheet* sheet, RemoveWizard& logic)
    : CTwoListPage(sheet, false, "IDS_AVAILABLE_ARRAYS", "IDS_SELECTED_ARRAYS", kArrayImages), m_logic(logic)
{
    m_lists->Info()->setObjectName(QStringLiteral("1135"));
    // Filled in the constructor body rather than by the base class, since m_logic is bound and
    // this class's CanSelect is in effect only here.
    Refill(m_logic.Arrays());
}

void CRemoveArray::OnSetActive() { EnableWizardButtons(*Sheet(), false, true, true, true, false); }

int CRemoveArray::OnWizardNext() { return m_logic.Next(m_model.chosen, this) ? kNextPage : kStay; }

// --- repair ---------------------------------------------------------------------------

CWizardRepairBroken::CWizardRepairBroken(ConfigHost* owner, const ArrayCandidate& array, const CtrlTreeContent& ctrl,
                                         QWidget* parent)
    : CZemWizardSheet("IDS_REPAIR_BROKEN", WizardKind::Repair, owner, parent), m_array(array), m_ctrl(ctrl)
{
}

void CWizardRepairBroken::BuildPages()
{
    m_logic.Prepare(m_array, m_ctrl);
    // Both step pages read the logic while being constructed (Tips() and Disks()), so neither may
    // be created before Prepare.
    AddPage(new CRepairBroken_Step1(this, m_logic));
    AddPage(new CRepairBroken_Step2(this, m_logic));
    // The closing page must stay last, because step 1 jumps to it as PageCount() - 1.
    AddPage(new CFinalNotify(this));
}

CRepairBroken_Step1::CRepairBroken_Step1(CZemWizardSheet* sheet, RepairWizard& logic)
    : CZemWizardPage(sheet), m_logic(logic)
{
    auto* heading = new QLabel(IniText("IDS_WELCOME_TO_REPAIR_WIZARD"), this);
    heading->setObjectName(QStringLiteral("1150"));
    heading->setGeometry(30, 30, 480, 32);
    heading->setFont(CellHeightFont(QStringLiteral("Arial"), 20, 700));
    m_tips = new QLabel(QStr(m_logic.Tips()), this);
    m_tips->setObjectName(QStringLiteral("1151"));
    m_tips->setGeometry(30, 80, 480, 260);
    m_tips->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_tips->setWordWrap(true);
    m_tips->setFont(CellHeightFont(QStringLiteral("Times New Roman"), 14, 400));
}

void CRepairBroken_Step1::OnSetActive() { EnableWizardButtons(*Sheet(), false, true, true, true, false); }

// With the three pages built above, the jump goes to 3 - 1 = 2, the closing page, while the
// ordinary way on leads to the disk page at 1.
int CRepairBroken_Step1::OnWizardNext()
{
    // With the spare, the repair runs here and the disk page is skipped.
    return m_logic.Step1Next() ? Sheet()->PageCount() - 1 : kNextPage;
}

CRepairBroken_Step2::CRepairBroken_Step2(CZemWizardSheet* sheet, RepairWizard& logic)
    : CTwoListPage(sheet, true, "IDS_AVAILABLE_DISKS", "IDS_SELECTED_DISKS", {263}), m_logic(logic)
{
    Refill(m_logic.Disks());
}

void CRepairBroken_Step2::OnSetActive() { EnableWizardButtons(*Sheet(), true, true, true, true, false); }

int CRepairBroken_Step2::OnWizardNext() { return m_logic.Step2Next(m_model.chosen, this) ? kNextPage : kStay; }

} // namespace zukagui
