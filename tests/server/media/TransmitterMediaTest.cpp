// One transmitter on the simulated board, configured through the client
// protocol: its MPEG-TS over UDP carries the source's numbered frames as
// AVC and as HEVC at the source's size, its status comes from the stream
// it sends and its preview shows its input.

#include "MediaCheck.h"
#include "ServerProcess.h"
#include "StreamChecks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <cstdlib>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

// The size the frames are decoded to for reading their codes.
constexpr unsigned READ_WIDTH = 480, READ_HEIGHT = 270;
// The seconds of stream collected (more where a loaded machine codes
// slowly), and the pictures that are at least in it.
constexpr auto COLLECT = std::chrono::seconds(8);
constexpr size_t MIN_FRAMES = 5;

// A line "width,height" for each picture of the transport stream's video
// that ffprobe decodes; false when ffprobe fails.
bool FrameSizes(const std::string& ts, std::vector<std::string>& sizes)
{
    std::string out;
    const int rc = TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=width,height", "-of", "csv=p=0", ts}, out);
    sizes = TestSupport::PeerLines(out);
    return rc == 0;
}

// Collects the output's stream for COLLECT and, where a loaded machine coded
// fewer than MIN_FRAMES decodable pictures by then, until it has (a hang
// guard of two minutes); then writes it to ts.
void CollectFrames(StreamChecks::UdpSink& sink, const std::string& ts)
{
    std::this_thread::sleep_for(COLLECT);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        sink.Snapshot(ts);
        std::vector<std::string> sizes;
        if ((FrameSizes(ts, sizes) && sizes.size() >= MIN_FRAMES) || std::chrono::steady_clock::now() > end)
            break;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    sink.Finish(ts);
}
// At 60 frames a second, the capture skips the frames the encoder has no
// free source buffer for: at most a second of them on a loaded machine.
constexpr uint32_t MAX_FRAME_STEP = 60;

struct CodecCase {
    const char* codec; // videoencodeCodec
    const char* name;  // ffprobe's codec_name
    // The format encoded: the source's (1920x1080p60), or a smaller one the
    // FPGA scales the source to (videoencodeFormatMode 2), which libx265
    // encodes in time on a loaded machine.
    unsigned width, height;
    std::vector<std::string> format;
};

class TransmitterMediaTest : public ServerProcessTest, public ::testing::WithParamInterface<CodecCase> {
protected:
    void SetUp() override
    {
        if (!TestSupport::HasPeer("ffmpeg") || !TestSupport::HasPeer("ffprobe"))
            GTEST_SKIP() << "ffmpeg is missing (scripts/install-deps installs it)";
        ServerProcessTest::SetUp();
    }
};

TEST_P(TransmitterMediaTest, TheMpegTsCarriesTheSourcesNumberedFramesAndTheStatusFollows)
{
    const CodecCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartAs("tx", "2"));
    // Nothing is sent before the encoder is on: no rate, not running.
    EXPECT_TRUE(WaitFor([&] { return Value("videoencodeStatus.2") == "2"; }, 10000));
    EXPECT_EQ(Value("videoencodeOutBitrateStatus.2"), "0");

    std::vector<std::string> settings = {"set", std::string("videoencodeCodec.2=") + c.codec, "videoencodeBitrate.2=4"};
    settings.insert(settings.end(), c.format.begin(), c.format.end());
    ASSERT_EQ(Ctl(settings).status, 0);
    ASSERT_EQ(Ctl({"set", "videoencodeState.2=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Value("videoencodeStatus.2") == "1"; }, 60000)) << ServerLog();
    EXPECT_GE(std::stoul(Value("videoencodeOutBitrateStatus.2")), 100000u);
    StreamChecks::UdpSink sink;
    ASSERT_EQ(Ctl({"set", "vcuencodeOutputTsState.1=1", "vcuencodeOutputTsUrl.1=udp://127.0.0.1:" +
                                                             std::to_string(sink.port)}).status, 0);
    const std::string ts = dir + "/out.ts";
    CollectFrames(sink, ts);

    std::string out;
    std::vector<std::string> sizes;
    ASSERT_TRUE(FrameSizes(ts, sizes));
    EXPECT_GE(sizes.size(), MIN_FRAMES);
    for (const std::string& size : sizes)
        EXPECT_EQ(size.substr(0, size.find(",", size.find(",") + 1)),
                  std::to_string(c.width) + "," + std::to_string(c.height));
    ASSERT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=codec_name", "-of", "csv=p=0", ts}, out), 0);
    EXPECT_EQ(TestSupport::PeerLines(out).at(0), c.name);
    // Every picture decoded (none repeated to fill a frame rate), small.
    const std::string luma = dir + "/out.gray";
    ASSERT_EQ(TestSupport::RunPeer({"ffmpeg", "-v", "error", "-i", ts, "-fps_mode", "passthrough", "-vf",
        "scale=" + std::to_string(READ_WIDTH) + ":" + std::to_string(READ_HEIGHT), "-f", "rawvideo", "-pix_fmt",
        "gray", "-y", luma}, out, true), 0) << out;
    unsigned unreadable = 0;
    const std::vector<SimBoard::TestPicture::Code> codes =
        MediaCheck::Codes(luma, READ_WIDTH, READ_HEIGHT, unreadable);
    EXPECT_GE(codes.size(), MIN_FRAMES) << unreadable << " frames without a readable code";
    EXPECT_LE(unreadable, codes.size() / 10) << "of " << codes.size() + unreadable;
    MediaCheck::ExpectRising(codes, MAX_FRAME_STEP);

    // Off again: the rate falls to 0 and the status follows.
    ASSERT_EQ(Ctl({"set", "videoencodeState.2=2"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Value("videoencodeOutBitrateStatus.2") == "0"; }, 20000));
    EXPECT_EQ(Value("videoencodeStatus.2"), "2");
    ExpectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(Codecs, TransmitterMediaTest,
    ::testing::Values(CodecCase{"1", "h264", 1920, 1080, {}},
                      CodecCase{"2", "hevc", 1280, 720, {"videoencodeFormatMode.2=2", "videoencodeManualResolution.2=1",
                                                         "videoencodeManualFrameRate.2=5"}}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// The source switched while the transmitter's server runs: the bridge
// reports the new format, the capture follows it, and the MPEG-TS carries
// the source's numbered frames at the new size.
TEST_F(TransmitterMediaTest, TheMpegTsFollowsTheSourceSwitchedToAnotherFormat)
{
    ASSERT_NO_FATAL_FAILURE(StartAs("tx", "2"));
    EXPECT_TRUE(WaitFor([&] { return Value("hdmiinputConnectionStatus.1") == "1"; }, 30000)) << ServerLog();
    const std::string before = Value("hdmiinputVideoFormat.1");
    const std::string active = Value("inputselectionActiveVideoFormat.0");
    BoardFile("/sim/hdmi-input/format", "1280x720p50\n");
    EXPECT_TRUE(WaitFor([&] { return Value("hdmiinputVideoFormat.1") != before; }, 20000)) << ServerLog();
    // The capture and the encoder follow the selected input's active format,
    // which the input status publishes on a pass of its own.
    EXPECT_TRUE(WaitFor([&] { return Value("inputselectionActiveVideoFormat.0") != active; }, 20000)) << ServerLog();

    StreamChecks::UdpSink sink;
    ASSERT_EQ(Ctl({"set", "videoencodeCodec.2=1", "videoencodeBitrate.2=4", "vcuencodeOutputTsState.1=1",
                   "vcuencodeOutputTsUrl.1=udp://127.0.0.1:" + std::to_string(sink.port)}).status, 0);
    ASSERT_EQ(Ctl({"set", "videoencodeState.2=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Value("videoencodeStatus.2") == "1"; }, 60000)) << ServerLog();
    const std::string ts = dir + "/out.ts";
    CollectFrames(sink, ts);
    std::string out;
    std::vector<std::string> sizes;
    ASSERT_TRUE(FrameSizes(ts, sizes));
    EXPECT_GE(sizes.size(), MIN_FRAMES);
    for (const std::string& size : sizes)
        EXPECT_EQ(size.substr(0, size.find(",", size.find(",") + 1)), "1280,720");
    const std::string luma = dir + "/out.gray";
    ASSERT_EQ(TestSupport::RunPeer({"ffmpeg", "-v", "error", "-i", ts, "-fps_mode", "passthrough", "-vf",
        "scale=" + std::to_string(READ_WIDTH) + ":" + std::to_string(READ_HEIGHT), "-f", "rawvideo", "-pix_fmt",
        "gray", "-y", luma}, out, true), 0) << out;
    unsigned unreadable = 0;
    const auto codes = MediaCheck::Codes(luma, READ_WIDTH, READ_HEIGHT, unreadable);
    EXPECT_GE(codes.size(), MIN_FRAMES) << unreadable << " frames without a readable code";
    MediaCheck::ExpectRising(codes, MAX_FRAME_STEP);
    ExpectCleanStop();
}

class TransmitterInputTest : public ServerProcessTest {};

// The preview shows the input: the source's picture with its code, whose
// frame number moves on; the compressed audio runs from the PCM capture.
TEST_F(TransmitterInputTest, ThePreviewShowsTheMovingInputAndTheAudioEncoderRuns)
{
    if (!TestSupport::HasPeer("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is missing (scripts/install-deps installs it)";
    ASSERT_NO_FATAL_FAILURE(StartAs("tx", "2"));
    ASSERT_EQ(Ctl({"set", "videoencodeState.2=1", "audioencodeState.1=1"}).status, 0);
    const std::string jpeg = root + "/rfs/active/preview/videopreview.jpeg";
    const std::string luma = dir + "/preview.gray";
    const unsigned width = std::stoul(Value("videopreviewWidth.1")), height = std::stoul(Value("videopreviewHeight.1"));
    auto previewCode = [&](SimBoard::TestPicture::Code& code) {
        std::string out;
        if (TestSupport::RunPeer({"ffmpeg", "-v", "error", "-i", jpeg, "-f", "rawvideo", "-pix_fmt", "gray", "-y",
                                  luma}, out, true) != 0)
            return false;
        unsigned unreadable = 0;
        const auto codes = MediaCheck::Codes(luma, width, height, unreadable);
        if (codes.size() != 1)
            return false;
        code = codes[0];
        return true;
    };
    SimBoard::TestPicture::Code first, later;
    ASSERT_TRUE(WaitFor([&] { return previewCode(first); }, 30000)) << ServerLog();
    EXPECT_TRUE(WaitFor([&] { return previewCode(later) && later.frame > first.frame; }, 30000));
    EXPECT_TRUE(WaitFor([&] { return Value("audioencodeStatus.1") == "1"; }, 30000));
    ExpectCleanStop();
}

} // namespace
