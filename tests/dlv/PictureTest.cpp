// Picture formats, their planes, and pictures that own or view their planes.

#include "dlv/Picture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Info = Dlv::PictureInfo_t;

// Frame rate and scan type keep their defaults. Each call makes a new record, so two pictures
// share one only when they are given the same pointer.
std::shared_ptr<Info> Format(Info::PixelFormat_e format, uint64_t width, uint64_t height, bool hardware = false)
{
    auto info = std::make_shared<Info>();
    info->width = width;
    info->height = height;
    info->pixelFormat = {format, hardware};
    return info;
}

// Checks layout, chroma and depth from one table. The last two rows have an unusable width: they
// give no planes, yet chroma and depth remain, since those depend on the pixel format alone.
TEST(PictureInfo, PlanesChromaAndDepthOfEachPixelFormat)
{
    using P = std::vector<Dlv::PlaneLayout_t>;
    struct Case {
        Info::PixelFormat_e format;
        // The flag changes the layout of 10-bit formats: in memory a sample takes two bytes, so
        // 1920 samples need 3840, while the hardware form packs three samples into four bytes,
        // 1920 / 3 * 4 = 2560. A started group counts in full: 1921 samples need 641 groups, 2564
        // bytes.
        bool hardware;
        uint64_t width, height;
        // Each plane is {bytes per line, lines}, not samples. Packed formats have a single plane:
        // RGB24 at 1366 pixels takes 4098 bytes, and YUYV422 rounds 3 pixels up to 4, at two bytes
        // each, for 8.
        P planes;
        Info::ChromaFormat_e chroma;
        unsigned depth;
    } cases[] = {
        {Info::PIXEL_FORMAT_YUV420P, false, 1920, 1080, {{1920, 1080}, {960, 540}, {960, 540}}, Info::CHROMA_FORMAT_420, 8},
        {Info::PIXEL_FORMAT_YUV420P, false, 5, 3, {{5, 3}, {3, 2}, {3, 2}}, Info::CHROMA_FORMAT_420, 8}, // odd: rounded up
        {Info::PIXEL_FORMAT_YUVJ420P, false, 4, 2, {{4, 2}, {2, 1}, {2, 1}}, Info::CHROMA_FORMAT_420, 8},
        {Info::PIXEL_FORMAT_YUV420P10, false, 4, 2, {{8, 2}, {4, 1}, {4, 1}}, Info::CHROMA_FORMAT_420, 10},
        {Info::PIXEL_FORMAT_YUV422P, false, 4, 1, {{4, 1}, {2, 1}, {2, 1}}, Info::CHROMA_FORMAT_422, 8},
        {Info::PIXEL_FORMAT_YUV422P10, false, 4, 1, {{8, 1}, {4, 1}, {4, 1}}, Info::CHROMA_FORMAT_422, 10},
        {Info::PIXEL_FORMAT_YUV444P, false, 4, 1, {{4, 1}, {4, 1}, {4, 1}}, Info::CHROMA_FORMAT_444, 8},
        {Info::PIXEL_FORMAT_YUVJ444P, false, 4, 1, {{4, 1}, {4, 1}, {4, 1}}, Info::CHROMA_FORMAT_444, 8},
        {Info::PIXEL_FORMAT_NV12, false, 1920, 1080, {{1920, 1080}, {1920, 540}}, Info::CHROMA_FORMAT_420, 8},
        {Info::PIXEL_FORMAT_P010, false, 1920, 1080, {{3840, 1080}, {3840, 540}}, Info::CHROMA_FORMAT_420, 10},
        {Info::PIXEL_FORMAT_P010, true, 1920, 1080, {{2560, 1080}, {2560, 540}}, Info::CHROMA_FORMAT_420, 10}, // XV15
        {Info::PIXEL_FORMAT_NV16, false, 1920, 1080, {{1920, 1080}, {1920, 1080}}, Info::CHROMA_FORMAT_422, 8},
        {Info::PIXEL_FORMAT_P210, true, 1921, 2, {{2564, 2}, {2564, 2}}, Info::CHROMA_FORMAT_422, 10}, // XV20
        {Info::PIXEL_FORMAT_YUYV422, false, 3, 2, {{8, 2}}, Info::CHROMA_FORMAT_422, 8},
        {Info::PIXEL_FORMAT_Y210, false, 4, 2, {{16, 2}}, Info::CHROMA_FORMAT_422, 10},
        {Info::PIXEL_FORMAT_RGB24, false, 1366, 768, {{4098, 768}}, Info::CHROMA_FORMAT_444, 8},
        {Info::PIXEL_FORMAT_NONE, false, 1920, 1080, {}, Info::CHROMA_FORMAT_NONE, 0},
        {static_cast<Info::PixelFormat_e>(15), false, 1920, 1080, {}, Info::CHROMA_FORMAT_NONE, 0},
        {Info::PIXEL_FORMAT_YUV420P, false, 0, 1080, {}, Info::CHROMA_FORMAT_420, 8},
        {Info::PIXEL_FORMAT_YUV420P, false, 1ull << 33, 1080, {}, Info::CHROMA_FORMAT_420, 8},
    };
    for (const Case& c : cases) {
        const auto info = Format(c.format, c.width, c.height, c.hardware);
        EXPECT_EQ(Dlv::GetPlaneLayout(*info), c.planes) << c.format << " " << c.width << "x" << c.height;
        EXPECT_EQ(Dlv::GetPictureChroma(info->pixelFormat), c.chroma) << c.format;
        EXPECT_EQ(Dlv::GetPictureBitDepth(info->pixelFormat), c.depth) << c.format;
    }
}

TEST(PictureInfo, DefaultsEqualityAndText)
{
    Info info;
    EXPECT_EQ(info.width, 0u);
    EXPECT_EQ(info.pixelFormat.format, Info::PIXEL_FORMAT_NONE);
    EXPECT_EQ(info.frameRateNum, 0u);
    // The default rate is 0/1, so the denominator is not zero even in an unset record.
    EXPECT_EQ(info.frameRateDen, 1u);
    EXPECT_EQ(info.scanType, Info::SCAN_TYPE_NONE);

    info.width = 1920;
    info.height = 1080;
    info.frameRateNum = 60000;
    info.frameRateDen = 1001;
    info.pixelFormat = {Info::PIXEL_FORMAT_P010, true};
    info.scanType = Info::SCAN_TYPE_PROGRESSIVE;
    // Format and scan type appear as their enumeration numbers, so renumbering either enumeration
    // changes this text.
    EXPECT_EQ(Dlv::GetPictureInfoString(info), "1920x1080 60000/1001 fps, pixel format 9 hw, scan type 1");
    Info other = info;
    EXPECT_EQ(other, info);
    // Equality reaches into the nested pixel format, so the hardware flag alone makes two records
    // differ.
    other.pixelFormat.hardware = false;
    EXPECT_NE(other, info);
}

TEST(Picture, AllocatesThePlanesOfItsFormatUnlessTheyLieElsewhere)
{
    const Dlv::Picture picture(Format(Info::PIXEL_FORMAT_YUV422P, 4, 2), Dlv::Pcr(90000), false);
    ASSERT_FALSE(picture.IsEmpty());
    EXPECT_EQ(picture.GetPts(), Dlv::Pcr(90000));
    // 4:2:2 halves the chroma width but not its height: 2 bytes * 2 lines = 4 for each chroma
    // plane, against 4 * 2 = 8 for luma.
    const size_t lengths[] = {8, 4, 4};
    const uint64_t lines[] = {4, 2, 2};
    for (unsigned i = 0; i < 3; ++i) {
        const auto channel = picture.GetChannel(i);
        EXPECT_EQ(channel.Length(), lengths[i]) << i;
        EXPECT_EQ(picture.GetLineSize(i), lines[i]) << i;
        for (uint8_t b : channel)
            EXPECT_EQ(b, 0);
    }
    // An index past the last plane gives an empty slice and a line size of 0 instead of failing.
    EXPECT_TRUE(picture.GetChannel(3).IsEmpty());
    EXPECT_EQ(picture.GetLineSize(3), 0u);

    // Writing through a channel's slice changes the picture (and its copies).
    const Dlv::Picture copy = picture;
    // The picture is const, yet its slice is writable: constness covers the picture object, not
    // the samples it shares.
    picture.GetChannel(1)[3] = 0x5a;
    EXPECT_EQ(copy.GetChannel(1)[3], 0x5a);

    const Dlv::Picture external(Format(Info::PIXEL_FORMAT_YUV422P, 4, 2), Dlv::Pcr(), true);
    // The hardware flag alone prevents allocation, even though the last argument is false as for
    // the first picture.
    const Dlv::Picture hardware(Format(Info::PIXEL_FORMAT_NV16, 4, 2, true), Dlv::Pcr(), false);
    for (const Dlv::Picture* p : {&external, &hardware}) {
        // IsEmpty does not look at the planes: a picture with a format but no memory counts as not
        // empty, so check the channel before reading samples.
        EXPECT_FALSE(p->IsEmpty());
        EXPECT_TRUE(p->GetChannel(0).IsEmpty());
    }
    EXPECT_FALSE(external.GetPts().IsValid());
    EXPECT_TRUE(Dlv::Picture(nullptr, Dlv::Pcr(), false).IsEmpty());
    EXPECT_TRUE(Dlv::Picture().IsEmpty());
}

TEST(Picture, ACopyWithItsOwnDataOutlivesTheMemoryItViewed)
{
    std::vector<uint8_t> buffer = {1, 2, 3, 4, 5, 6};
    Dlv::Picture view(Format(Info::PIXEL_FORMAT_RGB24, 2, 1), Dlv::Pcr(7), true);
    view.SetChannel(0, ZQ::CSlice<uint8_t>(buffer.data(), buffer.size()), 6);
    view.SetChannel(3, ZQ::CSlice<uint8_t>(buffer.data(), 1), 1); // beyond the last channel: ignored

    // With both flags false the copy keeps the viewed memory and the same information record; with
    // both true it gets its own of each.
    const Dlv::Picture shared(view, false, false);
    const Dlv::Picture own(view, true, true);
    // Changed only after both copies exist, so the value each one shows tells whether it views the
    // buffer or owns its bytes.
    buffer[0] = 99;

    EXPECT_EQ(shared.GetChannel(0)[0], 99) << "a plain copy still views the memory";
    EXPECT_EQ(shared.GetInfo(), view.GetInfo());
    EXPECT_EQ(own.GetChannel(0), ZQ::CSlice<uint8_t>::Copy(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}.data(), 6));
    EXPECT_EQ(own.GetLineSize(0), 6u);
    // Compares the pointers, while the next check compares the records they point to.
    EXPECT_NE(own.GetInfo(), view.GetInfo()) << "a record of its own";
    EXPECT_EQ(*own.GetInfo(), *view.GetInfo());
    EXPECT_EQ(own.GetPts(), Dlv::Pcr(7));
}

TEST(Pcr, TimeStampOrNone)
{
    Dlv::Pcr none;
    EXPECT_FALSE(none.IsValid());
    // An invalid stamp also reads as 0, so only IsValid tells it from a real time of 0.
    EXPECT_EQ(none.GetValue(), 0u);
    Dlv::Pcr stamp(123456789);
    EXPECT_TRUE(stamp.IsValid());
    EXPECT_EQ(stamp.GetValue(), 123456789u);
    EXPECT_NE(stamp, none);
    // Equality with a default stamp shows that the earlier value plays no part once the stamp is
    // invalid.
    stamp.SetInvalid();
    EXPECT_EQ(stamp, none);
    EXPECT_NE(Dlv::Pcr(0), none) << "a time stamp of 0 is still one";
}

} // namespace
