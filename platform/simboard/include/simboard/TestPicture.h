#pragma once
// The moving test picture of the source plugged at the transmitter's input,
// as the capture write DMA puts it into DDR: 75 % colour bars, a white box
// that moves 8 pixels to the right every frame, and at the top the frame's
// code, which a program reads back from any copy of the picture (encoded
// and decoded, scaled, as JPEG or PNG).
//
// The code is four rows of 32 square blocks, each width / 32 wide and as
// high (block b from the first column x with x * 32 / width >= b, row r
// likewise from line y), white (luma 235) for a 1 bit and black (16) for a 0, the
// most significant bit on the left: the frame number, the capture time's
// upper and lower 32 bits (microseconds of the frame's begin on the
// ZQ::Time::GetTicks1M clock, which every process of the machine shares)
// and the frame number XOR CHECK_WORD, by which a reader tells a coded
// picture from any other.
//
// Lines are drawn in the capture's memory formats: Y_UV8 (18) and
// Y_UV8_420 (19), one byte a sample, and Y_UV10 (22) and Y_UV10_420 (23),
// three 10-bit samples in each little-endian 32-bit word.

#include "simboard/PlanarPicture.h"

#include <cstddef>
#include <cstdint>

namespace SimBoard::TestPicture {

constexpr unsigned BLOCKS = 32;
constexpr unsigned ROWS = 4;
constexpr uint32_t CHECK_WORD = 0xA5C3965Au;

struct Code {
    uint32_t frame = 0;
    uint64_t captureUs = 0;
};

struct Yuv {
    uint8_t y, u, v;
};

// The colour of pixel (x, y) of the picture (width x height) of a frame.
Yuv Pixel(const Code& code, unsigned width, unsigned height, unsigned x, unsigned y);

// The picture (width x height) of a frame as the read DMA would scan it
// out (PlanarPicture format 18, Y_UV8).
PlanarPicture Planar(const Code& code, unsigned width, unsigned height);

// The bytes a line of width samples takes in a memory format.
size_t LineBytes(unsigned format, unsigned width);
// Luma line y of the picture (width x height) of a frame, into dst (at
// least LineBytes of the format).
void DrawLuma(const Code& code, unsigned format, unsigned width, unsigned height, unsigned y, uint8_t* dst);
// Chroma line c (the chroma plane's own line number) of the same picture.
void DrawChroma(const Code& code, unsigned format, unsigned width, unsigned height, unsigned c, uint8_t* dst);

// Reads the code from an 8-bit luma plane (width x height, stride bytes a
// line) of a copy of the picture at any size; false when the picture
// carries no readable code.
bool Read(const uint8_t* luma, unsigned width, unsigned height, size_t stride, Code& code);

} // namespace SimBoard::TestPicture
