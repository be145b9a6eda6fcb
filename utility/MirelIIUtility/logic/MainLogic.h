// The main window's logic without its widgets: the refresh with its locks
// and its logged-off and lost-connection paths, the summary of the service's
// model, the state bits, the timers' work, the tray's state, the login and
// re-login, the one exit path, the session teardown, the task-window list
// and the action wrappers. It reaches the window through MainView and the
// service through Session() and Qx().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ArrayTree.h"
#include "ButtonState.h"
#include "CtrlTree.h"
#include "EventListener.h"
#include "MsgBox.h"
#include "NelRecords.h"
#include "ServerSearch.h"
#include "Settings.h"
#include "TaskWindows.h"

namespace zukagui {

// The RAID configuration page's two trees as the last refill left them
// (null while there is no page).
struct ConfigTrees {
    const CtrlTreeContent* ctrl = nullptr;
    const ArrayTreeContent* arrays = nullptr;
    explicit operator bool() const { return ctrl && arrays; }
};

// What the main window does for its logic. Everything runs on the
// user-interface thread except PostToUi, which any thread may call.
class MainView {
public:
    virtual ~MainView() = default;
    // The window that owns the boxes (nullptr: none).
    virtual void* Owner() { return nullptr; }
    // Runs fn on the user-interface thread later; dropped when the window is gone.
    virtual void PostToUi(std::function<void()> fn) = 0;

    // Disables the action buttons of the RAID configuration page.
    virtual void DisableActionButtons() {}
    // Disables the pages' other buttons and empties the settings panes.
    virtual void ResetPanes() {}
    virtual void ShowPleaseWait(const std::string& /*text*/) {}
    virtual void HidePleaseWait() {}
    // Empties the information pane and hides the disk space bar.
    virtual void ClearViews() {}
    virtual void HideSpaceBar() {}
    // The settings panes load what they show (interval, pop-up, events, password).
    virtual void LoadPanes() {}
    // Refills the controller and the array tree (the array tree gathers the
    // state bits of the arrays it shows). Without trees the view adds each
    // array's state itself (MainLogic::AddStateOfAllArrays).
    virtual void RefillTrees() {}
    // The trees' item data; empty while there are no trees.
    virtual ConfigTrees Trees() { return {}; }
    // The button rules of the trees; the page applies the session's rights.
    virtual void SetActionButtons(const ButtonStates& /*rules*/) {}
    virtual void RefillServerList(const std::vector<ServerNode>& /*found*/) {}
    virtual void UpdateCheckDiskList() {}
    // The buttons of the disk-check, performance and remote pages.
    virtual void EnablePageButtons(bool /*enable*/) {}

    // The login dialog, modal, its address preset; IDOK with the services
    // its search found, IDCANCEL, or 0 when it was ended by the exit command.
    virtual int RunLoginDialog(const std::string& /*address*/, std::vector<ServerNode>* /*found*/) { return IDCANCEL; }
    // Sends the exit command to every other top-level window of the program.
    virtual void CloseOtherWindows() {}
    // Ends the program's event loop.
    virtual void EndMainLoop() {}

    virtual void SetStatusText(const std::string& /*text*/) {}
    // The tray icon's tip and its icon (0 to 2).
    virtual void SetTray(const std::string& /*tip*/, int /*icon*/) {}

    // Makes a progress window for a running task (kinds of TaskWindowKind);
    // nullptr when there is none to make. It is not shown yet. The items live
    // only for the call: the window keeps copies.
    virtual void* CreateTaskWindow(const TaskWindowNode& /*node*/, const ArrayTreeItem* /*array*/,
                                   const CtrlTreeItem* /*source*/, const CtrlTreeItem* /*target*/)
    {
        return nullptr;
    }
    // Shows a progress window: a new one starts watching its task, an open
    // one comes to the front.
    virtual void ShowTaskWindow(void* /*window*/) {}
    // The reboot-confirmation dialog, modal: IDOK with its request's result
    // in *result, or IDCANCEL.
    virtual int RunRebootDialog(int* /*result*/) { return IDCANCEL; }
};

// The main window's summary of the service's model.
struct ModelSummary {
    int controllerCount = 0;
    NelPresenceMask devices{};
    NelPresenceMask arrays{};
    unsigned char sortedArrays[32] = {};
    int arrayCount = 0;
};

class MainLogic : private ListenerSink {
public:
    explicit MainLogic(MainView& view);
    ~MainLogic() override;
    MainLogic(const MainLogic&) = delete;
    MainLogic& operator=(const MainLogic&) = delete;

    // --- refresh ---
    // Re-reads the service's model and redraws every view while it holds
    // AppLock. A refresh asked for while another runs is kept and runs once
    // that one is done. False when nothing was done now.
    bool UpdateAll(bool showWait);
    void ClearAllData();
    bool UpdateData();
    bool UpdateAllPages();
    void UpdateAllView();
    // The pending-update counter, under UpdateLock (given up after 500 ms).
    void SetUpdate() override;
    void ClearUpdate();
    int UpdateCount() const { return m_updateCounter.load(); }
    bool HotPlugPending() const { return m_hotPlug.load(); }
    const ModelSummary& Summary() const { return m_summary; }

    // --- state bits ---
    void ClearStateBits() { m_stateBits = 0; }
    void AddArrayState(const NelArrayInfo& arr) { m_stateBits |= ArrayStateBits(arr); }
    std::uint32_t StateBits() const { return m_stateBits; }
    bool TaskRunning() const { return (m_stateBits & kStateTaskMask) != 0; }
    // Reads every array of the summary and adds its state: the trees' work,
    // for a window that has no array tree yet.
    void AddStateOfAllArrays();

    // --- timers ---
    // The pop-up-off byte is the performance page's setting.
    void SetPopupOff(bool off) { zukagui::SetPopupOff(off); }
    bool PopupOff() const { return zukagui::PopupOff(); }
    void OnUpdateTimer();
    void OnDiskCheckTimer();
    void OnTrayTimer();
    // The tray's tip (at most 63 bytes) and icon of the current state.
    struct TrayState {
        std::string tip;
        std::string stateText;
        int icon = 0;
    };
    TrayState NextTrayState();

    // --- session ---
    // The login dialog, then the listening thread. False when the user
    // cancelled or the thread could not start.
    bool DoLogin(const std::string& address = "127.0.0.1");
    // Logs off (after asking), then logs in to `address` afresh.
    bool ReLogin(const std::string& address);
    bool CreateListeningSockTread();
    void ExitListeningSockTread();
    void ResetSessionState();
    void ClearSocket() override;
    const std::vector<ServerNode>& FoundServers() const { return m_foundServers; }

    // --- exit ---
    // The one way the program ends. False when it did not (yet) end.
    bool OnAppExit();

    // --- task windows ---
    TaskWindowList& TaskWindows() { return m_taskWindows; }
    // Opens a progress window for the node; nullptr when the list is busy or
    // the window cannot be made.
    void* OpenTaskWindow(const TaskWindowNode& node, const ArrayTreeItem* array, const CtrlTreeItem* source,
                         const CtrlTreeItem* target);
    void* LastTaskWindow(std::uint8_t kind) const { return kind < 6 ? m_lastTaskWindow[kind] : nullptr; }
    void OpenRunningTaskWindows();
    // The openers that the array tree's commands and the hot-spare wizard
    // use: the open window of that task comes to the front, else a new one
    // opens. nullptr when neither could be had.
    void* OpenSyncMirrorWindow(const ArrayTreeItem& array) { return ShowTaskWindowOf(kTaskSyncMirror, array); }
    void* OpenSyncRaid01Window(const ArrayTreeItem& array) { return ShowTaskWindowOf(kTaskSyncRaid01, array); }
    void* OpenSyncRaid5Window(const ArrayTreeItem& array) { return ShowTaskWindowOf(kTaskSyncRaid5, array); }
    void* OpenMigrateWindow(const ArrayTreeItem& array) { return ShowTaskWindowOf(kTaskMigrate, array); }
    // The same for an array task of any kind (kTaskSyncMirror ... kTaskMigrate).
    void* OpenArrayTaskWindow(std::uint8_t kind, const ArrayTreeItem& array) { return ShowTaskWindowOf(kind, array); }
    void* OpenReplaceWindow(const CtrlTreeItem& source, const CtrlTreeItem& target);
    // The reboot confirmation, at most three times while its request fails.
    void RunRebootLogIn();

    // --- actions (a failure is shown with the library-error box; the repair,
    // remove-array and remove-spare wrappers are the page's, ConfigCommands.h
    // and Wizards.h) ---
    int ExecSmart();
    // Reads the SMART data of every disk on a channel or behind a port
    // multiplier and hands each to writeLog, whose record texts make the report.
    using SmartLogWriter =
        std::function<bool(const NelDeviceInfo& disk, const NelSmartData& data, std::string& record)>;
    bool ReadAllSmartData(std::string& report, const SmartLogWriter& writeLog);
    int RemoveHotSpare(int sourceSlot, std::uint16_t sourceMagic, int targetSlot, std::uint16_t targetMagic);

    // The listening thread's sink, for tests that drive it.
    ListenerSink& SinkForTesting() { return *this; }

private:
    void SetHotPlug() override { m_hotPlug = true; }
    void RequestRefresh() override;
    void ShowTakeoverBox() override;
    void RunPendingWork();
    void HotPlugStep(bool refreshAfterBox);
    void* ShowTaskWindowOf(std::uint8_t kind, const ArrayTreeItem& array);

    MainView& m_view;
    ModelSummary m_summary;
    std::uint32_t m_stateBits = 0;
    std::atomic<int> m_updateCounter{0};
    std::atomic<bool> m_hotPlug{false};
    int m_trayIcon = 0;
    std::vector<ServerNode> m_foundServers;
    TaskWindowList m_taskWindows;
    void* m_lastTaskWindow[6] = {};
    EventListener m_listener;

    bool m_inUpdate = false;
    bool m_refreshPending = false;
    bool m_pendingShowWait = false;
    bool m_exitPending = false;
    bool m_inExit = false;
    bool m_inReLogin = false;
};

} // namespace zukagui
