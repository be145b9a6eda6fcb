// The please-wait window: a small frameless pop-up with a thin border that
// shows one line of text in a colour of the caller's choice, centred.
#pragma once

#include <QDialog>
#include <QString>

#include "ZemResources.h"

namespace zukagui {

class CShowStatus : public QDialog {
    Q_OBJECT
public:
    // The colour its users always show it with (red 85, green 165, blue 225).
    static constexpr COLORREF kWaitColor = 0xE1A555;
    // 250 x 62 dialog units.
    static constexpr int kWidth = 375, kHeight = 101;

    explicit CShowStatus(QWidget* parent = nullptr);

    // Makes the window (hidden, modeless) as a pop-up of parent.
    bool Create(QWidget* parent);
    bool IsCreated() const { return m_created; }
    // Stores text and colour and, once the window exists, redraws it at once.
    void SetText(const QString& text, COLORREF color);

    QString Text() const { return m_text; }
    COLORREF Color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    COLORREF m_color = 0;
    bool m_created = false;
};

} // namespace zukagui
