// The create-array wizard: the first page chooses the controller, the RAID
// type and the member disks and asks the size limits; the second takes the
// size and the name and creates the array; the result page reports it.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "CZemWizardSheet.h"
#include "CtrlTree.h"
#include "Wizards.h"

namespace zukagui {

class CWizardCreate : public CZemWizardSheet {
    Q_OBJECT
public:
    CWizardCreate(ConfigHost* owner, const CtrlTreeContent& ctrl, std::uint32_t stateBits, QWidget* parent = nullptr);
    WizardResult& Result() override { return m_logic.result; }
    CreateWizard& Logic() { return m_logic; }

protected:
    void BuildPages() override;

private:
    CreateWizard m_logic;
    CtrlTreeContent m_ctrl;
    std::uint32_t m_stateBits;
};

class CCreateArray_Step1 : public CZemWizardPage {
    Q_OBJECT
public:
    CCreateArray_Step1(CZemWizardSheet* sheet, CreateWizard& logic);
    void OnSetActive() override;
    int OnWizardNext() override;
    QString OperationText() const override;

    QComboBox* ControllerCombo() const { return m_controller; }
    QComboBox* TypeCombo() const { return m_type; }
    QCheckBox* KeepData() const { return m_keep; }
    CWizardLists* Lists() const { return m_lists; }
    // The type combo's choice, as closing its list makes it.
    void ChooseTypeRow(int row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ControllerChoice(bool onFocus);
    void FillTypes();
    void ShowLists(int candidateRow, int chosenRow, bool focusChosen);
    void UpdateKeepData();
    void ShowDetails(bool chosenList, int row);

    CreateWizard& m_logic;
    QComboBox* m_controller;
    QComboBox* m_type;
    QCheckBox* m_keep;
    CWizardLists* m_lists;
    int m_filledFor = -1;
};

class CCreateArray_Step2 : public CZemWizardPage {
    Q_OBJECT
public:
    CCreateArray_Step2(CZemWizardSheet* sheet, CreateWizard& logic);
    void OnSetActive() override;
    int OnWizardNext() override;
    QString OperationText() const override;

    QLineEdit* SizeEdit() const { return m_size; }
    QLineEdit* NameEdit() const { return m_name; }
    QLabel* MinText() const { return m_min; }
    QLabel* MaxText() const { return m_max; }

private:
    CreateWizard& m_logic;
    CWizardLists* m_lists;
    QLineEdit* m_size;
    QLineEdit* m_name;
    QLabel* m_min;
    QLabel* m_max;
};

} // namespace zukagui
