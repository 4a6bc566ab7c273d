/*
 * Draws a test picture whose top rows carry a frame number and capture time as black and white
 * blocks, with colour bars and a moving box below, and reads that code back from luma. Pixel
 * defines the picture point by point; Spans gives the same line as runs of one colour, which the
 * luma, chroma and planar writers fill quickly. Pixel and Spans must agree on every boundary, and
 * Read must mirror the layout that Pixel and Word set.
 */
#include "simboard/TestPicture.h"

#include <algorithm>
#include <cstring>

namespace SimBoard::TestPicture {

namespace {

// 75 % bars of BT.709: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv BARS[] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                        {63, 193, 204},  {51, 109, 212}, {28, 212, 120}, {16, 128, 128}};
constexpr Yuv CODE_ONE{235, 128, 128};
constexpr Yuv CODE_ZERO{16, 128, 128};
constexpr Yuv BOX{235, 128, 128};
constexpr unsigned BOX_STEP = 8;

bool Is420(unsigned format)
{
    return format == 19 || format == 23;
}

bool Is10Bit(unsigned format)
{
    return format == 22 || format == 23;
}

// The code's rows: ROWS blocks of width / BLOCKS lines each.
bool InCode(unsigned width, unsigned y)
{
    // Multiplying instead of dividing avoids rounding when width is no multiple of BLOCKS, and a
    // width of zero yields no code rows, which spares Pixel a division by zero.
    return uint64_t{y} * BLOCKS < uint64_t{ROWS} * width;
}

uint32_t Word(const Code& code, unsigned row)
{
    switch (row) {
    case 0: return code.frame;
    case 1: return static_cast<uint32_t>(code.captureUs >> 32);
    case 2: return static_cast<uint32_t>(code.captureUs);
    // Read accepts a picture only when this row matches the frame number in row 0.
    default: return code.frame ^ CHECK_WORD;
    }
}

// The box's columns [x0, x1) on line y; false when it does not cross the line.
bool Box(const Code& code, unsigned width, unsigned height, unsigned y, unsigned& x0, unsigned& x1)
{
    const unsigned box = std::max(2u, height / 6);
    const unsigned boxY = height - height / 4 - box / 2;
    x0 = static_cast<unsigned>(uint64_t{code.frame} * BOX_STEP % std::max(1u, width));
    x1 = x0 + box;
    return y >= boxY && y < boxY + box;
}

} // namespace

Yuv Pixel(const Code& code, unsigned width, unsigned height, unsigned x, unsigned y)
{
    if (InCode(width, y)) {
        const unsigned bit = std::min(BLOCKS - 1, x * BLOCKS / width);
        // The leftmost block is the most significant bit; Read shifts bits in by the same order.
        return Word(code, y * BLOCKS / width) >> (BLOCKS - 1 - bit) & 1 ? CODE_ONE : CODE_ZERO;
    }
    unsigned boxX0 = 0, boxX1 = 0;
    if (Box(code, width, height, y, boxX0, boxX1) && x >= boxX0 && x < boxX1)
        return BOX;
    return BARS[std::min<unsigned>(7, x * 8 / std::max(1u, width))];
}

namespace {

struct Span {
    unsigned x0, x1; // pixels [x0, x1)
    Yuv colour;
};

// Line y of the picture as spans of one colour, left to right.
unsigned Spans(const Code& code, unsigned width, unsigned height, unsigned y, Span* spans)
{
    unsigned n = 0;
    auto add = [&](unsigned x0, unsigned x1, Yuv c) {
        // Clipping and dropping empty runs here lets the callers pass reversed or empty ranges
        // freely, and keeps the spans in order without gaps.
        x1 = std::min(x1, width);
        if (x0 < x1)
            spans[n++] = {x0, x1, c};
    };
    if (InCode(width, y)) {
        // Block b from the first x with x * BLOCKS / width >= b.
        for (unsigned bit = 0; bit < BLOCKS; ++bit) {
            const unsigned x0 = (bit * width + BLOCKS - 1) / BLOCKS;
            add(x0, ((bit + 1) * width + BLOCKS - 1) / BLOCKS, Pixel(code, width, height, x0, y));
        }
        return n;
    }
    // The bars (bar b from the first x with x * 8 / width >= b), the box
    // cutting into them where it crosses the line.
    unsigned boxX0 = width, boxX1 = width;
    if (Box(code, width, height, y, boxX0, boxX1) && boxX0 < width)
        boxX1 = std::min(boxX1, width);
    else
        boxX0 = boxX1 = width;
    for (unsigned b = 0; b < 8; ++b) {
        // Rounding up matches Pixel: at width 100 bar 1 starts at 13, since 12 * 8 / 100 is 0 and
        // 13 * 8 / 100 is 1.
        const unsigned x0 = (b * width + 7) / 8, x1 = ((b + 1) * width + 7) / 8;
        add(x0, std::min(x1, boxX0), BARS[b]);
        // The box is added once, by the bar it starts in, even if it reaches further. At 1920 wide
        // with the box at 800 to 980, bar 3 gives 720 to 800 and the box, and bar 4 only 980 to
        // 1200.
        if (x0 <= boxX0 && boxX0 < x1)
            add(boxX0, boxX1, BOX);
        add(std::max(x0, boxX1), x1, BARS[b]);
    }
    return n;
}

// Stores the samples of a line given by sample(i) for i < n, one byte each
// or three 10-bit samples a word.
template <typename Sample>
void Store(unsigned format, unsigned n, uint8_t* dst, Sample sample)
{
    if (!Is10Bit(format)) {
        for (unsigned i = 0; i < n; ++i)
            dst[i] = sample(i);
        return;
    }
    for (unsigned i = 0; i < n; i += 3) {
        uint32_t word = 0;
        for (unsigned k = 0; k < 3 && i + k < n; ++k)
            word |= uint32_t{sample(i + k)} << 2 << (10 * k);
        for (unsigned b = 0; b < 4; ++b)
            dst[i / 3 * 4 + b] = static_cast<uint8_t>(word >> (8 * b));
    }
}

} // namespace

size_t LineBytes(unsigned format, unsigned width)
{
    // Each started group of three samples takes a whole word: width 1920 needs 2560 bytes, width 4
    // needs 8.
    return Is10Bit(format) ? size_t{(width + 2) / 3} * 4 : width;
}

void DrawLuma(const Code& code, unsigned format, unsigned width, unsigned height, unsigned y, uint8_t* dst)
{
    // A code line needs at most BLOCKS spans, a bar line at most ten: eight bars, one of them
    // split, and the box.
    Span spans[BLOCKS + 8];
    const unsigned n = Spans(code, width, height, y, spans);
    if (!Is10Bit(format)) {
        for (unsigned s = 0; s < n; ++s)
            std::memset(dst + spans[s].x0, spans[s].colour.y, spans[s].x1 - spans[s].x0);
        return;
    }
    unsigned s = 0;
    Store(format, width, dst, [&](unsigned x) {
        // The span index only moves forward, which works because Store asks for samples in rising
        // order.
        while (x >= spans[s].x1)
            ++s;
        return spans[s].colour.y;
    });
}

void DrawChroma(const Code& code, unsigned format, unsigned width, unsigned height, unsigned c, uint8_t* dst)
{
    const unsigned y = Is420(format) ? c * 2 : c;
    Span spans[BLOCKS + 8];
    const unsigned n = Spans(code, width, height, y, spans);
    // Interleaved Cb, Cr of each pair of pixels, the pair's left pixel's.
    if (!Is10Bit(format)) {
        const unsigned pairs = width / 2;
        for (unsigned s = 0; s < n; ++s) {
            // A pair belongs to the span holding its left pixel, hence the halves rounded up: span
            // 5 to 8 colours only pair 3, pixels 6 and 7. An odd last column has no pair here.
            const unsigned p1 = std::min(pairs, (spans[s].x1 + 1) / 2);
            for (unsigned p = (spans[s].x0 + 1) / 2; p < p1; ++p) {
                dst[2 * p] = spans[s].colour.u;
                dst[2 * p + 1] = spans[s].colour.v;
            }
        }
        return;
    }
    unsigned s = 0;
    Store(format, width & ~1u, dst, [&](unsigned i) {
        // Even samples are Cb and odd ones Cr, and both look up the pair's left pixel.
        const unsigned x = i & ~1u;
        while (s + 1 < n && x >= spans[s].x1)
            ++s;
        return i % 2 ? spans[s].colour.v : spans[s].colour.u;
    });
}

PlanarPicture Planar(const Code& code, unsigned width, unsigned height)
{
    PlanarPicture picture;
    picture.format = 18;
    picture.width = width;
    picture.height = height;
    // Rounded up, so an odd last column gets its own chroma sample: width 5 has 3. Chroma keeps
    // the full height.
    const size_t chromaWidth = (size_t{width} + 1) / 2;
    const size_t luma = size_t{width} * height;
    const size_t chroma = chromaWidth * height;
    picture.bytes.resize(luma + 2 * chroma);
    uint8_t* const u = picture.bytes.data() + luma;
    uint8_t* const v = u + chroma;
    Span spans[BLOCKS + 8];
    for (unsigned y = 0; y < height; ++y) {
        const unsigned n = Spans(code, width, height, y, spans);
        uint8_t* const line = picture.bytes.data() + size_t{y} * width;
        for (unsigned s = 0; s < n; ++s) {
            const Span& span = spans[s];
            std::memset(line + span.x0, span.colour.y, span.x1 - span.x0);
            // A chroma sample is its pair's left pixel's.
            const size_t c0 = (span.x0 + 1) / 2, c1 = (span.x1 + 1) / 2;
            // A one-pixel span at an odd position, such as 5 to 6, contains no left pixel and
            // gives no chroma.
            if (c1 > c0) {
                std::memset(u + y * chromaWidth + c0, span.colour.u, c1 - c0);
                std::memset(v + y * chromaWidth + c0, span.colour.v, c1 - c0);
            }
        }
    }
    return picture;
}

bool Read(const uint8_t* luma, unsigned width, unsigned height, size_t stride, Code& code)
{
    const double block = static_cast<double>(width) / BLOCKS;
    // Blocks narrower than two pixels, or a picture too low for all the rows, cannot hold a
    // readable code.
    if (block < 2 || ROWS * block > height)
        return false;
    uint32_t words[ROWS] = {};
    for (unsigned row = 0; row < ROWS; ++row) {
        for (unsigned bit = 0; bit < BLOCKS; ++bit) {
            // The mean of the block's middle half.
            const unsigned x0 = static_cast<unsigned>((bit + 0.25) * block);
            const unsigned x1 = std::max(x0 + 1, static_cast<unsigned>((bit + 0.75) * block));
            const unsigned y0 = static_cast<unsigned>((row + 0.25) * block);
            const unsigned y1 = std::max(y0 + 1, static_cast<unsigned>((row + 0.75) * block));
            unsigned sum = 0, count = 0;
            for (unsigned y = y0; y < y1; ++y)
                for (unsigned x = x0; x < x1; ++x, ++count)
                    sum += luma[size_t{y} * stride + x];
            // The limit of 126 lies about midway between the drawn levels 16 and 235; comparing
            // sums avoids a division.
            words[row] = words[row] << 1 | (sum > count * 126u ? 1u : 0u);
        }
    }
    // On a mismatch the caller's code is left untouched.
    if ((words[0] ^ CHECK_WORD) != words[3])
        return false;
    code.frame = words[0];
    code.captureUs = uint64_t{words[1]} << 32 | words[2];
    return true;
}

} // namespace SimBoard::TestPicture
