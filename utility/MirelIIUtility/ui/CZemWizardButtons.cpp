/*
 * Keeps the wizard buttons in an array whose places follow kIds, and applies the shape, place,
 * texts and enabled states to whichever buttons exist. Slot turns an id into its place in the
 * array, and SetButton and Button both go through it. The free functions reach the buttons through
 * Button, so a missing one is passed over.
 */
#include "CZemWizardButtons.h"

#include <QPoint>

#include "ZemDraw.h"
#include "ZemText.h"

namespace zukagui {

int CZemWizardButtons::Slot(int id)
{
    for (std::size_t i = 0; i < kIds.size(); ++i)
        if (kIds[i] == id)
            return int(i);
    return -1;
}

bool CZemWizardButtons::SetButton(int id, QAbstractButton* button)
{
    const int slot = Slot(id);
    if (slot < 0)
        return false;
    // The slot is a QPointer: it does not own the button and reads as null once the button is
    // deleted. A button replaced here is left alive.
    m_buttons[std::size_t(slot)] = button;
    return true;
}

QAbstractButton* CZemWizardButtons::Button(int id) const
{
    const int slot = Slot(id);
    return slot < 0 ? nullptr : m_buttons[std::size_t(slot)].data();
}

void MakeRoundSheet(CZemWizardButtons& sheet)
{
    QWidget* w = sheet.Sheet();
    if (!w)
        return;
    // Changing the window flags of a showing window hides it.
    const bool shown = w->isVisible();
    MakeRoundWindow(w, 9, 9);
    if (shown && !w->isVisible())
        w->show();
}

void MoveWizardButtons(CZemWizardButtons& sheet)
{
    // The shift is relative to where a button stands, so a second call moves it again: (90, 428)
    // becomes (80, 433), then (70, 438).
    for (int id : CZemWizardButtons::kIds)
        if (QAbstractButton* b = sheet.Button(id))
            b->move(b->pos() + QPoint(-10, 5));
}

void SetWizardButtonTexts(CZemWizardButtons& sheet)
{
    const struct {
        int id;
        const char* key;
    } texts[] = {{CZemWizardButtons::kIdNext, "IDS_NEXT"},
                 {CZemWizardButtons::kIdBack, "IDS_BACK"},
                 {CZemWizardButtons::kIdHelp, "IDS_HELP"},
                 {CZemWizardButtons::kIdCancel, "IDS_CANCEL"},
                 {CZemWizardButtons::kIdFinish, "IDS_FINISH"}};
    for (const auto& t : texts)
        if (QAbstractButton* b = sheet.Button(t.id))
            b->setText(IniText(t.key));
}

void EnableWizardButtons(CZemWizardButtons& sheet, bool back, bool next, bool cancel, bool help, bool finish)
{
    const struct {
        int id;
        bool on;
    } flags[] = {{CZemWizardButtons::kIdBack, back},
                 {CZemWizardButtons::kIdNext, next},
                 {CZemWizardButtons::kIdCancel, cancel},
                 {CZemWizardButtons::kIdHelp, help},
                 {CZemWizardButtons::kIdFinish, finish}};
    for (const auto& f : flags)
        if (QAbstractButton* b = sheet.Button(f.id))
            b->setEnabled(f.on);
}

} // namespace zukagui
