// The exit command that reaches a running utility from outside (the setup
// helper closing it before it replaces its files): the platform's endpoint,
// answering only peers of the same user, hands each command to the
// user-interface thread, where the window's one exit path runs.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

namespace zem::plat {
class ExitEndpoint;
}

namespace zukagui {

// Starts listening under the caption; each exit command invokes the slot
// OnAppExit() of window on the user-interface thread while the window still
// exists. Null (and a
// trace) when the endpoint cannot start; the utility then runs without it.
std::unique_ptr<zem::plat::ExitEndpoint> StartExitEndpoint(const std::string& caption, QWidget* window);

} // namespace zukagui
