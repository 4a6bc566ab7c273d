// The format and frame descriptors of a camera, from the VideoStreaming
// class-specific bytes of its configuration.

#include "UsbFixture.h"
#include "UvcDescriptorBytes.h"

#include "usb/uvc_backend.h"

#include <cstring>

namespace UsbTest {
namespace {

using UvcBackend::FormatDesc;
using UvcBackend::FrameDesc;
// The length comes from the buffer itself, so a test that wants a wrong size has to put it in the
// descriptor bytes or call the parser directly.
std::vector<FormatDesc> Parse(const Bytes& b) { return UvcBackend::ParseVideoStreaming(b.data(), static_cast<int>(b.size())); }

class UvcFormats : public UsbFixture {};

// Goes the whole way from a plugged camera to its formats: context, device search, descriptor
// read. The ASSERTs stop at the first failed step, because the later ones use the pointer or list
// it fills.
TEST_F(UvcFormats, TheWebcamsMjpegAndUncompressedFormats)
{
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::WebcamWithMicrophone()));
    uvc_context_t* context = nullptr;
    ASSERT_EQ(UvcBackend::Init(&context), UVC_SUCCESS);
    uvc_device_t* device = nullptr;
    ASSERT_EQ(UvcBackend::FindDevice(context, 0x1d6b, 0x0301, nullptr, &device), UVC_SUCCESS);
    std::vector<FormatDesc> formats;
    ASSERT_EQ(UvcBackend::GetFormatDescs(device, &formats), UVC_SUCCESS);
    // The formats sit in the test's own vector, so they can be checked after the device and
    // context are gone. The device is released first, while its context still exists.
    UvcBackend::UnrefDevice(device);
    UvcBackend::Exit(context);

    ASSERT_EQ(formats.size(), 2u);
    const FormatDesc& mjpeg = formats[0];
    EXPECT_EQ(mjpeg.subtype, 0x06);
    EXPECT_EQ(mjpeg.formatIndex, 1);
    EXPECT_EQ(mjpeg.defaultFrameIndex, 1);
    ASSERT_EQ(mjpeg.frames.size(), 1u);
    EXPECT_EQ(mjpeg.frames[0].subtype, 0x07);
    EXPECT_EQ(mjpeg.frames[0].width, 640);
    EXPECT_EQ(mjpeg.frames[0].height, 480);
    EXPECT_EQ(mjpeg.frames[0].defaultFrameInterval, 333333u);
    EXPECT_EQ(mjpeg.frames[0].maxVideoFrameBufferSize, 640u * 480 * 2);
    EXPECT_EQ(mjpeg.frames[0].intervals, (std::vector<uint32_t>{333333}));

    const FormatDesc& yuy2 = formats[1];
    EXPECT_EQ(yuy2.subtype, 0x04);
    EXPECT_EQ(yuy2.formatIndex, 2);
    EXPECT_EQ(std::memcmp(yuy2.guid.data(), "YUY2", 4), 0);
    EXPECT_EQ(yuy2.bitsPerPixelOrFlags, 16);
    ASSERT_EQ(yuy2.frames.size(), 2u);
    EXPECT_EQ(yuy2.frames[0].frameIndex, 1);
    EXPECT_EQ(yuy2.frames[0].width, 640);
    EXPECT_EQ(yuy2.frames[0].intervals, (std::vector<uint32_t>{333333, 666666}));
    EXPECT_EQ(yuy2.frames[1].frameIndex, 2);
    EXPECT_EQ(yuy2.frames[1].width, 320);
    EXPECT_EQ(yuy2.frames[1].height, 240);
    EXPECT_EQ(yuy2.frames[1].intervals, (std::vector<uint32_t>{333333}));
}

TEST_F(UvcFormats, OnlyVideoDevicesAreFound)
{
    Host().Plug("1-1", SimBoard::UsbCatalogue::Headset());
    Host().Plug("1-2", SimBoard::UsbCatalogue::WebcamWithMicrophone());
    uvc_context_t* context = nullptr;
    ASSERT_EQ(UvcBackend::Init(&context), UVC_SUCCESS);
    uvc_device_t* device = nullptr;
    EXPECT_EQ(UvcBackend::FindDevice(context, 0x1d6b, 0x0102, nullptr, &device), UVC_ERROR_NO_DEVICE);
    // Ids of 0 match any vendor and product. The headset was plugged first, yet the device
    // returned has to be one with formats.
    ASSERT_EQ(UvcBackend::FindDevice(context, 0, 0, nullptr, &device), UVC_SUCCESS); // any camera
    std::vector<FormatDesc> formats;
    EXPECT_EQ(UvcBackend::GetFormatDescs(device, &formats), UVC_SUCCESS);
    EXPECT_EQ(formats.size(), 2u);
    UvcBackend::UnrefDevice(device);
    UvcBackend::Exit(context);
    EXPECT_STREQ(UvcBackend::StrError(UVC_ERROR_NO_DEVICE), "No such device");
}

// Nine descriptors go in and three formats come out. A frame joins the format before it when their
// subtypes pair up: 0x05 with 0x04, 0x11 with 0x10.
TEST(UvcParser, FrameKindsAndIntervalRanges)
{
    const Bytes bytes = Concat({
        Bytes{14, 0x24, 0x01, 3, 0, 0, 0x81, 0, 2, 0, 0, 0, 1, 0}, // input header: not a format
        Frame(0x07, 1, 64, 64, {1}),                               // a frame before any format: ignored
        Format(0x04, 1, 2), Frame(0x05, 1, 1920, 1080, {}), Frame(0x07, 9, 8, 8, {1}), // MJPEG frame: not of this format
        Frame(0x05, 2, 1280, 720, {333333, 400000, 500000}),
        Format(0x10, 2, 1), Frame(0x11, 1, 800, 600, {200000}),
        Format(0x06, 3, 0),
    });
    const auto formats = Parse(bytes);
    ASSERT_EQ(formats.size(), 3u);
    ASSERT_EQ(formats[0].frames.size(), 2u);
    const FrameDesc& range = formats[0].frames[0];
    // An interval count of 0 marks a continuous range: the three values that follow are minimum,
    // maximum and step, so none of them may land in the list of intervals.
    EXPECT_EQ(range.frameIntervalType, 0);
    EXPECT_EQ(range.minFrameInterval, 166666u);
    EXPECT_EQ(range.maxFrameInterval, 1000000u);
    EXPECT_EQ(range.frameIntervalStep, 166666u);
    EXPECT_TRUE(range.intervals.empty());
    EXPECT_EQ(formats[0].frames[1].intervals, (std::vector<uint32_t>{333333, 400000, 500000}));
    // Format() pads to 21 bytes and then adds 12, 1, 4, 3, so bits per pixel is read at offset 21
    // and the aspect ratio at 23 and 24.
    EXPECT_EQ(formats[0].bitsPerPixelOrFlags, 12);
    EXPECT_EQ(formats[0].aspectRatioX, 4);
    EXPECT_EQ(formats[0].aspectRatioY, 3);
    EXPECT_EQ(formats[1].subtype, 0x10);
    ASSERT_EQ(formats[1].frames.size(), 1u);
    // 800 pixels at 2 bytes give 1600. Subtype 0x11 has its default interval at offset 17 and
    // bytes per line at 22; read with the layout of 0x05, these values would come out wrong.
    EXPECT_EQ(formats[1].frames[0].bytesPerLine, 1600u);
    EXPECT_EQ(formats[1].frames[0].defaultFrameInterval, 333333u);
    EXPECT_EQ(formats[1].frames[0].intervals, (std::vector<uint32_t>{200000}));
    EXPECT_EQ(formats[2].subtype, 0x06);
    EXPECT_TRUE(formats[2].frames.empty());
}

TEST(UvcParser, CutDescriptorsEndTheWalkWithoutReadingPastThem)
{
    // The lengths are 27, 34, 11 and 38 bytes, 110 in all, so the cuts fall on the borders between
    // descriptors as well as inside them.
    const Bytes whole = Concat({Format(0x04, 1, 1), Frame(0x05, 1, 640, 480, {333333, 666666}), Format(0x06, 2, 1),
                                Frame(0x07, 1, 320, 240, {})});
    // Every prefix, each in a buffer of exactly its length (ASan sees an over-read).
    for (size_t n = 0; n <= whole.size(); ++n) {
        // The empty prefix gets one byte, so that the pointer passed with length 0 still points to
        // real storage.
        const std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
        std::memcpy(cut.get(), whole.data(), n);
        const auto formats = UvcBackend::ParseVideoStreaming(cut.get(), static_cast<int>(n));
        size_t frames = 0;
        for (const auto& f : formats) frames += f.frames.size();
        EXPECT_LE(formats.size(), 2u);
        if (n == whole.size()) {
            EXPECT_EQ(frames, 2u);
        }
    }
    // A frame claiming more intervals than it holds keeps those it holds;
    // a length field below the fields' size ends the walk.
    Bytes frame = Frame(0x05, 1, 640, 480, {333333, 666666});
    // Offset 25 holds the interval count. The descriptor is 34 bytes long, which leaves (34 - 26)
    // / 4 = 2 intervals whatever the count claims.
    frame[25] = 9;
    auto formats = Parse(Concat({Format(0x04, 1, 1), frame}));
    ASSERT_EQ(formats.size(), 1u);
    ASSERT_EQ(formats[0].frames.size(), 1u);
    EXPECT_EQ(formats[0].frames[0].intervals, (std::vector<uint32_t>{333333, 666666}));
    // A full format of this subtype takes 27 bytes. Length byte and buffer shrink together to 20,
    // so the frame still starts where the length says and it is the size that gets the format
    // refused.
    Bytes shortFormat = Format(0x04, 1, 1);
    shortFormat[0] = 20;
    shortFormat.resize(20);
    EXPECT_TRUE(Parse(Concat({shortFormat, Frame(0x05, 1, 640, 480, {1})})).empty());
    // A length of 0 would never move a walk forward, so it has to end there.
    EXPECT_TRUE(Parse(Bytes{0, 0x24, 0x04}).empty());
    EXPECT_TRUE(UvcBackend::ParseVideoStreaming(nullptr, 10).empty());
}

} // namespace
} // namespace UsbTest
