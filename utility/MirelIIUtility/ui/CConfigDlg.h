// The RAID configuration page: the array tree and the controller tree (one
// visible at a time), the information pane, the server list, the disk space
// bar and the four buttons that start the create, spare, remove and
// hot-spare wizards. It receives the commands of both trees' context menus.
// The main window embeds it as one of its pages and calls Refresh from its
// refresh (holding the application lock); everything runs on the
// user-interface thread.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QRect>
#include <QWidget>

#include <map>
#include <memory>

#include "ConfigCommands.h"
#include "ConfigModel.h"

namespace zukagui {

class CCtrlTreeDlg;
class CDevTreeDlg;
class CInfoListDlg;
class CZemColorPD;
class CZemSkinButton;
class CZemSkinListCtrl;

class CConfigDlg : public QWidget {
    Q_OBJECT
public:
    // Control numbers of the page.
    enum : int {
        IDC_TITLE_SERVER = 1021,
        IDC_TITLE_TREE = 1020,
        IDC_TITLE_INFO = 1023,
        IDC_BTN_ARRAY_TREE = 1022,
        IDC_BTN_CTRL_TREE = 1024,
        IDC_BTN_SERVER_LIST = 1027,
    };
    static constexpr int kPageWidth = 760, kPageHeight = 430;

    // host: the main window's side (rights, refresh, windows); nullptr: a
    // page that opens no window and refreshes nothing beyond itself.
    explicit CConfigDlg(QWidget* parent = nullptr, ConfigHost* host = nullptr);
    ~CConfigDlg() override;

    // Re-reads the summary and refreshes everything (the main window's
    // refresh calls the overload with the summary it read itself).
    bool Refresh();
    void Refresh(const ViewSummary& summary);
    // Empties both trees, the pane and the bar, and disables the buttons
    // (logged off).
    void ClearAll();

    // Shows the buttons the trees' rules allow (the main window's button
    // pass), after the session's rights and the windows that can open.
    void SetActionButtons(const ButtonStates& rules);

    std::uint32_t StateBits() const { return m_model.StateBits(); }
    const ConfigModel& Model() const { return m_model; }
    MenuContext MenuContextForTrees() const;

    // The page's buttons and tree commands, as the clicks and menus send them.
    void OnButton(int id);
    void OnTreeCommand(int command);

    CZemSkinButton* Button(int id) const;
    CCtrlTreeDlg* CtrlTreePane() const { return m_ctrlDlg; }
    CDevTreeDlg* ArrayTreePane() const { return m_devDlg; }
    CInfoListDlg* InfoPane() const { return m_info; }
    CZemColorPD* DiskBar() const { return m_bar; }
    // The server list pane; the login side fills its list.
    QWidget* ServerListPane() const { return m_serverPane; }
    CZemSkinListCtrl* ServerList() const { return m_serverList; }
    bool IsArrayTreeShown() const;
    bool IsServerListShown() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void MakeButtons();
    void ComputeRects();
    void ApplyButtonStates();
    void ShowTree(bool arrayTree);
    void ToggleServerList();
    void ShowSelectionOfVisibleTree();
    void PlaceTrees(const QRect& area);

    ConfigHost m_defaultHost;
    ConfigHost* m_host;
    ConfigModel m_model;

    std::map<int, CZemSkinButton*> m_buttons;
    QLabel* m_titleServer = nullptr;
    QLabel* m_titleTree = nullptr;
    QLabel* m_titleInfo = nullptr;
    CZemColorPD* m_bar = nullptr;
    CInfoListDlg* m_info = nullptr;
    QWidget* m_serverPane = nullptr;
    CZemSkinListCtrl* m_serverList = nullptr;
    CDevTreeDlg* m_devDlg = nullptr;
    CCtrlTreeDlg* m_ctrlDlg = nullptr;
    QPixmap m_subTitle;

    QRect m_treeAreaNarrow, m_treeAreaWide, m_serverRect, m_infoRect, m_serverBtnShown, m_serverBtnHidden,
        m_barRect, m_titleBand;
};

} // namespace zukagui
