/*
 * Carries a background task's progress window from opening to deletion. Open looks up the task
 * kind, builds and shows the controls and starts a TaskWorker, whose reports reach the dialog
 * through TaskDialogSink as calls queued to the user-interface thread. Hide, Stop, program exit
 * and the worker's own end all lead to Finish, which sets m_closing; from then on late news can
 * only delete the object. The setters have to run before Open, since the placing, the report text
 * and the worker's parameters are read from them there. The derived classes supply the report text
 * and, for migration, a question after completion.
 */
#include "CDlgTaskProgress.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QUrl>

#include <cerrno>

#include "AppState.h"
#include "CSkinScrollWnd.h"
#include "CZemSkinButton.h"
#include "ClientSession.h"
#include "Common.h"
#include "DiskText.h"
#include "MainLogic.h"
#include "MsgBox.h"
#include "ResultText.h"
#include "Trace.h"
#include "ZemDraw.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {

// The window's background: the main window's colour (red 222, green 238, blue 254).
constexpr COLORREF kBackColor = 0xFEEEDE;
// Shared by all dialogs. With no clock set, pollMs and settleMs are not used and the worker keeps
// its own defaults; workerWaitMs counts in either case.
struct TestClock {
    TaskClock* clock = nullptr;
    int pollMs = 500;
    int settleMs = 300;
    // How long a closing dialog waits for its worker.
    int workerWaitMs = 20000;
};
TestClock g_testClock;

// A null key leaves that part unset: the two small title buttons pass just a tip, the lower
// buttons just a label.
CZemSkinButton* MakeSkinButton(QWidget* parent, const int (&b)[6], const char* textKey, const char* tipKey)
{
    auto* button = new CZemSkinButton(parent);
    button->SetBitmaps(b[0], b[1], b[2], b[3], b[4], b[5], CZemSkinButton::kBlit);
    if (textKey)
        button->setText(IniText(textKey));
    if (tipKey)
        button->SetTooltipText(IniText(tipKey));
    return button;
}

// "\r\n" line ends as the box shows them.
QString BoxText(const std::string& text)
{
    QString s = QStr(text);
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return s;
}

} // namespace

// The worker's news, queued to the user-interface thread. The dialog is held
// by a QPointer, so what arrives after it is gone is dropped.
class TaskDialogSink : public TaskWorkerSink {
public:
    explicit TaskDialogSink(CDlgTaskProgress* dialog) : m_dialog(dialog) {}

    // The text is converted before queuing, so the queued call owns copies and needs nothing of
    // the worker's. The receiver is qApp, not the dialog, because the dialog may be gone by the
    // time the call is posted or run; the pointer is tested when the call runs.
    void Progress(unsigned percent, const std::string& text) override
    {
        QPointer<CDlgTaskProgress> dialog = m_dialog;
        const QString qtext = QStr(text);
        QMetaObject::invokeMethod(
            qApp,
            [dialog, percent, qtext] {
                if (dialog)
                    dialog->OnWorkerProgress(percent, qtext);
            },
            Qt::QueuedConnection);
    }
    // Queued to the same receiver as Progress, so Qt delivers it after the progress calls the same
    // thread posted earlier.
    void Ended(const TaskEnd& end) override
    {
        QPointer<CDlgTaskProgress> dialog = m_dialog;
        QMetaObject::invokeMethod(
            qApp,
            [dialog, end] {
                if (dialog)
                    dialog->OnWorkerEnded(end);
            },
            Qt::QueuedConnection);
    }

private:
    const QPointer<CDlgTaskProgress> m_dialog;
};

// With no system frame, the title and edges are drawn in paintEvent and dragging is done by the
// mouse handlers.
CDlgTaskProgress::CDlgTaskProgress(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setFixedSize(kWidth, kHeight);
    setModal(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColorFromRef(kBackColor));
    setPalette(pal);
    setAutoFillBackground(true);
}

CDlgTaskProgress::~CDlgTaskProgress()
{
    // A window never outlives its entry, and its worker never outlives it.
    if (m_logic)
        m_logic->TaskWindows().Remove(WindowHandle());
    // Reset explicitly, so that the worker object goes while the dialog's other members still
    // exist.
    m_worker.reset();
}

void CDlgTaskProgress::SetArrayItem(const ArrayTreeItem& array)
{
    // Kept as a copy: the report and the worker's parameters describe the array as it was at this
    // call, whatever the trees do later.
    m_array = array;
    m_members = array.memberMap.value_or(ArrayMemberMap{});
    m_hasArray = true;
}

// Either pointer may be null. Its flag then stays false and the replacement report gets a null
// device for that side, so an item's data counts only together with its flag.
void CDlgTaskProgress::SetDiskItems(const CtrlTreeItem* source, const CtrlTreeItem* target)
{
    m_hasSource = source != nullptr;
    m_hasTarget = target != nullptr;
    if (source)
        m_source = *source;
    if (target)
        m_target = *target;
}

void CDlgTaskProgress::SetOwnerRect(int left, int top, int right, int bottom, bool startMinimised)
{
    // QRect counts both corner points as inside: left 100 and right 899 give a width of 800.
    m_ownerRect = QRect(QPoint(left, top), QPoint(right, bottom));
    m_startMinimised = startMinimised;
}

// Replaces all four values for the whole program. A running worker keeps the timing it was started
// with, but the wait is read when a dialog closes, so it also applies to dialogs already open.
void CDlgTaskProgress::SetClockForTesting(TaskClock* clock, int pollMs, int settleMs, int workerWaitMs)
{
    g_testClock = {clock, pollMs, settleMs, workerWaitMs};
}

// ---- building ------------------------------------------------------------------------

bool CDlgTaskProgress::Open()
{
    // An unknown kind or a second call returns false with nothing changed and nothing scheduled.
    // The false further down is different: Finish has then already ended the dialog and scheduled
    // its deletion.
    m_kindInfo = TaskKindInfoOf(m_node.kind);
    if (!m_kindInfo || m_opened)
        return false;
    m_opened = true;
    setWindowTitle(QString::fromLatin1(m_kindInfo->caption));
    // Needs m_kindInfo, which decides whether there is a Stop button, and must come before the
    // lines that fill m_info, m_status and m_progress.
    BuildControls();
    Place();
    MakeRoundWindow(this, 15, 15);
    m_info->setPlainText(BoxText(ReportText()));
    m_status->clear();
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    if (m_startMinimised)
        showMinimized();
    else
        show();
    if (!StartWorker()) {
        ShowLastErrorBox(ReadIniStringKey(m_kindInfo->threadFailKey) + ReadIniStringKey("IDS_FAILED") + "\n", "");
        // No worker exists that could report an end later, so the deletion has to be scheduled
        // here; hence true.
        Finish(2, true);
        return false;
    }
    return true;
}

void CDlgTaskProgress::BuildControls()
{
    m_minimize = MakeSkinButton(this, {220, 217, 218, 224, 220, 219}, nullptr, "IDS_MINIMIZE");
    m_close = MakeSkinButton(this, {212, 209, 210, 222, 212, 211}, nullptr, "IDS_HIDE");
    m_close->move(kWidth - 30, 12);
    m_minimize->move(kWidth - 54, 12);
    connect(m_minimize, &QAbstractButton::clicked, this, [this] { showMinimized(); });
    connect(m_close, &QAbstractButton::clicked, this, &CDlgTaskProgress::OnHide);

    // The first row below the title strip. bottom() is the last row inside the button, so 1 is
    // added before the margin of 9: a button 20 high at y 12 has bottom 31, and c becomes 41.
    const int c = m_close->geometry().bottom() + 1 + 9;
    const int l = 0, t = 0, r = kWidth, b = kHeight;
    // The order is the one paintEvent passes on: title, left, right, bottom. The edges are 7
    // pixels thick; at 504 by 392 the right one covers x 497 to 503 and the bottom one y 385 to
    // 391.
    m_frame = {QRect(QPoint(l, t), QPoint(r - 1, c - 1)), QRect(QPoint(l, c), QPoint(l + 6, b - 1)),
               QRect(QPoint(r - 7, c), QPoint(r - 1, b - 1)), QRect(QPoint(l, b - 7), QPoint(r - 1, b - 1))};

    m_hide = MakeSkinButton(this, {182, 179, 180, 181, 182, 199}, "IDS_HIDE", nullptr);
    // The lower row is laid out from the button's real size. If it is 80 wide, Hide stands at 504
    // - 24 - 80 = 400 and Stop, which uses the same bitmaps, at 400 - 16 - 80 = 304.
    const QSize button = m_hide->size();
    const int buttonTop = kHeight - 20 - button.height();
    m_hide->move(kWidth - 24 - button.width(), buttonTop);
    connect(m_hide, &QAbstractButton::clicked, this, &CDlgTaskProgress::OnHide);
    // Kinds without a stop question get no Stop button; m_stop stays null and StopButton returns
    // null for them.
    if (m_kindInfo->stopQuestionKey) {
        m_stop = MakeSkinButton(this, {182, 179, 180, 181, 182, 199}, "IDS_STOP", nullptr);
        m_stop->move(m_hide->x() - 16 - button.width(), buttonTop);
        connect(m_stop, &QAbstractButton::clicked, this, &CDlgTaskProgress::OnStop);
    }

    m_group = new QGroupBox(this);
    // Starts 8 below the title strip and ends 12 above the buttons, as 8 + (buttonTop - c - 20) is
    // buttonTop - c - 12.
    m_group->setGeometry(18, c + 8, kWidth - 36, buttonTop - c - 20);
    const int inner = m_group->width() - 24;
    m_info = new QPlainTextEdit(m_group);
    m_info->setReadOnly(true);
    m_info->setGeometry(12, 14, inner, m_group->height() - 86);
    SkinWndScroll(m_info, LoadResBitmap(229));
    m_progress = new QProgressBar(m_group);
    m_progress->setTextVisible(false);
    m_progress->setGeometry(12, m_info->geometry().bottom() + 14, inner, 18);
    m_status = new QLabel(m_group);
    m_status->setGeometry(12, m_progress->geometry().bottom() + 10, inner, 20);
}

void CDlgTaskProgress::Place()
{
    // Without an owner rectangle the default QRect is invalid and the window system chooses the
    // place.
    if (!m_ownerRect.isValid())
        return;
    // Centred across the main window, and on its bottom edge.
    const int left = m_ownerRect.left() + (m_ownerRect.width() - width()) / 2;
    // Half the dialog's height, 196, lies above that edge: an owner at top 100 and 600 high gives
    // 100 + 600 - 196 = 504.
    const int top = m_ownerRect.top() + m_ownerRect.height() - height() / 2;
    move(left, top);
}

// Collects the parameters from the node, the array and the session. A start request is left out
// only when a dialog other than replacement has an array whose dwRunningTask is not zero; the
// worker then just follows the running task.
bool CDlgTaskProgress::StartWorker()
{
    TaskWorkerParams params;
    params.target.kind = m_node.kind;
    params.target.object1 = m_node.id1;
    params.target.object2 = m_node.id2;
    params.target.magic1 = m_node.a;
    params.target.magic2 = m_node.b;
    // RAID 0+1 replaces the node's second value with a pair mask worked out from the member map;
    // without an array the node's value stands.
    if (m_node.kind == kTaskSyncRaid01 && m_hasArray)
        params.target.magic2 = GetRaid01SyncPairMask(&m_members, &m_array.ArrayRec);
    // A replacement pair has no array record that tells whether it runs: a
    // start request goes out on every opening, and "exists" counts as success.
    params.startTask = m_node.kind == kTaskReplace || !m_hasArray || m_array.ArrayRec.dwRunningTask == 0;
    params.watchStop = m_kindInfo && m_kindInfo->stopQuestionKey != nullptr;
    params.host = ServerIp();
    params.sessionId = Session().SessionId();
    if (m_logic) {
        params.windows = &m_logic->TaskWindows();
        params.window = WindowHandle();
    }
    if (g_testClock.clock) {
        params.pollMs = g_testClock.pollMs;
        params.settleMs = g_testClock.settleMs;
    }
    m_worker = std::make_unique<TaskWorker>(std::move(params), Session().NewAttachedSession(),
                                            std::make_shared<TaskDialogSink>(this),
                                            g_testClock.clock ? *g_testClock.clock : SystemTaskClock());
    if (m_worker->Start())
        return true;
    // Destroying the worker may change errno, so the error of the failed start is carried across
    // the reset for the caller.
    const int error = errno;
    m_worker.reset();
    errno = error;
    return false;
}

// ---- the worker's news ---------------------------------------------------------------

void CDlgTaskProgress::OnWorkerProgress(unsigned percent, const QString& text)
{
    // Progress queued before the close can still arrive while the object waits for its deletion.
    if (m_closing)
        return;
    m_progress->setValue(static_cast<int>(percent));
    m_status->setText(text);
}

void CDlgTaskProgress::OnWorkerEnded(const TaskEnd& end)
{
    // Waits until the worker has really ended, because the paths below may delete the dialog and
    // the worker with it.
    if (m_worker)
        m_worker->WaitEnded(INT32_MAX);
    // Also reached when CloseAfterWorker saw the worker end and Finish has already scheduled the
    // deletion; Qt allows deleteLater to be called twice.
    if (m_closing) {
        // Closed before its worker was through: it goes now.
        deleteLater();
        return;
    }
    if (end.outcome == TaskOutcome::Left)
        return; // only after a request of this dialog, which closes it itself
    if (end.box != 0)
        ShowNetLibError(end.box, this);
    if (m_closing)
        return; // closed while the box was up
    const bool completed = end.outcome == TaskOutcome::Completed;
    Finish(completed ? 1 : 2, true);
    // Finish only schedules the deletion, so the object is still alive for this call, although its
    // window has already closed.
    if (completed)
        AfterCompleted();
}

// ---- closing -------------------------------------------------------------------------

void CDlgTaskProgress::CloseAfterWorker(bool stopTask, int result)
{
    if (m_closing)
        return;
    // Stays true when there is no worker or it has already ended. After a timeout it is false: the
    // window closes all the same, Finish leaves the object alive, and OnWorkerEnded deletes it
    // when the late end arrives.
    bool ended = true;
    if (m_worker && !m_worker->Ended()) {
        if (stopTask)
            m_worker->RequestStop();
        else
            m_worker->RequestExit();
        // The worker never waits for this thread, so this wait is bounded by
        // one request to the service.
        ended = m_worker->WaitEnded(g_testClock.workerWaitMs);
        if (!ended)
            Trace("!!! CDlgTaskProgress: the worker did not end in time\n");
    }
    Finish(result, ended);
}

void CDlgTaskProgress::Finish(int result, bool workerEnded)
{
    // Set before done, so that a close event or a handler of the dialog's signals finds the dialog
    // closing and does not begin a second close.
    m_closing = true;
    m_result = result;
    // Out of the list at once, so that the task's next request opens a
    // fresh window even while a late worker is still ending.
    if (m_logic)
        m_logic->TaskWindows().Remove(WindowHandle());
    done(result);
    // A worker still running keeps the object until it reports its end.
    if (workerEnded)
        deleteLater();
}

void CDlgTaskProgress::OnHide() { CloseAfterWorker(false, IDCANCEL); }

// The same path as Hide, with the task left running; only the result differs.
void CDlgTaskProgress::OnAppExit() { CloseAfterWorker(false, IDOK); }

void CDlgTaskProgress::OnStop()
{
    // As a public slot this can be called for a kind that has no Stop button, so the question key
    // is tested again.
    if (!m_kindInfo || !m_kindInfo->stopQuestionKey || m_closing)
        return;
    // Asked before the worker is told anything; any answer but Yes sends no request and closes
    // nothing.
    const int answer = ShowMsg(1, nullptr, ReadIniStringKey(m_kindInfo->stopQuestionKey),
                               ReadIniStringKey(m_kindInfo->stopCaptionKey),
                               MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL);
    if (answer == IDYES)
        CloseAfterWorker(true, IDCANCEL);
}

void CDlgTaskProgress::reject()
{
    // Escape goes the way of Hide: the worker is told before the dialog goes.
    OnHide();
}

void CDlgTaskProgress::closeEvent(QCloseEvent* event)
{
    // The first close request is refused and turned into Hide, which tells the worker and ends the
    // dialog through Finish. Once m_closing is set the event passes on normally.
    if (!m_closing) {
        event->ignore();
        OnHide();
        return;
    }
    QDialog::closeEvent(event);
}

// ---- window behaviour ----------------------------------------------------------------

void CDlgTaskProgress::paintEvent(QPaintEvent*)
{
    // Before Open there is neither a title key nor a frame to draw.
    if (isMinimized() || !m_kindInfo)
        return;
    QPainter p(this);
    DrawSmallDlgSkin(p, m_frame[0], m_frame[1], m_frame[2], m_frame[3]);
    DrawTitleText(p, IniText(m_kindInfo->titleKey), m_frame[0]);
}

void CDlgTaskProgress::mousePressEvent(QMouseEvent* event)
{
    // A press anywhere drags the window, as on its caption.
    m_drag.Press(this, event);
    QDialog::mousePressEvent(event);
}

void CDlgTaskProgress::mouseMoveEvent(QMouseEvent* event)
{
    m_drag.Move(this, event);
    QDialog::mouseMoveEvent(event);
}

void CDlgTaskProgress::mouseReleaseEvent(QMouseEvent* event)
{
    m_drag.Release();
    QDialog::mouseReleaseEvent(event);
}

void CDlgTaskProgress::keyPressEvent(QKeyEvent* event)
{
    // F1 is used up even when the program's folder cannot be found and no page opens. Other keys
    // must reach QDialog, which turns Escape into reject.
    if (event->key() == Qt::Key_F1) {
        std::string dir;
        if (GetModuleDir(dir))
            QDesktopServices::openUrl(QUrl::fromLocalFile(QStr(dir + "help/welcome.html")));
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CDlgTaskProgress::changeEvent(QEvent* event)
{
    // Restored from minimised: the round shape again.
    if (event->type() == QEvent::WindowStateChange && !isMinimized())
        MakeRoundWindow(this, 15, 15);
    QDialog::changeEvent(event);
}

// ---- the family ----------------------------------------------------------------------

std::string CDlgSyncMirror::ReportText() const
{
    // Without an array the text stays empty and the box opens blank. An array that came without a
    // member map passes zeroed member entries.
    std::string out;
    if (m_hasArray)
        FormatMirrorSyncReport(&m_members.DevInfo[0], &m_members.DevInfo[1], &m_array.ArrayRec, out);
    return out;
}

// The RAID 0+1 and RAID 5 dialogs show the task report of the array.
std::string CDlgSyncRAID01::ReportText() const
{
    std::string out;
    if (m_hasArray)
        FormatTaskArrayReport(&m_array.ArrayRec, out);
    return out;
}

std::string CDlgSyncRaid5::ReportText() const
{
    std::string out;
    if (m_hasArray)
        FormatTaskArrayReport(&m_array.ArrayRec, out);
    return out;
}

std::string CDlgMigrateRaid::ReportText() const
{
    std::string out;
    if (m_hasArray)
        FormatTaskArrayReport(&m_array.ArrayRec, out);
    return out;
}

void CDlgMigrateRaid::AfterCompleted()
{
    // The dialog has ended already; what the answer needs is taken first.
    MainLogic* logic = m_logic;
    const int answer = ShowMsg(1, nullptr, MigrationRebootQuestion(m_node.id1), ReadIniStringKey("IDS_RAID_MIGRATION"),
                               MB_YESNO | MB_ICONINFORMATION | MB_SYSTEMMODAL);
    // Yes has an effect only when a main window was set, since the reboot log-in runs there.
    if (answer == IDYES && logic)
        logic->RunRebootLogIn();
}

std::string CDlgHotSpareReplace::ReportText() const
{
    // Each side is passed on its own: a missing item, or an item without a device, becomes a null
    // pointer in the report call.
    std::string out;
    FormatReplaceReport(m_hasSource && m_source.device ? &*m_source.device : nullptr,
                        m_hasTarget && m_target.device ? &*m_target.device : nullptr, out);
    return out;
}

CDlgTaskProgress* NewTaskDialog(const TaskWindowNode& node, QWidget* parent)
{
    CDlgTaskProgress* dialog = nullptr;
    switch (node.kind) {
    case kTaskSyncMirror: dialog = new CDlgSyncMirror(parent); break;
    case kTaskSyncRaid01: dialog = new CDlgSyncRAID01(parent); break;
    case kTaskSyncRaid5: dialog = new CDlgSyncRaid5(parent); break;
    case kTaskMigrate: dialog = new CDlgMigrateRaid(parent); break;
    case kTaskReplace: dialog = new CDlgHotSpareReplace(parent); break;
    default: return nullptr;
    }
    // Open finds the kind through this node. The caller still has to set the main window, the
    // items and the owner rectangle before it calls Open.
    dialog->SetTarget(node);
    return dialog;
}

} // namespace zukagui
