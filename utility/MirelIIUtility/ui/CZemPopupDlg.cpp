/*
 * Supplies what a frameless dialog lacks: its own close and minimise buttons, moving with the
 * mouse and a rounded outline made with a window mask. The mask follows the dialog's size, is
 * dropped while the dialog is minimised and is set again on restoring. The owner's rectangle has
 * to be set before PlaceOverOwner is called, otherwise the dialog is only shaped and not moved.
 */
#include "CZemPopupDlg.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include "CZemSkinButton.h"
#include "CZemTabPage.h"
#include "Trace.h"
#include "ZemDraw.h"

namespace zukagui {

namespace {
constexpr int kTitleButton = 20, kTitleButtonGap = 4, kCorner = 15;
} // namespace

CZemPopupDlg::CZemPopupDlg(QWidget* parent, const QSize& size)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setFixedSize(size);
    const int top = (kTitleHeight - kTitleButton) / 2;
    // Laid out from the right edge: for a width of 400 the close button starts at 400 - 7 - 20 - 4
    // = 369 and the minimise button at 369 - 20 - 4 = 345.
    const int closeLeft = width() - kBorder - kTitleButton - 4;
    m_close = MakeSkinButton(this, IDC_CLOSE, "IDS_CLOSE", kCloseButtonBitmaps,
                             QRect(closeLeft, top, kTitleButton, kTitleButton), false);
    m_minimize = MakeSkinButton(this, IDC_MINIMIZE, "IDS_MINIMIZE", kMinimizeButtonBitmaps,
                                QRect(closeLeft - kTitleButton - kTitleButtonGap, top, kTitleButton, kTitleButton),
                                false);
    connect(m_close, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(m_minimize, &QAbstractButton::clicked, this, &QWidget::showMinimized);
    // The mask is made from rect(), so the size has to be fixed before this.
    ApplyShape();
}

void CZemPopupDlg::ApplyShape() { setMask(RoundRectRegion(rect(), kCorner, kCorner)); }

void CZemPopupDlg::PlaceOverOwner()
{
    if (m_ownerRect.isValid())
        move(m_ownerRect.left() + (m_ownerRect.width() - width()) / 2,
             m_ownerRect.top() + (m_ownerRect.height() - height()) / 2);
    ApplyShape();
}

void CZemPopupDlg::keyPressEvent(QKeyEvent* event)
{
    // QDialog would reject on Escape and press the default button on Enter.
    if (IsEnterOrEscapeKey(event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CZemPopupDlg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // Remembers where the dialog was gripped: pressed at (520, 310) with its corner at (500,
        // 300), the offset is (20, 10), and each move keeps that point under the cursor.
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QDialog::mousePressEvent(event);
}

void CZemPopupDlg::mouseMoveEvent(QMouseEvent* event)
{
    // The button state is checked too, so a drag whose release never arrived here does not go on.
    if (m_dragging && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - m_dragOffset);
    QDialog::mouseMoveEvent(event);
}

void CZemPopupDlg::mouseReleaseEvent(QMouseEvent* event)
{
    m_dragging = false;
    QDialog::mouseReleaseEvent(event);
}

void CZemPopupDlg::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange) {
        // Minimised, the dialog shows on the task bar with its caption;
        // restored, it is round and without caption again.
        if (isMinimized()) {
            Trace("window minimized, show window hiden\n");
            clearMask();
        } else {
            ApplyShape();
        }
    }
    QDialog::changeEvent(event);
}

} // namespace zukagui
