// ZUKAGUI: prepares the process (locks, language and skin files, the
// four-copy limit), then runs the main window until its exit path ends the
// event loop. The loop does not end when the last window hides: the window
// lives on in the tray. Its command line may name the service and a file
// with the password, so that it starts logged in without a typed password.
#include <QApplication>
#include <QFont>

#include <cstdio>
#include <string>
#include <vector>

#include "AppState.h"
#include "CMirelIIUtilityDlg.h"
#include "Common.h"
#include "ProcessList.h"
#include "QtMsgBox.h"
#include "RemoteClient.h"
#include "StartOptions.h"

namespace {

// The toolkit has taken its own arguments out of argv by now.
bool ReadStartOptions(int argc, char** argv, zukagui::StartOptions* options)
{
    const std::string program = argc > 0 ? argv[0] : "zukagui";
    std::string error;
    if (!zukagui::ParseStartOptions(std::vector<std::string>(argv + 1, argv + argc), options, &error)) {
        std::fprintf(stderr, "zukagui: %s\n%s", error.c_str(), zukagui::StartUsage(program).c_str());
        return false;
    }
    return true;
}

zukagui::RemoteClient::Ports PortsOf(const zukagui::StartOptions& options)
{
    zukagui::RemoteClient::Ports ports;
    if (options.commandPort)
        ports.command = options.commandPort;
    if (options.noticePort)
        ports.notice = options.noticePort;
    if (options.discoveryPort)
        ports.discovery = options.discoveryPort;
    return ports;
}

} // namespace

int main(int argc, char** argv)
{
    // The usage needs no display.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::fputs(zukagui::StartUsage(argv[0]).c_str(), stdout);
            return 0;
        }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // One face for the whole window, so rows, headers and buttons match.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);

    zukagui::StartOptions options;
    if (!ReadStartOptions(argc, argv, &options))
        return 2;
    std::string password;
    if (options.LogsInByItself()) {
        std::string error;
        if (!zukagui::ReadPasswordFile(options.passwordFile, &password, &error)) {
            std::fprintf(stderr, "zukagui: %s\n", error.c_str());
            return 2;
        }
    }
    zukagui::QtMsgBox::Install();

    zukagui::OpenIniFiles(); // a missing file leaves its texts empty
    std::string programName;
    zukagui::GetModuleFileNameOnly(programName);
    zukagui::ProcProcessList processes;
    if (!zukagui::PrepareApplication(processes, programName))
        return 0;

    zukagui::RemoteClient client;
    client.SetPorts(PortsOf(options));
    client.Install();
    zukagui::CMirelIIUtilityDlg window;
    window.SetFirstLogin({QString::fromStdString(options.server), QString::fromStdString(options.user),
                          QString::fromStdString(password), options.LogsInByItself()});
    zukagui::WipeSecret(password);
    QObject::connect(&window, &zukagui::CMirelIIUtilityDlg::MainLoopEnded, &app, [] { QApplication::exit(0); },
                     Qt::QueuedConnection);
    int result = 0;
    if (window.OnInitDialog()) // else the login was cancelled or the exit command came first
        result = QApplication::exec();
    zukagui::CloseIniFiles();
    return result;
}
