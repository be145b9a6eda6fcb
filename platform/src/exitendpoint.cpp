/*
 * Lets one process of a user ask another to exit, over Unix stream sockets kept in a private
 * folder. An endpoint owns a listening socket and a thread that takes one connection at a time,
 * reads one line and answers with its caption, or with OK or NO. The sender scans the same folder,
 * asks each socket in turn and counts the OKs. Both sides take the folder from utilityRunDir(), so
 * they meet only when their environments lead to the same path. The caption can change while the
 * thread runs and is guarded by a mutex; closing the write end of a pipe stops the thread.
 */
#include "zem/platform/ExitEndpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace zem::plat {
namespace {

// sizeof of these arrays counts the closing zero, so the text itself is sizeof - 1 long: 5 for
// "EXIT ".
constexpr char kExitRequest[] = "EXIT ";
constexpr char kCaptionRequest[] = "CAPTION?";
constexpr char kSocketPrefix[] = "zukagui-";
constexpr char kSocketSuffix[] = ".sock";

// The kernel records these credentials when the connection is made; they are not data the peer
// sends. A failed query counts as a foreign user.
bool peerIsOwnUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// A folder only this user may change, made when missing.
bool ensurePrivateFolder(const std::string& dir, std::string* error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // EEXIST only says that something has this name. lstat does not follow links, so a symbolic
    // link to a folder is refused here as well.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + " is not a folder";
        return false;
    }
    // 022 are the write bits of group and others: mode 0755 passes, 0775 does not.
    if (st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
        *error = dir + " belongs to another user or others may write to it";
        return false;
    }
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    // The closing zero is copied too, so a path that fills sun_path exactly is already too long.
    if (path.size() >= sizeof addr->sun_path)
        return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads one line (without its end) of at most `max` bytes within the deadline.
bool readLine(int fd, size_t max, std::chrono::steady_clock::time_point deadline, std::string* line) {
    line->clear();
    for (;;) {
        // The time left is worked out anew in each round, so a peer that sends its bytes slowly
        // cannot stretch the deadline. Less than a whole millisecond counts as over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // One byte at a time, so that nothing behind the line end is taken from the socket.
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        // Tested after the line end, so a line of exactly `max` bytes is still accepted.
        if (line->size() >= max)
            return false;
        line->push_back(c);
    }
}

bool sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // Without MSG_NOSIGNAL, a peer that has already closed its end would raise SIGPIPE, which
        // by default ends the process.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string utilityRunDir() {
    // A variable that is set but empty counts as unset. The last choice carries the user id
    // because /tmp is shared by all users.
    if (const char* dir = std::getenv(kUtilityRunDirEnv); dir && *dir)
        return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/zem-utility";
    return "/tmp/zem-utility-" + std::to_string(::getuid());
}

// The thread works on this object through a plain pointer, so it must live until the thread is
// joined. Apart from the caption, what the thread reads is set before it starts and left alone
// until it has ended, and so needs no lock.
struct ExitEndpoint::State {
    std::string path;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    // Runs on the endpoint's thread, so it must not destroy the endpoint: the destructor would
    // then join the thread it runs on.
    std::function<void()> onExit;
    mutable std::mutex captionLock;
    std::string caption;  // guarded by captionLock
    std::thread thread;

    // Returns a copy, so that the lock is not held during socket traffic.
    std::string currentCaption() const {
        std::lock_guard<std::mutex> hold(captionLock);
        return caption;
    }

    void serve(int fd) {
        // Connections are served one after another; a client that sends nothing delays the next
        // one by about this long.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string request;
        if (!peerIsOwnUser(fd) || !readLine(fd, kExitCaptionMax + sizeof kExitRequest, deadline, &request))
            return;
        const std::string own = currentCaption();
        if (request == kCaptionRequest) {
            sendAll(fd, own + "\n");
        } else if (request.rfind(kExitRequest, 0) == 0) {
            // The whole rest of the line must equal the caption: for the caption "Tool", "EXIT
            // Tool" matches and "EXIT Tool 2" gets NO. A request of neither kind is closed without
            // an answer.
            bool match = request.compare(sizeof kExitRequest - 1, std::string::npos, own) == 0;
            // Handed on before the answer, so that a sender told OK knows
            // the request has reached the utility.
            if (match && onExit)
                onExit();
            sendAll(fd, match ? "OK\n" : "NO\n");
        }
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            // Nothing is ever written to the pipe; closing its write end shows up here as POLLHUP.
            if (ready < 0 || (fds[1].revents & (POLLIN | POLLHUP)))
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            serve(fd);
            ::close(fd);
        }
    }
};

ExitEndpoint::ExitEndpoint(std::unique_ptr<State> state) : m_state(std::move(state)) {}

std::unique_ptr<ExitEndpoint> ExitEndpoint::start(const std::string& caption, std::function<void()> onExit,
                                                  std::string* error) {
    std::string ignored;
    if (!error)
        error = &ignored;
    const std::string dir = utilityRunDir();
    if (!ensurePrivateFolder(dir, error))
        return nullptr;
    auto state = std::make_unique<State>();
    // The counter lets one process hold several endpoints: process 1234 makes zukagui-1234-0.sock,
    // then zukagui-1234-1.sock.
    static std::atomic<unsigned> s_endpointsMade{0};
    state->path = dir + "/" + kSocketPrefix + std::to_string(::getpid()) + "-" +
                  std::to_string(s_endpointsMade++) + kSocketSuffix;
    // A longer caption is cut, and a sender must then give the cut text to match.
    state->caption = caption.substr(0, kExitCaptionMax);
    state->onExit = std::move(onExit);
    sockaddr_un addr{};
    if (!fillAddress(state->path, &addr)) {
        *error = "socket path too long: " + state->path;
        return nullptr;
    }
    state->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listenFd < 0 || ::pipe2(state->wakePipe, O_CLOEXEC) != 0) {
        *error = std::string("cannot create the endpoint: ") + std::strerror(errno);
        ExitEndpoint failed(std::move(state));  // closes what was made
        return nullptr;
    }
    ::unlink(state->path.c_str());  // a leftover of an earlier process with this id
    // bind makes the socket file under this mask, which leaves group and others no access. The
    // mask belongs to the whole process, so it is put back at once.
    mode_t oldMask = ::umask(077);
    int bound = ::bind(state->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(oldMask);
    if (bound != 0 || ::listen(state->listenFd, 8) != 0) {
        *error = "cannot listen on " + state->path + ": " + std::strerror(errno);
        ExitEndpoint failed(std::move(state));
        return nullptr;
    }
    // Moving the unique_ptr below does not move the State, so this pointer stays valid.
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<ExitEndpoint>(new ExitEndpoint(std::move(state)));
}

// The order matters: the thread is told to stop and joined before the descriptors it polls are
// closed. A request being served is finished first. This also cleans up after a failed start, when
// there is no thread yet.
ExitEndpoint::~ExitEndpoint() {
    if (!m_state)
        return;
    if (m_state->wakePipe[1] >= 0)
        ::close(m_state->wakePipe[1]);  // ends the poll of the endpoint's thread
    if (m_state->thread.joinable())
        m_state->thread.join();
    if (m_state->wakePipe[0] >= 0)
        ::close(m_state->wakePipe[0]);
    if (m_state->listenFd >= 0) {
        ::close(m_state->listenFd);
        ::unlink(m_state->path.c_str());
    }
}

// A request already being served may still be compared with the previous caption.
void ExitEndpoint::setCaption(const std::string& caption) {
    std::lock_guard<std::mutex> hold(m_state->captionLock);
    m_state->caption = caption.substr(0, kExitCaptionMax);
}

std::string ExitEndpoint::caption() const { return m_state->currentCaption(); }

const std::string& ExitEndpoint::socketPath() const { return m_state->path; }

namespace {

// 1 accepted, 0 refused or unanswered, -1 nobody listens (a stale socket).
int askOne(const std::string& path, const std::string& caption, int timeoutMs) {
    sockaddr_un addr{};
    if (!fillAddress(path, &addr))
        return 0;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int result = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The file exists but no process listens on it, as after one that ended without removing
        // it. Other errors give 0, so the caller keeps the file.
        result = (errno == ECONNREFUSED) ? -1 : 0;
    } else if (peerIsOwnUser(fd) && sendAll(fd, kExitRequest + caption + "\n")) {
        std::string reply;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        result = (readLine(fd, 8, deadline, &reply) && reply == "OK") ? 1 : 0;
    }
    ::close(fd);
    return result;
}

} // namespace

int sendExitCommand(const std::string& caption, int timeoutMs) {
    // A line end would cut the request short, and no endpoint holds a caption above the limit.
    if (caption.size() > kExitCaptionMax || caption.find('\n') != std::string::npos)
        return 0;
    const std::string dir = utilityRunDir();
    // The names are gathered first, so that stale files are not removed while the folder is being
    // read.
    std::vector<std::string> sockets;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(kSocketPrefix, 0) == 0 && name.size() > sizeof kSocketSuffix &&
                name.compare(name.size() - (sizeof kSocketSuffix - 1), std::string::npos, kSocketSuffix) == 0)
                sockets.push_back(dir + "/" + name);
        }
        ::closedir(d);
    }
    int accepted = 0;
    for (const std::string& path : sockets) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
            continue;
        // The timeout applies to each reply, so three silent endpoints can take three times as
        // long.
        int answer = askOne(path, caption, timeoutMs);
        if (answer < 0)
            ::unlink(path.c_str());
        else
            accepted += answer;
    }
    return accepted;
}

} // namespace zem::plat
