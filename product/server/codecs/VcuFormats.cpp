/*
 * Translates codec and picture descriptions through constant tables, so supporting another value
 * is mostly a matter of adding a row. Profiles and levels are searched by key, and the Check
 * functions read the same rows as the Convert functions, which keeps the two in agreement. Pixel
 * formats have no key: the enumerator's number is the row index, so the order of that table is
 * part of its meaning. A value without a row yields a sentinel or a fallback row instead of an
 * error.
 */
#include "codecs/VcuFormats.h"

#include <cstddef>
#include <cstdio>

namespace {

using Info = Dlv::PictureInfo_t;
using Codec = Dlv::VideoCodecInfo_t;

constexpr uint32_t NO_PROFILE = 0xFFFFFFFF;

// The row of a table whose first field is the key, or null.
template <typename Row, size_t N, typename Key>
const Row* FindRow(const Row (&rows)[N], Key key)
{
    // A linear search in which the first match wins, so a key should appear once per table. The
    // result points into the static table and stays valid.
    for (const Row& row : rows)
        if (row.key == key)
            return &row;
    return nullptr;
}

// One row serves both the check and the conversion. For example, 578 is 512 + 66, the baseline
// profile_idc with one flag bit added, and 0x86E is 0x800 + 110, High 10 with its intra flag.
struct ProfileRow {
    Codec::Profile_e key;
    uint32_t value;
    bool avc; // else HEVC
};

// AVC: profile_idc with the constraint flags above bit 8. HEVC: 0x1000000,
// general_profile_idc in the low byte and the range-extension constraint
// flags between.
constexpr ProfileRow PROFILES[] = {
    {Codec::PROFILE_AVC_BASELINE, 66, true},
    {Codec::PROFILE_AVC_CONSTRAINED_BASELINE, 578, true},
    {Codec::PROFILE_AVC_MAIN, 77, true},
    {Codec::PROFILE_AVC_HIGH, 100, true},
    {Codec::PROFILE_AVC_HIGH10, 110, true},
    {Codec::PROFILE_AVC_HIGH422, 122, true},
    {Codec::PROFILE_HEVC_MAIN, 0x1000001, false},
    {Codec::PROFILE_HEVC_MAIN_INTRA, 0x1FA0004, false},
    {Codec::PROFILE_HEVC_MAIN10, 0x1000002, false},
    {Codec::PROFILE_HEVC_MAIN10_INTRA, 0x1DA0004, false},
    {Codec::PROFILE_HEVC_MAIN422, 0x1F08004, false},
    {Codec::PROFILE_HEVC_MAIN422_10, 0x1D08004, false},
    {Codec::PROFILE_HEVC_MAIN422_10_INTRA, 0x1D20004, false},
    {Codec::PROFILE_AVC_HIGH10_INTRA, 0x86E, true},
    {Codec::PROFILE_AVC_HIGH422_INTRA, 0x87A, true},
};

// A value of 0 marks a level that is known but cannot be expressed as ten times its number, as
// with level 1b; CheckVcuCodecLevel rejects it for both codecs.
struct LevelRow {
    Codec::Level_e key;
    uint32_t value;
    bool hevc; // HEVC has it too (AVC has every level with a value)
};

constexpr LevelRow LEVELS[] = {
    {Codec::LEVEL_1, 10, true},
    {Codec::LEVEL_1B, 0, false},
    {Codec::LEVEL_1_1, 11, false},
    {Codec::LEVEL_1_2, 12, false},
    {Codec::LEVEL_1_3, 13, false},
    {Codec::LEVEL_2, 20, true},
    {Codec::LEVEL_2_1, 21, true},
    {Codec::LEVEL_2_2, 22, false},
    {Codec::LEVEL_3, 30, true},
    {Codec::LEVEL_3_1, 31, true},
    {Codec::LEVEL_3_2, 32, false},
    {Codec::LEVEL_4, 40, true},
    {Codec::LEVEL_4_1, 41, true},
    {Codec::LEVEL_4_2, 42, false},
    {Codec::LEVEL_5, 50, true},
    {Codec::LEVEL_5_1, 51, true},
    {Codec::LEVEL_5_2, 52, true},
    {Codec::LEVEL_6, 60, true},
    {Codec::LEVEL_6_1, 61, true},
    {Codec::LEVEL_6_2, 62, true},
};

// The row carries no key because FindFormat indexes by enumerator number. A new pixel format needs
// its row at the matching place, or every later format would pick up its neighbour's values.
struct FormatRow {
    uint32_t picFormat;
    TFourCC fourCC;         // hardware-layout flag clear
    TFourCC hardwareFourCC; // flag set
    XVidC_ColorFormat colorFormat;
};

constexpr TFourCC NONE = 0;
// Also stands in for formats that have no picture code of their own, so getting this code back
// does not prove that the format is supported.
constexpr uint32_t PIC_MONO8 = AL_PicFormatCode(AL_CHROMA_MONO, 8, 8);
constexpr XVidC_ColorFormat UNSUPPORTED = XVIDC_CSF_NOT_SUPPORTED;

// By pixel format number.
constexpr FormatRow FORMATS[] = {
    {AL_PicFormatCode(AL_CHROMA_4_2_0, 8, 8), AL_FourCC('I', '4', '2', '0'), NONE, UNSUPPORTED},    // YUV420P
    {PIC_MONO8, NONE, NONE, UNSUPPORTED},                                                          // YUVJ420P
    {AL_PicFormatCode(AL_CHROMA_4_2_0, 10, 10), AL_FourCC('I', '0', 'A', 'L'), NONE, UNSUPPORTED}, // YUV420P10
    {AL_PicFormatCode(AL_CHROMA_4_2_2, 8, 8), AL_FourCC('I', '4', '2', '2'), NONE, UNSUPPORTED},    // YUV422P
    {PIC_MONO8, NONE, NONE, UNSUPPORTED},                                                          // YUVJ422P
    {AL_PicFormatCode(AL_CHROMA_4_2_2, 10, 10), AL_FourCC('I', '2', 'A', 'L'), NONE, UNSUPPORTED}, // YUV422P10
    {AL_PicFormatCode(AL_CHROMA_4_4_4, 8, 8), NONE, NONE, UNSUPPORTED},                            // YUV444P
    {PIC_MONO8, NONE, NONE, UNSUPPORTED},                                                          // YUVJ444P
    {AL_PicFormatCode(AL_CHROMA_4_2_0, 8, 8), AL_FourCC('N', 'V', '1', '2'), AL_FourCC('N', 'V', '1', '2'),
        XVIDC_CSF_MEM_Y_UV8_420},
    {AL_PicFormatCode(AL_CHROMA_4_2_0, 10, 10), AL_FourCC('P', '0', '1', '0'), AL_FourCC('X', 'V', '1', '5'),
        XVIDC_CSF_MEM_Y_UV10_420},
    {AL_PicFormatCode(AL_CHROMA_4_2_2, 8, 8), AL_FourCC('N', 'V', '1', '6'), AL_FourCC('N', 'V', '1', '6'),
        XVIDC_CSF_MEM_Y_UV8},
    {AL_PicFormatCode(AL_CHROMA_4_2_2, 10, 10), AL_FourCC('P', '2', '1', '0'), AL_FourCC('X', 'V', '2', '0'),
        XVIDC_CSF_MEM_Y_UV10},
    {AL_PicFormatCode(AL_CHROMA_4_2_2, 8, 8), NONE, NONE, UNSUPPORTED},   // YUYV422
    {AL_PicFormatCode(AL_CHROMA_4_2_2, 10, 10), NONE, NONE, UNSUPPORTED}, // Y210
};

// Returned for numbers outside the table. Its picture code looks valid, but both FourCCs are 0 and
// the colour format is XVIDC_CSF_NOT_SUPPORTED, which is how a caller can tell.
constexpr FormatRow OTHER_FORMAT = {PIC_MONO8, NONE, NONE, UNSUPPORTED};

const FormatRow& FindFormat(Info::PixelFormat_e format)
{
    // The signed conversion lets one range test catch negative numbers as well as those past the
    // last row.
    const int i = static_cast<int>(format);
    return i >= 0 && i < static_cast<int>(sizeof FORMATS / sizeof FORMATS[0]) ? FORMATS[i] : OTHER_FORMAT;
}

} // namespace

bool CheckVcuCodecProfile(Dlv::VideoCodecInfo_t::Profile_e profile, bool avc)
{
    const ProfileRow* row = FindRow(PROFILES, profile);
    // A known profile of the other codec fails too: HEVC Main with avc set finds its row, but the
    // flags differ.
    return row && row->avc == avc;
}

uint32_t ConvertVideoProfileToVcuProfile(Dlv::VideoCodecInfo_t::Profile_e profile)
{
    const ProfileRow* row = FindRow(PROFILES, profile);
    return row ? row->value : NO_PROFILE;
}

bool CheckVcuCodecLevel(Dlv::VideoCodecInfo_t::Level_e level, bool avc)
{
    const LevelRow* row = FindRow(LEVELS, level);
    // Level 4.2 has the value 42 and no HEVC flag, so it passes for AVC and fails for HEVC; level
    // 4.1 passes for both.
    return row && row->value != 0 && (avc || row->hevc);
}

uint32_t ConvertVideoLevelToVcuLevel(Dlv::VideoCodecInfo_t::Level_e level)
{
    const LevelRow* row = FindRow(LEVELS, level);
    return row ? row->value : 0;
}

uint32_t ConvertVideoFormatToVcuPicFormat(Dlv::PictureInfo_t::PixelFormat_e format)
{
    return FindFormat(format).picFormat;
}

TFourCC GetVideoFormatFourCC(const Dlv::PictureInfo_t::PixelFormat_t& format)
{
    const FormatRow& row = FindFormat(format.format);
    // Planar formats have a FourCC only with the flag clear, so setting it on them gives 0. NV12
    // and NV16 give the same code either way, while P010 turns into XV15 and P210 into XV20.
    return format.hardware ? row.hardwareFourCC : row.fourCC;
}

Dlv::PictureInfo_t::PixelFormat_t ConvertToPicturePixelFormat(e_ChromaMode chromaMode, unsigned char bitDepth,
    bool hardware)
{
    Info::PixelFormat_t result;
    result.hardware = hardware;
    // The flag is already set on the result returned here, so callers must test the format rather
    // than the flag. An unsupported chroma mode also leaves the format unset, but prints nothing.
    if (bitDepth != 8 && bitDepth != 10) {
        std::printf("Unsupported bit depth %d\n", bitDepth);
        return result;
    }
    if (chromaMode == AL_CHROMA_4_2_0)
        result.format = bitDepth == 8 ? Info::PIXEL_FORMAT_NV12 : Info::PIXEL_FORMAT_P010;
    else if (chromaMode == AL_CHROMA_4_2_2)
        result.format = bitDepth == 8 ? Info::PIXEL_FORMAT_NV16 : Info::PIXEL_FORMAT_P210;
    return result;
}

XVidC_ColorFormat ConvertPixelFormatToXilinxColorFormat(Dlv::PictureInfo_t::PixelFormat_e format)
{
    // The hardware-layout flag plays no part here: a 10-bit semi-planar format maps to the same
    // DMA colour format whether its samples are packed or not.
    return FindFormat(format).colorFormat;
}
