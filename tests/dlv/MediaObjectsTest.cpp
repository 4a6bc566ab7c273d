// Time stamps and their arithmetic, fragments, access units and the codec
// information a video stream carries.

#include "dlv/AccessUnit.h"
#include "dlv/Fragment.h"
#include "dlv/Math.h"
#include "dlv/Pcr.h"
#include "dlv/VideoCodecInfo.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Dlv::Pcr;

TEST(Pcr, MpegBaseAndExtensionBecomeMicroseconds)
{
    EXPECT_EQ(Pcr::CLOCK_FREQUENCY, 1000000u);
    struct Case {
        uint64_t base;
        uint32_t extension;
        uint64_t us;
    } cases[] = {
        {90000, 0, 1000000},            // one second
        {0, 27, 1},                     // 27 MHz ticks: 27 per microsecond
        {0, 26, 0},                     // rounded down
        {1, 0, 11},                     // 300 ticks
        {9, 0, 100},                    // the 90 kHz delay of a resampler
        {1, 299, 22},                   // 599 ticks
        {0x1FFFFFFFF, 299, 95443717688}, // the largest 33-bit base: no overflow on the way
    };
    for (const Case& c : cases) {
        const Pcr pcr(c.base, c.extension);
        EXPECT_TRUE(pcr.IsValid());
        EXPECT_EQ(pcr.GetValue(), c.us) << c.base << "/" << c.extension;
    }
}

TEST(Pcr, SumAndDifferenceKeepValidityAndWrap)
{
    EXPECT_EQ(Pcr(1000) + Pcr(234), Pcr(1234));
    EXPECT_EQ(Pcr(1234) - Pcr(234), Pcr(1000));
    Pcr t(10);
    t += Pcr(5);
    t -= Pcr(3);
    EXPECT_EQ(t, Pcr(12));

    // A time base plus an offset, less a converter's delay given at 90 kHz.
    EXPECT_EQ(Pcr(5000000) + Pcr(21333) - Pcr(9, 0), Pcr(5021233));

    // Below zero the difference wraps, and adding back restores it.
    const Pcr early = Pcr(0) - Pcr(100);
    EXPECT_TRUE(early.IsValid());
    EXPECT_EQ(early.GetValue(), UINT64_MAX - 99);
    EXPECT_EQ(early + Pcr(100), Pcr(0));

    // No time stamp on either side gives none.
    for (const Pcr& r : {Pcr() + Pcr(1), Pcr(1) + Pcr(), Pcr() - Pcr(1), Pcr(1) - Pcr(), Pcr() + Pcr()})
        EXPECT_FALSE(r.IsValid());
}

TEST(Math, ScaleUsesAWideIntermediateProduct)
{
    struct Case {
        uint64_t a, b, c, result;
    } cases[] = {
        {1024, Pcr::CLOCK_FREQUENCY, 48000, 21333}, // a block of samples at 48 kHz
        {3, 10, 4, 7},                              // rounded down
        {UINT64_MAX, 1000000, 1000000, UINT64_MAX}, // a × b beyond 64 bits
        {1ull << 62, 1ull << 40, 1ull << 50, 1ull << 52},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {UINT64_MAX, 2, 1, UINT64_MAX}, // quotient beyond 64 bits: the largest value
        {5, 7, 0, 0},                   // no divisor
        {0, UINT64_MAX, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Dlv::Math::Scale(c.a, c.b, c.c), c.result) << c.a << " * " << c.b << " / " << c.c;
}

Dlv::VideoCodecInfo_t HevcStream()
{
    Dlv::VideoCodecInfo_t info;
    info.codec = 3;
    info.profile = Dlv::VideoCodecInfo_t::PROFILE_HEVC_MAIN422_10;
    info.level = Dlv::VideoCodecInfo_t::LEVEL_5_1;
    info.pictureInfo.width = 3840;
    info.pictureInfo.height = 2160;
    info.pictureInfo.frameRateNum = 60;
    info.pictureInfo.pixelFormat = {Dlv::PictureInfo_t::PIXEL_FORMAT_P210, false};
    info.pictureInfo.scanType = Dlv::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    return info;
}

TEST(VideoCodecInfo, EqualityCoversEveryFieldAndTheText)
{
    const Dlv::VideoCodecInfo_t none;
    EXPECT_EQ(none.codec, 0u);
    EXPECT_EQ(none.profile, Dlv::VideoCodecInfo_t::PROFILE_NONE);
    EXPECT_EQ(none.level, Dlv::VideoCodecInfo_t::LEVEL_NONE);
    EXPECT_EQ(none.pictureInfo.pixelFormat.format, Dlv::PictureInfo_t::PIXEL_FORMAT_NONE);

    const Dlv::VideoCodecInfo_t stream = HevcStream();
    EXPECT_EQ(Dlv::GetVideoCodecInfoString(stream),
        "codec 3, profile 20, level 20, 3840x2160 60/1 fps, pixel format 11, scan type 1");
    EXPECT_EQ(stream, HevcStream());
    EXPECT_NE(stream, none);

    auto changed = HevcStream();
    changed.codec = 2;
    EXPECT_NE(changed, stream) << "codec";
    changed = HevcStream();
    changed.profile = Dlv::VideoCodecInfo_t::PROFILE_HEVC_MAIN10;
    EXPECT_NE(changed, stream) << "profile";
    changed = HevcStream();
    changed.level = Dlv::VideoCodecInfo_t::LEVEL_5_2;
    EXPECT_NE(changed, stream) << "level";
    changed = HevcStream();
    changed.pictureInfo.scanType = Dlv::PictureInfo_t::SCAN_TYPE_INTERLACED;
    EXPECT_NE(changed, stream) << "picture information";
}

TEST(AccessUnit, CarriesDataTimeStampsCodecAndFrameType)
{
    EXPECT_EQ(Dlv::VideoAccessUnit::FRAME_TYPE_UNKNOWN, 0u);
    EXPECT_EQ(Dlv::VideoAccessUnit::FRAME_TYPE_B, 1u);
    EXPECT_EQ(Dlv::VideoAccessUnit::FRAME_TYPE_P, 2u);
    EXPECT_EQ(Dlv::VideoAccessUnit::FRAME_TYPE_I, 3u);

    uint8_t bytes[] = {0, 0, 0, 1, 0x65};
    const auto copy = ZQ::CSlice<uint8_t>::Copy(bytes, sizeof bytes);
    const Dlv::AccessUnit unit(copy, Pcr(40000), Pcr(20000));
    Dlv::VideoAccessUnit video(unit, HevcStream());
    EXPECT_EQ(video.GetData(), copy);
    EXPECT_EQ(video.GetPts(), Pcr(40000));
    EXPECT_EQ(video.GetDts(), Pcr(20000));
    EXPECT_EQ(video.GetCodecInfo(), HevcStream());
    EXPECT_EQ(video.GetFrameType(), Dlv::VideoAccessUnit::FRAME_TYPE_UNKNOWN);
    video.SetFrameType(Dlv::VideoAccessUnit::FRAME_TYPE_I);
    EXPECT_EQ(video.GetFrameType(), Dlv::VideoAccessUnit::FRAME_TYPE_I);

    // Through its base it is a plain access unit; its bytes stay its own.
    const Dlv::AccessUnit& base = video;
    bytes[4] = 0x41;
    EXPECT_EQ(base.GetData()[4], 0x65);

    // A fragment views what it is given; the end-of-frame marker is empty.
    const Dlv::Fragment fragment(ZQ::CSlice<uint8_t>(bytes, sizeof bytes), Pcr(), 0);
    EXPECT_FALSE(fragment.GetData().IsOwner());
    EXPECT_EQ(fragment.GetData()[4], 0x41);
    EXPECT_FALSE(fragment.GetPts().IsValid());
    const Dlv::Fragment endOfFrame(ZQ::CSlice<uint8_t>(), Pcr(7), 0);
    EXPECT_TRUE(endOfFrame.GetData().IsEmpty());
    EXPECT_EQ(endOfFrame.GetPts(), Pcr(7));
}

} // namespace
