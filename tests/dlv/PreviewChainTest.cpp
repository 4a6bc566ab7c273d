// The plug-in loader, the "ffmpeg" picture scaler and the JPEG encode chain:
// one scaled picture of the set size and format per picture put in, one
// complete JPEG image per picture encoded, decoded back by libavcodec with
// the source's colours.

#include "dlv/Ffmpeg.h"
#include "dlv/PictureScaler.h"
#include "dlv/Plugin.h"
#include "dlv/VideoEncodeChain.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Info = Dlv::PictureInfo_t;

// A picture of one colour in every pixel: Y, Cb, Cr (or R, G, B).
Dlv::Picture Solid(Info::PixelFormat_e format, uint64_t w, uint64_t h, uint8_t a, uint8_t b, uint8_t c)
{
    auto info = std::make_shared<Info>();
    info->width = w;
    info->height = h;
    info->pixelFormat = {format, false};
    // Every test picture carries the time stamp 1234, which the scaler test expects to find again
    // on the scaled picture.
    Dlv::Picture picture(info, Dlv::Pcr(1234), false);
    if (format == Info::PIXEL_FORMAT_RGB24) {
        auto plane = picture.GetChannel(0);
        // Only whole triplets are written. Testing i + 2 against the length, not i against the
        // length minus 2, keeps the unsigned arithmetic from wrapping on a plane shorter than two
        // bytes.
        for (size_t i = 0; i + 2 < plane.Length(); i += 3) {
            plane[i] = a;
            plane[i + 1] = b;
            plane[i + 2] = c;
        }
        return picture;
    }
    const uint8_t values[3] = {a, b, c};
    for (unsigned i = 0; i < 3; ++i) {
        auto plane = picture.GetChannel(i);
        // Filling the whole plane length makes the chroma subsampling and any row padding
        // irrelevant here.
        std::fill(plane.Data(), plane.Data() + plane.Length(), values[i]);
    }
    return picture;
}

// Its methods are bound as callbacks by address, so a Collected must stay in place while it is
// subscribed. The tests clear the vectors between cases to count one case's output alone.
struct Collected {
    std::vector<Dlv::Picture> pictures;
    std::vector<Dlv::VideoAccessUnit> units;
    void Picture(const Dlv::Picture& p) { pictures.push_back(p); }
    void Unit(const Dlv::VideoAccessUnit& u) { units.push_back(u); }
};

// The first pixel of a JPEG image decoded by libavcodec: Y, Cb, Cr and the
// decoded size and pixel format.
struct Decoded {
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int y = 0, cb = 0, cr = 0;
};
// Sends the image as a single packet and asks for one frame, with no flush in between, so it
// succeeds only if that one packet holds a complete picture. Failure is reported by the return
// value, and out then keeps its defaults.
bool Decode(const ZQ::CSlice<uint8_t>& image, Decoded& out)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
    // The packet only borrows the bytes, which is why the const is cast away and the pointer is
    // cleared again before the packet is freed.
    packet->data = const_cast<uint8_t*>(image.Data());
    packet->size = static_cast<int>(image.Length());
    ok = ok && avcodec_send_packet(ctx, packet) == 0 && avcodec_receive_frame(ctx, frame) == 0;
    if (ok) {
        out.width = frame->width;
        out.height = frame->height;
        out.format = static_cast<AVPixelFormat>(frame->format);
        // The samples come from the middle of the picture: for 96x48 that is row 24, column 48 of
        // the luma.
        out.y = frame->data[0][frame->linesize[0] * (frame->height / 2) + frame->width / 2];
        // Chroma is read at full-height row 24 but at column 96 / 4 = 24, the middle of a 48-wide
        // 4:2:2 plane and still inside a 96-wide 4:4:4 one. The row holds only for formats whose
        // chroma has the full height.
        out.cb = frame->data[1][frame->linesize[1] * (frame->height / 2) + frame->width / 4];
        out.cr = frame->data[2][frame->linesize[2] * (frame->height / 2) + frame->width / 4];
    }
    packet->data = nullptr;
    packet->size = 0;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return ok;
}

TEST(PluginLoader, LoadsTheFfmpegSetOnceAndKnowsNoOther)
{
    auto& loader = Dlv::Plugin::Instance();
    EXPECT_TRUE(loader.Initialize("ffmpeg"));
    // Loading the same set again must succeed too, because the scaler test loads it for itself and
    // may run in the same process.
    EXPECT_TRUE(loader.Initialize("ffmpeg"));
    EXPECT_FALSE(loader.Initialize("nosuchset"));
    auto& factory = Dlv::PluginFactory<Dlv::PictureScaler>::Instance();
    EXPECT_NE(factory.Create("ffmpeg"), nullptr);
    EXPECT_EQ(factory.Create("other"), nullptr);
}

TEST(PictureScaler, OneScaledPicturePerPictureInTheSetFormat)
{
    ASSERT_TRUE(Dlv::Plugin::Instance().Initialize("ffmpeg"));
    std::unique_ptr<Dlv::PictureScaler> scaler = Dlv::PluginFactory<Dlv::PictureScaler>::Instance().Create("ffmpeg");
    ASSERT_TRUE(scaler);
    Collected out;
    // The functor is kept in a variable because the same one is handed to Unsubscribe at the end.
    const Dlv::PictureScaler::PictureFunctor f(&out, &Collected::Picture);
    scaler->Subscribe(f);

    // No output set yet: nothing comes out.
    EXPECT_FALSE(scaler->PutPicture(Solid(Info::PIXEL_FORMAT_YUV422P, 64, 32, 81, 90, 240)));

    struct Case {
        Info::PixelFormat_e in, out;
        uint8_t a, b, c;
        uint8_t y, cb, cr; // expected, within 2
    };
    // The first two cases change only the size, so a solid colour must come back as it was. For
    // red, Y = 0.299 * 255 = 76, Cb = 128 - 0.1687 * 255 = 85, and Cr = 128 + 0.5 * 255 is clipped
    // to 255.
    const Case cases[] = {
        {Info::PIXEL_FORMAT_YUV422P, Info::PIXEL_FORMAT_YUV422P, 81, 90, 240, 81, 90, 240},
        {Info::PIXEL_FORMAT_YUV444P, Info::PIXEL_FORMAT_YUV444P, 41, 240, 110, 41, 240, 110},
        // RGB red to full-range 4:4:4 (JPEG's BT.601 values).
        {Info::PIXEL_FORMAT_RGB24, Info::PIXEL_FORMAT_YUVJ444P, 255, 0, 0, 76, 85, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.in));
        out.pictures.clear();
        // One scaler serves all the cases, so each call must replace the size and format set
        // before it.
        scaler->SetOutput(40, 20, {c.out, false});
        ASSERT_TRUE(scaler->PutPicture(Solid(c.in, 160, 80, c.a, c.b, c.c)));
        ASSERT_EQ(out.pictures.size(), 1u);
        const Dlv::Picture& p = out.pictures[0];
        EXPECT_EQ(p.GetInfo()->width, 40u);
        EXPECT_EQ(p.GetInfo()->height, 20u);
        EXPECT_EQ(p.GetInfo()->pixelFormat.format, c.out);
        EXPECT_EQ(p.GetPts(), Dlv::Pcr(1234));
        // Any pixel would do in a solid picture. Index 10 lies in the first chroma row even for
        // 4:2:2, where a 40-wide picture has 20 chroma samples per row.
        EXPECT_NEAR(p.GetChannel(0)[100], c.y, 2);
        EXPECT_NEAR(p.GetChannel(1)[10], c.cb, 2);
        EXPECT_NEAR(p.GetChannel(2)[10], c.cr, 2);
    }

    // A picture whose planes are shorter than its format: refused.
    Dlv::Picture shortPicture = Solid(Info::PIXEL_FORMAT_YUV422P, 64, 32, 1, 2, 3);
    // The picture still claims 64x32, which needs 2048 luma bytes, but its first plane now has
    // 100.
    shortPicture.SetChannel(0, ZQ::CSlice<uint8_t>(100), 64);
    // The output set by the last case is still in force, so this refusal is due to the plane and
    // not to a missing output.
    EXPECT_FALSE(scaler->PutPicture(shortPicture));
    // The collector is declared after the scaler and so is destroyed first; unsubscribing leaves
    // the scaler no callback into it.
    scaler->Unsubscribe(f);
}

TEST(VideoEncodeChain, EachPictureBecomesOneFullRangeJpeg)
{
    Dlv::VideoEncodeChain chain;
    Collected out;
    const ZQ::CFunctor<void(const Dlv::VideoAccessUnit&)> f(&out, &Collected::Unit);
    chain.SubscribeAccessUnit(f);
    EXPECT_FALSE(chain.PutPicture(Solid(Info::PIXEL_FORMAT_YUV422P, 64, 32, 81, 90, 240))); // not configured
    Dlv::VideoEncodeChain::Config_t config;
    // A default configuration selects no codec the chain accepts. The refusal must not stop a
    // later, valid call from succeeding.
    EXPECT_FALSE(chain.Configure(config));
    config.codec = Dlv::VideoEncodeChain::CODEC_JPEG;
    ASSERT_TRUE(chain.Configure(config));

    struct Case {
        Info::PixelFormat_e format;
        uint8_t y, cb, cr;          // put in
        int jy, jcb, jcr;           // full range, as decoded
        AVPixelFormat decoded;
    };
    // Worked for the first two rows: Y = (81 - 16) * 255 / 219 = 76, Cb = 128 + (90 - 128) * 255 /
    // 224 = 85, and Cr = 128 + (240 - 128) * 255 / 224 is clipped to 255. The third row is full
    // range already and must not be stretched a second time.
    const Case cases[] = {
        // Limited range brought to full range: Y 16..235 -> 0..255, C 16..240 -> 0..255.
        {Info::PIXEL_FORMAT_YUV422P, 81, 90, 240, 76, 85, 255, AV_PIX_FMT_YUVJ422P},
        {Info::PIXEL_FORMAT_YUV444P, 81, 90, 240, 76, 85, 255, AV_PIX_FMT_YUVJ444P},
        {Info::PIXEL_FORMAT_YUVJ444P, 76, 85, 255, 76, 85, 255, AV_PIX_FMT_YUVJ444P},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        out.units.clear();
        ASSERT_TRUE(chain.PutPicture(Solid(c.format, 96, 48, c.y, c.cb, c.cr)));
        ASSERT_EQ(out.units.size(), 1u);
        const ZQ::CSlice<uint8_t>& data = out.units[0].GetData();
        // The two markers alone take four bytes, so a real image is longer; the check also keeps
        // the indexes counted from the end within the data.
        ASSERT_GT(data.Length(), 4u);
        EXPECT_EQ(data[0], 0xff); // SOI
        EXPECT_EQ(data[1], 0xd8);
        EXPECT_EQ(data[data.Length() - 2], 0xff); // EOI
        EXPECT_EQ(data[data.Length() - 1], 0xd9);
        Decoded d;
        ASSERT_TRUE(Decode(data, d));
        EXPECT_EQ(d.width, 96);
        EXPECT_EQ(d.height, 48);
        // The chroma layout must survive: 4:2:2 stays 4:2:2 and 4:4:4 stays 4:4:4, with only the
        // range changed.
        EXPECT_EQ(d.format, c.decoded);
        // JPEG is lossy, so the decoded samples are compared with a small tolerance.
        EXPECT_NEAR(d.y, c.jy, 3);
        EXPECT_NEAR(d.cb, c.jcb, 3);
        EXPECT_NEAR(d.cr, c.jcr, 3);
    }
    // Formats it does not code: nothing comes out.
    out.units.clear();
    EXPECT_FALSE(chain.PutPicture(Solid(Info::PIXEL_FORMAT_NV12, 64, 32, 1, 2, 3)));
    EXPECT_TRUE(out.units.empty());
    chain.UnsubscribeAccessUnit(f);
}

} // namespace
