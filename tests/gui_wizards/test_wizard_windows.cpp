// The five wizards on the offscreen platform, opened from the RAID
// configuration page's buttons and array-tree commands against the fake
// client: each flow is clicked through, its result page and the array tree
// after it are saved under <build>/artifacts/gui_wizards/.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "CConfigDlg.h"
#include "CDeviceTree.h"
#include "CWizardCreate.h"
#include "CWizardHost.h"
#include "CWizardRemoveRepair.h"
#include "CWizardSpare.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "ResultText.h"
#include "ScriptedMsgBox.h"
#include "TextFormat.h"
#include "TreeTestSupport.h"
#include "WidgetTest.h"
#include "WizardFake.h"
#include "ZemText.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// Slot numbers of the two disks SetUp adds to the seeded system. They have to stay constant
// expressions: the hot spare test puts kFreeDiskB into a braced array of unsigned char, which
// accepts a wider type only for a constant that fits.
constexpr std::uint32_t kFreeDiskB = 11, kFreeDiskC = 12;

// The same ini lookup in two string types: T for sentences joined from several keys, Q for direct
// comparison with widget text.
std::string T(const char* key) { return ReadIniStringKey(key); }
QString Q(const char* key) { return IniText(key); }

std::string CodeText(int code)
{
    std::string out;
    GetResultText(code, out);
    return out;
}

QString DiskText(const NelDeviceInfo& d)
{
    std::string out;
    FormatDiskNameOf(&d, out);
    return QStr(out);
}

// The main window's side: counts the refreshes and refreshes the page.
class CountingHost : public ConfigHost {
public:
    // Read by the cancel test, which expects 0 after a cancel and 1 after a failed operation.
    int updates = 0;
    // Null until SetUp has built the page. The page needs the wizard host, and the wizard host
    // needs this object, so the pointer can only be filled in last.
    CConfigDlg* page = nullptr;
    // The page refresh lets a test look at the array tree right after a wizard has ended, without
    // refreshing it itself.
    void UpdateAll(bool) override
    {
        ++updates;
        if (page)
            page->Refresh();
    }
};

class WizardWindows : public ::testing::Test {
protected:
    // The order matters. The fake's devices are complete before the page first reads them, the
    // wizard host is built on the counting host, the page on the wizard host, and only then do
    // both hosts learn about the page.
    void SetUp() override
    {
        CreateAppLock();
        SeedSystem(qx);
        qx.devices.push_back(MakeDisk(kFreeDiskB, 1, true, 2, 100 * kGiB));
        qx.devices.push_back(MakeDisk(kFreeDiskC, 1, true, 3, 100 * kGiB));
        host = std::make_unique<CWizardHost>(&counting);
        page = std::make_unique<CConfigDlg>(nullptr, host.get());
        host->SetPage(page.get());
        counting.page = page.get();
        page->Refresh();
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }
    // The help opener is static and outlives the test, while the one installed by the help test
    // refers to a local variable. Clearing it after each test keeps a later one from calling into
    // a dead stack frame.
    void TearDown() override { CZemWizardSheet::SetHelpOpenerForTesting(nullptr); }

    // Runs the command; the script drives the built wizard.
    void RunButton(int id, std::function<void(CZemWizardSheet&)> script)
    {
        // The script must be in place before the command, because the wizard is built and driven
        // inside OnButton. The check on ran afterwards catches a command that opened no wizard,
        // where none of the script's own checks would have run.
        Drive(std::move(script));
        page->OnButton(id);
        EXPECT_TRUE(ran);
    }
    void RunTreeCommand(const QString& arrayText, int command, std::function<void(CZemWizardSheet&)> script)
    {
        // The command carries only its id, so the array it applies to is the tree's current item.
        // The row is searched at every depth by its exact text, and a missing row ends the helper
        // before the command is sent.
        CDeviceTree* tree = page->ArrayTreePane()->Tree();
        const auto found = tree->findItems(arrayText, Qt::MatchExactly | Qt::MatchRecursive);
        ASSERT_FALSE(found.isEmpty()) << arrayText.toStdString();
        tree->setCurrentItem(found.front());
        Drive(std::move(script));
        page->OnTreeCommand(command);
        EXPECT_TRUE(ran);
    }
    void Drive(std::function<void(CZemWizardSheet&)> script)
    {
        // Reset for each run, so that the second wizard of a test cannot pass on the first one's
        // flag.
        ran = false;
        // Stands in for the way the host normally runs a sheet: the sheet is shown, the script
        // clicks through it synchronously, and whatever result the clicks left behind is returned.
        // The runner stays installed until the next Drive replaces it.
        host->SetRunnerForTesting([this, script](CZemWizardSheet& sheet) {
            ran = true;
            sheet.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&sheet));
            // A failed ASSERT in a script leaves only the script. The test body goes on after the
            // run, which is why the tests check that calls were recorded before they look at the
            // last one.
            script(sheet);
            return sheet.result();
        });
    }

    // A mouse click on a disabled button is silently ignored, so the state is checked first and
    // the failure names the button. As the ASSERTs return only from this helper, the caller
    // continues with its next step.
    static void Click(CZemWizardSheet& sheet, int id)
    {
        QAbstractButton* b = sheet.Button(id);
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->isEnabled()) << "button " << id;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Moves the row with that text from the candidate list to the chosen list.
    static void Pick(CWizardLists* lists, const QString& text)
    {
        CZemSkinListCtrl* list = lists->Candidates();
        const auto found = list->findItems(text, Qt::MatchExactly);
        ASSERT_FALSE(found.isEmpty()) << text.toStdString() << " not offered";
        // The select button works on the list's current row and must have become enabled by this
        // selection. A full chosen list therefore fails here and not at a later page.
        list->setCurrentItem(found.front());
        ASSERT_TRUE(lists->SelectButton()->isEnabled()) << text.toStdString();
        QTest::mouseClick(lists->SelectButton(), Qt::LeftButton);
    }
    // Column 0 of each row from top to bottom, so comparisons also check the order.
    static QStringList Rows(CZemSkinListCtrl* list)
    {
        QStringList out;
        for (int i = 0; i < list->GetItemCount(); ++i)
            out << list->GetItemText(i, 0);
        return out;
    }
    // Gives the text for the device as the fake holds it at the time of the call. The slot has to
    // exist there, since the pointer is dereferenced directly.
    QString Disk(std::uint32_t slot) { return DiskText(*qx.Device(slot)); }
    // The result page is shown, with this heading; its text is returned.
    static QString ResultPage(CZemWizardSheet& sheet, bool success, const QString& shot)
    {
        // The function returns a value, so ASSERT macros cannot be used in it. A wrong page is
        // reported with EXPECT and gives an empty string, which then also fails the caller's text
        // comparison.
        auto* result = dynamic_cast<CFinalNotify*>(sheet.ActivePage());
        EXPECT_TRUE(result) << "not on the result page";
        if (!result)
            return {};
        EXPECT_EQ(result->Heading()->text(), Q(success ? "IDS_SUCCESS" : "IDS_FAILURE"));
        const QColor want = success ? QColor(Qt::black) : QColor(255, 0, 0);
        EXPECT_EQ(result->Text()->palette().color(QPalette::WindowText), want);
        // An operation that has run cannot be run again from here: after a failure, too, only
        // Finish leads on and Next is off.
        EXPECT_TRUE(sheet.Button(CZemWizardButtons::kIdFinish)->isEnabled());
        EXPECT_FALSE(sheet.Button(CZemWizardButtons::kIdNext)->isEnabled());
        Shot(&sheet, shot);
        return result->Text()->text();
    }
    // Sentences are joined with CRLF, but the result label shows plain line feeds, so expected
    // text is converted before it is compared.
    static QString Multi(const std::string& s) { return QStr(s).replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

    WizardFake qx;
    ScriptedMsgBox boxes;
    CountingHost counting;
    // Members are destroyed in reverse order: the page goes first, then the host it points to,
    // then the counting host, the boxes and the fake. Moving one of these declarations changes
    // which object outlives which.
    std::unique_ptr<CWizardHost> host;
    std::unique_ptr<CConfigDlg> page;
    bool ran = false;
};

// ---------------------------------------------------------------- create

struct CreateCase {
    // Used in the gtest case name, the screenshot names and the new array's name, so it may hold
    // only letters, digits and underscores.
    const char* name;
    std::uint8_t type;
    // Slots in the order they are picked; their number must also be the number of references in
    // the recorded call.
    std::vector<std::uint32_t> disks;
    // Name under which the fake records the expected client call.
    const char* call;
};

// The fixture base already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CreateWindows : public WizardWindows, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateWindows, CreatesWithTheLimitsShownAndRefusesASizeOutsideThem)
{
    const CreateCase& c = GetParam();
    // Lower and upper limit in MiB. The values are unlike the field's initial 1024, so the texts
    // on the second page can only match if they come from here.
    qx.limits = {2048, 150000};
    RunButton(IDC_BTN_CREATE, [&](CZemWizardSheet& sheet) {
        auto* step1 = dynamic_cast<CCreateArray_Step1*>(sheet.ActivePage());
        ASSERT_TRUE(step1);
        EXPECT_FALSE(sheet.Button(CZemWizardButtons::kIdBack)->isEnabled());
        QComboBox* types = step1->TypeCombo();
        // The combo holds the RAID type as an int in its item data. The row is looked up by that
        // value, and findData gives -1 for a type that is not offered.
        const int row = types->findData(int(c.type));
        ASSERT_GE(row, 0) << "type not offered";
        step1->ChooseTypeRow(row);
        for (std::uint32_t s : c.disks)
            Pick(step1->Lists(), Disk(s));
        EXPECT_EQ(step1->Lists()->Chosen()->GetItemCount(), int(c.disks.size()));
        Shot(&sheet, QStringLiteral("create_%1_disks").arg(c.name));
        Click(sheet, CZemWizardButtons::kIdNext);

        // If Next was refused, the first page is still active and the cast gives null.
        auto* step2 = dynamic_cast<CCreateArray_Step2*>(sheet.ActivePage());
        ASSERT_TRUE(step2) << "still on the first page";
        EXPECT_EQ(step2->MinText()->text(), QStr(FillText(T("IDS_MIN_ARRAY_SIZE"), {2048})));
        EXPECT_EQ(step2->MaxText()->text(), QStr(FillText(T("IDS_MAX_ARRAY_SIZE"), {150000})));
        // The field opens at 1024 although the lower limit is 2048, so the test has to enter sizes
        // of its own.
        EXPECT_EQ(step2->SizeEdit()->text(), QStringLiteral("1024"));
        EXPECT_FALSE(step1->OperationText().isEmpty());

        // Outside the limits: a box, and the page stays.
        step2->NameEdit()->setText(QStringLiteral("New %1").arg(c.name));
        // Each value is one step outside the limits: 150001 against an upper limit of 150000 and
        // 2047 against a lower limit of 2048.
        for (const char* size : {"150001", "2047"}) {
            // Cleared for each size, so the count of 1 below belongs to this click alone.
            boxes.Clear();
            step2->SizeEdit()->setText(QString::fromLatin1(size));
            Click(sheet, CZemWizardButtons::kIdNext);
            EXPECT_EQ(sheet.ActivePage(), step2);
            ASSERT_EQ(boxes.Count(), 1u);
            EXPECT_EQ(boxes.Boxes()[0].text, T("IDS_INVALID_ARRAY_SIZE"));
        }
        step2->SizeEdit()->setText(QStringLiteral("4096"));
        Click(sheet, CZemWizardButtons::kIdNext);
        // The expected sentence is put together from ini pieces around the type's name, so the
        // test follows the language file and not fixed English text.
        std::string type;
        GetRaidTypeText(c.type, type);
        EXPECT_EQ(ResultPage(sheet, true, QStringLiteral("create_%1_result").arg(c.name)),
                  QStr(T("IDS_CREATE_ARRAY") + T("IDS_LEFT_BRACKET") + type + T("IDS_RIGHT_BRACKET_SUCCESS")));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    ASSERT_FALSE(qx.calls.empty());
    EXPECT_EQ(qx.calls.back().name, c.call);
    EXPECT_EQ(qx.calls.back().refs.size(), c.disks.size());
    // The first argument of a create call is the size, here the 4096 entered after the two refused
    // values.
    EXPECT_EQ(qx.calls.back().args[0], 4096);
    // The refresh shows the new array.
    const QString node = QStringLiteral("Array New %1").arg(c.name);
    // Only the start of the row is matched, because the tree adds the RAID type in brackets after
    // the array's name.
    EXPECT_FALSE(page->ArrayTreePane()->Tree()->findItems(node, Qt::MatchStartsWith).isEmpty());
    Shot(page.get(), QStringLiteral("create_%1_array_tree").arg(c.name));
}

// Each type is given a different path through the disk page: span takes one disk, stripe, mirror
// and 0+1 take two, RAID 5 takes three.
INSTANTIATE_TEST_SUITE_P(EachType, CreateWindows,
                         ::testing::Values(CreateCase{"span", NEL_RAID_SPAN, {kFreeDisk}, "create_span"},
                                           CreateCase{"raid0", NEL_RAID_STRIPE, {kFreeDisk, kFreeDiskB}, "create_stripe"},
                                           CreateCase{"raid1", NEL_RAID_MIRROR, {kFreeDisk, kFreeDiskB}, "create_mirror"},
                                           CreateCase{"raid5", NEL_RAID_RAID5, {kFreeDisk, kFreeDiskB, kFreeDiskC},
                                                      "create_raid5"},
                                           CreateCase{"raid01", NEL_RAID_RAID01, {kFreeDiskB, kFreeDiskC},
                                                      "create_raid01"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WizardWindows, MirrorKeepsTheFirstDisksData)
{
    qx.limits = {700, 90000}; // a lower limit below 1024 MiB
    RunButton(IDC_BTN_CREATE, [&](CZemWizardSheet& sheet) {
        auto* step1 = dynamic_cast<CCreateArray_Step1*>(sheet.ActivePage());
        ASSERT_TRUE(step1);
        step1->ChooseTypeRow(step1->TypeCombo()->findData(int(NEL_RAID_MIRROR)));
        // Keeping data depends on the chosen disks: the box is off with the mirror type alone and
        // turns on once two disks are picked.
        EXPECT_FALSE(step1->KeepData()->isEnabled());
        Pick(step1->Lists(), Disk(kFreeDisk));
        Pick(step1->Lists(), Disk(kFreeDiskB));
        ASSERT_TRUE(step1->KeepData()->isEnabled());
        step1->KeepData()->setChecked(true);
        Click(sheet, CZemWizardButtons::kIdNext);
        auto* step2 = dynamic_cast<CCreateArray_Step2*>(sheet.ActivePage());
        ASSERT_TRUE(step2);
        // With data kept, the size is not the user's choice. The field shows the lower limit, 700,
        // in place of 1024 and is locked, so the test enters only a name.
        EXPECT_EQ(step2->SizeEdit()->text(), QStringLiteral("700"));
        EXPECT_FALSE(step2->SizeEdit()->isEnabled());
        EXPECT_EQ(step2->MinText()->text(), QStr(FillText(T("IDS_MIN_ARRAY_SIZE"), {700})));
        step2->NameEdit()->setText(QStringLiteral("Kept"));
        Shot(&sheet, QStringLiteral("create_raid1_keep_data_size"));
        Click(sheet, CZemWizardButtons::kIdNext);
        ResultPage(sheet, true, QStringLiteral("create_raid1_keep_data_result"));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    EXPECT_EQ(boxes.Count(), 0u);
    ASSERT_FALSE(qx.calls.empty());
    EXPECT_EQ(qx.calls.back().name, "create_mirror");
    // The locked 700 reaches the client unchanged as the size.
    EXPECT_EQ(qx.calls.back().args, (std::vector<long long>{700, 0, 1}));
    // The disk picked first must be the first reference in the call, as it is the one whose data
    // stays. Sorting or reversing the chosen list would break this.
    EXPECT_EQ(qx.calls.back().refs[0].nIndex, static_cast<int>(kFreeDisk));
}

TEST_F(WizardWindows, BackClearsTheOperationTextAndKeepsTheChoice)
{
    RunButton(IDC_BTN_CREATE, [&](CZemWizardSheet& sheet) {
        auto* step1 = dynamic_cast<CCreateArray_Step1*>(sheet.ActivePage());
        ASSERT_TRUE(step1);
        Pick(step1->Lists(), Disk(kFreeDisk));
        Click(sheet, CZemWizardButtons::kIdNext);
        ASSERT_EQ(sheet.ActiveIndex(), 1);
        Shot(&sheet, QStringLiteral("create_span_size_page"));
        Click(sheet, CZemWizardButtons::kIdBack);
        EXPECT_EQ(sheet.ActivePage(), step1);
        // The operation text is filled on the way to the size page, so going back has to empty it,
        // while the chosen disks stay for the next attempt.
        EXPECT_TRUE(step1->OperationText().isEmpty());
        EXPECT_EQ(Rows(step1->Lists()->Chosen()), QStringList{Disk(kFreeDisk)});
        Click(sheet, CZemWizardButtons::kIdCancel);
    });
    // The limits are asked for once, on entering the size page. Going back and cancelling must not
    // reach the client at all.
    EXPECT_EQ(qx.Names(), (std::vector<std::string>{"limits"}));
}

// ---------------------------------------------------------------- spare

TEST_F(WizardWindows, RemovesAndAddsTheSpareOfAMirror)
{
    RunButton(IDC_BTN_SPARE, [&](CZemWizardSheet& sheet) {
        auto* step1 = dynamic_cast<CAddRemoveSpare_Step1*>(sheet.ActivePage());
        ASSERT_TRUE(step1);
        // Only the mirror is offered, as the single row. The test selects nothing before it clicks
        // Next.
        EXPECT_EQ(Rows(step1->Lists()->Candidates()), QStringList{QStr(SpareArrayText(*qx.Array(kRaid1Array)))});
        Click(sheet, CZemWizardButtons::kIdNext);
        EXPECT_EQ(ResultPage(sheet, true, QStringLiteral("spare_removed_result")), Q("IDS_REMOVE_SPARE_SUC"));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    // The spare counts as a member: the mirror has three members with it and two without, and goes
    // back to three when the spare is added below.
    EXPECT_EQ(qx.Array(kRaid1Array)->byMemberCount, 2);
    Shot(page.get(), QStringLiteral("spare_removed_array_tree"));

    // The mirror has no spare now: the array-tree command runs the disk page.
    RunTreeCommand(QStringLiteral("Array Mirror (RAID 1)"), ID_ADD_REMOVE_SPARE, [&](CZemWizardSheet& sheet) {
        auto* step2 = dynamic_cast<CAddSpare_Step2*>(sheet.ActivePage());
        ASSERT_TRUE(step2);
        // Started from the tree, the array is already known, so the wizard has just the disk page
        // and the result page.
        EXPECT_EQ(sheet.PageCount(), 2);
        const QStringList offered = Rows(step2->Lists()->Candidates());
        // Disks 0 and 1 still carry the mirror's data and must not be offered. Disk 2 was released
        // by the removal above and has to be available again.
        EXPECT_FALSE(offered.contains(Disk(0)));
        EXPECT_FALSE(offered.contains(Disk(1)));
        EXPECT_TRUE(offered.contains(Disk(2)));
        // This page takes the selected candidate row directly, so the row is selected without
        // moving it to a chosen list.
        step2->Lists()->Candidates()->SetSelectedRow(int(offered.indexOf(Disk(2))));
        Click(sheet, CZemWizardButtons::kIdNext);
        EXPECT_EQ(ResultPage(sheet, true, QStringLiteral("spare_added_result")), Q("IDS_ADD_SPARE_SUC"));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    EXPECT_EQ(qx.calls.back().name, "add_spare");
    // The third argument is the slot of the added disk, the one selected above.
    EXPECT_EQ(qx.calls.back().args[2], 2);
    EXPECT_EQ(qx.Array(kRaid1Array)->byMemberCount, 3);
    Shot(page.get(), QStringLiteral("spare_added_array_tree"));
}

// ---------------------------------------------------------------- hot spare

TEST_F(WizardWindows, PreparesAHotSpareReplacement)
{
    RunButton(IDC_BTN_HOTSPARE, [&](CZemWizardSheet& sheet) {
        auto* step1 = dynamic_cast<CHotSpare_Step1*>(sheet.ActivePage());
        ASSERT_TRUE(step1);
        Pick(step1->Lists(), Disk(3));
        // One disk at most.
        step1->Lists()->Candidates()->SetSelectedRow(0);
        // The select button is looked at with a selected row and the focus in the candidate list,
        // so the limit of one disk is what keeps it disabled.
        step1->Lists()->FocusList(step1->Lists()->Candidates());
        EXPECT_FALSE(step1->Lists()->SelectButton()->isEnabled());
        Click(sheet, CZemWizardButtons::kIdNext);
        auto* step2 = dynamic_cast<CHotSpare_Step2*>(sheet.ActivePage());
        ASSERT_TRUE(step2);
        // Only disks the copy may overwrite: no part of any array on them.
        EXPECT_EQ(Rows(step2->Lists()->Candidates()), (QStringList{Disk(kFreeDiskC), Disk(kFreeDiskB), Disk(kFreeDisk)}));
        Pick(step2->Lists(), Disk(kFreeDiskB));
        Shot(&sheet, QStringLiteral("hotspare_target"));
        // Only the first question is answered with No: the wizard stays on the page and nothing is
        // sent. The second click is not scripted and goes through.
        boxes.Answer({IDNO});
        Click(sheet, CZemWizardButtons::kIdNext);
        EXPECT_EQ(sheet.ActivePage(), step2);
        EXPECT_TRUE(qx.calls.empty());
        Click(sheet, CZemWizardButtons::kIdNext); // yes
        EXPECT_EQ(ResultPage(sheet, true, QStringLiteral("hotspare_result")), Q("IDS_HOTSPARE_INIT_SUCC"));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    // The whole replacement is one task call; neither the page changes nor the refused question
    // may add another.
    ASSERT_EQ(qx.Names(), (std::vector<std::string>{"task"}));
    const std::array<unsigned char, 16> want = {5, 4, 3, kFreeDiskB, 0x03, 0x01, 0x0B, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(qx.lastTask, want);
}

// ---------------------------------------------------------------- remove

TEST_F(WizardWindows, RemovesTwoArraysInOneRun)
{
    RunButton(IDC_BTN_REMOVE, [&](CZemWizardSheet& sheet) {
        auto* remove = dynamic_cast<CRemoveArray*>(sheet.ActivePage());
        ASSERT_TRUE(remove);
        // The wizard's rows start with a space, which the tree's rows do not have. Pick matches
        // exactly, so the space is part of the text.
        Pick(remove->Lists(), QStringLiteral(" Array Both (RAID 0+1)"));
        Pick(remove->Lists(), QStringLiteral(" Array Mirror (RAID 1)"));
        EXPECT_EQ(Rows(remove->Lists()->Chosen()),
                  (QStringList{QStringLiteral(" Array Both (RAID 0+1)"), QStringLiteral(" Array Mirror (RAID 1)")}));
        Shot(&sheet, QStringLiteral("remove_two_chosen"));
        Click(sheet, CZemWizardButtons::kIdNext);
        EXPECT_EQ(ResultPage(sheet, true, QStringLiteral("remove_two_result")), Q("IDS_REMOVE_ARRAY_SUC"));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    // Both arrays go out in a single call, with the references in the order they were picked and
    // not in index order.
    ASSERT_EQ(qx.Names(), (std::vector<std::string>{"remove"}));
    ASSERT_EQ(qx.calls[0].refs.size(), 2u);
    EXPECT_EQ(qx.calls[0].refs[0].nIndex, kRaid01Array);
    EXPECT_EQ(qx.calls[0].refs[1].nIndex, kRaid1Array);
    // The finished wizard has refreshed the page through the counting host, so the removed array
    // is gone from the tree without a Refresh here.
    EXPECT_TRUE(page->ArrayTreePane()->Tree()->findItems(QStringLiteral("Array Mirror (RAID 1)"), Qt::MatchExactly).isEmpty());
    Shot(page.get(), QStringLiteral("remove_two_array_tree"));
}

// ---------------------------------------------------------------- repair

struct RepairCase {
    const char* name;
    // Slots taken out before the wizard opens. For the mirror, removing 1 leaves the spare in slot
    // 2 to take over, while removing 1 and 2 makes a new disk necessary.
    std::vector<std::uint32_t> unplug;
    std::uint16_t array;
    // Exact text of the array's tree row, as RunTreeCommand looks it up.
    QString node;
    std::vector<std::uint32_t> newDisks; // empty: the spare
    const char* call;
};

class RepairWindows : public WizardWindows, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(RepairWindows, RepairsTheBrokenArray)
{
    const RepairCase& c = GetParam();
    for (std::uint32_t s : c.unplug)
        qx.Unplug(s);
    // The fake's array is marked broken directly, and the page is refreshed afterwards so that the
    // command starts from the new state.
    qx.Array(c.array)->wFlags = NEL_RA_BROKEN;
    page->Refresh();
    RunTreeCommand(c.node, ID_REPAIR_BROKEN, [&](CZemWizardSheet& sheet) {
        auto* step1 = dynamic_cast<CRepairBroken_Step1*>(sheet.ActivePage());
        ASSERT_TRUE(step1);
        EXPECT_FALSE(step1->Tips()->text().isEmpty());
        Shot(&sheet, QStringLiteral("repair_%1_welcome").arg(c.name));
        Click(sheet, CZemWizardButtons::kIdNext);
        // With a usable spare, Next on the welcome page runs the repair at once and the result
        // page follows. The disk page appears only when new disks are needed.
        if (!c.newDisks.empty()) {
            auto* step2 = dynamic_cast<CRepairBroken_Step2*>(sheet.ActivePage());
            ASSERT_TRUE(step2);
            for (std::uint32_t s : c.newDisks)
                Pick(step2->Lists(), Disk(s));
            // The select button stops at the failed members' number.
            if (step2->Lists()->Candidates()->GetItemCount() > 0) {
                // The picks above have used up the failed members, one for the mirror and two for
                // RAID 0+1, so a further selected candidate must not be accepted. With no
                // candidate left there is no row to try.
                step2->Lists()->Candidates()->SetSelectedRow(0);
                step2->Lists()->FocusList(step2->Lists()->Candidates());
                EXPECT_FALSE(step2->Lists()->SelectButton()->isEnabled());
            }
            Shot(&sheet, QStringLiteral("repair_%1_disks").arg(c.name));
            Click(sheet, CZemWizardButtons::kIdNext);
        }
        std::string type;
        GetRaidTypeText(qx.Array(c.array)->byRaidType, type);
        EXPECT_EQ(ResultPage(sheet, true, QStringLiteral("repair_%1_result").arg(c.name)),
                  QStr(T("IDS_REPAIR_BROKEN") + T("IDS_LEFT_BRACKET") + type + T("IDS_RIGHT_BRACKET_SUCCESS")));
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    ASSERT_FALSE(qx.calls.empty());
    EXPECT_EQ(qx.calls.back().name, c.call);
    // The first argument of a repair call is the array's index.
    EXPECT_EQ(qx.calls.back().args[0], c.array);
    Shot(page.get(), QStringLiteral("repair_%1_array_tree").arg(c.name));
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, RepairWindows,
    ::testing::Values(RepairCase{"raid1_spare", {1}, kRaid1Array, QStringLiteral("Array Mirror (RAID 1)"), {}, "repair_spare"},
                      RepairCase{"raid1_new_disk", {1, 2}, kRaid1Array, QStringLiteral("Array Mirror (RAID 1)"),
                                 {kFreeDisk}, "repair_mirror"},
                      RepairCase{"raid5_new_disk", {}, kRaid5Array, QStringLiteral("Array Parity (RAID 5)"),
                                 {kFreeDisk}, "repair_raid5"},
                      RepairCase{"raid01_new_disks", {5, 6}, kRaid01Array, QStringLiteral("Array Both (RAID 0+1)"),
                                 {kFreeDiskB, kFreeDiskC}, "repair_raid01"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refusals

struct RefusalCase {
    const char* name;
    // Key under which the fake is told to refuse. The remove case does not use it, as its code is
    // set through removeEntryResult.
    const char* call;
    int code;
    // A function and not a string, so the ini texts are read when the test runs and not while
    // gtest registers the cases. Lambdas without captures convert to this pointer type.
    std::string (*sentence)(); // the page's own sentence before the code's text
};

class RefusalWindows : public WizardWindows, public ::testing::WithParamInterface<RefusalCase> {
protected:
    // Takes a wizard to the point where one more Next starts the operation, then clicks it. The
    // two spare cases match no branch, because their first page already is that point. If an
    // ASSERT ends the flow early, ResultPage reports the wrong page.
    void Flow(const std::string& name, CZemWizardSheet& sheet)
    {
        if (name == "create" || name == "client_not_ready") {
            auto* step1 = dynamic_cast<CCreateArray_Step1*>(sheet.ActivePage());
            Pick(step1->Lists(), Disk(kFreeDisk));
            Click(sheet, CZemWizardButtons::kIdNext);
            auto* step2 = dynamic_cast<CCreateArray_Step2*>(sheet.ActivePage());
            ASSERT_TRUE(step2);
            step2->NameEdit()->setText(QStringLiteral("x"));
            step2->SizeEdit()->setText(QStringLiteral("4096"));
        } else if (name == "hotspare") {
            auto* step1 = dynamic_cast<CHotSpare_Step1*>(sheet.ActivePage());
            Pick(step1->Lists(), Disk(3));
            Click(sheet, CZemWizardButtons::kIdNext);
            auto* step2 = dynamic_cast<CHotSpare_Step2*>(sheet.ActivePage());
            ASSERT_TRUE(step2);
            Pick(step2->Lists(), Disk(kFreeDisk));
        } else if (name == "remove") {
            auto* remove = dynamic_cast<CRemoveArray*>(sheet.ActivePage());
            Pick(remove->Lists(), QStringLiteral(" Array Mirror (RAID 1)"));
        } else if (name == "repair") {
            // Passes the welcome page; the parity array has no spare to use, so the disk page
            // comes next.
            Click(sheet, CZemWizardButtons::kIdNext);
            auto* step2 = dynamic_cast<CRepairBroken_Step2*>(sheet.ActivePage());
            ASSERT_TRUE(step2);
            Pick(step2->Lists(), Disk(kFreeDisk));
        }
        Click(sheet, CZemWizardButtons::kIdNext);
    }
};

TEST_P(RefusalWindows, ShowsTheResultTextOnTheResultPage)
{
    const RefusalCase& c = GetParam();
    const std::string name = c.name;
    if (name == "remove")
        qx.removeEntryResult = c.code;
    else
        qx.refuse[c.call] = c.code;
    // Capturing by reference is enough, since the runner calls the script inside the command,
    // while name and c still exist.
    auto script = [&](CZemWizardSheet& sheet) {
        Flow(name, sheet);
        const QString text = ResultPage(sheet, false, QStringLiteral("refused_%1_result").arg(c.name));
        // The page puts its own sentence first and the code's text on the next line. For the
        // create case that is the failed span sentence followed by the text of code 211.
        EXPECT_EQ(text, Multi(c.sentence() + "\r\n" + CodeText(c.code)));
        Click(sheet, CZemWizardButtons::kIdFinish);
    };
    if (name == "create" || name == "client_not_ready")
        RunButton(IDC_BTN_CREATE, script);
    else if (name == "remove_spare")
        RunButton(IDC_BTN_SPARE, script);
    else if (name == "add_spare") {
        // Leaves the mirror with two members and no spare, so that the command opens the disk
        // page. With a spare still in place the test would not reach the adding step.
        qx.Unplug(2);
        qx.Array(kRaid1Array)->byMemberCount = 2;
        page->Refresh();
        RunTreeCommand(QStringLiteral("Array Mirror (RAID 1)"), ID_ADD_REMOVE_SPARE, script);
    } else if (name == "hotspare")
        RunButton(IDC_BTN_HOTSPARE, script);
    else if (name == "remove")
        RunButton(IDC_BTN_REMOVE, script);
    else
        RunTreeCommand(QStringLiteral("Array Parity (RAID 5)"), ID_REPAIR_BROKEN, script);
}

// The same pieces as the success sentence of the repair test, with the failing end bracket.
std::string RepairRaid5Failed()
{
    std::string type;
    GetRaidTypeText(NEL_RAID_RAID5, type);
    return T("IDS_REPAIR_BROKEN") + T("IDS_LEFT_BRACKET") + type + T("IDS_RIGHT_BRACKET_FAIL");
}

std::string CreateSpanFailed()
{
    std::string type;
    GetRaidTypeText(NEL_RAID_SPAN, type);
    return T("IDS_CREATE_ARRAY") + T("IDS_LEFT_BRACKET") + type + T("IDS_RIGHT_BRACKET_FAIL");
}

// The create and client_not_ready cases share flow, call and sentence and differ only in the code,
// so they show that the second line follows the code.
INSTANTIATE_TEST_SUITE_P(
    EachWizard, RefusalWindows,
    ::testing::Values(RefusalCase{"create", "create_span", 211, &CreateSpanFailed},
                      RefusalCase{"remove_spare", "remove_spare", 107, [] { return T("IDS_REMOVE_SPARE_FAIL"); }},
                      RefusalCase{"add_spare", "add_spare", 216, [] { return T("IDS_ADD_SPARE_FAIL"); }},
                      RefusalCase{"hotspare", "task", 1115, [] { return T("IDS_HOTSPARE_INIT_FAILED"); }},
                      RefusalCase{"remove", "remove", 216, [] { return T("IDS_REMOVE_ARRAY_FAIL"); }},
                      RefusalCase{"repair", "repair_raid5", 400, &RepairRaid5Failed},
                      RefusalCase{"client_not_ready", "create_span", 2012, &CreateSpanFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- sheet

TEST_F(WizardWindows, CancelBeforeTheOperationRefreshesNothingAFailureDoes)
{
    // No operation was started, so there is nothing for the main window to read again.
    RunButton(IDC_BTN_REMOVE, [&](CZemWizardSheet& sheet) { Click(sheet, CZemWizardButtons::kIdCancel); });
    EXPECT_EQ(counting.updates, 0);
    // With the wizards in place the page's four buttons open them.
    for (int id : {IDC_BTN_CREATE, IDC_BTN_SPARE, IDC_BTN_REMOVE, IDC_BTN_HOTSPARE})
        EXPECT_TRUE(page->Button(id)->isEnabled()) << id;
    // Makes the removal itself fail. The operation was attempted, so one refresh is expected even
    // without success.
    qx.removeEntryResult = 216;
    RunButton(IDC_BTN_REMOVE, [&](CZemWizardSheet& sheet) {
        Pick(dynamic_cast<CRemoveArray*>(sheet.ActivePage())->Lists(), QStringLiteral(" Array Mirror (RAID 1)"));
        Click(sheet, CZemWizardButtons::kIdNext);
        Click(sheet, CZemWizardButtons::kIdFinish);
    });
    // The count is still 0 after the cancel, so 1 means exactly one refresh for the failed run.
    EXPECT_EQ(counting.updates, 1);
}

TEST_F(WizardWindows, ExitCommandHelpAndDragging)
{
    QString helpTopic;
    CZemWizardSheet::SetHelpOpenerForTesting([&](const QString& topic) { helpTopic = topic; });
    // Starts at a value the sheet is not expected to give, so the 0 checked at the end must have
    // been set in the script.
    int result = -1;
    RunButton(IDC_BTN_CREATE, [&](CZemWizardSheet& sheet) {
        Shot(&sheet, QStringLiteral("create_first_page"));
        QTest::keyClick(&sheet, Qt::Key_F1);
        EXPECT_EQ(helpTopic, QStringLiteral("welcome.html"));
        const QPoint before = sheet.pos();
        // The press near the top edge starts the drag. From (300, 10) to (340, 40) the pointer
        // moves by 40 and 30, and the window has to move by the same amount.
        QTest::mousePress(&sheet, Qt::LeftButton, {}, QPoint(300, 10));
        // The event is built by hand to carry the held left button in its buttons state. As in
        // Qt's own move events, the button that caused it is NoButton.
        QMouseEvent move(QEvent::MouseMove, QPointF(340, 40), sheet.mapToGlobal(QPointF(340, 40)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(&sheet, &move);
        QTest::mouseRelease(&sheet, Qt::LeftButton, {}, QPoint(340, 40));
        EXPECT_EQ(sheet.pos(), before + QPoint(40, 30));
        // The application's exit has to close an open wizard like a cancel: the sheet is hidden,
        // its result is 0 and the client was never called.
        sheet.OnAppExit();
        EXPECT_FALSE(sheet.isVisible());
        result = sheet.result();
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(qx.calls.empty());
}

TEST_F(WizardWindows, ControllerComboWithoutChoiceTellsOnce)
{
    // No usable disk: the controller combo stays empty.
    for (NelDeviceInfo& d : qx.devices)
        d.wFlags = kPdFailed;
    // The page must take in the failed disks before the wizard opens, or the combo would still
    // offer their controller.
    page->Refresh();
    RunButton(IDC_BTN_CREATE, [&](CZemWizardSheet& sheet) {
        auto* step1 = dynamic_cast<CCreateArray_Step1*>(sheet.ActivePage());
        ASSERT_TRUE(step1);
        EXPECT_EQ(step1->ControllerCombo()->count(), 0);
        // The focus coming back after each box raises none.
        for (int i = 0; i < 3; ++i) {
            // Each round takes the focus away and gives it back, so the check for a missing choice
            // has three chances to fire. Pending events are processed before the focus is checked.
            step1->TypeCombo()->setFocus();
            step1->ControllerCombo()->setFocus();
            QApplication::processEvents();
            EXPECT_TRUE(step1->ControllerCombo()->hasFocus());
        }
        Click(sheet, CZemWizardButtons::kIdCancel);
    });
    // Three focus changes and the cancel together give one box, the one asking for a controller.
    EXPECT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, T("IDS_ERR_MSG_CTLR_SELECT"));
}

} // namespace
