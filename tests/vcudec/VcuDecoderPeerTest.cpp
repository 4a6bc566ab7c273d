// Streams made by ffmpeg, decoded by the engine: every picture is a hardware
// picture whose planes, read from the simulated DDR, are the frames ffmpeg
// itself decodes from the same file, in display order.

#include "DecoderBench.h"
#include "WaitFor.h"

#include <mutex>

namespace {

using TestSupport::DecoderBench;

// The name goes to both MakeStream and FrameMd5s, so the stream and the expected sums belong to
// the same file. bFrames has to agree with the encoder arguments: hevc420.hevc does not pass
// bframes=0, libx265 then uses B-frames by default, and the row says true.
struct PeerCase {
    const char* name;
    Vcu::Codec_e codec;
    std::vector<std::string> encoder;
    uint32_t latencyMode;
    bool bFrames;
    Dlv::PictureInfo_t::PixelFormat_e format;
};

const std::vector<PeerCase> CASES = {
    {"avc420-bf0.h264", Vcu::CODEC_AVC, {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"}, 3,
            false, Dlv::PictureInfo_t::PIXEL_FORMAT_NV12},
        {"avc420-bf2.h264", Vcu::CODEC_AVC, {"-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p", "-f", "h264"}, 3,
            true, Dlv::PictureInfo_t::PIXEL_FORMAT_NV12},
        {"avc422.h264", Vcu::CODEC_AVC, {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv422p", "-f", "h264"}, 2,
            false, Dlv::PictureInfo_t::PIXEL_FORMAT_NV16},
        {"hevc420.hevc", Vcu::CODEC_HEVC,
            {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-f", "hevc"}, 1, true,
            Dlv::PictureInfo_t::PIXEL_FORMAT_NV12},
        {"hevc422.hevc", Vcu::CODEC_HEVC,
            {"-c:v", "libx265", "-x265-params", "log-level=error:bframes=0", "-pix_fmt", "yuv422p", "-f", "hevc"}, 5,
            false, Dlv::PictureInfo_t::PIXEL_FORMAT_NV16},
    // 10-bit samples: packed in the frame buffers.
    {"avc420-10.h264", Vcu::CODEC_AVC, {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p10le", "-f", "h264"}, 3,
        false, Dlv::PictureInfo_t::PIXEL_FORMAT_P010},
    {"hevc422-10.hevc", Vcu::CODEC_HEVC,
        {"-c:v", "libx265", "-x265-params", "log-level=error:bframes=0", "-pix_fmt", "yuv422p10le", "-f", "hevc"}, 2,
        false, Dlv::PictureInfo_t::PIXEL_FORMAT_P210},
    };

// The parameter is an index into CASES; SCOPED_TRACE adds the row's name to a failure.
class VcuDecoderPeer : public ::testing::TestWithParam<size_t> {};

TEST_P(VcuDecoderPeer, DisplayedPicturesAreFfmpegsFramesInDisplayOrder)
{
    if (!TestSupport::HasPeer("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    {
        const PeerCase& c = CASES[GetParam()];
        SCOPED_TRACE(c.name);
        // Declared before the decoder, so that the log and the simulated memory the callback reads
        // outlive the engine.
        DecoderBench bench(c.codec);
        std::vector<uint8_t> stream = bench.MakeStream(c.name, c.encoder);
        const std::vector<std::string> expected = bench.FrameMd5s(c.name);
        ASSERT_FALSE(stream.empty());
        ASSERT_EQ(expected.size(), 8u);

        // Guards got and allHardware, which the picture callback changes while the test thread is
        // feeding the decoder.
        std::mutex lock;
        std::vector<std::string> got;
        bool allHardware = true;
        {
            // The inner scope destroys the engine before the results are compared, so the checks
            // after it read got and allHardware without the lock.
            VcuDecoder decoder(c.codec);
            VcuDecodeConfig_t config;
            config.latencyMode = c.latencyMode;
            config.bFrames = c.bFrames;
            decoder.Configure(config);
            // Kept in a variable because Unsubscribe is given the same callback again. The planes
            // are read and hashed before the lock is taken, which keeps the locked part short.
            auto onPicture = [&](const Dlv::Picture& picture) {
                const std::string md5 = TestSupport::Md5Hex(bench.ReadPlanar(picture));
                std::lock_guard<std::mutex> g(lock);
                // One wrong picture makes this false for the rest of the run, since the old value
                // is part of the new one.
                allHardware = allHardware && picture.GetInfo()->pixelFormat.hardware &&
                    picture.GetInfo()->pixelFormat.format == c.format && picture.GetInfo()->width == 1280 &&
                    picture.GetInfo()->height == 720;
                got.push_back(md5);
            };
            // Subscribed before the first fragment goes in; a picture displayed earlier would be
            // missing from got.
            decoder.Subscribe(onPicture);
            for (const Dlv::Fragment& f : DecoderBench::Fragments(stream))
                decoder.PutFragment(f);
            decoder.Drain();
            // Drain gives up after 2 s; a loaded machine may take longer.
            EXPECT_TRUE(TestSupport::WaitFor([&] { return bench.Log().Contains("End of stream. Flush done"); }, 60000));
            decoder.Unsubscribe(onPicture);
        }
        EXPECT_TRUE(allHardware);
        // Comparing the whole vectors catches a wrong picture, a missing or repeated one, and a
        // wrong order.
        EXPECT_EQ(got, expected);
        // The first letter is left out so that both "Error" and "error" match.
        EXPECT_FALSE(bench.Log().Contains("rror")) << bench.Log().Lines().back();
    }
}

// Range leaves out its end, so the seven rows give the indices 0 to 6, and a new row in CASES is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Streams, VcuDecoderPeer, ::testing::Range<size_t>(0, CASES.size()));

} // namespace
