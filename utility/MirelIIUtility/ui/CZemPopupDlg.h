// What the utility's skinned pop-up dialogs share: no caption, a rounded
// shape, minimise (1013) and close (1014) buttons in the title band, moving
// by a drag anywhere on the dialog, Enter and Escape swallowed, a place
// over the main window, and the exit command that ends them.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>

class QKeyEvent;

namespace zukagui {

class CZemSkinButton;

class CZemPopupDlg : public QDialog {
    Q_OBJECT
public:
    enum : int { IDC_MINIMIZE = 1013, IDC_CLOSE = 1014 };
    // Height of the title band (the skin's title strip).
    static constexpr int kTitleHeight = 40;
    static constexpr int kBorder = 7;

    // The main window's rectangle, to be placed over.
    void SetOwnerRect(const QRect& rect) { m_ownerRect = rect; }
    QRect OwnerRect() const { return m_ownerRect; }
    CZemSkinButton* MinimizeButton() const { return m_minimize; }
    CZemSkinButton* CloseButton() const { return m_close; }

public slots:
    // The exit command of the program ends the dialog.
    void OnExitCommand() { reject(); }

protected:
    CZemPopupDlg(QWidget* parent, const QSize& size);

    // Centres the dialog on the owner's rectangle (when one was given) and
    // gives it its rounded shape.
    void PlaceOverOwner();
    // The four frame rectangles: title band, left, right and bottom borders.
    QRect TitleRect() const { return QRect(0, 0, width(), kTitleHeight); }
    QRect LeftRect() const { return QRect(0, kTitleHeight, kBorder, height() - kTitleHeight); }
    QRect RightRect() const { return QRect(width() - kBorder, kTitleHeight, kBorder, height() - kTitleHeight); }
    QRect BottomRect() const { return QRect(0, height() - kBorder, width(), kBorder); }

    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ApplyShape();

    QRect m_ownerRect;
    CZemSkinButton* m_minimize;
    CZemSkinButton* m_close;
    bool m_dragging = false;
    QPoint m_dragOffset;
};

} // namespace zukagui
