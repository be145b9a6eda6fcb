/*
 * Carries framed requests and replies to a simulator process over a Unix-domain stream socket. A
 * connection exists only after open() has checked which user the peer runs as; each exchange then
 * sends header and body, reads the reply header and takes the announced body, all against one
 * absolute deadline. The transfers do not block by themselves: poll does the waiting, so the
 * deadline bounds every wait. A failure during an exchange closes the descriptor, because the
 * position in the byte stream is then unknown, and later calls fail at once until a new connection
 * is opened.
 */
#include "zem/platform/SimClient.h"

#include "zem/platform/SimWire.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace zem::plat {
namespace {

// A hang-up or socket error also counts as ready, so that the send or receive that follows meets
// the condition and reports it. Since the deadline is absolute, a wait restarted after EINTR gets
// only the time that remains.
bool waitFor(int fd, short events, int64_t deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, pollTimeoutUntil(deadline));
        if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The effective user id is read at the first call and kept, so a later change of user in this
// process is not noticed.
uid_t ownUid()
{
    static const uid_t uid = ::geteuid();
    return uid;
}

}  // namespace

// Deadlines are values of this monotonic clock, so setting the system time neither shortens nor
// extends a wait. They must not be compared with wall-clock times.
int64_t steadyNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int pollTimeoutUntil(int64_t deadline)
{
    // A negative deadline means no limit, which poll expresses as -1. A deadline already passed
    // gives 0, so poll still looks at the socket once without waiting.
    if (deadline < 0) return -1;
    int64_t left = deadline - steadyNowMs();
    return left <= 0 ? 0 : int(left > 1000000 ? 1000000 : left);
}

std::unique_ptr<SimConnection> SimConnection::open(const std::string& path, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::unique_ptr<SimConnection> {
        if (error) *error = why;
        return nullptr;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is strict because the terminating zero is copied too: with the 108-byte
    // sun_path of Linux, the longest path has 107 characters.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // The text is built before the close, which may overwrite errno.
        std::string why = path + ": " + std::strerror(errno);
        ::close(fd);
        return fail(why);
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel supplies the peer's credentials, so the other end cannot choose them. Only this
    // process's own user and root are accepted; a failed lookup counts as a refusal.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ownUid() && cred.uid != 0)) {
        ::close(fd);
        return fail(path + ": the simulator runs as another user");
    }
    return std::unique_ptr<SimConnection>(new SimConnection(fd));
}

SimConnection::~SimConnection() { close(); }

// Returns false in every case, so that callers can record the reason, drop the connection and
// leave in one statement.
bool SimConnection::fail(std::string why)
{
    error_ = std::move(why);
    close();
    return false;
}

// May be called repeatedly: the descriptor becomes -1, so the destructor does nothing after an
// earlier failure has closed it.
void SimConnection::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end the
// process. With n at 0 the pointer is not touched, so a null body is allowed.
bool SimConnection::sendAll(const void* p, size_t n, int64_t deadline)
{
    auto* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t w = ::send(fd_, c, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            c += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

// Reads before it waits, so bytes that have already arrived are taken even when the deadline has
// passed. It neither closes nor sets error_; that is left to the callers.
bool SimConnection::recvAll(void* p, size_t n, int64_t deadline)
{
    auto* c = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t r = ::recv(fd_, c, n, MSG_DONTWAIT);
        if (r > 0) {
            c += r;
            n -= size_t(r);
            continue;
        }
        if (r == 0) return false;  // peer closed before the whole reply came
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLIN, deadline)) continue;
        return false;
    }
    return true;
}

// The time-out covers the whole buffer, not each piece of it. A partial read closes the
// connection, since the next read would otherwise start in the middle of a record.
bool SimConnection::readExact(void* buf, size_t n, int timeoutMs)
{
    if (fd_ < 0) return false;
    if (!recvAll(buf, n, timeoutMs < 0 ? -1 : steadyNowMs() + timeoutMs)) {
        close();
        return false;
    }
    return true;
}

// On success the first *bodyHave bytes of the reply body are already in `body`. The caller must
// read the rest against the same *deadline, so that the time-out covers the exchange as a whole.
bool SimConnection::exchangeHead(uint16_t kind, uint32_t code, const void* in, size_t inLen,
                                 uint32_t* status, uint32_t* replyLen, int64_t* deadline,
                                 void* body, size_t bodyCap, size_t* bodyHave)
{
    *bodyHave = 0;
    error_.clear();
    if (fd_ < 0) return fail("the connection is closed");
    if (inLen > wire::kMaxBody || (inLen > 0 && in == nullptr)) return fail("the request is too long");
    *deadline = timeoutMs_ < 0 ? -1 : steadyNowMs() + timeoutMs_;
    uint8_t head[wire::kRequestHeaderSize];
    wire::RequestHeader h;
    h.kind = kind;
    h.code = code;
    h.length = uint32_t(inLen);
    h.encode(head);
    // Header and body leave in one call; the rest only when the socket
    // took part of them.
    iovec out[2] = {{head, sizeof head}, {const_cast<void*>(in), inLen}};
    ssize_t w;
    do {
        msghdr m{};
        m.msg_iov = out;
        m.msg_iovlen = inLen ? 2 : 1;
        w = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (w < 0 && errno == EINTR);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return fail(std::string("sending the request: ") + std::strerror(errno));
    // A full socket counts as nothing sent, and sendAll then does the waiting. If the call took
    // the header and 5 body bytes, the body resumes at offset 5.
    size_t sent = w < 0 ? 0 : size_t(w);
    if (sent < sizeof head) {
        if (!sendAll(head + sent, sizeof head - sent, *deadline) || !sendAll(in, inLen, *deadline))
            return fail("the request could not be sent in time");
    } else if (!sendAll(static_cast<const uint8_t*>(in) + (sent - sizeof head), inLen - (sent - sizeof head),
                        *deadline)) {
        return fail("the request could not be sent in time");
    }
    // The reply cannot be there yet: wait, then take header and as much of
    // the body as came with it.
    uint8_t rh[wire::kReplyHeaderSize];
    size_t have = 0;
    while (have < sizeof rh) {
        if (!waitFor(fd_, POLLIN, *deadline))
            return fail("no reply within the time-out");
        // The first entry shrinks to the missing header bytes, and the body buffer fills only once
        // the header is complete. Thus whatever `have` counts beyond the header size is body.
        // Without a body buffer, the read cannot go past the header.
        iovec iv[2] = {{rh + have, sizeof rh - have}, {body, bodyCap}};
        ssize_t r = ::readv(fd_, iv, body && bodyCap ? 2 : 1);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r == 0)
            return fail("the simulator closed the connection before its reply");
        if (r < 0)
            return fail(std::string("reading the reply: ") + std::strerror(errno));
        have += size_t(r);
    }
    *bodyHave = have - sizeof rh;
    auto r = wire::ReplyHeader::decode(rh);
    *status = r.status;
    *replyLen = r.length;
    return true;
}

// Unlike exchange(), this does not demand an empty socket afterwards: bytes that directly follow
// the reply stay queued for readExact().
bool SimConnection::subscribeEvents()
{
    uint32_t st = 0, len = 0;
    int64_t deadline = 0;
    size_t have = 0;
    if (!exchangeHead(wire::kKindEventSubscribe, 0, nullptr, 0, &st, &len, &deadline, nullptr, 0, &have)) return false;
    if (st != wire::kOk || len != 0) {
        close();
        return false;
    }
    return true;
}

// After a whole reply nothing more may be waiting: extra bytes mean the two
// ends no longer agree on where a reply ends, so the connection is dropped.
bool SimConnection::finishClean()
{
    int pending = 0;
    // FIONREAD counts the bytes that have already arrived and does not wait for more.
    if (::ioctl(fd_, FIONREAD, &pending) != 0 || pending != 0)
        return fail("bytes beyond the end of the reply");
    return true;
}

// True means that a complete reply came, not that the request succeeded: that is for *status to
// tell. After a failure `out` may hold part of a reply, while *status and *replyLen are unchanged.
bool SimConnection::exchange(uint16_t kind, uint32_t code, const void* in, size_t inLen,
                             void* out, size_t outCap, uint32_t* status, uint32_t* replyLen)
{
    uint32_t st = 0, len = 0;
    int64_t deadline = 0;
    size_t have = 0;
    if (!exchangeHead(kind, code, in, inLen, &st, &len, &deadline, out, outCap, &have)) return false;
    // More than announced, or more than the caller can take: the reply
    // cannot be trusted.
    if (len > outCap || have > len)
        return fail("a reply of " + std::to_string(len) + " bytes where at most " + std::to_string(outCap) + " fit");
    if (!recvAll(static_cast<uint8_t*>(out) + have, len - have, deadline))
        return fail("a short reply: " + std::to_string(have) + " of " + std::to_string(len) + " bytes came");
    if (!finishClean()) return false;
    if (status) *status = st;
    if (replyLen) *replyLen = len;
    return true;
}

bool SimConnection::exchange(uint16_t kind, uint32_t code, const void* in, size_t inLen,
                             std::vector<uint8_t>* reply, uint32_t* status, size_t maxReply)
{
    uint32_t st = 0, len = 0;
    int64_t deadline = 0;
    size_t have = 0;
    // No body buffer is passed, so only the header is read here and the announced length can be
    // checked before memory is allocated for it. `reply` must not be null.
    if (!exchangeHead(kind, code, in, inLen, &st, &len, &deadline, nullptr, 0, &have)) return false;
    if (len > maxReply || len > wire::kMaxBody)
        return fail("a reply of " + std::to_string(len) + " bytes is too long");
    reply->assign(len, 0);
    if (!recvAll(reply->data(), len, deadline)) {
        reply->clear();
        return fail("a short reply");
    }
    if (!finishClean()) {
        reply->clear();
        return false;
    }
    if (status) *status = st;
    return true;
}

}  // namespace zem::plat
