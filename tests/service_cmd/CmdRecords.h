// Request records of the RAID and local commands, built byte by byte at the
// offsets the command set gives (not through the service's own code), and
// readers for the replies. Shared by the handler tests, the tests through a
// running service and the benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace cmdrec {

using Bytes = std::vector<uint8_t>;

// Low byte first: 0x1234 becomes 34 12. As with the other put helpers, the buffer must already be
// large enough, because the index is not checked.
inline void putLe16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void putLe32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
// High byte first, as the numbers in the local commands are sent: with i = 0 the shift is 24, so
// the top byte goes to the lowest offset.
inline void putBe32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}
// The cast is needed for the top byte: uint8_t is promoted to int, and shifting a value of 0x80 or
// more by 24 would not fit there.
inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// Copies the characters without a terminator. A shorter text ends at the zero bytes the record was
// created with; one longer than its field runs into the next.
inline void putText(Bytes& b, size_t at, const std::string& text) { std::memcpy(b.data() + at, text.data(), text.size()); }

// A disk or array named by slot and magic number.
struct Ref {
    uint32_t slot;
    uint32_t magic;
};

// Each entry takes 8 bytes: the slot in 4, the magic number in 2, and 2 left as they were. With at
// = 48, the second entry has its slot at 56 and its magic at 60.
inline void putRefs(Bytes& b, size_t at, const std::vector<Ref>& refs)
{
    for (size_t i = 0; i < refs.size(); ++i) {
        putLe32(b, at + 8 * i, refs[i].slot);
        putLe16(b, at + 8 * i + 4, uint16_t(refs[i].magic));
    }
}

// ---- queries ----------------------------------------------------------------

inline Bytes controllerCount() { Bytes b(92); b[0] = 1; return b; }
// Bytes(n) starts out as all zeros, so a builder sets just the bytes that differ. Byte 0 selects
// the kind of query, and the kinds of one command share a record length, here 92.
inline Bytes controllerInfo(uint8_t controller) { Bytes b(92); b[0] = 2; b[1] = controller; return b; }
inline Bytes channel(uint8_t controller, uint8_t ch)
{
    Bytes b(32);
    b[0] = 1, b[1] = controller, b[2] = ch;
    return b;
}
inline Bytes deviceHub(uint8_t controller, uint8_t ch, uint8_t hub)
{
    Bytes b(52);
    b[0] = 1, b[1] = controller, b[2] = ch, b[3] = hub;
    return b;
}
// The four device queries share this length of 296 bytes; byte 0 says whether the rest is unused,
// a slot, a physical position or a place in an array.
inline Bytes deviceMask() { Bytes b(296); b[0] = 1; return b; }
inline Bytes deviceBySlot(uint8_t slot) { Bytes b(296); b[0] = 2, b[1] = slot; return b; }
inline Bytes deviceByPhy(uint8_t controller, uint8_t ch, uint8_t device)
{
    Bytes b(296);
    b[0] = 3, b[1] = controller, b[2] = ch, b[3] = device;
    return b;
}
inline Bytes deviceByArrayPos(uint8_t array, uint8_t position)
{
    Bytes b(296);
    b[0] = 4, b[1] = array, b[2] = position;
    return b;
}
inline Bytes arrayMask(uint8_t controller) { Bytes b(120); b[0] = 1, b[1] = controller; return b; }
inline Bytes sortedArrays() { Bytes b(120); b[0] = 2; return b; }
inline Bytes arrayInfo(uint8_t slot) { Bytes b(120); b[0] = 3, b[1] = slot; return b; }
inline Bytes vdByDisk(uint8_t disk, uint8_t index) { Bytes b(64); b[0] = 3, b[1] = disk, b[2] = index; return b; }
inline Bytes vdByArrayPos(uint8_t array, uint8_t pos) { Bytes b(64); b[0] = 4, b[1] = array, b[2] = pos; return b; }
// Byte 0 stays zero here; the kind goes into byte 1.
inline Bytes partition(uint8_t kind, uint32_t slot, uint32_t magic)
{
    Bytes b(172);
    b[1] = kind;
    putLe32(b, 4, slot);
    putLe32(b, 8, magic);
    return b;
}
// SMART: sub-code 2 data, 3 thresholds, 4 status, 5 check of every disk; the
// data length the utility sends for each.
inline uint16_t smartLength(uint8_t sub) { return sub == 2 || sub == 3 ? 512 : sub == 4 ? 1 : 0; }
inline Bytes smart(uint8_t sub, uint32_t slot, uint32_t magic, int length = -1)
{
    // A negative length selects the usual one for the sub-code, another value lets a test send an
    // odd one. The record grows with it, so field and size agree: sub-code 2 gives 512, stored as
    // 00 02, in a record of 524 bytes.
    const uint16_t n = length < 0 ? smartLength(sub) : uint16_t(length);
    Bytes b(12 + n);
    b[0] = sub;
    b[2] = uint8_t(n), b[3] = uint8_t(n >> 8);
    putLe32(b, 4, slot);
    putLe32(b, 8, magic);
    return b;
}
inline Bytes protectFree(uint8_t slot) { return Bytes{17, slot, 0, 0}; }

// ---- configuration ----------------------------------------------------------

struct Create {
    uint8_t kind = 3;            // 1 span, 2 RAID 0, 3 RAID 1, 4 RAID 0+1, 5 RAID 5, 6 size limits
    std::vector<Ref> disks;
    uint64_t sizeMiB = 0;
    std::string name;
    uint8_t block = 64;
    uint32_t option = 0;
    uint8_t flag = 0;
    uint8_t flag2 = 0;
    uint8_t raidType = 1;        // kind 6: the planned array's type code
    int count = -1;              // -1: the number of disks
};
inline Bytes create(const Create& c)
{
    Bytes b(112);
    b[0] = c.kind;
    // A count given by the caller may differ from the number of disks written, which lets a test
    // send a record that contradicts itself.
    b[1] = uint8_t(c.count < 0 ? c.disks.size() : size_t(c.count));
    b[2] = c.flag, b[3] = c.flag2;
    putLe32(b, 8, c.block);
    putLe32(b, 12, c.option);
    // The 64-bit size is stored as two 32-bit halves, the low one first.
    putLe32(b, 16, uint32_t(c.sizeMiB));
    putLe32(b, 20, uint32_t(c.sizeMiB >> 32));
    // Offset 24 has two meanings: the type code for a size query, otherwise the start of the name.
    // The name has 24 bytes before the disk list at 48, and the 64 bytes from there hold eight
    // disks.
    if (c.kind == 6)
        b[24] = c.raidType;
    else
        putText(b, 24, c.name);
    putRefs(b, 48, c.disks);
    return b;
}
// The list starts at 8, so 392 bytes have room for (392 - 8) / 8 = 48 arrays.
inline Bytes remove(const std::vector<Ref>& arrays, int count = -1)
{
    Bytes b(392);
    b[1] = uint8_t(count < 0 ? arrays.size() : size_t(count));
    putRefs(b, 8, arrays);
    return b;
}
inline Bytes repair(uint8_t kind, Ref array, std::vector<Ref> disks = {}, int count = -1)
{
    Bytes b(48);
    b[0] = kind;
    // Kinds 2 and 4 name the new disk in the first entry but send a count of 0.
    b[1] = uint8_t(count >= 0 ? count : kind == 3 ? int(disks.size()) : 0);
    putLe32(b, 8, array.slot);
    putLe32(b, 12, array.magic);
    for (size_t i = 0; i < disks.size(); ++i) {
        // Here the magic number fills 4 bytes, unlike in putRefs(). The 32 bytes behind offset 16
        // hold at most four disks.
        putLe32(b, 16 + 8 * i, disks[i].slot);
        putLe32(b, 20 + 8 * i, disks[i].magic);
    }
    return b;
}
inline Bytes addSpare(Ref array, Ref disk)
{
    Bytes b(24);
    putLe32(b, 8, array.slot), putLe32(b, 12, array.magic);
    putLe32(b, 16, disk.slot), putLe32(b, 20, disk.magic);
    return b;
}
inline Bytes removeSpare(Ref array)
{
    Bytes b(16);
    putLe32(b, 8, array.slot), putLe32(b, 12, array.magic);
    return b;
}
inline Bytes updateHw() { return Bytes(4); }
inline Bytes reload(uint8_t flag, const std::string& user, const std::string& password)
{
    Bytes b(44);
    b[1] = flag;
    // Cutting to 20 characters keeps the user inside 4 to 23 and the password inside 24 to 43. A
    // text of full length has no zero byte behind it.
    putText(b, 4, user.substr(0, 20));
    putText(b, 24, password.substr(0, 20));
    return b;
}

// ---- local commands (code 255) ------------------------------------------------

inline Bytes local(uint8_t sub) { return Bytes{sub}; }
// Start and count go high byte first, unlike the numbers in the RAID records above.
inline Bytes readLog(uint8_t backward, uint32_t start, uint32_t count)
{
    Bytes b(10);
    b[0] = 3, b[1] = backward;
    putBe32(b, 2, start);
    putBe32(b, 6, count);
    return b;
}
inline Bytes setBeep(uint8_t on) { return Bytes{5, on}; }
inline Bytes account(const std::string& user, const std::string& password, const std::string& newPassword)
{
    Bytes b{6};
    // The three texts follow each other, each closed by a zero byte, so an empty one is still
    // present as a lone zero: "a", "b" and "" give 06 61 00 62 00 00.
    for (const std::string* t : {&user, &password, &newPassword}) {
        b.insert(b.end(), t->begin(), t->end());
        b.push_back(0);
    }
    return b;
}
inline Bytes setInterval(uint32_t minutes)
{
    Bytes b(5);
    b[0] = 8;
    putBe32(b, 1, minutes);
    return b;
}

// ---- replies ------------------------------------------------------------------

struct Reply {
    // Keeps this value when a reply is too short to hold a status, so it cannot be mistaken for
    // success, which is 0.
    uint32_t status = 0xFFFFFFFF;
    Bytes payload;  // the whole reply payload: echo, status, record
    // The record behind the echo and the status.
    const uint8_t* record() const { return payload.data() + 5; }
    size_t size() const { return payload.size(); }
};

// Byte 0 is the echo and bytes 1 to 4 are the status, high byte first: 00 00 04 1A reads as 1050.
// With fewer than 5 bytes the status is not read, and record() must not be used.
inline Reply replyOf(Bytes payload)
{
    Reply r;
    r.payload = std::move(payload);
    if (r.payload.size() >= 5)
        r.status = be32(r.payload.data() + 1);
    return r;
}

}  // namespace cmdrec
