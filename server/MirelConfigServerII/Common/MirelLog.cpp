/*
 * Keeps an event log in a file used as a ring of equal slots, the first of which holds the ring's
 * indices. Producers format an item and put it into a queue in memory; a timer drains the queue
 * and writes the slots. Separate locks guard the queue, the file and the flush as a whole, so
 * producers do not wait for file work. The indices are read from the file once, at construction,
 * and afterwards the copies in memory lead and are written back.
 */
#include "MirelLog.h"

#include "MirelDebug.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kHeaderIndexBytes = 8;
// Smallest slot: the header's two indices must fit the first one.
constexpr uint32_t kMinBytesPerItem = 16;
// Smallest ring: one free slot and room for one item.
constexpr int32_t kMinCapacity = 2;
constexpr char kTimerName[] = "EventLogFlushTimer";

std::atomic<NelLog*> g_eventLog{nullptr};

void PutLittleEndian32(uint8_t* p, int32_t value)
{
    uint32_t v = uint32_t(value);
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

int32_t GetLittleEndian32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return int32_t(v);
}

bool IsUnsafe(unsigned char c)
{
    return c == '~' || c < 0x20 || c == 0x7F;
}

// Holds the queue mutex for a scope; a failed lock or unlock is reported the
// way the service reports every broken assumption, and work goes on.
class QueueLock {
public:
    explicit QueueLock(NelMutex& mutex) : m_mutex(mutex) { NEL_ASSERT(m_mutex.lock()); }
    ~QueueLock() { NEL_ASSERT(m_mutex.unlock()); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    NelMutex& m_mutex;
};

// Reads exactly `size` bytes at `offset`; false when the file is shorter.
bool ReadAt(std::FILE* file, long offset, void* out, std::size_t size)
{
    return std::fseek(file, offset, SEEK_SET) == 0 && std::fread(out, 1, size, file) == size;
}

}  // namespace

std::string NelLogSafeText(std::string_view text, std::size_t maxBytes)
{
    constexpr std::string_view kEllipsis = "...";
    bool cut = text.size() > maxBytes;
    if (cut) {
        // With 64 bytes allowed, 61 are kept and three dots follow; with 2 allowed, nothing is
        // kept and the result is two dots.
        std::size_t keep = maxBytes > kEllipsis.size() ? maxBytes - kEllipsis.size() : 0;
        // Never end in the middle of a UTF-8 sequence.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;
        text = text.substr(0, keep);
    }
    std::string safe(text);
    for (char& c : safe)
        if (IsUnsafe(static_cast<unsigned char>(c)))
            c = '?';
    if (cut)
        safe.append(kEllipsis.substr(0, std::min(maxBytes, kEllipsis.size())));
    return safe;
}

void NelLogFlushTimerCb::OnTimer()
{
    m_pLog->Flush();
}

bool NelLogFlushTimerCb::IsReady()
{
    return m_pLog->HasQueuedItems();
}

void NelSetEventLog(NelLog* log)
{
    g_eventLog.store(log);
}

NelLog* NelGetEventLog()
{
    return g_eventLog.load();
}

uint64_t NelLog::GetFileSize(const char* fileName)
{
    struct stat status {};
    if (!fileName || ::stat(fileName, &status) != 0)
        return 0;
    return uint64_t(status.st_size);
}

// A maximum of 1048576 bytes with 256 per item gives 4096 slots. The cap at half the int32 range
// lets GetCount add the capacity without overflow. m_nBytesPerItem must stay declared before
// m_nCapacity, because members are initialised in that order and the division uses it.
NelLog::NelLog(const char* fileName, uint64_t maxSize, uint32_t bytesPerItem)
    : m_fileName(fileName ? fileName : ""),
      m_nMaxSize(maxSize),
      m_nBytesPerItem(std::max(bytesPerItem, kMinBytesPerItem)),
      m_nCapacity(int32_t(std::clamp<uint64_t>(maxSize / m_nBytesPerItem, kMinCapacity,
                                               INT32_MAX / 2)))
{
    m_slot.assign(m_nBytesPerItem, '\0');
    // The log is created owner- and group-readable only; an existing file
    // keeps its rights.
    int fd = ::open(m_fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd >= 0)
        ::close(fd);
    m_nSizeAtOpen = GetFileSize(m_fileName.c_str());
    if (m_nSizeAtOpen == 0) {
        Clear();
    } else {
        uint8_t header[kHeaderIndexBytes];
        std::FILE* file = std::fopen(m_fileName.c_str(), "rb");
        bool read = file && ReadAt(file, 0, header, sizeof header);
        if (file)
            std::fclose(file);
        // An unreadable header gives -1, which the range test below turns into an empty log.
        int32_t start = read ? GetLittleEndian32(header) : -1;
        int32_t end = read ? GetLittleEndian32(header + 4) : -1;
        // An index of M or more would point past the ring's last slot.
        if (start < 0 || start >= m_nCapacity || end < 0 || end >= m_nCapacity) {
            Clear();
        } else {
            m_nStart = start;
            m_nEnd = end;
        }
    }
    m_pFlushTimerCallBack = new NelLogFlushTimerCb(this);
    NEL_ASSERT(m_pFlushTimerCallBack != NULL);
    m_pFlushTimer =
        new NelTimer(NelTimer::kForever, NEL_LOG_FLUSH_PERIOD_MS, m_pFlushTimerCallBack, kTimerName);
    NEL_ASSERT(m_pFlushTimer != NULL);
    NelTimerManager::Register(m_pFlushTimer);
    NEL_ASSERT(m_pFlushTimer->Start());
}

// The global pointer is cleared only if it still names this log. The timer goes before the
// callback it calls into, and both are gone before the final flush.
NelLog::~NelLog()
{
    NelLog* self = this;
    g_eventLog.compare_exchange_strong(self, nullptr);
    NelTimerManager::Unregister(m_pFlushTimer);
    delete m_pFlushTimer;
    delete m_pFlushTimerCallBack;
    // What producers queued since the last flush belongs in the file too.
    Flush();
}

bool NelLog::Add(std::string& text)
{
    if (text.empty())
        return true;
    std::string item = NelLocalTimeString();
    while (!item.empty() && (item.back() == '\n' || item.back() == '\r'))
        item.pop_back();
    item += '~';
    item += text;
    item.erase(std::remove_if(item.begin(), item.end(),
                              [](char c) { return c == '\r' || c == '\n'; }),
               item.end());
    item += '\n';
    text = item;
    // Held until the function returns, so items are printed in the order in which they were
    // queued.
    QueueLock hold(m_nelLogQueueMutex);
    m_queue.Insert(item);
    NelDebugPrint(0, "%s", item.c_str());
    return true;
}

// A null level leaves that field empty. The separator alone makes the text non-empty, so an empty
// message is still recorded.
bool NelLog::Add(const char* level, std::string_view message)
{
    std::string text = level ? level : "";
    text += '~';
    text += message;
    return Add(text);
}

bool NelLog::HasQueuedItems()
{
    QueueLock hold(m_nelLogQueueMutex);
    return !m_queue.IsEmpty();
}

// Fills the shared m_slot, as WriteItem does, so the caller must hold the file lock for writing.
void NelLog::WriteHeader(std::FILE* file)
{
    std::fill(m_slot.begin(), m_slot.end(), '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(m_slot.data());
    PutLittleEndian32(bytes, m_nStart);
    PutLittleEndian32(bytes + 4, m_nEnd);
    if (std::fseek(file, 0, SEEK_SET) == 0)
        std::fwrite(m_slot.data(), 1, m_slot.size(), file);
}

void NelLog::WriteItem(std::FILE* file, const std::string& text)
{
    std::fill(m_slot.begin(), m_slot.end(), '\0');
    // A text of 300 bytes in a 256-byte slot keeps its first 255 and ends in a line feed. Such a
    // slot holds no closing zero byte, which is why Read bounds its length search.
    if (text.size() >= m_nBytesPerItem) {
        std::memcpy(m_slot.data(), text.data(), m_nBytesPerItem - 1);
        m_slot.back() = '\n';
    } else {
        std::memcpy(m_slot.data(), text.data(), text.size());
    }
    int32_t end = m_nEnd;
    long offset = long(end + 1) * long(m_nBytesPerItem);
    if (std::fseek(file, offset, SEEK_SET) == 0)
        std::fwrite(m_slot.data(), 1, m_slot.size(), file);
    // With 4 slots, start 0 and end 3, end wraps to 0 and meets start, which moves to 1: three
    // items remain.
    end = (end + 1) % m_nCapacity;
    m_nEnd = end;
    // The ring keeps one slot free: reaching the oldest item drops it.
    if (end == m_nStart)
        m_nStart = (m_nStart + 1) % m_nCapacity;
}

void NelLog::Flush()
{
    // Taken before the queue is drained, so that the batches of two callers are not mixed in the
    // file.
    std::lock_guard<std::mutex> oneAtATime(m_flushMutex);
    std::vector<std::string> items;
    {
        QueueLock hold(m_nelLogQueueMutex);
        std::string item;
        while (m_queue.PopFront(&item))
            items.push_back(std::move(item));
    }
    if (items.empty())
        return;
    std::FILE* file = std::fopen(m_fileName.c_str(), "r+b");
    if (!file)
        return;
    NelWriteGuard write(m_fileLock);
    if (write.held()) {
        // The queue's newest item goes first, as readers of this log expect
        // within one flush period.
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            WriteItem(file, *it);
            WriteHeader(file);
        }
    }
    // Closing writes out the buffered bytes while the write guard is still in scope, so the next
    // reader does not find them missing.
    std::fclose(file);
}

// Leaves a file of one header slot, which grows again as items are written. If the lock cannot be
// had, nothing changes.
void NelLog::Clear()
{
    NelWriteGuard write(m_fileLock);
    if (!write.held())
        return;
    m_nStart = 0;
    m_nEnd = 0;
    std::FILE* file = std::fopen(m_fileName.c_str(), "wb");
    if (!file)
        return;
    WriteHeader(file);
    std::fclose(file);
}

// Adding the capacity keeps a wrapped ring from giving a negative count: start 3 and end 1 of 4
// slots give 2. Equal indices mean empty, which is why one slot must stay free.
int32_t NelLog::GetCount() const
{
    return (m_nEnd - m_nStart + m_nCapacity) % m_nCapacity;
}

bool NelLog::Read(std::istream& stream, NelList<std::string>* out, int32_t position,
                  int32_t* count)
{
    out->Clear();
    if (!count || *count == 0)
        return false;
    NelReadGuard read(m_fileLock);
    if (!read.held())
        return false;
    const int64_t items = GetCount();
    const int64_t wanted = *count;
    // With 10 items, position 8 and count 5 select 8 and 9; position 5 and count -3 select 2 to 4,
    // read as 4, 3, 2. The 64-bit sums keep extreme arguments from overflowing.
    int64_t first;
    int64_t last;  // exclusive
    if (wanted > 0) {
        first = std::max<int64_t>(position, 0);
        last = std::min<int64_t>(int64_t(position) + wanted, items);
    } else {
        first = std::max<int64_t>(int64_t(position) + wanted, 0);
        last = std::min<int64_t>(position, items);
    }
    // Position 12 in a log of 10 items gives an empty window, reported as true with a count of 0.
    if (last < first)
        last = first;
    std::vector<char> slot(m_nBytesPerItem);
    const int64_t start = m_nStart;
    auto readOne = [&](int64_t pos) {
        int64_t ring = (start + pos) % m_nCapacity;
        // A failed state left by an earlier read would make the seek do nothing.
        stream.clear();
        stream.seekg(std::streamoff((ring + 1) * m_nBytesPerItem));
        // An unreadable slot is left out but still counted in *count, so the list can be shorter
        // than that number.
        if (!stream.read(slot.data(), std::streamsize(slot.size()))) {
            stream.clear();
            return;
        }
        out->Insert(std::string(slot.data(), strnlen(slot.data(), slot.size())));
    };
    if (wanted > 0) {
        for (int64_t pos = first; pos < last; ++pos)
            readOne(pos);
    } else {
        for (int64_t pos = last - 1; pos >= first; --pos)
            readOne(pos);
    }
    *count = int32_t(last - first);
    return true;
}
