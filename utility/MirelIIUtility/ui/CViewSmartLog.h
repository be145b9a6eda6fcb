// "S.M.A.R.T Data": the records of the last reading of every disk, and the
// button that opens the whole SMART log in the viewer. Run modally.
#pragma once

#include <QString>

#include "CZemPopupDlg.h"

class QLabel;
class QTextEdit;

namespace zukagui {

class CZemSkinButton;

class CViewSmartLog : public CZemPopupDlg {
    Q_OBJECT
public:
    enum : int { IDC_REPORT = 1170, IDC_TITLE = 1172, IDC_HISTORY = 1171, IDC_OK = 1 };
    static constexpr int kWidth = 560, kHeight = 440;

    explicit CViewSmartLog(QWidget* parent = nullptr);

    void SetReport(const QString& report);
    QString Report() const { return m_report; }
    QTextEdit* ReportEdit() const { return m_edit; }
    CZemSkinButton* HistoryButton() const { return m_history; }
    CZemSkinButton* OkButton() const { return m_ok; }

    int exec() override;

public slots:
    // Opens the whole log in the viewer.
    void OnHistory();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_report;
    QTextEdit* m_edit;
    QLabel* m_title;
    CZemSkinButton* m_history;
    CZemSkinButton* m_ok;
};

} // namespace zukagui
