// Driver events as a client of the controller simulator.
#include "zem/platform/DriverEvents.h"

#include "zem/platform/SimClient.h"
#include "zem/platform/SimWire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zem::plat {
namespace {

static_assert(DriverEventChannel::kRecordSize == wire::kEventRecordSize);

// The first twelve bytes of every record: its length, 0x55AA and 0.
constexpr uint8_t kRecordHead[12] = {36, 0, 0, 0, 0xAA, 0x55, 0, 0, 0, 0, 0, 0};

}  // namespace

// A record that does not begin as records do means the stream lost its
// step (the driver sent bytes that are no whole records): the next record
// is taken to start where the head appears next in what was read, so that
// the events after a bad one still arrive. Moves those bytes to the front
// and returns how many there are.
size_t DriverEventChannel::resync(uint8_t buf[kRecordSize])
{
    static_assert(sizeof kRecordHead == 12);
    if (std::memcmp(buf, kRecordHead, sizeof kRecordHead) == 0)
        return 0;
    for (size_t k = 1; k < kRecordSize; ++k) {
        const size_t n = std::min(sizeof kRecordHead, kRecordSize - k);
        if (std::memcmp(buf + k, kRecordHead, n) == 0) {
            std::memmove(buf, buf + k, kRecordSize - k);
            return kRecordSize - k;
        }
    }
    return 0;
}

std::unique_ptr<DriverEventChannel> DriverEventChannel::subscribe(const std::string& path, std::string* error,
                                                                  int timeoutMs)
{
    auto fail = [&](const std::string& why) -> std::unique_ptr<DriverEventChannel> {
        if (error) *error = why;
        return nullptr;
    };
    auto conn = SimConnection::open(path, error);
    if (!conn) return nullptr;
    // The reply header alone comes back; the records may follow it at once.
    conn->setTimeout(timeoutMs);
    if (!conn->subscribeEvents()) return fail(path + ": the subscription was not answered or was refused");

    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
    return std::unique_ptr<DriverEventChannel>(new DriverEventChannel(std::move(conn), wake));
}

DriverEventChannel::DriverEventChannel(std::unique_ptr<SimConnection> conn, int wakeFd)
    : m_conn(std::move(conn)), m_wakeFd(wakeFd)
{
}

DriverEventChannel::~DriverEventChannel()
{
    m_conn.reset();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void DriverEventChannel::interrupt()
{
    uint64_t one = 1;
    // The counter only grows; a full counter still wakes the reader.
    [[maybe_unused]] ssize_t w = ::write(m_wakeFd, &one, sizeof one);
}

DriverEventChannel::Wait DriverEventChannel::next(uint8_t record[kRecordSize], int timeoutMs)
{
    if (m_closed) return Wait::Closed;
    const int64_t deadline = timeoutMs < 0 ? -1 : steadyNowMs() + timeoutMs;
    for (;;) {
        pollfd q[2] = {{m_wakeFd, POLLIN, 0}, {m_conn->fd(), POLLIN, 0}};
        int k = ::poll(q, 2, pollTimeoutUntil(deadline));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return Wait::Closed;
        if (q[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t r = ::read(m_wakeFd, &count, sizeof count);
            return Wait::Interrupted;
        }
        if (k == 0) return Wait::Timeout;
        if (q[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = ::recv(m_conn->fd(), m_partial + m_have, kRecordSize - m_have, MSG_DONTWAIT);
            if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (r <= 0) {
                m_closed = true;
                m_conn->close();
                return Wait::Closed;
            }
            m_have += size_t(r);
            if (m_have == kRecordSize) {
                std::memcpy(record, m_partial, kRecordSize);
                m_have = resync(m_partial);
                return Wait::Event;
            }
        }
    }
}

}  // namespace zem::plat
