/*
 * Runs the main window: it builds the title buttons, tabs, pages and tray icon, and does on screen
 * what m_logic asks for. Clicks, tray events and timer ticks go into m_logic; its answers come
 * back through the MainView methods in the last part, which fill trees, panes, status text and
 * task windows. OnInitDialog must follow the constructor, since it makes the controls those
 * methods use. The configuration page's trees and action buttons are reached through
 * m_configHooks, where an empty hook means a skipped step or a fallback. The tray menu, the close
 * event and the end of the session all leave through OnAppExit.
 */
#include "CMirelIIUtilityDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QUrl>

#include <zem/platform/ExitEndpoint.h>

#include "AppState.h"
#include "CCheckDlg.h"
#include "CConfigDlg.h"
#include "CDlgTaskProgress.h"
#include "CEventDlg.h"
#include "CPerformanceDlg.h"
#include "CRebootLogIn.h"
#include "CRemoteDlg.h"
#include "CViewSysStatus.h"
#include "CWizardHost.h"
#include "CRemoteAccessDlg.h"
#include "CServerListDlg.h"
#include "CShowStatus.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "Common.h"
#include "ConfigCommands.h"
#include "ExitCommand.h"
#include "MsgBox.h"
#include "Trace.h"
#include "TrayIcon.h"
#include "ZemDraw.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {

// The skin pieces: the first five paint the main window, the others are
// kept for the windows that draw with the main window's bitmaps.
constexpr const char* kSkinKeys[12] = {
    "IDB_MAIN_DLG_TITLE", "IDB_MAIN_DLG_LEFT",   "IDB_MAIN_DLG_RIGHT", "IDB_MAIN_DLG_BOTTOM",
    "IDB_SUB_DLG_BOTTOM", "IDB_S_SUB_DLG_TITLE", "IDB_SMALL_DLG_LEFT", "IDB_SMALL_DLG_RIGHT",
    "IDB_SUB_TITLE",      "IDB_SUB_DLG_TITLE",   "IDB_LARGE_DLG_LEFT", "IDB_LARGE_DLG_RIGHT",
};

// Six bitmap ids in the order SetBitmaps takes them, and the key of the tab's tooltip. The row
// number in kTabs is also the page's index in m_pages.
struct TabSpec {
    int bitmaps[6];
    const char* key;
};
constexpr TabSpec kTabs[CMirelIIUtilityDlg::kPageCount] = {
    {{150, 146, 147, 148, 150, 149}, "IDS_RAID_CONFIGURATION"},
    {{165, 162, 163, 164, 165, 149}, "IDS_CHECK_STATUS"},
    {{160, 157, 158, 159, 160, 149}, "IDS_PERFORMANCE_SETTING"},
    {{169, 166, 167, 168, 169, 149}, "IDS_EVENT_LOG"},
    {{173, 170, 171, 172, 173, 149}, "IDS_REMOTE_CONTROL"},
};

// The one text serves as tooltip and, with caption set, as the label as well. NoFocus keeps a
// click on the button from taking the keyboard focus away from the page.
CZemSkinButton* MakeButton(QWidget* parent, const int (&b)[6], const char* key, bool caption)
{
    auto* button = new CZemSkinButton(parent);
    button->SetBitmaps(b[0], b[1], b[2], b[3], b[4], b[5], CZemSkinButton::kBlit);
    button->SetTooltipText(IniText(key));
    if (caption)
        button->setText(IniText(key));
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// The main window's side of the RAID configuration page: the session's
// rights, the refresh, the progress dialogs of the trees' commands and
// dissolving a replacement pair.
class MainPageHost : public ConfigHost {
public:
    explicit MainPageHost(CMirelIIUtilityDlg& window) : m_window(window) {}
    bool IsReadOnly() const override { return g_bReadOnly.load() != 0; }
    bool IsWindowReady(int command) const override { return TaskKindOfCommand(command) != 0; }
    // A replacement needs a pair of disks and the other task kinds need an array; a call without
    // them does nothing.
    void OpenWindow(int command, const ArrayTreeItem* arrayItem, const CtrlTreeItem* diskItem,
                    const CtrlTreeItem* partner) override
    {
        const std::uint8_t kind = TaskKindOfCommand(command);
        if (kind == kTaskReplace) {
            if (!diskItem || !diskItem->layout || !partner)
                return;
            // Either disk of the pair may be the selected one; before the
            // service marks the source, the first one given is.
            const bool partnerIsSource = partner->layout && partner->layout->dwReplaceSource != 0;
            // If only the partner is marked, this is false and the two change places in the call
            // below. If neither or both are marked, the selected disk counts as the source.
            const bool selectedIsSource = diskItem->layout->dwReplaceSource != 0 || !partnerIsSource;
            m_window.Logic().OpenReplaceWindow(selectedIsSource ? *diskItem : *partner,
                                               selectedIsSource ? *partner : *diskItem);
            return;
        }
        if (kind == 0 || !arrayItem)
            return;
        // A stripe set's node carries its array's record but not the members:
        // the dialog gets the array's own node.
        const ArrayTreeItem* array = arrayItem;
        if (!array->memberMap) {
            const ConfigTrees trees = static_cast<MainView&>(m_window).Trees();
            // Without trees, or without a node of that index, the item that was passed in is used
            // as it is.
            if (const ArrayTreeItem* node = trees ? FindArrayItem(*trees.arrays, arrayItem->wArrayIndex) : nullptr)
                array = node;
        }
        // The window is opened from a copy, so the call does not hang on a node inside the trees.
        const ArrayTreeItem copy = *array;
        m_window.Logic().OpenArrayTaskWindow(kind, copy);
    }
    void UpdateAll(bool showWait) override { m_window.Logic().UpdateAll(showWait); }
    int RemoveHotSpare(int sourceSlot, int sourceMagic, int targetSlot, int targetMagic) override
    {
        // The magic values arrive as int and are cut to their low 16 bits here.
        return m_window.Logic().RemoveHotSpare(sourceSlot, static_cast<std::uint16_t>(sourceMagic), targetSlot,
                                               static_cast<std::uint16_t>(targetMagic));
    }
    // The window has more than one base class, so the pointer is turned into a QWidget* before its
    // type is lost. Whoever gets it must cast it back to QWidget* and to nothing else.
    void* BoxOwner() const override { return static_cast<QWidget*>(&m_window); }

private:
    CMirelIIUtilityDlg& m_window;
};

// The about box.
class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent) : QDialog(parent)
    {
        setWindowTitle(IniText("IDS_ABOUTBOX_CAPT"));
        setFixedSize(360, 150);
        auto* icon = new QLabel(this);
        icon->setPixmap(LoadResIcon(128).pixmap(32, 32));
        icon->setGeometry(20, 20, 32, 32);
        auto* version = new QLabel(IniText("IDS_MIREL_VERSION"), this);
        version->setGeometry(70, 20, 270, 22);
        auto* copyright = new QLabel(IniText("IDS_COPYRIGHT"), this);
        copyright->setGeometry(70, 50, 270, 22);
        auto* ok = new CZemSkinButton(this);
        ok->SetBitmaps(182, 179, 180, 181, 182, 199, CZemSkinButton::kBlit);
        ok->setText(IniText("IDS_OK"));
        ok->move(136, 105);
        connect(ok, &QAbstractButton::clicked, this, &QDialog::accept);
    }
};

} // namespace

CMirelIIUtilityDlg::CMirelIIUtilityDlg(TrayIcon* tray)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), m_tray(tray ? tray : new SystemTrayIcon(this))
{
    // A tray passed in without a parent is adopted and will be deleted with the window; one that
    // has a parent stays with its owner.
    if (m_tray->parent() == nullptr)
        m_tray->setParent(this);
    setFixedSize(kWidth, kHeight);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColorFromRef(kBackColor));
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);

    // The tray icon exists from the window's creation to its end.
    m_trayIcons = {LoadResIcon(128), LoadResIcon(288), LoadResIcon(287)};
    setWindowIcon(m_trayIcons[0]);
    m_tray->Add(m_trayIcons[0], QStr(ReadIniStringKey("IDS_ZEM_LOGO")).left(63));
    connect(m_tray, &TrayIcon::DoubleClicked, this, &CMirelIIUtilityDlg::OnOpenWindow);
    connect(m_tray, &TrayIcon::ContextMenuRequested, this, &CMirelIIUtilityDlg::OnTrayMenu);

    // The three connections are only prepared here; no timer runs before StartTimers.
    connect(&m_trayTimer, &QTimer::timeout, this, [this] { m_logic.OnTrayTimer(); });
    connect(&m_hdTimer, &QTimer::timeout, this, [this] { m_logic.OnDiskCheckTimer(); });
    connect(&m_updateTimer, &QTimer::timeout, this, [this] { m_logic.OnUpdateTimer(); });
    // The end of the desktop session takes the exit path too.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] {
        Trace("OnQueryEndSession\n");
        OnAppExit();
    });
    // Fires once. The check for a started exit matters because showMinimized() would also make a
    // hidden window visible again.
    m_minimizeTimer.setSingleShot(true);
    connect(&m_minimizeTimer, &QTimer::timeout, this, [this] {
        if (!s_bWillExit)
            showMinimized();
    });
}

CMirelIIUtilityDlg::~CMirelIIUtilityDlg()
{
    // The progress dialogs first: their workers take their entries out of
    // the logic's list as they end.
    qDeleteAll(findChildren<CDlgTaskProgress*>(Qt::FindDirectChildrenOnly));
    m_exitEndpoint.reset();
    m_tray->Remove();
    // The page goes before the hosts it calls.
    m_configHooks = {};
    // Left to the QWidget destructor, the page would be deleted after this class's members, and so
    // after m_pageHost and m_wizardHost. The hooks hold its raw pointer, which is why they are
    // emptied first, and m_pages[0] is the same pointer.
    delete m_configPage;
    m_configPage = nullptr;
    m_pages[0] = nullptr;
}

// ---- building ----------------------------------------------------------------------

bool CMirelIIUtilityDlg::OnInitDialog()
{
    // The same caption is the window title and the name the exit endpoint is started with, so the
    // two must not drift apart.
    const std::string caption = ReadIniStringKey("IDS_ZEM_LOGO");
    setWindowTitle(QStr(caption));
    // Frameless and rounded; the shape follows the window's corners.
    MakeRoundWindow(this, 15, 15);
    // Comes before the timers: they can already fire inside the login dialog's event loop, long
    // before this method returns.
    BuildControls();
    StartTimers();
    LoadSkin();
    // The setup helper closes a running utility by its caption.
    m_exitEndpoint = StartExitEndpoint(caption, this);

    Trace("Before final update all...\n");
    Trace("Enter Remote Login...\n");
    if (!m_logic.DoLogin()) {
        Trace("OnClose\n");
        OnAppExit();
        return false;
    }
    // The login can succeed while an exit has already begun, for instance from the tray menu; the
    // window must not appear then.
    if (s_bWillExit)
        return false;
    // Comes before the refresh because ShowPleaseWait shows its box only while this window is
    // visible.
    show();
    m_logic.UpdateAll(true);
    m_logic.OpenRunningTaskWindows();
    Trace("After final update all...\n");
    return true;
}

void CMirelIIUtilityDlg::BuildControls()
{
    // The title strip ends below the window buttons.
    m_help = MakeButton(this, {216, 213, 214, 223, 216, 215}, "IDS_HELP", false);
    m_about = MakeButton(this, {208, 205, 206, 221, 208, 207}, "IDS_ABOUT", false);
    m_minimize = MakeButton(this, {220, 217, 218, 224, 220, 219}, "IDS_MINIMIZE", false);
    m_close = MakeButton(this, {212, 209, 210, 222, 212, 211}, "IDS_CLOSE", false);
    // Placed from the right edge inwards, 24 apart: close at kWidth - 30, minimize at - 54, about
    // at - 78 and help at - 102.
    int x = kWidth - 30;
    for (CZemSkinButton* b : {m_close, m_minimize, m_about, m_help}) {
        b->move(x, 12);
        x -= 24;
    }
    connect(m_help, &QAbstractButton::clicked, this, [] {
        // The path is joined without a separator, so dir has to end in one. If the directory
        // cannot be found, the click does nothing.
        std::string dir;
        if (GetModuleDir(dir))
            QDesktopServices::openUrl(QUrl::fromLocalFile(QStr(dir + "help/welcome.html")));
    });
    // exec() blocks until the box is closed, and the temporary dialog is destroyed at the end of
    // the statement.
    connect(m_about, &QAbstractButton::clicked, this, [this] { CAboutDlg(this).exec(); });
    connect(m_minimize, &QAbstractButton::clicked, this, [this] { showMinimized(); });
    connect(m_close, &QAbstractButton::clicked, this, [this] {
        Trace("OnBtnClose\n");
        hide(); // the tray icon stays
    });
    // QRect::bottom() is the last row inside the rectangle: a button 20 high at y 12 has its
    // bottom at 31, which makes titleBottom 42.
    const int titleBottom = m_close->geometry().bottom() + 11;

    for (int i = 0; i < kPageCount; ++i) {
        m_tabs[i] = MakeButton(this, kTabs[i].bitmaps, kTabs[i].key, false);
        m_tabs[i]->SetCheckMode(CZemSkinButton::kCheckMode);
        m_tabs[i]->move(10 + i * 98, titleBottom + 2);
        // The index is captured by value, so each tab keeps its own page number after the loop.
        connect(m_tabs[i], &QAbstractButton::clicked, this, [this, i] { OnTabButton(i); });
    }

    m_status = new QLabel(QStringLiteral("Prompt information here"), this);
    m_refresh = MakeButton(this, {178, 174, 175, 176, 178, 177}, "IDS_REFRESH", true);
    m_viewPds = MakeButton(this, {295, 291, 292, 293, 295, 294}, "IDS_VIEW_PDS", true);
    m_refresh->move(kWidth - 135, kHeight - 42);
    m_viewPds->move(kWidth - 265, kHeight - 42);
    connect(m_refresh, &QAbstractButton::clicked, this, &CMirelIIUtilityDlg::OnBtnRefresh);
    connect(m_viewPds, &QAbstractButton::clicked, this, &CMirelIIUtilityDlg::OnBtnViewPds);

    const QRect tab = m_tabs[0]->geometry();
    // A QRect made from two points includes both. The page thus ends at column kWidth - 9, one
    // column short of the right border, which starts at kWidth - 7.
    m_pageRect = QRect(QPoint(tab.left() + 2, tab.bottom() + 5), QPoint(kWidth - 9, kHeight - 50));
    m_status->setGeometry(m_pageRect.left(), kHeight - 30, 380, 18);

    // The pages in their places; the RAID configuration page comes with its hosts.
    m_pages[0] = new QWidget(this);
    m_checkPage = new CCheckDlg(this);
    m_perfPage = new CPerformanceDlg(this);
    m_eventPage = new CEventDlg(this);
    m_remotePage = new CRemoteDlg(this);
    m_pages[1] = m_checkPage;
    m_pages[2] = m_perfPage;
    m_pages[3] = m_eventPage;
    m_pages[4] = m_remotePage;
    static const char* const kPageNames[kPageCount] = {"CConfigDlg", "CCheckDlg", "CPerformanceDlg", "CEventDlg",
                                                       "CRemoteDlg"};
    for (int i = 0; i < kPageCount; ++i) {
        m_pages[i]->setObjectName(QString::fromLatin1(kPageNames[i]));
        m_pages[i]->setGeometry(m_pageRect);
        m_pages[i]->hide();
    }
    BuildConfigPage();
    // Possible only now, since BuildConfigPage is what creates m_serverList.
    m_serverList->Refill();
    connect(m_serverList, &CServerListDlg::ReLoginRequested, this,
            [this](const QString& address) { m_logic.ReLogin(StdStr(address)); });
    // Needs all pages and tabs in place, because it sets the visibility of each page and the check
    // mark of the tab.
    OnTabButton(0);

    // Paint rectangles: title, left, right and bottom borders, separator.
    const int S = m_status->geometry().top();
    // The order must match skin pieces 0 to 4 in paintEvent. Both corners count, so columns 0 to 6
    // make a left border 7 pixels wide, and the separator is the two rows S - 8 and S - 7.
    m_paintRects = {QRect(QPoint(0, 0), QPoint(kWidth - 1, titleBottom)),
                    QRect(QPoint(0, titleBottom), QPoint(6, kHeight - 1)),
                    QRect(QPoint(kWidth - 7, titleBottom), QPoint(kWidth - 1, kHeight - 1)),
                    QRect(QPoint(0, kHeight - 7), QPoint(kWidth - 1, kHeight - 1)),
                    QRect(QPoint(7, S - 8), QPoint(kWidth - 8, S - 7))};
}

void CMirelIIUtilityDlg::BuildConfigPage()
{
    // Page and wizard host need each other: the host is built first and handed to the page's
    // constructor, then gets the page through SetPage.
    m_pageHost = std::make_unique<MainPageHost>(*this);
    m_wizardHost = std::make_unique<CWizardHost>(m_pageHost.get());
    QWidget* placeholder = m_pages[0];
    m_configPage = new CConfigDlg(this, m_wizardHost.get());
    m_configPage->setObjectName(placeholder->objectName());
    m_configPage->setGeometry(m_pageRect);
    m_configPage->hide();
    m_pages[0] = m_configPage;
    // Deleted only after its name has been copied and slot 0 points to the new page.
    delete placeholder;
    m_wizardHost->SetPage(m_configPage);
    m_checkPage->SetHost(m_pageHost.get());

    // The window's server list takes the page's server pane.
    QWidget* pane = m_configPage->ServerListPane();
    m_configPage->ServerList()->hide();
    m_serverList = new CServerListDlg(pane);
    m_serverList->SetPlaceRect(QRect(QPoint(0, 0), pane->size()));

    // Hooks a test set before the window was built stand in for the page's.
    if (m_configHooks.refill || m_configHooks.trees)
        return;
    // The four hooks are set as a group; a refill or trees hook that is already there leaves the
    // whole set as it was.
    CConfigDlg* page = m_configPage;
    m_configHooks.refill = [page](const ModelSummary& summary) {
        ViewSummary view;
        view.controllerCount = summary.controllerCount;
        // The source is a plain array with a separate count, so just the first arrayCount entries
        // are copied.
        view.sortedArrays.assign(summary.sortedArrays, summary.sortedArrays + summary.arrayCount);
        page->Refresh(view);
    };
    m_configHooks.trees = [page] { return ConfigTrees{&page->Model().Ctrl(), &page->Model().Arrays()}; };
    m_configHooks.clear = [page] { page->ClearAll(); };
    m_configHooks.setButtons = [page](const ButtonStates& rules) { page->SetActionButtons(rules); };
}

void CMirelIIUtilityDlg::LoadSkin()
{
    // Loading goes on after a missing bitmap, so the user sees one message however many pieces are
    // absent.
    bool missing = false;
    for (std::size_t i = 0; i < m_skin.size(); ++i) {
        m_skin[i] = LoadSkinBitmap(kSkinKeys[i]);
        missing |= m_skin[i].isNull();
    }
    if (missing)
        ShowMsg(1, Owner(), ReadIniStringKey("IDS_ERR_IMAGE_MISSING"), ReadIniStringKey("IDS_ZEM_LOGO"),
                MB_ICONEXCLAMATION);
}

void CMirelIIUtilityDlg::StartTimers()
{
    // The minimize timer counts in units of 10 ms and the others in seconds: 1 means 10 ms here
    // but 1000 ms for the tray timer.
    if (m_logic.PopupOff())
        SetMinimizeTimer(1);
    SetHdCheckTimer(3);
    SetTrayCheckTimer(1);
    SetUpdateTimer(1);
}

// QTimer::start() on a running timer restarts it with the new interval, so these setters also
// change the pace later on.
void CMirelIIUtilityDlg::SetTrayCheckTimer(int seconds) { m_trayTimer.start(seconds * 1000); }
void CMirelIIUtilityDlg::SetHdCheckTimer(int seconds) { m_hdTimer.start(seconds * 1000); }
void CMirelIIUtilityDlg::SetUpdateTimer(int seconds) { m_updateTimer.start(seconds * 1000); }
void CMirelIIUtilityDlg::SetMinimizeTimer(int tensOfMs) { m_minimizeTimer.start(tensOfMs * 10); }

// ---- commands ----------------------------------------------------------------------

void CMirelIIUtilityDlg::OnTabButton(int index)
{
    // Exactly one page is visible afterwards, the one at index, which must lie between 0 and
    // kPageCount - 1.
    for (int i = 0; i < kPageCount; ++i)
        m_pages[i]->setVisible(i == index);
    if (m_currentTab != index)
        m_tabs[m_currentTab]->SetCheck(false);
    // Set even if this tab was already the current one, so that a second click on it still leaves
    // it checked.
    m_tabs[index]->SetCheck(true);
    m_currentTab = index;
    // Choosing the tab loads the log afresh each time, but only during a login.
    if (index == kEventTab && g_bLogin)
        m_eventPage->Refresh();
}

void CMirelIIUtilityDlg::OnOpenWindow()
{
    // Brings the window back both from the minimized state and from the hidden state that the
    // close button leaves it in.
    showNormal();
    raise();
    activateWindow();
}

void CMirelIIUtilityDlg::OnBtnRefresh() { m_logic.UpdateAll(true); }

void CMirelIIUtilityDlg::OnBtnViewPds()
{
    Trace("OnBtnViewPds\n");
    // One status window at a time: while it exists, a further press just brings it to the front.
    if (m_sysStatus) {
        m_sysStatus->showNormal();
        m_sysStatus->raise();
        return;
    }
    m_sysStatus = new CViewSysStatus(this);
    m_sysStatus->setAttribute(Qt::WA_DeleteOnClose);
    m_sysStatus->SetModel(&m_configPage->Model());
    m_sysStatus->show();
    // A result of 0 ends the window again right after it was shown; WA_DeleteOnClose makes close()
    // delete it too.
    if (m_sysStatus->UpdateAllDataView() == 0)
        m_sysStatus->close();
}

void CMirelIIUtilityDlg::OnAppExit() { m_logic.OnAppExit(); }

QMenu* CMirelIIUtilityDlg::BuildTrayMenu()
{
    auto* menu = new QMenu(this);
    QAction* open = menu->addAction(IniText("IDS_OpenTool"));
    QAction* exit = menu->addAction(IniText("IDS_ExitApp"));
    // No exit while a refresh holds the application lock.
    exit->setEnabled(!IsAppLockBusy());
    connect(open, &QAction::triggered, this, &CMirelIIUtilityDlg::OnOpenWindow);
    // Queued, so that the exit does not run from inside the menu action's own signal.
    connect(exit, &QAction::triggered, this, &CMirelIIUtilityDlg::OnAppExit, Qt::QueuedConnection);
    return menu;
}

void CMirelIIUtilityDlg::OnTrayMenu()
{
    // Built anew for each request because the exit entry is enabled or disabled at the moment of
    // building. exec() blocks until the menu closes, after which the menu is handed back for
    // deletion.
    QMenu* menu = BuildTrayMenu();
    activateWindow();
    menu->exec(QCursor::pos());
    menu->deleteLater();
}

// ---- window behaviour --------------------------------------------------------------

void CMirelIIUtilityDlg::paintEvent(QPaintEvent*)
{
    if (isMinimized())
        return;
    QPainter p(this);
    // Each rectangle is painted with the bitmap of the same index; the title text follows, or the
    // title bitmap would cover it.
    SkinStretchBmp5(p, m_paintRects, {m_skin[0], m_skin[1], m_skin[2], m_skin[3], m_skin[4]});
    DrawTitleText(p, IniText("IDS_ZEM_LOGO"), m_paintRects[0]);
}

void CMirelIIUtilityDlg::mousePressEvent(QMouseEvent* event)
{
    // A press anywhere drags the window, as on its caption.
    m_drag.Press(this, event);
    QWidget::mousePressEvent(event);
}

void CMirelIIUtilityDlg::mouseMoveEvent(QMouseEvent* event)
{
    m_drag.Move(this, event);
    QWidget::mouseMoveEvent(event);
}

void CMirelIIUtilityDlg::mouseReleaseEvent(QMouseEvent* event)
{
    m_drag.Release();
    QWidget::mouseReleaseEvent(event);
}

void CMirelIIUtilityDlg::keyPressEvent(QKeyEvent* event)
{
    // Enter and Escape do not end the main window.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_F1) {
        Trace("OnHelpInfo\n");
        // Clicking the button in code keeps F1 and the mouse on the same handler.
        m_help->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CMirelIIUtilityDlg::closeEvent(QCloseEvent* event)
{
    // Closing goes the one exit path; the window stays until it is through.
    event->ignore();
    Trace("OnClose\n");
    OnAppExit();
}

// ---- MainView ----------------------------------------------------------------------

void CMirelIIUtilityDlg::PostToUi(std::function<void()> fn)
{
    // Dropped by Qt when the window is gone before it runs.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void CMirelIIUtilityDlg::DisableActionButtons()
{
    // Passes a default-built ButtonStates; before the page has set its hooks the call does
    // nothing.
    if (m_configHooks.setButtons)
        m_configHooks.setButtons(ButtonStates{});
}

void CMirelIIUtilityDlg::ShowPleaseWait(const std::string& text)
{
    // The box is made on first use and kept for later texts until HidePleaseWait lets it go.
    if (!m_wait) {
        m_wait = new CShowStatus;
        m_wait->Create(this);
    }
    // Its top-left corner at the window's centre, moved right and down by a
    // third of its own size.
    m_wait->move(mapToGlobal(rect().center() + QPoint(CShowStatus::kWidth / 3, CShowStatus::kHeight / 3)));
    // With the main window hidden in the tray the box is not shown, though its text is still set.
    if (isVisible())
        m_wait->show();
    m_wait->SetText(QStr(text), CShowStatus::kWaitColor);
}

void CMirelIIUtilityDlg::HidePleaseWait()
{
    // The deletion waits for the event loop, while the pointer is cleared at once, so the next
    // ShowPleaseWait makes a new box.
    if (m_wait)
        m_wait->deleteLater();
    m_wait = nullptr;
}

void CMirelIIUtilityDlg::ClearViews()
{
    if (m_configHooks.clear)
        m_configHooks.clear();
    // The check page is cleared by refreshing it with an empty tree.
    m_checkPage->Refresh(CtrlTreeContent{});
    m_eventPage->Pane()->ResetView();
}

void CMirelIIUtilityDlg::ResetPanes()
{
    m_perfPage->ResetView();
    m_remotePage->ResetView();
}

void CMirelIIUtilityDlg::LoadPanes()
{
    m_perfPage->Refresh();
    m_remotePage->Refresh();
    // The log is reloaded only while its tab is the current one; otherwise OnTabButton loads it
    // when the tab is chosen.
    if (m_currentTab == kEventTab)
        m_eventPage->Refresh();
}

void CMirelIIUtilityDlg::UpdateCheckDiskList()
{
    const ConfigTrees trees = Trees();
    // If no trees hook is set, the page gets an empty tree and so shows no disks.
    m_checkPage->Refresh(trees ? *trees.ctrl : CtrlTreeContent{});
}

void CMirelIIUtilityDlg::EnablePageButtons(bool enable)
{
    m_checkPage->EnableButtons(enable);
    m_perfPage->EnableButtons(enable);
    m_remotePage->EnableButtons(enable);
    // Disabling also empties the event page, while enabling leaves it alone: its buttons follow
    // the pager.
    if (!enable)
        m_eventPage->Pane()->ResetView();
}

int CMirelIIUtilityDlg::RunRebootDialog(int* result)
{
    CRebootLogIn dialog(this, result);
    const int answer = dialog.exec();
    // Closing the dialog or pressing Escape gives Rejected, which is 0; callers get IDCANCEL for
    // that and any other answer unchanged.
    return answer == QDialog::Rejected ? IDCANCEL : answer;
}

void CMirelIIUtilityDlg::RefillTrees()
{
    if (m_configHooks.refill)
        m_configHooks.refill(m_logic.Summary());
    else
        m_logic.AddStateOfAllArrays(); // no array tree yet: the state bits alone
}

ConfigTrees CMirelIIUtilityDlg::Trees() { return m_configHooks.trees ? m_configHooks.trees() : ConfigTrees{}; }

void CMirelIIUtilityDlg::SetActionButtons(const ButtonStates& rules)
{
    if (m_configHooks.setButtons)
        m_configHooks.setButtons(rules);
}

void CMirelIIUtilityDlg::RefillServerList(const std::vector<ServerNode>& found)
{
    m_serverList->Refill();
    m_serverList->AddFoundServers(found);
}

int CMirelIIUtilityDlg::RunLoginDialog(const std::string& address, std::vector<ServerNode>* found)
{
    // A preset first login serves one dialog only and is then reset. Its address, if not empty,
    // takes precedence over the argument, its user name is filled in, and with submit set the
    // dialog sends itself off once shown.
    const bool scripted = m_firstLogin.has_value();
    CRemoteAccessDlg dlg(this, scripted && !m_firstLogin->address.isEmpty() ? m_firstLogin->address : QStr(address));
    if (scripted) {
        if (!m_firstLogin->user.isEmpty())
            dlg.UserEdit()->setText(m_firstLogin->user);
        if (m_firstLogin->submit)
            dlg.SubmitWhenShown(m_firstLogin->password);
        m_firstLogin->password.fill(QChar(0)); // the dialog's edit holds it now
        m_firstLogin.reset();
    }
    // The dialog lives on the stack, so the pointer is valid only while exec() runs and is cleared
    // right after it.
    m_loginDlg = &dlg;
    const int result = dlg.exec();
    m_loginDlg = nullptr;
    // On any other result the caller's list stays untouched; on IDOK found must not be null.
    if (result == IDOK)
        *found = dlg.FoundServers();
    return result;
}

void CMirelIIUtilityDlg::CloseOtherWindows()
{
    // The main window, hidden windows and the wait box are passed over; each of the others is
    // closed by the first of the three ways that fits.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == this || !w->isVisible() || w == m_wait.data())
            continue;
        // Every window of the program answers the exit command its own way.
        if (w->metaObject()->indexOfSlot("OnAppExit()") >= 0)
            QMetaObject::invokeMethod(w, "OnAppExit", Qt::DirectConnection);
        else if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->done(0);
        else
            w->close();
    }
}

void CMirelIIUtilityDlg::EndMainLoop()
{
    // The timers stop first, so no tick reaches the logic once the tray icon is gone. The
    // destructor calls Remove() as well, so Remove() has to cope with a second call. The signal
    // comes last, when all this is done.
    m_trayTimer.stop();
    m_hdTimer.stop();
    m_updateTimer.stop();
    m_minimizeTimer.stop();
    m_tray->Remove();
    hide();
    emit MainLoopEnded();
}

void* CMirelIIUtilityDlg::CreateTaskWindow(const TaskWindowNode& node, const ArrayTreeItem* array,
                                           const CtrlTreeItem* source, const CtrlTreeItem* target)
{
    // No dialog for this node means a null result, which the caller has to expect.
    CDlgTaskProgress* dialog = NewTaskDialog(node, this);
    if (!dialog)
        return nullptr;
    dialog->SetMainWindow(&m_logic);
    // The array is optional; the two disk pointers are passed on as they are, null included.
    if (array)
        dialog->SetArrayItem(*array);
    dialog->SetDiskItems(source, target);
    const QRect owner = frameGeometry();
    // The edges are the last pixels inside the frame: at left 100 and a width of 800, right is
    // 899.
    dialog->SetOwnerRect(owner.left(), owner.top(), owner.right(), owner.bottom(), m_logic.PopupOff());
    return dialog->WindowHandle();
}

void CMirelIIUtilityDlg::ShowTaskWindow(void* window)
{
    // static_cast checks nothing here, so the handle must be one that CreateTaskWindow returned,
    // must not be null and must belong to a dialog that still exists.
    auto* dialog = static_cast<CDlgTaskProgress*>(window);
    // The first call opens the dialog; later ones restore it and bring it to the front.
    if (!dialog->Opened()) {
        dialog->Open();
        return;
    }
    dialog->showNormal();
    dialog->raise();
    dialog->activateWindow();
}

void CMirelIIUtilityDlg::SetStatusText(const std::string& text) { m_status->setText(QStr(text)); }

void CMirelIIUtilityDlg::SetTray(const std::string& tip, int icon)
{
    // The remainder keeps the index within the icons loaded in the constructor: with three of
    // them, 4 selects icon 1.
    m_tray->Modify(m_trayIcons[static_cast<std::size_t>(icon) % m_trayIcons.size()], QStr(tip));
}

} // namespace zukagui
