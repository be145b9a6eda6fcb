/*
 * Handles the window commands of the configuration page: those that open a wizard are run here,
 * and the others go on to m_outer when there is one. OpenWindow builds the sheet for a command
 * from copies of the page's trees and gives it to Run, which shows it modally or lets m_runner
 * drive it. A hot spare wizard that succeeds is followed by the replacement window for the new
 * pair. Refreshing, hot spare removal and the box owner also go to m_outer first, with a fallback
 * of their own.
 */
#include "CWizardHost.h"

#include "CConfigDlg.h"
#include "CWizardCreate.h"
#include "CWizardRemoveRepair.h"
#include "CWizardSpare.h"

namespace zukagui {

// Keep this list in step with the switch in OpenWindow: a command named here but missing there
// would open nothing and would not reach m_outer either.
bool CWizardHost::OpensWizard(int command)
{
    switch (command) {
    case IDC_BTN_CREATE:
    case IDC_BTN_SPARE:
    case IDC_BTN_REMOVE:
    case IDC_BTN_HOTSPARE:
    case ID_ADD_REMOVE_SPARE:
    case ID_REPAIR_BROKEN: return true;
    default: return false;
    }
}

bool CWizardHost::IsWindowReady(int command) const
{
    if (OpensWizard(command))
        return true;
    return m_outer && m_outer->IsWindowReady(command);
}

void CWizardHost::OpenWindow(int command, const ArrayTreeItem* arrayItem, const CtrlTreeItem* diskItem,
                             const CtrlTreeItem* partner)
{
    if (!OpensWizard(command)) {
        if (m_outer)
            m_outer->OpenWindow(command, arrayItem, diskItem, partner);
        return;
    }
    if (!m_page)
        return;
    // Copies: the wizard's refresh rebuilds the page's trees.
    const CtrlTreeContent ctrl = m_page->Model().Ctrl();
    const ArrayTreeContent arrays = m_page->Model().Arrays();
    const std::uint32_t bits = m_page->StateBits();
    QWidget* parent = m_page->window();
    switch (command) {
    case IDC_BTN_CREATE: {
        CWizardCreate sheet(this, ctrl, bits, parent);
        Run(sheet);
        break;
    }
    case IDC_BTN_SPARE: {
        CWizardAddRemoveSpare sheet(this, arrays, ctrl, bits, parent);
        Run(sheet);
        break;
    }
    case ID_ADD_REMOVE_SPARE:
        // The wizard starts on one given array here, so it needs the array's member map; without
        // one nothing opens.
        if (arrayItem && arrayItem->memberMap) {
            CWizardAddRemoveSpare sheet(this, arrays, ctrl, bits, parent);
            Run(sheet, ArrayCandidate{arrayItem->ArrayRec, *arrayItem->memberMap, arrayItem->wArrayIndex});
        }
        break;
    case IDC_BTN_REMOVE: {
        CWizardRemoveArray sheet(this, arrays, bits, parent);
        Run(sheet);
        break;
    }
    case IDC_BTN_HOTSPARE: {
        CWizardHotSpare sheet(this, ctrl, parent);
        Run(sheet);
        const WizardResult& result = sheet.Logic().result;
        // The sheet has closed but still exists in this block, so its logic can be asked for the
        // source disk. A cancelled or failed run opens no replacement window.
        if (result.done && result.code == 0 && sheet.Logic().Source())
            OpenReplacementOf(sheet.Logic().Source()->dwPdIndex);
        break;
    }
    case ID_REPAIR_BROKEN:
        if (arrayItem && arrayItem->memberMap)
            OpenRepairWizard(arrayItem->wArrayIndex, arrayItem->ArrayRec, *arrayItem->memberMap);
        break;
    default: break;
    }
}

void CWizardHost::OpenReplacementOf(std::uint32_t sourceSlot)
{
    if (!m_outer || !m_page)
        return;
    // The new pair shows in the trees after a refresh.
    UpdateAll(false);
    // Tested again because the refresh may have taken the page away.
    if (!m_page)
        return;
    // Read after the refresh, as pointers into the earlier trees would no longer hold.
    const CtrlTreeContent& ctrl = m_page->Model().Ctrl();
    const CtrlTreeItem* source = FindDiskItem(ctrl, sourceSlot);
    // A negative partner index means no partner. It is ruled out before the cast below, which
    // would turn -1 into 4294967295.
    if (!source || !source->layout || source->layout->dwPartnerPdIndex < 0)
        return;
    const CtrlTreeItem* target = FindDiskItem(ctrl, static_cast<std::uint32_t>(source->layout->dwPartnerPdIndex));
    if (!target)
        return;
    // Copies: opening the window may refresh the trees again.
    const CtrlTreeItem sourceCopy = *source, targetCopy = *target;
    m_outer->OpenWindow(ID_REPLACEMENT, nullptr, &sourceCopy, &targetCopy);
}

int CWizardHost::OpenRepairWizard(std::uint16_t arraySlot, const NelArrayInfo& arr, const ArrayMemberMap& map)
{
    if (!m_page)
        return 0;
    CWizardRepairBroken sheet(this, ArrayCandidate{arr, map, arraySlot}, m_page->Model().Ctrl(), m_page->window());
    return Run(sheet);
}

int CWizardHost::Run(CZemWizardSheet& sheet, const std::optional<ArrayCandidate>& forArray)
{
    // The array is set before the sheet is built or shown. For other kinds of sheet forArray has
    // no effect.
    if (forArray)
        if (auto* spare = dynamic_cast<CWizardAddRemoveSpare*>(&sheet))
            spare->SetArray(*forArray);
    // DoModal does the whole run by itself. With a runner, building before and ending after are
    // done here, and the runner's return value is kept across EndModal.
    if (!m_runner)
        return sheet.DoModal();
    sheet.Build();
    const int rc = m_runner(sheet);
    sheet.EndModal();
    return rc;
}

void CWizardHost::UpdateAll(bool showWait)
{
    // The page's own Refresh takes no wait flag, so showWait counts only with an outer host.
    if (m_outer)
        m_outer->UpdateAll(showWait);
    else if (m_page)
        m_page->Refresh();
}

int CWizardHost::RemoveHotSpare(int sourceSlot, int sourceMagic, int targetSlot, int targetMagic)
{
    return m_outer ? m_outer->RemoveHotSpare(sourceSlot, sourceMagic, targetSlot, targetMagic)
                   : ConfigHost::RemoveHotSpare(sourceSlot, sourceMagic, targetSlot, targetMagic);
}

void* CWizardHost::BoxOwner() const
{
    return m_outer ? m_outer->BoxOwner() : static_cast<void*>(m_page.data());
}

} // namespace zukagui
