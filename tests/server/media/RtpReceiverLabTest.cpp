// A third-party receiver of a transmitter's streams, sent by the FPGA's
// packetiser models: ffmpeg, in the unit's lab host, joins a stream's group
// through an SDP description and decodes the AVC/HEVC stream of IP group
// 2's video (RFC 6184, RFC 7798) into the source's numbered frames, and the
// PCM audio of IP group 1 (through the SDP file the unit generates) into
// the source's tone on each channel.

#include "MediaCheck.h"
#include "ToneCheck.h"
#include "lab/LabUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using ServerTest::LabUnit;
using ServerTest::WaitFor;
using TestSupport::NetnsLab;

constexpr unsigned READ_WIDTH = 480, READ_HEIGHT = 270; // the frames decoded, scaled
constexpr uint32_t MAX_FRAME_STEP = 60;
constexpr const char* GROUP = "239.192.9.1";
constexpr const char* PORT = "5020";
constexpr const char* AUDIO_GROUP = "239.192.9.2";
constexpr const char* AUDIO_PORT = "5030";

struct CodecCase {
    const char* codec;    // videoencodeCodec
    const char* encoding; // the SDP's encoding name
    unsigned payloadType;
    // Frames ffmpeg takes. It joins a running stream: libavcodec's HEVC
    // decoder shows the pictures before the first key picture (grey, without
    // their references) where the AVC one leaves them out, so HEVC takes a
    // key interval more.
    unsigned frames;
};

// One transmitter in a lab host.
class TransmitterLabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
        if (!TestSupport::HasPeer("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is missing (scripts/install-deps installs it)";
        std::string pattern = (fs::temp_directory_path() / "qrl-rtp-receiver-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        unit = std::make_unique<LabUnit>(lab, "unit", dir);
        unit->OnLink();
        ASSERT_NO_FATAL_FAILURE(unit->Start("tx", "2"));
        std::string out;
        ASSERT_EQ(TestSupport::RunPeer(lab.In("unit", {"ip", "route", "add", "224.0.0.0/4", "dev", "eth0"}), out, true),
                  0)
            << out;
    }
    void TearDown() override
    {
        if (unit && unit->Running())
            unit->ExpectCleanStop();
        unit.reset();
        if (dir.empty())
            return;
        if (!HasFailure())
            fs::remove_all(dir);
        else
            std::cerr << "server output kept in " << dir << "\n";
    }

    NetnsLab lab{{"unit"}};
    std::string dir;
    std::unique_ptr<LabUnit> unit;
};

class RtpReceiverLabTest : public TransmitterLabTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(RtpReceiverLabTest, FfmpegDecodesTheNumberedFramesOfTheStream)
{
    const CodecCase& c = GetParam();
    ASSERT_TRUE(unit->Set(std::string("ipmxoutputDestinationIpAddress.2.1.1.1=") + GROUP));
    ASSERT_TRUE(unit->Set(std::string("ipmxoutputDestinationPort.2.1.1.1=") + PORT));
    ASSERT_TRUE(unit->Set(std::string("videoencodeCodec.2=") + c.codec));
    ASSERT_TRUE(unit->Set("videoencodeBitrate.2=4"));
    ASSERT_TRUE(unit->Set("videoencodeState.2=1"));
    EXPECT_TRUE(unit->WaitValue("videoencodeStatus.2", "1", 60000));

    const std::string sdp = dir + "/stream.sdp";
    std::ofstream(sdp) << "v=0\r\no=- 1 1 IN IP4 " << lab.Address("unit") << "\r\ns=stream\r\nc=IN IP4 " << GROUP
                       << "/32\r\nt=0 0\r\nm=video " << PORT << " RTP/AVP " << c.payloadType << "\r\na=rtpmap:"
                       << c.payloadType << " " << c.encoding << "/90000\r\n";
    const std::string luma = dir + "/frames.gray";
    const pid_t ffmpeg = lab.Start("unit", {"/usr/bin/timeout", "90", "ffmpeg", "-v", "error", "-protocol_whitelist",
        "file,udp,rtp", "-buffer_size", "8388608", "-i", sdp, "-frames:v", std::to_string(c.frames), "-fps_mode", "passthrough", "-vf",
        "scale=480:270", "-f", "rawvideo", "-pix_fmt", "gray", "-y", luma}, dir + "/ffmpeg.log");
    EXPECT_EQ(lab.Wait(ffmpeg, 120000), 0) << ServerTest::ReadFile(dir + "/ffmpeg.log");

    unsigned unreadable = 0;
    const std::vector<SimBoard::TestPicture::Code> codes = MediaCheck::Codes(luma, READ_WIDTH, READ_HEIGHT, unreadable);
    EXPECT_GE(codes.size(), 20u) << unreadable << " frames without a readable code";
    MediaCheck::ExpectRising(codes, MAX_FRAME_STEP);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtpReceiverLabTest,
    ::testing::Values(CodecCase{"1", "H264", 96, 30}, CodecCase{"2", "H265", 97, 90}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.encoding); });

// The PCM audio of IP group 1 as the unit's generated SDP file describes it
// (L24, 48 kHz, two channels): each channel holds the source's tone of its
// own (1000 Hz, 1500 Hz). The audio goes out as PCM once the audio encoder
// is set to PCM by hand (in its automatic mode a PCM input is sent as AAC).
TEST_F(TransmitterLabTest, FfmpegHearsEachChannelsToneThroughTheGeneratedSdp)
{
    const std::string row = ".1.1.2.1"; // IP group 1, path 1, audio
    ASSERT_TRUE(unit->Ctl({"set", "audioencodeMode.1=2", "audioencodeCodec.1=1"}).status == 0);
    ASSERT_TRUE(unit->Ctl({"set", "ipmxoutputDestinationIpAddress" + row + "=" + AUDIO_GROUP,
                           "ipmxoutputDestinationPort" + row + "=" + AUDIO_PORT}).status == 0);
    ASSERT_TRUE(unit->Set("sdpoutputSdpGenerate.0=1"));
    const std::string sdp = unit->root + "/rfs/active/sdp/audio_quorlin.sdp";
    ASSERT_TRUE(WaitFor([&] { return ServerTest::ReadFile(sdp).find(AUDIO_PORT) != std::string::npos; }, 30000))
        << ServerTest::ReadFile(sdp);

    const std::string wav = dir + "/audio.wav";
    const pid_t ffmpeg = lab.Start("unit", {"/usr/bin/timeout", "60", "ffmpeg", "-v", "error", "-protocol_whitelist",
        "file,udp,rtp", "-i", sdp, "-t", "3", "-c:a", "pcm_s32le", "-y", wav}, dir + "/ffmpeg.log");
    EXPECT_EQ(lab.Wait(ffmpeg, 90000), 0) << ServerTest::ReadFile(dir + "/ffmpeg.log") << ServerTest::ReadFile(sdp);
    ToneCheck::ExpectTones(wav, {1000, 1500});
}

// The compressed audio (the encoder's AAC in the compressed-audio ring, in
// its automatic mode for a PCM input; AAC Main, as the ring's ADTS headers
// say) on IP group 1's audio stream, as RFC 3640 AAC-hbr: each channel
// holds the source's tone of its own.
TEST_F(TransmitterLabTest, FfmpegHearsEachChannelsToneInTheAacStream)
{
    const std::string row = ".1.1.2.1"; // IP group 1, path 1, audio
    ASSERT_TRUE(unit->Ctl({"set", "ipmxoutputDestinationIpAddress" + row + "=" + AUDIO_GROUP,
                           "ipmxoutputDestinationPort" + row + "=" + AUDIO_PORT, "audioencodeState.1=1"}).status == 0);
    EXPECT_TRUE(unit->WaitValue("audioencodeStatus.1", "1", 60000));
    EXPECT_EQ(unit->Get("audioencodeOutputCodecType.1"), "2");

    const std::string sdp = dir + "/aac.sdp";
    std::ofstream(sdp) << "v=0\r\no=- 1 1 IN IP4 " << lab.Address("unit") << "\r\ns=aac\r\nc=IN IP4 " << AUDIO_GROUP
                       << "/32\r\nt=0 0\r\nm=audio " << AUDIO_PORT << " RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2"
                       << "\r\na=fmtp:97 streamtype=5; profile-level-id=1; mode=AAC-hbr; sizelength=13; indexlength=3; "
                          "indexdeltalength=3; config=0990\r\n";
    const std::string wav = dir + "/aac.wav";
    const pid_t ffmpeg = lab.Start("unit", {"/usr/bin/timeout", "60", "ffmpeg", "-v", "error", "-protocol_whitelist",
        "file,udp,rtp", "-i", sdp, "-t", "4", "-c:a", "pcm_s32le", "-y", wav}, dir + "/ffmpeg.log");
    EXPECT_EQ(lab.Wait(ffmpeg, 90000), 0) << ServerTest::ReadFile(dir + "/ffmpeg.log");
    // AAC at 128 kbit/s keeps a pure tone some 35 dB above its coding noise
    // once the encoder has settled (within its first second); a loaded
    // machine may glitch a window now and then.
    unsigned windows = 0;
    const unsigned held = ToneCheck::WindowsHeld(wav, {1000, 1500}, 1.0, 0.25, 30.0, windows);
    EXPECT_EQ(windows, 12u);
    EXPECT_GE(held, windows / 2) << "of " << windows << " quarter seconds";
}

} // namespace
