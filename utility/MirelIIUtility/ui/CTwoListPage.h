// A wizard page with a candidate list and a chosen list of disks or arrays:
// the select button moves the candidate's selected item to the end of the
// chosen list and the deselect button back to the end of the candidates.
// The list that lost the item selects its first one, or the other list
// takes the focus once it is empty. The page keeps its own copies.
#pragma once

#include <functional>
#include <vector>

#include "CZemWizardSheet.h"

namespace zukagui {

inline std::vector<CWizardLists::Row> RowsOf(const std::vector<PdLayoutInfo>& disks, int image)
{
    return DiskRows(disks, image);
}
inline std::vector<CWizardLists::Row> RowsOf(const std::vector<ArrayCandidate>& arrays, int)
{
    return ArrayRows(arrays);
}
inline void ShowDetails(CWizardLists& lists, const PdLayoutInfo& disk) { lists.ShowInfo(DiskReport(disk), &disk); }
inline void ShowDetails(CWizardLists& lists, const ArrayCandidate& array)
{
    lists.ShowInfo(ArrayReport(array.arr), nullptr);
}

template <typename T>
class CTwoListPage : public CZemWizardPage {
public:
    // image: the rows' image number among `images` (disk pages), ignored
    // for arrays, whose rows carry their own.
    CTwoListPage(CZemWizardSheet* sheet, bool diskBar, const char* candidateLabel, const char* chosenLabel,
                 const std::vector<int>& images)
        : CZemWizardPage(sheet), m_lists(new CWizardLists(this, true, diskBar, candidateLabel, chosenLabel))
    {
        m_lists->SetImages(images);
        m_lists->SetButtonRules([this] { return CanSelect(m_model.chosen.size()); }, nullptr);
        QObject::connect(m_lists, &CWizardLists::SelectRequested, this, [this](int row) {
            if (!CanSelect(m_model.chosen.size()) || !m_model.Select(static_cast<std::size_t>(row)))
                return;
            Show(row, static_cast<int>(m_model.chosen.size()) - 1, m_model.candidates.empty());
        });
        QObject::connect(m_lists, &CWizardLists::DeselectRequested, this, [this](int row) {
            if (!m_model.Deselect(static_cast<std::size_t>(row)))
                return;
            Show(static_cast<int>(m_model.candidates.size()) - 1, 0, !m_model.chosen.empty());
        });
        QObject::connect(m_lists, &CWizardLists::FocusedRowChanged, this, [this](bool chosenList, int row) {
            const std::vector<T>& items = chosenList ? m_model.chosen : m_model.candidates;
            if (row < 0 || row >= static_cast<int>(items.size()))
                m_lists->ShowInfo({}, nullptr);
            else
                ShowDetails(*m_lists, items[static_cast<std::size_t>(row)]);
        });
    }

    CWizardLists* Lists() const { return m_lists; }
    const TwoLists<T>& Model() const { return m_model; }

protected:
    // The page's own limit on the chosen list.
    virtual bool CanSelect(std::size_t chosenCount) const
    {
        (void)chosenCount;
        return true;
    }
    void Refill(std::vector<T> all)
    {
        m_model.Reset(std::move(all));
        Show(0, 0, false);
    }
    void Show(int candidateRow, int chosenRow, bool focusChosen)
    {
        m_lists->SetRows(m_lists->Candidates(), RowsOf(m_model.candidates, 0), candidateRow);
        m_lists->SetRows(m_lists->Chosen(), RowsOf(m_model.chosen, 0), chosenRow);
        m_lists->FocusList(focusChosen ? m_lists->Chosen() : m_lists->Candidates());
    }

    TwoLists<T> m_model;
    CWizardLists* m_lists;
};

} // namespace zukagui
