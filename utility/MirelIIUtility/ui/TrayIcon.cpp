#include "TrayIcon.h"

#include <QSystemTrayIcon>

namespace zukagui {

SystemTrayIcon::SystemTrayIcon(QObject* parent) : TrayIcon(parent)
{
    // Made whether or not a tray runs now: Qt docks the icon when a tray
    // appears later (a desktop's panel that starts after the utility).
    m_tray = new QSystemTrayIcon(this);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            emit DoubleClicked();
        else if (reason == QSystemTrayIcon::Context)
            emit ContextMenuRequested();
    });
}

SystemTrayIcon::~SystemTrayIcon() = default;

void SystemTrayIcon::Add(const QIcon& icon, const QString& tip)
{
    if (!m_tray)
        return;
    Modify(icon, tip);
    m_tray->show();
}

void SystemTrayIcon::Modify(const QIcon& icon, const QString& tip)
{
    if (!m_tray)
        return;
    m_tray->setIcon(icon);
    m_tray->setToolTip(tip);
}

void SystemTrayIcon::Remove()
{
    if (m_tray)
        m_tray->hide();
}

} // namespace zukagui
