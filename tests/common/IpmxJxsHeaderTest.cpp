// The JPEG XS code-stream header.

#include "common/IpmxCommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The slice is used after the local vector is gone, so it must not merely refer to the vector's
// memory.
ZQ::CSlice<unsigned> Words(std::initializer_list<unsigned> values)
{
    std::vector<unsigned> v(values);
    return ZQ::CSlice<unsigned>::Copy(v.data(), v.size());
}

// Gives the tests a type that compares by content and prints its elements on failure.
std::vector<unsigned> Vector(const ZQ::CSlice<unsigned>& s)
{
    return std::vector<unsigned>(s.begin(), s.end());
}

// Builds a header and returns it as bytes in memory order, which is the order the other tests
// slice. The output starts with three unrelated words, so the length check shows that they are
// replaced and not added to. The two fixed numbers come back as the four bytes after jxpl.
Bytes Header(uint32_t bitrate, uint32_t type, uint32_t chroma, uint16_t depth, uint32_t colorimetry,
    uint32_t timeCode = 0)
{
    ZQ::CSlice<unsigned> words = Words({1, 2, 3});
    EXPECT_TRUE(IpmxCommon::ConstructCodeStreamHeaderData(bitrate, static_cast<DisplayType_e>(type), timeCode, 0x4A40,
        0x2406, static_cast<VideoChromaFormat_e>(chroma), depth, static_cast<Colorimetry_e>(colorimetry), words));
    EXPECT_EQ(words.Length(), 15u);
    Bytes bytes(words.Length() * 4);
    std::memcpy(bytes.data(), words.Data(), bytes.size());
    return bytes;
}

Bytes Slice(const Bytes& b, size_t from, size_t count) { return Bytes(b.begin() + from, b.begin() + from + count); }

// Takes exactly four characters, without the terminating zero, as box types have none.
Bytes Box(const char* type) { return Bytes(type, type + 4); }

TEST(IpmxJxsHeader, ExampleHeaderBytes)
{
    // Each length counts its own four bytes and the type. The inner boxes take 0x16 = 22 and 0x0C
    // = 12 bytes, which with the 8 bytes of the jpvs head make 0x2A = 42. The colr box adds 0x12 =
    // 18, for 60 in all. The bitrate 497 appears as 0x01F1.
    Bytes expected = {0, 0, 0, 0x2A};
    for (const Bytes& part : {Box("jpvs"), Bytes{0, 0, 0, 0x16}, Box("jpvi"), Bytes{0, 0, 0x01, 0xF1},
             Bytes{0x01, 0, 0, 0x3C}, Bytes{0x80, 0x90}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 0x0C}, Box("jxpl"),
             Bytes{0x4A, 0x40, 0x24, 0x06}, Bytes{0, 0, 0, 0x12}, Box("colr"),
             Bytes{0x05, 0, 0, 0, 0x01, 0, 0x01, 0, 0x01, 0}})
        expected.insert(expected.end(), part.begin(), part.end());
    ASSERT_EQ(expected.size(), 60u);
    EXPECT_EQ(Header(497, 42, 3, 10, 3), expected);
}

TEST(IpmxJxsHeader, TimeCodeSpansTheSamplingWordAndProfileBoxLength)
{
    // The time code begins at byte 26, in the middle of a word, so it has to be split over two
    // words. The last two zeros already belong to the length of the next box.
    const Bytes b = Header(1, 42, 3, 10, 3, 0x11223344);
    EXPECT_EQ(Slice(b, 24, 8), (Bytes{0x80, 0x90, 0x11, 0x22, 0x33, 0x44, 0, 0}));
}

TEST(IpmxJxsHeader, FrameRateWord)
{
    struct Case {
        uint32_t type;
        Bytes frat;
    };
    // The first byte joins the scan type in its top bits with the denominator code, so 0x42 is
    // interlaced with code 2. The last two bytes hold the whole rate, 0x1E = 30. Unknown types are
    // written like a progressive 60 with code 1.
    const Case cases[] = {
        {41, {0x02, 0, 0, 0x3C}}, {33, {0x42, 0, 0, 0x1E}}, {0, {0x01, 0, 0, 0x3C}}, {99, {0x01, 0, 0, 0x3C}},
        {32, {0x41, 0, 0, 0x19}}, {35, {0x02, 0, 0, 0x18}}, {36, {0x01, 0, 0, 0x18}}, {1, {0x01, 0, 0, 0x32}},
    };
    // Byte 20 follows the 8 bytes of the jpvs head, the 8 of the jpvi head and the 4 of the
    // bitrate.
    for (const Case& c : cases)
        EXPECT_EQ(Slice(Header(100, c.type, 3, 10, 3), 20, 4), c.frat) << c.type;
}

// The decoder core reports the same facts with the whole rate and the
// denominator code in swapped places; each type's header word, swapped,
// decodes back to the type's scan type and frame rate.
TEST(IpmxJxsHeader, FrameRateWordOfEveryTypeDecodesBack)
{
    for (uint32_t type = 1; type <= 68; ++type) {
        SCOPED_TRACE(type);
        const Bytes f = Slice(Header(100, type, 3, 10, 3), 20, 4);
        const unsigned frat = unsigned(f[0]) << 24 | unsigned(f[1]) << 16 | unsigned(f[2]) << 8 | f[3];
        // The scan bits stay on top while rate and code change places: 0x4200001E becomes
        // 0x5E000002. The rate has to stay below 64, or it would run into the scan bits.
        const unsigned decoderWord = (frat & 0xC0000000u) | (frat & 0xffffu) << 24 | (frat >> 24 & 0x3fu);
        VideoScanType_e scan = VIDEO_SCAN_TYPE_NONE;
        VideoFrameRate_e rate = VIDEO_FRAME_RATE_NONE;
        IpmxCommon::GetTranslateScanTypeAndFrameRate(decoderWord, scan, rate);
        const auto info = IpmxCommon::GetTranslateVideoInfo(static_cast<DisplayType_e>(type));
        EXPECT_EQ(scan, info.scanType);
        EXPECT_EQ(rate, info.frameRate);
    }
}

TEST(IpmxJxsHeader, SamplingWord)
{
    struct Case {
        uint32_t chroma;
        uint16_t depth;
        Bytes schar;
    };
    // The upper half of the second byte is the depth minus 1, the lower half the chroma code:
    // depth 12 with chroma 2 gives 0xB3. Only four bits of the depth are kept, so 0 wraps to 0xF
    // and 17 to 0. An unknown chroma clears the whole byte, depth included.
    const Case cases[] = {
        {3, 10, {0x80, 0x90}}, {4, 10, {0x80, 0x91}}, {1, 8, {0x80, 0x72}}, {2, 12, {0x80, 0xB3}},
        {0, 10, {0x80, 0x00}}, {0, 0, {0x80, 0x00}}, {5, 12, {0x80, 0x00}}, {3, 0, {0x80, 0xF0}},
        {3, 17, {0x80, 0x00}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Slice(Header(100, 42, c.chroma, c.depth, 3), 24, 2), c.schar) << c.chroma << "/" << c.depth;
}

TEST(IpmxJxsHeader, ColourCodes)
{
    struct Case {
        uint32_t colorimetry;
        Bytes codes;
    };
    // Only colorimetry 2 and 10 have codes of their own; the others tried share 1, 1, 1. Each code
    // takes two bytes, high byte first.
    const Case cases[] = {
        {2, {0, 5, 0, 6, 0, 5}}, {10, {0, 9, 0, 14, 0, 9}}, {3, {0, 1, 0, 1, 0, 1}}, {9, {0, 1, 0, 1, 0, 1}},
        {13, {0, 1, 0, 1, 0, 1}}, {0, {0, 1, 0, 1, 0, 1}},
    };
    // Byte 53 lies 11 bytes into the colr box, which starts at 42, after its length, its type and
    // three leading bytes.
    for (const Case& c : cases)
        EXPECT_EQ(Slice(Header(100, 42, 3, 10, c.colorimetry), 53, 6), c.codes) << c.colorimetry;
}

TEST(IpmxJxsHeader, ConvertBigLittleByteData)
{
    ZQ::CSlice<unsigned> out = Words({7, 8});
    // Empty input is refused, and the output keeps its old words.
    EXPECT_FALSE(IpmxCommon::ConvertBigLittleByteData(ZQ::CSlice<unsigned>(), out));
    EXPECT_EQ(Vector(out), (std::vector<unsigned>{7, 8}));

    // The output takes the length of the input, here growing from two words to three.
    EXPECT_TRUE(IpmxCommon::ConvertBigLittleByteData(Words({0x11223344u, 0xffffffffu, 0}), out));
    EXPECT_EQ(Vector(out), (std::vector<unsigned>{0x44332211u, 0xffffffffu, 0}));

    // Any length is converted whole, not only up to 255 words.
    ZQ::CSlice<unsigned> in(300);
    for (unsigned i = 0; i < in.Length(); ++i)
        in[i] = i << 24 | 0xA5;
    ASSERT_TRUE(IpmxCommon::ConvertBigLittleByteData(in, out));
    ASSERT_EQ(out.Length(), 300u);
    for (unsigned i = 0; i < in.Length(); ++i)
        EXPECT_EQ(out[i], 0xA5000000u | (i & 0xff)) << i;
}

} // namespace
