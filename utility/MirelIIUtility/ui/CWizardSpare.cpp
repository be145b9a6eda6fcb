/*
 * Puts together the spare wizard and the hot-spare wizard. The sheets copy the trees they are
 * given, prepare their logic object in BuildPages and pass it by reference to the pages, which is
 * how a choice on the first page reaches the second. First pages fill their lists once, on
 * construction; the disk pages after them fill theirs on each activation, so they follow a choice
 * that was changed after going back. Row numbers serve as indices into the candidate vectors, so
 * rows and vectors must keep the same order.
 */
#include "CWizardSpare.h"

#include <QTextEdit>

#include "CZemSkinListCtrl.h"
#include "ZemText.h"

namespace zukagui {

namespace {

// The pages' operations need a host; a sheet opened without an owner gets
// one that refreshes nothing.
ConfigHost& HostOf(CZemWizardSheet* sheet)
{
    // Static, so the returned reference stays valid after the call; sheets without an owner share
    // this one instance.
    static ConfigHost none;
    return sheet->Owner() ? *sheet->Owner() : none;
}

} // namespace

CWizardAddRemoveSpare::CWizardAddRemoveSpare(ConfigHost* owner, const ArrayTreeContent& arrays,
                                             const CtrlTreeContent& ctrl, std::uint32_t stateBits, QWidget* parent)
    : CZemWizardSheet("IDS_ADD_REMOVE_SPARE", WizardKind::Spare, owner, parent), m_arrays(arrays), m_ctrl(ctrl),
      m_stateBits(stateBits)
{
}

int CWizardAddRemoveSpare::DoModalForArray(const ArrayCandidate& array)
{
    // The array has to be set before the pages are built, since BuildPages picks the page set by
    // it.
    SetArray(array);
    return DoModal();
}

void CWizardAddRemoveSpare::BuildPages()
{
    // With a preset array the sheet has two pages and the closing page is number 1; otherwise it
    // has three and the closing page is number 2. Pages therefore reach it through PageCount() and
    // not by a fixed number.
    if (m_forArray) {
        m_logic.PrepareForArray(*m_forArray, m_ctrl);
    } else {
        m_logic.Prepare(m_arrays, m_ctrl, m_stateBits);
        AddPage(new CAddRemoveSpare_Step1(this, m_logic));
    }
    AddPage(new CAddSpare_Step2(this, m_logic));
    AddPage(new CFinalNotify(this));
}

CAddRemoveSpare_Step1::CAddRemoveSpare_Step1(CZemWizardSheet* sheet, SpareWizard& logic)
    : CZemWizardPage(sheet), m_logic(logic), m_lists(new CWizardLists(this, false, false, "IDS_AVAILABLE_ARRAYS", nullptr))
{
    m_lists->SetImages({237});
    m_lists->Info()->setObjectName(QStringLiteral("1135"));
    std::vector<CWizardLists::Row> rows;
    // One row per array with none skipped, so row n is Arrays()[n]; the details below and
    // Step1Next both depend on that.
    for (const ArrayCandidate& a : m_logic.Arrays())
        rows.push_back({QStr(SpareArrayText(a.arr)), 0});
    m_lists->SetRows(m_lists->Candidates(), rows, 0);
    connect(m_lists, &CWizardLists::FocusedRowChanged, this, [this](bool, int row) {
        const auto& arrays = m_logic.Arrays();
        // The row may be out of range, for instance when nothing has the focus, so it is checked
        // before it is used as an index.
        if (row >= 0 && row < static_cast<int>(arrays.size()))
            ShowDetails(*m_lists, arrays[std::size_t(row)]);
    });
    m_lists->FocusList(m_lists->Candidates());
}

void CAddRemoveSpare_Step1::OnSetActive() { EnableWizardButtons(*Sheet(), false, true, true, true, false); }

int CAddRemoveSpare_Step1::OnWizardNext()
{
    switch (m_logic.Step1Next(m_lists->Candidates()->GetSelectedRow(), HostOf(Sheet()), this)) {
    // Once the spare is removed there is no disk to pick, so the disk page is jumped over.
    case SpareWizard::Step1::SpareRemoved: return Sheet()->PageCount() - 1;
    case SpareWizard::Step1::ToDiskPage: return kNextPage;
    default: return kStay;
    }
}

CAddSpare_Step2::CAddSpare_Step2(CZemWizardSheet* sheet, SpareWizard& logic)
    : CZemWizardPage(sheet), m_logic(logic), m_lists(new CWizardLists(this, false, true, "IDS_AVAILABLE_DISKS", nullptr))
{
    m_lists->SetImages({263});
    m_lists->Candidates()->setObjectName(QStringLiteral("1137"));
    m_lists->Info()->setObjectName(QStringLiteral("1138"));
    connect(m_lists, &CWizardLists::FocusedRowChanged, this, [this](bool, int row) {
        if (row >= 0 && row < static_cast<int>(m_disks.size()))
            ShowDetails(*m_lists, m_disks[std::size_t(row)]);
    });
}

void CAddSpare_Step2::OnSetActive()
{
    EnableWizardButtons(*Sheet(), true, true, true, true, false);
    // The copy is taken before the rows are made and kept until the next activation, so that the
    // list, the details and Step2Next all count rows in the same vector.
    m_disks = m_logic.DiskPageCandidates();
    m_lists->SetRows(m_lists->Candidates(), DiskRows(m_disks), 0);
    m_lists->FocusList(m_lists->Candidates());
}

int CAddSpare_Step2::OnWizardNext()
{
    // Passes the vector together with the row, because the row number means nothing without the
    // list it was shown from.
    return m_logic.Step2Next(m_disks, m_lists->Candidates()->GetSelectedRow(), this) ? kNextPage : kStay;
}

// --- hot spare ----------------------------------------------------------------------

CWizardHotSpare::CWizardHotSpare(ConfigHost* owner, const CtrlTreeContent& ctrl, QWidget* parent)
    : CZemWizardSheet("IDS_HOTSPARE", WizardKind::HotSpare, owner, parent), m_ctrl(ctrl)
{
}

void CWizardHotSpare::BuildPages()
{
    // Has to precede the pages, as the first one reads Sources() in its constructor.
    m_logic.Prepare(m_ctrl);
    AddPage(new CHotSpare_Step1(this, m_logic));
    AddPage(new CHotSpare_Step2(this, m_logic));
    AddPage(new CFinalNotify(this));
}

CHotSpare_Step1::CHotSpare_Step1(CZemWizardSheet* sheet, HotSpareWizard& logic)
    : CTwoListPage(sheet, true, "IDS_AVAIL_WARN_DISKS", "IDS_SELECT_WARN_DISKS", {264}), m_logic(logic)
{
    m_lists->Candidates()->setObjectName(QStringLiteral("1141"));
    m_lists->Chosen()->setObjectName(QStringLiteral("1142"));
    Refill(m_logic.Sources());
}

void CHotSpare_Step1::OnSetActive() { EnableWizardButtons(*Sheet(), false, true, true, true, false); }

int CHotSpare_Step1::OnWizardNext() { return m_logic.Step1Next(m_model.chosen, this) ? kNextPage : kStay; }

CHotSpare_Step2::CHotSpare_Step2(CZemWizardSheet* sheet, HotSpareWizard& logic)
    : CTwoListPage(sheet, true, "IDS_AVAIL_NORM_DISKS", "IDS_SELECT_NORM_DISKS", {263}), m_logic(logic)
{
    // The candidate list is left unfilled here, because the disks that qualify are asked for only
    // when the page becomes active.
    m_lists->Candidates()->setObjectName(QStringLiteral("1145"));
    m_lists->Chosen()->setObjectName(QStringLiteral("1146"));
}

void CHotSpare_Step2::OnSetActive()
{
    EnableWizardButtons(*Sheet(), true, true, true, true, false);
    // Asked anew on each activation, after step 1 has passed its chosen disk to the logic.
    Refill(m_logic.QualifiedReplacements());
}

int CHotSpare_Step2::OnWizardNext() { return m_logic.Step2Next(m_model.chosen, this) ? kNextPage : kStay; }

} // namespace zukagui
