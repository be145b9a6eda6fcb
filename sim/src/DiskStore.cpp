#include "DiskStore.h"

#include "ZemDriverProto.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace zem::sim {
namespace proto = zem::proto;

namespace {

constexpr uint32_t kJournalMagic = 0x444E555Au;  // "ZUND"

[[noreturn]] void fail(const std::string& what) { throw SimError(what + ": " + std::strerror(errno)); }

void checkRange(const Disk& d, uint64_t first, uint32_t count)
{
    if (count == 0) throw SimError("sector count 0");
    if (first >= d.sectors || count > d.sectors - first) throw SimError("sectors beyond the end of the disk");
}

// One undo entry: the bytes a write replaced.
struct UndoEntry {
    std::string image;
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

// The whole entries of a journal; a torn last entry (its write never
// happened) is left out.
std::vector<UndoEntry> parseJournal(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<UndoEntry> out;
    size_t at = 0;
    while (data.size() - at >= 18) {
        const uint8_t* p = data.data() + at;
        if (proto::getU32(p) != kJournalMagic) break;
        size_t nameLen = proto::getU16(p + 4);
        if (data.size() - at < 6 + nameLen + 12) break;
        UndoEntry e;
        e.image.assign(reinterpret_cast<const char*>(p + 6), nameLen);
        e.offset = proto::getU64(p + 6 + nameLen);
        size_t len = proto::getU32(p + 14 + nameLen);
        size_t head = 18 + nameLen;
        if (data.size() - at - head < len) break;
        e.bytes.assign(p + head, p + head + len);
        at += head + len;
        if (e.image.empty() || e.image.find('/') != std::string::npos || e.image[0] == '.') break;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

DiskStore::~DiskStore()
{
    if (journalFd_ >= 0) ::close(journalFd_);
}

void DiskStore::read(const Disk& d, uint64_t first, uint32_t count, uint8_t* out) const
{
    checkRange(d, first, count);
    readAt(pathOf(d), first * proto::kSectorSize, out, size_t(count) * proto::kSectorSize);
}

void DiskStore::readAt(const std::string& path, uint64_t offset, uint8_t* out, size_t len)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail(path);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, out + done, len - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            fail(path);
        }
        if (n == 0) {
            std::memset(out + done, 0, len - done);  // beyond the file's end: zeros
            break;
        }
        done += size_t(n);
    }
    ::close(fd);
}

void DiskStore::rawWrite(const std::string& path, uint64_t offset, const uint8_t* data, size_t len)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail(path);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd, data + done, len - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            fail(path);
        }
        done += size_t(n);
    }
    ::close(fd);
}

void DiskStore::journal(const std::string& image, uint64_t offset, size_t len)
{
    std::vector<uint8_t> old(len);
    readAt(dir_ + "/" + image, offset, old.data(), len);
    std::vector<uint8_t> entry(18 + image.size());
    proto::putU32(entry.data(), kJournalMagic);
    proto::putU16(entry.data() + 4, uint16_t(image.size()));
    std::memcpy(entry.data() + 6, image.data(), image.size());
    proto::putU64(entry.data() + 6 + image.size(), offset);
    proto::putU32(entry.data() + 14 + image.size(), uint32_t(len));
    entry.insert(entry.end(), old.begin(), old.end());
    // Page cache is enough: the journal only has to outlive the process.
    if (::write(journalFd_, entry.data(), entry.size()) != ssize_t(entry.size())) fail(journalPath());
}

void DiskStore::write(const Disk& d, uint64_t first, uint32_t count, const uint8_t* data)
{
    checkRange(d, first, count);
    size_t len = size_t(count) * proto::kSectorSize;
    uint64_t offset = first * proto::kSectorSize;
    if (inTransaction()) journal(d.image, offset, len);
    rawWrite(pathOf(d), offset, data, len);
    if (inTransaction() && crashAfter_ > 0 && --crashAfter_ == 0) ::kill(::getpid(), SIGKILL);
}

void DiskStore::readImage(const Disk& d, std::span<uint8_t, kImageBytes> out) const
{
    read(d, imageSector(d), kImageSectors, out.data());
}

void DiskStore::writeImage(const Disk& d, std::span<const uint8_t, kImageBytes> image)
{
    write(d, imageSector(d), kImageSectors, image.data());
}

void DiskStore::begin()
{
    if (inTransaction()) throw SimError("a transaction is already open");
    std::string path = journalPath();
    journalFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (journalFd_ < 0) fail(path);
}

void DiskStore::commit()
{
    if (!inTransaction()) return;
    ::close(journalFd_);
    journalFd_ = -1;
    crashAfter_ = -1;
    ::unlink(journalPath().c_str());
}

void DiskStore::rollback()
{
    if (!inTransaction()) return;
    ::close(journalFd_);
    journalFd_ = -1;
    crashAfter_ = -1;
    recover();
}

size_t DiskStore::recover()
{
    std::string path = journalPath();
    if (::access(path.c_str(), F_OK) != 0) return 0;
    auto entries = parseJournal(path);
    // Newest first, so that the oldest content of a sector written twice wins.
    // A disk removed since has nothing to put back.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        try {
            rawWrite(dir_ + "/" + it->image, it->offset, it->bytes.data(), it->bytes.size());
        } catch (const SimError&) {
        }
    }
    ::unlink(path.c_str());
    return entries.size();
}

}  // namespace zem::sim
