// The utility's button: paints one bitmap per state (normal, pressed, hover,
// disabled, focus), can take the shape of a mask bitmap (white is outside, and
// lets the window behind show through), and can keep a check state of its own
// as a check box (tabs) or a radio button.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <QRegion>

#include "ZemResources.h"

namespace zukagui {

class CZemSkinButton : public QAbstractButton {
    Q_OBJECT
public:
    enum CheckMode { kPushMode = 0, kCheckMode = 2, kRadioMode = 4 };
    enum DrawStyle { kBlit = 0, kStretch = 1, kTile = 2 };
    // Windows button styles that choose the check mode.
    static constexpr unsigned kAutoCheckBox = 0x3, kAutoRadioButton = 0x9;

    explicit CZemSkinButton(QWidget* parent = nullptr);
    ~CZemSkinButton() override;

    // The check mode a button of that Windows style gets.
    static int CheckModeFromStyle(unsigned style);
    // Takes the check mode from the button's style, as when it is attached.
    void PreSubclassWindow(unsigned style) { SetCheckMode(CheckModeFromStyle(style)); }
    void SetCheckMode(int mode);
    int GetCheckMode() const { return m_checkMode; }

    // Loads the state bitmaps from the program's resources (0: none; a
    // disabled id of 0 takes the normal one). style: 0 blit, 1 stretch, above
    // 1 tile, negative 0. edge: non-zero draws a 3D edge. margin: inset of
    // text and focus rectangle (negative: 0). A mask shapes the button; with
    // style 0 the button takes the mask's size.
    void SetBitmaps(int normal, int pressed, int hover, int disabled, int focus, int mask, int style = kStretch,
                    int edge = 0, int margin = 0);
    // The same with bitmaps at hand.
    void SetBitmapImages(const QPixmap& normal, const QPixmap& pressed, const QPixmap& hover, const QPixmap& disabled,
                         const QPixmap& focus, const QPixmap& mask, int style = kStretch, int edge = 0,
                         int margin = 0);

    void SetTooltipText(const QString& text);
    void SetTextColor(const QColor& color);
    void SetTextColor(COLORREF color) { SetTextColor(ColorFromRef(color)); }

    // The button's own check state. A push button stays unchecked; checking a
    // radio button unchecks the other radio buttons of its group (posted).
    void SetCheck(bool check);
    bool GetCheck() const;

    // Radio buttons with the same parent and group number form a group.
    void SetGroup(int group) { m_group = group; }
    int Group() const { return m_group; }

    // The shape made from the mask (empty without a mask).
    QRegion Region() const { return m_region; }
    bool IsHover() const { return m_hover; }
    int GetDrawStyle() const { return m_drawStyle; }
    int GetMargin() const { return m_margin; }

    // Every maximal run of non-white pixels in a row of the mask becomes a
    // one-pixel-high rectangle; the shape is their union.
    static QRegion RegionFromMask(const QImage& mask);

    QSize sizeHint() const override;

public slots:
    // A radio button of the group was checked: uncheck this one.
    void OnGroupUncheck();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void DrawBitmap(QPainter& p, const QPixmap& bmp, const QRect& rect) const;
    void DrawText(QPainter& p, const QRect& rect, const QColor& color) const;
    void PostUncheckToGroup();

    bool m_checked = false;
    bool m_hover = false;
    bool m_pressed = false;
    int m_checkMode = kPushMode;
    int m_group = 0;
    QPixmap m_normal, m_pressedBmp, m_disabled, m_mask, m_hoverBmp, m_focus;
    QImage m_maskImage;
    int m_margin = 0;
    QColor m_textColor;
    int m_edge = 0;
    int m_drawStyle = kStretch;
    QRegion m_region;
};

} // namespace zukagui
