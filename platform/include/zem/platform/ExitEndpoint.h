// The exit command of a running utility.
//
// The setup helper closes a running utility before it replaces its files by
// sending it the exit command, naming the caption of its main window. Each
// running utility listens on a Unix socket of its own in the utility's run
// folder; only a peer of the same user is answered, and only two requests
// are understood: the caption query and the exit command for a caption.
//
// Run folder: $ZEM_UTILITY_RUN_DIR when set, else $XDG_RUNTIME_DIR/zem-utility,
// else /tmp/zem-utility-<uid>. It is created owner-only and refused when
// another user owns it or others may write to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zem::plat {

inline constexpr char kUtilityRunDirEnv[] = "ZEM_UTILITY_RUN_DIR";
// The longest caption either side accepts.
inline constexpr size_t kExitCaptionMax = 256;

std::string utilityRunDir();

class ExitEndpoint {
public:
    // Starts listening. `onExit` runs on the endpoint's own thread each time a
    // peer sends the exit command naming the current caption; it must only
    // hand the request on (for example queue it to the user-interface thread).
    // Null with `error` set when the folder or the socket cannot be made.
    static std::unique_ptr<ExitEndpoint> start(const std::string& caption,
                                               std::function<void()> onExit,
                                               std::string* error);
    ~ExitEndpoint();
    ExitEndpoint(const ExitEndpoint&) = delete;
    ExitEndpoint& operator=(const ExitEndpoint&) = delete;

    void setCaption(const std::string& caption);
    std::string caption() const;
    const std::string& socketPath() const;

    struct State;

private:
    explicit ExitEndpoint(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Sends the exit command to every running utility of this user whose caption
// equals `caption`; returns how many accepted it. Sockets that no process
// listens on any more are removed. Each peer gets at most `timeoutMs`.
int sendExitCommand(const std::string& caption, int timeoutMs);

} // namespace zem::plat
