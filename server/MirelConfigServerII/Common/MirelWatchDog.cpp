/*
 * Finds out what changed in the hardware and reports it through signals and the event log. A
 * driver event only marks the hot-plug check as due; its timer later claims the run in IsReady,
 * and OnTimer takes a device tree before and after refreshing the library's model and reports the
 * differences. The disk-status check runs on its own interval and posts the slots whose status is
 * not zero. NelWatchDog owns the timers and their callbacks, and its lock keeps outside calls from
 * reaching callbacks that Stop has deleted.
 */
#include "MirelWatchDog.h"

#include "MirelDebug.h"
#include "MirelLog.h"
#include "MirelSignalParser.h"
#include "NelConfig.h"
#include "NelRaidApi.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <thread>

namespace {

constexpr uint32_t kCliAckPeriodMs = 2000;
constexpr uint32_t kSmrPeriodMs = 3000;
// The disk-status timer looks at its interval this often; the check itself
// runs once per interval.
constexpr uint32_t kDiskStatusPollMs = 100;
// A hot-plug check whose attempts all failed is tried again after this.
constexpr uint32_t kHotPlugRetryMs = 2000;
// With the 50 ms pause in RefreshModel, a library that keeps failing costs about one second of
// waiting per refresh.
constexpr int kRefreshAttempts = 20;

// Port kinds of the snapshot, not the library's own values; only kHubPortKind is compared with
// what the library returns.
constexpr uint8_t kPortEmpty = 0, kPortDisk = 1, kPortHub = 2;
constexpr uint8_t kHubPortKind = 17;

enum ChangeKind : uint32_t { kDiskIn = 1, kDiskOut = 2, kHubIn = 3, kHubOut = 4 };

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Reads a fixed-size text field that need not end in a zero, hence strnlen. Only blanks are cut: "
// AB " has its first other character at 2 and its last at 3, which gives "AB". A field of blanks
// alone gives an empty string.
std::string Trimmed(const char* text, size_t size)
{
    std::string s(text, strnlen(text, size));
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Compares the raw fields, blanks included, and needs both serial and model to match.
bool SameDisk(const NelDeviceInfo& a, const NelDeviceInfo& b)
{
    return strncmp(a.szSerial, b.szSerial, sizeof a.szSerial) == 0 &&
           strncmp(a.szModel, b.szModel, sizeof a.szModel) == 0;
}

// Calls until one call succeeds, pausing only between calls: 10 tries at 100 ms wait at most 900
// ms in total, and nothing is slept after the last failure.
template <class Call>
bool Retry(int tries, int pauseMs, Call call)
{
    for (int i = 0; i < tries; ++i) {
        if (call())
            return true;
        if (i + 1 < tries)
            Sleep(pauseMs);
    }
    return false;
}

// Refreshes the library's model. A library that keeps failing is given up
// on after a bounded number of calls, each after a pause: never a spin.
void RefreshModel()
{
    // Gives the caller no result: after the last failure it goes on with whatever model the
    // library holds.
    for (int i = 0; i < kRefreshAttempts; ++i) {
        if (qx_update_hardware_info() == 0)
            return;
        Sleep(50);
    }
}

}  // namespace

std::string NelDiskName(const NelDeviceInfo& info)
{
    return Trimmed(info.szModel, sizeof info.szModel) + " " + Trimmed(info.szSerial, sizeof info.szSerial);
}

// ---- device snapshot ----

struct NelPortSnapshot {
    // Says which fields below count: hub is filled only for a hub port, and a directly attached
    // disk uses index 0 alone. An entry of disks is valid only where present is true at the same
    // index.
    uint8_t kind = kPortEmpty;
    NelDeviceHubInfo hub{};
    bool present[4] = {};
    NelDeviceInfo disks[4]{};
};

struct NelChannelSnapshot {
    int ports = 0;
    NelPortSnapshot port[2];
};

struct NelDeviceSnapshot {
    int controllers = 0;
    int channels = 0;
    NelChannelSnapshot channel[2];

    // False when the library could not be read. No controller at all is a
    // valid, empty tree: comparing two of them shows no change.
    bool Take();
};

bool NelDeviceSnapshot::Take()
{
    *this = NelDeviceSnapshot{};
    int count = -1;
    // The count starts at -1, so a call that reports success without setting it is still taken as
    // a failure and tried again.
    if (!Retry(10, 100, [&] { return qx_get_controller_num(&count) == 0 && count >= 0; }))
        return false;
    // There is room for one controller only, so a larger count is refused rather than cut short.
    if (count > 1)
        return false;
    controllers = count;
    if (count == 0)
        return true;
    NelControllerInfo ctrl{};
    if (!Retry(10, 100, [&] { return qx_get_controller_info(0, &ctrl) == 0; }))
        return false;
    // Capped at the size of the channel array.
    channels = std::min<int>(ctrl.byChannelCount, 2);
    NelPresenceMask mask{};
    // The number of disks lets the search below stop early. If the mask cannot be read, 16 is
    // used, the most the tree can hold (2 channels x 2 ports x 4 positions), so no position is
    // left out.
    int present = qx_get_device_num_MIRELII(&mask) == 0 ? std::popcount(mask.dw64Mask) : 16;
    int found = 0;
    for (int c = 0; c < channels; ++c) {
        NelChannelInfo info{};
        if (!Retry(10, 10, [&] { return qx_get_channel_info(0, c, &info) == 0; }))
            return false;
        NelChannelSnapshot& ch = channel[c];
        ch.ports = info.dwHasSlave != 0 ? 2 : 1;
        for (int p = 0; p < ch.ports; ++p) {
            NelPortSnapshot& port = ch.port[p];
            const uint8_t kind = p == 0 ? info.byMasterPort : info.bySlavePort;
            if (kind == kHubPortKind) {
                port.kind = kPortHub;
                if (!Retry(10, 10, [&] { return qx_get_device_hub_Info(0, c, p, &port.hub) == 0; }))
                    return false;
            }
            const int positions = port.kind == kPortHub ? 4 : 1;
            for (int d = 0; d < positions && found < present; ++d) {
                // The address is 4 per port plus the position: port 1, position 2 gives 6. No
                // answer means an empty position, not a failed snapshot, so there is neither a
                // retry nor an error.
                if (qx_get_device_info_by_phy_address(0, c, p * 4 + d, &port.disks[d]) != 0)
                    continue;
                port.present[d] = true;
                ++found;
                // The library's port kind only singles out hubs; a plain port counts as holding a
                // disk once a disk has answered there, and otherwise stays empty.
                if (port.kind == kPortEmpty && d == 0)
                    port.kind = kPortDisk;
            }
        }
    }
    return true;
}

// ---- hot-plug check ----

NelHotPlugTimerCb::NelHotPlugTimerCb(NelLog* log, NelSMRTimerCb* smr) : m_pLog(log), m_pSMRTimerCb(smr)
{
    // A stopped watch means that no failed check is waiting out its pause, so the first driver
    // event is not held back.
    m_retryWatch.Stop();
}

// An event during a check may come after the new tree was read, so it is counted and leads to
// another check. Events that arrive while no check runs collapse into a single one.
void NelHotPlugTimerCb::MarkDue()
{
    m_mutex.lock();
    if (m_bRunning) {
        ++m_nEventsWhileRunning;
    } else {
        m_bDue = 1;
        m_nEventsWhileRunning = 0;
    }
    m_mutex.unlock();
}

// Also claims the run: due becomes running under the mutex, and later events are counted from that
// moment. After a failed check the claim is refused until kHotPlugRetryMs has passed, so at 1999
// ms it is still false and at 2000 ms true, even if new events came in between.
bool NelHotPlugTimerCb::IsReady()
{
    m_mutex.lock();
    bool ready = false;
    const uint32_t sinceFailure = m_retryWatch.GetElapsed();
    const bool waiting = sinceFailure != NelStopWatch::kStopped && sinceFailure < kHotPlugRetryMs;
    if (m_bRunning) {
        ready = true;
    } else if ((m_bDue || m_nEventsWhileRunning) && !waiting) {
        m_bRunning = 1;
        m_bDue = 0;
        m_nEventsWhileRunning = 0;
        ready = true;
    }
    m_mutex.unlock();
    return ready;
}

// The old tree must be read before the refresh, since it comes from the model the library still
// holds; refreshing first would make both trees alike. Differing controller counts are treated as
// a failure because Report compares channel by channel within one controller.
bool NelHotPlugTimerCb::Attempt(NelDeviceSnapshot* oldTree, NelDeviceSnapshot* newTree)
{
    const bool haveOld = oldTree->Take();
    RefreshModel();
    const bool haveNew = newTree->Take();
    return haveOld && haveNew && oldTree->controllers == newTree->controllers;
}

void NelHotPlugTimerCb::Report(const NelDeviceSnapshot& oldTree, const NelDeviceSnapshot& newTree)
{
    struct Change {
        std::string name;
        uint32_t kind;
    };
    std::vector<Change> changes;
    auto diskOut = [&](const NelDeviceInfo& d) { changes.push_back({NelDiskName(d), kDiskOut}); };
    auto diskIn = [&](const NelDeviceInfo& d) { changes.push_back({NelDiskName(d), kDiskIn}); };
    auto hubName = [](const NelDeviceHubInfo& h) { return Trimmed(h.szHubText, sizeof h.szHubText); };
    // Only channels that both trees have are compared; without a controller there are none and the
    // report ends with no changes.
    const int channels = oldTree.controllers > 0 ? std::min(oldTree.channels, newTree.channels) : 0;
    for (int c = 0; c < channels; ++c) {
        const NelChannelSnapshot& o = oldTree.channel[c];
        const NelChannelSnapshot& n = newTree.channel[c];
        NEL_ASSERT(o.ports == n.ports);
        for (int p = 0; p < std::min(o.ports, n.ports); ++p) {
            const NelPortSnapshot& op = o.port[p];
            const NelPortSnapshot& np = n.port[p];
            if (op.kind == kPortEmpty && np.kind == kPortEmpty)
                continue;
            // A port that changed its kind gives up to two entries, the old content out and the
            // new content in. For a hub only the hub itself is named, not the disks behind it.
            if (op.kind != np.kind) {
                if (op.kind == kPortDisk)
                    diskOut(op.disks[0]);
                else if (op.kind == kPortHub)
                    changes.push_back({hubName(op.hub), kHubOut});
                if (np.kind == kPortDisk)
                    diskIn(np.disks[0]);
                else if (np.kind == kPortHub)
                    changes.push_back({hubName(np.hub), kHubIn});
                continue;
            }
            // A different hub text counts as another hub, so the disks are not compared position
            // by position across the two.
            if (op.kind == kPortHub &&
                strncmp(op.hub.szHubText, np.hub.szHubText, sizeof op.hub.szHubText) != 0) {
                changes.push_back({hubName(op.hub), kHubOut});
                changes.push_back({hubName(np.hub), kHubIn});
                continue;
            }
            const int positions = op.kind == kPortHub ? 4 : 1;
            for (int d = 0; d < positions; ++d) {
                // Another disk in the same position is a swap and gives both an out and an in
                // entry.
                if (op.present[d] && np.present[d] && !SameDisk(op.disks[d], np.disks[d])) {
                    diskOut(op.disks[d]);
                    diskIn(np.disks[d]);
                } else if (op.present[d] && !np.present[d]) {
                    diskOut(op.disks[d]);
                } else if (!op.present[d] && np.present[d]) {
                    diskIn(np.disks[d]);
                }
            }
        }
    }
    if (changes.empty())
        return;
    // Clients only learn that something changed: the hot-plug worker does not read the data. The
    // names go to the log alone.
    NelPostSignal(Nel_Signal_Hotplug, "\0\0\0\0", 4);
    // Every "plugged out" before the "plugged in" ones.
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
        // Equal keys keep their order because the sort is stable: in A, out B, in C, out D becomes
        // out B, out D, in A, in C.
        auto key = [](uint32_t kind) { return kind == kDiskOut || kind == kHubOut ? 100 : 101; };
        return key(a.kind) < key(b.kind);
    });
    if (m_pLog) {
        for (const Change& change : changes) {
            const bool in = change.kind == kDiskIn || change.kind == kHubIn;
            m_pLog->Add(NEL_LOG_WARNING, change.name + ": " + (in ? "plugged in" : "plugged out"));
        }
    }
    // The result can be ignored, since a request made during a scan is counted and runs after it.
    if (m_pSMRTimerCb)
        m_pSMRTimerCb->RequestScan();
}

void NelHotPlugTimerCb::OnTimer()
{
    auto oldTree = std::make_unique<NelDeviceSnapshot>();
    auto newTree = std::make_unique<NelDeviceSnapshot>();
    bool done = false;
    for (int attempt = 0; attempt < 2 && !done; ++attempt) {
        done = Attempt(oldTree.get(), newTree.get());
        if (!done && !m_bLastFailed) {
            // The clients are told once that the tree could not be read,
            // not at every retry while nothing changes.
            NelPostSignal(Nel_Signal_Hotplug, "\0\0\0\0", 4);
            m_bLastFailed = true;
        }
        // Gives the library another chance to read the hardware before the next attempt.
        if (!done)
            RefreshModel();
    }
    m_mutex.lock();
    if (!done) {
        // Tried again later: not at once, so that a missing controller
        // costs no more than one check every few seconds.
        m_bRunning = 0;
        // Keeps the check due without a new driver event; the watch started below makes IsReady
        // hold it back for the retry time.
        m_bDue = 1;
        m_retryWatch.Reset();
        m_mutex.unlock();
        return;
    }
    m_retryWatch.Stop();
    m_mutex.unlock();
    m_bLastFailed = false;
    // Runs without the mutex, so MarkDue is not blocked by posting and logging. m_bRunning is
    // still 1 here, so events that arrive meanwhile are counted and cause another check.
    Report(*oldTree, *newTree);
    m_mutex.lock();
    m_bRunning = 0;
    m_mutex.unlock();
}

// ---- disk-status check ----

NelDiskStatusTimerCb::NelDiskStatusTimerCb(NelLog* log)
    : m_pLog(log), m_nInterval(NEL_CFG_CHECKDISK_INTERVAL.load()), m_nNextInterval(m_nInterval)
{
    // Starts the first interval now, so the first check comes one full interval after
    // construction. m_nNextInterval is initialised from m_nInterval and therefore has to stay
    // declared after it.
    m_sinceLastRun.Reset();
}

bool NelDiskStatusTimerCb::IsReady()
{
    const uint32_t elapsed = m_sinceLastRun.GetElapsed();
    return elapsed != NelStopWatch::kStopped && elapsed >= m_nInterval;
}

void NelDiskStatusTimerCb::OnTimer()
{
    // Reset before the work, so the interval runs from start to start and the time spent reading
    // disks is not added to it.
    m_sinceLastRun.Reset();
    // A new setting is picked up only here: if 5000 ms is changed to 1000 ms halfway through, the
    // current wait still lasts 5000 ms and the next one 1000 ms.
    m_nInterval = m_nNextInterval.load();
    m_abnormal.clear();
    NelPresenceMask mask{};
    if (qx_get_device_num_MIRELII(&mask) != 0)
        return;
    for (int slot = 0; slot < 32; ++slot) {
        if (!(mask.dw64Mask & (uint64_t(1) << slot)))
            continue;
        NelDeviceInfo info{};
        unsigned char status = 0;
        // The status call needs wMagic from the device info, so the info is read first. A disk
        // that fails either call is skipped, not reported as abnormal.
        if (qx_get_device_info(slot, &info) == 0 && qx_get_PD_SMART_status_MIRELII(slot, info.wMagic, &status) == 0 &&
            status != 0)
            m_abnormal.push_back(uint32_t(slot) | uint32_t(status) << 8);
    }
    // Nothing is remembered between runs: a disk that stays abnormal is posted and logged again at
    // every interval, and a recovery sends nothing.
    if (m_abnormal.empty())
        return;
    std::memset(m_signalData, 0, sizeof m_signalData);
    const uint32_t n = uint32_t(m_abnormal.size());
    // The length covers the count byte and two bytes per disk. Two disks give 5: byte 4 holds 2,
    // and bytes 5 to 8 hold two pairs of slot and status. With 32 slots at most, the last byte
    // used is 68, well within the buffer.
    const uint32_t length = 2 * n + 1;
    std::memcpy(m_signalData, &length, 4);
    m_signalData[4] = uint8_t(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Undoes the packing above: slot 3 with status 2 was stored as 0x0203 and becomes the
        // bytes 3 and 2.
        m_signalData[5 + 2 * i] = uint8_t(m_abnormal[i]);
        m_signalData[6 + 2 * i] = uint8_t(m_abnormal[i] >> 8);
        NelDeviceInfo info{};
        if (m_pLog && qx_get_device_info(int(m_abnormal[i] & 0xFF), &info) == 0)
            m_pLog->Add(NEL_LOG_WARNING, "Disk " + NelDiskName(info) + " abnormal!!");
    }
    // The whole buffer is posted; the disk-status worker reads the length at its start and
    // forwards only that many bytes.
    NelPostSignal(Nel_Signal_DiskStatus, m_signalData, sizeof m_signalData);
}

// ---- the watchdog ----

NelWatchDog::NelWatchDog(NelClientHash* hash, NelLog* log) : m_pClientHash(hash), m_pLog(log)
{
    m_pCliAckTimerCb = new (std::nothrow) NelCliAckTimerCb(hash);
    m_pDsTimerCb = new (std::nothrow) NelDiskStatusTimerCb(log);
    m_pSMRTimerCb = new (std::nothrow) NelSMRTimerCb(hash, log);
    // Takes the background-task callback as an argument, so that one must be created first.
    m_pHpTimerCb = new (std::nothrow) NelHotPlugTimerCb(log, m_pSMRTimerCb);
    NEL_ASSERT(m_pCliAckTimerCb != NULL);
    NEL_ASSERT(m_pDsTimerCb != NULL);
    NEL_ASSERT(m_pSMRTimerCb != NULL);
    NEL_ASSERT(m_pHpTimerCb != NULL);
    m_pCliAckTimer = new (std::nothrow) NelTimer(NelTimer::kForever, kCliAckPeriodMs, m_pCliAckTimerCb, "CliAckTimer");
    m_pHpTimer = new (std::nothrow)
        NelTimer(NelTimer::kForever, NEL_CFG_HOTPLUG_INTERVAL.load(), m_pHpTimerCb, "HotPlugTimer");
    m_pDsTimer = new (std::nothrow) NelTimer(NelTimer::kForever, kDiskStatusPollMs, m_pDsTimerCb, "CheckDiskStatusTimer");
    m_pSMRTimer = new (std::nothrow) NelTimer(NelTimer::kForever, kSmrPeriodMs, m_pSMRTimerCb, "SMRTimer");
    NEL_ASSERT(m_pCliAckTimer != NULL);
    NEL_ASSERT(m_pHpTimer != NULL);
    NEL_ASSERT(m_pDsTimer != NULL);
}

NelWatchDog::~NelWatchDog() { Stop(); }

void NelWatchDog::Start()
{
    for (NelTimer* timer : {m_pCliAckTimer, m_pHpTimer, m_pDsTimer, m_pSMRTimer}) {
        if (!timer)
            continue;
        NelTimerManager::Register(timer);
        NEL_ASSERT(timer->Start());
    }
}

void NelWatchDog::Stop()
{
    // Unregistering waits for a callback under way; the lock is not held
    // meanwhile, since a callback may itself ask for a scan.
    for (NelTimer* timer : {m_pCliAckTimer, m_pHpTimer, m_pDsTimer, m_pSMRTimer})
        if (timer)
            NelTimerManager::Unregister(timer);
    m_lock.lock();
    // Timers go before the callbacks they were given. Setting the pointers to null makes later
    // outside calls do nothing and lets the destructor call Stop again after an explicit Stop.
    for (NelTimer** timer : {&m_pCliAckTimer, &m_pHpTimer, &m_pDsTimer, &m_pSMRTimer}) {
        delete *timer;
        *timer = nullptr;
    }
    delete m_pCliAckTimerCb;
    delete m_pHpTimerCb;
    delete m_pDsTimerCb;
    delete m_pSMRTimerCb;
    m_pCliAckTimerCb = nullptr;
    m_pHpTimerCb = nullptr;
    m_pDsTimerCb = nullptr;
    m_pSMRTimerCb = nullptr;
    m_lock.unlock();
}

void NelWatchDog::OnDriverEvent()
{
    // Called from the driver callback, so it only marks the check as due; the slow reading of the
    // hardware is left to the timer thread.
    m_lock.lock();
    if (m_pHpTimerCb)
        m_pHpTimerCb->MarkDue();
    m_lock.unlock();
}

void NelWatchDog::RequestSmrScan()
{
    m_lock.lock();
    if (m_pSMRTimerCb)
        m_pSMRTimerCb->RequestScan();
    m_lock.unlock();
}

void NelWatchDog::SetCheckInterval(uint32_t ms)
{
    m_lock.lock();
    if (m_pDsTimerCb)
        m_pDsTimerCb->SetInterval(ms);
    m_lock.unlock();
}
