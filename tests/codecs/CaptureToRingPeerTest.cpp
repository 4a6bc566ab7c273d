// The transmitter's codec-unit path end to end on the simulated board: the
// camera (write-DMA model) fills the engine's source buffers through the
// capture input, the engine encodes them, the ring writer puts the stream
// into the DDR ring and the packetiser model copies what it reads into a
// file, which ffprobe and ffmpeg must take as the stream sent.

#include "RealPeer.h"
#include "RegisterModel.h"
#include "VcuEncoderFixture.h"
#include "codecs/VcuEncoderInput.h"
#include "codecs/VcuEncoderOutput.h"
#include "simboard/StreamRingReaderModel.h"
#include "simboard/WriteDmaModel.h"

#include <gtest/gtest.h>


namespace VcuEncoderTest {
namespace {

constexpr unsigned WIDTH = 640;
constexpr unsigned HEIGHT = 480;
constexpr unsigned FRAMES = 24; // the first after the set-up is not encoded

struct ChainCase {
    Vcu::Codec_e codec;
    const char* codecName;
    // What FFmpeg may say about the stream's end (the end unit and its zero
    // padding after the last picture), if anything.
    const char* toleratedLine;
};

class CaptureToRing : public PeerFixture, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(CaptureToRing, TheRingCarriesADecodableStreamOfTheCapturedFrames)
{
    const ChainCase& c = GetParam();
    TestSupport::RegisterModel mem;
    SimBoard::WriteDmaModel camera(mem.Model());
    SimBoard::StreamRingReaderModel reader(mem.Model(), "/ring.sink");

    const Info format = Format(WIDTH, HEIGHT, 60, 1, Info::PIXEL_FORMAT_NV12, true);
    VcuEncoder engine(c.codec);
    VcuEncoderOutput output(mem);
    const ZQ::CFunctor<void(const Vcu::Codec_e&)> codec(&output, &VcuEncoderOutput::ReceiveCodec);
    const ZQ::CFunctor<void(const Dlv::Fragment&)> fragments(&output, &VcuEncoderOutput::ReceiveFragment);
    engine.SubscribeCodec(codec);
    engine.SubscribeFragment(fragments);
    engine.Configure(Simple(format, 2000000));
    output.Start();
    engine.Start();
    ASSERT_TRUE(WaitContext(engine));

    VcuEncoderInput input(mem);
    const ZQ::CFunctor<Dlv::Picture()> request(&engine, &VcuEncoder::RequestPicture);
    const ZQ::CFunctor<void(const Dlv::Picture&)> put(&engine, &VcuEncoder::PutPicture);
    input.SubscribeRequestPicture(request);
    input.Subscribe(put);
    input.Configure(format);
    input.Start();
    for (unsigned n = 1; n <= FRAMES; ++n) {
        // Each frame once the capture has latched the buffer after it.
        ASSERT_TRUE(TestSupport::WaitFor([&] { return camera.Latches() >= n; })) << "frame " << n;
        // The capture may be restarting its DMA right now (a late frame on
        // a loaded machine): the frame ends once it runs again.
        ASSERT_TRUE(TestSupport::WaitFor([&] { return camera.Step(); })) << "frame " << n;
    }
    ASSERT_TRUE(TestSupport::WaitFor([&] { return camera.Latches() > FRAMES; }));

    input.Unsubscribe(put);
    input.UnsubscribeRequestPicture(request);
    input.Stop();
    engine.Drain();
    engine.UnsubscribeFragment(fragments);
    engine.UnsubscribeCodec(codec);
    output.Stop();

    const std::string sink = m_Root.Host("/ring.sink");
    ASSERT_GT(reader.BytesRead(), 0u);
    std::string out;
    ASSERT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
        "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", sink}, out), 0);
    EXPECT_EQ(TestSupport::PeerLines(out), (std::vector<std::string>{"codec_name=" + std::string(c.codecName), "width=640",
        "height=480", "nb_read_frames=" + std::to_string(FRAMES - 1)}));

    ASSERT_EQ(TestSupport::RunPeer({"ffmpeg", "-v", "error", "-i", sink, "-f", "null", "-"}, out, true), 0);
    for (const std::string& line : TestSupport::PeerLines(out)) {
        if (c.toleratedLine && line.find(c.toleratedLine) != std::string::npos)
            continue;
        ADD_FAILURE() << "ffmpeg: " << line;
    }
    EXPECT_LE(TestSupport::PeerLines(out).size(), 1u) << out;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CaptureToRing,
    ::testing::Values(ChainCase{Vcu::CODEC_AVC, "h264", nullptr},
        ChainCase{Vcu::CODEC_HEVC, "hevc", "missing picture in access unit"}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.codecName); });

} // namespace
} // namespace VcuEncoderTest
