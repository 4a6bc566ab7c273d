#pragma once
// The 8-byte head of every block of the FPGA's receive rings in DDR
// (1024-byte blocks of compressed video, 512-byte blocks of compressed
// audio), as the FPGA writes it:
//   bytes 0-3  not interpreted;
//   bytes 4-5  payload length, big-endian;
//   byte 6     bit 7 end of stream (no payload), bits 6-0 RTP payload type;
//   byte 7     bits 7-2 continuity counter (one more per block, modulo 64),
//              bits 1-0 free for the ring's own use (the audio ring's slice
//              position).

#include <cstdint>

struct RbufBlockHead_t {
    uint8_t bytes[8];

    unsigned Length() const { return unsigned{bytes[4]} << 8 | bytes[5]; }
    bool EndOfStream() const { return bytes[6] & 0x80; }
    unsigned PayloadType() const { return bytes[6] & 0x7F; }
    unsigned Counter() const { return bytes[7] >> 2; }
    unsigned LowBits() const { return bytes[7] & 0x03; }
};
static_assert(sizeof(RbufBlockHead_t) == 8, "the block head is 8 bytes");
