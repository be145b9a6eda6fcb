/*
 * Serves the simulator over Unix sockets from a single-threaded poll loop: one socket for control,
 * one for system requests and one for each controller. listen() has to open them before run()
 * starts the loop. Bytes read from a connection gather in its input buffer, process() cuts
 * complete requests out of it, and dispatch() passes them to the driver or the control handler
 * according to the request kind and the socket's role. Log output, events and saving the state
 * come before the reply is queued, and writeTo() sends what is queued. A closed connection is
 * marked by fd -1 and stays in the list until the round ends, so indexes and references remain
 * valid.
 */
#include "Server.h"

#include "zem/platform/SimWire.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zem::sim {
namespace wire = zem::plat::wire;

namespace {

// Monotonic time, so setting the system clock neither shortens nor stretches a held reply. Only
// differences mean anything; 12 s and 345678901 ns give 12345.
int64_t nowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr size_t kMaxConnections = 256;
// The limit, 64 MiB, holds for each connection by itself and counts only bytes not yet sent.
constexpr size_t kMaxPendingOutput = 64u << 20;

// Binds a listening socket readable and writable by its owner only. An old
// socket file is replaced only when no daemon answers on it.
int listenAt(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (path.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "zemsimd: socket path too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path is refused as not being a
    // socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            std::fprintf(stderr, "zemsimd: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A completed connection proves that a daemon is listening; a socket file left by a crash
        // refuses it and is removed.
        bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            std::fprintf(stderr, "zemsimd: another simulator serves %s\n", path.c_str());
            return -1;
        }
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // With this mask the socket file is created with no rights for group or others, so there is no
    // moment between bind and chmod when they could connect. The mask belongs to the whole process
    // and is put back at once.
    mode_t old = ::umask(0177);
    int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old);
    if (r != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
        std::fprintf(stderr, "zemsimd: %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// sim_ is built from opt_.stateDir, and the driver keeps references into sim_, so opt_ must be
// declared before sim_ and sim_ before driver_.
Server::Server(ServerOptions opt, State state)
    : opt_(std::move(opt)), sim_(std::move(state), opt_.stateDir), driver_(sim_), control_(sim_)
{
}

// Removes the socket files as well, so the next start finds no leftovers. After a crash they
// remain, and listenAt() sorts them out.
Server::~Server()
{
    for (auto& c : conns_) ::close(c->fd);
    for (auto& l : listeners_) {
        ::close(l.fd);
        ::unlink(l.path.c_str());
    }
    if (signalFd_ >= 0) ::close(signalFd_);
}

// Stops at the first socket that fails. Those already open stay in listeners_, and the destructor
// closes and removes them.
bool Server::listen()
{
    auto add = [&](Role role, int ctrl, const std::string& name) {
        std::string path = opt_.runDir + "/" + name;
        int fd = listenAt(path);
        if (fd < 0) return false;
        listeners_.push_back({fd, role, ctrl, path});
        return true;
    };
    // The control and system sockets first, the controllers last: a client
    // that finds a controller finds a daemon ready for it.
    if (!add(Role::Control, 0, wire::kControlSocket) || !add(Role::System, 0, wire::kSystemSocket)) return false;
    for (size_t i = 0; i < sim_.state.controllers.size(); ++i)
        if (!add(Role::Controller, int(i), std::string(wire::kControllerPrefix) + std::to_string(i) + wire::kSocketSuffix))
            return false;
    return true;
}

// Writes a temporary file, syncs it and renames it over the old one, so topology.json holds either
// the old state or the new one and not a part of it. On failure the old file is left in place.
bool Server::save()
{
    std::string path = opt_.stateDir + "/topology.json";
    std::string tmp = path + ".tmp";
    std::string text = toJson(sim_.state).dump(2) + "\n";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "zemsimd: %s: %s\n", tmp.c_str(), std::strerror(errno));
        return false;
    }
    // A short write counts as a failure. The sync comes before the rename so that the new name
    // does not point to data still unwritten.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    // close() is called first in the expression so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "zemsimd: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

int Server::run()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    signalFd_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<pollfd> fds;
    while (!stop_) {
        fds.clear();
        // The order is relied on below: the signal descriptor, then the listeners, then the
        // connections, each in the order of its own list.
        fds.push_back({signalFd_, POLLIN, 0});
        // At the connection limit the listeners are not watched, so new clients wait in the
        // backlog and do not keep waking the loop.
        for (auto& l : listeners_) fds.push_back({l.fd, short(conns_.size() < kMaxConnections ? POLLIN : 0), 0});
        const int64_t now = nowMs();
        // Waits without limit unless a reply is held back; then the shortest remaining time
        // counts. With 500 ms and 120 ms left, poll gets 120.
        int timeout = -1;
        for (auto& c : conns_) {
            short ev = c->closing ? 0 : POLLIN;
            if (held(*c, now))
                timeout = int(std::min<int64_t>(timeout < 0 ? INT32_MAX : timeout, c->holdUntil - now));
            else if (c->outPos < c->out.size())
                ev |= POLLOUT;
            fds.push_back({c->fd, ev, 0});
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("zemsimd: poll");
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            while (::read(signalFd_, &si, sizeof si) == ssize_t(sizeof si)) stop_ = true;
        }
        size_t li = 1;
        for (size_t i = 0; i < listeners_.size(); ++i, ++li)
            if (fds[li].revents & POLLIN) accept(listeners_[i]);
        // Connections accepted just now have no entry in fds yet.
        size_t polled = fds.size() - li;
        const int64_t after = nowMs();
        for (size_t i = 0; i < polled && i < conns_.size(); ++i) {
            Conn& c = *conns_[i];
            short re = fds[li + i].revents;
            if (c.holdUntil && !held(c, after)) {
                // A delayed reply is due: send it, then go on with what waits.
                c.holdUntil = 0;
                writeTo(c);
                if (c.fd >= 0) process(c);
            }
            if (c.fd >= 0 && (re & (POLLIN | POLLHUP | POLLERR))) readFrom(c);
            if (c.fd >= 0 && c.outPos < c.out.size()) writeTo(c);
        }
        // A closing connection stays until its queued output is sent.
        for (auto& c : conns_)
            if (c->fd >= 0 && c->closing && c->outPos >= c->out.size()) {
                ::close(c->fd);
                c->fd = -1;
            }
        std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
        sim_.events.subscribers = size_t(std::count_if(conns_.begin(), conns_.end(),
                                                       [](const std::unique_ptr<Conn>& c) { return c->subscriber; }));
    }
    // A last save on the way out, after the loop has ended normally.
    save();
    return 0;
}

// One connection per wake-up; poll reports the listener again while more wait.
void Server::accept(const Listener& l)
{
    static const uid_t ownUid = ::geteuid();
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Only this daemon's own user and root may talk to it.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The limit is checked again because several listeners can be ready in one round, and each
    // accept adds a connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ownUid && cred.uid != 0) ||
        conns_.size() >= kMaxConnections) {
        ::close(fd);
        return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->role = l.role;
    c->ctrl = l.ctrl;
    conns_.push_back(std::move(c));
    // A client sends its request right after connecting: it is usually here.
    Conn& n = *conns_.back();
    readFrom(n);
    if (n.fd >= 0 && n.outPos < n.out.size()) writeTo(n);
}

void Server::readFrom(Conn& c)
{
    uint8_t buf[65536];
    for (;;) {
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
            // Input after a subscription, or after a fatal error, is ignored.
            if (!c.subscriber && !c.closing) c.in.insert(c.in.end(), buf, buf + r);
            process(c);
            // A read that does not fill the buffer took all there was. With 70000 bytes waiting,
            // the first read gets 65536 and the second 4464, and the loop ends there.
            if (c.fd < 0 || size_t(r) < sizeof buf) return;  // drained; poll tells of more
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of input: what was asked is still answered.
        c.closing = true;
        return;
    }
}

// Handles the complete requests at the front of the buffer and keeps an unfinished one for the
// next read. With two and a half requests received, two are dispatched and erased and the half
// stays.
void Server::process(Conn& c)
{
    size_t pos = 0;
    // While a reply is held back no further request is taken, so replies keep the order of the
    // requests. run() calls this again when the reply is due.
    while (!c.closing && !c.subscriber && !c.holdUntil && c.in.size() - pos >= wire::kRequestHeaderSize) {
        auto h = wire::RequestHeader::decode(c.in.data() + pos);
        // The length is checked as soon as the header is there, so an oversized body is refused
        // without being collected first.
        if (h.magic != wire::kSimMagic || h.version != wire::kSimVersion || h.length > wire::kMaxBody) {
            // The stream cannot be followed any further.
            reply(c, wire::kBadRequest, nullptr, 0);
            c.closing = true;
            break;
        }
        if (c.in.size() - pos - wire::kRequestHeaderSize < h.length) break;
        dispatch(c, h.kind, h.code, c.in.data() + pos + wire::kRequestHeaderSize, h.length);
        pos += wire::kRequestHeaderSize + h.length;
        // The connection was closed while answering, so what remains in its buffer no longer
        // matters.
        if (c.fd < 0) return;
    }
    c.in.erase(c.in.begin(), c.in.begin() + std::ptrdiff_t(std::min(pos, c.in.size())));
    if (c.closing) c.in.clear();
}

// Only queues the reply; writeTo() sends it. The buffer is emptied once all of it has been sent,
// and otherwise new bytes go behind the unsent ones. The connection may be closed on return, so
// callers check c.fd.
void Server::reply(Conn& c, uint32_t status, const uint8_t* body, size_t len)
{
    uint8_t h[wire::kReplyHeaderSize];
    wire::ReplyHeader{status, uint32_t(len)}.encode(h);
    if (c.outPos == c.out.size()) {
        c.out.clear();
        c.outPos = 0;
    }
    c.out.insert(c.out.end(), h, h + sizeof h);
    if (len) c.out.insert(c.out.end(), body, body + len);
    if (c.out.size() - c.outPos > kMaxPendingOutput) {
        // A client that does not read its replies is dropped.
        ::close(c.fd);
        c.fd = -1;
    }
}

void Server::dispatch(Conn& c, uint16_t kind, uint32_t code, const uint8_t* body, size_t len)
{
    std::vector<uint8_t> out;
    // Stays in force when the kind does not fit the socket's role. The client gets an empty
    // bad-request reply and the connection goes on.
    uint32_t status = wire::kBadRequest;
    bool changed = false;
    uint32_t delay = 0;
    if (kind == wire::kKindDeviceControl && c.role == Role::Controller) {
        status = driver_.deviceControl(c.ctrl, code, body, len, &out);
        delay = driver_.replyDelayMs();
    } else if (kind == wire::kKindVolumeControl && c.role == Role::System) {
        // The body is a 16-bit name length, the name and then the packet. Testing for two bytes
        // first keeps len - 2 from wrapping. With 20 bytes and a name of 4, the packet is the 14
        // bytes from offset 6.
        if (len >= 2 && len - 2 >= wire::get16(body)) {
            size_t nlen = wire::get16(body);
            std::string name(reinterpret_cast<const char*>(body + 2), nlen);
            status = driver_.volumeControl(name, code, body + 2 + nlen, len - 2 - nlen, &out);
            delay = driver_.replyDelayMs();
        }
    } else if (kind == wire::kKindPlatformQuery && c.role != Role::Control) {
        status = driver_.platformQuery(code, body, len, &out, &changed);
    } else if (kind == wire::kKindEventSubscribe && c.role == Role::Controller) {
        // Event records follow on this connection.
        status = wire::kOk;
        c.subscriber = true;
    } else if (kind == wire::kKindControl && c.role == Role::Control) {
        bool shutdown = false;
        json r;
        try {
            r = control_.handle(json::parse(body, body + len), &changed, &shutdown);
        } catch (const json::exception& e) {
            r = {{"ok", false}, {"error", std::string("not a JSON request: ") + e.what()}};
        }
        // Texts read from disks or packets may hold any bytes.
        std::string text = r.dump(-1, ' ', false, json::error_handler_t::replace);
        out.assign(text.begin(), text.end());
        status = r.value("ok", false) ? wire::kOk : wire::kFailed;
        // The loop ends after the current round, in which the reply to this request is still
        // written.
        if (shutdown) {
            stop_ = true;
        }
    }
    logLast();
    deliverEvents();
    // Changes flagged in the simulator count like those reported by the call itself, and one save
    // covers both.
    if (sim_.dirty) {
        changed = true;
        sim_.dirty = false;
    }
    // Saving comes before the reply is queued, so a client that reads success can rely on the
    // change being on disk.
    if (changed && !save()) {
        if (c.role == Role::Control) {
            std::string text = json({{"ok", false}, {"error", "the state could not be saved"}}).dump();
            out.assign(text.begin(), text.end());
        }
        status = wire::kFailed;
    }
    // Tested only after the save, so what the request changed is kept even though the client sees
    // just a closed connection.
    if (status == kDropReply) {
        ::close(c.fd);
        c.fd = -1;
        return;
    }
    // On the control socket the body carries the error text and is kept; elsewhere a failure has
    // no body.
    if (status != wire::kOk && c.role != Role::Control) out.clear();
    reply(c, status, out.data(), out.size());
    // Set only after queueing, since reply() may have closed the connection. writeTo() sends
    // nothing until the time has passed.
    if (delay && c.fd >= 0) c.holdUntil = nowMs() + delay;
}

// Hands each waiting event to the subscribers of its controller. The record's bytes go out as they
// are, without a reply header.
void Server::deliverEvents()
{
    for (auto& e : sim_.events.take())
        for (auto& c : conns_) {
            if (c->fd < 0 || !c->subscriber || c->closing || c->ctrl != e.controller) continue;
            if (c->outPos == c->out.size()) {
                c->out.clear();
                c->outPos = 0;
            }
            c->out.insert(c->out.end(), e.bytes.begin(), e.bytes.end());
            ++sim_.events.delivered;
            if (c->out.size() - c->outPos > kMaxPendingOutput) {
                // A subscriber that does not read its events is dropped.
                ::close(c->fd);
                c->fd = -1;
                continue;
            }
            writeTo(*c);
        }
}

// The mark moves on even when nothing is printed, so each call covers only the entries added since
// the one before.
void Server::logLast()
{
    if (!opt_.verbose) {
        logged_ = sim_.log.next();
        return;
    }
    for (auto& e : sim_.log.since(logged_)) std::fprintf(stderr, "zemsimd: %s\n", e.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    logged_ = sim_.log.next();
}

// Sends as much as the socket takes. What is left stays behind outPos until poll reports the
// socket writable, and an error other than a full buffer or an interruption closes the connection.
void Server::writeTo(Conn& c)
{
    if (c.holdUntil && held(c, nowMs())) return;
    while (c.outPos < c.out.size()) {
        ssize_t w = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
        if (w > 0) {
            c.outPos += size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        ::close(c.fd);
        c.fd = -1;
        return;
    }
}

}  // namespace zem::sim
