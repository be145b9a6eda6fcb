/*
 * Receives driver events on a background thread and passes well-formed ones to the registered
 * callback. Subscribe opens a channel and parks it as pending; Run adopts it, waits on it without
 * a time limit and feeds each record to Indicate, which validates and delivers it. Two locks
 * divide the state: one guards the settings and the channel hand-over, the other the record buffer
 * during a delivery. Stop and Subscribe wake the waiting thread by interrupting its current
 * channel.
 */
#include "NelWmiEventSink.h"

#include "NelUiLog.h"
#include "ZemDriverProto.h"

#include <zem/platform/DriverEvents.h>

#include <atomic>
#include <chrono>
#include <cstring>

using zem::plat::DriverEventChannel;

static_assert(DriverEventChannel::kRecordSize == kNelEventRecordSize);

namespace {

// Lets the unload hook find the sink without creating one through Instance.
std::atomic<NelWmiEventSink*> g_sink{nullptr};

// Serialises deliveries: the record buffer is the sink's one buffer.
std::mutex& deliveryLock()
{
    // Never freed, so the lock stays usable while statics are being destroyed.
    static std::mutex* m = new std::mutex;
    return *m;
}

// The delivery thread must be gone before the library's code is unmapped.
__attribute__((destructor)) void stopSinkAtUnload()
{
    if (NelWmiEventSink* s = g_sink.load())
        s->Stop();
}

}  // namespace

NelWmiEventSink& NelWmiEventSink::Instance()
{
    static NelWmiEventSink* s = [] {
        auto* sink = new NelWmiEventSink;
        g_sink.store(sink);
        return sink;
    }();
    return *s;
}

// Both values change under one lock, so a delivery never pairs a new callback with an old
// parameter.
void NelWmiEventSink::SetParam(int param, NelWmiCallback callback)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_nParam = param;
    m_pCallback = callback;
}

uint64_t NelWmiEventSink::Delivered() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_nDelivered;
}

bool NelWmiEventSink::Subscribed() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_bSubscribed;
}

int NelWmiEventSink::Indicate(const uint8_t* event, size_t length)
{
    std::lock_guard<std::mutex> delivery(deliveryLock());
    // The record is gathered afresh; what an earlier event left in the
    // buffer never counts for this one.
    std::memset(m_Buffer, 0, sizeof m_Buffer);
    m_nWritePos = 0;
    if (!event)
        length = 0;
    // Stop at the record's own length once its first byte is in, at the end
    // of the event, and at the end of the buffer, whatever the length says.
    while (m_nWritePos < length && m_nWritePos < kBufferSize) {
        m_Buffer[m_nWritePos] = event[m_nWritePos];
        ++m_nWritePos;
        // The position is at least 1 here, so a first byte of 0 never matches. With 36, a 40-byte
        // event stops after 36 bytes and the rest is ignored.
        if (m_nWritePos == m_Buffer[0])
            break;
    }
    m_byFirst = m_Buffer[0];
    // The length is checked as a whole word too: 0x124 has the low byte 36 and stops the loop at
    // 36, yet fails here.
    const bool wellFormed = m_nWritePos == kNelEventRecordSize &&
                            zem::proto::getU32(m_Buffer + 0) == kNelEventRecordSize &&
                            zem::proto::getU32(m_Buffer + 4) == kNelEventMagic &&
                            zem::proto::getU32(m_Buffer + 8) == 0;
    if (!wellFormed) {
        m_nWritePos = 0;
        return -1;
    }
    NelWmiCallback callback;
    int param;
    {
        // Copied out so that the callback runs without this lock and may itself call SetParam or
        // Subscribe. A callback replaced just after this point can still run once.
        std::lock_guard<std::mutex> g(m_lock);
        callback = m_pCallback;
        param = m_nParam;
        if (callback)
            ++m_nDelivered;
    }
    // The callback gets the sink's own buffer, whose contents last only until it returns.
    if (callback)
        callback(m_Buffer, m_byFirst, param);
    return 0;
}

int NelWmiEventSink::Subscribe(const std::string& path)
{
    std::string error;
    // Opened before the lock is taken; on failure an existing subscription stays as it was.
    auto channel = path.empty() ? nullptr : DriverEventChannel::subscribe(path, &error);
    if (!channel) {
        NelUiLog(2, "Subscribe to driver events failed: %s\n", error.c_str());
        return -1;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_path = path;
    m_pPending = std::move(channel);
    m_bSubscribed = true;
    // The thread waits without a time limit, so without this it would not notice the new channel
    // until the old one returned.
    if (m_pCurrent)
        m_pCurrent->interrupt();
    m_cond.notify_all();
    if (!m_thread.joinable()) {
        m_bStop = false;
        m_thread = std::thread(&NelWmiEventSink::Run, this);
    }
    return 0;
}

void NelWmiEventSink::Stop()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bStop = true;
        if (m_pCurrent)
            m_pCurrent->interrupt();
        m_cond.notify_all();
        // Moved out so that a second Stop finds nothing to join, and joined outside the lock
        // because Run needs it to see the stop flag.
        thread = std::move(m_thread);
    }
    // A callback that calls Stop is on the delivery thread, which cannot join itself.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
    else if (thread.joinable())
        thread.detach();
    std::lock_guard<std::mutex> g(m_lock);
    m_pPending.reset();
    m_bSubscribed = false;
}

void NelWmiEventSink::Run()
{
    std::unique_ptr<DriverEventChannel> channel;
    for (;;) {
        std::unique_ptr<DriverEventChannel> replaced;
        {
            std::unique_lock<std::mutex> g(m_lock);
            if (m_bStop)
                break;
            if (m_pPending) {
                // The old channel is kept until the lock is released, then closed below.
                replaced = std::move(channel);
                channel = std::move(m_pPending);
                m_pCurrent = channel.get();
                m_bSubscribed = true;
            }
            if (!channel) {
                // The subscription was lost (the controller went away):
                // make it again after a pause, unless a new one comes first.
                m_cond.wait_for(g, std::chrono::milliseconds(kResubscribeMs),
                                [this] { return m_bStop || m_pPending != nullptr; });
                if (m_bStop)
                    break;
                if (!m_pPending) {
                    const std::string path = m_path;
                    g.unlock();
                    // Unlocked during the attempt so that Stop and Subscribe are not held up.
                    auto again = DriverEventChannel::subscribe(path, nullptr, kResubscribeMs);
                    g.lock();
                    // A channel that Subscribe stored meanwhile wins over this one.
                    if (again && !m_pPending)
                        m_pPending = std::move(again);
                }
                continue;
            }
        }
        replaced.reset();
        uint8_t record[kNelEventRecordSize];
        switch (channel->next(record, -1)) {
        case DriverEventChannel::Wait::Event:
            Indicate(record, sizeof record);
            break;
        case DriverEventChannel::Wait::Closed: {
            {
                std::lock_guard<std::mutex> g(m_lock);
                // Cleared before the channel is destroyed, so that nobody interrupts a dead one.
                m_pCurrent = nullptr;
                m_bSubscribed = false;
            }
            channel.reset();
            NelUiLog(3, "Driver event subscription lost\n");
            break;
        }
        case DriverEventChannel::Wait::Timeout:
        case DriverEventChannel::Wait::Interrupted:
            break;
        }
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_pCurrent = nullptr;
    m_bSubscribed = false;
    // The channel closes here, on the thread that waited on it.
    channel.reset();
}
