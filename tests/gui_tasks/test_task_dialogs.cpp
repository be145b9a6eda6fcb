// The progress dialogs on the offscreen platform, opened by a logged-in main
// window against fakes of the session, the queries and the service's tasks:
// a RAID 1 synchronisation to its end, hiding and reopening, stopping, the
// dialogs a login opens by itself, the migration's restart question and a
// replacement that dissolves its pair. Screenshots at an intermediate
// percentage go to <build>/artifacts/gui_tasks/.
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <zem/platform/ExitEndpoint.h>

#include "AppState.h"
#include "CDlgTaskProgress.h"
#include "CMirelIIUtilityDlg.h"
#include "CZemSkinButton.h"
#include "Common.h"
#include "DiskText.h"
#include "FakeSession.h"
#include "FakeTaskService.h"
#include "ResultText.h"
#include "ScriptedMsgBox.h"
#include "ShellLogin.h"
#include "TrayIcon.h"
#include "WidgetTest.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

constexpr int kMirrorSlot = 1;
constexpr std::uint16_t kMirrorMagic = 0x2222;
constexpr int kStripeSlot = 4;
constexpr std::uint16_t kStripeMagic = 0x0404;

// The session whose progress dialogs reach the fake task service.
class TaskSession : public FakeSession {
public:
    explicit TaskSession(FakeTaskService& service) : m_service(service) {}
    std::unique_ptr<AttachedSession> NewAttachedSession() override
    {
        return std::make_unique<FakeAttachedSession>(m_service);
    }
    std::string SessionId() const override { return "7"; }

private:
    FakeTaskService& m_service;
};

NelArrayInfo MirrorRecord()
{
    NelArrayInfo a{};
    a.byRaidType = NEL_RAID_MIRROR;
    a.byMemberCount = 2;
    a.wFlags = NEL_RA_NEED_SYNC;
    a.dw64Capacity = 2048ULL * 1024 * 40;
    a.dwSlot = kMirrorSlot;
    a.bySlot = kMirrorSlot;
    a.wMagic = kMirrorMagic;
    a.byVersion3 = 16;
    std::strcpy(a.szName, "Mirror1");
    return a;
}

NelArrayInfo StripeRecord()
{
    NelArrayInfo a{};
    a.byRaidType = NEL_RAID_STRIPE;
    a.byMemberCount = 2;
    a.dwMigrationPending = 1;
    a.dw64Capacity = 2048ULL * 1024 * 80;
    a.dwSlot = kStripeSlot;
    a.bySlot = kStripeSlot;
    a.wMagic = kStripeMagic;
    a.byVersion3 = 16;
    std::strcpy(a.szName, "Stripe4");
    return a;
}

CtrlTreeItem Disk(std::uint32_t slot, std::uint16_t magic, std::uint8_t channel)
{
    CtrlTreeItem d;
    d.byKind = kCtrlKindDisk;
    d.byChannel = channel;
    NelDeviceInfo device{};
    device.dwSlot = slot;
    device.wMagic = magic;
    device.byChannelId = channel;
    device.byHubPort = 255;
    device.dw64Capacity = 2048ULL * 1024 * 80;
    d.device = device;
    PdLayoutInfo layout{};
    layout.dwPdIndex = slot;
    layout.wMagic = magic;
    layout.dwPartnerPdIndex = -1;
    d.layout = layout;
    return d;
}

// The two trees' item data, as the configuration page keeps them.
struct Trees {
    CtrlTreeContent ctrl;
    ArrayTreeContent arrays;
    const ArrayTreeItem& Array(std::size_t i) const { return arrays.nodes.at(i).item; }
    const CtrlTreeItem& DiskItem(std::size_t i) const { return ctrl.nodes.at(i).item; }
};

// The service's model as the main window's refresh reads it; changed only
// on the user-interface thread.
struct Model {
    std::vector<NelArrayInfo> arrays;
    bool replacing = false;
};

class TaskDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        run.SetUp();
        qx.controllers = {RaidController()};
        CDlgTaskProgress::SetClockForTesting(&clock, 500, 300);
    }
    void TearDown() override
    {
        CDlgTaskProgress::SetClockForTesting(nullptr, 500, 300);
        run.TearDown();
    }

    // The array tree's item data, rebuilt from the model on every refresh.
    void Refill()
    {
        trees.arrays.nodes.clear();
        for (const NelArrayInfo& a : model.arrays) {
            ArrayTreeNode node;
            node.item.byNodeType = kNodeArray;
            node.item.ArrayRec = a;
            ArrayMemberMap members{};
            members.wMagic = a.wMagic;
            members.byMemberCount = a.byMemberCount;
            members.DevInfo[0] = *Disk(0, 100, 0).device;
            members.DevInfo[1] = *Disk(1, 101, 1).device;
            node.item.memberMap = members;
            trees.arrays.nodes.push_back(node);
        }
        CtrlTreeItem source = Disk(2, 102, 0), target = Disk(3, 103, 1);
        if (model.replacing) {
            source.device->dwReplacing = target.device->dwReplacing = 1;
            source.layout->dwInReplacePair = target.layout->dwInReplacePair = 1;
            source.layout->byReplacePairId = target.layout->byReplacePairId = 1;
            source.layout->dwReplaceSource = 1;
        }
        trees.ctrl.nodes.clear();
        for (const CtrlTreeItem& d : {source, target}) {
            CtrlTreeNode node;
            node.item = d;
            trees.ctrl.nodes.push_back(node);
        }
        PairReplacementDisks(trees.ctrl);
    }

    void OpenLoggedIn(CMirelIIUtilityDlg& window)
    {
        Refill();
        CMirelIIUtilityDlg::ConfigPageHooks hooks;
        hooks.refill = [this, &window](const ModelSummary&) {
            Refill();
            window.Logic().ClearStateBits();
            for (const ArrayTreeNode& a : trees.arrays.nodes)
                window.Logic().AddArrayState(a.item.ArrayRec);
        };
        hooks.trees = [this] { return ConfigTrees{&trees.ctrl, &trees.arrays}; };
        window.SetConfigPageHooks(hooks);
        LoginWhenAsked(window, QStringLiteral("admin"));
        ASSERT_TRUE(window.OnInitDialog());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // Changes the model on the user-interface thread (the hook runs on the worker).
    void OnCompletePost(std::function<void()> change)
    {
        service.onComplete = [change] { QMetaObject::invokeMethod(qApp, change, Qt::QueuedConnection); };
    }

    // The progress notice the service sends as a task ends.
    void PushProgressNotice(std::uint8_t kind, std::uint8_t status)
    {
        std::vector<std::uint8_t> record(16, 0);
        record[0] = kind;
        record[12] = 100;
        record[14] = status;
        session.PushNotice(kNoticeTaskProgress, record);
    }

    static CDlgTaskProgress* Dialog(void* window) { return static_cast<CDlgTaskProgress*>(window); }

    ShellRun run;
    FakeTaskService service;
    TaskSession session{service};
    FakeQxShell qx;
    ScriptedMsgBox boxes;
    FastClock clock{60}; // each half-second poll is half a minute of task time
    Model model;
    Trees trees;
};

// Runs the event loop, deferred deletions included, until the dialog is gone.
bool WaitGone(const QPointer<CDlgTaskProgress>& dialog, int ms = 5000)
{
    return WaitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return dialog.isNull();
        },
        ms);
}

} // namespace

TEST_F(TaskDialogs, AMirrorSynchronisationClimbsToTheEndAndTheArrayReadsNormal)
{
    model.arrays = {MirrorRecord()};
    qx.arrays[kMirrorSlot] = MirrorRecord();
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    OnCompletePost([this] {
        model.arrays[0].wFlags = 0;
        PushProgressNotice(kTaskSyncMirror, 4);
    });

    service.HoldAt(40);
    CDlgTaskProgress* dialog = Dialog(window.Logic().OpenSyncMirrorWindow(trees.Array(0)));
    ASSERT_NE(dialog, nullptr);
    QPointer<CDlgTaskProgress> alive(dialog);
    QSignalSpy finished(dialog, &QDialog::finished);
    ASSERT_TRUE(WaitFor([&] { return dialog->ProgressBar()->value() == 40; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    Shot(dialog, QStringLiteral("sync_mirror_40"));
    // 40 % after four polls of half a minute, 30 % of it since the first reply.
    EXPECT_EQ(dialog->StatusText()->text(), QStringLiteral("40% finished, 3 minutes left"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("RAID1 Synchronization"));
    EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(dialog->mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(dialog->InfoBox()->toPlainText().contains(QStringLiteral("Source disk location:")));
    EXPECT_TRUE(dialog->InfoBox()->isReadOnly());
    ASSERT_NE(dialog->StopButton(), nullptr);
    EXPECT_EQ(dialog->StopButton()->text(), QStringLiteral("Stop"));
    EXPECT_EQ(dialog->HideButton()->text(), QStringLiteral("Hide"));
    // Centred across the main window, on its bottom edge.
    const QRect owner = window.frameGeometry();
    EXPECT_EQ(dialog->x(), owner.left() + (owner.width() - dialog->width()) / 2);
    EXPECT_EQ(dialog->y(), owner.top() + owner.height() - dialog->height() / 2);
    // Asking again brings the open one.
    EXPECT_EQ(window.Logic().OpenSyncMirrorWindow(trees.Array(0)), dialog);

    service.Release();
    ASSERT_TRUE(WaitGone(alive));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), 1);
    EXPECT_EQ(service.CountAction(kTaskActionStart), 1);
    EXPECT_EQ(service.TaskState(), FakeTaskService::kComplete);
    EXPECT_EQ(service.OpenConnections(), 0);
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(window.Logic().TaskWindows().Count(), 0);

    // The completion notice refreshes the tree: the array reads normal.
    std::string status;
    ASSERT_TRUE(WaitFor([&] {
        GetArrayStatusText(&trees.arrays.nodes[0].item.ArrayRec, status);
        return status == "Normal";
    }));
}

TEST_F(TaskDialogs, HiddenAndReopenedTheDialogShowsTheSameTaskAndStopAsksFirst)
{
    model.arrays = {MirrorRecord()};
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    service.HoldAt(30);
    CDlgTaskProgress* first = Dialog(window.Logic().OpenSyncMirrorWindow(trees.Array(0)));
    ASSERT_NE(first, nullptr);
    QPointer<CDlgTaskProgress> firstAlive(first);
    QSignalSpy firstFinished(first, &QDialog::finished);
    ASSERT_TRUE(WaitFor([&] { return first->ProgressBar()->value() == 30; }));

    first->HideButton()->click();
    ASSERT_EQ(firstFinished.count(), 1);
    EXPECT_EQ(firstFinished[0][0].toInt(), IDCANCEL);
    ASSERT_TRUE(WaitGone(firstAlive));
    EXPECT_EQ(service.TaskState(), FakeTaskService::kRunning);
    EXPECT_EQ(service.CountAction(kTaskActionStop), 0);

    // Reopened from the menu: the tree now shows the task running.
    trees.arrays.nodes[0].item.ArrayRec.dwRunningTask = 1;
    CDlgTaskProgress* second = Dialog(window.Logic().OpenSyncMirrorWindow(trees.Array(0)));
    ASSERT_NE(second, nullptr);
    QPointer<CDlgTaskProgress> secondAlive(second);
    ASSERT_TRUE(WaitFor([&] { return second->ProgressBar()->value() == 30; }));
    Shot(second, QStringLiteral("sync_mirror_reopened_30"));
    EXPECT_EQ(service.CountAction(kTaskActionStart), 1); // only the first dialog started it
    EXPECT_TRUE(second->StatusText()->text().startsWith(QStringLiteral("30% finished, ")));

    // Stop, answered No: nothing changes.
    boxes.Answer({IDNO});
    second->StopButton()->click();
    ASSERT_EQ(boxes.Count(), 1u);
    const auto box = boxes.Boxes()[0];
    EXPECT_EQ(box.text, "Do you want to stop the current synchronization?");
    EXPECT_EQ(box.caption, "RAID Synchronization");
    EXPECT_EQ(box.type, MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL);
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(service.CountAction(kTaskActionStop), 0);

    // Yes: the service stops the task and the dialog goes.
    boxes.Answer({IDYES});
    second->StopButton()->click();
    EXPECT_EQ(service.CountAction(kTaskActionStop), 1);
    EXPECT_EQ(service.TaskState(), FakeTaskService::kStopped);
    ASSERT_TRUE(WaitGone(secondAlive));
    EXPECT_EQ(boxes.Count(), 2u);
}

TEST_F(TaskDialogs, ALoginWhileATaskRunsOpensItsDialogByItself)
{
    NelArrayInfo running = MirrorRecord();
    running.dwRunningTask = 1;
    model.arrays = {running};
    service.RunTask(TaskTarget{kTaskSyncMirror, kMirrorSlot, 0, kMirrorMagic, 0}, 60);
    service.HoldAt(60);
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);

    auto openDialog = [&]() -> CDlgTaskProgress* {
        for (CDlgSyncMirror* d : window.findChildren<CDlgSyncMirror*>())
            if (d->isVisible() && d->Result() < 0)
                return d;
        return nullptr;
    };
    ASSERT_TRUE(WaitFor([&] { return openDialog() && openDialog()->ProgressBar()->value() == 60; }));
    QPointer<CDlgTaskProgress> before(openDialog());
    EXPECT_TRUE(window.Logic().StateBits() & kStateNeedSync);

    // A new login (to the same server) closes it with the old session and
    // opens it again with the new one.
    LoginWhenAsked(window, QStringLiteral("admin"));
    ASSERT_TRUE(window.Logic().ReLogin("127.0.0.1"));
    ASSERT_TRUE(WaitGone(before));
    ASSERT_TRUE(WaitFor([&] { return openDialog() && openDialog()->ProgressBar()->value() == 60; }));
    Shot(openDialog(), QStringLiteral("sync_mirror_after_login_60"));
    EXPECT_EQ(service.CountAction(kTaskActionStart), 0);
    EXPECT_EQ(window.Logic().TaskWindows().Count(), 1);
    EXPECT_EQ(g_bLogin.load(), 1);
}

TEST_F(TaskDialogs, AMigrationEndsWithTheRestartQuestion)
{
    model.arrays = {StripeRecord()};
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    service.HoldAt(50);
    CDlgTaskProgress* dialog = Dialog(window.Logic().OpenMigrateWindow(trees.Array(0)));
    ASSERT_NE(dialog, nullptr);
    QPointer<CDlgTaskProgress> alive(dialog);
    ASSERT_TRUE(WaitFor([&] { return dialog->ProgressBar()->value() == 50; }));
    Shot(dialog, QStringLiteral("migration_50"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("RAID Migration"));
    EXPECT_TRUE(dialog->InfoBox()->toPlainText().contains(QStringLiteral("Stripe4")));

    boxes.Answer({IDNO});
    service.Release();
    ASSERT_TRUE(WaitGone(alive));
    ASSERT_EQ(boxes.Count(), 1u);
    const auto box = boxes.Boxes()[0];
    EXPECT_EQ(box.text, MigrationRebootQuestion(kStripeSlot));
    EXPECT_EQ(box.caption, "RAID Migration");
    EXPECT_EQ(box.type, MB_YESNO | MB_ICONINFORMATION | MB_SYSTEMMODAL);
    EXPECT_EQ(box.owner, nullptr);
    const auto requests = service.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].record[0], kTaskMigrate);
    EXPECT_EQ(requests[0].record[2], kStripeSlot);
}

TEST_F(TaskDialogs, AReplacementEndsWithThePairDissolved)
{
    model.replacing = true;
    OnCompletePost([this] {
        model.replacing = false;
        PushProgressNotice(kTaskReplace, 4);
    });
    // Held before it completes, for the screenshot.
    service.HoldAt(50);
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    // A replacement runs already: the login opened its dialog; it is found.
    ASSERT_TRUE(HasReplacePairDisk(trees.ctrl));
    void* found = nullptr;
    ASSERT_TRUE(window.Logic().TaskWindows().FindReplace(2, 3, 102, 103, &found));
    CDlgTaskProgress* dialog = Dialog(window.Logic().OpenReplaceWindow(trees.DiskItem(0), trees.DiskItem(1)));
    EXPECT_EQ(dialog, found);
    QPointer<CDlgTaskProgress> alive(dialog);
    QSignalSpy finished(dialog, &QDialog::finished);
    ASSERT_TRUE(WaitFor([&] { return dialog->ProgressBar()->value() == 50; }));
    Shot(dialog, QStringLiteral("replacement_50"));
    EXPECT_EQ(dialog->StopButton(), nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("HDD Replacement"));
    EXPECT_TRUE(dialog->InfoBox()->toPlainText().contains(QStringLiteral("Target disk location:")));

    service.Release();
    ASSERT_TRUE(WaitGone(alive));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), 1);
    // Its start went out although the pair was known to be replacing.
    EXPECT_EQ(service.CountAction(kTaskActionStart), 1);
    EXPECT_EQ(service.CountAction(kTaskActionStop), 0);
    // The notice asks for a full refresh: the pair is gone from the tree.
    ASSERT_TRUE(WaitFor([&] { return !HasReplacePairDisk(trees.ctrl); }));
    EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(TaskDialogs, ARefusedStartShowsItsCodeOverTheDialogAndEndsIt)
{
    model.arrays = {MirrorRecord()};
    service.startRefusal = 1116; // another task runs
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    CDlgTaskProgress* dialog = Dialog(window.Logic().OpenSyncMirrorWindow(trees.Array(0)));
    ASSERT_NE(dialog, nullptr);
    QPointer<CDlgTaskProgress> alive(dialog);
    QSignalSpy finished(dialog, &QDialog::finished);
    ASSERT_TRUE(WaitGone(alive));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), 2);
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, ResultText(1116));
    EXPECT_EQ(boxes.Boxes()[0].owner, static_cast<void*>(static_cast<QWidget*>(dialog)));
    EXPECT_EQ(service.CountAction(kTaskActionQuery), 0);
}

TEST_F(TaskDialogs, NewsThatArrivesAfterTheDialogClosedIsDropped)
{
    model.arrays = {MirrorRecord()};
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    service.HoldAt(20);
    CDlgTaskProgress* dialog = Dialog(window.Logic().OpenSyncMirrorWindow(trees.Array(0)));
    ASSERT_NE(dialog, nullptr);
    QPointer<CDlgTaskProgress> alive(dialog);
    ASSERT_TRUE(WaitFor([&] { return dialog->ProgressBar()->value() == 20; }));
    // Hidden while progress is still queued for it: nothing reaches the
    // closed dialog, and the program goes on.
    service.Release();
    dialog->HideButton()->click();
    ASSERT_TRUE(WaitGone(alive));
    QTest::qWait(50);
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(window.Logic().TaskWindows().Count(), 0);
}

TEST_F(TaskDialogs, ADialogWhoseWorkerIsLateClosesAndStaysUntilTheWorkerEnds)
{
    CDlgTaskProgress::SetClockForTesting(&clock, 500, 300, /*workerWaitMs=*/100);
    model.arrays = {MirrorRecord()};
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    OpenLoggedIn(window);
    service.HoldAt(20);
    service.BlockStops();
    CDlgTaskProgress* dialog = Dialog(window.Logic().OpenSyncMirrorWindow(trees.Array(0)));
    ASSERT_NE(dialog, nullptr);
    QPointer<CDlgTaskProgress> alive(dialog);
    QSignalSpy finished(dialog, &QDialog::finished);
    ASSERT_TRUE(WaitFor([&] { return dialog->ProgressBar()->value() == 20; }));

    boxes.Answer({IDYES});
    dialog->StopButton()->click();
    // Closed after its wait, out of the list, while the stop still runs.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(window.Logic().TaskWindows().Count(), 0);
    QTest::qWait(50);
    EXPECT_FALSE(alive.isNull());
    // A new request opens a new window meanwhile, on the running task.
    trees.arrays.nodes[0].item.ArrayRec.dwRunningTask = 1;
    CDlgTaskProgress* again = Dialog(window.Logic().OpenSyncMirrorWindow(trees.Array(0)));
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, dialog);
    QPointer<CDlgTaskProgress> againAlive(again);
    ASSERT_TRUE(WaitFor([&] { return again->ProgressBar()->value() == 20; }));

    service.ReleaseStops();
    ASSERT_TRUE(WaitGone(alive));
    EXPECT_EQ(service.TaskState(), FakeTaskService::kStopped);
    // The new one sees the stopped task and says so.
    ASSERT_TRUE(WaitGone(againAlive));
    ASSERT_EQ(boxes.Count(), 2u);
    EXPECT_EQ(boxes.Boxes()[1].text, ResultText(1117));
}
