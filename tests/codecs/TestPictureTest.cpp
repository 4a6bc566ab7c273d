// The source's moving test picture: its frame code reads back from the
// planes the capture writes in every memory format, from a scaled copy,
// and not from a picture that carries none; the lines drawn are the
// picture's pixels.

#include "simboard/TestPicture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

namespace TP = SimBoard::TestPicture;

// Draws the picture as lines, as whole planes and as single pixels, and holds the results against
// TP::Pixel, the tests' common reference for the colour at a position. TP::Read then has to
// recover frame and captureUs from nothing but a luma plane, its size and its line stride.
// LumaLine brings the packed formats to one byte per pixel, so one comparison and one Read call
// serve each format tried. The tests share no state and can run in any order.
struct FormatCase {
    unsigned format;
    unsigned width, height;
};

// The 8-bit luma of a drawn line in a memory format.
std::vector<uint8_t> LumaLine(const TP::Code& code, const FormatCase& c, unsigned y)
{
    std::vector<uint8_t> line(TP::LineBytes(c.format, c.width));
    TP::DrawLuma(code, c.format, c.width, c.height, y, line.data());
    // These two formats are expected to hold one byte per pixel already; the caller asserts that
    // the returned size equals the width.
    if (c.format == 18 || c.format == 19)
        return line;
    std::vector<uint8_t> samples;
    for (size_t w = 0; w + 4 <= line.size(); w += 4) {
        // The first byte is the lowest. The last is widened before its shift, since 0x80 or more
        // would not fit a signed int at bit 24. Samples start at bits 0, 10 and 20, and dropping
        // two bits gives the 8-bit value: 940 becomes 235. A width of 320 needs 107 words, the
        // last giving only two samples.
        const uint32_t word = line[w] | line[w + 1] << 8 | line[w + 2] << 16 | uint32_t{line[w + 3]} << 24;
        for (unsigned k = 0; k < 3 && samples.size() < c.width; ++k)
            samples.push_back(static_cast<uint8_t>((word >> (10 * k) & 0x3ff) >> 2));
    }
    return samples;
}

TEST(TestPicture, TheCodeReadsBackFromEveryFormatAndTheLinesAreThePicture)
{
    const FormatCase cases[] = {{18, 1920, 1080}, {19, 640, 360}, {22, 320, 180}, {23, 1280, 720}, {19, 250, 140}};
    // The second code has its top frame bit set and a time wider than 32 bits, so a truncated
    // field would not read back.
    const TP::Code codes[] = {{1, 1000000001ull}, {0xfedcba98u, 0x123456789abull}};
    for (const FormatCase& c : cases) {
        for (const TP::Code& code : codes) {
            std::vector<uint8_t> luma;
            for (unsigned y = 0; y < c.height; ++y) {
                const std::vector<uint8_t> line = LumaLine(code, c, y);
                ASSERT_EQ(line.size(), c.width);
                for (unsigned x = 0; x < c.width; x += 7)
                    ASSERT_EQ(line[x], TP::Pixel(code, c.width, c.height, x, y).y)
                        << "format " << c.format << " " << x << "," << y;
                // Lines are joined without padding, which is why Read gets the width again as its
                // stride.
                luma.insert(luma.end(), line.begin(), line.end());
            }
            TP::Code read;
            ASSERT_TRUE(TP::Read(luma.data(), c.width, c.height, c.width, read)) << "format " << c.format;
            EXPECT_EQ(read.frame, code.frame);
            EXPECT_EQ(read.captureUs, code.captureUs);
        }
    }
}

TEST(TestPicture, ChromaLinesCarryThePixelsColours)
{
    const TP::Code code{77, 5};
    for (unsigned format : {18u, 19u}) {
        const unsigned width = 320, height = 180;
        std::vector<uint8_t> line(TP::LineBytes(format, width));
        const unsigned c = 100; // a line through the box and the bars
        TP::DrawChroma(code, format, width, height, c, line.data());
        const unsigned y = format == 19 ? 2 * c : c;
        // Two neighbouring pixels share one U and V byte, so offset x holds the U and x + 1 the V
        // of the even pixel.
        for (unsigned x = 0; x < width; x += 2) {
            EXPECT_EQ(line[x], TP::Pixel(code, width, height, x, y).u) << x;
            EXPECT_EQ(line[x + 1], TP::Pixel(code, width, height, x, y).v) << x;
        }
    }
}

// The picture as the display would scan it out (what a receiver's output
// is compared with) is every pixel's colour, its chroma the pair's left one.
TEST(TestPicture, ThePlanarPictureIsThePixels)
{
    const TP::Code code{77, 5};
    for (const auto& size : {std::pair<unsigned, unsigned>{320, 180}, {251, 141}}) {
        const unsigned width = size.first, height = size.second;
        const SimBoard::PlanarPicture p = TP::Planar(code, width, height);
        ASSERT_EQ(p.format, 18u);
        // Rounding up keeps the last column of an odd width: 251 pixels give 126 samples a line,
        // and x = 250 uses index 125.
        const size_t chromaWidth = (width + 1) / 2;
        ASSERT_EQ(p.bytes.size(), size_t{width} * height + 2 * chromaWidth * height);
        const uint8_t* u = p.bytes.data() + size_t{width} * height;
        const uint8_t* v = u + chromaWidth * height;
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) {
                const TP::Yuv px = TP::Pixel(code, width, height, x, y);
                ASSERT_EQ(p.bytes[size_t{y} * width + x], px.y) << width << ": " << x << "," << y;
                if (x % 2 == 0) {
                    ASSERT_EQ(u[y * chromaWidth + x / 2], px.u) << width << ": " << x << "," << y;
                    ASSERT_EQ(v[y * chromaWidth + x / 2], px.v) << width << ": " << x << "," << y;
                }
            }
    }
}

TEST(TestPicture, AScaledCopyReadsAndAPictureWithoutCodeDoesNot)
{
    const unsigned width = 1920, height = 1080;
    const TP::Code code{123456, 987654321};
    // Every third pixel of every third line: 640 x 360.
    std::vector<uint8_t> small;
    for (unsigned y = 0; y < height; y += 3)
        for (unsigned x = 0; x < width; x += 3)
            small.push_back(TP::Pixel(code, width, height, x, y).y);
    TP::Code read;
    ASSERT_TRUE(TP::Read(small.data(), 640, 360, 640, read));
    EXPECT_EQ(read.frame, code.frame);
    EXPECT_EQ(read.captureUs, code.captureUs);

    std::vector<uint8_t> black(640 * 360, 16), white(640 * 360, 235);
    EXPECT_FALSE(TP::Read(black.data(), 640, 360, 640, read));
    EXPECT_FALSE(TP::Read(white.data(), 640, 360, 640, read));
    // The stride stays 640 and the buffer is large enough, so only the stated size of 40 x 4 can
    // cause the refusal.
    EXPECT_FALSE(TP::Read(small.data(), 40, 4, 640, read)) << "too small to hold the code";
}

TEST(TestPicture, TheBoxMovesWithTheFrame)
{
    const unsigned width = 320, height = 180, y = 130;
    // Gives the first pixel of luma 235 on the line, or the width if there is none, so a missing
    // box cannot pass for position 0.
    auto boxStart = [&](uint32_t frame) {
        for (unsigned x = 0; x < width; ++x)
            if (TP::Pixel({frame, 0}, width, height, x, y).y == 235)
                return x;
        return width;
    };
    EXPECT_EQ(boxStart(1), 8u);
    EXPECT_EQ(boxStart(2), 16u);
}

} // namespace
