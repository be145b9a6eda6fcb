// Message boxes (the Qt box and the scripted recorder) and the please-wait window.
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <thread>

#include "CShowStatus.h"
#include "MsgBox.h"
#include "QtMsgBox.h"
#include "ScriptedMsgBox.h"
#include "WidgetTest.h"

using namespace zukagui;
using namespace zukagui::test;

// Drives ShowMsg, the Qt message box and the please-wait window, and checks what each shows and
// answers. ShowMsg hands a box to the installed sink, which is shared state: ScriptedMsgBox takes
// that place while it lives and answers without a window, while QtMsgBox opens a real modal box.
// Showing a real box blocks the caller, so BoxAnswer has to be armed first; its timer then fires
// in the event loop, reads the box and closes it. A test that installs a sink takes it out again
// before it ends.
TEST(ScriptedMsgBox, RecordsEveryBoxAndAnswersByScript)
{
    ScriptedMsgBox boxes;
    // Only the address matters here: the recorder keeps the owner pointer so that it can be
    // compared later, and no window is needed behind it.
    int owner = 0;
    // A zero first argument suppresses the box: the call returns 0 and the recorder counts
    // nothing.
    EXPECT_EQ(ShowMsg(0, &owner, "not shown", "caption", MB_OK), 0);
    EXPECT_EQ(boxes.Count(), 0u);

    // Answers are used up in order, one per box: IDNO goes to the first, IDCANCEL to the second,
    // and the two boxes after that find the script empty.
    boxes.Answer({IDNO, IDCANCEL});
    EXPECT_EQ(ShowMsg(1, &owner, "Remove the array?", "ZEM", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(ShowMsg(1, nullptr, "Stop?", "ZEM", MB_OKCANCEL), IDCANCEL);
    // Past the script: each box's default button.
    EXPECT_EQ(ShowMsg(1, nullptr, "Again?", "ZEM", MB_YESNO), IDYES);
    EXPECT_EQ(ShowMsg(1, nullptr, "Done", "ZEM", MB_OK | MB_ICONINFORMATION), IDOK);

    const auto seen = boxes.Boxes();
    // This has to stop the test on failure, because the lines below index up to seen[3].
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].owner, &owner);
    EXPECT_EQ(seen[0].text, "Remove the array?");
    EXPECT_EQ(seen[0].caption, "ZEM");
    EXPECT_EQ(seen[0].type, MB_YESNO | MB_ICONQUESTION);
    // The mask 0xF0 keeps the icon bits and drops the button bits, so only the icon is compared.
    EXPECT_EQ(seen[3].type & 0xF0, MB_ICONINFORMATION);
}

TEST(ScriptedMsgBox, PutsTheFormerSinkBackWhenItGoes)
{
    // The sink found here is the one expected back at the end, so the test holds whether or not
    // one was installed before it.
    MsgBoxSink* before = GetMsgBoxSink();
    {
        ScriptedMsgBox outer;
        {
            ScriptedMsgBox inner;
            EXPECT_EQ(GetMsgBoxSink(), &inner);
        }
        EXPECT_EQ(GetMsgBoxSink(), &outer);
    }
    EXPECT_EQ(GetMsgBoxSink(), before);
}

namespace {

// Waits for the next box to open and answers it: a click on `button`, or
// Escape when it is NoButton. Remembers what the box showed.
struct BoxAnswer {
    QMessageBox::StandardButton button = QMessageBox::NoButton;
    QString text, title, shownText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QString shot; // screenshot name, or empty
    bool answered = false;

    void Arm()
    {
        // The timer has no parent and deletes itself after the box is answered. Its lambda holds
        // this, so the BoxAnswer must outlive the wait for the box.
        auto* timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            // Stopped before anything else, because Shot below processes events and a further tick
            // would answer the same box again. Deletion is deferred since this code runs inside
            // the timer's own signal.
            timer->stop();
            timer->deleteLater();
            text = box->text();
            // The label is found by the object name Qt gives it. Text in any format but plain
            // leaves shownText empty, so a comparison with the expected text then fails.
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
                shownText = label->textFormat() == Qt::PlainText ? label->text() : QString();
            title = box->windowTitle();
            icon = box->icon();
            buttons = box->standardButtons();
            if (!shot.isEmpty())
                Shot(box, shot);
            answered = true;
            if (button == QMessageBox::NoButton)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->button(button)->click();
        });
        timer->start();
    }
};

} // namespace

TEST(QtMsgBox, ButtonsIconsAndTheAnswersOfTheWindowsBox)
{
    // The Escape rows show which answer closing gives: IDCANCEL where the box has a Cancel button,
    // and IDOK where OK is the only button.
    const struct {
        unsigned type;
        QMessageBox::StandardButton click; // NoButton: Escape
        int answer;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
    } cases[] = {
        {MB_YESNO | MB_ICONQUESTION, QMessageBox::No, IDNO, QMessageBox::Yes | QMessageBox::No, QMessageBox::Question},
        {MB_YESNO | MB_ICONQUESTION, QMessageBox::Yes, IDYES, QMessageBox::Yes | QMessageBox::No, QMessageBox::Question},
        {MB_OKCANCEL | MB_ICONEXCLAMATION, QMessageBox::Cancel, IDCANCEL, QMessageBox::Ok | QMessageBox::Cancel,
         QMessageBox::Warning},
        {MB_OKCANCEL, QMessageBox::NoButton, IDCANCEL, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::NoIcon},
        {MB_OK | MB_ICONERROR, QMessageBox::NoButton, IDOK, QMessageBox::Ok, QMessageBox::Critical},
        {MB_YESNOCANCEL | MB_ICONINFORMATION, QMessageBox::NoButton, IDCANCEL,
         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Information},
        {MB_OK | MB_SYSTEMMODAL, QMessageBox::Ok, IDOK, QMessageBox::Ok, QMessageBox::NoIcon},
    };
    QtMsgBox qtBox;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        BoxAnswer a;
        a.button = c.click;
        if (n == 0)
            a.shot = QStringLiteral("message_box_question");
        // Show returns only once the box is closed, so the timer must already be running to tick
        // inside the box's event loop.
        a.Arm();
        EXPECT_EQ(qtBox.Show(nullptr, "Do you want to remove the array?", "ZEM RAID Utility", c.type), c.answer);
        EXPECT_TRUE(a.answered);
        EXPECT_EQ(a.text, QStringLiteral("Do you want to remove the array?"));
        EXPECT_EQ(a.title, QStringLiteral("ZEM RAID Utility"));
        EXPECT_EQ(a.buttons, c.buttons);
        EXPECT_EQ(a.icon, c.icon);
        ++n;
    }
    // A box without a caption gets the default one.
    BoxAnswer a;
    a.Arm();
    qtBox.Show(nullptr, "text", "", MB_OK);
    EXPECT_EQ(a.title, QString::fromLatin1(QtMsgBox::DefaultCaption()));

    // A name that looks like markup is shown as it is written.
    BoxAnswer named;
    named.Arm();
    qtBox.Show(nullptr, "Remove array <b>Data</b> <img src=x>?", "ZEM", MB_OK);
    EXPECT_EQ(named.shownText, QStringLiteral("Remove array <b>Data</b> <img src=x>?"));
}

TEST(QtMsgBox, ABoxAskedForOnAWorkerShowsOnTheWindowThread)
{
    QtMsgBox::Install();
    BoxAnswer a;
    a.button = QMessageBox::No;
    a.Arm();
    int answer = 0;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        answer = ShowMsg(1, nullptr, "Stop the synchronization?", "ZEM", MB_YESNO);
        done = true;
    });
    // The worker is blocked in ShowMsg until the box is answered. Waiting here keeps this thread's
    // event loop turning, which both the box and the BoxAnswer timer need; a bare join would stop
    // them.
    const bool finished = WaitFor([&] { return done.load(); }, 10000);
    // The worker is joined and the sink removed before the ASSERT, since a failed ASSERT leaves
    // the function and would skip both. After the join, answer can be read without a race.
    worker.join();
    SetMsgBoxSink(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(answer, IDNO);
}

TEST(ShowStatus, PleaseWaitTextCentredInItsColour)
{
    QWidget owner;
    owner.resize(500, 300);
    CShowStatus wait;
    wait.SetText(QStringLiteral("early"), 0); // before the window exists: kept
    EXPECT_EQ(wait.Text(), QStringLiteral("early"));
    ASSERT_TRUE(wait.Create(&owner));
    owner.show();
    wait.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wait));
    wait.SetText(QStringLiteral("Please wait, reading the event log..."), CShowStatus::kWaitColor);
    EXPECT_EQ(wait.size(), QSize(CShowStatus::kWidth, CShowStatus::kHeight));
    const QImage img = Shot(&wait, QStringLiteral("please_wait"));
    const QColor blue(85, 165, 225);
    const int h = img.height(), w = img.width();
    // One line in the middle, in the caller's colour.
    EXPECT_TRUE(HasColorNear(img, QRect(w / 4, h / 2 - 4, w / 2, 8), blue, 30));
    // The tolerance is wider than in the check above because this one looks for absence: 60 rules
    // out more near-blues than 30 would. The top and bottom quarters must be free of text, so
    // wrapped or badly placed text fails.
    EXPECT_FALSE(HasColorNear(img, QRect(0, 0, w, h / 4), blue, 60));
    EXPECT_FALSE(HasColorNear(img, QRect(0, 3 * h / 4, w, h / 4), blue, 60));
}
