/*
 * Turns the SMART data of a disk into a text record and keeps such records in a log of fixed-size
 * blocks, newest first. WriteSmartLog copies the log to a temporary file, builds the record and
 * has Rewrite put it in block 0 with the old blocks behind it. The copy must exist before the
 * first write, because block 0 is overwritten in place. The steps that return int give 1 for
 * success and 0 after a failure. OpenSmartLogHistory hands the same file to a separate viewer
 * process.
 */
#include "SmartLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Common.h"
#include "DiskText.h"
#include "OwnFile.h"
#include "Trace.h"

namespace zukagui {

namespace {

// A format with a single number ignores b, which C allows for surplus arguments. The result is cut
// at 63 characters.
std::string Printf(const char* format, int a, int b = 0)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

std::string TrimTrailingBlanks(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// One byte cell: a tab and "0x.." for a nonzero byte, a tab and "0" for zero.
std::string Cell(unsigned char byte)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, byte ? "\t0x%.2x" : "\t%x", byte);
    return buf;
}

// The cells of bytes [first, last], the last followed by a line end.
std::string Cells(const unsigned char* data, int first, int last)
{
    std::string out;
    for (int i = first; i <= last; ++i)
        out += Cell(data[i]);
    return out + "\r\n";
}

// Rows of eight cells over [first, last], headed "%.3d ~ %.3d" (zeroPad) or
// "%3d ~ %3d"; the last row takes what is left.
std::string Rows(const unsigned char* data, int first, int last, bool zeroPad)
{
    std::string out;
    // Bytes 2 to 361 give 45 full rows, the first headed "002 ~ 009". Bytes 386 to 510 give 16
    // rows, the last holding the five bytes 506 to 510.
    for (int begin = first; begin <= last; begin += 8) {
        const int end = std::min(begin + 7, last);
        out += Printf(zeroPad ? "%.3d ~ %.3d" : "%3d ~ %3d", begin, end) + Cells(data, begin, end);
    }
    return out;
}

std::string Line(const char* key) { return ReadIniStringKey(key) + "\r\n"; }

struct GeneralField {
    int first, last; // last == first: one byte
    const char* key;
};

// The fields of the data structure that the standard defines, at their offsets.
constexpr GeneralField kGeneralFields[] = {
    {362, 362, "IDS_OFFLINE_DATA_COLLECTION_STATUS"},
    {363, 363, "IDS_SELFTEST_EXE_STATUS_BYTE"},
    {364, 365, "IDS_TOTAL_SECONDS_TO_COLLECT_OFFLINE_DATA"},
    {367, 367, "IDS_OFFLINE_DATA_COLLECTION_CAPABILITY"},
    {368, 369, "IDS_SMART_CAPABILITY"},
    {370, 370, "IDS_ERROR_LOGGING_CAPABILITY"},
    {372, 372, "IDS_SELFTEST_RECOMMENDED_POLLING_TIME_IN_MINUTES"},
    {373, 373, "IDS_EXTENDED_SELFTEST_RECOMMENDED_POLLING_TIME_IN_MINUTES"},
    {511, 511, "IDS_DATA_STRUCTURE_CHECKSUM"},
};

// A two-byte field is joined into one number: with 0x2c in byte 364 and 0x01 in byte 365 the line
// shows 0x012c, which is 300.
std::string GeneralLine(const unsigned char* data, const GeneralField& f)
{
    // Holds only the numbers; the label is appended afterwards because a language text may have
    // any length.
    char buf[48];
    std::string text = ReadIniStringKey(f.key);
    if (f.first == f.last) {
        std::snprintf(buf, sizeof buf, "%3d\t\t0x%.2x\t\t", f.first, data[f.first]);
    } else {
        // A word of the structure is little-endian: its value shows high byte first.
        std::snprintf(buf, sizeof buf, "%3d ~ %3d\t0x%.2x%.2x\t\t", f.first, f.last, data[f.last], data[f.first]);
    }
    return buf + text + "\r\n";
}

// Shows each of the bytes 0 to 511 exactly once, grouped by meaning and not in ascending order, so
// data must hold 512 bytes. A range changed here has to stay in step with kGeneralFields, or bytes
// go missing or appear twice.
std::string DataLines(const unsigned char* data)
{
    std::string out = Line("IDS_VENDOR_SPECIFIC_1_BYTES") + Line("IDS_BYTEINDEX_BYTE");
    // The first two bytes get a row of their own, which lets the rows of eight start at byte 2.
    out += Printf("%.3d ~ %.3d", 0, 1) + Cells(data, 0, 1);
    out += Rows(data, 2, 361, true);
    // The two vendor-specific bytes between the standard fields.
    out += Line("IDS_VENDOR_SPECIFIC_2");
    out += Printf("%3d\t", 366) + Cells(data, 366, 366);
    out += Printf("%3d\t", 371) + Cells(data, 371, 371);
    out += Line("IDS_VENDOR_SPECIFIC_3_BYTES");
    out += Rows(data, 386, 510, false);
    out += Line("IDS_UNIVERSAL");
    for (const GeneralField& f : kGeneralFields)
        out += GeneralLine(data, f);
    out += Line("IDS_RESERVED_BYTES");
    out += Rows(data, 374, 385, false);
    return out;
}

// A failure: the key's text and the suffix, with the system's text of errno.
int Fail(const char* key, const char* suffix)
{
    // The 0 lets a step that returns int report and leave in one statement.
    ShowLastErrorBox(ReadIniStringKey(key) + suffix, "");
    return 0;
}

bool SizeOf(int fd, long long& size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    size = st.st_size;
    // Rewrite addresses the file by block index, so only a whole number of blocks is accepted; an
    // empty log passes with size 0. No system call failed here, so errno is set by hand to give
    // the error box a text.
    if (size % static_cast<long long>(kSmartBlockSize) != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool CopyFileContent(int from, int to)
{
    std::vector<char> buf(kSmartBlockSize * 16);
    for (long long off = 0;; ) {
        // Reads at explicit offsets, so the file position of either descriptor plays no part. A
        // short read is no problem, since off advances by what was really read.
        const ssize_t n = ::pread(from, buf.data(), buf.size(), static_cast<off_t>(off));
        // A signal came before any data was read, so the same offset is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!WriteAllAt(to, buf.data(), static_cast<std::size_t>(n), off))
            return false;
        off += n;
    }
}

// The old blocks of the log, copied to the temporary file (which is then
// opened again for reading); invalid after the box when that fails.
OwnFd CopyLogToTemp(int log, const std::string& tmpPath)
{
    {
        // The inner scope ends the writing descriptor before the file is opened again for reading.
        OwnFd tmp = CreateOwnFile(tmpPath);
        if (!tmp.Valid() || !CopyFileContent(log, tmp.Get())) {
            Fail("IDS_SMART_FAILED_WHEN_COPY_LOG", "\n");
            return OwnFd();
        }
    }
    OwnFd tmp = OpenOwnFileForRead(tmpPath);
    if (!tmp.Valid())
        Fail("IDS_OPEN_TEMP_SMART_LOG_FAILED", "\n");
    return tmp;
}

// Puts the block in front and the old blocks behind it.
int Rewrite(int log, int tmp, const std::string& block)
{
    long long size = 0;
    // Measured before the first write, which would already turn an empty log into one of a single
    // block.
    if (!SizeOf(log, size))
        return Fail("IDS_FAILED_READ_TEMP_LOG_FILESIZE", "");
    const bool dropOldest = size + static_cast<long long>(kSmartBlockSize) > kSmartLogSizeLimit;
    if (!WriteAllAt(log, block.data(), kSmartBlockSize, 0))
        return Fail("IDS_WRITE_EVENT_LOG_FAILED", "\r\n");
    long long tmpSize = 0;
    if (!SizeOf(tmp, tmpSize))
        return Fail("IDS_FAILED_READ_TEMP_LOG_FILESIZE", "\r\n");
    // Below the limit all old blocks are kept: three of them move to indexes 1 to 3 and the log
    // ends at four blocks.
    std::size_t oldBlocks = static_cast<std::size_t>(tmpSize) / kSmartBlockSize;
    // At the limit the last block, the oldest record, is left out. With a maximum of 5, a log of 5
    // blocks keeps 4 old ones and stays at 5; one that had grown to 9 also keeps 4.
    if (dropOldest && oldBlocks > 0)
        oldBlocks = std::min(oldBlocks - 1, kSmartLogMaxBlocks - 1);
    std::vector<char> buf(kSmartBlockSize);
    for (std::size_t i = 0; i < oldBlocks; ++i) {
        const long long at = static_cast<long long>(i * kSmartBlockSize);
        if (!ReadAllAt(tmp, buf.data(), buf.size(), at))
            return Fail("IDS_READ_OLD_LOG_FAILED", "\r\n");
        // Old block i lands at i + 1. Only reading from the copy makes this forward order
        // possible: within the log itself, each write would destroy the block to be read next.
        if (!WriteAllAt(log, buf.data(), buf.size(), at + static_cast<long long>(kSmartBlockSize)))
            return Fail("IDS_WRITE_OLD_LOG_FAILED", "\r\n");
    }
    // A log that grew past the limit elsewhere comes back to it.
    if (ftruncate(log, static_cast<off_t>((oldBlocks + 1) * kSmartBlockSize)) != 0)
        return Fail("IDS_WRITE_OLD_LOG_FAILED", "\r\n");
    return 1;
}

} // namespace

std::string BuildSmartRecord(const PdLayoutInfo& disk, const unsigned char data[kSmartSectorSize], const LocalTime& now)
{
    char time[64];
    std::snprintf(time, sizeof time, "%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    std::string out = "\r\n" + std::string(time) + "\r\n";
    out += ReadIniStringKey("IDS_DISK_NAME") + ": "
           + TrimTrailingBlanks(FieldText(disk.szModel, sizeof disk.szModel)) + "\r\n";
    out += ReadIniStringKey("IDS_SERIAL_NUMBER") + ": "
           + TrimTrailingBlanks(FieldText(disk.szSerial, sizeof disk.szSerial)) + "\r\n";
    std::string text;
    GetDeviceTypeTextByCode(disk.byDevType, text);
    out += text + "\r\n";
    GetLayoutPositionText(&disk, text);
    out += text + "\r\n";
    // The data is not looked at for such a device; a notice takes the place of the byte tables.
    if (disk.byDevType == kDevAtapi)
        return out + "\r\n" + Line("IDS_ATAPI_DEVICE_NOT_SUPPORT_SMART");
    return out + DataLines(data);
}

bool GetSmartLogPath(std::string& out)
{
    return GetDataFilePath(kSmartLogName, out);
}

int WriteSmartLog(std::string& record, const PdLayoutInfo& disk, const unsigned char data[kSmartSectorSize])
{
    // What the caller gets when a step before the building fails. If Rewrite fails, record already
    // holds the full text although the log may not.
    record = "\r\n";
    std::string logPath;
    if (!GetSmartLogPath(logPath))
        return 0;
    const std::string tmpPath = logPath + ".tmp";
    Trace("Smart log file path: \"" + logPath + "\"\n");

    OwnFd log = OpenOwnFileForWrite(logPath);
    if (!log.Valid())
        return Fail("IDS_WRITE_SMART_LOG_FAILED_WHEN_OPEN_LOG", "\n");
    // Declared after log and so destroyed before it, which means the descriptor is still open when
    // MarkReadOnly gets it. It covers each return below.
    struct ReadOnlyAgain {
        int fd;
        ~ReadOnlyAgain() { MarkReadOnly(fd); }
    } readOnly{log.Get()};

    OwnFd tmp = CopyLogToTemp(log.Get(), tmpPath);
    if (!tmp.Valid())
        return 0;
    record = BuildSmartRecord(disk, data, GetClock().Now());
    std::string block(kSmartBlockSize, '\0');
    // At least one zero byte ends the block. A longer record is cut in the log only; the caller's
    // text stays whole.
    std::copy_n(record.begin(), std::min(record.size(), kSmartBlockSize - 1), block.begin());
    if (!Rewrite(log.Get(), tmp.Get(), block))
        return 0;
    // Reached only after a complete rewrite. When Rewrite fails, the temporary file stays behind
    // with the old blocks.
    tmp.Reset();
    ::unlink(tmpPath.c_str());
    return 1;
}

bool OpenSmartLogHistory()
{
    std::string path;
    if (!GetSmartLogPath(path))
        return false;
    Trace("Smart log file path: \"" + path + "\"\n");
    // A log that cannot be opened does not keep the viewer from being started. The descriptor
    // lives only inside this if, so it is gone before the viewer runs.
    if (OwnFd log = OpenOwnFileForRead(path); log.Valid())
        MarkReadOnly(log.Get());
    return GetProcessLauncher().Start(kSmartLogViewer, {path});
}

} // namespace zukagui
