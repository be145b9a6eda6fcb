/*
 * Paints a button from one bitmap per state and keeps hover, press and check flags that the event
 * handlers update and paintEvent reads together with the base class's down state. SetBitmapImages
 * derives a region from the mask, which both clips the widget and decides what counts as a hit. A
 * left release or the space key changes the check through SetCheck before the base class emits
 * clicked, so handlers see the new state. Checking a radio button posts an uncheck to its group.
 */
#include "CZemSkinButton.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <qdrawutil.h>

#include "Trace.h"

namespace zukagui {

namespace {

// The face colour where a state has no bitmap, and the embossed text colours.
const QColor kButtonFace(0xF0, 0xF0, 0xF0);
const QColor kHighlight3d(0xFF, 0xFF, 0xFF);
const QColor kGrayText(0x6D, 0x6D, 0x6D);

// The alpha byte is ignored, so 0x00FFFFFF and 0xFFFFFFFF both count as white, while 0xFFFFFFFE
// does not.
bool IsWhite(QRgb px)
{
    return (px & 0xFFFFFFu) == 0xFFFFFFu;
}

// The image shown through the mask: white mask pixels become transparent.
QImage Masked(const QImage& image, const QImage& mask)
{
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    const QImage m = mask.convertToFormat(QImage::Format_RGB32);
    const int w = qMin(out.width(), m.width());
    const int h = qMin(out.height(), m.height());
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        // Pixels beyond the mask's size become transparent too: with a mask 80 wide over an image
        // 100 wide, columns 80 to 99 are cleared.
        const auto* mline = y < h ? reinterpret_cast<const QRgb*>(m.constScanLine(y)) : nullptr;
        for (int x = 0; x < out.width(); ++x)
            if (!mline || x >= w || IsWhite(mline[x]))
                line[x] = 0;
    }
    return out;
}

} // namespace

CZemSkinButton::CZemSkinButton(QWidget* parent) : QAbstractButton(parent)
{
    // Without tracking, moves arrive only while a mouse button is held, and mouseMoveEvent could
    // not follow the pointer in and out of a masked shape.
    setMouseTracking(true);
    setCheckable(false); // the check state is the button's own
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAutoFillBackground(false); // no background erasing
    m_textColor = palette().color(QPalette::ButtonText);
}

CZemSkinButton::~CZemSkinButton() = default;

// A test passes only when all bits of its constant are set: 0x9 & 0x3 gives 0x1, so the radio
// style fails the first test and passes the second.
int CZemSkinButton::CheckModeFromStyle(unsigned style)
{
    if ((style & kAutoCheckBox) == kAutoCheckBox)
        return kCheckMode;
    if ((style & kAutoRadioButton) == kAutoRadioButton)
        return kRadioMode;
    return kPushMode;
}

void CZemSkinButton::SetCheckMode(int mode)
{
    // Modes other than check and radio become push, which also drops an existing check, as a push
    // button must stay unchecked.
    m_checkMode = (mode == kCheckMode || mode == kRadioMode) ? mode : kPushMode;
    if (m_checkMode == kPushMode)
        m_checked = false;
    update();
}

void CZemSkinButton::SetBitmaps(int normal, int pressed, int hover, int disabled, int focus, int mask, int style,
                                int edge, int margin)
{
    SetBitmapImages(LoadResBitmap(normal), LoadResBitmap(pressed), LoadResBitmap(hover),
                    LoadResBitmap(disabled ? disabled : normal), LoadResBitmap(focus), LoadResBitmap(mask), style,
                    edge, margin);
}

void CZemSkinButton::SetBitmapImages(const QPixmap& normal, const QPixmap& pressed, const QPixmap& hover,
                                     const QPixmap& disabled, const QPixmap& focus, const QPixmap& mask, int style,
                                     int edge, int margin)
{
    m_normal = normal;
    m_pressedBmp = pressed;
    m_hoverBmp = hover;
    m_disabled = disabled.isNull() ? normal : disabled;
    m_focus = focus;
    // Values outside 0 to 2 are folded into the range: 5 becomes kTile, -1 becomes kBlit.
    m_drawStyle = style > 1 ? kTile : (style < 0 ? kBlit : style);
    m_edge = edge;
    m_margin = margin < 0 ? 0 : margin;
    m_mask = mask;
    m_maskImage = mask.isNull() ? QImage() : mask.toImage().convertToFormat(QImage::Format_RGB32);
    if (!m_mask.isNull()) {
        m_region = RegionFromMask(m_maskImage);
        setMask(m_region);
        if (m_drawStyle == kBlit)
            resize(m_mask.size());
    } else {
        // Going from a masked set to an unmasked one must drop the old shape, or clipping and hit
        // tests would still follow it.
        m_region = QRegion();
        clearMask();
    }
    updateGeometry();
    update();
}

QRegion CZemSkinButton::RegionFromMask(const QImage& mask)
{
    const QImage m = mask.convertToFormat(QImage::Format_RGB32);
    QRegion region;
    for (int y = 0; y < m.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(m.constScanLine(y));
        int x = 0;
        while (x < m.width()) {
            // Skip white, then take the run up to the next white pixel or the row's end. A row of
            // white, black, black, white gives start 1 and x 3, hence QRect(1, y, 2, 1).
            while (x < m.width() && IsWhite(line[x]))
                ++x;
            const int start = x;
            while (x < m.width() && !IsWhite(line[x]))
                ++x;
            if (x > start)
                region += QRect(start, y, x - start, 1);
        }
    }
    return region;
}

QSize CZemSkinButton::sizeHint() const
{
    if (!m_mask.isNull())
        return m_mask.size();
    if (!m_normal.isNull())
        return m_normal.size();
    return QSize(75, 23);
}

void CZemSkinButton::SetTooltipText(const QString& text)
{
    setToolTip(text);
}

void CZemSkinButton::SetTextColor(const QColor& color)
{
    m_textColor = color;
    update();
}

void CZemSkinButton::SetCheck(bool check)
{
    // The flag is set first and then corrected for the mode. Unchecking a radio button leaves its
    // siblings alone, so a group may have no checked member.
    m_checked = check;
    if (m_checkMode == kPushMode)
        m_checked = false;
    else if (m_checkMode == kRadioMode && m_checked)
        PostUncheckToGroup();
    update();
}

bool CZemSkinButton::GetCheck() const
{
    Trace("OnBMGetCheck\n");
    return m_checked;
}

void CZemSkinButton::PostUncheckToGroup()
{
    QWidget* parent = parentWidget();
    if (!parent)
        return;
    // Only direct children of the same parent are searched; radio buttons inside a nested widget
    // are not reached.
    const auto siblings = parent->findChildren<CZemSkinButton*>(QString(), Qt::FindDirectChildrenOnly);
    for (CZemSkinButton* other : siblings) {
        if (other == this || other->m_checkMode != kRadioMode || other->m_group != m_group)
            continue;
        // Posted, as the group's members learn of it after this button's change.
        QMetaObject::invokeMethod(other, &CZemSkinButton::OnGroupUncheck, Qt::QueuedConnection);
    }
}

void CZemSkinButton::OnGroupUncheck()
{
    if (m_checked) {
        m_checked = false;
        update();
    }
}

bool CZemSkinButton::hitButton(const QPoint& pos) const
{
    return m_region.isEmpty() ? rect().contains(pos) : m_region.contains(pos);
}

void CZemSkinButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_hover = false;
        QAbstractButton::mousePressEvent(event);
        m_pressed = true;
        update();
        return;
    }
    QAbstractButton::mousePressEvent(event);
}

void CZemSkinButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // A release outside the shape, or after focusOutEvent has cleared m_pressed, leaves the
        // check as it was.
        if (m_pressed && hitButton(event->position().toPoint())) {
            if (m_checkMode == kCheckMode)
                SetCheck(!m_checked);
            else if (m_checkMode == kRadioMode)
                SetCheck(true);
        }
        m_pressed = false;
        // A handler of clicked may delete this button, so it is touched afterwards only while the
        // guarded pointer is still set.
        QPointer<CZemSkinButton> self(this);
        QAbstractButton::mouseReleaseEvent(event); // may close the window
        if (self)
            update();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void CZemSkinButton::mouseDoubleClickEvent(QMouseEvent* event)
{
    // One more press.
    mousePressEvent(event);
}

void CZemSkinButton::mouseMoveEvent(QMouseEvent* event)
{
    // While the left button is held the hover flag stays as it is; otherwise it changes, and
    // repaints, only when the pointer crosses the shape's edge.
    if (!(event->buttons() & Qt::LeftButton)) {
        const bool over = hitButton(event->position().toPoint());
        if (over != m_hover) {
            m_hover = over;
            update();
        }
    }
    QAbstractButton::mouseMoveEvent(event);
}

void CZemSkinButton::enterEvent(QEnterEvent* event)
{
    if (!m_pressed && hitButton(event->position().toPoint()) && !m_hover) {
        m_hover = true;
        update();
    }
    QAbstractButton::enterEvent(event);
}

void CZemSkinButton::leaveEvent(QEvent* event)
{
    if (m_hover) {
        m_hover = false;
        update();
    }
    QAbstractButton::leaveEvent(event);
}

void CZemSkinButton::focusOutEvent(QFocusEvent* event)
{
    // Losing the focus cancels a press in progress, so a later release no longer changes the
    // check.
    m_pressed = false;
    setDown(false);
    QAbstractButton::focusOutEvent(event);
    update();
}

void CZemSkinButton::keyPressEvent(QKeyEvent* event)
{
    // Auto-repeat is left out, or holding the space key would keep flipping a check box.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        if (m_checkMode == kCheckMode)
            SetCheck(!m_checked);
        else if (m_checkMode == kRadioMode)
            SetCheck(true);
    }
    QAbstractButton::keyPressEvent(event);
}

void CZemSkinButton::DrawBitmap(QPainter& p, const QPixmap& bmp, const QRect& rect) const
{
    if (m_drawStyle == kTile) {
        p.drawTiledPixmap(rect, bmp);
        return;
    }
    if (!m_maskImage.isNull()) {
        // Only the mask's black parts show the image; the rest stays as the
        // window behind drew it.
        QImage image = bmp.toImage();
        QImage mask = m_maskImage;
        // Image and mask are scaled alike to stay aligned. Fast scaling picks existing pixels;
        // smoothing would blend white mask edges into grey, and grey counts as inside.
        if (m_drawStyle == kStretch) {
            image = image.scaled(rect.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
            mask = mask.scaled(rect.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
        }
        p.drawImage(rect.topLeft(), Masked(image, mask));
        return;
    }
    if (m_drawStyle == kStretch)
        p.drawPixmap(rect, bmp);
    else
        p.drawPixmap(rect.topLeft(), bmp);
}

void CZemSkinButton::DrawText(QPainter& p, const QRect& rect, const QColor& color) const
{
    p.setPen(color);
    p.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, text());
}

void CZemSkinButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect item = rect();
    const QRect textRect = item.adjusted(m_margin + 2, 0, -(m_margin + 2), 0);
    p.setFont(font());

    if (!isEnabled()) {
        if (!m_disabled.isNull())
            DrawBitmap(p, m_disabled, item);
        else
            p.fillRect(item, kButtonFace);
        if (m_edge)
            qDrawWinPanel(&p, item, palette(), false);
        // embossed: a light copy one pixel down and right, grey on top
        DrawText(p, textRect.translated(1, 1), kHighlight3d);
        DrawText(p, textRect, kGrayText);
        return;
    }

    // A checked button looks pressed wherever the mouse is, and returns before hover and focus are
    // considered. Without a pressed bitmap it gets the plain face, not the normal bitmap.
    if (isDown() || m_checked) {
        if (!m_pressedBmp.isNull())
            DrawBitmap(p, m_pressedBmp, item);
        else
            p.fillRect(item, kButtonFace);
        if (m_edge)
            qDrawWinPanel(&p, item, palette(), true);
        DrawText(p, textRect.translated(1, 1), m_textColor);
        return;
    }

    // Hover comes before focus and focus before normal; a missing bitmap falls through to the next
    // choice.
    if (m_hover && !m_hoverBmp.isNull())
        DrawBitmap(p, m_hoverBmp, item);
    else if (hasFocus() && !m_focus.isNull())
        DrawBitmap(p, m_focus, item);
    else if (!m_normal.isNull())
        DrawBitmap(p, m_normal, item);
    else
        p.fillRect(item, kButtonFace);
    if (m_edge)
        qDrawWinPanel(&p, item, palette(), false);
    if (hasFocus() && m_margin > 0) {
        p.save();
        p.setPen(QPen(QColor(0, 0, 0), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // A one-pixel pen draws one pixel beyond the rectangle's width and height, hence the extra
        // -1. At width 100 and margin 3 the lines fall on columns 3 and 96, three pixels in from
        // either edge.
        p.drawRect(item.adjusted(m_margin, m_margin, -m_margin - 1, -m_margin - 1));
        p.restore();
    }
    DrawText(p, textRect, m_textColor);
}

} // namespace zukagui
