// The utility's main window: frameless, painted from the skin, shaped with
// rounded corners, dragged from anywhere; five tab pages, a row of bitmap
// buttons, a status line and a tray icon. It logs in when it starts, keeps
// itself current with its timers and is the owner of every other window.
// What it does lives in MainLogic; this class shows it.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "CRemoteAccessDlg.h"
#include "CShowStatus.h"
#include "CViewSysStatus.h"
#include "MainLogic.h"
#include "WindowDrag.h"
#include "ZemResources.h"

class QLabel;
class QMenu;

namespace zem::plat {
class ExitEndpoint;
}

namespace zukagui {

class CCheckDlg;
class CConfigDlg;
class ConfigHost;
class CEventDlg;
class CPerformanceDlg;
class CRemoteDlg;
class CViewSysStatus;
class CRemoteAccessDlg;
class CServerListDlg;
class CWizardHost;
class CShowStatus;
class CZemSkinButton;
class TrayIcon;

class CMirelIIUtilityDlg : public QWidget, public MainView {
    Q_OBJECT
public:
    // Large enough that the page rectangle (the layout's margins around it)
    // holds the tab pages' 760 x 430 pixels; the skin bitmaps stretch.
    static constexpr int kWidth = 780, kHeight = 587;
    static constexpr int kPageCount = 5;
    static constexpr int kEventTab = 3;
    // The window's background colour (red 222, green 238, blue 254).
    static constexpr COLORREF kBackColor = 0xFEEEDE;

    // The tray is the desktop's unless one is given (tests give a recorder).
    explicit CMirelIIUtilityDlg(TrayIcon* tray = nullptr);
    ~CMirelIIUtilityDlg() override;

    // Builds the window, logs in and shows it. False when the login was
    // cancelled: the exit path has then run.
    bool OnInitDialog();

    MainLogic& Logic() { return m_logic; }
    QWidget* Page(int index) const { return m_pages[static_cast<std::size_t>(index)]; }
    CConfigDlg* ConfigPage() const { return m_configPage; }
    CCheckDlg* CheckPage() const { return m_checkPage; }
    CPerformanceDlg* PerformancePage() const { return m_perfPage; }
    CEventDlg* EventPage() const { return m_eventPage; }
    CRemoteDlg* RemotePage() const { return m_remotePage; }
    // The HDD layout view while it is open (null otherwise).
    CViewSysStatus* SysStatusView() const { return m_sysStatus; }
    CWizardHost* WizardHost() const { return m_wizardHost.get(); }
    int CurrentTab() const { return m_currentTab; }
    CZemSkinButton* TabButton(int index) const { return m_tabs[static_cast<std::size_t>(index)]; }
    CZemSkinButton* RefreshButton() const { return m_refresh; }
    CZemSkinButton* CloseButton() const { return m_close; }
    QLabel* StatusLine() const { return m_status; }
    CServerListDlg* ServerList() const { return m_serverList; }
    TrayIcon* Tray() const { return m_tray; }
    // The login dialog while it runs (null otherwise).
    CRemoteAccessDlg* LoginDialog() const { return m_loginDlg; }
    // The first login dialog is filled with these (those not empty) and,
    // with `submit`, submitted by itself (a start with a password file);
    // later ones are the user's.
    struct FirstLogin {
        QString address, user, password;
        bool submit = false;
    };
    void SetFirstLogin(FirstLogin login) { m_firstLogin = std::move(login); }
    // The tray's menu as a right click builds it (the caller owns it).
    QMenu* BuildTrayMenu();
    bool ExitEndpointRunning() const { return m_exitEndpoint != nullptr; }

    // The RAID configuration page: the window calls refill with the summary
    // it read in every refresh and asks it for its trees. Hooks set before
    // OnInitDialog replace the page's (tests drive the window on trees of
    // their own).
    struct ConfigPageHooks {
        std::function<void(const ModelSummary&)> refill;
        std::function<ConfigTrees()> trees;
        std::function<void()> clear;
        std::function<void(const ButtonStates&)> setButtons;
    };
    void SetConfigPageHooks(ConfigPageHooks hooks) { m_configHooks = std::move(hooks); }

    void SetTrayCheckTimer(int seconds);
    void SetHdCheckTimer(int seconds);
    void SetUpdateTimer(int seconds);
    void SetMinimizeTimer(int tensOfMs);

public slots:
    // The one exit path (the exit command, the tray's exit item, closing).
    void OnAppExit();
    void OnTabButton(int index);
    void OnOpenWindow();
    void OnBtnRefresh();
    void OnBtnViewPds();

signals:
    // The exit path is through: the program's event loop ends.
    void MainLoopEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    // --- MainView ---
    void* Owner() override { return static_cast<QWidget*>(this); }
    void PostToUi(std::function<void()> fn) override;
    void DisableActionButtons() override;
    void ShowPleaseWait(const std::string& text) override;
    void HidePleaseWait() override;
    void ClearViews() override;
    void ResetPanes() override;
    void LoadPanes() override;
    void UpdateCheckDiskList() override;
    void EnablePageButtons(bool enable) override;
    int RunRebootDialog(int* result) override;
    void RefillTrees() override;
    ConfigTrees Trees() override;
    void SetActionButtons(const ButtonStates& rules) override;
    void RefillServerList(const std::vector<ServerNode>& found) override;
    int RunLoginDialog(const std::string& address, std::vector<ServerNode>* found) override;
    void CloseOtherWindows() override;
    void EndMainLoop() override;
    void SetStatusText(const std::string& text) override;
    void SetTray(const std::string& tip, int icon) override;
    void* CreateTaskWindow(const TaskWindowNode& node, const ArrayTreeItem* array, const CtrlTreeItem* source,
                           const CtrlTreeItem* target) override;
    void ShowTaskWindow(void* window) override;

private:
    void BuildControls();
    void BuildConfigPage();
    void LoadSkin();
    void StartTimers();
    void OnTrayMenu();

    MainLogic m_logic{*this};
    TrayIcon* m_tray;
    std::array<QWidget*, kPageCount> m_pages{};
    std::array<CZemSkinButton*, kPageCount> m_tabs{};
    CZemSkinButton* m_viewPds = nullptr;
    CZemSkinButton* m_refresh = nullptr;
    CZemSkinButton* m_help = nullptr;
    CZemSkinButton* m_about = nullptr;
    CZemSkinButton* m_minimize = nullptr;
    CZemSkinButton* m_close = nullptr;
    QLabel* m_status = nullptr;
    CServerListDlg* m_serverList = nullptr;
    QPointer<CShowStatus> m_wait;
    QPointer<CRemoteAccessDlg> m_loginDlg;
    std::optional<FirstLogin> m_firstLogin;
    int m_currentTab = 0;
    std::array<QPixmap, 12> m_skin;
    std::array<QIcon, 3> m_trayIcons;
    QRect m_pageRect;
    std::array<QRect, 5> m_paintRects;
    QTimer m_trayTimer, m_minimizeTimer, m_hdTimer, m_updateTimer;
    WindowDrag m_drag;
    ConfigPageHooks m_configHooks;
    // The RAID configuration page and the hosts it opens its windows
    // through: the wizards' around the window's own.
    std::unique_ptr<ConfigHost> m_pageHost;
    std::unique_ptr<CWizardHost> m_wizardHost;
    CConfigDlg* m_configPage = nullptr;
    CCheckDlg* m_checkPage = nullptr;
    CPerformanceDlg* m_perfPage = nullptr;
    CEventDlg* m_eventPage = nullptr;
    CRemoteDlg* m_remotePage = nullptr;
    QPointer<CViewSysStatus> m_sysStatus;
    // Last: it ends (and its thread with it) before anything it posts to.
    std::unique_ptr<zem::plat::ExitEndpoint> m_exitEndpoint;
};

} // namespace zukagui
