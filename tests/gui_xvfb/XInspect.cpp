#include "XInspect.h"

#include <xcb/shape.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace zem::xvfbtest {

namespace {

// Replies and errors of xcb are malloc'ed.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> Own(T* reply)
{
    return Reply<T>(reply, &std::free);
}

} // namespace

XConnection::XConnection(const std::string& display)
{
    int screenNumber = 0;
    m_conn = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(m_conn))
        return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    m_root = it.data ? it.data->root : 0;
}

XConnection::~XConnection()
{
    if (m_conn)
        xcb_disconnect(m_conn);
}

xcb_atom_t XConnection::Atom(const char* name)
{
    auto reply = Own(xcb_intern_atom_reply(
        m_conn, xcb_intern_atom(m_conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<xcb_window_t> XConnection::Children(xcb_window_t window)
{
    auto reply = Own(xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, window), nullptr));
    if (!reply)
        return {};
    const xcb_window_t* kids = xcb_query_tree_children(reply.get());
    return {kids, kids + xcb_query_tree_children_length(reply.get())};
}

std::vector<xcb_window_t> XConnection::Descendants(xcb_window_t top)
{
    std::vector<xcb_window_t> out;
    std::vector<xcb_window_t> todo = Children(top);
    while (!todo.empty()) {
        const xcb_window_t w = todo.back();
        todo.pop_back();
        out.push_back(w);
        for (xcb_window_t kid : Children(w))
            todo.push_back(kid);
    }
    return out;
}

std::optional<WindowInfo> XConnection::Info(xcb_window_t window)
{
    auto tree = Own(xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, window), nullptr));
    auto geometry = Own(xcb_get_geometry_reply(m_conn, xcb_get_geometry(m_conn, window), nullptr));
    auto attributes =
        Own(xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, window), nullptr));
    auto onRoot =
        Own(xcb_translate_coordinates_reply(m_conn, xcb_translate_coordinates(m_conn, window, m_root, 0, 0), nullptr));
    if (!tree || !geometry || !attributes || !onRoot)
        return std::nullopt;
    WindowInfo info;
    info.id = window;
    info.parent = tree->parent;
    info.x = onRoot->dst_x;
    info.y = onRoot->dst_y;
    info.width = geometry->width;
    info.height = geometry->height;
    info.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    return info;
}

std::optional<std::uint32_t> XConnection::Pid(xcb_window_t window)
{
    auto reply = Own(xcb_get_property_reply(
        m_conn, xcb_get_property(m_conn, 0, window, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4)
        return std::nullopt;
    std::uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(reply.get()), sizeof pid);
    return pid;
}

std::string XConnection::Name(xcb_window_t window)
{
    auto reply = Own(xcb_get_property_reply(
        m_conn, xcb_get_property(m_conn, 0, window, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 0, 1024), nullptr));
    if (!reply || reply->format != 8)
        return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

bool XConnection::HasProperty(xcb_window_t window, const char* name)
{
    auto reply = Own(xcb_get_property_reply(
        m_conn, xcb_get_property(m_conn, 0, window, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
    return reply && reply->type != XCB_ATOM_NONE;
}

xcb_window_t XConnection::TopLevelOf(xcb_window_t window)
{
    for (;;) {
        const std::optional<WindowInfo> info = Info(window);
        if (!info || info->parent == m_root || info->parent == XCB_WINDOW_NONE)
            return window;
        window = info->parent;
    }
}

xcb_window_t XConnection::SelectionOwner(const char* selection)
{
    auto reply =
        Own(xcb_get_selection_owner_reply(m_conn, xcb_get_selection_owner(m_conn, Atom(selection)), nullptr));
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

std::optional<std::vector<xcb_rectangle_t>> XConnection::BoundingShape(xcb_window_t window)
{
    auto extents =
        Own(xcb_shape_query_extents_reply(m_conn, xcb_shape_query_extents(m_conn, window), nullptr));
    if (!extents || !extents->bounding_shaped)
        return std::nullopt;
    auto reply = Own(xcb_shape_get_rectangles_reply(
        m_conn, xcb_shape_get_rectangles(m_conn, window, XCB_SHAPE_SK_BOUNDING), nullptr));
    if (!reply)
        return std::nullopt;
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(reply.get());
    return std::vector<xcb_rectangle_t>(rects, rects + xcb_shape_get_rectangles_rectangles_length(reply.get()));
}

QImage XConnection::Grab(int x, int y, int width, int height)
{
    auto reply = Own(xcb_get_image_reply(
        m_conn,
        xcb_get_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr));
    // A 24-bit screen comes as 32 bits a pixel, blue in the lowest byte.
    if (!reply || reply->depth != 24 ||
        xcb_get_image_data_length(reply.get()) != width * height * 4)
        return {};
    const QImage view(xcb_get_image_data(reply.get()), width, height, width * 4, QImage::Format_RGB32);
    return view.copy();
}

bool Contains(const std::vector<xcb_rectangle_t>& shape, int x, int y)
{
    for (const xcb_rectangle_t& r : shape)
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)
            return true;
    return false;
}

} // namespace zem::xvfbtest
