// Converter between the RAID library's 72-byte virtual-device record
// (NelVdInfo) and its 60-byte form on the wire. Both are little-endian.
//
// Wire form:
//   0 24  name, NUL-terminated         32 4  virtual-device slot
//  24  2  member state bits            36 1  the constant 1
//  26  1  controller index             37 1  operating-system flag
//  27  1  channel number               38 1  member position
//  28  1  master-port flag             39 1  array slot
//  29  1  index on the disk            40 4  (not written)
//  30  1  device slot of the disk      44 8  member size, low half first
//  31  1  (not written)                52 8  start sector, low half first
// One-byte wire fields carry the low byte of wider library fields.
#pragma once

#include <cstdint>

inline constexpr unsigned NEL_VD_WIRE_SIZE = 60;
inline constexpr unsigned NEL_VD_RECORD_SIZE = 72;

// toLibrary != 0: the wire form in `wire` becomes the library record in
// `library`; 0: the library record becomes the wire form. Bytes that the
// other form has no field for keep what the target held. The name is copied
// up to and including its terminating zero, never beyond its 24 bytes.
void NelConvertVdInfo(uint8_t* wire, uint8_t* library, int toLibrary);
