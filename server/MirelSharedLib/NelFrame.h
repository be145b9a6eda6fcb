// Frame codec of the command and notice connections.
//
// A frame is (multi-byte fields big-endian):
//   0  5      magic 0x55 0xAA 'Z' 'E' 'M'
//   5  2      L = payload length + 1
//   7  1      command byte
//   8  L - 1  payload
//   L + 7  1  checksum: two's complement of the 8-bit sum of the two length
//             bytes, the command byte and every payload byte
// so a frame is its payload length plus 9 bytes. Every sender and receiver
// uses 2064-byte buffers, so a payload is at most 2055 bytes: no reply or
// echo of a request can outgrow a 2064-byte frame.
//
// The codec keeps no state between calls; one thread at a time uses a given
// socket.
#pragma once

#include <cstdint>

inline constexpr uint8_t FrameMagic[5] = {0x55, 0xAA, 'Z', 'E', 'M'};
inline constexpr unsigned NEL_FRAME_OVERHEAD = 9;
inline constexpr unsigned NEL_FRAME_BUFFER_SIZE = 2064;
inline constexpr unsigned NEL_FRAME_MAX_PAYLOAD = NEL_FRAME_BUFFER_SIZE - NEL_FRAME_OVERHEAD;

// Results of NelRecvFrame.
inline constexpr int NEL_FRAME_RECEIVED = 0;
inline constexpr int NEL_FRAME_TIMEOUT = 1;
inline constexpr int NEL_FRAME_PEER_CLOSED = 2;  // closed before the frame had begun
inline constexpr int NEL_FRAME_ERROR = -1;       // includes a close inside a frame

// Writes the frame of `length + 9` bytes into `out`, which must hold that
// many. 0; -1 without writing anything when `out` is null, when `payload` is
// null while `length` is not 0, or when `length` exceeds NEL_FRAME_MAX_PAYLOAD.
int NelBuildFrame(uint8_t command, const uint8_t* payload, uint16_t length, uint8_t* out);

// Sends `length` (taken modulo 65536) bytes completely. 0 / -1. A peer that
// has gone away gives -1, never a signal.
int NelSendAll(int sock, const uint8_t* buffer, int length);

// Receives one frame. Whenever the socket has nothing to read it waits up to
// seconds/microseconds for it to become readable; a wait that runs out
// returns NEL_FRAME_TIMEOUT when `returnOnTimeout` is set and otherwise waits
// again (which is waiting without limit). A frame that is there whole takes
// two reads; nothing after the frame is read.
// Bytes that do not start a frame, frames with a bad checksum and frames
// whose length field is 0 or announces more than
// min(payloadCapacity, NEL_FRAME_MAX_PAYLOAD) payload bytes are skipped and
// the next frame is looked for; nothing is ever written past `payloadCapacity`
// bytes of `payload`. The peer closing gives NEL_FRAME_PEER_CLOSED while the
// magic or the length is awaited, NEL_FRAME_ERROR from the command byte on.
// `*command`, `*length` and the payload are valid only on NEL_FRAME_RECEIVED.
int NelRecvFrame(int sock, uint8_t* command, uint8_t* payload, uint16_t* length, long seconds,
                 long microseconds, bool returnOnTimeout,
                 uint32_t payloadCapacity = NEL_FRAME_BUFFER_SIZE);

// 0 when the five bytes equal the frame magic, else -1.
int NelCheckFrameMagic(const uint8_t* five);

// 0 when `checksum` is right for the length field L, the command and the L - 1
// payload bytes, else -1 (also for L = 0, or a null payload while L > 1).
int NelCheckFrameSum(uint16_t L, uint8_t command, const uint8_t* payload, uint8_t checksum);
