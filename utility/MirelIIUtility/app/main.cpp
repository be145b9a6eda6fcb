// ZUKAGUI: prepares the process (locks, language and skin files, the
// four-copy limit), then runs the main window until its exit path ends the
// event loop. The loop does not end when the last window hides: the window
// lives on in the tray.
#include <QApplication>
#include <QFont>

#include <string>

#include "AppState.h"
#include "CMirelIIUtilityDlg.h"
#include "Common.h"
#include "ProcessList.h"
#include "QtMsgBox.h"
#include "RemoteClient.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // One face for the whole window, so rows, headers and buttons match.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);
    zukagui::QtMsgBox::Install();

    zukagui::OpenIniFiles(); // a missing file leaves its texts empty
    std::string programName;
    zukagui::GetModuleFileNameOnly(programName);
    zukagui::ProcProcessList processes;
    if (!zukagui::PrepareApplication(processes, programName))
        return 0;

    zukagui::RemoteClient client;
    client.Install();
    zukagui::CMirelIIUtilityDlg window;
    QObject::connect(&window, &zukagui::CMirelIIUtilityDlg::MainLoopEnded, &app, [] { QApplication::exit(0); },
                     Qt::QueuedConnection);
    int result = 0;
    if (window.OnInitDialog()) // else the login was cancelled or the exit command came first
        result = QApplication::exec();
    zukagui::CloseIniFiles();
    return result;
}
