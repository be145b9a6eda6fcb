// The played driver's arrays: which arrays the metadata images on the disks
// describe, where every logical sector of an array lies on its members, and
// data moved through an array, degraded reads included.
//
// Layouts (n members, block b sectors, member size m sectors):
// - span: the members' regions one after the other, in member order.
// - stripe: rows of b sectors on every member; logical block k lies on
//   member k mod n, row k div n.
// - mirror: every data member holds the whole array (members 0 and 1; a
//   member at position 2 is the spare and holds nothing).
// - RAID 0+1: a stripe over members 0..n/2-1; member i + n/2 mirrors
//   member i.
// - RAID 5: rows of b sectors, n-1 data blocks and one parity block (the
//   XOR of the row's data) per row; the layout option says where they lie
//   in row r:
//     0 left asymmetric:  parity on member n-1-(r mod n), data 0.. on the
//                         other members in member order
//     1 right asymmetric: parity on member r mod n, data as option 0
//     2 left symmetric:   parity as option 0, data block d on member
//                         (parity + 1 + d) mod n
//     3 right symmetric:  parity as option 1, data as option 2
// When m is not a multiple of b, the last row of a striped array is m mod b
// sectors high, so that the array holds exactly (data members) x m sectors.
//
// An array whose migration is still pending is mapped in this final layout
// too: moving the first disk's data into it is the migration steps' work.
//
// The engine reads everything from the disks it is given; it keeps no state.
#pragma once

#include "NelMetaImage.h"

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zem::sim {

// Data that cannot be moved: the text says why.
struct ArrayError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr size_t kSectorBytes = 512;

// Sector access of one disk; failures throw (ArrayError or another
// std::exception).
class DiskIo {
public:
    virtual ~DiskIo() = default;
    virtual void read(uint64_t first, uint64_t count, uint8_t* out) = 0;
    virtual void write(uint64_t first, uint64_t count, const uint8_t* in) = 0;
};

// A disk as the driver sees it.
struct DiskView {
    int controller = 0;
    uint16_t driverId = 0;
    std::string serial;
    uint64_t sectors = 0;
    bool usable = true;    // plugged and working: its data can move
    bool hasImage = false; // the image below was read from the disk
    std::array<uint8_t, kNelMetaImageSize> image{};
    DiskIo* io = nullptr;
};

struct ArrayMember {
    unsigned place = 0;     // member order
    uint8_t position = 0;   // as the entry stores it
    uint32_t vdId = 0;      // from the member list
    int disk = -1;          // index into the disks; -1: missing
    unsigned slot = 0;      // entry slot on that disk
    uint64_t first = 0;     // region on the disk
    uint64_t size = 0;
    bool sourceMark = false;
    bool stale = false;     // out of date: its data is not read
    bool present() const { return disk >= 0; }
};

struct Array {
    int controller = 0;
    uint8_t type = 0;           // NelRaidType
    unsigned memberCount = 0;   // declared
    std::vector<uint32_t> memberIds;
    std::vector<ArrayMember> members;  // memberCount of them, in member order
    // From the first present member's entry.
    unsigned blockSectors = 0;  // striped types
    uint8_t layoutOption = 0;   // RAID 5
    uint64_t memberSize = 0;
    uint16_t arrayState = 0;
    std::string name;
    // RAID 5: parity can rebuild a missing member (not while a
    // synchronisation recomputes it with no member marked as the source).
    bool parityTrusted = true;
    uint64_t capacity = 0;      // logical sectors

    uint32_t id() const { return memberIds.empty() ? 0 : memberIds.front(); }
    unsigned dataMembers() const;  // members whose blocks hold distinct data
    // Members that hold data (not the mirror's spare).
    unsigned dataPlaces() const;
    unsigned missing() const;      // data places without a present member
};

const char* raidTypeText(uint8_t type);
const char* layoutOptionText(uint8_t option);

// The arrays the disks' images describe, in the order of their first
// member's disk. A disk that is not usable takes no part; neither does an
// image the metadata checks refuse, a disk that builds nothing, nor an
// entry that builds no virtual device. A member whose entry is not found is
// missing. Entries belong to one array when their type, member count and
// member list agree. *notes (when given) receives what was left out.
std::vector<Array> findArrays(const std::vector<DiskView>& disks, std::vector<std::string>* notes = nullptr);

// ---------------------------------------------------------------------------
// Mapping

// A run of logical sectors that lies on one member.
struct Piece {
    uint64_t logical = 0;  // first logical sector of the run
    unsigned place = 0;    // member (mirror: 0; RAID 0+1: the first half's)
    uint64_t offset = 0;   // sector within the member's region
    uint64_t count = 0;
    uint64_t row = 0;      // striped types: the row
};

// Splits [first, first + count) into the runs the layout gives; throws
// ArrayError when the range leaves the array or the layout is unknown.
std::vector<Piece> mapRange(const Array& a, uint64_t first, uint64_t count);

// RAID 5 places of row r.
unsigned raid5ParityPlace(unsigned members, uint8_t option, uint64_t row);
unsigned raid5DataPlace(unsigned members, uint8_t option, uint64_t row, unsigned index);

// Sectors of a row of a striped array.
uint64_t rowHeight(const Array& a, uint64_t row);
uint64_t rowCount(const Array& a);

// ---------------------------------------------------------------------------
// Sector spaces: a disk or an array, as the data commands see them.

class SectorSpace {
public:
    virtual ~SectorSpace() = default;
    virtual uint64_t sectors() const = 0;
    virtual void read(uint64_t first, uint64_t count, uint8_t* out) const = 0;
    virtual void write(uint64_t first, uint64_t count, const uint8_t* in) const = 0;
};

// A range of a disk (a region, or the whole disk).
class DiskSpace : public SectorSpace {
public:
    DiskSpace(const DiskView& d, uint64_t first, uint64_t count);
    explicit DiskSpace(const DiskView& d) : DiskSpace(d, 0, d.sectors) {}
    uint64_t sectors() const override { return count_; }
    void read(uint64_t first, uint64_t count, uint8_t* out) const override;
    void write(uint64_t first, uint64_t count, const uint8_t* in) const override;

private:
    const DiskView& d_;
    uint64_t first_, count_;
};

// The logical content of an array.
class ArrayIo : public SectorSpace {
public:
    ArrayIo(const Array& a, const std::vector<DiskView>& disks) : a_(a), disks_(disks) {}
    uint64_t sectors() const override { return a_.capacity; }
    // Why data cannot be read or written; empty when it can.
    std::string readProblem() const;
    std::string writeProblem() const;
    // Degraded reads rebuild what a missing or out-of-date member holds:
    // from the other mirror member, or from the RAID 5 row's XOR.
    void read(uint64_t first, uint64_t count, uint8_t* out) const override;
    // Reaches every present data member (out-of-date ones included); a
    // RAID 5 row gets its parity recomputed.
    void write(uint64_t first, uint64_t count, const uint8_t* in) const override;

private:
    const DiskView& memberDisk(unsigned place, uint64_t offset, uint64_t count) const;
    void memberRead(unsigned place, uint64_t offset, uint64_t count, uint8_t* out) const;
    void memberWrite(unsigned place, uint64_t offset, uint64_t count, const uint8_t* in) const;
    bool readable(unsigned place) const;  // present and not out of date
    int mirrorSource(unsigned place) const;
    void raid5Rebuild(unsigned place, uint64_t row, uint64_t offset, uint64_t count, uint8_t* out) const;
    void raid5WriteRow(uint64_t row, uint64_t lo, uint64_t hi, const std::vector<Piece>& pieces, uint64_t first,
                       const uint8_t* in) const;

    const Array& a_;
    const std::vector<DiskView>& disks_;
};

// ---------------------------------------------------------------------------
// Patterns, hashes and checks

// The seeded pattern: sector s of a space holds bytes that only (seed, s)
// decide; its first eight bytes are s and the next eight the seed.
void fillPattern(uint64_t seed, uint64_t firstSector, uint64_t count, uint8_t* out);

struct PatternCheck {
    uint64_t sectors = 0;
    uint64_t mismatches = 0;      // sectors that differ
    int64_t firstMismatch = -1;   // -1: none
};
void writePattern(const SectorSpace& s, uint64_t seed, uint64_t first, uint64_t count);
PatternCheck checkPattern(const SectorSpace& s, uint64_t seed, uint64_t first, uint64_t count);

// Hash of content: SHA-256 over the SHA-256 of every 1 MiB piece (the last
// may be shorter), as lower-case hex. Equal content gives equal hashes
// whatever holds it.
std::string hashSpace(const SectorSpace& s, uint64_t first, uint64_t count);

struct MirrorCheck {
    struct Pair {
        unsigned a = 0, b = 0;        // places compared
        bool compared = false;        // false: a member is missing
        bool equal = false;
        int64_t firstDifference = -1; // member sector
    };
    std::vector<Pair> pairs;
    uint64_t sectors = 0;             // per member
    bool equal() const;               // every pair compared and equal
};
// Mirror: members 0 and 1; RAID 0+1: member i with i + n/2. Throws
// ArrayError for other types.
MirrorCheck checkMirror(const Array& a, const std::vector<DiskView>& disks);

struct ParityCheck {
    uint64_t rows = 0;
    uint64_t badRows = 0;
    int64_t firstBadRow = -1;
    bool consistent() const { return badRows == 0; }
};
// RAID 5 with every member present; throws ArrayError otherwise.
ParityCheck checkParity(const Array& a, const std::vector<DiskView>& disks);

}  // namespace zem::sim
