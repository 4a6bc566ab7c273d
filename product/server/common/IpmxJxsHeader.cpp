// The JPEG XS code-stream header handed to the FPGA encoder core: a video
// support box ("jpvs") holding a video information box ("jpvi") and a
// profile and level box ("jxpl"), then a colour box ("colr").
// Every multi-byte field is big-endian.

#include "common/IpmxCommon.h"

#include <cstring>
#include <utility>

namespace {

// The outer box of 42 bytes and the colour box of 18 that follows it.
constexpr size_t kHeaderBytes = 60;
constexpr size_t kHeaderWords = kHeaderBytes / 4;

// Each length counts the box's own 4-byte length and 4-byte name. The outer 42 is 8 plus the
// nested 22 and 12, so a field added to an inner box changes its length, this one and
// kHeaderBytes.
constexpr uint32_t kVideoSupportBoxLength = 42;
constexpr uint32_t kVideoInformationBoxLength = 22;
constexpr uint32_t kProfileLevelBoxLength = 12;
constexpr uint32_t kColourBoxLength = 18;
constexpr uint8_t kColourMethod = 5; // colour given by ITU-T H.273 codes

// Appends big-endian fields to a buffer it does not own. It has no bounds check, so the buffer
// must have room for everything written.
class ByteWriter {
public:
    explicit ByteWriter(uint8_t* out) : m_Out(out) {}
    void U8(uint8_t v) { m_Out[m_Pos++] = v; }
    void U16(uint16_t v)
    {
        // Shifting out the high byte first gives big-endian output whatever the byte order of the
        // host.
        U8(static_cast<uint8_t>(v >> 8));
        U8(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v)
    {
        U16(static_cast<uint16_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    // The parameter type admits only arrays of five characters, that is a four-letter literal and
    // its terminator; the terminator is not written.
    void Text(const char (&box)[5]) { for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(box[i])); }
    size_t Size() const { return m_Pos; }

private:
    uint8_t* m_Out;
    size_t m_Pos = 0;
};

// frat: bits 31-30 interlaced, bits 29-24 denominator code (2: divide by
// 1.001), bits 15-0 the whole frame rate.
uint32_t FrameRateWord(DisplayType_e type)
{
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(type);
    // Relies on the enumerators between these two being consecutive rates. A rate outside them
    // makes the whole word 0, without the interlaced bit.
    if (info.frameRate < VIDEO_FRAME_RATE_23_98 || info.frameRate > VIDEO_FRAME_RATE_120)
        return 0;
    const bool fractional = info.frameRate == VIDEO_FRAME_RATE_23_98 || info.frameRate == VIDEO_FRAME_RATE_29_97 ||
                            info.frameRate == VIDEO_FRAME_RATE_59_94;
    const uint32_t interlaced = info.scanType == VIDEO_SCAN_TYPE_INTERLACED ? 1 : 0;
    // Progressive 60 gives 0x0100003C and interlaced 30 gives 0x4100001E.
    return interlaced << 30 | (fractional ? 2u : 1u) << 24 | IpmxCommon::GetTranslateFrameRate(info.frameRate);
}

// schar: bit 15 set, bits 7-4 bit depth - 1, bits 3-0 the sampling code.
uint16_t SamplingWord(VideoChromaFormat_e chroma, uint16_t bitDepth)
{
    uint16_t sampling = 0;
    switch (chroma) {
    case VIDEO_CHROMA_FORMAT_YCBCR422:
        sampling = 0;
        break;
    case VIDEO_CHROMA_FORMAT_YCBCR444:
        sampling = 1;
        break;
    case VIDEO_CHROMA_FORMAT_RGB:
        sampling = 2;
        break;
    case VIDEO_CHROMA_FORMAT_YCBCR420:
        sampling = 3;
        break;
    default:
        // Without a known sampling the bit depth is left out as well; only the top bit remains.
        return 0x8000;
    }
    // 10-bit 4:2:2 gives 0x8090 and 12-bit RGB 0x80B2. The mask keeps the depth inside its four
    // bits, so 0 and 16 both encode as 15.
    return static_cast<uint16_t>(0x8000 | ((bitDepth - 1) & 0xf) << 4 | sampling);
}

struct ColourCodes {
    uint16_t primaries;
    uint16_t transfer;
    uint16_t matrix;
};

ColourCodes ColourOf(Colorimetry_e colorimetry)
{
    switch (colorimetry) {
    case COLORIMETRY_SMPTE_ST_170:
        return {5, 6, 5};
    case COLORIMETRY_BT2020YCCRGB:
        return {9, 14, 9};
    // Every other colorimetry is signalled with the H.273 codes of BT.709.
    default:
        return {1, 1, 1};
    }
}

} // namespace

bool IpmxCommon::ConstructCodeStreamHeaderData(uint32_t bitrateMbps, DisplayType_e type, uint32_t timeCode,
    uint16_t profile, uint16_t level, VideoChromaFormat_e chroma, uint16_t bitDepth, Colorimetry_e colorimetry,
    ZQ::CSlice<unsigned>& header)
{
    uint8_t bytes[kHeaderBytes] = {};
    ByteWriter w(bytes);
    // The writes from here on must follow the box layout exactly, as the lengths are constants and
    // not computed from what is written.
    w.U32(kVideoSupportBoxLength);
    w.Text("jpvs");
    w.U32(kVideoInformationBoxLength);
    w.Text("jpvi");
    w.U32(bitrateMbps);
    w.U32(FrameRateWord(type));
    w.U16(SamplingWord(chroma, bitDepth));
    w.U32(timeCode);
    w.U32(kProfileLevelBoxLength);
    w.Text("jxpl");
    w.U16(profile);
    w.U16(level);
    w.U32(kColourBoxLength);
    w.Text("colr");
    w.U8(kColourMethod);
    w.U8(0); // precedence
    w.U8(0); // approximation
    const ColourCodes colour = ColourOf(colorimetry);
    w.U16(colour.primaries);
    w.U16(colour.transfer);
    w.U16(colour.matrix);
    w.U8(0); // limited range, reserved bits
    static_assert(sizeof(unsigned) == 4, "header words are 32 bits");
    ZQ::CSlice<unsigned> words(kHeaderWords);
    // Copies bytes, not values, so memory order is kept. On a little-endian host the first word,
    // bytes 00 00 00 2A, therefore reads as 0x2A000000.
    std::memcpy(words.Data(), bytes, w.Size());
    header = words;
    return true;
}

bool IpmxCommon::ConvertBigLittleByteData(const ZQ::CSlice<unsigned>& in, ZQ::CSlice<unsigned>& out)
{
    if (in.IsEmpty())
        return false;
    // Working in a separate slice lets in and out be the same object. Swapping twice restores the
    // input, for example 0x2A000000 to 0x0000002A and back.
    ZQ::CSlice<unsigned> swapped(in.Length());
    for (size_t i = 0; i < in.Length(); ++i)
        swapped[i] = __builtin_bswap32(in[i]);
    out = swapped;
    return true;
}
