// The real zukagui program in a real X window: an X server of its own
// (Xvfb), a freedesktop system tray host (trayer), the simulator and the
// service on loopback with free ports, and the utility started logged in
// from a password file. Through X it checks what the offscreen platform
// cannot show: the main window's rounded shape and the icon in the tray.
// Screenshots go to <build>/artifacts/gui_xvfb/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QDir>
#include <QImage>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <zem/platform/ExitEndpoint.h>

#include "ServiceProcess.h"
#include "XInspect.h"
#include "XProcesses.h"

namespace zem::xvfbtest {
namespace {

using servicetest::ScratchDir;
using servicetest::ServiceProcess;

// The main window's size.
constexpr int kMainWidth = 780, kMainHeight = 587;

bool WaitUntil(const std::function<bool()>& done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void Save(const QImage& image, const char* name)
{
    QDir().mkpath(QStringLiteral(ZEM_ARTIFACT_DIR));
    image.save(QStringLiteral(ZEM_ARTIFACT_DIR "/%1.png").arg(QLatin1String(name)));
}

class RealWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(x.Start(scratch.file("xvfb.log"), &error)) << error;
        xc = std::make_unique<XConnection>(x.Display());
        ASSERT_TRUE(xc->Ok()) << "no connection to " << x.Display();
        ASSERT_TRUE(service.start(&error)) << error;
    }
    void TearDown() override
    {
        if (gui.Running()) {
            gui.Stop();
            ADD_FAILURE() << "zukagui was still running at the end: " << Tail(scratch.file("zukagui.log"));
        }
        tray.Stop();
        xc.reset();
        x.Process().Stop();
    }

    // A freedesktop system tray host (XEmbed, _NET_SYSTEM_TRAY_S0).
    void StartTray()
    {
        ASSERT_TRUE(tray.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                "32", "--SetDockType", "false", "--transparent", "false"},
                               {{"DISPLAY", x.Display()}}, scratch.file("trayer.log")))
            << "trayer could not be started";
        ASSERT_TRUE(WaitUntil([&] { return xc->SelectionOwner("_NET_SYSTEM_TRAY_S0") != XCB_WINDOW_NONE; }, 10000))
            << "no system tray on " << x.Display() << ": " << Tail(scratch.file("trayer.log"));
    }

    // The utility, logged in to the service by its password file.
    void StartUtility()
    {
        // Owner-only from its creation on, as the utility demands.
        const std::string passwordFile = scratch.file("admin-password");
        const std::string line = service.password("admin") + "\n";
        const int fd = ::open(passwordFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        ASSERT_TRUE(written);
        ASSERT_EQ(mkdir(scratch.file("run").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(scratch.file("data").c_str(), 0700), 0);
        setenv(zem::plat::kUtilityRunDirEnv, scratch.file("run").c_str(), 1);
        const servicetest::Ports& ports = service.ports();
        ASSERT_TRUE(gui.Start({ZUKAGUI_PROGRAM, "--server", "127.0.0.1", "--user", "admin", "--password-file",
                               passwordFile, "--port", std::to_string(ports.command), "--notice-port",
                               std::to_string(ports.notice), "--discovery-port", std::to_string(ports.discovery)},
                              {{"DISPLAY", x.Display()},
                               {"QT_QPA_PLATFORM", "xcb"},
                               // No desktop bus: the icon goes to the X tray.
                               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                               {"XDG_RUNTIME_DIR", scratch.file("run")},
                               {"XDG_DATA_HOME", scratch.file("data")},
                               {"ZEM_BROADCAST_ADDRESS", "127.255.255.255"},
                               {"LSAN_OPTIONS", "suppressions=" ZEM_LSAN_SUPPRESSIONS},
                               {zem::plat::kUtilityRunDirEnv, scratch.file("run")}},
                              scratch.file("zukagui.log")));
    }

    // The utility's viewable top-level windows.
    std::vector<WindowInfo> UtilityWindows()
    {
        std::vector<WindowInfo> out;
        for (xcb_window_t w : xc->Children(xc->Root())) {
            const std::optional<std::uint32_t> pid = xc->Pid(w);
            const std::optional<WindowInfo> info = xc->Info(w);
            if (pid && *pid == static_cast<std::uint32_t>(gui.Pid()) && info && info->viewable)
                out.push_back(*info);
        }
        return out;
    }
    // The main window once it shows: it shows only after the login.
    std::optional<WindowInfo> MainWindow()
    {
        for (const WindowInfo& w : UtilityWindows())
            if (w.width == kMainWidth && w.height == kMainHeight)
                return w;
        return std::nullopt;
    }

    // A window of the utility that the tray host has taken into its own
    // window (XEmbed), and that host's top-level window.
    std::optional<std::pair<WindowInfo, WindowInfo>> DockedIcon()
    {
        for (xcb_window_t top : xc->Children(xc->Root())) {
            const std::optional<std::uint32_t> hostPid = xc->Pid(top);
            if (!hostPid || *hostPid != static_cast<std::uint32_t>(tray.Pid()))
                continue;
            for (xcb_window_t w : xc->Descendants(top)) {
                const std::optional<std::uint32_t> pid = xc->Pid(w);
                if (!pid || *pid != static_cast<std::uint32_t>(gui.Pid()) || !xc->HasProperty(w, "_XEMBED_INFO"))
                    continue;
                const std::optional<WindowInfo> icon = xc->Info(w);
                const std::optional<WindowInfo> host = xc->Info(top);
                if (icon && host && icon->viewable && icon->width > 0)
                    return std::make_pair(*icon, *host);
            }
        }
        return std::nullopt;
    }

    void WaitForMainWindow(std::optional<WindowInfo>* main)
    {
        ASSERT_TRUE(WaitUntil(
            [&] {
                *main = MainWindow();
                return main->has_value() || !gui.Running();
            },
            60000));
        if (!*main)
            Save(xc->Grab(0, 0, XServer::kWidth, XServer::kHeight), "screen_without_main_window");
        ASSERT_TRUE(*main) << "the main window did not show (a box or the login dialog is in the way: see "
                              "screen_without_main_window.png): "
                           << Tail(scratch.file("zukagui.log"));
        // Logged in: the login dialog goes (its unmapping may reach the server
        // after the main window's mapping) and only the main window shows.
        EXPECT_TRUE(WaitUntil([&] { return UtilityWindows().size() == 1; }, 5000))
            << UtilityWindows().size() << " windows of zukagui show";
    }

    // The bounding shape: the corners are cut round, the rest is in; on the
    // screen the cut corners show the black background.
    void CheckRoundedShape(const WindowInfo& main)
    {
        const std::optional<std::vector<xcb_rectangle_t>> shape = xc->BoundingShape(main.id);
        ASSERT_TRUE(shape) << "the main window has no shape of its own";
        const int right = main.width - 1, bottom = main.height - 1;
        const struct {
            int x, y;
        } outside[] = {{0, 0},          {1, 1}, {2, 0}, {0, 2}, {right, 0}, {right - 1, 1}, {0, bottom},
                       {1, bottom - 1}, {right, bottom}, {right - 1, bottom - 1}};
        for (const auto& p : outside)
            EXPECT_FALSE(Contains(*shape, p.x, p.y)) << "corner point " << p.x << "," << p.y << " is in the shape";
        const struct {
            int x, y;
        } inside[] = {{main.width / 2, main.height / 2}, {main.width / 2, 0}, {main.width / 2, bottom},
                      {0, main.height / 2}, {right, main.height / 2}, {8, 8}, {right - 8, bottom - 8}};
        for (const auto& p : inside)
            EXPECT_TRUE(Contains(*shape, p.x, p.y)) << "point " << p.x << "," << p.y << " is outside the shape";

        // The window is mapped before it is painted: wait until two grabs agree.
        QImage shot, previous;
        EXPECT_TRUE(WaitUntil(
            [&] {
                previous = shot;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                shot = xc->Grab(main.x, main.y, main.width, main.height);
                return !shot.isNull() && (shot.pixel(main.width / 2, main.height / 2) & 0xFFFFFF) != 0 &&
                       shot == previous;
            },
            10000));
        ASSERT_FALSE(shot.isNull());
        Save(shot, "main_window");
        for (const auto& p : {std::pair{0, 0}, {right, 0}, {0, bottom}, {right, bottom}})
            EXPECT_EQ(shot.pixel(p.first, p.second) & 0xFFFFFF, 0u) << "corner " << p.first << "," << p.second;
        EXPECT_NE(shot.pixel(main.width / 2, main.height / 2) & 0xFFFFFF, 0u) << "the window is not drawn";
    }

    // The tray host holds the utility's icon window; its picture is saved.
    void CheckIconDocked(const char* shotName)
    {
        std::optional<std::pair<WindowInfo, WindowInfo>> docked;
        ASSERT_TRUE(WaitUntil(
            [&] {
                docked = DockedIcon();
                return docked.has_value();
            },
            10000))
            << "the tray host holds no icon of zukagui";
        const WindowInfo& host = docked->second;
        Save(xc->Grab(host.x, host.y, host.width, host.height), shotName);
    }

    // The exit command by the main window's caption ends the program.
    void ExitByCommand(const WindowInfo& main)
    {
        const std::string caption = xc->Name(main.id);
        EXPECT_FALSE(caption.empty());
        EXPECT_EQ(zem::plat::sendExitCommand(caption, 3000), 1);
        const int status = gui.WaitExit(20000);
        ASSERT_NE(status, -1) << "zukagui did not end on its exit command";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << ": " << Tail(scratch.file("zukagui.log"));
    }

    ScratchDir scratch;
    XServer x;
    std::unique_ptr<XConnection> xc;
    Child tray;
    ServiceProcess service;
    Child gui;
};

TEST_F(RealWindow, TheMainWindowIsRoundedAndTheTrayHoldsItsIcon)
{
    ASSERT_NO_FATAL_FAILURE(StartTray());
    ASSERT_NO_FATAL_FAILURE(StartUtility());
    std::optional<WindowInfo> main;
    ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(&main));
    ASSERT_NO_FATAL_FAILURE(CheckRoundedShape(*main));
    ASSERT_NO_FATAL_FAILURE(CheckIconDocked("tray"));
    Save(xc->Grab(0, 0, XServer::kWidth, XServer::kHeight), "screen");
    ASSERT_NO_FATAL_FAILURE(ExitByCommand(*main));
}

// A desktop's panel may start after the utility (a session's autostart):
// the icon is docked once a tray appears.
TEST_F(RealWindow, ATrayThatStartsLaterGetsTheIcon)
{
    ASSERT_NO_FATAL_FAILURE(StartUtility());
    std::optional<WindowInfo> main;
    ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(&main));
    ASSERT_NO_FATAL_FAILURE(StartTray());
    ASSERT_NO_FATAL_FAILURE(CheckIconDocked("tray_started_later"));
    ASSERT_NO_FATAL_FAILURE(ExitByCommand(*main));
}

} // namespace
} // namespace zem::xvfbtest
