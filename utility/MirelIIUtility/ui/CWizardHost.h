// The side of the main window that opens the wizards for the RAID
// configuration page: its buttons and its array-tree commands (create,
// spare, remove, hot spare, repair) run the wizard modally with copies of
// the page's trees. Everything else (rights, refresh, the progress dialogs,
// dissolving a replacement pair) goes to the host around it, when there is
// one; without one the refresh re-reads the page itself.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "ConfigCommands.h"
#include "Wizards.h"

namespace zukagui {

class CConfigDlg;
class CZemWizardSheet;

class CWizardHost : public ConfigHost {
public:
    explicit CWizardHost(ConfigHost* outer = nullptr) : m_outer(outer) {}

    // The page whose trees the wizards start from.
    void SetPage(CConfigDlg* page) { m_page = page; }

    bool IsReadOnly() const override { return m_outer && m_outer->IsReadOnly(); }
    bool IsWindowReady(int command) const override;
    void OpenWindow(int command, const ArrayTreeItem* arrayItem, const CtrlTreeItem* diskItem,
                    const CtrlTreeItem* partner) override;
    void UpdateAll(bool showWait) override;
    int RemoveHotSpare(int sourceSlot, int sourceMagic, int targetSlot, int targetMagic) override;
    void* BoxOwner() const override;

    // The main window's start of the repair wizard for one broken array.
    int OpenRepairWizard(std::uint16_t arraySlot, const NelArrayInfo& arr, const ArrayMemberMap& map);

    // Runs each built wizard instead of its modal loop; returns its result.
    void SetRunnerForTesting(std::function<int(CZemWizardSheet&)> runner) { m_runner = std::move(runner); }

private:
    static bool OpensWizard(int command);
    // After a hot-spare set-up: the replacement's progress dialog for the
    // pair that disk now heads.
    void OpenReplacementOf(std::uint32_t sourceSlot);
    int Run(CZemWizardSheet& sheet, const std::optional<ArrayCandidate>& forArray = std::nullopt);

    ConfigHost* m_outer;
    QPointer<CConfigDlg> m_page;
    std::function<int(CZemWizardSheet&)> m_runner;
};

} // namespace zukagui
