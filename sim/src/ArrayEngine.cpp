/*
 * Finds the arrays described by the disks' metadata images, maps array sectors to member sectors,
 * and reads, writes and checks data through that map. findArrays builds each Array from the
 * entries that agree on one member list and marks out-of-date members. ArrayIo then serves
 * transfers by turning the pieces from mapRange into member accesses, choosing a mirror copy or
 * rebuilding from parity where needed. A member names its disk by index into the vector given to
 * findArrays, so the same vector, in the same order, has to go with the array afterwards. Refused
 * operations throw ArrayError, while findArrays only leaves notes.
 */
#include "ArrayEngine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

namespace zem::sim {

namespace {

// This size is part of the result of hashSpace: changing it changes the hash of any range longer
// than the smaller of the two sizes.
constexpr uint64_t kChunkSectors = 2048;  // 1 MiB: reads, writes, hash pieces

std::string num(uint64_t v) { return std::to_string(v); }

bool mirrored(uint8_t type) { return type == NEL_RAID_MIRROR || type == NEL_RAID_RAID01; }

void xorInto(uint8_t* acc, const uint8_t* src, size_t len)
{
    for (size_t i = 0; i < len; ++i) acc[i] ^= src[i];
}

// Compares blocks of up to 4096 bytes with a static zero block. The length need not be a multiple
// of that, and length 0 counts as all zero.
bool allZero(const uint8_t* p, size_t len)
{
    static const uint8_t zeros[4096] = {};
    while (len > 0) {
        size_t n = std::min(len, sizeof zeros);
        if (std::memcmp(p, zeros, n) != 0) return false;
        p += n;
        len -= n;
    }
    return true;
}

// One entry that builds a virtual device, as found on a disk.
struct Found {
    // Index into the vector of disks, not the driver id.
    int disk = 0;
    unsigned slot = 0;
    // Index into the member list, worked out from the stored position below by NelMetaMemberPlace.
    unsigned place = 0;
    uint8_t type = 0;
    uint8_t position = 0;
    uint32_t vdId = 0;
    uint64_t first = 0, size = 0, memberSize = 0;
    unsigned blockSectors = 0;
    uint8_t layoutOption = 0;
    uint16_t arrayState = 0;
    // The entry's source mark and second mark. markStale only asks whether they are zero.
    uint32_t word44 = 0, word48 = 0;
    std::string name;
    std::vector<uint32_t> ids;  // the member list
};

using GroupKey = std::tuple<int, uint8_t, unsigned, std::vector<uint32_t>>;

// Out-of-date members and the parity's trust, by the rules the library
// applies to the same entries.
void markStale(Array& a, const std::vector<Found*>& entries)
{
    // Decides between two copies: if both are present and exactly one carries the source mark, the
    // other is out of date. With equal marks, or with one copy missing, nothing is decided.
    auto mirrorRule = [&](unsigned x, unsigned y) {
        ArrayMember& mx = a.members[x];
        ArrayMember& my = a.members[y];
        if (!mx.present() || !my.present() || mx.sourceMark == my.sourceMark) return;
        (mx.sourceMark ? my : mx).stale = true;
    };
    switch (a.type) {
    case NEL_RAID_MIRROR:
        if (a.memberCount >= 2) mirrorRule(0, 1);
        break;
    case NEL_RAID_RAID01:
        // Copies lie half the member count apart: with 4 members the pairs are 0 and 2, 1 and 3.
        for (unsigned k = 0; k < a.memberCount / 2; ++k) mirrorRule(k, k + a.memberCount / 2);
        break;
    case NEL_RAID_RAID5: {
        // Marks and sync state are gathered over all present entries first, because one marked
        // entry changes what unmarked ones mean.
        bool anyMark = false, running = false;
        for (const Found* f : entries) {
            if (!f) continue;
            anyMark = anyMark || f->word44 != 0;
            running = running || (f->arrayState & NelMetaBits::ArraySyncRunning) != 0;
        }
        // As soon as one entry is marked, a present member with both words zero is out of date. A
        // member with only the second mark set is not.
        if (anyMark) {
            for (unsigned p = 0; p < a.memberCount; ++p)
                if (entries[p] && entries[p]->word44 == 0 && entries[p]->word48 == 0) a.members[p].stale = true;
        } else {
            // Without marks no member is blamed. A running sync then makes the parity unfit for
            // rebuilding, which readProblem tests when a member is missing.
            a.parityTrusted = !running;
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace

const char* raidTypeText(uint8_t type)
{
    switch (type) {
    case NEL_RAID_STRIPE: return "stripe";
    case NEL_RAID_MIRROR: return "mirror";
    case NEL_RAID_RAID5: return "RAID 5";
    case NEL_RAID_SPAN: return "span";
    case NEL_RAID_RAID01: return "RAID 0+1";
    default: return "unknown";
    }
}

// The order has to agree with the parity functions below: 0 and 2 place parity as "left", 2 and 3
// place data as "symmetric".
const char* layoutOptionText(uint8_t option)
{
    switch (option) {
    case 0: return "left asymmetric";
    case 1: return "right asymmetric";
    case 2: return "left symmetric";
    case 3: return "right symmetric";
    default: return "unknown";
    }
}

// How many members' worth of data the array holds: a RAID 5 of 4 gives 3, a RAID 0+1 of 4 gives 2.
// The test for zero members keeps the unsigned subtraction from wrapping.
unsigned Array::dataMembers() const
{
    switch (type) {
    case NEL_RAID_RAID5: return memberCount > 0 ? memberCount - 1 : 0;
    case NEL_RAID_RAID01: return memberCount / 2;
    case NEL_RAID_MIRROR: return 1;
    default: return memberCount;
    }
}

// In a mirror only the first two members hold data. Further ones are neither read nor written, and
// missing() does not count them.
unsigned Array::dataPlaces() const
{
    return type == NEL_RAID_MIRROR ? std::min(memberCount, 2u) : memberCount;
}

unsigned Array::missing() const
{
    unsigned n = 0;
    for (unsigned p = 0; p < dataPlaces(); ++p)
        if (!members[p].present()) ++n;
    return n;
}

// Works in three passes: collect the usable entries of each disk, group those that describe the
// same array, then build an Array from each group. A disk or entry that does not fit is skipped,
// mostly with a note, and never stops the search. Disks without an image, signature or entries are
// passed over silently.
std::vector<Array> findArrays(const std::vector<DiskView>& disks, std::vector<std::string>* notes)
{
    auto note = [&](std::string s) {
        if (notes) notes->push_back(std::move(s));
    };
    std::vector<Found> found;
    for (size_t i = 0; i < disks.size(); ++i) {
        const DiskView& d = disks[i];
        std::string who = "disk " + d.serial + " (driver id " + num(d.driverId) + ")";
        if (!d.usable || !d.hasImage) {
            if (!d.usable) note(who + ": not usable");
            continue;
        }
        // The views are const, so the image is prepared and checked on a copy.
        std::array<uint8_t, kNelMetaImageSize> copy = d.image;
        NelMetaPrepare(copy);
        NelMetaFinding finding;
        // The check runs before any entry is looked at, and one finding drops the whole disk, not
        // just the slot it names. A negative slot means that the finding belongs to no slot.
        if (NelMetaCheck(copy, d.sectors, &finding) != NelMetaError::Ok) {
            note(who + ": " + NelMetaErrorText(finding.error) +
                 (finding.slot >= 0 ? " (slot " + num(unsigned(finding.slot)) + ")" : std::string()));
            continue;
        }
        NelMetaConstImage img(copy);
        if (!img.hasSignature() || img.entryCount() == 0) continue;
        if (img.buildsNothing()) {
            note(who + ": builds no array (flags or replacement target)");
            continue;
        }
        for (unsigned slot = 0; slot < kNelMetaEntrySlots; ++slot) {
            if (!img.slotInUse(slot)) continue;
            NelMetaConstEntry e = img.entry(slot);
            if (!e.buildsVd()) continue;
            if (!NelMetaIsArrayType(e.raidType())) {
                note(who + " slot " + num(slot) + ": RAID type " + num(e.raidType()) + " builds no array");
                continue;
            }
            Found f;
            f.disk = int(i);
            f.slot = slot;
            f.type = e.raidType();
            f.position = e.position();
            f.place = unsigned(NelMetaMemberPlace(e.raidType(), e.memberCount(), e.position()));
            f.vdId = e.vdId();
            f.first = e.firstSector();
            f.size = e.size();
            f.memberSize = e.memberSize();
            // Types that are not striped get 0, whatever the entry holds.
            f.blockSectors = NelMetaIsStriped(e.raidType()) ? e.blockSectors() : 0;
            f.layoutOption = e.layoutOption();
            f.arrayState = e.arrayState();
            f.word44 = e.sourceMark();
            f.word48 = e.secondMark();
            f.name = e.arrayName();
            for (unsigned k = 0; k < e.memberCount(); ++k) f.ids.push_back(e.memberId(k));
            // The entry must find itself in its own member list. With the list {11, 12, 13} and
            // place 2 its id has to be 13; with any other id the entry is dropped.
            if (e.memberId(f.place) != f.vdId) {
                note(who + " slot " + num(slot) + ": its id is not in its member list at its place");
                continue;
            }
            found.push_back(std::move(f));
        }
    }

    // Group by controller, type, member count and member list; keep the
    // order in which the groups were first met.
    std::map<GroupKey, size_t> index;
    // The map finds a group by its key, but the vector fixes the order. The map alone would sort
    // the arrays by key.
    std::vector<std::pair<GroupKey, std::vector<Found*>>> groups;
    // From here on the groups hold pointers into found, so nothing may be added to it any more:
    // growing would move the entries.
    for (Found& f : found) {
        // The controller belongs to the key, so equal member lists behind two controllers make two
        // arrays.
        GroupKey key{disks[size_t(f.disk)].controller, f.type, unsigned(f.ids.size()), f.ids};
        auto [it, fresh] = index.emplace(key, groups.size());
        // A new group starts with one null for each listed member. Those still null at the end are
        // the missing members.
        if (fresh) groups.emplace_back(key, std::vector<Found*>(f.ids.size(), nullptr));
        std::vector<Found*>& places = groups[it->second].second;
        // Two disks may claim the same place. The one that comes first in disks keeps it, and the
        // later one is only noted.
        if (places[f.place]) {
            note("disk " + disks[size_t(f.disk)].serial + " slot " + num(f.slot) + ": member " + num(f.place) +
                 " of array " + num(f.ids.front()) + " is already on disk " + disks[size_t(places[f.place]->disk)].serial);
            continue;
        }
        places[f.place] = &f;
    }

    std::vector<Array> arrays;
    for (auto& [key, places] : groups) {
        Array a;
        a.controller = std::get<0>(key);
        a.type = std::get<1>(key);
        a.memberCount = std::get<2>(key);
        a.memberIds = std::get<3>(key);
        // The first member present supplies the values that are not in the key, such as block size
        // and name. They are not compared with those of the other members.
        const Found* head = nullptr;
        for (unsigned p = 0; p < a.memberCount; ++p) {
            ArrayMember m;
            m.place = p;
            m.position = NelMetaPositionOfPlace(a.type, uint8_t(a.memberCount), p);
            m.vdId = a.memberIds[p];
            if (const Found* f = places[p]) {
                m.disk = f->disk;
                m.slot = f->slot;
                m.first = f->first;
                m.size = f->size;
                m.sourceMark = f->word44 != 0;
                if (!head) head = f;
            }
            a.members.push_back(m);
        }
        if (head) {
            a.blockSectors = head->blockSectors;
            a.layoutOption = head->layoutOption;
            a.memberSize = head->memberSize;
            a.arrayState = head->arrayState;
            a.name = head->name;
        }
        // Needs the finished member list, since it compares members with one another.
        markStale(a, places);
        // With a member size of 1000, a RAID 5 of 4 holds 3000 sectors, a RAID 0+1 of 4 holds 2000
        // and a mirror 1000. A span adds up its members' own sizes, as they may differ.
        switch (a.type) {
        case NEL_RAID_SPAN:
            for (const ArrayMember& m : a.members) a.capacity += m.size;
            break;
        case NEL_RAID_MIRROR: a.capacity = a.memberSize; break;
        default: a.capacity = uint64_t(a.dataMembers()) * a.memberSize; break;
        }
        arrays.push_back(std::move(a));
    }
    return arrays;
}

// ---------------------------------------------------------------------------
// Mapping

namespace {

// Why the layout cannot place data; empty when it can.
std::string layoutProblem(const Array& a)
{
    if (a.type == NEL_RAID_SPAN) {
        // Each span member starts where the one before it ends, so one unknown size leaves the
        // later starts unknown.
        for (const ArrayMember& m : a.members)
            if (!m.present()) return "span member " + num(m.place) + " is missing: its size is not known";
        return {};
    }
    if (a.memberSize == 0) return "no member is present";
    // A region larger than the member size is accepted, and the sectors beyond that size stay
    // unused.
    for (const ArrayMember& m : a.members)
        if (m.present() && m.size < a.memberSize)
            return "member " + num(m.place) + "'s region is smaller than the member size";
    // mapRange divides by the block size, so this has to be refused before any mapping.
    if (NelMetaIsStriped(a.type) && a.blockSectors == 0) return "no block size";
    if (a.type == NEL_RAID_RAID5 && a.memberCount < 2) return "a RAID 5 needs at least two members";
    if (a.type == NEL_RAID_RAID5 && a.layoutOption > 3)
        return "unknown RAID 5 layout option " + num(a.layoutOption);
    return {};
}

}  // namespace

// With 4 members, "left" puts the parity of rows 0 to 3 on members 3, 2, 1, 0 and "right" on 0, 1,
// 2, 3; row 4 starts again like row 0.
unsigned raid5ParityPlace(unsigned members, uint8_t option, uint64_t row)
{
    const unsigned r = unsigned(row % members);
    const bool left = option == 0 || option == 2;
    return left ? members - 1 - r : r;
}

// For 4 members and row 1 with "left" parity, the parity is on member 2. Symmetric layouts start
// behind it and wrap round, giving data blocks 0, 1, 2 the members 3, 0, 1. Asymmetric ones count
// from member 0 and step over the parity, giving 0, 1, 3.
unsigned raid5DataPlace(unsigned members, uint8_t option, uint64_t row, unsigned index)
{
    const unsigned parity = raid5ParityPlace(members, option, row);
    const bool symmetric = option >= 2;
    if (symmetric) return (parity + 1 + index) % members;
    return index < parity ? index : index + 1;
}

// The last row is short when the member size is no multiple of the block size. With 1000 sectors
// and blocks of 128, rows 0 to 6 are 128 high and row 7 has the remaining 104.
uint64_t rowHeight(const Array& a, uint64_t row)
{
    const uint64_t b = a.blockSectors;
    if (b == 0) return 0;
    return row < a.memberSize / b ? b : a.memberSize % b;
}

uint64_t rowCount(const Array& a)
{
    const uint64_t b = a.blockSectors;
    // Rounds up so that a short last row counts: (1000 + 127) / 128 is 8.
    return b == 0 ? 0 : (a.memberSize + b - 1) / b;
}

// Cuts a range into pieces that each lie on one member, in ascending logical order and without
// gaps. ArrayIo::write relies on that order to find the pieces of one row side by side. An empty
// range gives no pieces.
std::vector<Piece> mapRange(const Array& a, uint64_t first, uint64_t count)
{
    if (std::string why = layoutProblem(a); !why.empty()) throw ArrayError(why);
    // Compares by subtraction, because first + count could overflow and pass a plain test.
    if (first > a.capacity || count > a.capacity - first)
        throw ArrayError("sectors " + num(first) + " to " + num(first + count) + " leave the array of " +
                         num(a.capacity) + " sectors");
    std::vector<Piece> out;
    uint64_t at = first, rest = count;
    switch (a.type) {
    case NEL_RAID_MIRROR:
        // Names place 0 for both copies. ArrayIo picks the copy to read and writes to each one
        // present.
        if (count > 0) out.push_back({first, 0, first, count, 0});
        return out;
    // For members of 100 and 50 sectors, the 20 sectors from 90 on become 10 at offset 90 of
    // member 0 and 10 at offset 0 of member 1.
    case NEL_RAID_SPAN: {
        uint64_t start = 0;
        for (const ArrayMember& m : a.members) {
            if (rest == 0) break;
            if (at < start + m.size) {
                const uint64_t n = std::min(rest, start + m.size - at);
                out.push_back({at, m.place, at - start, n, 0});
                at += n;
                rest -= n;
            }
            start += m.size;
        }
        return out;
    }
    default:
        break;
    }
    const uint64_t b = a.blockSectors;
    const uint64_t du = a.dataMembers();
    const uint64_t fullRows = a.memberSize / b;
    const uint64_t rowData = du * b;
    while (rest > 0) {
        // Full rows and the short last row are worked out apart, since blocks in the last row are
        // only h sectors high. For a stripe of 2 with member size 1000 and blocks of 128, the full
        // rows end at 1792. Sector 1902 is 110 into the last row, so it is block 1, sector 6, at
        // member offset 7 * 128 + 6 = 902.
        uint64_t row, index, off, h;
        if (at < fullRows * rowData) {
            row = at / rowData;
            index = (at % rowData) / b;
            off = at % b;
            h = b;
        } else {
            // Cannot be zero here: if the member size were a multiple of b, the full rows would
            // reach the capacity, and the range test has already kept at below that.
            h = a.memberSize % b;
            row = fullRows;
            const uint64_t within = at - fullRows * rowData;
            index = within / h;
            off = within % h;
        }
        // A piece ends at the block boundary at the latest, because the next block lies on another
        // member.
        const uint64_t n = std::min(rest, h - off);
        unsigned place = unsigned(index);
        // For a stripe the block index is the member. For RAID 0+1 it names the member in the
        // first half, and ArrayIo adds the second copy.
        if (a.type == NEL_RAID_RAID5) place = raid5DataPlace(a.memberCount, a.layoutOption, row, unsigned(index));
        out.push_back({at, place, row * b + off, n, row});
        at += n;
        rest -= n;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Sector spaces

DiskSpace::DiskSpace(const DiskView& d, uint64_t first, uint64_t count) : d_(d), first_(first), count_(count)
{
    // Checked once here, so that read and write need only compare with the length of the space.
    if (first > d.sectors || count > d.sectors - first)
        throw ArrayError("sectors " + num(first) + " to " + num(first + count) + " leave disk " + d.serial + " of " +
                         num(d.sectors) + " sectors");
}

// The sector is relative to the space: sector 5 of a space that starts at 100 is disk sector 105.
// An empty read still needs a usable disk but does not reach it.
void DiskSpace::read(uint64_t first, uint64_t count, uint8_t* out) const
{
    if (first > count_ || count > count_ - first) throw ArrayError("read beyond the range of disk " + d_.serial);
    if (!d_.usable || !d_.io) throw ArrayError("disk " + d_.serial + " is not usable");
    if (count) d_.io->read(first_ + first, count, out);
}

void DiskSpace::write(uint64_t first, uint64_t count, const uint8_t* in) const
{
    if (first > count_ || count > count_ - first) throw ArrayError("write beyond the range of disk " + d_.serial);
    if (!d_.usable || !d_.io) throw ArrayError("disk " + d_.serial + " is not usable");
    if (count) d_.io->write(first_ + first, count, in);
}

// An out-of-date member still receives writes but is not a source for reads while another way
// exists.
bool ArrayIo::readable(unsigned place) const
{
    const ArrayMember& m = a_.members[place];
    return m.present() && !m.stale;
}

// Looks for a copy that is in date first and takes an out-of-date one only when there is none; -1
// means that no copy is present. In a RAID 0+1 of 4, place 1 has the candidates 1 and 3. A mirror
// ignores the place.
int ArrayIo::mirrorSource(unsigned place) const
{
    std::vector<unsigned> cand;
    if (a_.type == NEL_RAID_MIRROR) {
        for (unsigned p = 0; p < a_.dataPlaces(); ++p) cand.push_back(p);
    } else {
        cand = {place, place + a_.memberCount / 2};
    }
    for (unsigned p : cand)
        if (readable(p)) return int(p);
    for (unsigned p : cand)
        if (a_.members[p].present()) return int(p);
    return -1;
}

// Judges the array as a whole, not the range asked for: a stripe with one missing member refuses
// even sectors that lie on the others. An empty text means that reading can go ahead.
std::string ArrayIo::readProblem() const
{
    if (std::string why = layoutProblem(a_); !why.empty()) return why;
    switch (a_.type) {
    case NEL_RAID_SPAN:
    case NEL_RAID_STRIPE:
        for (const ArrayMember& m : a_.members)
            if (!m.present()) return "member " + num(m.place) + " is missing";
        return {};
    case NEL_RAID_MIRROR:
        if (mirrorSource(0) < 0) return "every member is missing";
        return {};
    case NEL_RAID_RAID01:
        for (unsigned k = 0; k < a_.memberCount / 2; ++k)
            if (mirrorSource(k) < 0)
                return "members " + num(k) + " and " + num(k + a_.memberCount / 2) + " are both missing";
        return {};
    case NEL_RAID_RAID5: {
        // One unavailable member can be rebuilt, but only from a trusted parity; two cannot. With
        // every member readable, an untrusted parity does not matter for reading.
        unsigned unavailable = 0;
        for (unsigned p = 0; p < a_.memberCount; ++p)
            if (!readable(p)) ++unavailable;
        if (unavailable > 1) return num(unavailable) + " members are missing or out of date";
        if (unavailable == 1 && !a_.parityTrusted)
            return "a member is missing while the parity is being recomputed";
        return {};
    }
    default:
        return "RAID type " + num(a_.type) + " holds no data";
    }
}

// Writing has the same conditions, as raid5WriteRow reads the old row before it changes it.
std::string ArrayIo::writeProblem() const { return readProblem(); }

// The single gate to a member's disk: the offset counts from the start of the member's region, and
// a transfer that would run into whatever lies behind the region is refused.
const DiskView& ArrayIo::memberDisk(unsigned place, uint64_t offset, uint64_t count) const
{
    const ArrayMember& m = a_.members[place];
    if (!m.present()) throw ArrayError("member " + num(place) + " is missing");
    if (offset > m.size || count > m.size - offset) throw ArrayError("member " + num(place) + ": beyond its region");
    const DiskView& d = disks_[size_t(m.disk)];
    if (!d.io) throw ArrayError("disk " + d.serial + " cannot be reached");
    return d;
}

void ArrayIo::memberRead(unsigned place, uint64_t offset, uint64_t count, uint8_t* out) const
{
    memberDisk(place, offset, count).io->read(a_.members[place].first + offset, count, out);
}

void ArrayIo::memberWrite(unsigned place, uint64_t offset, uint64_t count, const uint8_t* in) const
{
    memberDisk(place, offset, count).io->write(a_.members[place].first + offset, count, in);
}

// XORs the same sectors of all other members, parity included. With data bytes 5 and 3 the parity
// is 6, and 5 ^ 6 gives back 3. Where the parity lies makes no difference, so the row number is
// not needed.
void ArrayIo::raid5Rebuild(unsigned place, uint64_t, uint64_t offset, uint64_t count, uint8_t* out) const
{
    const size_t len = size_t(count) * kSectorBytes;
    std::memset(out, 0, len);
    std::vector<uint8_t> tmp(len);
    for (unsigned q = 0; q < a_.memberCount; ++q) {
        if (q == place) continue;
        // readProblem has already ruled this out for callers that go through read; the test keeps
        // a second gap from giving wrong data.
        if (!readable(q)) throw ArrayError("members " + num(place) + " and " + num(q) + " are both unavailable");
        memberRead(q, offset, count, tmp.data());
        xorInto(out, tmp.data(), len);
    }
}

void ArrayIo::read(uint64_t first, uint64_t count, uint8_t* out) const
{
    if (std::string why = readProblem(); !why.empty()) throw ArrayError(why);
    for (const Piece& p : mapRange(a_, first, count)) {
        // Each piece goes to its logical distance from the start of the request, whatever member
        // it comes from.
        uint8_t* dst = out + (p.logical - first) * kSectorBytes;
        switch (a_.type) {
        case NEL_RAID_MIRROR:
        case NEL_RAID_RAID01:
            // Cannot be -1 here, because readProblem found at least one copy present for each
            // place.
            memberRead(unsigned(mirrorSource(p.place)), p.offset, p.count, dst);
            break;
        case NEL_RAID_RAID5:
            if (readable(p.place))
                memberRead(p.place, p.offset, p.count, dst);
            else
                raid5Rebuild(p.place, p.row, p.offset, p.count, dst);
            break;
        default:
            memberRead(p.place, p.offset, p.count, dst);
            break;
        }
    }
}

// Rewrites the member sectors [lo, hi) of a RAID 5 row: the old data of
// the row (a missing or out-of-date data member rebuilt from the others),
// the new data over it, the parity from the result; every present member
// gets its part.
void ArrayIo::raid5WriteRow(uint64_t row, uint64_t lo, uint64_t hi, const std::vector<Piece>& pieces, uint64_t first,
                            const uint8_t* in) const
{
    const unsigned n = a_.memberCount;
    const uint64_t rowStart = row * a_.blockSectors;
    const size_t len = size_t(hi - lo) * kSectorBytes;
    const unsigned parity = raid5ParityPlace(n, a_.layoutOption, row);
    // One buffer per member, all covering the same sectors [lo, hi) of the row. The parity has to
    // be computed over the old data of untouched members too.
    std::vector<std::vector<uint8_t>> buf(n, std::vector<uint8_t>(len));
    // One number is enough, as writeProblem refuses a RAID 5 with more than one unavailable
    // member.
    int unavailable = -1;
    for (unsigned q = 0; q < n; ++q) {
        if (readable(q))
            memberRead(q, rowStart + lo, hi - lo, buf[q].data());
        else
            unavailable = int(q);
    }
    // The lost data has to be rebuilt before the new data is laid over the buffers, since the old
    // parity only matches the old data. An unavailable parity needs no rebuilding: it is computed
    // afresh below.
    if (unavailable >= 0 && unsigned(unavailable) != parity) {
        for (unsigned q = 0; q < n; ++q)
            if (int(q) != unavailable) xorInto(buf[size_t(unavailable)].data(), buf[q].data(), len);
    }
    // The piece's offset counts from the start of the member, the buffer from rowStart + lo. With
    // rowStart 256 and lo 10, offset 270 lands at sector 4 of the buffer.
    for (const Piece& p : pieces)
        std::memcpy(buf[p.place].data() + (p.offset - rowStart - lo) * kSectorBytes,
                    in + (p.logical - first) * kSectorBytes, size_t(p.count) * kSectorBytes);
    // Still holds the old parity, or zeros, and must be cleared before the new sum is formed.
    std::fill(buf[parity].begin(), buf[parity].end(), uint8_t{0});
    for (unsigned q = 0; q < n; ++q)
        if (q != parity) xorInto(buf[parity].data(), buf[q].data(), len);
    // Out-of-date members are written too, unlike in reading, so these sectors are right on them
    // as well. A missing member's data survives only in the parity.
    for (unsigned q = 0; q < n; ++q)
        if (a_.members[q].present()) memberWrite(q, rowStart + lo, hi - lo, buf[q].data());
}

void ArrayIo::write(uint64_t first, uint64_t count, const uint8_t* in) const
{
    if (std::string why = writeProblem(); !why.empty()) throw ArrayError(why);
    const std::vector<Piece> pieces = mapRange(a_, first, count);
    if (a_.type == NEL_RAID_RAID5) {
        // One step per row, so that a row's parity is computed once over all its new data.
        for (size_t i = 0; i < pieces.size();) {
            size_t j = i;
            const uint64_t row = pieces[i].row, rowStart = row * a_.blockSectors;
            // The span covering all pieces of the row. With blocks of 128, a write from sector 100
            // of one block to sector 20 of the next gives 100 to 128 and 0 to 20, so lo is 0 and
            // hi is 128. The gap between is filled with old data.
            uint64_t lo = UINT64_MAX, hi = 0;
            std::vector<Piece> inRow;
            for (; j < pieces.size() && pieces[j].row == row; ++j) {
                lo = std::min(lo, pieces[j].offset - rowStart);
                hi = std::max(hi, pieces[j].offset - rowStart + pieces[j].count);
                inRow.push_back(pieces[j]);
            }
            raid5WriteRow(row, lo, hi, inRow, first, in);
            i = j;
        }
        return;
    }
    for (const Piece& p : pieces) {
        const uint8_t* src = in + (p.logical - first) * kSectorBytes;
        if (a_.type == NEL_RAID_MIRROR) {
            // Each copy present gets the data, the out-of-date one included, and a missing one is
            // passed over.
            for (unsigned q = 0; q < a_.dataPlaces(); ++q)
                if (a_.members[q].present()) memberWrite(q, p.offset, p.count, src);
        } else if (a_.type == NEL_RAID_RAID01) {
            for (unsigned q : {p.place, p.place + a_.memberCount / 2})
                if (a_.members[q].present()) memberWrite(q, p.offset, p.count, src);
        } else {
            // Stripe and span members are all present here, because writeProblem has refused the
            // array otherwise.
            memberWrite(p.place, p.offset, p.count, src);
        }
    }
}

// ---------------------------------------------------------------------------
// Patterns, hashes and checks

void fillPattern(uint64_t seed, uint64_t firstSector, uint64_t count, uint8_t* out)
{
    // A sector's content depends only on the seed and its own number, not on how a range is cut
    // up. checkPattern can therefore build the expected data anew, and the number at the start
    // shows where a misplaced sector belongs.
    for (uint64_t s = 0; s < count; ++s) {
        uint8_t* p = out + s * kSectorBytes;
        const uint64_t sector = firstSector + s;
        zem::proto::putU64(p, sector);
        zem::proto::putU64(p + 8, seed);
        uint64_t x = seed * 0xD1B54A32D192ED03ull ^ sector * 0x9E3779B97F4A7C15ull;
        // Starts behind the two words written above, which would otherwise be lost.
        for (size_t w = 16; w < kSectorBytes; w += 8) {
            x += 0x9E3779B97F4A7C15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            zem::proto::putU64(p + w, z ^ (z >> 31));
        }
    }
}

namespace {

void checkRange(const SectorSpace& s, uint64_t first, uint64_t count)
{
    if (first > s.sectors() || count > s.sectors() - first)
        throw ArrayError("sectors " + num(first) + " to " + num(first + count) + " leave the " + num(s.sectors()) +
                         " sectors");
}

}  // namespace

void writePattern(const SectorSpace& s, uint64_t seed, uint64_t first, uint64_t count)
{
    // Comes before the first write, so a range that does not fit leaves the space unchanged.
    checkRange(s, first, count);
    std::vector<uint8_t> buf(size_t(std::min(count, kChunkSectors)) * kSectorBytes);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(kChunkSectors, count - done);
        fillPattern(seed, first + done, n, buf.data());
        s.write(first + done, n, buf.data());
        done += n;
    }
}

// Goes through the whole range instead of stopping at the first difference, so the count is
// complete. A sector with one wrong byte counts like one that is all wrong.
PatternCheck checkPattern(const SectorSpace& s, uint64_t seed, uint64_t first, uint64_t count)
{
    checkRange(s, first, count);
    PatternCheck r;
    r.sectors = count;
    const size_t chunk = size_t(std::min(count, kChunkSectors)) * kSectorBytes;
    std::vector<uint8_t> got(chunk), want(chunk);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(kChunkSectors, count - done);
        s.read(first + done, n, got.data());
        fillPattern(seed, first + done, n, want.data());
        for (uint64_t i = 0; i < n; ++i) {
            if (std::memcmp(got.data() + i * kSectorBytes, want.data() + i * kSectorBytes, kSectorBytes) == 0) continue;
            ++r.mismatches;
            // A negative value means none found yet. The number counts from the start of the
            // space, not of the range.
            if (r.firstMismatch < 0) r.firstMismatch = int64_t(first + done + i);
        }
        done += n;
    }
    return r;
}

// Hashes the digests of the pieces, not the data itself, so the text differs from a plain SHA-256
// of the same sectors. 5000 sectors make pieces of 2048, 2048 and 904, and the result is the hash
// of their three 32-byte digests. Pieces are counted from first.
std::string hashSpace(const SectorSpace& s, uint64_t first, uint64_t count)
{
    checkRange(s, first, count);
    const EVP_MD* md = EVP_sha256();
    auto digest = [md](const uint8_t* p, size_t len, uint8_t* out) {
        unsigned int outLen = 0;
        if (EVP_Digest(p, len, out, &outLen, md, nullptr) != 1) throw ArrayError("SHA-256 failed");
    };
    // Owned by a smart pointer because a read or a failed digest below may throw.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw ArrayError("SHA-256 failed");
    std::vector<uint8_t> buf(size_t(kChunkSectors) * kSectorBytes);
    uint8_t zeroDigest[32], piece[32];
    bool haveZero = false;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(kChunkSectors, count - done);
        const size_t len = size_t(n) * kSectorBytes;
        s.read(first + done, n, buf.data());
        // The digest of a full zero piece is computed once and used again, which saves time on
        // empty stretches without changing the result. A shorter last piece has another digest and
        // must not use it.
        if (n == kChunkSectors && allZero(buf.data(), len)) {
            if (!haveZero) {
                digest(buf.data(), len, zeroDigest);
                haveZero = true;
            }
            std::memcpy(piece, zeroDigest, sizeof piece);
        } else {
            digest(buf.data(), len, piece);
        }
        if (EVP_DigestUpdate(ctx.get(), piece, sizeof piece) != 1) throw ArrayError("SHA-256 failed");
        done += n;
    }
    uint8_t out[32];
    unsigned int outLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &outLen) != 1) throw ArrayError("SHA-256 failed");
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < outLen; ++i) {
        text.push_back(hex[out[i] >> 4]);
        text.push_back(hex[out[i] & 15]);
    }
    return text;
}

bool MirrorCheck::equal() const
{
    // all_of is true for an empty list, so a check without pairs has to be turned down explicitly.
    // A pair that could not be compared also makes the answer false.
    return !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.compared && p.equal; });
}

// Reads the members directly instead of through ArrayIo, which would show only one copy. Stale
// marks play no part, so an out-of-date copy is compared like any other.
MirrorCheck checkMirror(const Array& a, const std::vector<DiskView>& disks)
{
    if (!mirrored(a.type)) throw ArrayError(std::string("a ") + raidTypeText(a.type) + " has no mirror");
    if (std::string why = layoutProblem(a); !why.empty()) throw ArrayError(why);
    MirrorCheck r;
    r.sectors = a.memberSize;
    if (a.type == NEL_RAID_MIRROR) {
        // A mirror with a single member gets no pair, and equal() is then false.
        if (a.memberCount >= 2) r.pairs.push_back({0, 1});
    } else {
        for (unsigned k = 0; k < a.memberCount / 2; ++k) r.pairs.push_back({k, k + a.memberCount / 2});
    }
    const size_t chunk = size_t(kChunkSectors) * kSectorBytes;
    std::vector<uint8_t> x(chunk), y(chunk);
    for (MirrorCheck::Pair& p : r.pairs) {
        const ArrayMember& ma = a.members[p.a];
        const ArrayMember& mb = a.members[p.b];
        // The pair stays in the result as not compared, and the others are still checked.
        if (!ma.present() || !mb.present()) continue;
        const DiskView& da = disks[size_t(ma.disk)];
        const DiskView& db = disks[size_t(mb.disk)];
        if (!da.io || !db.io) continue;
        p.compared = true;
        p.equal = true;
        // Each pair stops at its first difference. The sector reported counts from the start of
        // the members' regions, not from the start of the disks.
        for (uint64_t done = 0; done < a.memberSize && p.equal;) {
            const uint64_t n = std::min(kChunkSectors, a.memberSize - done);
            da.io->read(ma.first + done, n, x.data());
            db.io->read(mb.first + done, n, y.data());
            for (uint64_t i = 0; i < n; ++i) {
                if (std::memcmp(x.data() + i * kSectorBytes, y.data() + i * kSectorBytes, kSectorBytes) != 0) {
                    p.equal = false;
                    p.firstDifference = int64_t(done + i);
                    break;
                }
            }
            done += n;
        }
    }
    return r;
}

// In a sound row the XOR of all members, parity included, is zero. The check therefore needs
// neither the parity's place nor the layout option, but it does need every member.
ParityCheck checkParity(const Array& a, const std::vector<DiskView>& disks)
{
    if (a.type != NEL_RAID_RAID5) throw ArrayError(std::string("a ") + raidTypeText(a.type) + " has no parity");
    if (std::string why = layoutProblem(a); !why.empty()) throw ArrayError(why);
    for (const ArrayMember& m : a.members)
        if (!m.present() || !disks[size_t(m.disk)].io)
            throw ArrayError("member " + num(m.place) + " is missing: the parity cannot be checked");
    ParityCheck r;
    r.rows = rowCount(a);
    const uint64_t b = a.blockSectors;
    // Blocks of 128 sectors are read 16 rows at a time. Blocks larger than the chunk give 0 in the
    // division and are read one row at a time.
    const uint64_t rowsPerRead = std::max<uint64_t>(1, kChunkSectors / b);
    std::vector<uint8_t> acc, tmp;
    for (uint64_t row = 0; row < r.rows; row += rowsPerRead) {
        const uint64_t start = row * b;
        // Cuts the last read at the member size, where the last row may be short.
        const uint64_t sectors = std::min(a.memberSize, start + rowsPerRead * b) - start;
        const size_t len = size_t(sectors) * kSectorBytes;
        acc.assign(len, 0);
        tmp.resize(len);
        for (const ArrayMember& m : a.members) {
            disks[size_t(m.disk)].io->read(m.first + start, sectors, tmp.data());
            xorInto(acc.data(), tmp.data(), len);
        }
        // The XOR covers several rows at once, so it is looked at row by row, each only for its
        // own height. Otherwise the test of a short last row would run past the buffer.
        for (uint64_t k = row; k < r.rows && k < row + rowsPerRead; ++k) {
            const uint64_t at = (k - row) * b;
            if (allZero(acc.data() + at * kSectorBytes, size_t(rowHeight(a, k)) * kSectorBytes)) continue;
            ++r.badRows;
            if (r.firstBadRow < 0) r.firstBadRow = int64_t(k);
        }
    }
    return r;
}

}  // namespace zem::sim
