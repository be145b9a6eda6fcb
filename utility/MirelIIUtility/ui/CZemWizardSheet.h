// The one sheet class of the five wizards: a dialog with a stack of pages,
// the five skinned wizard buttons (Back, Next, Finish, Cancel, Help), the
// painted frame and title, dragging by the background, help on F1 and the
// exit command. A page checks its input when Next is pressed and says where
// the wizard goes; Back returns to the page the wizard came from. The last
// page is always the result page. When the wizard has carried out its
// operation, the end of the sheet makes the owner refresh every view; a
// wizard cancelled before leaves the views as they were.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QStackedWidget>

#include <array>
#include <functional>
#include <vector>

#include "CZemWizardButtons.h"
#include "ConfigCommands.h"
#include "Wizards.h"

class QLabel;
class QTextEdit;

namespace zukagui {

class CZemColorPD;
class CZemSkinButton;
class CZemSkinListCtrl;
class CZemWizardSheet;

class CZemWizardPage : public QWidget {
    Q_OBJECT
public:
    // Where Next goes: to the next page, stay, or to a page by its index.
    static constexpr int kNextPage = -1, kStay = -2;
    static constexpr int kWidth = 540, kHeight = 376;

    explicit CZemWizardPage(CZemWizardSheet* sheet);
    CZemWizardSheet* Sheet() const { return m_sheet; }

    // Each time the page becomes the shown one.
    virtual void OnSetActive() {}
    virtual int OnWizardNext() { return kNextPage; }
    // A text the page draws into the sheet's title strip (empty: none).
    virtual QString OperationText() const { return {}; }

private:
    CZemWizardSheet* m_sheet;
};

class CZemWizardSheet : public QDialog, public CZemWizardButtons {
    Q_OBJECT
public:
    static constexpr int kWidth = 560, kHeight = 470;
    static constexpr unsigned kBackground = 0xFEEEDE;

    // captionKey: the IDS_ key of the caption and the painted title.
    CZemWizardSheet(const char* captionKey, WizardKind kind, ConfigHost* owner, QWidget* parent = nullptr);
    ~CZemWizardSheet() override;

    // Builds the pages and candidate lists and shows the first page; then
    // the modal loop; then the refresh when the operation was carried out.
    int DoModal();
    // The parts of DoModal, for a caller that runs its own loop.
    void Build();
    void EndModal();

    WizardKind Kind() const { return m_kind; }
    virtual WizardResult& Result() = 0;
    ConfigHost* Owner() const { return m_owner; }

    int PageCount() const { return m_stack->count(); }
    int ActiveIndex() const { return m_stack->currentIndex(); }
    CZemWizardPage* ActivePage() const;
    CZemWizardPage* Page(int index) const;
    void SetActivePage(int index);

    // The buttons' actions, as their clicks run them.
    void OnNext();
    void OnBack();
    void OnFinish();
    void OnCancel();
    void OnHelp();
    // The utility's exit command: closes the sheet like Cancel.
    void OnAppExit();

    // Opens a help topic ("welcome.html"); tests put a recorder here.
    static void SetHelpOpenerForTesting(std::function<void(const QString&)> opener);

protected:
    // Adds the wizard's pages, in order, and fills the candidate lists.
    virtual void BuildPages() = 0;
    void AddPage(CZemWizardPage* page);

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    CZemSkinButton* MakeButton(int id, int x);
    void ComputeFrame();

    const char* m_captionKey;
    WizardKind m_kind;
    ConfigHost* m_owner;
    bool m_built = false;
    QStackedWidget* m_stack;
    std::vector<int> m_history;
    std::array<QRect, 4> m_frame; // title strip, left, right and bottom edges
    std::array<QPixmap, 4> m_frameBitmaps;
    QPoint m_dragFrom;
    bool m_dragging = false;
};

// The result page: the outcome's heading and sentence, black on success,
// red on failure.
class CFinalNotify : public CZemWizardPage {
    Q_OBJECT
public:
    explicit CFinalNotify(CZemWizardSheet* sheet);
    void OnSetActive() override;
    bool Success() const { return m_success; }
    QLabel* Heading() const { return m_heading; }
    QLabel* Text() const { return m_text; }

private:
    QLabel* m_heading;
    QLabel* m_text;
    bool m_success = false;
    bool m_composed = false;
};

// The controls most pages share: a candidate list and, on two-list pages, a
// chosen list with the select and deselect buttons; the information box;
// on disk pages the disk space bar with its green legend. The list that last
// took the focus (or a click) is the focused one; its selected item shows in
// the information box and the bar.
class CWizardLists : public QWidget {
    Q_OBJECT
public:
    struct Row {
        QString text;
        int image;
    };

    CWizardLists(QWidget* parent, bool twoLists, bool diskBar, const char* candidateLabel, const char* chosenLabel);

    CZemSkinListCtrl* Candidates() const { return m_lists[0]; }
    CZemSkinListCtrl* Chosen() const { return m_lists[1]; }
    QAbstractButton* SelectButton() const { return m_select; }
    QAbstractButton* DeselectButton() const { return m_deselect; }
    QTextEdit* Info() const { return m_info; }
    CZemColorPD* Bar() const { return m_bar; }

    // Images of the rows, by number.
    void SetImages(const std::vector<int>& bitmaps);
    // Refills a list and selects the row (clamped; none when empty).
    void SetRows(CZemSkinListCtrl* list, const std::vector<Row>& rows, int select = 0);
    // Makes the list the focused one and gives it the focus.
    void FocusList(CZemSkinListCtrl* list);
    CZemSkinListCtrl* FocusedList() const { return m_focused; }
    // The extra conditions of the page for each button.
    void SetButtonRules(std::function<bool()> canSelect, std::function<bool()> canDeselect);
    void UpdateButtons();
    void ShowInfo(const QString& text, const PdLayoutInfo* disk);

signals:
    // The user asked to move the row of the candidate (chosen) list.
    void SelectRequested(int row);
    void DeselectRequested(int row);
    // The focused list's selection changed (row -1: none).
    void FocusedRowChanged(bool chosenList, int row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Focused(CZemSkinListCtrl* list);

    std::array<CZemSkinListCtrl*, 2> m_lists{};
    QAbstractButton* m_select = nullptr;
    QAbstractButton* m_deselect = nullptr;
    QTextEdit* m_info = nullptr;
    CZemColorPD* m_bar = nullptr;
    CZemSkinListCtrl* m_focused = nullptr;
    std::function<bool()> m_canSelect, m_canDeselect;
};

// Rows of disk or array lists.
std::vector<CWizardLists::Row> DiskRows(const std::vector<PdLayoutInfo>& disks, int image = 0);
std::vector<CWizardLists::Row> ArrayRows(const std::vector<ArrayCandidate>& arrays);
// The information box's texts.
QString DiskReport(const PdLayoutInfo& disk);
QString ArrayReport(const NelArrayInfo& arr);

} // namespace zukagui
