// The service's event log: what happened to the arrays and disks, kept in a
// file that is a ring of fixed-size slots so it never outgrows its limit.
//
// An item is "local time~LEVEL~message\n" (levels INFO, WARNING, ERROR); a
// reader splits at the first two "~", the message may hold more of them.
// Producers only queue (Add); a flush timer writes the queue every 3000 ms.
//
// File layout (integers little-endian, B = bytes per item, M = capacity =
// maximum size / B):
//   0          4      i32 start: ring index of the oldest item
//   4          4      i32 end: ring index of the next item to write
//   8          B - 8  zero bytes
//   (i + 1)*B  B      slot of ring index i: the item text, zero bytes up to B
// The ring keeps one slot free: it holds at most M - 1 items.
#pragma once

#include "MirelDataStructure.h"
#include "MirelTimer.h"
#include "NelMutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr char NEL_LOG_INFO[] = "INFO";
inline constexpr char NEL_LOG_WARNING[] = "WARNING";
inline constexpr char NEL_LOG_ERROR[] = "ERROR";
inline constexpr uint32_t NEL_LOG_FLUSH_PERIOD_MS = 3000;

// The longest text NelLogSafeText keeps of an outside value.
inline constexpr std::size_t NEL_LOG_SAFE_TEXT_MAX = 64;

// Makes a value that came from outside (a user name from the wire) safe to
// put into an item: at most `maxBytes` bytes (cut ones end in "..."), and
// "~", carriage return, line feed and every other control character replaced
// by "?", so that it can neither add a field nor start a new item.
std::string NelLogSafeText(std::string_view text, std::size_t maxBytes = NEL_LOG_SAFE_TEXT_MAX);

class NelLog;

// The flush timer's work: writes the log's queue; ready when it is not empty.
class NelLogFlushTimerCb : public NelTimerCallBack {
public:
    explicit NelLogFlushTimerCb(NelLog* log) : m_pLog(log) {}
    void OnTimer() override;
    bool IsReady() override;

private:
    NelLog* m_pLog;
};

class NelLog {
public:
    // The server passes NEL_CFG_EVENTLOG_FILE, NEL_CFG_EVENTLOG_MAXSIZE and
    // NEL_CFG_EVENTLOG_BYTES_PER_ITEM. Creates the file when missing, reads
    // its ring indices, and registers and starts the flush timer with the
    // timer manager.
    NelLog(const char* fileName, uint64_t maxSize, uint32_t bytesPerItem);
    // Stops and unregisters the flush timer, then writes what is still
    // queued, so an orderly stop loses no item.
    ~NelLog();
    NelLog(const NelLog&) = delete;
    NelLog& operator=(const NelLog&) = delete;

    // Queues one item. `text` holds "LEVEL~message" and is replaced by the
    // finished item text (time in front, line ends removed, one line feed at
    // the end); the item is also printed to standard output. An empty text
    // adds nothing. Never waits for the disk. True.
    bool Add(std::string& text);
    // The same for a level and a message.
    bool Add(const char* level, std::string_view message);

    // Writes the queued items (the timer thread does it every 3000 ms).
    void Flush();
    // Empties the log; items still queued are written by the next flush.
    void Clear();
    // The number of items in the file.
    int32_t GetCount() const;
    // Reads items of `stream` (the log file opened for reading in binary
    // mode) into `out`, emptied first. Position 0 is the oldest item. With
    // *count > 0 up to *count items from `position` on, oldest first; with
    // *count < 0 the |*count| positions before `position`, cut to the log,
    // newest first. *count becomes the number of positions the window held.
    // False for a count of 0 or when the lock cannot be had.
    bool Read(std::istream& stream, NelList<std::string>* out, int32_t position, int32_t* count);

    const std::string& GetFileName() const { return m_fileName; }
    uint64_t GetMaxSize() const { return m_nMaxSize; }
    uint64_t GetSizeAtOpen() const { return m_nSizeAtOpen; }
    uint32_t GetBytesPerItem() const { return m_nBytesPerItem; }
    int32_t GetCapacity() const { return m_nCapacity; }
    // The size of a file on disk, 0 when it does not exist.
    static uint64_t GetFileSize(const char* fileName);

    bool HasQueuedItems();

private:
    void WriteHeader(std::FILE* file);
    void WriteItem(std::FILE* file, const std::string& text);

    NelRWMutex m_fileLock;  // writers of the file take it for writing, readers for reading
    std::string m_fileName;
    uint64_t m_nMaxSize;
    uint64_t m_nSizeAtOpen = 0;
    std::string m_slot;  // one slot's bytes, reused by every write
    uint32_t m_nBytesPerItem;
    int32_t m_nCapacity;
    std::atomic<int32_t> m_nStart{0};
    std::atomic<int32_t> m_nEnd{0};

    NelList<std::string> m_queue;  // oldest first
    NelMutex m_nelLogQueueMutex;   // guards m_queue
    std::mutex m_flushMutex;       // one flush at a time
    NelLogFlushTimerCb* m_pFlushTimerCallBack = nullptr;
    NelTimer* m_pFlushTimer = nullptr;
};

// The process-wide event log for the background-task threads: the server
// publishes it at start-up and clears it before deleting the log.
void NelSetEventLog(NelLog* log);
NelLog* NelGetEventLog();
