// The media objects in FFmpeg's terms.

#include "dlv/Ffmpeg.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
}

namespace {

using Info = Dlv::PictureInfo_t;
using Codec = Dlv::VideoCodecInfo_t;

TEST(DlvFfmpeg, PixelFormats)
{
    // NV12 is listed with and without the hardware flag and gives the same FFmpeg format. The cast
    // 99 stands for a code outside the enumeration, which must map to AV_PIX_FMT_NONE just as
    // PIXEL_FORMAT_NONE does.
    const struct {
        Info::PixelFormat_e format;
        bool hardware;
        AVPixelFormat av;
    } cases[] = {
        {Info::PIXEL_FORMAT_YUV420P, false, AV_PIX_FMT_YUV420P}, {Info::PIXEL_FORMAT_YUV420P10, false, AV_PIX_FMT_YUV420P10LE},
        {Info::PIXEL_FORMAT_YUV422P, false, AV_PIX_FMT_YUV422P}, {Info::PIXEL_FORMAT_NV12, false, AV_PIX_FMT_NV12},
        {Info::PIXEL_FORMAT_NV12, true, AV_PIX_FMT_NV12},         {Info::PIXEL_FORMAT_P010, true, AV_PIX_FMT_P010LE},
        {Info::PIXEL_FORMAT_NV16, false, AV_PIX_FMT_NV16},        {Info::PIXEL_FORMAT_P210, true, AV_PIX_FMT_P210LE},
        {Info::PIXEL_FORMAT_YUYV422, false, AV_PIX_FMT_YUYV422},  {Info::PIXEL_FORMAT_RGB24, false, AV_PIX_FMT_RGB24},
        {Info::PIXEL_FORMAT_NONE, false, AV_PIX_FMT_NONE},        {static_cast<Info::PixelFormat_e>(99), false, AV_PIX_FMT_NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Dlv::ConvertToAvFramePixelFormat({c.format, c.hardware}), c.av) << c.format << " " << c.hardware;
}

TEST(DlvFfmpeg, ProfilesAndLevels)
{
    // FFmpeg's H.264 profiles are the profile_idc plus flag bits: constrained baseline is 66 + 512
    // = 578, and the intra profile is 110 with the intra flag. HEVC 4:2:2 10 bit maps to the
    // general range extensions profile. Codes without a counterpart give FF_PROFILE_UNKNOWN.
    const std::pair<Codec::Profile_e, int> profiles[] = {
        {Codec::PROFILE_AVC_BASELINE, 66}, {Codec::PROFILE_AVC_CONSTRAINED_BASELINE, 578}, {Codec::PROFILE_AVC_MAIN, 77},
        {Codec::PROFILE_AVC_HIGH, 100}, {Codec::PROFILE_AVC_HIGH10, 110}, {Codec::PROFILE_AVC_HIGH422, 122},
        {Codec::PROFILE_AVC_HIGH10_INTRA, 110 | FF_PROFILE_H264_INTRA}, {Codec::PROFILE_HEVC_MAIN, 1},
        {Codec::PROFILE_HEVC_MAIN10, 2}, {Codec::PROFILE_HEVC_MAIN422_10, FF_PROFILE_HEVC_REXT},
        {Codec::PROFILE_NONE, FF_PROFILE_UNKNOWN}, {static_cast<Codec::Profile_e>(27), FF_PROFILE_UNKNOWN},
    };
    for (const auto& p : profiles)
        EXPECT_EQ(Dlv::ConvertVideoProfileToAvProfile(p.first), p.second) << p.first;

    // (framework level, H.264 level_idc, H.265 general_level_idc)
    const struct {
        // One level enumeration serves both codecs, but their scales differ: H.264 uses ten times
        // the level and H.265 thirty times, so 5.2 is 52 and 156. Level 1b is the exception, with
        // 9. Levels that H.265 does not define, such as 1.1, 2.2 and 4.2, are unknown there while
        // still valid for H.264.
        Codec::Level_e level;
        int avc;
        int hevc;
    } levels[] = {
        {Codec::LEVEL_1, 10, 30}, {Codec::LEVEL_1B, 9, FF_LEVEL_UNKNOWN}, {Codec::LEVEL_1_1, 11, FF_LEVEL_UNKNOWN},
        {Codec::LEVEL_2_1, 21, 63}, {Codec::LEVEL_2_2, 22, FF_LEVEL_UNKNOWN}, {Codec::LEVEL_3_1, 31, 93},
        {Codec::LEVEL_4, 40, 120}, {Codec::LEVEL_4_2, 42, FF_LEVEL_UNKNOWN}, {Codec::LEVEL_5_2, 52, 156},
        {Codec::LEVEL_6_2, 62, 186}, {Codec::LEVEL_NONE, FF_LEVEL_UNKNOWN, FF_LEVEL_UNKNOWN},
        {static_cast<Codec::Level_e>(25), FF_LEVEL_UNKNOWN, FF_LEVEL_UNKNOWN},
    };
    for (const auto& l : levels) {
        EXPECT_EQ(Dlv::ConvertVideoLevelToAvAvcLevel(l.level), l.avc) << l.level;
        EXPECT_EQ(Dlv::ConvertVideoLevelToAvHevcLevel(l.level), l.hevc) << l.level;
    }
}

TEST(DlvFfmpeg, FieldOrderCodesOutsideTheKnownSetAreProgressive)
{
    using Picture = Dlv::PictureInfo_t;
    // The first member is an int so that codes outside AVFieldOrder, negative and very large ones
    // included, can be listed. The four interlaced orders share one scan type, so which field
    // comes first is not kept.
    const std::pair<int, Picture::ScanType_e> cases[] = {
        {AV_FIELD_UNKNOWN, Picture::SCAN_TYPE_PROGRESSIVE}, {AV_FIELD_PROGRESSIVE, Picture::SCAN_TYPE_PROGRESSIVE},
        {AV_FIELD_TT, Picture::SCAN_TYPE_INTERLACED},       {AV_FIELD_BB, Picture::SCAN_TYPE_INTERLACED},
        {AV_FIELD_TB, Picture::SCAN_TYPE_INTERLACED},       {AV_FIELD_BT, Picture::SCAN_TYPE_INTERLACED},
        {6, Picture::SCAN_TYPE_PROGRESSIVE},                {9, Picture::SCAN_TYPE_PROGRESSIVE},
        {-1, Picture::SCAN_TYPE_PROGRESSIVE},               {0x7fffffff, Picture::SCAN_TYPE_PROGRESSIVE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Dlv::ConvertFromAvFieldOrder(c.first), c.second) << c.first;
}

TEST(DlvFfmpeg, TimeStampsIn90kHzTicks)
{
    // A missing time stamp must not turn into 0, which is a valid time.
    EXPECT_EQ(Dlv::ConvertPtsToAvPts(Dlv::Pcr()), AV_NOPTS_VALUE);
    EXPECT_EQ(Dlv::ConvertPtsToAvPts(Dlv::Pcr(0)), 0);
    EXPECT_EQ(Dlv::ConvertPtsToAvPts(Dlv::Pcr(1000000)), 90000);
    // Microseconds become ticks by * 9 / 100: 16666 gives 1499.94, cut to 1499.
    EXPECT_EQ(Dlv::ConvertPtsToAvPts(Dlv::Pcr(16666)), 1499) << "rounded down";
    EXPECT_EQ(Dlv::ConvertPtsToAvPts(Dlv::Pcr(95443717678ull)), 8589934591ll) << "2^33 - 1 ticks";
    // Here the product with 9 exceeds 64 bits although the result fits, so the expected value is
    // computed in 128 bits; a 64-bit product would wrap.
    EXPECT_EQ(Dlv::ConvertPtsToAvPts(Dlv::Pcr(UINT64_MAX / 2)), static_cast<int64_t>((unsigned __int128)(UINT64_MAX / 2) * 9 / 100));
}

} // namespace
