#include "ExitCommand.h"

#include <QMetaObject>

#include <zem/platform/ExitEndpoint.h>

#include "Trace.h"

namespace zukagui {

std::unique_ptr<zem::plat::ExitEndpoint> StartExitEndpoint(const std::string& caption, QWidget* window)
{
    std::string error;
    // The endpoint's thread only posts the command; the window owns the
    // endpoint, so the endpoint (and its thread) ends before the window does.
    auto endpoint = zem::plat::ExitEndpoint::start(
        caption, [window] { QMetaObject::invokeMethod(window, "OnAppExit", Qt::QueuedConnection); }, &error);
    if (!endpoint)
        Trace("!!! exit endpoint: " + error + "\n");
    return endpoint;
}

} // namespace zukagui
