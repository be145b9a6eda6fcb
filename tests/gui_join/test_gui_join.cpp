// The main window with its check, performance, event and remote-control
// pages and the HDD layout view, logged in through the remote client to the
// real zukaserv on the simulator, both on loopback in a scratch folder.
// Screenshots under <build>/artifacts/gui_join/.
#include "JoinedWindow.h"

using namespace zukagui::test::join;

TEST_F(JoinedWindow, ARiskySmartStatusShowsOnTheCheckPageAndTheSmartDataIsLogged)
{
    // The SMART data is read from disks on a channel port itself or behind a
    // port multiplier: the last port's hub gives way to a disk of its own,
    // whose SMART status turns bad.
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}, [&] {
        ASSERT_TRUE(Sim({{"cmd", "remove-hub"}, {"channel", 1}, {"port", 1}}));
        ASSERT_TRUE(Sim({{"cmd", "add-disk"}, {"serial", kDirectDisk}, {"sizeGiB", 2}, {"channel", 1}, {"port", 1}}));
        ASSERT_TRUE(Sim({{"cmd", "set-smart"}, {"serial", kDirectDisk}, {"status", 1}}));
    }));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    Click(window.TabButton(kCheckTab));
    ASSERT_EQ(window.CurrentTab(), kCheckTab);
    CDlgCheckDisk* pane = window.CheckPage()->Pane();
    CZemSkinListCtrl* list = pane->List();
    ASSERT_EQ(list->GetItemCount(), DiskCount(window));
    ASSERT_TRUE(pane->CheckNowButton()->isEnabled());

    // Check now: the service checks every disk; the degrading one refreshes the views.
    Click(pane->CheckNowButton());
    const QString risk = IniText("IDS_RISK_OF_DATA_LOSS");
    ASSERT_TRUE(WaitFor([&] { return RowWithStatus(list, risk) >= 0; }, 5000));
    const int row = RowWithStatus(list, risk);
    EXPECT_TRUE(list->GetItemText(row, 1).contains(QString::fromLatin1(kDirectDisk)))
        << list->GetItemText(row, 1).toStdString();
    EXPECT_EQ(list->GetItemText(row == 0 ? 1 : 0, 2), IniText("IDS_FUNC_NORMAL"));
    Shot(&window, QStringLiteral("check_page_risk"));

    // The S.M.A.R.T data: every disk's record in the log, the report shown,
    // and the log's history opened in the viewer with the log as its argument.
    std::string logPath;
    const QString report = ReadSmartDataAndHistory(pane, QStringLiteral("smart_data_view"), &logPath);
    EXPECT_TRUE(report.contains(QString::fromLatin1(kDirectDisk))) << report.toStdString();
    // One block: the disks behind the simulator's other hubs are not read.
    EXPECT_EQ(ReadFile(logPath).size(), kSmartBlockSize);
}

TEST_F(JoinedWindow, TheLayoutViewOfNineDisksReachesItsThirdPage)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}, [&] {
        for (int i = 9; i < cmdsim::kDisks; ++i)
            ASSERT_TRUE(Sim({{"cmd", "remove-disk"}, {"serial", cmdsim::serial(i)}}));
    }));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_EQ(DiskCount(window), 9);
    window.OnBtnViewPds();
    CViewSysStatus* view = window.SysStatusView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_EQ(view->Pager().Pages(), 3);
    ASSERT_TRUE(view->ScrollBar()->isVisible());
    Shot(view, QStringLiteral("layout_first_page"));
    // A second press brings the open view forward rather than another one.
    window.OnBtnViewPds();
    EXPECT_EQ(window.SysStatusView(), view);

    CSkinScrollBar* bar = view->ScrollBar();
    const QPoint down(bar->width() / 2, bar->height() - bar->Thickness() / 2);
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(bar, Qt::LeftButton, {}, down);
    EXPECT_EQ(view->Pager().Page(), 2);
    EXPECT_TRUE(view->RowBar(0)->isVisible());
    EXPECT_FALSE(view->RowBar(1)->isVisible());
    Shot(view, QStringLiteral("layout_last_page"));
    view->close();
    EXPECT_TRUE(WaitFor([&] { return window.SysStatusView() == nullptr; }, 2000));
}

TEST_F(JoinedWindow, TheEventPagePagesThroughFortyServiceEvents)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    // Forty refused requests, each an error item of the service's log.
    ASSERT_NO_FATAL_FAILURE(RaiseRefusedEvents(40));

    Click(window.TabButton(kEventTab));
    CDlgViewEvent* pane = window.EventPage()->Pane();
    CZemSkinListCtrl* list = pane->List();
    ASSERT_EQ(list->GetItemCount(), 15);
    EXPECT_GE(pane->Pager().Total(), 40u);
    EXPECT_FALSE(pane->Button(EventPager::kUp)->isEnabled());
    bool refusalShown = false;
    for (int row = 0; row < list->GetItemCount(); ++row)
        refusalShown |= list->GetItemText(row, 2).contains(QStringLiteral("remove spare failed"));
    EXPECT_TRUE(refusalShown);
    Shot(&window, QStringLiteral("event_latest"));

    const std::uint32_t latest = pane->Pager().Pos();
    Click(pane->Button(EventPager::kDown));
    EXPECT_EQ(pane->Pager().Pos(), latest - 15);
    EXPECT_EQ(list->GetItemCount(), 15);
    Click(pane->Button(EventPager::kDown));
    EXPECT_EQ(pane->Pager().Pos(), latest - 30);
    Click(pane->Button(EventPager::kEnd));
    EXPECT_FALSE(pane->Button(EventPager::kDown)->isEnabled());
    EXPECT_FALSE(pane->Button(EventPager::kEnd)->isEnabled());
    EXPECT_TRUE(pane->Button(EventPager::kLatest)->isEnabled());
    ASSERT_GT(list->GetItemCount(), 0);

    // The selected item's fields below the list.
    list->setFocus();
    list->SetSelectedRow(0);
    EXPECT_EQ(pane->DetailText(), list->GetItemText(0, 2));
    EXPECT_FALSE(pane->TypeText().isEmpty());
    EXPECT_FALSE(pane->TimeText().isEmpty());
    Shot(&window, QStringLiteral("event_end_selected"));
}

TEST_F(JoinedWindow, TheCheckIntervalOfTwoHoursAndAHalfReadsBackAs150Minutes)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    Click(window.TabButton(kPerformanceTab));
    CDlgCheckFreq* pane = window.PerformancePage()->FreqPane();
    ASSERT_TRUE(pane->HoursEdit()->isEnabled());
    pane->HoursEdit()->setText(QStringLiteral("2"));
    pane->MinutesEdit()->setText(QStringLiteral("30"));
    Click(pane->SaveButton());
    std::uint32_t minutes = 0;
    ASSERT_EQ(Qx().NelGetCheckFreq(&minutes), 0);
    EXPECT_EQ(minutes, 150u);
    // The next refresh shows what the service holds.
    window.Logic().UpdateAll(false);
    EXPECT_EQ(pane->HoursEdit()->text(), QStringLiteral("2"));
    EXPECT_EQ(pane->MinutesEdit()->text(), QStringLiteral("30"));
    Shot(&window, QStringLiteral("check_interval"));
}

TEST_F(JoinedWindow, TheAdminPasswordIsChangedAndANewLoginUsesIt)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    Click(window.TabButton(kRemoteTab));
    CDlgChangePwd* pane = window.RemotePage()->Pane();
    ASSERT_TRUE(pane->OldEdit()->isEnabled());
    const std::string oldPassword = service.password("admin");
    const QString newPassword = QStringLiteral("Changed-Pass-9");
    QTest::keyClicks(pane->OldEdit(), QString::fromStdString(oldPassword));
    QTest::keyClicks(pane->NewEdit(), newPassword);
    QTest::keyClicks(pane->ConfirmEdit(), newPassword);
    Shot(&window, QStringLiteral("password_change"));
    Click(pane->SaveButton());

    auto loginWith = [&](const std::string& password) {
        NelClientSession other;
        int rc = NelConnectServer(&other, "127.0.0.1", service.ports().command);
        if (rc == 0)
            rc = NelLogin(&other, "admin", password.c_str());
        NelDisconnect(&other);
        return rc;
    };
    EXPECT_NE(loginWith(oldPassword), 0);
    EXPECT_EQ(loginWith(newPassword.toStdString()), 0);
}

TEST_F(JoinedWindow, ThePopUpSettingSurvivesARestartOfTheUtility)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    {
        CMirelIIUtilityDlg window(new RecordingTrayIcon);
        ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
        Click(window.TabButton(kPerformanceTab));
        CPerformanceDlg* page = window.PerformancePage();
        Click(page->PopupTab());
        ASSERT_TRUE(page->PopupPane()->isVisible());
        QCheckBox* box = page->PopupPane()->PopupBox();
        ASSERT_TRUE(box->isEnabled());
        EXPECT_TRUE(box->isChecked()); // pop-ups are on until set otherwise
        box->setChecked(false);
        Click(page->PopupPane()->SaveButton());
        EXPECT_TRUE(window.Logic().PopupOff());
        Shot(&window, QStringLiteral("popup_off_saved"));
        window.OnAppExit();
    }
    ResetFlags();
    ASSERT_FALSE(PopupOff());

    CMirelIIUtilityDlg again(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(again));
    EXPECT_TRUE(again.Logic().PopupOff());
    EXPECT_FALSE(again.PerformancePage()->PopupPane()->PopupBox()->isChecked());
    EXPECT_TRUE(again.PerformancePage()->PopupPane()->PopupBox()->isEnabled());
}

TEST_F(JoinedWindow, TheDriverReloadAsksForAnAccountAndRestartsTheMachineOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_EQ(Restarts(), 0u);
    int asked = 0;
    WhenModal<CRebootLogIn>([&](CRebootLogIn* dialog) {
        ++asked;
        EXPECT_EQ(dialog->PasswordEdit()->echoMode(), QLineEdit::Password);
        dialog->UserEdit()->setText(QString::fromLatin1(kReloadUser));
        QTest::keyClicks(dialog->PasswordEdit(), QString::fromLatin1(kReloadSecret));
        Shot(dialog, QStringLiteral("reload_account"));
        Click(dialog->OkButton());
    });
    window.Logic().RunRebootLogIn();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(WaitFor([&] { return Restarts() == 1u; }, 5000)) << Restarts();
    EXPECT_EQ(boxes.Count(), 0u);
}

// A RAID 1 whose failed member was replaced by its spare needs a
// synchronisation; the tree's command opens its progress dialog, which
// starts the task and follows it to the end.
TEST_F(JoinedWindow, AMirrorSynchronisationFromTheTreeClimbsToTheEndAndTheArrayReadsNormal)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_NO_FATAL_FAILURE(RepairMirrorWithItsSpare(window));
    const ArrayTreeItem mirror = *MirrorItem(window);

    QPointer<CDlgTaskProgress> dialog(OpenSyncDialog(window, mirror));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(FollowToTheEnd(dialog, QStringLiteral("sync_mirror_running"), [](const QString& status) {
        EXPECT_TRUE(status.contains(QStringLiteral("left"))) << status.toStdString();
    }));
    EXPECT_EQ(boxes.Count(), 0u);
    window.Logic().UpdateAll(false);
    ASSERT_NE(MirrorItem(window), nullptr);
    std::string status;
    GetArrayStatusText(&MirrorItem(window)->ArrayRec, status);
    EXPECT_EQ(status, ReadIniStringKey("IDS_FUNC_NORMAL"));
    EXPECT_TRUE(service.sim()->control({{"cmd", "check-mirror"}, {"arrayName", "Mirror"}}).value("equal", false));
}

// Hidden during the synchronisation, the dialog comes back through the
// tree's command with the same task; stopping it with Yes stops the task.
TEST_F(JoinedWindow, AHiddenSynchronisationReopensAndStopsWithYes)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_NO_FATAL_FAILURE(RepairMirrorWithItsSpare(window));
    const ArrayTreeItem mirror = *MirrorItem(window);

    QPointer<CDlgTaskProgress> dialog(OpenSyncDialog(window, mirror));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(WaitFor([&] { return dialog && dialog->ProgressBar()->value() > 0; }, 10000));
    const int hiddenAt = dialog->ProgressBar()->value();
    // Hidden: the dialog goes, the task runs on.
    Click(dialog->HideButton());
    ASSERT_TRUE(WaitGone(dialog, 5000));
    window.Logic().UpdateAll(false);
    ASSERT_NE(MirrorItem(window), nullptr);
    const std::uint32_t runningTask = MirrorItem(window)->ArrayRec.dwRunningTask;
    EXPECT_EQ(runningTask, 1u);
    // Reopened from the tree's command: the same task, further on.
    const ArrayTreeItem running = *MirrorItem(window);
    dialog = OpenSyncDialog(window, running);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(WaitFor([&] { return dialog && dialog->ProgressBar()->value() >= hiddenAt; }, 5000));
    Shot(dialog, QStringLiteral("sync_mirror_reopened"));

    boxes.Answer({IDYES});
    Click(dialog->StopButton());
    ASSERT_TRUE(WaitGone(dialog, 10000));
    ASSERT_GE(boxes.Count(), 1u);
    // The service holds no running synchronisation of the mirror any more.
    window.Logic().UpdateAll(false);
    ASSERT_NE(MirrorItem(window), nullptr);
    const std::uint32_t taskAfterStop = MirrorItem(window)->ArrayRec.dwRunningTask;
    EXPECT_EQ(taskAfterStop, 0u);
    EXPECT_FALSE(service.sim()->control({{"cmd", "check-mirror"}, {"arrayName", "Mirror"}}).value("equal", true))
        << "the copy stopped before its end";
}

// A synchronisation that runs when the utility logs in gets its dialog by itself.
TEST_F(JoinedWindow, ALoginWhileASynchronisationRunsOpensItsDialog)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    NelArrayInfo mirror{};
    {
        CMirelIIUtilityDlg first(new RecordingTrayIcon);
        ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(first));
        ASSERT_NO_FATAL_FAILURE(RepairMirrorWithItsSpare(first));
        mirror = MirrorItem(first)->ArrayRec;
        // Started by another client: no dialog of this utility follows it.
        std::array<std::uint8_t, 16> start = SyncRecord(mirror, 1);
        ASSERT_EQ(Qx().NelSyncMigReplace_NET(start.data()), 0);
        EXPECT_EQ(FindSyncDialog(first, mirror), nullptr);
        first.OnAppExit();
    }
    ResetFlags();

    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    QPointer<CDlgTaskProgress> dialog(FindSyncDialog(window, mirror));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(WaitFor([&] { return dialog && dialog->isVisible() && dialog->ProgressBar()->value() > 0; }, 10000));
    Shot(dialog, QStringLiteral("sync_reopened_after_login"));
    ASSERT_TRUE(WaitGone(dialog, 60000));
    EXPECT_TRUE(service.sim()->control({{"cmd", "check-mirror"}, {"arrayName", "Mirror"}}).value("equal", false));
}

// A disk of the mirror paired with a free disk as its hot spare: the
// replacement's dialog, opened from the controller tree's command, copies
// the disk and ends with the pair dissolved.
TEST_F(JoinedWindow, AReplacementFromTheTreeEndsWithThePairDissolved)
{
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    auto diskItem = [&](const std::string& serial) -> const CtrlTreeItem* {
        for (const CtrlTreeNode& n : window.ConfigPage()->Model().Ctrl().nodes)
            if (n.item.device && n.item.layout
                && FieldText(n.item.device->szSerial, sizeof n.item.device->szSerial) == serial)
                return &n.item;
        return nullptr;
    };
    ASSERT_NE(diskItem(cmdsim::serial(0)), nullptr);
    ASSERT_NE(diskItem(cmdsim::serial(2)), nullptr);
    unsigned char request[16];
    MakeHotSpareRequest(*diskItem(cmdsim::serial(0))->layout, *diskItem(cmdsim::serial(2))->layout, request);
    ASSERT_EQ(Qx().NelSyncMigReplace_NET(request), 0);
    window.Logic().UpdateAll(false);
    ASSERT_TRUE(HasReplacePairDisk(window.ConfigPage()->Model().Ctrl()));
    const CtrlTreeItem source = *diskItem(cmdsim::serial(0)), target = *diskItem(cmdsim::serial(2));

    // The target chosen in the tree: the dialog still copies from the source.
    window.WizardHost()->OpenWindow(ID_REPLACEMENT, nullptr, &target, &source);
    void* found = nullptr;
    ASSERT_TRUE(window.Logic().TaskWindows().FindReplace(static_cast<std::uint8_t>(source.device->dwSlot),
                                                         static_cast<std::uint8_t>(target.device->dwSlot),
                                                         source.device->wMagic, target.device->wMagic, &found));
    QPointer<CDlgTaskProgress> dialog(static_cast<CDlgTaskProgress*>(found));
    ASSERT_TRUE(FollowToTheEnd(dialog, QStringLiteral("replacement_running")));
    ASSERT_TRUE(WaitFor(
        [&] {
            window.Logic().UpdateAll(false);
            return !HasReplacePairDisk(window.ConfigPage()->Model().Ctrl());
        },
        5000));
}

// A stripe created keeping the first disk's data: the migration's dialog,
// opened from the array tree's command, copies the disk into the stripe and
// ends with the restart question; the stripe then holds the disk's content.
TEST_F(JoinedWindow, AMigrationFromTheTreeEndsWithTheRestartQuestionAndKeepsTheDisksContent)
{
    // Two small disks in the first hub's first ports, so the copy takes seconds.
    constexpr std::uint64_t kSmallMiB = 32;
    const std::array<std::string, 2> kSmall = {"ZMIG0", "ZMIG1"};
    ASSERT_NO_FATAL_FAILURE(StartService({}, [&] {
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(Sim({{"cmd", "remove-disk"}, {"serial", cmdsim::serial(i)}}));
            ASSERT_TRUE(Sim({{"cmd", "add-disk"}, {"serial", kSmall[i]}, {"sizeMiB", kSmallMiB}, {"channel", 0},
                             {"port", 0}, {"hubPort", i}}));
        }
        ASSERT_TRUE(Sim({{"cmd", "write-pattern"}, {"serial", kSmall[0]}, {"seed", 41}}));
    }));
    const json diskHash = service.sim()->control({{"cmd", "hash"}, {"serial", kSmall[0]}});
    const std::string original = diskHash.value("hash", "");
    ASSERT_FALSE(original.empty()) << diskHash.dump();

    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    std::vector<NelIndexMagic> disks;
    for (const std::string& serial : kSmall)
        for (const CtrlTreeNode& n : window.ConfigPage()->Model().Ctrl().nodes)
            if (n.item.device && FieldText(n.item.device->szSerial, sizeof n.item.device->szSerial) == serial)
                disks.push_back({static_cast<std::int32_t>(n.item.device->dwSlot), n.item.device->wMagic, {0, 0}});
    ASSERT_EQ(disks.size(), kSmall.size());
    NelArrayCreateInfo plan{};
    ASSERT_EQ(Qx().qx_get_array_create_info_by_pds(2, disks.data(), NEL_RAID_STRIPE, 1, &plan), 0);
    const std::uint64_t sizeMiB = plan.dw64MinMiB;
    char name[] = "Kept";
    ASSERT_EQ(Qx().qx_create_stripe_MIRELII(2, disks.data(), static_cast<unsigned>(sizeMiB), 0, 16, name, 1), 0);
    window.Logic().UpdateAll(false);
    auto stripeItem = [&]() -> const ArrayTreeItem* {
        for (const ArrayTreeNode& n : window.ConfigPage()->Model().Arrays().nodes)
            if (n.item.byNodeType == kNodeArray && n.item.ArrayRec.byRaidType == NEL_RAID_STRIPE)
                return &n.item;
        return nullptr;
    };
    ASSERT_NE(stripeItem(), nullptr);
    const ArrayTreeItem stripe = *stripeItem();
    auto stripeHash = [&] {
        return service.sim()
            ->control({{"cmd", "hash"}, {"arrayName", "Kept"}, {"first", 0}, {"count", kSmallMiB * 2048}})
            .value("hash", "");
    };
    // Before the copy the stripe reads half its chunks from the blank disk.
    ASSERT_NE(stripeHash(), original);

    // The restart question answered Yes, the account dialog then cancelled:
    // nothing restarts.
    boxes.Clear();
    int accountAsked = 0;
    WhenModal<CRebootLogIn>([&](CRebootLogIn* dialog) {
        ++accountAsked;
        Click(dialog->CancelButton());
    });
    window.WizardHost()->OpenWindow(ID_MIGRATE_RAID0, &stripe, nullptr, nullptr);
    void* found = nullptr;
    ASSERT_TRUE(window.Logic().TaskWindows().Find(kTaskMigrate, static_cast<std::uint8_t>(stripe.ArrayRec.dwSlot),
                                                  stripe.ArrayRec.wMagic, &found));
    QPointer<CDlgTaskProgress> dialog(static_cast<CDlgTaskProgress*>(found));
    ASSERT_TRUE(FollowToTheEnd(dialog, QStringLiteral("migration_running")));

    const std::vector<ScriptedMsgBox::Box> shown = boxes.Boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, MigrationRebootQuestion(stripe.ArrayRec.dwSlot));
    EXPECT_EQ(shown[0].type & 0xF, static_cast<unsigned>(MB_YESNO));
    EXPECT_TRUE(WaitFor([&] { return accountAsked == 1; }, 3000));
    EXPECT_EQ(Restarts(), 0u);

    EXPECT_EQ(stripeHash(), original);
    window.Logic().UpdateAll(false);
    ASSERT_NE(stripeItem(), nullptr);
    const std::uint32_t taskAfterEnd = stripeItem()->ArrayRec.dwRunningTask;
    EXPECT_EQ(taskAfterEnd, 0u);
}
