// The performance page: the service's disk-check interval (hours and
// minutes) and the local pop-up setting, one pane at a time behind two tabs.
// The main window calls Refresh after a login and ResetView when logged off.
#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

#include "CZemTabPage.h"

class QCheckBox;
class QLineEdit;

namespace zukagui {

class CZemSkinButton;

class CDlgCheckFreq : public QWidget {
    Q_OBJECT
public:
    enum : int { IDC_GROUP = 1051, IDC_HOURS = 1052, IDC_MINUTES = 1054, IDC_SAVE = 1031 };

    CDlgCheckFreq(QWidget* parent, const QRect& area);

    // Shows the service's interval and enables the edits; after a failed
    // request the values last shown stay.
    void LoadFrequency();
    // Both edits empty and disabled.
    void ResetView();
    // Saves what the edits hold (an edit left empty gets its last value back).
    void OnSave();

    QLineEdit* HoursEdit() const { return m_hours; }
    QLineEdit* MinutesEdit() const { return m_minutes; }
    CZemSkinButton* SaveButton() const { return m_save; }

private:
    QLineEdit* m_hours;
    QLineEdit* m_minutes;
    CZemSkinButton* m_save;
    unsigned m_lastHours = 0, m_lastMinutes = 0;
};

class CDlgPopupWin : public QWidget {
    Q_OBJECT
public:
    enum : int { IDC_GROUP = 1106, IDC_EXPLAIN = 1104, IDC_POPUP = 1105, IDC_SAVE = 1058 };

    CDlgPopupWin(QWidget* parent, const QRect& area);

    // Reads the setting file (made with pop-ups on when missing), checks the
    // box accordingly and sets the main window's pop-up-off byte.
    void LoadPopupSetting();
    // The box unchecked and disabled.
    void ResetView();
    void OnSave();

    QCheckBox* PopupBox() const { return m_box; }
    CZemSkinButton* SaveButton() const { return m_save; }
    std::optional<int> LastValue() const { return m_last; }

signals:
    // The pop-up-off byte changed (true: information boxes stay hidden).
    void PopupOffChanged(bool off);

private:
    void SetPopupOffByte(bool off);

    QCheckBox* m_box;
    CZemSkinButton* m_save;
    std::string m_path;
    std::optional<int> m_last;
};

class CPerformanceDlg : public CZemTabPage {
    Q_OBJECT
public:
    enum : int { IDC_TAB_FREQ = 1031, IDC_TAB_POPUP = 1032, IDC_INFORMATION = 1029 };

    explicit CPerformanceDlg(QWidget* parent = nullptr);

    // The refresh entry point: both panes loaded.
    void Refresh();
    // Logged off: both panes empty and disabled.
    void ResetView();
    // Enables or disables the two Save buttons.
    void EnableButtons(bool enable);
    // One of the two tabs.
    void OnTab(int id);

    CZemSkinButton* PopupTab() const { return m_popupTab; }
    CZemSkinButton* FreqTab() const { return TitleTab(); }
    CDlgCheckFreq* FreqPane() const { return m_freq; }
    CDlgPopupWin* PopupPane() const { return m_popup; }

private:
    CZemSkinButton* m_popupTab;
    CDlgCheckFreq* m_freq;
    CDlgPopupWin* m_popup;
};

} // namespace zukagui
