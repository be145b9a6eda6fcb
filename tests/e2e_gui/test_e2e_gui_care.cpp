// The flows of a user who looks after the arrays: a disk fails and the
// arrays are repaired, a long task is followed, hidden, stopped and found
// again after a new login, a disk is replaced by a hot spare, the disks'
// health is checked, and the event log and the settings are used. The real
// main window drives the real service on the simulator, both on loopback in
// a scratch folder; each flow keeps screenshots of its steps and ends with
// the simulator's hashes of the data that must survive.
#include <QMenu>
#include <QTreeWidgetItemIterator>

#include "CCtrlerTree.h"
#include "CDeviceTree.h"
#include "CServerListDlg.h"
#include "CWizardRemoveRepair.h"
#include "CWizardSpare.h"
#include "CZemWizardButtons.h"
#include "CZemWizardSheet.h"
#include "E2eFlow.h"
#include "JoinedWindow.h"

using namespace zukagui::test::join;

namespace {

constexpr std::uint8_t kOpSyncStep = 0x09;
constexpr std::uint8_t kOpReplaceStep = 0x17;
// Small arrays, so that every synchronisation takes seconds.
constexpr std::uint64_t kArrayMiB = 64;

QString Text(const char* key) { return IniText(key); }
std::string Std(const char* key) { return ReadIniStringKey(key); }

std::string DiskSerial(const NelDeviceInfo& d) { return FieldText(d.szSerial, sizeof d.szSerial); }
std::string ArrayName(const NelArrayInfo& a) { return FieldText(a.szName, sizeof a.szName); }

// Right-clicks the node and picks the entry a user reads in its menu (a
// screenshot of the menu when shot is given); false, with the entries in
// *seen, when the menu had no such enabled entry. What the entry starts
// runs before this returns.
bool ChooseFromMenu(CZemRaidTree* tree, QTreeWidgetItem* node, const QString& entry, QString* seen = nullptr,
                    const QString& shot = {})
{
    if (!node)
        return false;
    tree->scrollToItem(node);
    const QPoint at = tree->visualItemRect(node).center();
    bool picked = false;
    QString entries;
    QTimer pick;
    pick.setInterval(10);
    QObject::connect(&pick, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        pick.stop();
        if (!shot.isEmpty())
            Shot(menu, shot);
        for (QAction* action : menu->actions()) {
            entries += action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (greyed)")) + "; ";
            if (!picked && action->text() == entry && action->isEnabled()) {
                picked = true;
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
            }
        }
        if (!picked)
            menu->close();
    });
    pick.start();
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &click);
    if (seen)
        *seen = entries;
    return picked;
}

// The array tree's node of the array with that name (null: none shown).
QTreeWidgetItem* ArrayNode(CMirelIIUtilityDlg& window, const std::string& name)
{
    CDeviceTree* tree = window.ConfigPage()->ArrayTreePane()->Tree();
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        const auto item = (*it)->data(0, CZemRaidTree::kItemRole).value<ArrayTreeItem>();
        if (item.byNodeType == kNodeArray && ArrayName(item.ArrayRec) == name)
            return *it;
    }
    return nullptr;
}

// The controller tree's node of the disk with that serial (null: none shown).
QTreeWidgetItem* DiskNode(CMirelIIUtilityDlg& window, const std::string& serial)
{
    CCtrlerTree* tree = window.ConfigPage()->CtrlTreePane()->Tree();
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        const auto item = (*it)->data(0, CZemRaidTree::kItemRole).value<CtrlTreeItem>();
        if (item.device && DiskSerial(*item.device) == serial)
            return *it;
    }
    return nullptr;
}

// The array's record as the window's tree last read it.
std::optional<NelArrayInfo> ArrayRecord(CMirelIIUtilityDlg& window, const std::string& name)
{
    for (const ArrayTreeNode& n : window.ConfigPage()->Model().Arrays().nodes)
        if (n.item.byNodeType == kNodeArray && ArrayName(n.item.ArrayRec) == name)
            return n.item.ArrayRec;
    return std::nullopt;
}

// The status text the window gives the array ("" when the tree lacks it).
std::string ArrayStatus(CMirelIIUtilityDlg& window, const std::string& name)
{
    std::string status;
    if (const std::optional<NelArrayInfo> rec = ArrayRecord(window, name))
        GetArrayStatusText(&*rec, status);
    return status;
}

// The disk's name as the wizards' lists show it.
QString DiskRowText(CMirelIIUtilityDlg& window, const std::string& serial)
{
    for (const CtrlTreeNode& n : window.ConfigPage()->Model().Ctrl().nodes)
        if (n.item.device && DiskSerial(*n.item.device) == serial) {
            std::string text;
            FormatDiskNameOf(&*n.item.device, text);
            return QString::fromStdString(text);
        }
    return {};
}

void ClickWizard(CZemWizardSheet* sheet, int id)
{
    QAbstractButton* b = sheet->Button(id);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->isEnabled()) << "wizard button " << id;
    Click(b);
}

// Moves the disk with that text from the page's candidates to its chosen list.
void Pick(CWizardLists* lists, const QString& text)
{
    CZemSkinListCtrl* list = lists->Candidates();
    const auto found = list->findItems(text, Qt::MatchExactly);
    ASSERT_FALSE(found.isEmpty()) << text.toStdString() << " is not offered";
    list->setCurrentItem(found.front());
    ASSERT_TRUE(lists->SelectButton()->isEnabled());
    Click(qobject_cast<QAbstractButton*>(lists->SelectButton()));
}

// The wizard's result page: its heading and text as the user reads them.
QString ResultText(CZemWizardSheet* sheet)
{
    auto* result = dynamic_cast<CFinalNotify*>(sheet->ActivePage());
    return result ? result->Text()->text() : QStringLiteral("(not on the result page)");
}

// Runs the script on the wizard of type T as soon as it shows; a script that
// stopped early (a failed assertion) leaves the wizard cancelled, not open.
template <typename T>
void WhenWizard(std::function<void(T*)> script)
{
    WhenModal<T>([script](T* sheet) {
        script(sheet);
        if (sheet->isVisible())
            sheet->done(0);
    });
}

// The window's button with that caption (null: none).
CZemSkinButton* ButtonWithCaption(QWidget& window, const QString& caption)
{
    for (CZemSkinButton* b : window.findChildren<CZemSkinButton*>())
        if (b->text() == caption)
            return b;
    return nullptr;
}

bool HasBoxWith(const ScriptedMsgBox& boxes, const std::string& text)
{
    for (const ScriptedMsgBox::Box& b : boxes.Boxes())
        if (b.text.find(text) != std::string::npos)
            return true;
    return false;
}

class CareFlow : public JoinedWindow {
protected:
    std::string Hash(const std::string& arrayName)
    {
        const json reply = service.sim()->control({{"cmd", "hash"}, {"arrayName", arrayName}});
        return reply.value("hash", "");
    }
    // A pattern through the whole array; its hash.
    std::string Fill(const std::string& arrayName, int seed)
    {
        EXPECT_TRUE(Sim({{"cmd", "write-pattern"}, {"arrayName", arrayName}, {"seed", seed}}));
        return Hash(arrayName);
    }
    bool MirrorEqual(const std::string& name)
    {
        return service.sim()->control({{"cmd", "check-mirror"}, {"arrayName", name}}).value("equal", false);
    }
    bool ParityConsistent(const std::string& name)
    {
        return service.sim()->control({{"cmd", "check-parity"}, {"arrayName", name}}).value("consistent", false);
    }
    // The simulator's member serials of the array, in member order.
    std::vector<std::string> Members(const std::string& name)
    {
        std::vector<std::string> out;
        const json a = cmdsim::arrayNamed(*service.sim(), name);
        if (a.is_object() && a.contains("members"))
            for (const json& m : a["members"])
                out.push_back(m.is_object() ? m.value("serial", "") : std::string());
        return out;
    }
    // Waits until the window, refreshing on its own timers, shows what cond asks.
    static bool WaitForWindow(const std::function<bool()>& cond, int ms = 15000) { return WaitFor(cond, ms); }

    // The repair wizard from the broken array's menu: with new disks when
    // given, else with the array's spare; its result page must report success.
    void RepairFromTheTree(CMirelIIUtilityDlg& window, const std::string& name, const std::string& newDisk,
                           const QString& shotPrefix)
    {
        const std::optional<NelArrayInfo> broken = ArrayRecord(window, name);
        ASSERT_TRUE(broken.has_value());
        std::string type;
        GetRaidTypeText(broken->byRaidType, type);
        const QString diskText = newDisk.empty() ? QString() : DiskRowText(window, newDisk);
        bool finished = false;
        QString result;
        WhenWizard<CWizardRepairBroken>([&](CWizardRepairBroken* sheet) {
            auto* welcome = dynamic_cast<CRepairBroken_Step1*>(sheet->ActivePage());
            ASSERT_NE(welcome, nullptr);
            EXPECT_FALSE(welcome->Tips()->text().isEmpty());
            Shot(sheet, shotPrefix + QStringLiteral("-wizard"));
            ASSERT_NO_FATAL_FAILURE(ClickWizard(sheet, CZemWizardButtons::kIdNext));
            if (!newDisk.empty()) {
                auto* disks = dynamic_cast<CRepairBroken_Step2*>(sheet->ActivePage());
                ASSERT_NE(disks, nullptr) << "no disk page";
                ASSERT_NO_FATAL_FAILURE(Pick(disks->Lists(), diskText));
                Shot(sheet, shotPrefix + QStringLiteral("-new-disk"));
                ASSERT_NO_FATAL_FAILURE(ClickWizard(sheet, CZemWizardButtons::kIdNext));
            }
            result = ResultText(sheet);
            Shot(sheet, shotPrefix + QStringLiteral("-result"));
            ASSERT_NO_FATAL_FAILURE(ClickWizard(sheet, CZemWizardButtons::kIdFinish));
            finished = true;
        });
        QString entries;
        ASSERT_TRUE(ChooseFromMenu(window.ConfigPage()->ArrayTreePane()->Tree(), ArrayNode(window, name),
                                   Text("IDS_REPAIR_BROKEN"), &entries, shotPrefix + QStringLiteral("-menu")))
            << entries.toStdString();
        ASSERT_TRUE(finished);
        EXPECT_EQ(result.toStdString(), Std("IDS_REPAIR_BROKEN") + Std("IDS_LEFT_BRACKET") + type
                                            + Std("IDS_RIGHT_BRACKET_SUCCESS"));
    }

    // A disk of the array fails in its port ("fail") or is pulled ("pull"),
    // until the window shows the array broken. A pulled disk is a hot-plug
    // change, whose notice refreshes the window by itself; a disk that fails
    // in its port is none and raises no notice: the user sees it after
    // pressing Refresh.
    void LoseDisk(CMirelIIUtilityDlg& window, const std::string& how, int disk, const std::string& name)
    {
        ASSERT_TRUE(Sim({{"cmd", how}, {"serial", cmdsim::serial(disk)}}));
        auto showsBroken = [&] { return ArrayStatus(window, name) == Std("IDS_BROKEN"); };
        if (how != "pull" && !WaitFor(showsBroken, 3000))
            Click(window.RefreshButton());
        ASSERT_TRUE(WaitForWindow(showsBroken)) << ArrayStatus(window, name);
    }
    // The progress dialog the window opened last for a task of that kind.
    static CDlgTaskProgress* LastDialog(CMirelIIUtilityDlg& window, std::uint8_t kind)
    {
        return static_cast<CDlgTaskProgress*>(window.Logic().LastTaskWindow(kind));
    }
    // Picks the synchronisation from the array's menu; its dialog.
    CDlgTaskProgress* SyncFromTheMenu(CMirelIIUtilityDlg& window, const std::string& name, const QString& shot = {})
    {
        QString entries;
        EXPECT_TRUE(ChooseFromMenu(window.ConfigPage()->ArrayTreePane()->Tree(), ArrayNode(window, name),
                                   Text("IDS_SyncMirror"), &entries, shot))
            << entries.toStdString();
        const std::optional<NelArrayInfo> rec = ArrayRecord(window, name);
        return rec ? FindSyncDialog(window, *rec) : nullptr;
    }
    static bool Moving(const QPointer<CDlgTaskProgress>& dialog, int above, int ms = 15000)
    {
        return WaitFor([&] { return dialog && dialog->ProgressBar()->value() > above; }, ms);
    }
    // Logs out and in again as a user does: a double click on the service in
    // the server list, the log-off question answered Yes, the login dialog.
    void LogInAnew(CMirelIIUtilityDlg& window, const std::string& password)
    {
        boxes.Clear();
        LoginWhenAsked(window, password);
        ASSERT_NO_FATAL_FAILURE(DoubleClickTheServer(window));
        ASSERT_TRUE(HasBoxWith(boxes, Std("IDS_LOG_OFF_CLEAR")));
        ASSERT_TRUE(WaitFor([] { return g_bLogin != 0; }, 5000));
    }

    // Answers the login dialog with each password in turn, for as long as it
    // stays open after a refused one (its picture then kept); *tries counts
    // the attempts.
    void LoginWithEach(CMirelIIUtilityDlg& window, std::vector<std::string> passwords, int* tries)
    {
        auto* timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [&window, timer, passwords, tries] {
            CRemoteAccessDlg* dlg = window.LoginDialog();
            if (!dlg || !dlg->isVisible())
                return;
            if (*tries >= static_cast<int>(passwords.size())) {
                timer->deleteLater();
                timer->stop();
                static_cast<QDialog*>(dlg)->done(IDCANCEL);
                return;
            }
            if (*tries > 0)
                Shot(dlg, QStringLiteral("10-settings-login-refused"));
            const QString typed = QString::fromStdString(passwords[static_cast<std::size_t>((*tries)++)]);
            dlg->UserEdit()->setText(QStringLiteral("admin"));
            dlg->PasswordEdit()->clear();
            QTest::keyClicks(dlg->PasswordEdit(), typed);
            dlg->LoginButton()->click();
        });
        QObject::connect(&window, &QObject::destroyed, timer, &QObject::deleteLater);
        timer->start();
    }
    void DoubleClickTheServer(CMirelIIUtilityDlg& window)
    {
        CZemSkinListCtrl* servers = window.ServerList()->List();
        ASSERT_GT(servers->GetItemCount(), 0);
        const QPoint at = servers->visualItemRect(servers->topLevelItem(0)).center();
        QTest::mouseClick(servers->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(servers->viewport(), Qt::LeftButton, {}, at);
    }

    // The synchronisation from the array's menu, its dialog followed to the end.
    void SynchroniseFromTheTree(CMirelIIUtilityDlg& window, const std::string& name, const char* entryKey,
                                std::uint8_t kind, const QString& shot)
    {
        ASSERT_TRUE(WaitForWindow([&] { return ArrayNode(window, name) != nullptr; }));
        QString entries;
        ASSERT_TRUE(ChooseFromMenu(window.ConfigPage()->ArrayTreePane()->Tree(), ArrayNode(window, name),
                                   Text(entryKey), &entries))
            << entries.toStdString();
        QPointer<CDlgTaskProgress> dialog(LastDialog(window, kind));
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(FollowToTheEnd(dialog, shot));
        ASSERT_TRUE(WaitForWindow([&] { return ArrayStatus(window, name) == Std("IDS_NORMAL"); }))
            << ArrayStatus(window, name);
    }
};

// ------------------------------------------------------------------ flow 06

struct RepairCase {
    const char* array;
    const char* how;           // "fail" or "pull"
    int lostDisk;              // its member that goes
    int newDisk;               // the disk the repair takes; -1: the array's spare
    const char* syncEntry;     // the menu entry of the synchronisation after it
    std::uint8_t syncKind;
    const char* shot;
};

TEST_F(CareFlow, ADiskFailsAndEachArrayIsRepairedWithItsDataIntact)
{
    FlowTimer timer(QStringLiteral("06 survive a disk failure and repair"));
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror", kArrayMiB},
                                          {"raid5", {4, 5, 6}, "Parity", kArrayMiB},
                                          {"mirror", {8, 9, 10}, "Spared", kArrayMiB}}));
    const std::map<std::string, std::string> before = {
        {"Mirror", Fill("Mirror", 61)}, {"Parity", Fill("Parity", 62)}, {"Spared", Fill("Spared", 63)}};
    for (const auto& [name, hash] : before)
        ASSERT_FALSE(hash.empty()) << name;

    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    Shot(&window, QStringLiteral("06-repair-healthy"));

    const RepairCase cases[] = {
        {"Mirror", "fail", 0, 2, "IDS_SyncMirror", kTaskSyncMirror, "06-repair-raid1"},
        {"Parity", "pull", 5, 7, "IDS_SyncRaid5", kTaskSyncRaid5, "06-repair-raid5"},
        {"Spared", "fail", 8, -1, "IDS_SyncMirror", kTaskSyncMirror, "06-repair-spare"},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.array);
        const QString shot = QString::fromLatin1(c.shot);
        boxes.Clear();
        ASSERT_NO_FATAL_FAILURE(LoseDisk(window, c.how, c.lostDisk, c.array));
        // Pop-ups are on: a pulled disk is told in a box.
        if (std::string(c.how) == "pull") {
            EXPECT_TRUE(WaitFor([&] { return HasBoxWith(boxes, Std("IDS_DEVICES_HAS_BEEN_HOTPLUGGED")); }, 5000))
                << boxes.Count() << " boxes";
        }
        window.ConfigPage()->ArrayTreePane()->Tree()->setCurrentItem(ArrayNode(window, c.array));
        // The status line and the tray's tip tell of the degraded array.
        EXPECT_TRUE(WaitFor([&] { return window.StatusLine()->text() == Text("IDS_DEGRADING"); }, 3000))
            << window.StatusLine()->text().toStdString();
        EXPECT_TRUE(static_cast<RecordingTrayIcon*>(window.Tray())->lastTip.contains(Text("IDS_DEGRADING")));
        Shot(&window, shot + QStringLiteral("-broken"));

        ASSERT_NO_FATAL_FAILURE(RepairFromTheTree(
            window, c.array, c.newDisk < 0 ? std::string() : cmdsim::serial(c.newDisk), shot));
        ASSERT_TRUE(WaitForWindow([&] { return ArrayStatus(window, c.array) != Std("IDS_BROKEN"); }));
        ASSERT_NO_FATAL_FAILURE(
            SynchroniseFromTheTree(window, c.array, c.syncEntry, c.syncKind, shot + QStringLiteral("-sync")));
        Shot(&window, shot + QStringLiteral("-normal"));

        const std::vector<std::string> members = Members(c.array);
        EXPECT_EQ(std::count(members.begin(), members.end(), cmdsim::serial(c.lostDisk)), 0);
        if (c.newDisk >= 0) {
            EXPECT_EQ(std::count(members.begin(), members.end(), cmdsim::serial(c.newDisk)), 1);
        }
        if (c.syncKind == kTaskSyncRaid5)
            EXPECT_TRUE(ParityConsistent(c.array));
        else
            EXPECT_TRUE(MirrorEqual(c.array));
    }
    for (const auto& [name, hash] : before)
        EXPECT_EQ(Hash(name), hash) << name;
}

// ------------------------------------------------------------------ flow 07

TEST_F(CareFlow, ALongSynchronisationIsHiddenStoppedAndFoundAgainAfterANewLogin)
{
    FlowTimer timer(QStringLiteral("07 follow a long task"));
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1, 2}, "Mirror", kArrayMiB}}));
    const std::string before = Fill("Mirror", 71);
    ASSERT_FALSE(before.empty());
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_NO_FATAL_FAILURE(LoseDisk(window, "fail", 0, "Mirror"));
    ASSERT_NO_FATAL_FAILURE(RepairFromTheTree(window, "Mirror", {}, QStringLiteral("07-long-task-repair")));
    // Every step of the copy is held back, so that the task runs for a while.
    ASSERT_TRUE(Sim({{"cmd", "fault"}, {"type", "delay"}, {"opcode", kOpSyncStep}, {"ms", 40}}));

    ASSERT_TRUE(WaitForWindow([&] { return ArrayNode(window, "Mirror") != nullptr; }));
    QPointer<CDlgTaskProgress> dialog(SyncFromTheMenu(window, "Mirror", QStringLiteral("07-long-task-menu")));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(Moving(dialog, 0));
    Shot(dialog, QStringLiteral("07-long-task-running"));

    // Hidden: the dialog goes, the task runs on and the tree says so.
    const int hiddenAt = dialog->ProgressBar()->value();
    Click(dialog->HideButton());
    ASSERT_TRUE(WaitGone(dialog, 5000));
    ASSERT_TRUE(WaitForWindow([&] { return ArrayStatus(window, "Mirror").find(Std("IDS_SYNCING")) != std::string::npos; }))
        << ArrayStatus(window, "Mirror");
    Shot(&window, QStringLiteral("07-long-task-hidden"));

    // Reopened from the tree: the same task, further on.
    dialog = SyncFromTheMenu(window, "Mirror");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(Moving(dialog, hiddenAt));
    Shot(dialog, QStringLiteral("07-long-task-reopened"));

    // Stopped, the question answered Yes: no task runs, the copy is unfinished.
    boxes.Clear();
    boxes.Answer({IDYES});
    Click(dialog->StopButton());
    ASSERT_TRUE(WaitGone(dialog, 10000));
    ASSERT_TRUE(HasBoxWith(boxes, Std("IDS_IF_CANCEL_CURRENT_SYNC")));
    ASSERT_TRUE(WaitForWindow([&] { return ArrayStatus(window, "Mirror") == Std("IDS_NEED_BE_SYNCHRONIZED"); }))
        << ArrayStatus(window, "Mirror");
    EXPECT_FALSE(MirrorEqual("Mirror")) << "the copy stopped before its end";
    Shot(&window, QStringLiteral("07-long-task-stopped"));

    // Started again from the tree.
    dialog = SyncFromTheMenu(window, "Mirror");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(Moving(dialog, 0));
    const NelArrayInfo mirror = *ArrayRecord(window, "Mirror");

    // A new login finds the running task and opens its dialog again.
    ASSERT_NO_FATAL_FAILURE(LogInAnew(window, service.password("admin")));
    ASSERT_TRUE(WaitGone(dialog, 5000)) << "the old session's dialog stays open";
    QPointer<CDlgTaskProgress> found;
    ASSERT_TRUE(WaitFor(
        [&] {
            found = FindSyncDialog(window, mirror);
            return found && found->isVisible() && found->ProgressBar()->value() > 0;
        },
        10000));
    Shot(found, QStringLiteral("07-long-task-after-login"));
    EXPECT_TRUE(WaitFor([&] { return window.StatusLine()->text() != Text("IDS_LOG_OFF_STATE"); }, 3000));

    ASSERT_TRUE(Sim({{"cmd", "clear-faults"}}));
    ASSERT_TRUE(FollowToTheEnd(found, QStringLiteral("07-long-task-ending")));
    ASSERT_TRUE(WaitForWindow([&] { return ArrayStatus(window, "Mirror") == Std("IDS_NORMAL"); }))
        << ArrayStatus(window, "Mirror");
    Shot(&window, QStringLiteral("07-long-task-done"));
    EXPECT_TRUE(MirrorEqual("Mirror"));
    EXPECT_EQ(Hash("Mirror"), before);
}

// ------------------------------------------------------------------ flow 08

TEST_F(CareFlow, AHotSpareReplacesAMirrorsDiskAndThePairDissolves)
{
    FlowTimer timer(QStringLiteral("08 replace a disk with a hot spare"));
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror", kArrayMiB}}));
    const std::string before = Fill("Mirror", 81);
    ASSERT_FALSE(before.empty());
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    const std::string source = cmdsim::serial(0), target = cmdsim::serial(2);
    const QString sourceText = DiskRowText(window, source), targetText = DiskRowText(window, target);
    // The copy held back step by step, so that its dialog can be hidden midway.
    ASSERT_TRUE(Sim({{"cmd", "fault"}, {"type", "delay"}, {"opcode", kOpReplaceStep}, {"ms", 40}}));

    // The hot-spare wizard pairs the mirror's first disk with a free one.
    bool finished = false;
    QString result;
    WhenWizard<CWizardHotSpare>([&](CWizardHotSpare* sheet) {
        auto* first = dynamic_cast<CHotSpare_Step1*>(sheet->ActivePage());
        ASSERT_NE(first, nullptr);
        ASSERT_NO_FATAL_FAILURE(Pick(first->Lists(), sourceText));
        Shot(sheet, QStringLiteral("08-replace-source"));
        ASSERT_NO_FATAL_FAILURE(ClickWizard(sheet, CZemWizardButtons::kIdNext));
        auto* second = dynamic_cast<CHotSpare_Step2*>(sheet->ActivePage());
        ASSERT_NE(second, nullptr);
        ASSERT_NO_FATAL_FAILURE(Pick(second->Lists(), targetText));
        Shot(sheet, QStringLiteral("08-replace-target"));
        ASSERT_NO_FATAL_FAILURE(ClickWizard(sheet, CZemWizardButtons::kIdNext)); // the data-loss question: Yes
        result = ResultText(sheet);
        ASSERT_NO_FATAL_FAILURE(ClickWizard(sheet, CZemWizardButtons::kIdFinish));
        finished = true;
    });
    boxes.Clear();
    Click(window.ConfigPage()->Button(IDC_BTN_HOTSPARE));
    ASSERT_TRUE(finished);
    EXPECT_TRUE(HasBoxWith(boxes, Std("IDS_MAY_BE_DATA_LOSS_IN_HOT_SPARE ")));
    EXPECT_EQ(result, Text("IDS_HOTSPARE_INIT_SUCC"));

    // The replacement's dialog opened after the wizard; hidden, the copy goes on.
    QPointer<CDlgTaskProgress> dialog(LastDialog(window, kTaskReplace));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(Moving(dialog, 0));
    Shot(dialog, QStringLiteral("08-replace-running"));
    const int hiddenAt = dialog->ProgressBar()->value();
    Click(dialog->HideButton());
    ASSERT_TRUE(WaitGone(dialog, 5000));

    // The replacement command of the source disk in the controller tree
    // brings the dialog back.
    Click(window.ConfigPage()->Button(CConfigDlg::IDC_BTN_CTRL_TREE));
    ASSERT_TRUE(window.ConfigPage()->CtrlTreePane()->isVisible());
    ASSERT_TRUE(WaitForWindow([&] { return DiskNode(window, source) != nullptr; }));
    Shot(&window, QStringLiteral("08-replace-pair-in-tree"));
    QString entries;
    ASSERT_TRUE(ChooseFromMenu(window.ConfigPage()->CtrlTreePane()->Tree(), DiskNode(window, source),
                               Text("IDS_REPLACEMENT"), &entries, QStringLiteral("08-replace-menu")))
        << entries.toStdString();
    dialog = LastDialog(window, kTaskReplace);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(Moving(dialog, hiddenAt));
    ASSERT_TRUE(Sim({{"cmd", "clear-faults"}}));
    ASSERT_TRUE(FollowToTheEnd(dialog, QStringLiteral("08-replace-reopened")));

    // The pair is dissolved and the mirror lies on the new disk.
    ASSERT_TRUE(WaitForWindow([&] { return !HasReplacePairDisk(window.ConfigPage()->Model().Ctrl()); }));
    Click(window.ConfigPage()->Button(CConfigDlg::IDC_BTN_ARRAY_TREE));
    ASSERT_TRUE(WaitForWindow([&] { return ArrayStatus(window, "Mirror") == Std("IDS_NORMAL"); }))
        << ArrayStatus(window, "Mirror");
    Shot(&window, QStringLiteral("08-replace-done"));
    const std::vector<std::string> members = Members("Mirror");
    EXPECT_EQ(std::count(members.begin(), members.end(), source), 0);
    EXPECT_EQ(std::count(members.begin(), members.end(), target), 1);
    EXPECT_TRUE(MirrorEqual("Mirror"));
    EXPECT_EQ(Hash("Mirror"), before);
}

// ------------------------------------------------------------------ flow 09

TEST_F(CareFlow, TheDisksHealthIsCheckedWithItsSmartDataHistoryAndLayout)
{
    FlowTimer timer(QStringLiteral("09 check disk health"));
    // SMART data are read from disks on a channel port itself or behind a
    // port multiplier: the last port's hub gives way to a disk of its own,
    // whose SMART status turns bad.
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror", kArrayMiB}}, [&] {
        ASSERT_TRUE(Sim({{"cmd", "remove-hub"}, {"channel", 1}, {"port", 1}}));
        ASSERT_TRUE(Sim({{"cmd", "add-disk"}, {"serial", kDirectDisk}, {"sizeGiB", 2}, {"channel", 1}, {"port", 1}}));
        ASSERT_TRUE(Sim({{"cmd", "set-smart"}, {"serial", kDirectDisk}, {"status", 1}}));
    }));
    const std::string before = Fill("Mirror", 91);
    const std::string directBefore = service.sim()->control({{"cmd", "hash"}, {"serial", kDirectDisk}}).value("hash", "");
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));

    Click(window.TabButton(kCheckTab));
    ASSERT_EQ(window.CurrentTab(), kCheckTab);
    CDlgCheckDisk* pane = window.CheckPage()->Pane();
    CZemSkinListCtrl* list = pane->List();
    ASSERT_EQ(list->GetItemCount(), DiskCount(window));
    Shot(&window, QStringLiteral("09-health-check-page"));

    // Check now: the risky disk shows, every other disk reads normal.
    Click(pane->CheckNowButton());
    const QString risk = Text("IDS_RISK_OF_DATA_LOSS");
    ASSERT_TRUE(WaitFor([&] { return RowWithStatus(list, risk) >= 0; }, 10000));
    for (int row = 0; row < list->GetItemCount(); ++row) {
        const bool direct = list->GetItemText(row, 1).contains(QString::fromLatin1(kDirectDisk));
        EXPECT_EQ(list->GetItemText(row, 2), direct ? risk : Text("IDS_FUNC_NORMAL"))
            << list->GetItemText(row, 1).toStdString();
    }
    Shot(&window, QStringLiteral("09-health-risk"));

    // The SMART data, and their history opened in the viewer.
    std::string logPath;
    const QString report = ReadSmartDataAndHistory(pane, QStringLiteral("09-health-smart-data"), &logPath);
    EXPECT_TRUE(report.contains(QString::fromLatin1(kDirectDisk))) << report.toStdString();
    EXPECT_NE(ReadFile(logPath).find(kDirectDisk), std::string::npos);

    // The layout of every disk, four to a page, paged to its last page.
    CZemSkinButton* layoutButton = ButtonWithCaption(window, Text("IDS_VIEW_PDS"));
    ASSERT_NE(layoutButton, nullptr);
    Click(layoutButton);
    CViewSysStatus* view = window.SysStatusView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    const int disks = DiskCount(window);
    const int pages = (disks + 3) / 4;
    ASSERT_EQ(view->Pager().Pages(), pages);
    ASSERT_TRUE(view->ScrollBar()->isVisible());
    EXPECT_TRUE(view->ReportEdit()->toPlainText().contains(QStringLiteral("Mirror")))
        << view->ReportEdit()->toPlainText().toStdString();
    Shot(view, QStringLiteral("09-health-layout-first"));
    CSkinScrollBar* bar = view->ScrollBar();
    const QPoint down(bar->width() / 2, bar->height() - bar->Thickness() / 2);
    for (int page = 1; page < pages; ++page) {
        QTest::mouseClick(bar, Qt::LeftButton, {}, down);
        EXPECT_EQ(view->Pager().Page(), page);
    }
    const int lastRows = disks - 4 * (pages - 1);
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(view->RowBar(row)->isVisible(), row < lastRows) << row;
    Shot(view, QStringLiteral("09-health-layout-last"));
    view->close();
    EXPECT_TRUE(WaitFor([&] { return window.SysStatusView() == nullptr; }, 2000));

    EXPECT_EQ(Hash("Mirror"), before);
    EXPECT_EQ(service.sim()->control({{"cmd", "hash"}, {"serial", kDirectDisk}}).value("hash", ""), directBefore);
}

// ------------------------------------------------------------------ flow 10

TEST_F(CareFlow, TheEventLogIsPagedAndTheSettingsAndThePasswordAreChanged)
{
    FlowTimer timer(QStringLiteral("10 event log and settings"));
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror", kArrayMiB}}));
    const std::string before = Fill("Mirror", 101);
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));

    // Many events, each a refused request in the service's log.
    ASSERT_NO_FATAL_FAILURE(RaiseRefusedEvents(40));
    Click(window.TabButton(kEventTab));
    CDlgViewEvent* events = window.EventPage()->Pane();
    CZemSkinListCtrl* list = events->List();
    ASSERT_EQ(list->GetItemCount(), 15);
    EXPECT_GE(events->Pager().Total(), 40u);
    // Items that reached the log within one of its flush periods are
    // written newest first, so the refusals need not lead the page.
    int refusals = 0;
    for (int row = 0; row < list->GetItemCount(); ++row)
        refusals += list->GetItemText(row, 2).contains(QStringLiteral("remove spare failed"));
    EXPECT_GE(refusals, 14);
    Shot(&window, QStringLiteral("10-settings-events-latest"));
    const std::uint32_t latest = events->Pager().Pos();
    Click(events->Button(EventPager::kDown));
    EXPECT_EQ(events->Pager().Pos(), latest - 15);
    Click(events->Button(EventPager::kEnd));
    EXPECT_FALSE(events->Button(EventPager::kDown)->isEnabled());
    ASSERT_GT(list->GetItemCount(), 0);
    list->setFocus();
    list->SetSelectedRow(0);
    EXPECT_EQ(events->DetailText(), list->GetItemText(0, 2));
    Shot(&window, QStringLiteral("10-settings-events-end"));
    Click(events->Button(EventPager::kLatest));
    EXPECT_EQ(events->Pager().Pos(), latest);

    // The check interval: 2 hours 30 minutes, held by the service and shown
    // again after a refresh.
    Click(window.TabButton(kPerformanceTab));
    CDlgCheckFreq* freq = window.PerformancePage()->FreqPane();
    ASSERT_TRUE(freq->HoursEdit()->isEnabled());
    for (auto [edit, value] : {std::pair{freq->HoursEdit(), "2"}, std::pair{freq->MinutesEdit(), "30"}}) {
        edit->selectAll();
        QTest::keyClicks(edit, QString::fromLatin1(value));
    }
    Click(freq->SaveButton());
    std::uint32_t minutes = 0;
    ASSERT_EQ(Qx().NelGetCheckFreq(&minutes), 0);
    EXPECT_EQ(minutes, 150u);
    Click(window.RefreshButton());
    EXPECT_EQ(freq->HoursEdit()->text(), QStringLiteral("2"));
    EXPECT_EQ(freq->MinutesEdit()->text(), QStringLiteral("30"));
    Shot(&window, QStringLiteral("10-settings-check-interval"));

    // Pop-ups: on, a pulled disk is told in a box; off, the next one is not,
    // though the window still refreshes.
    const QString hotplugKey = Text("IDS_DEVICES_HAS_BEEN_HOTPLUGGED");
    const int disksBefore = DiskCount(window);
    boxes.Clear();
    ASSERT_TRUE(Sim({{"cmd", "pull"}, {"serial", cmdsim::serial(15)}}));
    ASSERT_TRUE(WaitFor([&] { return HasBoxWith(boxes, Std("IDS_DEVICES_HAS_BEEN_HOTPLUGGED")); }, 10000));
    ASSERT_TRUE(WaitFor([&] { return DiskCount(window) == disksBefore - 1; }, 5000));
    CPerformanceDlg* performance = window.PerformancePage();
    Click(performance->PopupTab());
    QCheckBox* popups = performance->PopupPane()->PopupBox();
    ASSERT_TRUE(popups->isChecked());
    Click(popups);
    ASSERT_FALSE(popups->isChecked());
    Click(performance->PopupPane()->SaveButton());
    EXPECT_TRUE(window.Logic().PopupOff());
    Shot(&window, QStringLiteral("10-settings-popups-off"));
    boxes.Clear();
    ASSERT_TRUE(Sim({{"cmd", "pull"}, {"serial", cmdsim::serial(14)}}));
    // The refresh and the hot-plug step that would show the box run in one
    // tick of the window's timer.
    ASSERT_TRUE(WaitFor([&] { return DiskCount(window) == disksBefore - 2 && !window.Logic().HotPlugPending(); }, 10000));
    EXPECT_EQ(boxes.Count(), 0u) << boxes.Boxes().front().text;

    // The admin password changed; the next login refuses the old one and
    // takes the new one.
    Click(window.TabButton(kRemoteTab));
    CDlgChangePwd* password = window.RemotePage()->Pane();
    ASSERT_TRUE(password->OldEdit()->isEnabled());
    const std::string oldPassword = service.password("admin");
    const std::string newPassword = "Changed-Pass-9";
    QTest::keyClicks(password->OldEdit(), QString::fromStdString(oldPassword));
    QTest::keyClicks(password->NewEdit(), QString::fromStdString(newPassword));
    QTest::keyClicks(password->ConfirmEdit(), QString::fromStdString(newPassword));
    Shot(&window, QStringLiteral("10-settings-password"));
    boxes.Clear();
    Click(password->SaveButton());
    EXPECT_TRUE(password->OldEdit()->text().isEmpty());
    // Pop-ups are off: the success is told in no box, a failure would be.
    EXPECT_EQ(boxes.Count(), 0u) << boxes.Boxes().front().text;

    int tries = 0;
    boxes.Clear();
    LoginWithEach(window, {oldPassword, newPassword}, &tries);
    ASSERT_NO_FATAL_FAILURE(DoubleClickTheServer(window));
    EXPECT_TRUE(HasBoxWith(boxes, Std("IDS_LOG_OFF_CLEAR")));
    ASSERT_TRUE(WaitFor([] { return g_bLogin != 0; }, 5000));
    EXPECT_EQ(tries, 2);
    EXPECT_TRUE(HasBoxWith(boxes, Std("IDS_INVALID_NAME_PASSWD")));
    ASSERT_TRUE(WaitFor([&] { return DiskCount(window) == disksBefore - 2; }, 5000));
    EXPECT_TRUE(WaitFor([&] { return window.StatusLine()->text() == Text("IDS_NORMAL"); }, 3000))
        << window.StatusLine()->text().toStdString();
    Shot(&window, QStringLiteral("10-settings-new-login"));

    EXPECT_EQ(Hash("Mirror"), before);
}

} // namespace
