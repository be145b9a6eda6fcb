// The main window's tray icon behind a small interface: the system tray in
// the program, a recorder in tests (the offscreen platform has no tray).
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <memory>

class QSystemTrayIcon;
class QMenu;

namespace zukagui {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TrayIcon() override = default;

    virtual void Add(const QIcon& icon, const QString& tip) = 0;
    virtual void Modify(const QIcon& icon, const QString& tip) = 0;
    virtual void Remove() = 0;

signals:
    // A left double click on the icon.
    void DoubleClicked();
    // A right click at the cursor: the window shows its menu.
    void ContextMenuRequested();
};

// The desktop's tray; the icon shows once a tray runs, also one that starts
// after the utility.
class SystemTrayIcon : public TrayIcon {
    Q_OBJECT
public:
    explicit SystemTrayIcon(QObject* parent = nullptr);
    ~SystemTrayIcon() override;
    void Add(const QIcon& icon, const QString& tip) override;
    void Modify(const QIcon& icon, const QString& tip) override;
    void Remove() override;

private:
    QSystemTrayIcon* m_tray = nullptr;
};

// Records what the window asked of the tray.
class RecordingTrayIcon : public TrayIcon {
    Q_OBJECT
public:
    using TrayIcon::TrayIcon;
    void Add(const QIcon& icon, const QString& tip) override
    {
        added = true;
        Modify(icon, tip);
    }
    void Modify(const QIcon& icon, const QString& tip) override
    {
        lastIcon = icon;
        lastTip = tip;
        ++modifications;
    }
    void Remove() override { added = false; }

    bool added = false;
    QIcon lastIcon;
    QString lastTip;
    int modifications = 0;
};

} // namespace zukagui
