// The check, event, layout and settings windows on the offscreen platform,
// against the fake service seeded with the fixture system; screenshots
// under <build>/artifacts/gui_pages/.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <fstream>
#include <functional>

#include "CCheckDlg.h"
#include "CEventDlg.h"
#include "CPerformanceDlg.h"
#include "CRebootLogIn.h"
#include "CRemoteDlg.h"
#include "CSkinScrollBar.h"
#include "CViewSmartLog.h"
#include "CViewSysStatus.h"
#include "CZemColorPD.h"
#include "CZemSkinButton.h"
#include "CZemSkinListCtrl.h"
#include "Common.h"
#include "ConfigModel.h"
#include "FakeService.h"
#include "Fixture.h"
#include "Settings.h"
#include "ScriptedMsgBox.h"
#include "SmartLog.h"
#include "TreeTestSupport.h"
#include "WidgetTest.h"
#include "ZemText.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

// The folder, clock and launcher install themselves when built and withdraw when destroyed. The
// windows are locals of the test bodies, so they are gone before any of these members is.
class PagesGui : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The layout view refuses to update when it can't get the application lock, so the lock is
        // made before any window refreshes.
        CreateAppLock();
        SeedSystem(qx);
        // The popup switch lives outside the fixture and one of the tests turns it, so it is put
        // back here to keep the tests independent of their order.
        SetPopupOff(false);
    }
    void Refill() { ASSERT_TRUE(RefillFromService(model)); }
    // Sends a press and a release through the button's own event handling, so a disabled button
    // doesn't react, as it would not for a user.
    static void Click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

    FakeService qx;
    ScratchDataFolder folder;
    FixedClock clock;
    RecordingLauncher launcher;
    ScriptedMsgBox boxes;
    ConfigModel model;
};

TEST_F(PagesGui, CheckPageShowsTheRiskChecksAndOpensTheSmartData)
{
    qx.Device(1)->wFlags = kPdAtRisk;
    Refill();
    RecordingHost host;
    CCheckDlg page;
    page.SetHost(&host);
    // Before the first refresh: the three headers and no rows.
    EXPECT_EQ(page.Pane()->List()->columnCount(), 3);
    EXPECT_EQ(page.Pane()->List()->GetItemCount(), 0);
    page.Refresh(model.Ctrl());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    CZemSkinListCtrl* list = page.Pane()->List();
    ASSERT_EQ(list->GetItemCount(), 10);
    // Row 8 is disk 1, since the rows run from disk 9 down to disk 0.
    EXPECT_EQ(list->GetItemText(8, 1), QStringLiteral("ZEMDISK 01 SN0001"));
    EXPECT_EQ(list->GetItemText(8, 2), IniText("IDS_RISK_OF_DATA_LOSS"));
    EXPECT_EQ(list->GetItemText(9, 2), IniText("IDS_FUNC_NORMAL"));
    EXPECT_FALSE(list->topLevelItem(8)->icon(0).isNull());
    Shot(&page, QStringLiteral("check_page_risk"));

    // Check now asks the service; a degrading disk refreshes the views.
    qx.execSmartResult = 803;
    Click(page.Pane()->CheckNowButton());
    EXPECT_EQ(qx.execSmartCalls, 1);
    EXPECT_EQ(host.updates, 1);
    EXPECT_EQ(boxes.Count(), 0u);

    // The S.M.A.R.T data view: the log written, the report shown, the history opened.
    bool shown = false;
    // The handler has to be set up before the click that opens the view: that click does not
    // return until the view is closed, which the handler's last line does. The flag proves that it
    // ran, as its checks would otherwise be skipped unnoticed.
    WhenModal<CViewSmartLog>([&](CViewSmartLog* view) {
        shown = true;
        EXPECT_TRUE(view->ReportEdit()->toPlainText().contains(QStringLiteral("ZEMDISK 01")));
        Shot(view, QStringLiteral("smart_data_view"));
        Click(view->HistoryButton());
        Click(view->OkButton());
    });
    Click(page.Pane()->SmartDataButton());
    EXPECT_TRUE(shown);
    std::string logPath;
    ASSERT_TRUE(GetSmartLogPath(logPath));
    // Opening at the end makes tellg() the file's size. All ten disks are read here, one block
    // each.
    std::ifstream log(logPath, std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<std::size_t>(log.tellg()), 10 * kSmartBlockSize);
    ASSERT_EQ(launcher.started.size(), 1u);
    // The history button hands the log's path to the viewer as its one argument. The recording
    // launcher notes the call and starts no program.
    EXPECT_EQ(launcher.started[0].args, std::vector<std::string>{logPath});
}

TEST_F(PagesGui, LayoutViewWithNineDisksReachesItsLastPage)
{
    // Taking the free disk out of the ten leaves nine, which gives pages of 4, 4 and 1.
    qx.Unplug(kFreeDisk);
    Refill();
    CViewSysStatus view;
    view.SetModel(&model);
    view.show();
    ASSERT_EQ(view.UpdateAllDataView(), 1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.Pager().Pages(), 3);
    ASSERT_TRUE(view.ScrollBar()->isVisible());
    EXPECT_EQ(view.RowLabel(0)->text(), QStringLiteral("ZEMDISK 00SN0000"));
    EXPECT_TRUE(view.ReportEdit()->toPlainText().contains(QStringLiteral("Mirror")));
    Shot(&view, QStringLiteral("layout_first_page"));

    // Two presses of the bar's down arrow reach the last page: one disk.
    CSkinScrollBar* bar = view.ScrollBar();
    // The point lies in the middle of the bar's width and half its thickness above the lower end,
    // which is on the down arrow.
    const QPoint down(bar->width() / 2, bar->height() - bar->Thickness() / 2);
    // The third press is one more than the last page needs and must leave the view there.
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(bar, Qt::LeftButton, {}, down);
    EXPECT_EQ(view.Pager().Page(), 2);
    EXPECT_TRUE(view.RowBar(0)->isVisible());
    EXPECT_EQ(view.RowLabel(0)->text(), QStringLiteral("ZEMDISK 08SN0008"));
    // The page before showed the disks 05 to 07 in these rows. They have to be hidden and their
    // labels emptied, or the short last page would still name them.
    for (int row = 1; row < 4; ++row) {
        EXPECT_FALSE(view.RowBar(row)->isVisible()) << row;
        EXPECT_TRUE(view.RowLabel(row)->text().isEmpty()) << row;
    }
    Shot(&view, QStringLiteral("layout_last_page"));

    // While another refresh holds the application lock, it refuses.
    ASSERT_TRUE(WaitAppLock(0));
    // The test itself holds the lock, and the view is refused although it runs on the same thread.
    // The result is 0 instead of the 1 of a finished update, and a box tells the user to try
    // later.
    EXPECT_EQ(view.UpdateAllDataView(), 0);
    // Released before the checks that follow, so that the lock isn't left held for the tests after
    // this one.
    ReleaseAppLock();
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, ReadIniStringKey("IDS_UPDATE_TRY_LATER"));
}

TEST_F(PagesGui, EventPagePagesThroughFortyEvents)
{
    qx.AddEvents(40);
    CEventDlg page;
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    CDlgViewEvent* pane = page.Pane();
    // Loads the newest page: items 40 to 26, with the newest in row 0.
    page.Refresh();
    CZemSkinListCtrl* list = pane->List();
    ASSERT_EQ(list->GetItemCount(), 15);
    EXPECT_EQ(list->GetItemText(0, 2), QStringLiteral("event 40"));
    EXPECT_FALSE(pane->Button(EventPager::kUp)->isEnabled());
    EXPECT_FALSE(pane->Button(EventPager::kHome)->isEnabled());
    Shot(&page, QStringLiteral("event_latest"));

    Click(pane->Button(EventPager::kDown));
    EXPECT_EQ(list->GetItemText(0, 2), QStringLiteral("event 25"));
    Click(pane->Button(EventPager::kDown));
    ASSERT_EQ(list->GetItemCount(), 10);
    EXPECT_EQ(list->GetItemText(0, 2), QStringLiteral("event 10"));
    EXPECT_FALSE(pane->Button(EventPager::kDown)->isEnabled());
    EXPECT_FALSE(pane->Button(EventPager::kEnd)->isEnabled());
    // End is disabled on the oldest page, so the test goes back to the newest one first. From
    // there End jumps straight to the last ten items.
    Click(pane->Button(EventPager::kLatest));
    Click(pane->Button(EventPager::kEnd));
    ASSERT_EQ(list->GetItemCount(), 10);
    EXPECT_EQ(list->GetItemText(9, 2), QStringLiteral("event 1"));

    // The selected item's fields below the list.
    list->setFocus();
    // The page starts with event 10, so row 1 is event 9. AddEvents makes every third event a
    // warning and takes the seconds from the number, hence the time 10:00:09.
    list->SetSelectedRow(1); // event 9, a warning
    EXPECT_EQ(pane->TypeText(), IniText("IDS_E_WARNING"));
    EXPECT_EQ(pane->TimeText(), QStringLiteral("2026-12-19 10:00:09"));
    EXPECT_EQ(pane->DetailText(), QStringLiteral("event 9"));
    Shot(&page, QStringLiteral("event_end_selected"));

    // The reset empties the list and disables even the latest button, which stays enabled on the
    // pages loaded above.
    pane->ResetView();
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_FALSE(pane->Button(EventPager::kLatest)->isEnabled());
}

TEST_F(PagesGui, CheckIntervalIsSentInMinutes)
{
    // 61 minutes are shown as 1 hour and 1 minute, so a mix-up of quotient and remainder would go
    // unseen here; the 2 and 30 below tell them apart.
    qx.checkMinutes = 61;
    CPerformanceDlg page;
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    page.Refresh();
    CDlgCheckFreq* pane = page.FreqPane();
    EXPECT_EQ(pane->HoursEdit()->text(), QStringLiteral("1"));
    EXPECT_EQ(pane->MinutesEdit()->text(), QStringLiteral("1"));
    pane->HoursEdit()->setText(QStringLiteral("2"));
    pane->MinutesEdit()->setText(QStringLiteral("30"));
    Shot(&page, QStringLiteral("performance_interval"));
    Click(pane->SaveButton());
    // 2 * 60 + 30 = 150 minutes are sent as one number.
    EXPECT_EQ(qx.setFreqCalls, std::vector<std::uint32_t>{150});
    // The fake has stored the 150, so this refresh shows what the service holds and splits it into
    // 2 and 30 again.
    page.Refresh();
    EXPECT_EQ(pane->HoursEdit()->text(), QStringLiteral("2"));
    EXPECT_EQ(pane->MinutesEdit()->text(), QStringLiteral("30"));

    // An emptied edit gets its last value back; no time at all is not sent.
    pane->HoursEdit()->clear();
    Click(pane->SaveButton());
    // The emptied hours go back to 2 before the value is built, so 150 is sent a second time.
    EXPECT_EQ(qx.setFreqCalls.back(), 150u);
    EXPECT_EQ(pane->HoursEdit()->text(), QStringLiteral("2"));
    pane->HoursEdit()->setText(QStringLiteral("0"));
    pane->MinutesEdit()->setText(QStringLiteral("0"));
    Click(pane->SaveButton());
    // Still the two calls from before: 0 hours and 0 minutes are held back.
    EXPECT_EQ(qx.setFreqCalls.size(), 2u);
}

TEST_F(PagesGui, PopupSettingSurvivesARestart)
{
    {
        // The page has a block of its own so that it is destroyed before the second one is built,
        // as at the end of a program run.
        CPerformanceDlg page;
        page.show();
        page.Refresh();
        Click(page.PopupTab());
        EXPECT_TRUE(page.PopupPane()->isVisible());
        EXPECT_FALSE(page.FreqPane()->isVisible());
        QCheckBox* box = page.PopupPane()->PopupBox();
        EXPECT_TRUE(box->isChecked()); // a first start: on
        EXPECT_FALSE(PopupOff());
        box->setChecked(false);
        // The changed box takes effect through the save button, which sets the switch in memory
        // and keeps the choice for the next start.
        Click(page.PopupPane()->SaveButton());
        EXPECT_TRUE(PopupOff());
        Shot(&page, QStringLiteral("performance_popup"));
    }
    // Clears the switch in memory, so that the PopupOff() at the end can only come from the
    // setting that was saved and that Refresh reads back.
    SetPopupOff(false);
    CPerformanceDlg again;
    again.Refresh();
    EXPECT_FALSE(again.PopupPane()->PopupBox()->isChecked());
    EXPECT_TRUE(again.PopupPane()->PopupBox()->isEnabled());
    EXPECT_TRUE(PopupOff());
}

TEST_F(PagesGui, AdminPasswordIsChanged)
{
    CRemoteDlg page;
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    page.Refresh();
    CDlgChangePwd* pane = page.Pane();
    EXPECT_FALSE(pane->UserList()->isEnabled());
    QTest::keyClicks(pane->OldEdit(), QStringLiteral("admin"));
    QTest::keyClicks(pane->NewEdit(), QStringLiteral("n3w-pass"));
    // The confirmation ends in a blank that the new password lacks. It is still taken as equal,
    // and the service receives the password without the blank.
    QTest::keyClicks(pane->ConfirmEdit(), QStringLiteral("n3w-pass "));
    Shot(&page, QStringLiteral("remote_password"));
    Click(pane->SaveButton());
    EXPECT_EQ(qx.adminPassword, "n3w-pass");
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, ReadIniStringKey("IDS_CHANGE_PWD_SUCCESS"));
    // After a successful change all three edits are emptied, so no password stays in the window.
    EXPECT_TRUE(pane->OldEdit()->text().isEmpty());
    EXPECT_TRUE(pane->NewEdit()->text().isEmpty());
    EXPECT_TRUE(pane->ConfirmEdit()->text().isEmpty());
}

TEST_F(PagesGui, DriverReloadAsksForAnAccountFirst)
{
    bool asked = false;
    // Has to be set up before RunRebootLogIn, which stays in the dialog until the handler presses
    // OK.
    WhenModal<CRebootLogIn>([&](CRebootLogIn* dialog) {
        asked = true;
        // No reload may be asked for while the account is still being typed.
        EXPECT_TRUE(qx.reloadCalls.empty());
        EXPECT_EQ(dialog->PasswordEdit()->echoMode(), QLineEdit::Password);
        QTest::keyClicks(dialog->UserEdit(), QStringLiteral("root"));
        QTest::keyClicks(dialog->PasswordEdit(), QStringLiteral("secret"));
        Shot(dialog, QStringLiteral("reboot_login"));
        Click(dialog->OkButton());
    });
    EXPECT_EQ(RunRebootLogIn(nullptr), IDOK);
    EXPECT_TRUE(asked);
    ASSERT_EQ(qx.reloadCalls.size(), 1u);
    // The fake takes any account, so this checks only that user and password arrive unchanged and
    // in this order.
    EXPECT_EQ(qx.reloadCalls[0], (std::pair<std::string, std::string>{"root", "secret"}));
}

} // namespace
