// What a test reads from an X server through xcb: the window tree, a
// window's process, name and shape, the tray's selection owner, and the
// screen's pixels.
#pragma once

#include <xcb/xcb.h>

#include <QImage>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zem::xvfbtest {

struct WindowInfo {
    xcb_window_t id = 0;
    xcb_window_t parent = 0;
    int x = 0, y = 0; // on the screen
    int width = 0, height = 0;
    bool viewable = false;
};

class XConnection {
public:
    explicit XConnection(const std::string& display);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool Ok() const { return m_conn && !xcb_connection_has_error(m_conn); }
    xcb_window_t Root() const { return m_root; }

    xcb_atom_t Atom(const char* name);
    std::vector<xcb_window_t> Children(xcb_window_t window);
    // Every window below `top`, depth first (not `top` itself).
    std::vector<xcb_window_t> Descendants(xcb_window_t top);
    std::optional<WindowInfo> Info(xcb_window_t window);
    std::optional<std::uint32_t> Pid(xcb_window_t window);
    std::string Name(xcb_window_t window);
    bool HasProperty(xcb_window_t window, const char* name);
    // The child of the root that holds `window`.
    xcb_window_t TopLevelOf(xcb_window_t window);

    // The owner of a selection (0: none).
    xcb_window_t SelectionOwner(const char* selection);

    // The bounding shape's rectangles, relative to the window; nullopt when
    // the window has no bounding shape of its own (it is a plain rectangle).
    std::optional<std::vector<xcb_rectangle_t>> BoundingShape(xcb_window_t window);

    // The screen's pixels in a rectangle of the root.
    QImage Grab(int x, int y, int width, int height);

private:
    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_root = 0;
};

bool Contains(const std::vector<xcb_rectangle_t>& shape, int x, int y);

} // namespace zem::xvfbtest
