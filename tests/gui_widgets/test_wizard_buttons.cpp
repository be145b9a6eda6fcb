// The wizard sheets' helpers: round shape, the buttons' place, their texts
// from the language file and which of them are enabled.
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>
#include <set>

#include "CZemSkinButton.h"
#include "CZemWizardButtons.h"
#include "Common.h"
#include "WidgetTest.h"
#include "ZemDraw.h"
#include "ZemResources.h"

using namespace zukagui;
using namespace zukagui::test;

namespace {

using W = CZemWizardButtons;

// A sheet in the wizards' background colour with skinned push buttons in a
// row at the bottom, one for each id it is given.
class TestSheet : public QWidget, public CZemWizardButtons {
public:
    // QWidget is the first base, so it is already built when its pointer goes to
    // CZemWizardButtons. The ids choose which buttons exist; by default all five do.
    explicit TestSheet(std::set<int> ids = {W::kIdBack, W::kIdNext, W::kIdFinish, W::kIdCancel, W::kIdHelp})
        : CZemWizardButtons(this)
    {
        resize(520, 360);
        int x = 20;
        for (int id : {W::kIdBack, W::kIdNext, W::kIdFinish, W::kIdCancel, W::kIdHelp}) {
            if (ids.count(id)) {
                // The sheet is the parent and deletes the button. SetButton only makes it known
                // under its id.
                auto* b = new CZemSkinButton(this);
                b->SetBitmaps(182, 179, 180, 181, 182, 199, CZemSkinButton::kBlit);
                b->move(x, 320);
                EXPECT_TRUE(SetButton(id, b));
            }
            // Moves on for a missing button as well, so each id keeps its place: 20, 116, 212, 308
            // and 404.
            x += 96;
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The same colour is looked for in the middle of the rendered sheet in the round-shape
        // test.
        p.fillRect(rect(), ColorFromRef(0xFEEEDE));
    }
};

std::map<int, QPoint> Positions(const TestSheet& s)
{
    std::map<int, QPoint> out;
    // Ids without a button give null and are left out, so the size of the map is the number of
    // buttons held.
    for (int id : W::kIds)
        if (QAbstractButton* b = s.Button(id))
            out[id] = b->pos();
    return out;
}

} // namespace

TEST(WizardButtons, HoldsOnlyTheFiveIdsAndForgetsAButtonThatIsGone)
{
    TestSheet sheet({W::kIdBack, W::kIdNext, W::kIdCancel});
    EXPECT_EQ(sheet.Sheet(), &sheet);
    EXPECT_NE(sheet.Button(W::kIdBack), nullptr);
    EXPECT_EQ(sheet.Button(W::kIdFinish), nullptr);
    EXPECT_EQ(sheet.Button(W::kIdHelp), nullptr);

    // Declared after the sheet, so it is destroyed first and drops out of the sheet's children.
    // The other way round, the sheet would delete an object that lives on the stack.
    QPushButton other(&sheet);
    for (int id : {0, 1, 1148, 12322, 12326})
        EXPECT_FALSE(sheet.SetButton(id, &other)) << id;
    // A refused id leaves nothing behind: 1 was among those just tried.
    EXPECT_EQ(sheet.Button(1), nullptr);

    // The button is deleted without telling the sheet, and asking for it then gives null, not a
    // dangling pointer. Code that may outlive a button should ask again each time.
    delete sheet.Button(W::kIdNext);
    EXPECT_EQ(sheet.Button(W::kIdNext), nullptr);
    // A sheet without any buttons or without a window: nothing to do, no harm.
    CZemWizardButtons none;
    MakeRoundSheet(none);
    MoveWizardButtons(none);
    SetWizardButtonTexts(none);
    EnableWizardButtons(none, true, true, true, true, true);
}

TEST(WizardButtons, RoundSheetLosesItsFrameAndItsCorners)
{
    TestSheet sheet;
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    // Qt hides a window whose flags are changed while it is showing, so the helper has to show it
    // again; the next check depends on that.
    MakeRoundSheet(sheet);
    EXPECT_TRUE(sheet.isVisible()) << "a showing sheet stays shown";
    EXPECT_TRUE(sheet.windowFlags().testFlag(Qt::FramelessWindowHint));

    const QRegion mask = sheet.mask();
    EXPECT_EQ(mask, RoundRectRegion(sheet.rect(), 9, 9));
    // The last pixel inside the sheet, 519 and 359 for 520 by 360.
    const int r = sheet.width() - 1, b = sheet.height() - 1;
    for (const QPoint corner : {QPoint(0, 0), QPoint(r, 0), QPoint(0, b), QPoint(r, b)})
        EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
    // The middle of each side and points 5 pixels in from two corners belong to the shape, so no
    // more than the rounding is cut away.
    for (const QPoint edge : {QPoint(r / 2, 0), QPoint(0, b / 2), QPoint(r, b / 2), QPoint(r / 2, b), QPoint(5, 5),
                              QPoint(r - 5, b - 5)})
        EXPECT_TRUE(mask.contains(edge)) << edge.x() << "," << edge.y();

    // The sheet through its shape over a magenta desk.
    QImage desk(sheet.size(), QImage::Format_RGB32);
    // Magenta does not occur in the sheet, so where it survives nothing was painted.
    desk.fill(Qt::magenta);
    sheet.render(&desk, QPoint(), mask);
    desk.save(QStringLiteral(ZEM_ARTIFACT_DIR "/wizard_sheet_round.png"));
    EXPECT_EQ(desk.pixelColor(0, 0), QColor(Qt::magenta));
    EXPECT_EQ(desk.pixelColor(r, b), QColor(Qt::magenta));
    EXPECT_EQ(desk.pixelColor(r / 2, b / 2), ColorFromRef(0xFEEEDE));
}

TEST(WizardButtons, MovedTenLeftAndFiveDownWhereverTheyAre)
{
    // The second set leaves gaps in the row; the shift must not depend on which buttons are there.
    for (const std::set<int>& ids : {std::set<int>{W::kIdBack, W::kIdNext, W::kIdFinish, W::kIdCancel, W::kIdHelp},
                                     std::set<int>{W::kIdNext, W::kIdCancel}}) {
        TestSheet sheet(ids);
        // A child of the sheet that was never given to SetButton.
        QPushButton other(QStringLiteral("other"), &sheet);
        other.move(40, 40);
        const auto before = Positions(sheet);
        ASSERT_EQ(before.size(), ids.size());

        MoveWizardButtons(sheet);
        const auto after = Positions(sheet);
        for (const auto& [id, pos] : before) {
            SCOPED_TRACE(id);
            // The new place is relative to the old one: Back goes from (20, 320) to (10, 325).
            EXPECT_EQ(after.at(id), pos + QPoint(-10, 5));
        }
        EXPECT_EQ(other.pos(), QPoint(40, 40)) << "only the wizard's buttons move";
    }
}

class WizardButtonTexts : public ::testing::Test {
protected:
    // The open language file is shared by the whole program, so the English one is put back for
    // the tests that follow.
    void TearDown() override { OpenIniFilesAt(ZUKAGUI_LAN_EN, ZUKAGUI_SKIN_DIR "/ZUKABMP.ini"); }

    // A language file of our own, so that each button's text names its key.
    void UseLanguage(const QByteArray& body)
    {
        ASSERT_TRUE(m_dir.isValid());
        const QString path = m_dir.filePath(QStringLiteral("ZUKASTR.ini"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
        // Closing writes out the buffered bytes before the file is opened for reading.
        f.close();
        ASSERT_TRUE(OpenIniFilesAt(path.toStdString(), ZUKAGUI_SKIN_DIR "/ZUKABMP.ini"));
    }

    // Removes its folder when the fixture is destroyed, which is after TearDown has switched to
    // another file.
    QTemporaryDir m_dir;
};

TEST_F(WizardButtonTexts, EachButtonTakesTheTextOfItsKey)
{
    // The keys are not in button order and one has spaces around its equals sign, so lookup goes
    // by name and the spaces are trimmed: the text is "Weiter >".
    UseLanguage("[MIRELII_STRING]\n"
                "IDS_NEXT = Weiter >\n"
                "IDS_BACK=< Zurueck\n"
                "IDS_HELP=Hilfe\n"
                "IDS_CANCEL=Abbrechen\n"
                "IDS_FINISH=Fertig\n");
    TestSheet sheet;
    SetWizardButtonTexts(sheet);
    const std::map<int, QString> want = {{W::kIdNext, QStringLiteral("Weiter >")},
                                         {W::kIdBack, QStringLiteral("< Zurueck")},
                                         {W::kIdHelp, QStringLiteral("Hilfe")},
                                         {W::kIdCancel, QStringLiteral("Abbrechen")},
                                         {W::kIdFinish, QStringLiteral("Fertig")}};
    for (const auto& [id, text] : want)
        EXPECT_EQ(sheet.Button(id)->text(), text) << id;
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    Shot(&sheet, QStringLiteral("wizard_sheet_texts"));

    // A sheet without Finish and Help gets the texts of the others.
    TestSheet small({W::kIdBack, W::kIdNext, W::kIdCancel});
    // Finish and Help have texts in the file but no button here, and are passed over.
    SetWizardButtonTexts(small);
    EXPECT_EQ(small.Button(W::kIdBack)->text(), want.at(W::kIdBack));
    EXPECT_EQ(small.Button(W::kIdNext)->text(), want.at(W::kIdNext));
    EXPECT_EQ(small.Button(W::kIdCancel)->text(), want.at(W::kIdCancel));
}

TEST(WizardButtons, TheShippedEnglishTexts)
{
    TestSheet sheet;
    // Works only while the English file is the open one, which is what the fixture's TearDown
    // restores.
    SetWizardButtonTexts(sheet);
    EXPECT_EQ(sheet.Button(W::kIdNext)->text(), QStringLiteral("Next >"));
    EXPECT_EQ(sheet.Button(W::kIdBack)->text(), QStringLiteral("< Back"));
    EXPECT_EQ(sheet.Button(W::kIdFinish)->text(), QStringLiteral("Finish"));
}

TEST(WizardButtons, EachFlagEnablesItsOwnButtonAndMissingOnesAreSkipped)
{
    // The flags stand in the order in which EnableWizardButtons takes them: back, next, cancel,
    // help, finish. As they are all bool, a swapped pair would still compile.
    const struct {
        const char* what;
        bool back, next, cancel, help, finish;
    } cases[] = {
        {"a first page", false, true, true, true, false},
        {"a second page", true, true, true, true, false},
        {"the result page", false, false, false, true, true},
        {"all off", false, false, false, false, false},
        {"only cancel", false, false, true, false, false},
    };
    for (const std::set<int>& ids : {std::set<int>{W::kIdBack, W::kIdNext, W::kIdFinish, W::kIdCancel, W::kIdHelp},
                                     std::set<int>{W::kIdBack, W::kIdNext, W::kIdCancel}}) {
        // One sheet goes through all the cases, so buttons have to be switched on again as well as
        // off: cancel is off in "all off" and on in the next case.
        TestSheet sheet(ids);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EnableWizardButtons(sheet, c.back, c.next, c.cancel, c.help, c.finish);
            // Ties each flag to its id, so a flag that reached the wrong button shows up under
            // that id.
            const std::map<int, bool> want = {{W::kIdBack, c.back},
                                              {W::kIdNext, c.next},
                                              {W::kIdCancel, c.cancel},
                                              {W::kIdHelp, c.help},
                                              {W::kIdFinish, c.finish}};
            for (const auto& [id, on] : want) {
                SCOPED_TRACE(id);
                QAbstractButton* b = sheet.Button(id);
                // A button must be there exactly when its id was asked for. In the smaller set
                // "the result page" turns on Help and Finish, which do not exist, and the call
                // must pass over them.
                ASSERT_EQ(b != nullptr, ids.count(id) == 1);
                if (b) {
                    EXPECT_EQ(b->isEnabled(), on);
                }
            }
        }
    }
}
