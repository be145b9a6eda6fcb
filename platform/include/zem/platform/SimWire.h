// The simulator's transport: framing of the requests and replies that pass
// over the controller, system and control sockets of the run folder.
//
// Request: 16-byte header, then `length` bytes of body.
//   +0  u32 magic  kSimMagic
//   +4  u16 version kSimVersion
//   +6  u16 kind   (SimKind)
//   +8  u32 code   device-control code, query number, or 0
//   +12 u32 length of the body
// Reply: 8-byte header, then `length` bytes of body.
//   +0  u32 status (SimStatus; only kOk is a success)
//   +4  u32 length of the body
// All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::plat::wire {

inline constexpr uint32_t kSimMagic = 0x4D49535Au;  // "ZSIM"
inline constexpr uint16_t kSimVersion = 1;
inline constexpr size_t kRequestHeaderSize = 16;
inline constexpr size_t kReplyHeaderSize = 8;
// Largest body either side accepts.
inline constexpr uint32_t kMaxBody = 16u * 1024u * 1024u;

enum SimKind : uint16_t {
    kKindDeviceControl = 1,  // body: a whole command packet; reply: the packet back
    kKindEventSubscribe = 2, // reply kOk, then the connection carries 36-byte event records
    kKindPlatformQuery = 3,  // code: SimQuery; body and reply per query
    kKindControl = 4,        // control socket only: body and reply are JSON text
    kKindVolumeControl = 5,  // body: u16 name length, name, then a command packet
};

enum SimQuery : uint32_t {
    kQuerySystemDrive = 1,   // reply: the drive letter of the system folder ("C")
    kQueryLogicalDrives = 2, // reply: roots "C:\" ... each followed by a zero byte
    kQueryDiskNames = 3,     // reply: disk device names, each followed by a zero byte
    kQueryVolumeSerial = 4,  // body: drive or volume name; reply: serial of the disk behind it
    kQueryRestart = 5,       // restart the controller's driver; reply empty
};

enum SimStatus : uint32_t {
    kOk = 0,
    kRefused = 1,       // the device refused the request (malformed, unknown, fault)
    kBadRequest = 2,    // transport header not understood
    kCodeRejected = 3,  // the device-control code is not accepted
    kNotFound = 4,      // no such volume, disk or item
    kFailed = 5,        // the request was understood but could not be carried out
};

// Event records. After a subscription (kKindEventSubscribe on a controller
// socket, answered kOk) the connection carries 36-byte records, one per
// event, while the controller's capability flags say it raises events:
//   +0  u32 36 (record length)   +4 u32 0x55AA   +8 u32 0
//   +12 u8  EventKind            +13 u8 controller index
//   +14 u8  channel              +15 u8 port (0 master, 1 slave)
//   +16 u8  hub port (255: none) +17 u8 hot-plug position (255: none)
//   +18 u16 disk driver id (0: none)
//   +20 u32 hot-plug generation after the change
//   +24 u32 event number (counts the daemon's events from 1)
//   +28..35 0
// The tool may also inject records, malformed ones included: a reader must
// check the first three words and may meet any bytes.
inline constexpr size_t kEventRecordSize = 36;
inline constexpr uint32_t kEventMagic = 0x55AA;
inline constexpr size_t kEvLength = 0;
inline constexpr size_t kEvMagic = 4;
inline constexpr size_t kEvZero = 8;
inline constexpr size_t kEvKind = 12;
inline constexpr size_t kEvController = 13;
inline constexpr size_t kEvChannel = 14;
inline constexpr size_t kEvPort = 15;
inline constexpr size_t kEvHubPort = 16;
inline constexpr size_t kEvPosition = 17;
inline constexpr size_t kEvDriverId = 18;
inline constexpr size_t kEvGeneration = 20;
inline constexpr size_t kEvNumber = 24;
inline constexpr uint8_t kEvNone = 255;

enum EventKind : uint8_t {
    kEventDiskPlugged = 1,
    kEventDiskPulled = 2,
    kEventDiskFailed = 3,
    kEventDiskMended = 4,
    kEventHubPlugged = 5,
    kEventHubPulled = 6,
    kEventHubFailed = 7,
    kEventHubMended = 8,
    kEventConfigChanged = 9,  // a configuration-changed notice (0x0F) arrived
    kEventInjected = 10,      // sent by the tool
};

// Socket names inside the run folder.
inline constexpr const char* kControllerPrefix = "controller";  // controller<N>.sock
inline constexpr const char* kSocketSuffix = ".sock";
inline constexpr const char* kSystemSocket = "system.sock";
inline constexpr const char* kControlSocket = "control.sock";

inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

struct RequestHeader {
    uint32_t magic = kSimMagic;
    uint16_t version = kSimVersion;
    uint16_t kind = 0;
    uint32_t code = 0;
    uint32_t length = 0;

    void encode(uint8_t* p) const
    {
        put32(p, magic);
        put16(p + 4, version);
        put16(p + 6, kind);
        put32(p + 8, code);
        put32(p + 12, length);
    }
    static RequestHeader decode(const uint8_t* p)
    {
        RequestHeader h;
        h.magic = get32(p);
        h.version = get16(p + 4);
        h.kind = get16(p + 6);
        h.code = get32(p + 8);
        h.length = get32(p + 12);
        return h;
    }
};

struct ReplyHeader {
    uint32_t status = kOk;
    uint32_t length = 0;

    void encode(uint8_t* p) const
    {
        put32(p, status);
        put32(p + 4, length);
    }
    static ReplyHeader decode(const uint8_t* p) { return {get32(p), get32(p + 4)}; }
};

}  // namespace zem::plat::wire
