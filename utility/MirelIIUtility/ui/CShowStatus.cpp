/*
 * Holds one line of text with its colour and paints it inside a grey border. SetText only stores
 * the values until Create has run; after that it also redraws.
 */
#include "CShowStatus.h"

#include <QPainter>

#include "Trace.h"

namespace zukagui {

CShowStatus::CShowStatus(QWidget* parent) : QDialog(parent)
{
    setFixedSize(kWidth, kHeight);
}

bool CShowStatus::Create(QWidget* parent)
{
    setParent(parent, Qt::Dialog | Qt::FramelessWindowHint);
    setModal(false);
    setFixedSize(kWidth, kHeight);
    m_created = true;
    return true;
}

void CShowStatus::SetText(const QString& text, COLORREF color)
{
    m_text = text;
    m_color = color;
    // repaint, unlike update, paints before returning, so a visible window shows the text even if
    // the caller then blocks the event loop.
    if (m_created)
        repaint();
}

void CShowStatus::paintEvent(QPaintEvent*)
{
    if (TraceEnabled())
        Trace("### updating text and color:\nnew text = \"" + m_text.toStdString() + "\"\n");
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    p.setPen(QColor(0x64, 0x64, 0x64));
    p.drawRect(rect().adjusted(0, 0, -1, -1)); // the thin border
    p.setPen(ColorFromRef(m_color));
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, m_text);
}

} // namespace zukagui
