/*
 * Drives the main window: login and logout, refreshes, timers, exit and task windows, all through
 * the MainView interface. Notices from the listening thread arrive as a counter, a flag or work
 * posted to the user-interface thread. UpdateAll takes the application lock, reads the counts,
 * refills the trees and sets the buttons; a request it cannot serve at once is kept for
 * RunPendingWork. A new login first ends the old thread and closes its session, and exit does the
 * same before it ends the main loop.
 */
#include "MainLogic.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

#include "AppState.h"
#include "Common.h"
#include "DiskText.h"
#include "MsgBox.h"
#include "QxApi.h"
#include "ResultText.h"
#include "TextFormat.h"
#include "Trace.h"

namespace zukagui {

namespace {

std::string T(const char* key) { return ReadIniStringKey(key); }

// The tray's tip holds 64 bytes with its terminator.
std::string TrayTip(const std::string& text)
{
    constexpr std::size_t kMax = 63;
    if (text.size() <= kMax)
        return text;
    // text[cut] is the first byte to be dropped. If it continues a character, the cut moves back
    // to that character's first byte: with a three-byte character at bytes 62 to 64 the cut goes
    // from 63 to 62 and the whole character is left out.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // never inside a UTF-8 sequence
    return text.substr(0, cut);
}

} // namespace

MainLogic::MainLogic(MainView& view) : m_view(view) {}

// The thread calls back into this object, so it is asked to end before the members go.
MainLogic::~MainLogic() { m_listener.Stop(30000); }

// ---- refresh -------------------------------------------------------------------

bool MainLogic::UpdateAll(bool showWait)
{
    if (s_bWillExit)
        return false;
    Trace("OnTimer s_bWillExit = false\n");
    // Asked again while one runs (a box of the running one lets events in),
    // or while another holder keeps the lock: run it once the lock is free.
    if (m_inUpdate || !WaitAppLock(1000)) {
        // Requests that come in meanwhile merge into one, with the wait window if any of them
        // wanted it. Inside a running refresh nothing is posted here, as that refresh posts
        // RunPendingWork itself when it ends.
        m_refreshPending = true;
        m_pendingShowWait |= showWait;
        if (!m_inUpdate)
            m_view.PostToUi([this] { RunPendingWork(); });
        return false;
    }
    m_inUpdate = true;

    m_view.DisableActionButtons();
    m_view.ResetPanes();
    if (showWait)
        m_view.ShowPleaseWait(T("IDS_PLEASE_WAIT_UPDATE"));

    bool refill = true;
    if (g_bLogin) {
        Trace("UpdateData\n");
        UpdateData();
    } else {
        Trace("UpdateAll is Log off state\n");
        ClearAllData();
    }
    // The login flag is tested again because it may have dropped during UpdateData. Logged off
    // without a connection error shown, the pages are not refilled; with one shown, the data are
    // cleared first and the pages then refilled.
    if (!g_bLogin) {
        if (!g_bConnectErrorShown)
            refill = false;
        else
            ClearAllData();
    }
    if (refill) {
        Trace("BeIDEmode\n");
        if (BeIDEmode()) {
            ShowMsg(1, m_view.Owner(), T("IDS_IN_IDE_MODE"), T("IDS_ZEM_LOGO"), MB_ICONEXCLAMATION);
            ClearAllData();
            ClearSocket();
        } else if (g_bLogin || g_bConnectErrorShown) {
            UpdateAllPages();
        }
    }

    if (showWait)
        m_view.HidePleaseWait();
    // ClearAllData resets g_bLogin, so a refresh that ended logged off disables the page buttons
    // here. A running task then turns the action buttons off again, whatever the refill set.
    m_view.EnablePageButtons(g_bLogin != 0);
    if (TaskRunning())
        m_view.DisableActionButtons();
    // The flag falls before the lock is given back, and deferred work is posted only after both,
    // since it needs them free.
    m_inUpdate = false;
    ReleaseAppLock();
    if (m_refreshPending || m_exitPending)
        m_view.PostToUi([this] { RunPendingWork(); });
    return true;
}

void MainLogic::RunPendingWork()
{
    if (m_exitPending) {
        m_exitPending = false;
        OnAppExit();
        return;
    }
    if (m_refreshPending && !m_inUpdate) {
        const bool showWait = m_pendingShowWait;
        // Cleared before the call, so that a request made while UpdateAll runs sets them afresh
        // and is not lost.
        m_refreshPending = false;
        m_pendingShowWait = false;
        if (!UpdateAll(showWait) && !s_bWillExit && !m_refreshPending) {
            // still busy: keep it for later
            m_refreshPending = true;
            m_pendingShowWait |= showWait;
        }
    }
}

// Besides emptying the views this marks the program as logged off, which the later tests of
// g_bLogin in UpdateAll rely on. It does not close the session; ClearSocket does that.
void MainLogic::ClearAllData()
{
    m_summary = ModelSummary{};
    m_view.ClearViews();
    m_view.ResetPanes();
    g_bLogin = 0;
    m_view.DisableActionButtons();
    m_view.EnablePageButtons(false);
    m_updateCounter = 0;
}

bool MainLogic::UpdateData()
{
    ModelSummary s;
    // The calls form a chain: after the first failure the rest are skipped. The array count is
    // then held between 0 and the size of sortedArrays, because AddStateOfAllArrays loops up to
    // it.
    int rc = Qx().qx_get_controller_num(&s.controllerCount);
    if (rc == 0)
        rc = Qx().qx_get_device_num_MIRELII(&s.devices);
    if (rc == 0)
        rc = Qx().qx_get_array_num_MIRELII(0, &s.arrays);
    if (rc == 0)
        rc = Qx().qx_get_sorted_array_index(&s.arrayCount, s.sortedArrays);
    s.arrayCount = std::clamp(s.arrayCount, 0, static_cast<int>(sizeof s.sortedArrays));
    m_summary = s;
    if (rc != 0) {
        ShowRaidLibError(rc);
        return false;
    }
    m_view.LoadPanes();
    return true;
}

bool MainLogic::UpdateAllPages()
{
    Trace("UpdateAllView\n");
    UpdateAllView();
    Trace("UpdateCheckDiskDlg\n");
    m_view.UpdateCheckDiskList();
    Trace("UpdatePerfDlg\n");
    Trace("UpdateEventDlg\n");
    Trace("UpdateRemoteDlg\n");
    return true;
}

void MainLogic::UpdateAllView()
{
    // The trees must be refilled first, as the state bits and the button states come from them.
    // Without trees both stay as they were.
    m_view.RefillTrees();
    if (const ConfigTrees trees = m_view.Trees()) {
        // The array tree gathered the state bits while it was filled.
        m_stateBits = trees.arrays->stateBits;
        // Nothing is allowed while a task runs.
        m_view.SetActionButtons(ComputeButtonStates(*trees.ctrl, *trees.arrays, m_stateBits));
    }
    m_view.RefillServerList(m_foundServers);
}

// Rebuilds the state bits from the library instead of the array tree. An array that cannot be read
// is passed over, and free-disk records count for nothing.
void MainLogic::AddStateOfAllArrays()
{
    ClearStateBits();
    for (int i = 0; i < m_summary.arrayCount; ++i) {
        NelArrayInfo arr;
        std::memset(&arr, 0, sizeof arr);
        if (Qx().qx_get_array_info(m_summary.sortedArrays[i], &arr) == 0 && arr.byRaidType != NEL_RAID_FREE_DISK)
            AddArrayState(arr);
    }
}

void MainLogic::SetUpdate()
{
    Trace("SetUpdate\n");
    if (!WaitUpdateLock(500))
        return;
    ++m_updateCounter;
    ReleaseUpdateLock();
}

void MainLogic::ClearUpdate()
{
    Trace("ClearUpdate\n");
    if (!WaitUpdateLock(500))
        return;
    m_updateCounter = 0;
    ReleaseUpdateLock();
}

void MainLogic::RequestRefresh()
{
    m_view.PostToUi([this] { UpdateAll(false); });
}

void MainLogic::ShowTakeoverBox()
{
    m_view.PostToUi([] {
        ShowMsg(1, nullptr, T("IDS_KICK_OUT_MSG"), T("IDS_ZEM_LOGO"), MB_SYSTEMMODAL | MB_ICONEXCLAMATION);
    });
}

// ---- timers ----------------------------------------------------------------------

void MainLogic::HotPlugStep(bool refreshAfterBox)
{
    // Any number of counted notices ends in one refresh. The counter is cleared first, so that a
    // notice arriving during the refresh raises it again.
    if (!IsUpdateLockBusy() && m_updateCounter > 0) {
        ClearUpdate();
        UpdateAll(true);
    }
    // exchange reads and clears the flag in one step, so a device plugged in while the box is open
    // sets it anew and gets its own box.
    if (m_hotPlug.exchange(false)) {
        ShowMsg(!PopupOff(), m_view.Owner(),
                T("IDS_DEVICES_HAS_BEEN_HOTPLUGGED") + "\n" + T("IDS_INFORMATION_OF_DEVICES_ARRAY_WILL_BE_UPDATED"),
                T("IDS_ZEM_LOGO"), MB_SYSTEMMODAL | MB_ICONEXCLAMATION);
        if (refreshAfterBox)
            UpdateAll(true);
    }
}

void MainLogic::OnUpdateTimer()
{
    if (!s_bWillExit)
        HotPlugStep(true);
}

void MainLogic::OnDiskCheckTimer()
{
    if (!s_bWillExit)
        HotPlugStep(false);
}

// The icon blinks: each call swaps icon 0 with 1 in the normal state or with 2 when any state bit
// is set, and logged off it stays 0. From 1, a new degradation first gives 0, then 2, 0, 2.
MainLogic::TrayState MainLogic::NextTrayState()
{
    TrayState s;
    if (!g_bLogin) {
        s.stateText = T("IDS_LOG_OFF_STATE");
        m_trayIcon = 0;
    } else if (m_stateBits == 0) {
        s.stateText = T("IDS_NORMAL");
        m_trayIcon = m_trayIcon == 0 ? 1 : 0;
    } else {
        s.stateText = T("IDS_DEGRADING");
        m_trayIcon = m_trayIcon == 0 ? 2 : 0;
    }
    s.icon = m_trayIcon;
    s.tip = TrayTip(T("IDS_ZEM_LOGO") + "\n" + s.stateText);
    return s;
}

void MainLogic::OnTrayTimer()
{
    if (s_bWillExit)
        return;
    const TrayState s = NextTrayState();
    m_view.SetStatusText(s.stateText);
    m_view.SetTray(s.tip, s.icon);
}

// ---- session ---------------------------------------------------------------------

bool MainLogic::CreateListeningSockTread()
{
    return m_listener.Start(Session(), *this);
}

bool MainLogic::DoLogin(const std::string& address)
{
    std::vector<ServerNode> found;
    const int result = m_view.RunLoginDialog(address, &found);
    bool ok;
    if (result == IDOK) {
        m_foundServers = std::move(found);
        // Logged in before the thread starts, so that a connection it finds
        // lost at once is not marked logged in again afterwards.
        g_bLogin = 1;
        if (CreateListeningSockTread()) {
            ok = true;
        } else {
            Trace("Create Listening socket thread failed!\n");
            g_bLogin = 0;
            ok = false;
        }
    } else if (result == IDCANCEL) {
        Trace("Log in canceled!\n");
        g_bLogin = 0;
        ok = false;
    } else {
        // Ended by the exit command: the program is closing, and nothing
        // was logged in to.
        g_bLogin = 0;
        ok = true;
    }
    g_bConnectErrorShown = 0;
    Trace(FillText("g_bLogin = %d\n", {g_bLogin.load()}));
    return ok;
}

bool MainLogic::ReLogin(const std::string& address)
{
    if (g_bLogin && ShowMsg(1, m_view.Owner(), T("IDS_LOG_OFF_CLEAR"), T("IDS_ZEM_LOGO"), MB_YESNO | MB_ICONQUESTION)
                        != IDYES)
        return false;
    if (m_inReLogin) {
        Trace("!!!! re-enter ReLogin.\n");
        return false;
    }
    m_inReLogin = true;
    m_view.CloseOtherWindows();
    m_inReLogin = false;
    // The old thread and session end before the state is reset and the dialog runs, because the
    // new login goes through the same Session(). A cancelled login still returns true; false means
    // that this call closed nothing.
    ExitListeningSockTread();
    ResetSessionState();
    if (DoLogin(address)) {
        UpdateAll(true);
        OpenRunningTaskWindows();
    }
    return true;
}

void MainLogic::ClearSocket()
{
    Trace("Clear Socket\n");
    // May be called on the listening thread, so the window change is posted. Logging off comes
    // before disconnecting because it needs the connection.
    m_view.PostToUi([this] { m_view.HideSpaceBar(); });
    ClientSession& session = Session();
    session.Logout();
    session.Disconnect();
    session.NetCleanup();
}

void MainLogic::ExitListeningSockTread()
{
    m_foundServers.clear();
    m_taskWindows.FreeAll();
    m_view.ShowPleaseWait(T("IDS_PLEASE_WAIT_QUIT"));
    if (m_listener.Started()) {
        Trace("ExitListeningSockTread: WAIT thread to exit and ClearSocket\n");
        // The thread is stopped before the session is closed, so that it is not receiving on a
        // connection taken away under it. The wait is bounded at 30 s.
        m_listener.Stop(30000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ClearSocket();
        g_bLogin = 0;
    }
    ClearAllData();
    UpdateAllPages();
    m_view.RefillServerList(m_foundServers);
    m_view.HidePleaseWait();
}

void MainLogic::ResetSessionState()
{
    m_stateBits = 0;
    SetPopupOff(false);
    m_summary = ModelSummary{};
    m_foundServers.clear();
    m_taskWindows.DropAll();
    m_hotPlug = false;
    for (void*& w : m_lastTaskWindow)
        w = nullptr;
    m_view.RefillServerList(m_foundServers);
}

// ---- exit ------------------------------------------------------------------------

bool MainLogic::OnAppExit()
{
    if (s_bWillExit)
        return false;
    if (m_inExit) {
        Trace("!!!! re-enter OnAppExit.\n");
        return false;
    }
    // Asked for from inside a refresh on this thread: the lock cannot come
    // free before the refresh returns, so go on once it has.
    if (m_inUpdate) {
        m_exitPending = true;
        return false;
    }
    m_inExit = true;
    m_view.CloseOtherWindows();
    m_inExit = false;
    // Set before the wait so that no new refresh starts while a running one finishes. If the lock
    // does not come free in time, the mark is taken back and the program goes on running, though
    // its other windows have been told to close.
    MarkAppWillExit();
    if (!WaitAppLockFree(10000)) {
        ClearAppWillExit();
        return false;
    }
    ExitListeningSockTread();
    m_view.EndMainLoop();
    return true;
}

// ---- task windows ----------------------------------------------------------------

void* MainLogic::OpenTaskWindow(const TaskWindowNode& node, const ArrayTreeItem* array,
                                const CtrlTreeItem* source, const CtrlTreeItem* target)
{
    if (!WaitWndListLock(500))
        return nullptr;
    // Made and listed under the lock, so that a finder never misses a window
    // being opened, and listed before its worker starts, so that a worker
    // that ends at once takes its own entry out.
    void* window = m_view.CreateTaskWindow(node, array, source, target);
    if (window) {
        TaskWindowNode n = node;
        n.window = window;
        m_taskWindows.AddHeld(n);
    }
    ReleaseWndListLock();
    if (!window)
        return nullptr;
    if (node.kind < 6)
        m_lastTaskWindow[node.kind] = window;
    m_view.ShowTaskWindow(window);
    return window;
}

// A task is known by kind, slot and magic, the slot cut to its low byte. If a window for it is
// already listed, that one is brought up and no second one is made.
void* MainLogic::ShowTaskWindowOf(std::uint8_t kind, const ArrayTreeItem& array)
{
    TaskWindowNode node;
    node.kind = kind;
    node.id1 = static_cast<std::uint8_t>(array.ArrayRec.dwSlot);
    node.a = array.ArrayRec.wMagic;
    void* window = nullptr;
    if (m_taskWindows.Find(kind, node.id1, node.a, &window)) {
        m_view.ShowTaskWindow(window);
        return window;
    }
    return OpenTaskWindow(node, &array, nullptr, nullptr);
}

void* MainLogic::OpenReplaceWindow(const CtrlTreeItem& source, const CtrlTreeItem& target)
{
    if (!source.device || !target.device)
        return nullptr;
    TaskWindowNode node;
    node.kind = kTaskReplace;
    node.id1 = static_cast<std::uint8_t>(source.device->dwSlot);
    node.id2 = static_cast<std::uint8_t>(target.device->dwSlot);
    node.a = source.device->wMagic;
    node.b = target.device->wMagic;
    void* window = nullptr;
    if (m_taskWindows.FindReplace(node.id1, node.id2, node.a, node.b, &window)) {
        m_view.ShowTaskWindow(window);
        return window;
    }
    return OpenTaskWindow(node, nullptr, &source, &target);
}

void MainLogic::RunRebootLogIn()
{
    // The qualifier is needed: without it the name would find this member function instead of the
    // free one.
    zukagui::RunRebootLogIn([this](int& result) { return m_view.RunRebootDialog(&result); });
}

void MainLogic::OpenRunningTaskWindows()
{
    const ConfigTrees trees = m_view.Trees();
    if (!trees)
        return;
    for (const ArrayTreeNode& n : trees.arrays->nodes) {
        if (n.item.byNodeType != kNodeArray)
            continue;
        const NelArrayInfo& arr = n.item.ArrayRec;
        std::uint8_t kind = 0;
        // An array type without its own synchronisation window still sets the state bit, but kind
        // stays 0 and nothing opens.
        if (arr.dwRunningTask == kRunningSync) {
            m_stateBits |= kStateNeedSync;
            if (arr.byRaidType == NEL_RAID_MIRROR)
                kind = kTaskSyncMirror;
            else if (arr.byRaidType == NEL_RAID_RAID5)
                kind = kTaskSyncRaid5;
            else if (arr.byRaidType == NEL_RAID_RAID01)
                kind = kTaskSyncRaid01;
        } else if (arr.dwRunningTask == kRunningMigration) {
            m_stateBits |= kStateMigrationPending;
            kind = kTaskMigrate;
        }
        if (kind)
            ShowTaskWindowOf(kind, n.item);
    }
    for (const CtrlTreeNode& n : trees.ctrl->nodes) {
        const CtrlTreeItem& d = n.item;
        // Only the source disk of a replacement pair passes, so that one pair opens one window and
        // not one for each disk.
        if (d.byKind != kCtrlKindDisk || !d.device || !d.layout || !d.device->dwReplacing
            || !IsInReplacePair(*d.layout) || !d.layout->dwReplaceSource)
            continue;
        const CtrlTreeItem* partner =
            FindDiskItem(*trees.ctrl, static_cast<std::uint32_t>(d.layout->dwPartnerPdIndex));
        TaskWindowNode node;
        node.kind = kTaskReplace;
        node.id1 = static_cast<std::uint8_t>(d.layout->dwPdIndex);
        node.id2 = static_cast<std::uint8_t>(d.layout->dwPartnerPdIndex);
        node.a = d.layout->wMagic;
        node.b = d.layout->wPartnerMagic;
        OpenTaskWindow(node, nullptr, &d, partner);
    }
}

// ---- actions ---------------------------------------------------------------------

int MainLogic::ExecSmart()
{
    const int rc = Qx().qx_exec_SMART();
    // Degrading is a finding, not a failure: it brings a full refresh instead of an error box. The
    // code is returned in every case.
    if (rc == NEL_ERR_SMART_DEGRADING)
        UpdateAll(true);
    else if (rc != 0)
        ShowRaidLibError(rc);
    return rc;
}

// Skips ATAPI devices and disks with a hub number above 1, and stops at the first real error;
// records added before it stay in report.
bool MainLogic::ReadAllSmartData(std::string& report, const SmartLogWriter& writeLog)
{
    const ConfigTrees trees = m_view.Trees();
    if (!trees)
        return false;
    NelSmartData data;
    for (const CtrlTreeNode& n : trees.ctrl->nodes) {
        const std::optional<NelDeviceInfo>& d = n.item.device;
        if (n.item.byKind != kCtrlKindDisk || !d || IsAtapiDevice(&*d) || d->byHub > 1)
            continue;
        // The record is reused for each disk, so it is zeroed to keep one disk's values out of the
        // next.
        std::memset(&data, 0, sizeof data);
        const int rc = Qx().qx_exec_SMART_READ_DATA(static_cast<int>(d->dwSlot), d->wMagic, &data);
        if (rc != 0 && rc != NEL_ERR_SMART_NOT_DISK) {
            ShowRaidLibError(rc);
            return false;
        }
        std::string record;
        if (writeLog && writeLog(*d, data, record))
            report += record;
    }
    return true;
}

int MainLogic::RemoveHotSpare(int sourceSlot, std::uint16_t sourceMagic, int targetSlot, std::uint16_t targetMagic)
{
    // The bytes follow the field order of TaskNotice, with the owner in the last one; bytes 8 to
    // 14 stay zero. The magics go low byte first: 0x1234 is sent as 0x34, 0x12.
    std::uint8_t record[16] = {};
    record[0] = kTaskReplace;  // disk replacement
    record[1] = 5;             // remove the hot spare
    record[2] = static_cast<std::uint8_t>(sourceSlot);
    record[3] = static_cast<std::uint8_t>(targetSlot);
    record[4] = static_cast<std::uint8_t>(sourceMagic & 0xFF);
    record[5] = static_cast<std::uint8_t>(sourceMagic >> 8);
    record[6] = static_cast<std::uint8_t>(targetMagic & 0xFF);
    record[7] = static_cast<std::uint8_t>(targetMagic >> 8);
    record[15] = 1;            // asked by a client
    const int rc = Session().SendAsyncTaskCmd(record);
    if (rc != 0)
        ShowNetLibError(rc, m_view.Owner());
    // The refresh runs after a failed request as well, once the error box has been shown.
    UpdateAll(false);
    return rc;
}

} // namespace zukagui
