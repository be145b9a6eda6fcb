// The small modeless progress dialogs of the background tasks: RAID 1,
// RAID 0+1 and RAID 5 synchronisation, migration and disk replacement. Each
// shows what the task is about, a progress bar and the time left, and runs
// one TaskWorker on a connection of its own. The worker never touches the
// dialog: its news is queued to the user-interface thread on a QPointer and
// dropped once the dialog has closed. Hide and close leave the task running
// in the service; Stop (after asking) stops it.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>

#include <array>
#include <memory>

#include "ArrayTree.h"
#include "ButtonState.h"
#include "CtrlTree.h"
#include "WindowDrag.h"
#include "TaskWorker.h"

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;

namespace zukagui {

class CZemSkinButton;
class MainLogic;

class CDlgTaskProgress : public QDialog {
    Q_OBJECT
public:
    // 330 x 241 dialog units.
    static constexpr int kWidth = 504, kHeight = 392;

    ~CDlgTaskProgress() override;

    // What the dialog watches, told by the main window before it shows it.
    void SetMainWindow(MainLogic* logic) { m_logic = logic; }
    void SetTarget(const TaskWindowNode& node) { m_node = node; }
    void SetArrayItem(const ArrayTreeItem& array);
    void SetDiskItems(const CtrlTreeItem* source, const CtrlTreeItem* target);
    // The main window's rectangle, and whether to open minimised (pop-up off).
    void SetOwnerRect(int left, int top, int right, int bottom, bool startMinimised);

    // Builds, places and shows the dialog and starts its worker. When the
    // worker cannot start, the box is shown and the dialog ends with result 2.
    bool Open();
    bool Opened() const { return m_opened; }

    // The entry this dialog has in the task-window list.
    void* WindowHandle() { return static_cast<void*>(this); }
    std::uint8_t Kind() const { return m_node.kind; }
    const TaskWindowNode& Node() const { return m_node; }

    QProgressBar* ProgressBar() const { return m_progress; }
    QLabel* StatusText() const { return m_status; }
    QPlainTextEdit* InfoBox() const { return m_info; }
    CZemSkinButton* StopButton() const { return m_stop; }
    CZemSkinButton* HideButton() const { return m_hide; }
    CZemSkinButton* CloseButton() const { return m_close; }
    CZemSkinButton* MinimizeButton() const { return m_minimize; }
    TaskWorker* Worker() const { return m_worker.get(); }
    // The result the dialog ended with (-1 while it runs).
    int Result() const { return m_result; }

    // The worker's clock, for tests that run the task in fast motion, and
    // how long a closing dialog waits for its worker.
    static void SetClockForTesting(TaskClock* clock, int pollMs, int settleMs, int workerWaitMs = 20000);

public slots:
    // The program's exit command.
    void OnAppExit();
    void OnHide();
    void OnStop();

protected:
    explicit CDlgTaskProgress(QWidget* parent);

    // The text of the information box.
    virtual std::string ReportText() const = 0;
    // Starts the worker; false (errno kept) when it cannot.
    bool StartWorker();
    // The migration's question after it completed.
    virtual void AfterCompleted() {}

    MainLogic* m_logic = nullptr;
    TaskWindowNode m_node;
    ArrayTreeItem m_array{};
    ArrayMemberMap m_members{}; // the array item's member map, zero when it had none
    bool m_hasArray = false;
    CtrlTreeItem m_source{}, m_target{};
    bool m_hasSource = false, m_hasTarget = false;

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    friend class TaskDialogSink;
    void BuildControls();
    void Place();
    // Asks the worker to leave (or to stop the task), waits for it up to
    // 20 s and ends the dialog with result.
    void CloseAfterWorker(bool stopTask, int result);
    void Finish(int result, bool workerEnded);
    void OnWorkerProgress(unsigned percent, const QString& text);
    void OnWorkerEnded(const TaskEnd& end);

    const TaskKindInfo* m_kindInfo = nullptr;
    QRect m_ownerRect;
    bool m_startMinimised = false;
    std::array<QRect, 4> m_frame; // title strip, left, right and bottom edges
    CZemSkinButton* m_minimize = nullptr;
    CZemSkinButton* m_close = nullptr;
    CZemSkinButton* m_hide = nullptr;
    CZemSkinButton* m_stop = nullptr;
    QGroupBox* m_group = nullptr;
    QPlainTextEdit* m_info = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_status = nullptr;
    std::unique_ptr<TaskWorker> m_worker;
    bool m_opened = false;
    bool m_closing = false;
    int m_result = -1;
    WindowDrag m_drag;
};

// RAID 1 synchronisation: the two members' places and the copy direction.
class CDlgSyncMirror : public CDlgTaskProgress {
    Q_OBJECT
public:
    explicit CDlgSyncMirror(QWidget* parent = nullptr) : CDlgTaskProgress(parent) {}
    bool CreateSyncThread() { return StartWorker(); }

protected:
    std::string ReportText() const override;
};

class CDlgSyncRAID01 : public CDlgTaskProgress {
    Q_OBJECT
public:
    explicit CDlgSyncRAID01(QWidget* parent = nullptr) : CDlgTaskProgress(parent) {}
    bool CreateSyncThread() { return StartWorker(); }

protected:
    std::string ReportText() const override;
};

class CDlgSyncRaid5 : public CDlgTaskProgress {
    Q_OBJECT
public:
    explicit CDlgSyncRaid5(QWidget* parent = nullptr) : CDlgTaskProgress(parent) {}
    bool CreateSyncThread() { return StartWorker(); }

protected:
    std::string ReportText() const override;
};

// Migration: once complete, asks whether to restart for the new capacity.
class CDlgMigrateRaid : public CDlgTaskProgress {
    Q_OBJECT
public:
    explicit CDlgMigrateRaid(QWidget* parent = nullptr) : CDlgTaskProgress(parent) {}
    bool CreateMigrateThread() { return StartWorker(); }

protected:
    std::string ReportText() const override;
    void AfterCompleted() override;
};

// Disk replacement: no stop button; the worker always sends a start request.
class CDlgHotSpareReplace : public CDlgTaskProgress {
    Q_OBJECT
public:
    explicit CDlgHotSpareReplace(QWidget* parent = nullptr) : CDlgTaskProgress(parent) {}
    bool CreateReplaceThread() { return StartWorker(); }

protected:
    std::string ReportText() const override;
};

// The dialog of a task-window node's kind (nullptr for another kind).
CDlgTaskProgress* NewTaskDialog(const TaskWindowNode& node, QWidget* parent);

} // namespace zukagui
