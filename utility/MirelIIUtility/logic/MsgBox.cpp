/*
 * Passes each message box to the one installed sink, held in an atomic pointer, and builds the
 * error boxes on top of that: ShowLastErrorBox supplies errno, ShowSystemErrorBox turns the number
 * into text, and ShowMsg delivers it.
 */
#include "MsgBox.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zukagui {

namespace {
std::atomic<MsgBoxSink*> g_sink{nullptr};
}

void SetMsgBoxSink(MsgBoxSink* sink) { g_sink.store(sink); }

MsgBoxSink* GetMsgBoxSink() { return g_sink.load(); }

int ShowMsg(int show, void* owner, const std::string& text,
            const std::string& caption, unsigned type)
{
    if (!show)
        return 0;
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // installs a different sink in between.
    MsgBoxSink* sink = g_sink.load();
    return sink ? sink->Show(owner, text, caption, type) : 0;
}

std::string SystemErrorText(int error)
{
    if (error == 0)
        return {};
    char buf[256];
    // The GNU form returns the text, which may or may not be in buf.
    const char* text = strerror_r(error, buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

void ShowSystemErrorBox(int error, const std::string& prefix, const std::string& suffix)
{
    std::string text = prefix + SystemErrorText(error) + suffix;
    if (text.empty())
        return;
    ShowMsg(1, nullptr, text, "Error", MB_SYSTEMMODAL | MB_ICONERROR);
}

void ShowLastErrorBox(const std::string& prefix, const std::string& suffix)
{
    ShowSystemErrorBox(errno, prefix, suffix);
}

} // namespace zukagui
