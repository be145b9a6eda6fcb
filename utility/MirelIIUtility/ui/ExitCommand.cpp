#include "ExitCommand.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <zem/platform/ExitEndpoint.h>

#include "Trace.h"

namespace zukagui {

std::unique_ptr<zem::plat::ExitEndpoint> StartExitEndpoint(const std::string& caption, QWidget* window)
{
    std::string error;
    // The endpoint's thread only posts the command to the application
    // object; the guard is read on the user-interface thread, where a window
    // that is gone has cleared it.
    QPointer<QWidget> guard(window);
    auto endpoint = zem::plat::ExitEndpoint::start(
        caption,
        [guard] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [guard] {
                    if (guard)
                        QMetaObject::invokeMethod(guard.data(), "OnAppExit", Qt::DirectConnection);
                },
                Qt::QueuedConnection);
        },
        &error);
    if (!endpoint)
        Trace("!!! exit endpoint: " + error + "\n");
    return endpoint;
}

} // namespace zukagui
