// Helpers of the window tests: screenshots as test artefacts, a skinned
// background to put controls on, pixel comparisons, mouse and timing helpers.
#pragma once

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

#include "ZemDraw.h"

namespace zukagui::test {

// Saves the widget's picture as <artefacts>/<name>.png and returns it.
inline QImage Shot(QWidget* w, const QString& name)
{
    QApplication::processEvents();
    const QImage img = w->grab().toImage();
    QDir().mkpath(QStringLiteral(ZEM_ARTIFACT_DIR));
    img.save(QStringLiteral(ZEM_ARTIFACT_DIR "/%1.png").arg(name));
    return img;
}

inline QImage Grab(QWidget* w)
{
    QApplication::processEvents();
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A window painted with a skin bitmap, stretched over it (the main title strip).
class SkinBackground : public QWidget {
public:
    explicit SkinBackground(const char* key = "IDB_MAIN_DLG_TITLE") : m_skin(LoadSkinBitmap(key)) {}
    const QPixmap& Skin() const { return m_skin; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(0x30, 0x30, 0x30));
        SkinStretchBmp(p, m_skin, 0, 0, height(), width());
    }

private:
    QPixmap m_skin;
};

inline bool SameRgb(QRgb a, QRgb b)
{
    return (a & 0xFFFFFF) == (b & 0xFFFFFF);
}

// True when some pixel of the image within the rectangle is close to colour.
inline bool HasColorNear(const QImage& img, const QRect& r, QColor c, int tolerance = 40)
{
    const QRect box = r.intersected(img.rect());
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor p = img.pixelColor(x, y);
            if (std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) <= tolerance)
                return true;
        }
    return false;
}

// Runs the event loop until cond holds or ms pass; the result of cond.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs `inDialog` on the modal dialog of type T as soon as it shows (the
// caller then starts what opens it).
template <typename T>
void WhenModal(std::function<void(T*)> inDialog)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, inDialog] {
        if (auto* d = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            inDialog(d);
        }
    });
    timer->start();
}

} // namespace zukagui::test
