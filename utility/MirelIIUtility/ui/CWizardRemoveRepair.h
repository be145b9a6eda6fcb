// The remove-array wizard (one or more arrays in one request) and the
// repair wizard for one broken RAID 1, RAID 5 or RAID 0+1 array, with its
// spare or with new disks.
#pragma once

#include <QLabel>

#include "ArrayTree.h"
#include "CTwoListPage.h"
#include "CZemWizardSheet.h"
#include "CtrlTree.h"
#include "Wizards.h"

namespace zukagui {

// Keeps its own copies of the array tree and the state bits, because BuildPages reads them only
// after the constructor has returned and the caller's tree need not last that long.
class CWizardRemoveArray : public CZemWizardSheet {
    Q_OBJECT
public:
    CWizardRemoveArray(ConfigHost* owner, const ArrayTreeContent& arrays, std::uint32_t stateBits,
                       QWidget* parent = nullptr);
    // Refers into m_logic, so the reference is valid only as long as the sheet exists.
    WizardResult& Result() override { return m_logic.result; }

protected:
    void BuildPages() override;

private:
    // The page holds a reference to this object, so it is a member of the sheet and is not
    // replaced once the pages exist.
    RemoveWizard m_logic;
    ArrayTreeContent m_arrays;
    std::uint32_t m_stateBits;
};

class CRemoveArray : public CTwoListPage<ArrayCandidate> {
public:
    CRemoveArray(CZemWizardSheet* sheet, RemoveWizard& logic);
    void OnSetActive() override;
    int OnWizardNext() override;

protected:
    // The limit comes from the logic class, so the page and the wizard cannot disagree about it.
    bool CanSelect(std::size_t chosenCount) const override { return RemoveWizard::CanSelect(chosenCount); }

private:
    RemoveWizard& m_logic;
};

class CWizardRepairBroken : public CZemWizardSheet {
    Q_OBJECT
public:
    CWizardRepairBroken(ConfigHost* owner, const ArrayCandidate& array, const CtrlTreeContent& ctrl,
                        QWidget* parent = nullptr);
    WizardResult& Result() override { return m_logic.result; }
    RepairWizard& Logic() { return m_logic; }

protected:
    void BuildPages() override;

private:
    RepairWizard m_logic;
    // Copies again, read by BuildPages when the logic is prepared.
    ArrayCandidate m_array;
    CtrlTreeContent m_ctrl;
};

// Shows text only; the decision between spare and new disks is made by the logic on Next.
class CRepairBroken_Step1 : public CZemWizardPage {
    Q_OBJECT
public:
    CRepairBroken_Step1(CZemWizardSheet* sheet, RepairWizard& logic);
    void OnSetActive() override;
    int OnWizardNext() override;
    QLabel* Tips() const { return m_tips; }

private:
    RepairWizard& m_logic;
    QLabel* m_tips;
};

class CRepairBroken_Step2 : public CTwoListPage<PdLayoutInfo> {
public:
    CRepairBroken_Step2(CZemWizardSheet* sheet, RepairWizard& logic);
    void OnSetActive() override;
    int OnWizardNext() override;

protected:
    bool CanSelect(std::size_t chosenCount) const override { return m_logic.CanSelect(chosenCount); }

private:
    RepairWizard& m_logic;
};

} // namespace zukagui
