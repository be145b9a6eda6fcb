/*
 * Lays out a popup of fixed size with a read-only text area and two skinned buttons, and fills it
 * with report text handed in by the caller. SetReport is meant to come before exec, since exec
 * blocks until the dialog closes. The history button leaves the dialog open, while OK accepts it
 * and so ends exec.
 */
#include "CViewSmartLog.h"

#include <QLabel>
#include <QPainter>
#include <QTextEdit>

#include "CSkinScrollWnd.h"
#include "CZemSkinButton.h"
#include "CZemTabPage.h"
#include "SmartLog.h"
#include "ZemDraw.h"
#include "ZemResources.h"
#include "ZemText.h"

namespace zukagui {

namespace {
constexpr int kScrollSkinBitmap = 229;
constexpr int kButtonWidth = 88, kButtonHeight = 24;
} // namespace

CViewSmartLog::CViewSmartLog(QWidget* parent) : CZemPopupDlg(parent, QSize(kWidth, kHeight))
{
    setWindowTitle(IniText("IDS_SMART_DATA"));
    m_title = new QLabel(IniText("IDS_SMART_DATA"), this);
    m_title->setObjectName(QString::number(IDC_TITLE));
    m_title->setGeometry(20, kTitleHeight + 8, kWidth - 40, 16);
    m_edit = new QTextEdit(this);
    m_edit->setObjectName(QString::number(IDC_REPORT));
    m_edit->setReadOnly(true);
    m_edit->setLineWrapMode(QTextEdit::NoWrap);
    m_edit->setTabStopDistance(48);
    // Top and height cancel the title height out: the edit ends at kHeight - 50 = 390, which
    // leaves 50 pixels for the buttons.
    m_edit->setGeometry(20, kTitleHeight + 28, kWidth - 40, kHeight - kTitleHeight - 28 - 50);
    SkinWndScroll(m_edit, LoadResBitmap(kScrollSkinBitmap));
    const int buttonsTop = kHeight - kBorder - kButtonHeight - 12;
    m_history = MakeSkinButton(this, IDC_HISTORY, "IDS_HISTORY", kPushButtonBitmaps,
                               QRect(20, buttonsTop, kButtonWidth, kButtonHeight));
    m_ok = MakeSkinButton(this, IDC_OK, "IDS_OK", kPushButtonBitmaps,
                          QRect(kWidth - 20 - kButtonWidth, buttonsTop, kButtonWidth, kButtonHeight));
    connect(m_history, &QAbstractButton::clicked, this, &CViewSmartLog::OnHistory);
    connect(m_ok, &QAbstractButton::clicked, this, &QDialog::accept);
}

void CViewSmartLog::SetReport(const QString& report)
{
    // Report() gives back the text as it came, "\r\n" included; the edit gets a converted copy,
    // because replace() changes the string it is called on.
    m_report = report;
    // The records end their lines with "\r\n"; the edit wants one line end.
    m_edit->setPlainText(QString(report).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

int CViewSmartLog::exec()
{
    // Placed on each run, so a dialog used again follows an owner that has moved meanwhile.
    PlaceOverOwner();
    return CZemPopupDlg::exec();
}

void CViewSmartLog::OnHistory() { OpenSmartLogHistory(); }

void CViewSmartLog::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    DrawSmallDlgSkin(p, TitleRect(), LeftRect(), RightRect(), BottomRect());
    DrawTitleText(p, IniText("IDS_SMART_DATA"), TitleRect());
}

} // namespace zukagui
