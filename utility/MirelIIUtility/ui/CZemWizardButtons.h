// The five buttons of a wizard sheet (Back, Next, Finish, Cancel, Help),
// kept by their ids, and the helpers that every wizard sheet calls on them:
// the round shape, the buttons' place, their texts and which are enabled.
// A sheet class holds one of these (or derives from it) and hands over the
// buttons it has; any of them may be missing.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <array>

namespace zukagui {

class CZemWizardButtons {
public:
    static constexpr int kIdCancel = 2;
    static constexpr int kIdHelp = 9;
    static constexpr int kIdBack = 12323;
    static constexpr int kIdNext = 12324;
    static constexpr int kIdFinish = 12325;
    static constexpr std::array<int, 5> kIds = {kIdCancel, kIdFinish, kIdHelp, kIdBack, kIdNext};

    explicit CZemWizardButtons(QWidget* sheet = nullptr) : m_sheet(sheet) {}
    virtual ~CZemWizardButtons() = default;

    QWidget* Sheet() const { return m_sheet; }
    // Puts the button under one of the five ids (null removes it); false for
    // any other id.
    bool SetButton(int id, QAbstractButton* button);
    // The button of that id; null when the sheet has none (or it is gone).
    QAbstractButton* Button(int id) const;

private:
    static int Slot(int id);

    QPointer<QWidget> m_sheet;
    std::array<QPointer<QAbstractButton>, kIds.size()> m_buttons;
};

// Takes the sheet's frame away and gives it a round-rectangle shape over its
// whole area, corners 9 x 9. Call it once the sheet has its size; a sheet
// that was showing stays shown.
void MakeRoundSheet(CZemWizardButtons& sheet);
// Moves each of the five buttons 10 pixels left and 5 pixels down, within
// its parent. Buttons placed by a layout would be put back by it: the sheet
// places them itself.
void MoveWizardButtons(CZemWizardButtons& sheet);
// Texts of Next, Back, Help and Cancel from IDS_NEXT, IDS_BACK, IDS_HELP and
// IDS_CANCEL, Finish from IDS_FINISH; a missing button is skipped.
void SetWizardButtonTexts(CZemWizardButtons& sheet);
// Enables or disables each button by its flag; a missing button is skipped.
void EnableWizardButtons(CZemWizardButtons& sheet, bool back, bool next, bool cancel, bool help, bool finish);

} // namespace zukagui
