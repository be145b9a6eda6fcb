// The driver's asynchronous events (a disk or hub plugged, pulled, failed,
// a configuration change) as a stream of event records from one controller.
// On this platform the controller is played by the simulator: a subscription
// is a connection to the controller's socket that, once accepted, carries one
// 36-byte record per event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zem::plat {

class SimConnection;

class DriverEventChannel {
public:
    // Size of one event record on the channel.
    static constexpr size_t kRecordSize = 36;

    // Subscribes to the events of the controller at `path` (a path of
    // enumerateControllers()). Null when the controller cannot be reached
    // or refuses the subscription within `timeoutMs`; the reason in *error.
    static std::unique_ptr<DriverEventChannel> subscribe(const std::string& path, std::string* error = nullptr,
                                                         int timeoutMs = 5000);
    ~DriverEventChannel();
    DriverEventChannel(const DriverEventChannel&) = delete;
    DriverEventChannel& operator=(const DriverEventChannel&) = delete;

    enum class Wait {
        Event,        // one record was copied out
        Timeout,      // nothing complete arrived in time (a partial record is kept)
        Interrupted,  // interrupt() was called
        Closed,       // the controller ended the subscription; the channel is done
    };

    // Waits up to `timeoutMs` (-1: no limit) for the next record and copies
    // it into `record`. One thread at a time may wait. Records are copied
    // out as they come, whole or malformed; after a malformed one the
    // channel finds the start of the next record by its head (36, 0x55AA,
    // 0), so a stray byte count never shifts every later record.
    Wait next(uint8_t record[kRecordSize], int timeoutMs);

    // Makes the waiting next() (or the next call) return Interrupted once.
    // May be called from any thread while the channel lives.
    void interrupt();

private:
    DriverEventChannel(std::unique_ptr<SimConnection> conn, int wakeFd);
    static size_t resync(uint8_t buf[kRecordSize]);

    std::unique_ptr<SimConnection> m_conn;
    int m_wakeFd = -1;
    uint8_t m_partial[kRecordSize] = {};
    size_t m_have = 0;
    bool m_closed = false;
};

}  // namespace zem::plat
