// Virtual-device record converter: every field in both directions, the
// bytes that neither direction writes, narrowing, and names that fill
// their whole field.
#include "NelRecords.h"
#include "NelVdWire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using Wire = std::array<uint8_t, NEL_VD_WIRE_SIZE>;

// Several values have non-zero high bytes where the wire field is narrower, so a wrong byte would
// show: wMemberPos 0x0209 goes out as 0x09, wArraySlot 0x0A3E as 0x3E.
NelVdInfo SampleRecord()
{
    NelVdInfo v;
    std::memset(&v, 0x11, sizeof v);  // fields the wire has no room for
    std::memset(v.szName, 0, sizeof v.szName);
    std::strcpy(v.szName, "Mirror-1 vd0");
    v.wMemberState = 0xA1B2;
    v.byCtrlIndex = 3;
    v.byChannel = 1;
    v.dwMaster = 1;
    v.dwIndexOnDisk = 0x101;   // one-byte wire fields keep the low byte
    v.dwDiskSlot = 0x1F;
    v.dwVdSlot = 0x0102033F;
    v.dwOne = 1;
    v.bySystem = 2;
    v.wMemberPos = 0x0209;
    v.wArraySlot = 0x0A3E;
    v.dw64Size = 0x1122334455667788ull;
    v.dw64Start = 0x99AABBCCDDEEFF00ull;
    return v;
}

// Casting each byte before the shift keeps p[3] << 24 out of the sign bit of int.
uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

TEST(VdWire, LibraryRecordToWire)
{
    NelVdInfo v = SampleRecord();
    Wire w;
    w.fill(0xCC);
    // Direction 0 converts the library record to the wire, 1 goes the other way. The 0xCC fill
    // marks bytes that the converter must not touch, such as 31, 40 to 43, and 13, the first one
    // behind the 12-letter name and its zero.
    NelConvertVdInfo(w.data(), reinterpret_cast<uint8_t*>(&v), 0);

    EXPECT_STREQ(reinterpret_cast<const char*>(w.data()), "Mirror-1 vd0");
    EXPECT_EQ(w[13], 0xCC) << "bytes after the name's zero are left alone";
    EXPECT_EQ(w[24], 0xB2);
    EXPECT_EQ(w[25], 0xA1);
    EXPECT_EQ(w[26], 3);
    EXPECT_EQ(w[27], 1);
    EXPECT_EQ(w[28], 1);
    EXPECT_EQ(w[29], 0x01);
    EXPECT_EQ(w[30], 0x1F);
    EXPECT_EQ(w[31], 0xCC);
    EXPECT_EQ(Le32(&w[32]), 0x0102033Fu);
    EXPECT_EQ(w[36], 1);
    EXPECT_EQ(w[37], 2);
    EXPECT_EQ(w[38], 0x09);
    EXPECT_EQ(w[39], 0x3E);
    for (int i = 40; i < 44; ++i)
        EXPECT_EQ(w[size_t(i)], 0xCC) << i;
    // The 64-bit size takes bytes 44 to 51 and the start 52 to 59, each with its low half first.
    EXPECT_EQ(Le32(&w[44]), 0x55667788u);
    EXPECT_EQ(Le32(&w[48]), 0x11223344u);
    EXPECT_EQ(Le32(&w[52]), 0xDDEEFF00u);
    EXPECT_EQ(Le32(&w[56]), 0x99AABBCCu);
}

TEST(VdWire, WireToLibraryRecordAndBack)
{
    Wire w;
    // Each byte holds 0x80 plus its own offset, so an expected value names its source: 0x9998
    // comes from bytes 24 and 25, low byte first.
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = uint8_t(0x80 + i);
    std::memcpy(w.data(), "RAID5 member\0", 13);

    NelVdInfo v;
    std::memset(&v, 0xDD, sizeof v);
    NelConvertVdInfo(w.data(), reinterpret_cast<uint8_t*>(&v), 1);
    EXPECT_STREQ(v.szName, "RAID5 member");
    EXPECT_EQ(uint8_t(v.szName[13]), 0xDD);
    EXPECT_EQ(v.wMemberState, 0x9998);
    EXPECT_EQ(v.byCtrlIndex, 0x9A);
    EXPECT_EQ(v.byChannel, 0x9B);
    EXPECT_EQ(v.dwMaster, 0x9Cu);
    EXPECT_EQ(v.dwIndexOnDisk, 0x9Du);
    EXPECT_EQ(v.dwDiskSlot, 0x9Eu);
    EXPECT_EQ(v.dwVdSlot, 0xA3A2A1A0u);
    EXPECT_EQ(v.dwOne, 0xA4u);
    EXPECT_EQ(v.bySystem, 0xA5);
    EXPECT_EQ(v.byZero49, 0xDD);
    EXPECT_EQ(v.wMemberPos, 0xA6);
    EXPECT_EQ(v.wArraySlot, 0xA7);
    EXPECT_EQ(v.wZero54, 0xDDDD);
    EXPECT_EQ(v.dw64Size, 0xB3B2B1B0AFAEADACull);
    EXPECT_EQ(v.dw64Start, 0xBBBAB9B8B7B6B5B4ull);

    // Back to the wire: the same bytes, the unwritten ones included.
    Wire again = w;
    // The target starts as a copy of w, so the comparison catches any byte written with another
    // value. One-byte fields survive the round trip because the first conversion only widened
    // them.
    NelConvertVdInfo(again.data(), reinterpret_cast<uint8_t*>(&v), 0);
    EXPECT_EQ(again, w);
}

TEST(VdWire, NameFillingItsFieldStaysWithinIt)
{
    // 24 letters and no terminator: the copy stops at the field's end
    // instead of running on into the fields behind it.
    Wire w;
    w.fill(0x77);
    std::memset(w.data(), 'N', 24);
    NelVdInfo v;
    std::memset(&v, 0, sizeof v);
    NelConvertVdInfo(w.data(), reinterpret_cast<uint8_t*>(&v), 1);
    // The name has no terminator here, so the length must be given explicitly.
    EXPECT_EQ(std::string(v.szName, 24), std::string(24, 'N'));
    EXPECT_EQ(v.dwMaster, 0x77u);
    EXPECT_EQ(v.dwIndexOnDisk, 0x77u);

    NelVdInfo full = SampleRecord();
    std::memset(full.szName, 'M', sizeof full.szName);
    Wire out;
    out.fill(0);
    NelConvertVdInfo(out.data(), reinterpret_cast<uint8_t*>(&full), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 24), std::string(24, 'M'));
    // 0xB2 is the low byte of wMemberState, the first byte behind the name.
    EXPECT_EQ(out[24], 0xB2);
    EXPECT_EQ(out[28], 1);
}

}  // namespace
