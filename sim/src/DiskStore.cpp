/*
 * Moves sectors between the callers and the image files, keeps the undo journal and packs the
 * driver records into their sector. A write is range-checked, has its old bytes journalled while a
 * transaction is open, and only then changes the file. Undoing has one path: rollback() closes the
 * journal and calls recover(), which replays it and deletes it. Reads and writes share one small
 * cache of open descriptors, kept in order of use. An image write and the clearing of the record
 * beside it both go through write(), so a transaction undoes them together.
 */
#include "DiskStore.h"

#include "NelMetaImage.h"
#include "ZemDriverProto.h"

#include <algorithm>
#include <array>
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
    // The start is tested first so that the subtraction cannot wrap, and first + count is never
    // formed because it could overflow. On a disk of 1000 sectors, first 998 with count 3 is
    // refused, since only 2 are left.
    if (first >= d.sectors || count > d.sectors - first) throw SimError("sectors beyond the end of the disk");
}

// One undo entry: the bytes a write replaced.
struct UndoEntry {
    // The bare file name; recover() puts the state folder in front of it.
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
    // An entry has 18 fixed bytes: magic 4, name length 2, offset 8 and data length 4. The name
    // stands between the name length and the offset, so a name of 5 bytes makes a head of 23.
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
        // The head is known to fit here, so the subtraction cannot wrap. Too few bytes left means
        // the entry was cut short, and parsing ends with the entries before it kept.
        if (data.size() - at - head < len) break;
        e.bytes.assign(p + head, p + head + len);
        at += head + len;
        // The name becomes part of a path that is written to, so one that is empty, holds a slash
        // or starts with a dot ends the parse.
        if (e.image.empty() || e.image.find('/') != std::string::npos || e.image[0] == '.') break;
        out.push_back(std::move(e));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Driver records

constexpr uint32_t kRecordMagic = 0x5652445Au;  // "ZDRV"
constexpr uint16_t kRecordVersion = 1;
// Slot 0 takes bytes 16 to 79, slot 1 bytes 80 to 143, and the sum bytes 508 to 511.
constexpr size_t kSlotAt = 16, kSlotSize = 64, kSumAt = 508;

// These bits are stored on the disks, so renumbering them needs a new record version or records
// already written would be misread.
constexpr uint32_t kHasSync = 1u << 0, kHasMigration = 1u << 1, kHasFrontier = 1u << 2, kFinalMoved = 1u << 3,
                   kHasReplacement = 1u << 4;

// Covers every byte before the sum itself, in 32-bit arithmetic that wraps. Multiplying at each
// step makes the order count: bytes 1, 2 add 33 where 2, 1 add 63.
uint32_t recordSum(const uint8_t* p)
{
    uint32_t sum = 0x1234u;
    for (size_t i = 0; i < kSumAt; ++i) sum = sum * 31u + p[i];
    return sum;
}

// What names an entry: when any of it changes, the slot holds another entry.
bool sameEntry(NelMetaConstImage a, NelMetaConstImage b, unsigned slot)
{
    // An image without a signature counts as having no entries, so going from a blank image to an
    // unused slot is no change.
    const bool ua = a.hasSignature() && a.slotInUse(slot) && a.entry(slot).inUse();
    const bool ub = b.hasSignature() && b.slotInUse(slot) && b.entry(slot).inUse();
    if (ua != ub) return false;
    if (!ua) return true;
    NelMetaConstEntry x = a.entry(slot), y = b.entry(slot);
    if (x.vdId() != y.vdId() || x.firstSector() != y.firstSector() || x.size() != y.size() ||
        x.raidType() != y.raidType() || x.memberCount() != y.memberCount() || x.memberSize() != y.memberSize())
        return false;
    // All id places are compared, also those past the member count. A change in a field that is
    // not compared here leaves the slot's record in place.
    for (unsigned i = 0; i < kNelMetaMaxMembers; ++i)
        if (x.memberId(i) != y.memberId(i)) return false;
    return true;
}

}  // namespace

// A sector never written reads as zeros, fails the magic test and gives the default record, so new
// disks need no preparation.
DriverRecord decodeDriverRecord(const uint8_t* b)
{
    DriverRecord r;
    if (proto::getU32(b) != kRecordMagic || proto::getU16(b + 4) != kRecordVersion ||
        proto::getU32(b + kSumAt) != recordSum(b))
        return r;
    for (int s = 0; s < 2; ++s) {
        const uint8_t* p = b + kSlotAt + kSlotSize * size_t(s);
        SlotRecord& x = r.slots[s];
        const uint32_t f = proto::getU32(p);
        x.hasSync = f & kHasSync;
        x.hasMigration = f & kHasMigration;
        x.hasFrontier = f & kHasFrontier;
        x.finalMoved = f & kFinalMoved;
        x.hasReplacement = f & kHasReplacement;
        x.sync = proto::getU64(p + 4);
        x.migration = proto::getU64(p + 12);
        x.frontier = proto::getU64(p + 20);
        x.frontierArray = proto::getU32(p + 28);
        x.replacement = proto::getU64(p + 32);
        x.replacementTarget = proto::getU16(p + 40);
        x.replacementTargetSlot = p[42];
    }
    return r;
}

void encodeDriverRecord(const DriverRecord& r, uint8_t* b)
{
    // Clearing first gives the unused bytes a fixed value; the sum covers them too.
    std::memset(b, 0, proto::kSectorSize);
    proto::putU32(b, kRecordMagic);
    proto::putU16(b + 4, kRecordVersion);
    for (int s = 0; s < 2; ++s) {
        uint8_t* p = b + kSlotAt + kSlotSize * size_t(s);
        const SlotRecord& x = r.slots[s];
        proto::putU32(p, (x.hasSync ? kHasSync : 0u) | (x.hasMigration ? kHasMigration : 0u) |
                             (x.hasFrontier ? kHasFrontier : 0u) | (x.finalMoved ? kFinalMoved : 0u) |
                             (x.hasReplacement ? kHasReplacement : 0u));
        proto::putU64(p + 4, x.sync);
        proto::putU64(p + 12, x.migration);
        proto::putU64(p + 20, x.frontier);
        proto::putU32(p + 28, x.frontierArray);
        proto::putU64(p + 32, x.replacement);
        proto::putU16(p + 40, x.replacementTarget);
        p[42] = x.replacementTargetSlot;
    }
    // Must come last, as the sum covers everything written above.
    proto::putU32(b + kSumAt, recordSum(b));
}

DiskStore::~DiskStore()
{
    // Closing neither undoes nor deletes: the journal of a transaction still open stays in the
    // folder for the next recover().
    if (journalFd_ >= 0) ::close(journalFd_);
    closeFiles();
}

void DiskStore::read(const Disk& d, uint64_t first, uint32_t count, uint8_t* out) const
{
    checkRange(d, first, count);
    readAt(pathOf(d), first * proto::kSectorSize, out, size_t(count) * proto::kSectorSize);
}

// Finds the file's descriptor or opens it, moving it to the back of the list: with a, b, c open,
// asking for a leaves b, c, a. A missing file is an error, as nothing is created here. The result
// holds only until a later call evicts it or closeFiles() runs, so callers fetch it anew for each
// transfer.
int DiskStore::fileOf(const std::string& path) const
{
    for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].first != path) continue;
        if (i + 1 != fds_.size()) std::rotate(fds_.begin() + std::ptrdiff_t(i), fds_.begin() + std::ptrdiff_t(i) + 1, fds_.end());
        return fds_.back().second;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail(path);
    // The front is the file unused for longest; it makes room for the new one.
    if (fds_.size() >= kMaxOpenFiles) {
        ::close(fds_.front().second);
        fds_.erase(fds_.begin());
    }
    fds_.emplace_back(path, fd);
    return fd;
}

void DiskStore::closeFiles() const
{
    for (auto& [path, fd] : fds_) ::close(fd);
    fds_.clear();
}

void DiskStore::readAt(const std::string& path, uint64_t offset, uint8_t* out, size_t len) const
{
    const int fd = fileOf(path);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, out + done, len - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path);
        if (n == 0) {
            std::memset(out + done, 0, len - done);  // beyond the file's end: zeros
            break;
        }
        done += size_t(n);
    }
}

// Writes without journalling, which is why recover() can use it to put bytes back.
void DiskStore::rawWrite(const std::string& path, uint64_t offset, const uint8_t* data, size_t len) const
{
    const int fd = fileOf(path);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd, data + done, len - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(path);
        done += size_t(n);
    }
}

// Must run before the disk changes, since it reads the bytes about to be replaced. Where the file
// ends earlier, zeros are recorded and an undo writes them back.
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
    // Counts only writes inside a transaction. With 1 the process dies right after the next write,
    // its bytes on the disk and the journal still there.
    if (inTransaction() && crashAfter_ > 0 && --crashAfter_ == 0) ::kill(::getpid(), SIGKILL);
}

void DiskStore::copy(const Disk& from, uint64_t fromFirst, const Disk& to, uint64_t toFirst, uint64_t count,
                     uint32_t piece)
{
    if (piece == 0) throw SimError("copy in pieces of 0 sectors");
    std::vector<uint8_t> buf(size_t(piece) * proto::kSectorSize);
    // 300 sectors in pieces of 128 go as 128, 128 and 44.
    for (uint64_t done = 0; done < count;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(piece, count - done));
        read(from, fromFirst + done, n, buf.data());
        write(to, toFirst + done, n, buf.data());
        done += n;
    }
}

void DiskStore::readImage(const Disk& d, std::span<uint8_t, kImageBytes> out) const
{
    read(d, imageSector(d), kImageSectors, out.data());
}

unsigned DiskStore::writeImage(const Disk& d, std::span<const uint8_t, kImageBytes> image)
{
    // Both copies are prepared for the comparison only; the disk gets the caller's bytes
    // unchanged.
    std::array<uint8_t, kImageBytes> before{}, after{};
    readImage(d, before);
    std::copy(image.begin(), image.end(), after.begin());
    NelMetaPrepare(before);
    NelMetaPrepare(after);
    write(d, imageSector(d), kImageSectors, image.data());
    // On a disk of 1000 sectors the record is sector 993 and the image sectors 994 to 999.
    const uint64_t at = d.sectors - kDriverRecordFromEnd;
    uint8_t sector[proto::kSectorSize];
    read(d, at, 1, sector);
    DriverRecord rec = decodeDriverRecord(sector);
    bool changed = false;
    unsigned replaced = 0;
    for (unsigned slot = 0; slot < 2; ++slot) {
        if (sameEntry(NelMetaConstImage(before), NelMetaConstImage(after), slot)) continue;
        replaced |= 1u << slot;
        SlotRecord& s = rec.slots[slot];
        // A slot that held nothing needs no rewrite, so the record sector is written only when
        // something in it is lost. The returned mask names the slot either way.
        if (s.hasSync || s.hasMigration || s.hasFrontier || s.finalMoved || s.hasReplacement) changed = true;
        s = SlotRecord{};
    }
    if (!changed) return replaced;
    encodeDriverRecord(rec, sector);
    write(d, at, 1, sector);
    return replaced;
}

void DiskStore::begin()
{
    if (inTransaction()) throw SimError("a transaction is already open");
    std::string path = journalPath();
    // Truncating discards whatever journal was there, so recover() has to run before the first
    // transaction.
    journalFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (journalFd_ < 0) fail(path);
}

void DiskStore::commit()
{
    // Deleting the journal is what makes the writes final: as long as it exists, recover() would
    // undo them.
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
    // A crash counter not used up must not reach into the next transaction.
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
        // A file that cannot be written is skipped so that the other disks still get their bytes
        // back; it counts in the result all the same.
        try {
            rawWrite(dir_ + "/" + it->image, it->offset, it->bytes.data(), it->bytes.size());
        } catch (const SimError&) {
        }
    }
    ::unlink(path.c_str());
    return entries.size();
}

}  // namespace zem::sim
