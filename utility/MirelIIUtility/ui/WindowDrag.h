// A press anywhere on a frameless window drags it, as a press on its caption
// would: the window's mouse handlers pass their events through one of these.
#pragma once

#include <QMouseEvent>
#include <QPoint>
#include <QWidget>

namespace zukagui {

class WindowDrag {
public:
    void Press(QWidget* window, QMouseEvent* event)
    {
        if (event->button() != Qt::LeftButton)
            return;
        m_dragging = true;
        m_offset = event->globalPosition().toPoint() - window->frameGeometry().topLeft();
    }
    void Move(QWidget* window, QMouseEvent* event)
    {
        if (m_dragging && (event->buttons() & Qt::LeftButton))
            window->move(event->globalPosition().toPoint() - m_offset);
    }
    void Release() { m_dragging = false; }

private:
    QPoint m_offset;
    bool m_dragging = false;
};

} // namespace zukagui
