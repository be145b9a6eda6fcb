// The first five flows of a user's day with the utility, against the real
// zukaserv on the simulator, both on loopback in a scratch folder with free
// ports: finding the service and logging in, creating an array of each
// type, a mirror that keeps the first disk's data and its synchronisation,
// removing arrays, and a mirror's spare added and removed. The user's side
// goes through the window (the login dialog, the trees' context menus, the
// page's buttons, the wizards' pages, the progress dialog, the boxes); the
// simulator's metadata and data hashes tell what really happened.
// Screenshots under <build>/artifacts/e2e_gui/.
#include <QMenu>
#include <QTreeWidgetItemIterator>

#include <map>
#include <set>

#include "CDeviceTree.h"
#include "CCtrlerTree.h"
#include "CInfoListDlg.h"
#include "CWizardCreate.h"
#include "CWizardRemoveRepair.h"
#include "CWizardSpare.h"
#include "E2eFlow.h"
#include "JoinedWindow.h"
#include "NelMetaImage.h"
#include "TextFormat.h"

using namespace zukagui::test::join;
using zukagui::test::FlowTimer;

namespace {

// The data every flow writes before it changes the configuration and reads
// back after it: the first sectors of a disk or an array.
constexpr std::uint64_t kPatternSectors = 64 * 2048; // 64 MiB

QString Q(const char* key) { return IniText(key); }
std::string T(const char* key) { return ReadIniStringKey(key); }

std::string NameOf(const NelArrayInfo& arr) { return FieldText(arr.szName, sizeof arr.szName); }
std::string SerialOf(const NelDeviceInfo& dev) { return FieldText(dev.szSerial, sizeof dev.szSerial); }

template <typename Item>
Item ItemOf(const QTreeWidgetItem* node)
{
    return node->data(0, CZemRaidTree::kItemRole).value<Item>();
}

// Clicks a node of a tree as a user does: it becomes the selection and the
// information pane shows it.
void ClickNode(QTreeWidget* tree, QTreeWidgetItem* node)
{
    tree->scrollToItem(node);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(node).center());
}

// Right-clicks a node and chooses the entry of that command from the menu
// that opens; false when the menu has no such entry or shows it greyed.
bool ChooseFromMenu(QTreeWidget* tree, QTreeWidgetItem* node, int command)
{
    tree->scrollToItem(node);
    bool chosen = false;
    QPointer<QTimer> timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, command, &chosen] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        timer->stop();
        timer->deleteLater();
        for (QAction* action : menu->actions())
            if (action->data().toInt() == command && action->isEnabled()) {
                menu->setActiveAction(action);
                chosen = true;
            }
        if (chosen)
            QTest::keyClick(menu, Qt::Key_Return);
        else
            menu->close();
    });
    timer->start();
    const QPoint at = tree->visualItemRect(node).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &event);
    // No menu opened: the timer must not wait for a later one.
    if (timer && timer->isActive())
        delete timer;
    return chosen;
}

// Clicks a row of a list control as a user does.
void ClickRow(CZemSkinListCtrl* list, int row)
{
    QTreeWidgetItem* item = list->topLevelItem(row);
    ASSERT_NE(item, nullptr);
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
}

void ClickWizard(CZemWizardSheet& sheet, int id)
{
    QAbstractButton* b = sheet.Button(id);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->isEnabled()) << "wizard button " << id;
    QTest::mouseClick(b, Qt::LeftButton);
}

// Moves the candidate row that names the disk or array to the chosen list.
void Pick(CWizardLists* lists, const std::string& what)
{
    CZemSkinListCtrl* list = lists->Candidates();
    int row = -1;
    for (int i = 0; i < list->GetItemCount(); ++i)
        if (list->GetItemText(i, 0).contains(QString::fromStdString(what)))
            row = i;
    ASSERT_GE(row, 0) << what << " not offered";
    ClickRow(list, row);
    ASSERT_TRUE(lists->SelectButton()->isEnabled()) << what;
    QTest::mouseClick(lists->SelectButton(), Qt::LeftButton);
}

// The result page of a wizard: its heading tells success, its text is returned.
QString ResultPageText(CZemWizardSheet& sheet)
{
    auto* result = dynamic_cast<CFinalNotify*>(sheet.ActivePage());
    EXPECT_TRUE(result) << "not on the result page";
    if (!result)
        return {};
    EXPECT_EQ(result->Heading()->text(), Q("IDS_SUCCESS")) << result->Text()->text().toStdString();
    return result->Text()->text();
}

QString OutcomeText(const char* operation, std::uint8_t type)
{
    std::string typeText;
    GetRaidTypeText(type, typeText);
    return QString::fromStdString(T(operation) + T("IDS_LEFT_BRACKET") + typeText + T("IDS_RIGHT_BRACKET_SUCCESS"));
}

class ArrayFlows : public JoinedWindow {
protected:
    CConfigDlg* Page(CMirelIIUtilityDlg& window) { return window.ConfigPage(); }
    CDeviceTree* ArrayTree(CMirelIIUtilityDlg& window) { return Page(window)->ArrayTreePane()->Tree(); }
    CCtrlerTree* CtrlTree(CMirelIIUtilityDlg& window) { return Page(window)->CtrlTreePane()->Tree(); }

    // The array tree's node of the array with that name, as the tree shows it.
    QTreeWidgetItem* ArrayNode(CMirelIIUtilityDlg& window, const std::string& name)
    {
        for (QTreeWidgetItemIterator it(ArrayTree(window)); *it; ++it) {
            const ArrayTreeItem item = ItemOf<ArrayTreeItem>(*it);
            if (item.byNodeType == kNodeArray && NameOf(item.ArrayRec) == name)
                return *it;
        }
        return nullptr;
    }
    // The serials of the disks below an array's node (members and spare).
    static std::vector<std::string> MemberSerials(QTreeWidgetItem* arrayNode)
    {
        std::vector<std::string> serials;
        std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* node) {
            for (int i = 0; i < node->childCount(); ++i) {
                QTreeWidgetItem* child = node->child(i);
                const ArrayTreeItem item = ItemOf<ArrayTreeItem>(child);
                if (item.byNodeType == kNodeMember && item.bHasDev)
                    serials.push_back(SerialOf(item.DevRec));
                walk(child);
            }
        };
        walk(arrayNode);
        std::sort(serials.begin(), serials.end());
        return serials;
    }
    // What the information pane shows in the row of that label.
    static QString InfoRow(CMirelIIUtilityDlg& window, const char* labelKey)
    {
        CZemSkinListCtrl* list = window.ConfigPage()->InfoPane()->List();
        for (int row = 0; row < list->GetItemCount(); ++row)
            if (list->GetItemText(row, 0).trimmed() == Q(labelKey).trimmed())
                return list->GetItemText(row, 1);
        return {};
    }
    void ShowArrayTree(CMirelIIUtilityDlg& window)
    {
        if (!Page(window)->IsArrayTreeShown())
            Click(Page(window)->Button(CConfigDlg::IDC_BTN_ARRAY_TREE));
        ASSERT_TRUE(Page(window)->IsArrayTreeShown());
    }

    // The simulator's disks that are plugged, by serial.
    std::set<std::string> SimDisks()
    {
        std::set<std::string> serials;
        const json status = service.sim()->status();
        for (const json& d : status["state"]["disks"])
            if (!d["location"].is_null())
                serials.insert(d.value("serial", ""));
        return serials;
    }
    static std::vector<std::string> SimMembers(const json& simArray, bool spares)
    {
        std::vector<std::string> serials;
        for (const json& m : simArray["members"])
            if (m.value("present", false) && m.value("spare", false) == spares)
                serials.push_back(m.value("serial", ""));
        std::sort(serials.begin(), serials.end());
        return serials;
    }

    // A seeded pattern over the first sectors of a disk or an array, and
    // their hash.
    std::string WritePattern(json target, std::uint64_t seed, std::uint64_t sectors = kPatternSectors)
    {
        json write = target;
        write["cmd"] = "write-pattern";
        write["seed"] = seed;
        write["first"] = 0;
        write["count"] = sectors;
        EXPECT_TRUE(Sim(write)) << write.dump();
        return Hash(std::move(target), sectors);
    }
    std::string Hash(json target, std::uint64_t sectors = kPatternSectors)
    {
        target["cmd"] = "hash";
        target["first"] = 0;
        target["count"] = sectors;
        const json reply = service.sim()->control(target);
        EXPECT_TRUE(reply.contains("hash")) << target.dump() << " -> " << reply.dump();
        return reply.value("hash", "");
    }
    static json Disk(const std::string& serial) { return {{"serial", serial}}; }
    static json Array(const std::string& name) { return {{"arrayName", name}}; }

    // Runs `inWizard` on the wizard of type Sheet once it shows modally;
    // `open` is the user's action that opens it. False when none opened.
    template <typename Sheet>
    bool RunWizard(const std::function<void()>& open, const std::function<void(Sheet&)>& inWizard)
    {
        bool ran = false;
        QPointer<QTimer> timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [timer, &ran, &inWizard] {
            auto* sheet = qobject_cast<Sheet*>(QApplication::activeModalWidget());
            if (!sheet)
                return;
            timer->stop();
            timer->deleteLater();
            ran = true;
            EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
            inWizard(*sheet);
            // A failed step must not leave the modal loop running.
            if (sheet->isVisible())
                sheet->reject();
        });
        timer->start();
        open();
        // None opened: the timer must not wait for a later one.
        if (timer && timer->isActive())
            delete timer;
        return ran;
    }

    // The create wizard from the page's button: type, disks, name, the
    // size typed (0: the one offered); `onSizePage` sees the size page. The
    // types the first page offers are kept in offeredTypes.
    struct CreateChoice {
        std::uint8_t type;
        std::vector<std::string> disks;
        std::string name;
        std::uint64_t sizeMiB = 0;
        bool keepData = false;
    };
    std::set<int> offeredTypes;
    void CreateThroughWizard(CMirelIIUtilityDlg& window, const CreateChoice& c, const QString& shotPrefix,
                             const std::function<void(CWizardCreate&, CCreateArray_Step2&)>& onSizePage = {})
    {
        ASSERT_TRUE(Page(window)->Button(IDC_BTN_CREATE)->isEnabled());
        QString outcome;
        const bool ran = RunWizard<CWizardCreate>([&] { Click(Page(window)->Button(IDC_BTN_CREATE)); },
                                                  [&](CWizardCreate& sheet) {
            auto* step1 = dynamic_cast<CCreateArray_Step1*>(sheet.ActivePage());
            ASSERT_TRUE(step1);
            QComboBox* types = step1->TypeCombo();
            offeredTypes.clear();
            for (int i = 0; i < types->count(); ++i)
                offeredTypes.insert(types->itemData(i).toInt());
            const int row = types->findData(int(c.type));
            ASSERT_GE(row, 0) << "type " << int(c.type) << " not offered";
            step1->ChooseTypeRow(row);
            for (const std::string& disk : c.disks)
                ASSERT_NO_FATAL_FAILURE(Pick(step1->Lists(), disk));
            ASSERT_EQ(step1->Lists()->Chosen()->GetItemCount(), int(c.disks.size()));
            if (c.keepData) {
                ASSERT_TRUE(step1->KeepData()->isEnabled());
                QTest::mouseClick(step1->KeepData(), Qt::LeftButton);
                ASSERT_TRUE(step1->KeepData()->isChecked());
            }
            Shot(&sheet, shotPrefix + QStringLiteral("-disks"));
            ClickWizard(sheet, CZemWizardButtons::kIdNext);
            auto* step2 = dynamic_cast<CCreateArray_Step2*>(sheet.ActivePage());
            ASSERT_TRUE(step2) << "still on the first page";
            step2->NameEdit()->clear();
            QTest::keyClicks(step2->NameEdit(), QString::fromStdString(c.name));
            if (onSizePage) {
                ASSERT_NO_FATAL_FAILURE(onSizePage(sheet, *step2));
            }
            if (c.sizeMiB != 0) {
                step2->SizeEdit()->clear();
                QTest::keyClicks(step2->SizeEdit(), QString::number(c.sizeMiB));
            }
            Shot(&sheet, shotPrefix + QStringLiteral("-size"));
            ClickWizard(sheet, CZemWizardButtons::kIdNext);
            for (const ScriptedMsgBox::Box& b : boxes.Boxes())
                ADD_FAILURE() << "box: " << b.text;
            outcome = ResultPageText(sheet);
            Shot(&sheet, shotPrefix + QStringLiteral("-result"));
            ClickWizard(sheet, CZemWizardButtons::kIdFinish);
        });
        ASSERT_TRUE(ran) << "no create wizard opened";
        EXPECT_EQ(outcome.toStdString(), OutcomeText("IDS_CREATE_ARRAY", c.type).toStdString());
    }

    // The array's node shows its type and the chosen disks; its size in the
    // information pane is the simulator's capacity.
    void ExpectShownAsTheSimulatorHasIt(CMirelIIUtilityDlg& window, const CreateChoice& c)
    {
        QTreeWidgetItem* node = ArrayNode(window, c.name);
        ASSERT_NE(node, nullptr) << c.name << " not in the array tree";
        const json simArray = cmdsim::arrayNamed(*service.sim(), c.name);
        ASSERT_FALSE(simArray.is_null()) << c.name << " not in the simulator's metadata";
        std::vector<std::string> chosen = c.disks;
        std::sort(chosen.begin(), chosen.end());
        EXPECT_EQ(MemberSerials(node), chosen) << c.name;
        EXPECT_EQ(SimMembers(simArray, false), chosen) << c.name;
        EXPECT_EQ(simArray.value("type", -1), int(c.type)) << c.name;
        if (NelMetaIsStriped(c.type)) { // the wizard's stripe block of 64 KiB
            EXPECT_EQ(simArray.value("blockSectors", 0u), 128u) << c.name;
        }
        if (c.type == NEL_RAID_RAID5) { // left symmetric, the one layout the wizard asks for
            EXPECT_EQ(simArray.value("layoutOption", -1), 2) << c.name;
        }
        if (c.sizeMiB != 0) {
            EXPECT_EQ(simArray.value("capacity", std::uint64_t{0}), c.sizeMiB * 2048) << c.name;
        }
        const NelArrayInfo arr = ItemOf<ArrayTreeItem>(node).ArrayRec;
        EXPECT_EQ(arr.byRaidType, c.type);
        const std::uint64_t sectors = arr.dw64Capacity; // the record is packed
        EXPECT_EQ(sectors, simArray.value("capacity", std::uint64_t{0})) << c.name;

        ClickNode(ArrayTree(window), node);
        std::string capacity, type;
        GetArrayCapacityText(&arr, capacity);
        GetArrayTypeText(&arr, type);
        EXPECT_EQ(InfoRow(window, "IDS_CAPACITY").toStdString(), capacity) << c.name;
        EXPECT_EQ(InfoRow(window, "IDS_ARRAY_TYPE").toStdString(), type) << c.name;
    }

    // Logs in through the dialog the window opens: `script` plays the user.
    void WhenLoginDialog(CMirelIIUtilityDlg& window, std::function<void(CRemoteAccessDlg&)> script)
    {
        auto* timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [&window, timer, script] {
            CRemoteAccessDlg* dlg = window.LoginDialog();
            if (!dlg || !dlg->isVisible())
                return;
            timer->stop();
            timer->deleteLater();
            script(*dlg);
            if (dlg->isVisible()) // a step failed: end the dialog
                dlg->OnCancel();
        });
        timer->start();
    }
};

// ------------------------------------------------------------- 01 login

TEST_F(ArrayFlows, TheLoginDialogFindsTheServiceAndTheWindowShowsItsControllerAndDisks)
{
    FlowTimer timer(QStringLiteral("01 find the service and log in"));
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    const std::string password = service.password("admin");
    CMirelIIUtilityDlg window(new RecordingTrayIcon);

    std::vector<std::string> boxTexts;
    bool scriptDone = false;
    WhenLoginDialog(window, [&](CRemoteAccessDlg& dlg) {
        Shot(&dlg, QStringLiteral("01-login-opened"));
        // The user searches the network instead of typing the address.
        dlg.AddressEdit()->clear();
        Click(dlg.ScanButton());
        ASSERT_TRUE(dlg.Searching());
        EXPECT_EQ(dlg.ScanButton()->text(), Q("IDS_STOP"));
        EXPECT_FALSE(dlg.LoginButton()->isEnabled()) << "no login while the search runs";
        ASSERT_TRUE(WaitFor([&] { return dlg.List()->GetItemCount() >= 1; }, 8000)) << "the search found nothing";
        EXPECT_EQ(dlg.List()->GetItemCount(), 1);
        EXPECT_FALSE(dlg.List()->GetItemText(0, 0).isEmpty()) << "the service's host name";
        Shot(&dlg, QStringLiteral("01-login-found"));
        // Picking the found service fills its address.
        ASSERT_NO_FATAL_FAILURE(ClickRow(dlg.List(), 0));
        EXPECT_EQ(dlg.AddressEdit()->text(), QStringLiteral("127.0.0.1"));
        Click(dlg.ScanButton());
        ASSERT_TRUE(WaitFor([&] { return !dlg.Searching(); }, 5000));
        ASSERT_TRUE(dlg.LoginButton()->isEnabled());

        // A wrong password first: one box says so and the dialog stays.
        dlg.UserEdit()->clear();
        QTest::keyClicks(dlg.UserEdit(), QStringLiteral("admin"));
        QTest::keyClicks(dlg.PasswordEdit(), QString::fromStdString(password + "-typo"));
        EXPECT_EQ(dlg.PasswordEdit()->echoMode(), QLineEdit::Password);
        Click(dlg.LoginButton());
        for (const ScriptedMsgBox::Box& b : boxes.Boxes())
            boxTexts.push_back(b.text);
        ASSERT_TRUE(dlg.isVisible()) << "a wrong password closed the dialog";
        EXPECT_EQ(g_bLogin.load(), 0);
        Shot(&dlg, QStringLiteral("01-login-wrong-password"));

        // Then the right one.
        boxes.Clear();
        dlg.PasswordEdit()->clear();
        QTest::keyClicks(dlg.PasswordEdit(), QString::fromStdString(password));
        Click(dlg.LoginButton());
        scriptDone = true;
    });
    ASSERT_TRUE(window.OnInitDialog());
    ASSERT_TRUE(scriptDone);
    ASSERT_EQ(boxTexts.size(), 1u);
    EXPECT_EQ(boxTexts[0], T("IDS_INVALID_NAME_PASSWD"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(WaitFor([&] { return DiskCount(window) > 0; }, 5000));
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(g_bLogin.load(), 1);

    // The controller tree: the controller and every disk the simulator has.
    Click(Page(window)->Button(CConfigDlg::IDC_BTN_CTRL_TREE));
    ASSERT_FALSE(Page(window)->IsArrayTreeShown());
    int controllers = 0;
    std::set<std::string> shownDisks;
    for (QTreeWidgetItemIterator it(CtrlTree(window)); *it; ++it) {
        const CtrlTreeItem item = ItemOf<CtrlTreeItem>(*it);
        controllers += item.byKind == kCtrlKindController;
        if (item.byKind == kCtrlKindDisk && item.device)
            shownDisks.insert(SerialOf(*item.device));
    }
    EXPECT_EQ(controllers, 1);
    EXPECT_EQ(shownDisks, SimDisks());
    EXPECT_EQ(shownDisks.size(), std::size_t(cmdsim::kDisks));
    QTreeWidgetItem* controller = CtrlTree(window)->topLevelItem(0);
    ASSERT_NE(controller, nullptr);
    ClickNode(CtrlTree(window), controller);
    EXPECT_GT(Page(window)->InfoPane()->List()->GetItemCount(), 0) << "the controller's details";
    Shot(&window, QStringLiteral("01-controller-tree"));
    // The array tree shows the simulator's mirror.
    ASSERT_NO_FATAL_FAILURE(ShowArrayTree(window));
    QTreeWidgetItem* mirror = ArrayNode(window, "Mirror");
    ASSERT_NE(mirror, nullptr);
    EXPECT_EQ(MemberSerials(mirror), (std::vector<std::string>{cmdsim::serial(0), cmdsim::serial(1)}));
    Shot(&window, QStringLiteral("01-array-tree"));
}

// ------------------------------------------------------------- 02 each type

TEST_F(ArrayFlows, TheCreateWizardMakesAnArrayOfEachTypeAndLeavesTheOtherDisksAlone)
{
    FlowTimer timer(QStringLiteral("02 create an array of each type"));
    ASSERT_NO_FATAL_FAILURE(StartService({}));
    // The disks no array takes hold data of their own.
    std::map<std::string, std::string> untouched;
    for (int i = 12; i < cmdsim::kDisks; ++i)
        untouched[cmdsim::serial(i)] = WritePattern(Disk(cmdsim::serial(i)), 1000 + i);
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_NO_FATAL_FAILURE(ShowArrayTree(window));

    const std::vector<CreateChoice> choices = {
        {NEL_RAID_SPAN, {cmdsim::serial(0)}, "Span", 1500},
        {NEL_RAID_STRIPE, {cmdsim::serial(1), cmdsim::serial(2)}, "Stripe", 3000},
        {NEL_RAID_MIRROR, {cmdsim::serial(3), cmdsim::serial(4)}, "Mirror", 1800},
        {NEL_RAID_RAID5, {cmdsim::serial(5), cmdsim::serial(6), cmdsim::serial(7)}, "Raid5", 3500},
        {NEL_RAID_RAID01, {cmdsim::serial(8), cmdsim::serial(9), cmdsim::serial(10), cmdsim::serial(11)}, "Raid01", 2500},
    };
    std::map<std::string, std::string> made;
    for (const CreateChoice& c : choices) {
        SCOPED_TRACE(c.name);
        const QString prefix = QStringLiteral("02-create-%1").arg(QString::fromStdString(c.name).toLower());
        // The first time the user types a size below the least one: a box
        // says so and the page stays.
        const std::function<void(CWizardCreate&, CCreateArray_Step2&)> tooSmallFirst = [&](CWizardCreate& sheet,
                                                                                            CCreateArray_Step2& page) {
            EXPECT_EQ(page.MinText()->text().toStdString(), FillText(T("IDS_MIN_ARRAY_SIZE"), {1024}));
            page.SizeEdit()->clear();
            QTest::keyClicks(page.SizeEdit(), QStringLiteral("300"));
            ClickWizard(sheet, CZemWizardButtons::kIdNext);
            EXPECT_EQ(sheet.ActivePage(), &page);
            ASSERT_EQ(boxes.Count(), 1u);
            EXPECT_EQ(boxes.Boxes()[0].text, T("IDS_INVALID_ARRAY_SIZE"));
            Shot(&sheet, prefix + QStringLiteral("-size-refused"));
            boxes.Clear();
        };
        const bool first = &c == &choices.front();
        ASSERT_NO_FATAL_FAILURE(CreateThroughWizard(window, c, prefix, first ? tooSmallFirst : std::function<void(CWizardCreate&, CCreateArray_Step2&)>{}));
        if (first) {
            // Sixteen free disks: the wizard offers every type the library makes.
            std::set<int> every;
            for (const CreateChoice& each : choices)
                every.insert(each.type);
            EXPECT_EQ(offeredTypes, every);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectShownAsTheSimulatorHasIt(window, c));
        Shot(&window, prefix + QStringLiteral("-tree"));
        // Data written into it now must outlive the creations after it.
        made[c.name] = WritePattern(Array(c.name), 2000 + made.size());
    }
    // Every earlier array is still there as it was made.
    EXPECT_EQ(cmdsim::arrayCount(*service.sim()), choices.size());
    for (const CreateChoice& c : choices)
        EXPECT_NE(ArrayNode(window, c.name), nullptr) << c.name;
    EXPECT_EQ(boxes.Count(), 0u);
    for (const auto& [serial, hash] : untouched)
        EXPECT_EQ(Hash(Disk(serial)), hash) << serial << " lost its data";
    for (const auto& [name, hash] : made)
        EXPECT_EQ(Hash(Array(name)), hash) << name << " lost its data";
}

// ------------------------------------------------------------- 03 keep data

TEST_F(ArrayFlows, AMirrorKeepingTheFirstDisksDataSynchronisesToTheEndWithThatData)
{
    FlowTimer timer(QStringLiteral("03 mirror keeping the first disk's data, synchronised"));
    // Two small disks in the first hub's first ports, so the copy takes seconds.
    constexpr std::uint64_t kSmallMiB = 48;
    const std::array<std::string, 2> kSmall = {"ZKEEP0", "ZKEEP1"};
    constexpr std::uint64_t kFirstDiskSeed = 303;
    ASSERT_NO_FATAL_FAILURE(StartService({}, [&] {
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(Sim({{"cmd", "remove-disk"}, {"serial", cmdsim::serial(i)}}));
            ASSERT_TRUE(Sim({{"cmd", "add-disk"}, {"serial", kSmall[i]}, {"sizeMiB", kSmallMiB}, {"channel", 0},
                             {"port", 0}, {"hubPort", i}}));
        }
        ASSERT_TRUE(Sim({{"cmd", "write-pattern"}, {"serial", kSmall[0]}, {"seed", kFirstDiskSeed}}));
        ASSERT_TRUE(Sim({{"cmd", "write-pattern"}, {"serial", kSmall[1]}, {"seed", 304}}));
    }));
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_NO_FATAL_FAILURE(ShowArrayTree(window));

    // The size page offers the kept disk's size, and the user cannot change it.
    std::uint64_t offeredMiB = 0;
    const CreateChoice kept{NEL_RAID_MIRROR, {kSmall[0], kSmall[1]}, "Kept", 0, true};
    ASSERT_NO_FATAL_FAILURE(
        CreateThroughWizard(window, kept, QStringLiteral("03-create-kept"), [&](CWizardCreate&, CCreateArray_Step2& page) {
            EXPECT_FALSE(page.SizeEdit()->isEnabled());
            offeredMiB = page.SizeEdit()->text().toULongLong();
        }));
    ASSERT_NO_FATAL_FAILURE(ExpectShownAsTheSimulatorHasIt(window, kept));
    // The mirror spans the whole of the first disk's data, which the
    // offered size (whole MiB) rounds down.
    const std::uint64_t mirrorSectors = cmdsim::arrayNamed(*service.sim(), "Kept").value("capacity", std::uint64_t{0});
    ASSERT_GE(mirrorSectors, offeredMiB * 2048);
    ASSERT_LT(mirrorSectors, (offeredMiB + 1) * 2048);
    EXPECT_FALSE(service.sim()->control({{"cmd", "check-mirror"}, {"arrayName", "Kept"}}).value("equal", true))
        << "the second disk holds its own data until the synchronisation";

    // The tree's command opens the synchronisation's progress dialog.
    QTreeWidgetItem* node = ArrayNode(window, "Kept");
    ASSERT_NE(node, nullptr);
    const ArrayTreeItem mirror = ItemOf<ArrayTreeItem>(node);
    ASSERT_TRUE(ChooseFromMenu(ArrayTree(window), node, ID_SYNC_MIRROR)) << "no synchronisation in the menu";
    QPointer<CDlgTaskProgress> dialog(FindSyncDialog(window, mirror.ArrayRec));
    ASSERT_NE(dialog, nullptr);
    Shot(dialog, QStringLiteral("03-sync-opened"));
    // The bar climbs, never back, until the dialog closes itself at the end.
    std::vector<int> seen;
    bool shotTaken = false;
    ASSERT_TRUE(WaitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (!dialog)
                return true;
            const int percent = dialog->ProgressBar()->value();
            if (seen.empty() || seen.back() != percent)
                seen.push_back(percent);
            if (!shotTaken && percent > 0 && percent < 100) {
                shotTaken = true;
                EXPECT_TRUE(dialog->StatusText()->text().contains(QStringLiteral("finished")))
                    << dialog->StatusText()->text().toStdString();
                Shot(dialog, QStringLiteral("03-sync-running"));
            }
            return false;
        },
        60000));
    EXPECT_TRUE(shotTaken) << "the bar never showed the copy between its ends";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    for (const ScriptedMsgBox::Box& box : boxes.Boxes())
        ADD_FAILURE() << "a box during the synchronisation: " << box.text;

    window.Logic().UpdateAll(false);
    node = ArrayNode(window, "Kept");
    ASSERT_NE(node, nullptr);
    ClickNode(ArrayTree(window), node);
    EXPECT_EQ(InfoRow(window, "IDS_ARRAY_STATUS"), Q("IDS_FUNC_NORMAL"));
    const std::uint32_t runningTask = ItemOf<ArrayTreeItem>(node).ArrayRec.dwRunningTask;
    EXPECT_EQ(runningTask, 0u);
    Shot(&window, QStringLiteral("03-mirror-normal"));
    EXPECT_TRUE(service.sim()->control({{"cmd", "check-mirror"}, {"arrayName", "Kept"}}).value("equal", false));
    const json synced = cmdsim::arrayNamed(*service.sim(), "Kept");
    for (const json& member : synced["members"])
        EXPECT_FALSE(member.value("outOfDate", true)) << "the metadata still asks for a copy: " << member.dump();
    // The first disk's original content, over the mirror's whole length.
    const json readBack = service.sim()->control(
        {{"cmd", "read-pattern"}, {"arrayName", "Kept"}, {"seed", kFirstDiskSeed}, {"first", 0}, {"count", mirrorSectors}});
    EXPECT_TRUE(readBack.value("match", false)) << "the mirror lost the first disk's data: " << readBack.dump();
    EXPECT_EQ(Hash(Array("Kept"), mirrorSectors), Hash(Disk(kSmall[0]), mirrorSectors));
}

// ------------------------------------------------------------- 04 remove

TEST_F(ArrayFlows, RemovedArraysLeaveTheTreeAndTheSimulatorAndTheOthersKeepTheirData)
{
    FlowTimer timer(QStringLiteral("04 remove arrays"));
    ASSERT_NO_FATAL_FAILURE(StartService({
        {"span", {0}, "Span", 64},
        {"stripe", {1, 2}, "Stripe", 64},
        {"mirror", {3, 4}, "Mirror", 64},
        {"raid5", {5, 6, 7}, "Raid5", 64},
        {"raid01", {8, 9, 10, 11}, "Raid01", 64},
    }));
    const std::vector<std::string> kept = {"Mirror", "Raid01"};
    std::map<std::string, std::string> hashes;
    std::uint64_t seed = 400;
    for (const std::string& name : kept)
        hashes[name] = WritePattern(Array(name), ++seed, 64 * 2048);
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_NO_FATAL_FAILURE(ShowArrayTree(window));
    Shot(&window, QStringLiteral("04-before"));

    // One from the array's own menu in the tree: it goes at once.
    QTreeWidgetItem* stripe = ArrayNode(window, "Stripe");
    ASSERT_NE(stripe, nullptr);
    ASSERT_TRUE(ChooseFromMenu(ArrayTree(window), stripe, ID_REMOVE_ARRAY)) << "no removal in the menu";
    EXPECT_EQ(ArrayNode(window, "Stripe"), nullptr);
    EXPECT_TRUE(cmdsim::arrayNamed(*service.sim(), "Stripe").is_null());
    Shot(&window, QStringLiteral("04-stripe-removed"));

    // Two more in one run of the remove wizard from the page's button; the
    // user's choice and Next are what confirms it.
    QString outcome;
    ASSERT_TRUE(Page(window)->Button(IDC_BTN_REMOVE)->isEnabled());
    const bool ran = RunWizard<CWizardRemoveArray>([&] { Click(Page(window)->Button(IDC_BTN_REMOVE)); },
                                                   [&](CWizardRemoveArray& sheet) {
        auto* remove = dynamic_cast<CRemoveArray*>(sheet.ActivePage());
        ASSERT_TRUE(remove);
        ASSERT_EQ(remove->Lists()->Candidates()->GetItemCount(), 4);
        // Next with nothing chosen: a box, and the page stays.
        ClickWizard(sheet, CZemWizardButtons::kIdNext);
        ASSERT_EQ(boxes.Count(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].text, T("IDS_NO_ARRAY_SELECTED"));
        EXPECT_EQ(sheet.ActivePage(), remove);
        boxes.Clear();
        ASSERT_NO_FATAL_FAILURE(Pick(remove->Lists(), "Array Span "));
        ASSERT_NO_FATAL_FAILURE(Pick(remove->Lists(), "Array Raid5 "));
        ASSERT_EQ(remove->Lists()->Chosen()->GetItemCount(), 2);
        Shot(&sheet, QStringLiteral("04-remove-chosen"));
        ClickWizard(sheet, CZemWizardButtons::kIdNext);
        outcome = ResultPageText(sheet);
        Shot(&sheet, QStringLiteral("04-remove-result"));
        ClickWizard(sheet, CZemWizardButtons::kIdFinish);
    });
    ASSERT_TRUE(ran) << "no remove wizard opened";
    EXPECT_EQ(outcome, Q("IDS_REMOVE_ARRAY_SUC"));
    for (const char* gone : {"Span", "Raid5"}) {
        EXPECT_EQ(ArrayNode(window, gone), nullptr) << gone;
        EXPECT_TRUE(cmdsim::arrayNamed(*service.sim(), gone).is_null()) << gone;
    }
    EXPECT_EQ(cmdsim::arrayCount(*service.sim()), kept.size());
    // Their disks are free again.
    int freeDisks = 0;
    for (const ArrayTreeNode& n : Page(window)->Model().Arrays().nodes)
        freeDisks += n.item.byNodeType == kNodeFreeDisk;
    EXPECT_EQ(freeDisks, cmdsim::kDisks - 6);
    Shot(&window, QStringLiteral("04-after"));
    EXPECT_EQ(boxes.Count(), 0u);
    for (const std::string& name : kept) {
        EXPECT_NE(ArrayNode(window, name), nullptr) << name;
        EXPECT_EQ(Hash(Array(name), 64 * 2048), hashes[name]) << name << " lost its data";
    }
}

// ------------------------------------------------------------- 05 spare

TEST_F(ArrayFlows, ASpareIsAddedToAMirrorAndRemovedAgainFromTheWindow)
{
    FlowTimer timer(QStringLiteral("05 add and remove a spare"));
    ASSERT_NO_FATAL_FAILURE(StartService({{"mirror", {0, 1}, "Mirror"}}));
    const std::string before = WritePattern(Array("Mirror"), 505);
    const std::string spareSerial = cmdsim::serial(2);
    CMirelIIUtilityDlg window(new RecordingTrayIcon);
    ASSERT_NO_FATAL_FAILURE(OpenLoggedIn(window));
    ASSERT_NO_FATAL_FAILURE(ShowArrayTree(window));
    const std::vector<std::string> pair = {cmdsim::serial(0), cmdsim::serial(1)};

    // Added from the mirror's menu in the tree: the wizard's disk page.
    QTreeWidgetItem* node = ArrayNode(window, "Mirror");
    ASSERT_NE(node, nullptr);
    QString outcome;
    const bool added = RunWizard<CWizardAddRemoveSpare>(
        [&] { ASSERT_TRUE(ChooseFromMenu(ArrayTree(window), node, ID_ADD_REMOVE_SPARE)) << "no spare in the menu"; },
        [&](CWizardAddRemoveSpare& sheet) {
            auto* disks = dynamic_cast<CAddSpare_Step2*>(sheet.ActivePage());
            ASSERT_TRUE(disks) << "not on the disk page";
            CZemSkinListCtrl* offered = disks->Lists()->Candidates();
            int row = -1;
            for (int i = 0; i < offered->GetItemCount(); ++i) {
                EXPECT_FALSE(offered->GetItemText(i, 0).contains(QString::fromStdString(pair[0])));
                EXPECT_FALSE(offered->GetItemText(i, 0).contains(QString::fromStdString(pair[1])));
                if (offered->GetItemText(i, 0).contains(QString::fromStdString(spareSerial)))
                    row = i;
            }
            ASSERT_GE(row, 0) << spareSerial << " not offered";
            ASSERT_NO_FATAL_FAILURE(ClickRow(offered, row));
            Shot(&sheet, QStringLiteral("05-spare-disk"));
            ClickWizard(sheet, CZemWizardButtons::kIdNext);
            outcome = ResultPageText(sheet);
            Shot(&sheet, QStringLiteral("05-spare-added-result"));
            ClickWizard(sheet, CZemWizardButtons::kIdFinish);
        });
    ASSERT_TRUE(added) << "no spare wizard opened";
    EXPECT_EQ(outcome, Q("IDS_ADD_SPARE_SUC"));
    node = ArrayNode(window, "Mirror");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(MemberSerials(node), (std::vector<std::string>{pair[0], pair[1], spareSerial}));
    EXPECT_EQ(ItemOf<ArrayTreeItem>(node).ArrayRec.byMemberCount, 3);
    json simMirror = cmdsim::arrayNamed(*service.sim(), "Mirror");
    EXPECT_EQ(SimMembers(simMirror, true), std::vector<std::string>{spareSerial});
    EXPECT_EQ(SimMembers(simMirror, false), pair);
    Shot(&window, QStringLiteral("05-spare-added-tree"));
    EXPECT_EQ(Hash(Array("Mirror")), before);

    // Removed through the page's spare button: the wizard lists the mirror.
    outcome.clear();
    const bool removed = RunWizard<CWizardAddRemoveSpare>([&] { Click(Page(window)->Button(IDC_BTN_SPARE)); },
                                                          [&](CWizardAddRemoveSpare& sheet) {
        auto* arrays = dynamic_cast<CAddRemoveSpare_Step1*>(sheet.ActivePage());
        ASSERT_TRUE(arrays) << "not on the array page";
        ASSERT_EQ(arrays->Lists()->Candidates()->GetItemCount(), 1);
        EXPECT_TRUE(arrays->Lists()->Candidates()->GetItemText(0, 0).contains(QStringLiteral("Mirror")));
        ASSERT_NO_FATAL_FAILURE(ClickRow(arrays->Lists()->Candidates(), 0));
        Shot(&sheet, QStringLiteral("05-spare-remove-array"));
        ClickWizard(sheet, CZemWizardButtons::kIdNext);
        outcome = ResultPageText(sheet);
        ClickWizard(sheet, CZemWizardButtons::kIdFinish);
    });
    ASSERT_TRUE(removed) << "no spare wizard opened";
    EXPECT_EQ(outcome, Q("IDS_REMOVE_SPARE_SUC"));
    node = ArrayNode(window, "Mirror");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(MemberSerials(node), pair);
    simMirror = cmdsim::arrayNamed(*service.sim(), "Mirror");
    EXPECT_TRUE(SimMembers(simMirror, true).empty());
    EXPECT_EQ(SimMembers(simMirror, false), pair);
    // The disk is free again.
    bool spareFree = false;
    for (const ArrayTreeNode& n : Page(window)->Model().Arrays().nodes)
        spareFree |= n.item.byNodeType == kNodeFreeDisk && n.item.bHasDev && SerialOf(n.item.DevRec) == spareSerial;
    EXPECT_TRUE(spareFree);
    Shot(&window, QStringLiteral("05-spare-removed-tree"));
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_EQ(Hash(Array("Mirror")), before) << "the mirror lost its data";
}

} // namespace
