// The disks' contents: one sparse image file per disk in the state folder.
//
// A disk's metadata image (3072 bytes, six sectors) is kept on the disk
// itself, in its last six sectors: inside the 32 sectors at the end of every
// disk that no region may use, so it travels with the disk when it is pulled
// and plugged elsewhere, and a sector read of those sectors shows it.
//
// Writes made between begin() and commit() form one transaction: before a
// write changes a disk, the bytes it replaces go to an undo journal in the
// state folder. rollback() puts them back at once; after a crash recover()
// does it at the next start. So a metadata write of several disks, or a
// batch, is carried out whole or not at all, even when the daemon dies
// between two of its writes.
#pragma once

#include "State.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zem::sim {

// The driver's record of one entry slot, kept on the disk itself (one
// sector just below its metadata image, inside the 32 sectors at the end of
// the disk that no region uses), so that it survives a crash of the daemon
// and travels with the disk.
struct SlotRecord {
    bool hasSync = false;
    uint64_t sync = 0;              // last synchronisation checkpoint (0x28)
    bool hasMigration = false;
    uint64_t migration = 0;         // last migration checkpoint (0x16)
    bool hasFrontier = false;
    uint64_t frontier = 0;          // member sectors below it are moved (0x15)
    uint32_t frontierArray = 0;     // the array the frontier belongs to
    bool finalMoved = false;        // 0x52 has moved the last sectors
    bool hasReplacement = false;
    uint64_t replacement = 0;       // copied up to here at the last 0x17 checkpoint
    uint16_t replacementTarget = 0; // the target disk's driver id
    uint8_t replacementTargetSlot = 0;
};
struct DriverRecord {
    SlotRecord slots[2];
};
inline constexpr uint64_t kDriverRecordFromEnd = 7;  // sectors - 7
// The record's sector; an unknown or damaged sector decodes as empty.
DriverRecord decodeDriverRecord(const uint8_t* sector);
void encodeDriverRecord(const DriverRecord& r, uint8_t* sector);

inline constexpr size_t kImageBytes = 3072;
inline constexpr uint32_t kImageSectors = 6;

class DiskStore {
public:
    explicit DiskStore(std::string stateDir) : dir_(std::move(stateDir)) {}
    ~DiskStore();
    DiskStore(const DiskStore&) = delete;
    DiskStore& operator=(const DiskStore&) = delete;

    // First sector of the disk's metadata image.
    static uint64_t imageSector(const Disk& d) { return d.sectors - kImageSectors; }

    // Sector transfers; throw SimError for a range outside the disk or a
    // failed file operation. Sectors never written read as zeros.
    void read(const Disk& d, uint64_t first, uint32_t count, uint8_t* out) const;
    void write(const Disk& d, uint64_t first, uint32_t count, const uint8_t* data);

    // Copies sectors from one disk to another in pieces of `piece` sectors,
    // as the driver's copy steps move them, without any packet around them
    // (what a benchmark compares the steps with).
    void copy(const Disk& from, uint64_t fromFirst, const Disk& to, uint64_t toFirst, uint64_t count,
              uint32_t piece = 128);

    void readImage(const Disk& d, std::span<uint8_t, kImageBytes> out) const;
    // An entry slot that changes to another entry (or to none) loses its
    // driver record: a new array starts with no checkpoints. Returns the
    // mask of those slots (bit i for slot i).
    unsigned writeImage(const Disk& d, std::span<const uint8_t, kImageBytes> image);

    // Transactions (not nested: begin() inside one is an error).
    void begin();
    void commit();
    void rollback();
    bool inTransaction() const { return journalFd_ >= 0; }

    // Undoes what an interrupted transaction left; returns the number of
    // writes undone. Called once at start, before anything is served.
    size_t recover();

    // Fault: the process dies (as by SIGKILL) once this many more writes of
    // a transaction have reached the disks; -1 never.
    void crashAfterWrites(int n) { crashAfter_ = n; }

    std::string journalPath() const { return dir_ + "/undo.journal"; }

    // Disk files stay open between transfers. Call this whenever a disk's
    // file is removed or replaced, so that no stale descriptor is used.
    void closeFiles() const;
    size_t openFiles() const { return fds_.size(); }

private:
    std::string pathOf(const Disk& d) const { return dir_ + "/" + d.image; }
    // A descriptor of the file, opened once and kept (a few at a time).
    int fileOf(const std::string& path) const;
    void readAt(const std::string& path, uint64_t offset, uint8_t* out, size_t len) const;
    void rawWrite(const std::string& path, uint64_t offset, const uint8_t* data, size_t len) const;
    void journal(const std::string& image, uint64_t offset, size_t len);

    static constexpr size_t kMaxOpenFiles = 32;
    std::string dir_;
    int journalFd_ = -1;
    int crashAfter_ = -1;
    mutable std::vector<std::pair<std::string, int>> fds_;  // most recently used last
};

}  // namespace zem::sim
