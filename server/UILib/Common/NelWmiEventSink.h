// The driver-event sink: the library's subscription to the controller's
// asynchronous events. Each event is unpacked into a 36-byte record on the
// library's own delivery thread and handed to the one callback that the host
// registered with qx_set_param_for_wmi. The sink touches no model and takes
// no model lock; the callback runs concurrently with any qx_ call.
#pragma once

#include "NelRecords.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zem::plat {
class DriverEventChannel;
}

// The event record: +0 u32 length (36), +4 u32 0x55AA, +8 u32 0, +12 the
// driver's further fields.
inline constexpr size_t kNelEventRecordSize = 36;
inline constexpr uint32_t kNelEventMagic = 0x55AA;

class NelWmiEventSink {
public:
    // The record buffer; an event never writes beyond it.
    static constexpr size_t kBufferSize = 128;
    // Pause before a lost subscription is made again.
    static constexpr int kResubscribeMs = 1000;

    // The process-wide sink (created on first use, never destroyed; its
    // thread is stopped when the library is unloaded).
    static NelWmiEventSink& Instance();

    // Subscribes to the events of the controller at `path` (made again on
    // every call); the delivery thread starts with the first success.
    // Returns 0, or a negative status when the subscription failed (the
    // library then works without events).
    int Subscribe(const std::string& path);
    // Ends the subscription and stops the delivery thread; waits for a
    // callback that runs. Idempotent.
    void Stop();

    // The host's parameter and callback (null: events are dropped).
    void SetParam(int param, NelWmiCallback callback);

    // Unpacks one delivered event: its bytes are appended to the record
    // buffer until the record's first byte (its length) is reached, the
    // event ends or the buffer is full. A record of 36 bytes whose first
    // three words are 36, 0x55AA and 0 goes to the callback, with its first
    // byte and the parameter; anything else is dropped. Returns 0 when the
    // record was well formed (delivered, or dropped for want of a callback),
    // -1 when it was dropped as malformed.
    int Indicate(const uint8_t* event, size_t length);

    // For tests: the number of records delivered to a callback so far.
    uint64_t Delivered() const;
    // Whether the delivery thread runs with a subscription.
    bool Subscribed() const;

private:
    NelWmiEventSink() = default;
    void Run();

    // The delivery (only the delivery thread uses the buffer).
    uint8_t m_Buffer[kBufferSize] = {};
    size_t m_nWritePos = 0;
    uint8_t m_byFirst = 0;

    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    int m_nParam = 0;
    NelWmiCallback m_pCallback = nullptr;
    uint64_t m_nDelivered = 0;
    std::thread m_thread;
    bool m_bStop = false;
    bool m_bSubscribed = false;
    std::string m_path;
    // A new subscription waiting to replace the current one.
    std::unique_ptr<zem::plat::DriverEventChannel> m_pPending;
    // The subscription the thread waits on (the thread alone closes it).
    zem::plat::DriverEventChannel* m_pCurrent = nullptr;
};
