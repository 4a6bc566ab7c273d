// The AVC/HEVC encoder component end to end with real peers: the camera
// model makes frames as fast as the capture takes them, the component's pipeline encodes what it
// captures into the FPGA stream ring (whose reader model copies it into a
// file), as MPEG-TS to a UDP socket of the test and into the access-unit
// dump; ffprobe and ffmpeg check them, and a recommit with another bit rate rebuilds the pipeline
// while the stream goes on; with B pictures too.

#include "AvcHevcEncoderFixture.h"
#include "StreamChecks.h"

#include <fstream>
#include <algorithm>
#include <filesystem>
#include <limits>

namespace AvcHevcEncoderTest {
namespace {

constexpr unsigned WIDTH = 640;
constexpr unsigned HEIGHT = 480;
constexpr unsigned FRAME_BYTES = WIDTH * HEIGHT * 3 / 2;
constexpr unsigned FRAMES = 70; // key frames at 0 and 60

struct PeerCase {
    const char* name;
    VideoCodec_e codec;
    const char* codecName;
    const char* dump; // the access-unit dump, named for ffprobe
    unsigned bFrames; // > 0: expert mode, one key frame a second as in simple mode
};

class EndToEnd : public EncoderFixture, public ::testing::WithParamInterface<PeerCase> {
protected:
    void SetUp() override
    {
        const std::string missing = TestSupport::MissingPeer({"ffprobe", "ffmpeg"});
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing (scripts/install-deps installs it)";
    }

    std::string Host(const std::string& name) const { return m_Server->Root().Host("/" + name); }

    void WriteFile(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(Host(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string ReadFile(const std::string& name) const
    {
        std::ifstream in(Host(name), std::ios::binary | std::ios::ate);
        std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
        in.seekg(0);
        in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    void RunFrames(unsigned last, unsigned count) { RunCameraFrames(*m_Camera, last, count); }

    // The camera frame (numbered as the model counts them) that a decoded
    // 4:2:0 picture shows: the one whose line pattern is nearest.
    static unsigned PatternFrame(const char* picture, unsigned lastFrame)
    {
        unsigned best = 0;
        uint64_t bestError = std::numeric_limits<uint64_t>::max();
        for (unsigned f = 1; f <= lastFrame; ++f) {
            uint64_t error = 0;
            for (unsigned y = 0; y < HEIGHT; y += 4) {
                const int d = int(uint8_t(picture[y * WIDTH + WIDTH / 2])) - int(SimBoard::WriteDmaModel::LumaByte(f, y));
                error += uint64_t(d * d);
            }
            if (error < bestError) {
                bestError = error;
                best = f;
            }
        }
        return best;
    }

    // The camera's pattern of the frames the stream shows, as raw 4:2:0.
    std::string PatternOf(const std::string& stream, unsigned lastFrame)
    {
        std::string out;
        EXPECT_EQ(TestSupport::RunPeer({"ffmpeg", "-v", "error", "-y", "-i", Host(stream), "-f", "rawvideo", "-pix_fmt",
                      "yuv420p", Host("decoded.yuv")}, out), 0);
        const std::string decoded = ReadFile("decoded.yuv");
        std::string reference;
        for (size_t at = 0; at + FRAME_BYTES <= decoded.size(); at += FRAME_BYTES) {
            const unsigned f = PatternFrame(decoded.data() + at, lastFrame);
            for (unsigned y = 0; y < HEIGHT; ++y)
                reference.append(WIDTH, char(SimBoard::WriteDmaModel::LumaByte(f, y)));
            for (unsigned plane = 0; plane < 2; ++plane)
                for (unsigned y = 0; y < HEIGHT / 2; ++y)
                    reference.append(WIDTH / 2, char(SimBoard::WriteDmaModel::ChromaByte(f, y)));
        }
        EXPECT_GT(reference.size(), 0u);
        return reference;
    }
};

// A frame that ends in a buffer the capture did not latch (as when its
// set-up meets a frame under way): the capture realigns at the next frame's
// end, which the camera gives without a latch, and the frames go on.
TEST_P(EndToEnd, AFrameInAnUnexpectedBufferDoesNotStopTheCamera)
{
    const PeerCase& c = GetParam();
    Choice s;
    s.codec = c.codec;
    s.format = DISPLAY_TYPE_640x480P_6000;
    s.bitrate = 2;
    const unsigned latches = m_Camera->Latches();
    Commit(s);
    ASSERT_TRUE(m_Encoder->IsRunning());
    ASSERT_TRUE(TestSupport::WaitFor([&] { return m_Encoder->GetEngine()->HasContext(); }));
    RunFrames(latches, 5);
    TestSupport::LogCapture log("qrl.vcuencin");
    const uint64_t safe = VcuEncoderInput::FRMBUF_WR_SAFE_PLANE0_ADDR;
    m_Camera->CompleteInto(safe, safe + 640 * 480);
    // The capture has latched the buffer of the next frame already.
    RunFrames(m_Camera->Latches() - 1, 5);
    EXPECT_EQ(log.Count("err ready frame"), 1u);
    s.enabled = false;
    Commit(s);
}

TEST_P(EndToEnd, RingAndTransportStreamCarryTheCameraAndARecommitContinues)
{
    const PeerCase& c = GetParam();
    StreamChecks::UdpSink udp;
    ASSERT_TRUE(Write("vcuencodeOutputTsState", "1"));
    ASSERT_TRUE(Write("vcuencodeOutputTsUrl", udp.Url()));
    std::filesystem::create_directories(Host("dev/shm"));
    ASSERT_TRUE(Write("vcuencodeOutputFileState", "1"));
    ASSERT_TRUE(Write("vcuencodeOutputFilePath", c.dump));
    if (c.bFrames) {
        ASSERT_TRUE(Write("vcuencodeExpertModeState", "1"));
        ASSERT_TRUE(Write("vcuencodeNumBFrames", std::to_string(c.bFrames)));
        ASSERT_TRUE(Write("vcuencodeGopSize", "60"));
    }
    Choice s;
    s.codec = c.codec;
    s.format = DISPLAY_TYPE_640x480P_6000;
    s.bitrate = 2;
    unsigned latches = m_Camera->Latches();
    Commit(s);
    ASSERT_TRUE(m_Encoder->IsRunning());
    ASSERT_TRUE(TestSupport::WaitFor([&] { return m_Encoder->GetEngine()->HasContext(); }));
    RunFrames(latches, FRAMES);

    // Another rate: the pipeline is torn down (the first stream ends) and
    // built again, and the stream goes on.
    s.bitrate = 3;
    latches = m_Camera->Latches();
    Commit(s);
    ASSERT_TRUE(m_Encoder->IsRunning());
    EXPECT_EQ(m_Encoder->GetEncodeConfig().targetBitrate, 3000000u);
    const uint64_t firstStream = m_Reader->BytesRead();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return m_Encoder->GetEngine()->HasContext(); }));
    RunFrames(latches, 10);
    s.enabled = false;
    Commit(s);
    EXPECT_GT(m_Reader->BytesRead(), firstStream);
    udp.Finish(Host("udp.ts"));

    const std::string ring = ReadFile("ring.sink");
    WriteFile("first.es", ring.substr(0, firstStream));
    WriteFile("second.es", ring.substr(firstStream));

    const StreamChecks::Probe first = StreamChecks::RunProbe(Host("first.es"));
    EXPECT_EQ(first.stream.at("codec_name"), c.codecName);
    EXPECT_EQ(first.stream.at("width"), "640");
    EXPECT_EQ(first.stream.at("height"), "480");
    ASSERT_GT(first.keyFrames.size(), 60u);
    std::vector<unsigned> keys;
    for (unsigned i = 0; i < first.keyFrames.size(); i += 60)
        keys.push_back(i);
    EXPECT_EQ(StreamChecks::KeyIndices(first), keys);

    const StreamChecks::Probe second = StreamChecks::RunProbe(Host("second.es"));
    EXPECT_EQ(second.stream.at("codec_name"), c.codecName);
    EXPECT_GT(second.keyFrames.size(), 0u);

    // The dump holds the access units since the recommit.
    const StreamChecks::Probe dump = StreamChecks::RunProbe(m_Server->Root().Host(c.dump));
    EXPECT_EQ(dump.stream.at("codec_name"), c.codecName);
    EXPECT_EQ(dump.stream.at("width"), "640");
    EXPECT_EQ(dump.keyFrames.size(), second.keyFrames.size());

    // The transport stream carries the same pictures.
    const StreamChecks::Probe ts = StreamChecks::RunProbe(Host("udp.ts"));
    EXPECT_EQ(ts.stream.at("codec_name"), c.codecName);
    EXPECT_EQ(ts.stream.at("width"), "640");
    EXPECT_EQ(ts.stream.at("height"), "480");
    EXPECT_EQ(ts.keyFrames.size(), first.keyFrames.size() + second.keyFrames.size());
    std::vector<unsigned> tsKeys = keys;
    for (unsigned k : StreamChecks::KeyIndices(second))
        tsKeys.push_back(unsigned(first.keyFrames.size()) + k);
    EXPECT_EQ(StreamChecks::KeyIndices(ts), tsKeys);
    if (c.bFrames) {
        EXPECT_NE(first.pictTypes.find('B'), std::string::npos) << first.pictTypes;
        EXPECT_NE(ts.pictTypes.find('B'), std::string::npos) << ts.pictTypes;
    }

    // Every picture is a packet, decoded in order and never after it is
    // shown, and shown in the order of the camera's frames; the rebuilt
    // muxer's first packets say that its counters began anew.
    const StreamChecks::TsTimes times = StreamChecks::ReadTsTimes(Host("udp.ts"));
    EXPECT_EQ(times.said, std::vector<std::string>());
    EXPECT_EQ(times.packets.size(), ts.keyFrames.size());
    for (size_t i = 0; i < times.packets.size(); ++i) {
        EXPECT_LE(times.packets[i].second, times.packets[i].first) << "packet " << i;
        if (i > 0) {
            EXPECT_LT(times.packets[i - 1].second, times.packets[i].second) << "packet " << i;
        }
    }
    EXPECT_EQ(times.frames.size(), ts.keyFrames.size());
    for (size_t i = 1; i < times.frames.size(); ++i)
        EXPECT_LT(times.frames[i - 1], times.frames[i]) << "frame " << i;

    WriteFile("pattern.yuv", PatternOf("first.es", m_Camera->FramesDone()));
    EXPECT_GT(StreamChecks::Psnr(Host("first.es"), Host("pattern.yuv"), "yuv420p", Host("psnr.log")), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EndToEnd,
    ::testing::Values(PeerCase{"h264", VIDEO_CODEC_AVC, "h264", "/dev/shm/x.h264", 0},
        PeerCase{"hevc", VIDEO_CODEC_HEVC, "hevc", "/dev/shm/x.hevc", 0},
        // B pictures in the default rate-control mode.
        PeerCase{"h264_bframes", VIDEO_CODEC_AVC, "h264", "/dev/shm/x.h264", 2},
        PeerCase{"hevc_bframes", VIDEO_CODEC_HEVC, "hevc", "/dev/shm/x.hevc", 2}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace AvcHevcEncoderTest
