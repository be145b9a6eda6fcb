// The spare wizard (remove the spare of a RAID 1, or add one) and the
// hot-spare wizard (a disk to replace and the disk that takes its place).
#pragma once

#include "ArrayTree.h"
#include "CTwoListPage.h"
#include "CZemWizardSheet.h"
#include "CtrlTree.h"
#include "Wizards.h"

namespace zukagui {

class CWizardAddRemoveSpare : public CZemWizardSheet {
    Q_OBJECT
public:
    CWizardAddRemoveSpare(ConfigHost* owner, const ArrayTreeContent& arrays, const CtrlTreeContent& ctrl,
                          std::uint32_t stateBits, QWidget* parent = nullptr);
    WizardResult& Result() override { return m_logic.result; }
    SpareWizard& Logic() { return m_logic; }
    // Runs the wizard for one RAID 1 without spare: only the disk page.
    virtual int DoModalForArray(const ArrayCandidate& array);
    // The same choice for a caller that runs its own loop (before Build).
    void SetArray(const ArrayCandidate& array) { m_forArray = array; }

protected:
    void BuildPages() override;

private:
    SpareWizard m_logic;
    ArrayTreeContent m_arrays;
    CtrlTreeContent m_ctrl;
    std::uint32_t m_stateBits;
    std::optional<ArrayCandidate> m_forArray;
};

class CAddRemoveSpare_Step1 : public CZemWizardPage {
    Q_OBJECT
public:
    CAddRemoveSpare_Step1(CZemWizardSheet* sheet, SpareWizard& logic);
    void OnSetActive() override;
    int OnWizardNext() override;
    CWizardLists* Lists() const { return m_lists; }

private:
    SpareWizard& m_logic;
    CWizardLists* m_lists;
};

class CAddSpare_Step2 : public CZemWizardPage {
    Q_OBJECT
public:
    CAddSpare_Step2(CZemWizardSheet* sheet, SpareWizard& logic);
    void OnSetActive() override;
    int OnWizardNext() override;
    CWizardLists* Lists() const { return m_lists; }

private:
    SpareWizard& m_logic;
    CWizardLists* m_lists;
    std::vector<PdLayoutInfo> m_disks;
};

class CWizardHotSpare : public CZemWizardSheet {
    Q_OBJECT
public:
    CWizardHotSpare(ConfigHost* owner, const CtrlTreeContent& ctrl, QWidget* parent = nullptr);
    WizardResult& Result() override { return m_logic.result; }
    HotSpareWizard& Logic() { return m_logic; }

protected:
    void BuildPages() override;

private:
    HotSpareWizard m_logic;
    CtrlTreeContent m_ctrl;
};

// At most one disk in the chosen list of either page.
class CHotSpare_Step1 : public CTwoListPage<PdLayoutInfo> {
public:
    CHotSpare_Step1(CZemWizardSheet* sheet, HotSpareWizard& logic);
    void OnSetActive() override;
    int OnWizardNext() override;

protected:
    bool CanSelect(std::size_t chosenCount) const override { return chosenCount == 0; }

private:
    HotSpareWizard& m_logic;
};

class CHotSpare_Step2 : public CTwoListPage<PdLayoutInfo> {
public:
    CHotSpare_Step2(CZemWizardSheet* sheet, HotSpareWizard& logic);
    void OnSetActive() override;
    int OnWizardNext() override;

protected:
    bool CanSelect(std::size_t chosenCount) const override { return chosenCount == 0; }

private:
    HotSpareWizard& m_logic;
};

} // namespace zukagui
