/*
 * Translates a virtual-device record between its library layout and its packed wire layout, field
 * by field. Two offset tables name where each field lives, and the small Get and Put helpers move
 * values one byte at a time, so neither alignment nor the byte order of the host matters. One
 * function serves both directions and writes only to the buffer that the direction selects.
 */
#include "NelVdWire.h"

#include "MirelDebug.h"
#include "NelRecords.h"

#include <cstddef>
#include <cstring>

namespace {

// Library offsets, tied to the shared record so that the two never drift.
enum LibraryOffset : unsigned {
    kLibName = offsetof(NelVdInfo, szName),
    kLibMemberState = offsetof(NelVdInfo, wMemberState),
    kLibCtrl = offsetof(NelVdInfo, byCtrlIndex),
    kLibChannel = offsetof(NelVdInfo, byChannel),
    kLibMaster = offsetof(NelVdInfo, dwMaster),
    kLibIndexOnDisk = offsetof(NelVdInfo, dwIndexOnDisk),
    kLibDiskSlot = offsetof(NelVdInfo, dwDiskSlot),
    kLibVdSlot = offsetof(NelVdInfo, dwVdSlot),
    kLibOne = offsetof(NelVdInfo, dwOne),
    kLibSystem = offsetof(NelVdInfo, bySystem),
    kLibMemberPos = offsetof(NelVdInfo, wMemberPos),
    kLibArraySlot = offsetof(NelVdInfo, wArraySlot),
    kLibSize = offsetof(NelVdInfo, dw64Size),
    kLibStart = offsetof(NelVdInfo, dw64Start),
};
// The build stops if the record changes size. The 24-byte name check lets the single bound
// kNameBytes hold for both layouts.
static_assert(sizeof(NelVdInfo) == NEL_VD_RECORD_SIZE);
static_assert(sizeof(NelVdInfo::szName) == 24);

enum WireOffset : unsigned {
    kWireName = 0,
    kWireMemberState = 24,
    kWireCtrl = 26,
    kWireChannel = 27,
    kWireMaster = 28,
    kWireIndexOnDisk = 29,
    kWireDiskSlot = 30,
    kWireVdSlot = 32,
    kWireOne = 36,
    kWireSystem = 37,
    kWireMemberPos = 38,
    kWireArraySlot = 39,
    kWireSizeLow = 44,
    kWireSizeHigh = 48,
    kWireStartLow = 52,
    kWireStartHigh = 56,
};
static_assert(kWireStartHigh + 4 == NEL_VD_WIRE_SIZE);

constexpr unsigned kNameBytes = 24;

uint16_t Get16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// Each byte is widened to unsigned 32 bits before its shift; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit. The bytes 44 33 22 11 (hex) give 0x11223344.
uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v)
{
    Put32(p, uint32_t(v));
    Put32(p + 4, uint32_t(v >> 32));
}

uint64_t Get64(const uint8_t* p)
{
    return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32;
}

// The name with its terminating zero; a name that fills all 24 bytes is
// copied whole and stays unterminated, as in the library record.
void CopyName(uint8_t* to, const uint8_t* from)
{
    // The count includes the zero: "ab" copies 3 bytes and leaves the other 21 of the target as
    // they were. Without a zero in the first 24 bytes, all 24 are copied.
    const void* end = std::memchr(from, 0, kNameBytes);
    const size_t n = end ? size_t(static_cast<const uint8_t*>(end) - from) + 1 : kNameBytes;
    std::memcpy(to, from, n);
}

}  // namespace

void NelConvertVdInfo(uint8_t* wire, uint8_t* library, int toLibrary)
{
    NEL_ASSERT(wire != nullptr && library != nullptr);
    if (!wire || !library)
        return;
    const uint8_t* w = wire;
    const uint8_t* l = library;
    if (toLibrary) {
        uint8_t* out = library;
        Put16(out + kLibMemberState, Get16(w + kWireMemberState));
        out[kLibCtrl] = w[kWireCtrl];
        out[kLibChannel] = w[kWireChannel];
        // A one-byte wire field is widened through Put32 so that the upper three bytes of the
        // library field become zero instead of keeping old contents.
        Put32(out + kLibMaster, w[kWireMaster]);
        Put32(out + kLibIndexOnDisk, w[kWireIndexOnDisk]);
        Put32(out + kLibDiskSlot, w[kWireDiskSlot]);
        Put32(out + kLibVdSlot, Get32(w + kWireVdSlot));
        Put32(out + kLibOne, w[kWireOne]);
        out[kLibSystem] = w[kWireSystem];
        Put16(out + kLibMemberPos, w[kWireMemberPos]);
        Put16(out + kLibArraySlot, w[kWireArraySlot]);
        // One 8-byte read from offset 44 takes in both halves, the low one at 44 and the high one
        // at 48.
        Put64(out + kLibSize, Get64(w + kWireSizeLow));
        Put64(out + kLibStart, Get64(w + kWireStartLow));
        CopyName(out + kLibName, w + kWireName);
    } else {
        uint8_t* out = wire;
        Put16(out + kWireMemberState, Get16(l + kLibMemberState));
        out[kWireCtrl] = l[kLibCtrl];
        out[kWireChannel] = l[kLibChannel];
        // Taking the first byte of a little-endian field yields its low byte: a library value of
        // 0x0105 goes out as 5, and the rest is not carried.
        out[kWireMaster] = l[kLibMaster];
        out[kWireIndexOnDisk] = l[kLibIndexOnDisk];
        out[kWireDiskSlot] = l[kLibDiskSlot];
        Put32(out + kWireVdSlot, Get32(l + kLibVdSlot));
        out[kWireOne] = l[kLibOne];
        out[kWireSystem] = l[kLibSystem];
        out[kWireMemberPos] = l[kLibMemberPos];
        out[kWireArraySlot] = l[kLibArraySlot];
        Put64(out + kWireSizeLow, Get64(l + kLibSize));
        Put64(out + kWireStartLow, Get64(l + kLibStart));
        CopyName(out + kWireName, l + kLibName);
    }
}
