/*
 * Keeps two settings panes on one page, of which OnTab shows one: the interval of the service's
 * disk check and the local pop-up switch. Refresh loads both, the interval through Qx() and the
 * switch from a file, and ResetView empties and locks their fields again. Each pane saves through
 * its own button. The pop-up pane also hands its setting on as an off flag, the reverse of the
 * number in the file.
 */
#include "CPerformanceDlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "CZemSkinButton.h"
#include "QxApi.h"
#include "Settings.h"
#include "Trace.h"
#include "ZemText.h"

namespace zukagui {

namespace {

constexpr int kSaveWidth = 120, kSaveHeight = 26;

QLabel* MakeLabel(QWidget* parent, int id, const char* key, const QRect& geometry)
{
    return MakeStatic(parent, id, IniText(key), geometry);
}

QLineEdit* MakeNumberEdit(QWidget* parent, int id, const QRect& geometry)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    // This bounds the length alone; what is typed goes to SaveCheckFreq as text, letters included.
    edit->setMaxLength(3);
    edit->setGeometry(geometry);
    return edit;
}

QGroupBox* MakeGroup(QWidget* parent, int id, const char* key, const QRect& geometry)
{
    auto* group = new QGroupBox(IniText(key), parent);
    group->setObjectName(QString::number(id));
    group->setGeometry(geometry);
    return group;
}

} // namespace

// ---- CDlgCheckFreq ------------------------------------------------------------

CDlgCheckFreq::CDlgCheckFreq(QWidget* parent, const QRect& area) : QWidget(parent)
{
    setGeometry(area);
    MakeGroup(this, IDC_GROUP, "IDS_SET_CHECK_DISK_FREQUENCY", QRect(0, 10, 460, 130));
    m_hours = MakeNumberEdit(this, IDC_HOURS, QRect(30, 50, 60, 22));
    MakeLabel(this, 1053, "IDS_HOURS", QRect(100, 50, 80, 22));
    MakeLabel(this, 1056, "IDS_HOURS_RANGE", QRect(190, 50, 120, 22));
    m_minutes = MakeNumberEdit(this, IDC_MINUTES, QRect(30, 90, 60, 22));
    MakeLabel(this, 1055, "IDS_MINUTES", QRect(100, 90, 80, 22));
    MakeLabel(this, 1057, "IDS_MINUTE_RANGE", QRect(190, 90, 120, 22));
    m_save = MakeSkinButton(this, IDC_SAVE, "IDS_SAVE_SETTINGS", kSaveButtonBitmaps,
                            QRect(340, 150, kSaveWidth, kSaveHeight));
    connect(m_save, &QAbstractButton::clicked, this, &CDlgCheckFreq::OnSave);
    ResetView();
}

void CDlgCheckFreq::LoadFrequency()
{
    std::uint32_t minutes = 0;
    // The service gives one number of minutes, which SplitCheckFreq divides between the two edits.
    // After a non-zero code the last pair stays, 0 and 0 before the first good answer, and the
    // edits are enabled all the same.
    if (Qx().NelGetCheckFreq(&minutes) == 0) {
        const CheckFreq f = SplitCheckFreq(minutes);
        m_lastHours = f.hours;
        m_lastMinutes = f.minutes;
    }
    m_hours->setText(QString::number(m_lastHours));
    m_minutes->setText(QString::number(m_lastMinutes));
    m_hours->setEnabled(true);
    m_minutes->setEnabled(true);
}

void CDlgCheckFreq::ResetView()
{
    m_hours->clear();
    m_minutes->clear();
    m_hours->setEnabled(false);
    m_minutes->setEnabled(false);
}

void CDlgCheckFreq::OnSave()
{
    // The value put back is the one of the last successful load; a save does not change it. It
    // must be in the edit before the texts are read below.
    if (m_hours->text().trimmed().isEmpty())
        m_hours->setText(QString::number(m_lastHours));
    if (m_minutes->text().trimmed().isEmpty())
        m_minutes->setText(QString::number(m_lastMinutes));
    SaveCheckFreq(StdStr(m_hours->text()), StdStr(m_minutes->text()), this);
}

// ---- CDlgPopupWin ---------------------------------------------------------------

CDlgPopupWin::CDlgPopupWin(QWidget* parent, const QRect& area) : QWidget(parent)
{
    setGeometry(area);
    MakeGroup(this, IDC_GROUP, "IDS_SET_POPUP_MODE", QRect(0, 10, 460, 130));
    QLabel* explain = MakeLabel(this, IDC_EXPLAIN, "IDS_POPUP_MODE_EXPLAIN", QRect(20, 36, 420, 50));
    explain->setWordWrap(true);
    m_box = new QCheckBox(IniText("IDS_POPUP_WINDOW"), this);
    m_box->setObjectName(QString::number(IDC_POPUP));
    m_box->setGeometry(20, 96, 300, 22);
    m_save = MakeSkinButton(this, IDC_SAVE, "IDS_SAVE_SETTINGS", kSaveButtonBitmaps,
                            QRect(340, 150, kSaveWidth, kSaveHeight));
    connect(m_save, &QAbstractButton::clicked, this, &CDlgPopupWin::OnSave);
    // The path is asked for once, here; later an empty m_path means that there is no file to read
    // or write.
    if (GetPopupFilePath(m_path))
        Trace("Set PopUp Window Init file path:\"" + m_path + "\"\n");
    ResetView();
}

// Load and save both come through here, so the global setting and the signal's listeners stay in
// step. The signal goes out even when the value is the same as before.
void CDlgPopupWin::SetPopupOffByte(bool off)
{
    SetPopupOff(off);
    emit PopupOffChanged(off);
}

void CDlgPopupWin::LoadPopupSetting()
{
    if (m_path.empty())
        return;
    // The namespace is needed: inside the class the bare name finds this method, which takes no
    // argument.
    const std::optional<int> value = zukagui::LoadPopupSetting(m_path);
    if (!value)
        return;
    m_last = value;
    m_box->setChecked(*value != 0);
    // The flag is the reverse of the stored number: 0 gives off = true, 1 gives off = false.
    SetPopupOffByte(*value == 0);
    m_box->setEnabled(true);
}

void CDlgPopupWin::ResetView()
{
    m_box->setChecked(false);
    m_box->setEnabled(false);
}

void CDlgPopupWin::OnSave()
{
    const bool on = m_box->isChecked();
    if (!m_path.empty())
        WritePopupWindowFile(m_path, on ? 1 : 0);
    // With no file path the choice still takes effect in the running program.
    m_last = on ? 1 : 0;
    SetPopupOffByte(!on);
}

// ---- CPerformanceDlg -------------------------------------------------------------

CPerformanceDlg::CPerformanceDlg(QWidget* parent)
    : CZemTabPage(parent, IDC_TAB_FREQ, "IDS_CHECK_FREQUENCY", IDC_INFORMATION, "IDS_INFORMATION")
{
    m_popupTab = MakeSkinButton(this, IDC_TAB_POPUP, "IDS_POPUP_WINDOW", kTabButtonBitmaps,
                                TitleTab()->geometry().translated(TitleTab()->width() + 6, 0));
    m_popupTab->SetCheckMode(CZemSkinButton::kCheckMode);
    const QRect area = ChildArea(30, 0, 0);
    // Both panes fill the same rectangle, so the OnTab call at the end must hide one of them.
    m_freq = new CDlgCheckFreq(this, area);
    m_popup = new CDlgPopupWin(this, area);
    connect(TitleTab(), &QAbstractButton::clicked, this, [this] { OnTab(IDC_TAB_FREQ); });
    connect(m_popupTab, &QAbstractButton::clicked, this, [this] { OnTab(IDC_TAB_POPUP); });
    OnTab(IDC_TAB_FREQ);
}

void CPerformanceDlg::OnTab(int id)
{
    const bool freq = id == IDC_TAB_FREQ;
    TitleTab()->SetCheck(freq);
    m_popupTab->SetCheck(!freq);
    m_freq->setVisible(freq);
    m_popup->setVisible(!freq);
}

void CPerformanceDlg::Refresh()
{
    m_freq->LoadFrequency();
    m_popup->LoadPopupSetting();
}

void CPerformanceDlg::ResetView()
{
    m_freq->ResetView();
    m_popup->ResetView();
}

// ResetView does not touch the Save buttons, so they have to be switched here separately.
void CPerformanceDlg::EnableButtons(bool enable)
{
    m_freq->SaveButton()->setEnabled(enable);
    m_popup->SaveButton()->setEnabled(enable);
}

} // namespace zukagui
