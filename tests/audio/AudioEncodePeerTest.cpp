// The transmitter's compressed-audio path end to end on the simulated
// board: the PCM capture model's sine is read by the capture input,
// encoded as AAC by the encode chain and written into the ring as ADTS
// slices, which the FPGA's ring reader model joins into a file that
// ffprobe and ffmpeg must take as the sine sent.

#include "AudioEncodeFixture.h"
#include "MovedClock.h"
#include "RealPeer.h"
#include "simboard/AudioRingReaderModel.h"
#include "simboard/PcmCaptureModel.h"
#include "simboard/UioDev.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace AudioEncodeTest {
namespace {

constexpr unsigned BLOCKS = 150; // 3.2 s at 48 kHz

class AudioEncodePeer : public AudioEncodeFixture {
protected:
    void SetUp() override
    {
        AudioEncodeFixture::SetUp();
        const std::string missing = TestSupport::MissingPeer({"ffprobe", "ffmpeg"});
        if (!missing.empty())
            GTEST_SKIP() << missing << " is missing (scripts/install-deps installs it)";
    }
};

TEST_F(AudioEncodePeer, TheRingCarriesTheCapturedSineAsAac)
{
    TestSupport::MovedClock ticks; // the chain's once-a-second bit rate
    Build({{"audioencodeState", "1"}, {"audioencodeMode", "1"}});
    SimBoard::PcmCaptureModel::Signal_t signal;
    signal.frequency = 1000.0;
    signal.levelDb = -6.0;
    SimBoard::PcmCaptureModel capture(Window(), signal);
    SimBoard::AudioRingReaderModel reader(Window(), "/audio.aac");
    Run();
    ASSERT_TRUE(service->IsCodecSetUp());

    for (unsigned k = 0; k < BLOCKS; ++k) {
        // Each block once the capture waits for it.
        ASSERT_TRUE(SimBoard::UioDev::WaitArmed(SimBoard::PcmCaptureModel::UIO_PATH, 20000)) << "block " << k;
        ASSERT_TRUE(capture.Step());
        if (k == 50)
            ticks.AdvanceUs(1000000);
    }
    ASSERT_TRUE(SimBoard::UioDev::WaitArmed(SimBoard::PcmCaptureModel::UIO_PATH, 20000));
    Run(AudioEncoderService::STATUS_PERIOD_MS);
    EXPECT_EQ(Read("audioencodeStatus"), "1");
    EXPECT_EQ(Read("audioencodeOutputCodecType"), "2");
    EXPECT_EQ(Read("audioencodeOutputProfile"), "1");
    EXPECT_EQ(Read("audioencodeOutputSampleRate"), "48000");
    EXPECT_EQ(Read("audioencodeOutputChannelNumber"), "2");
    EXPECT_GE(std::stoul(Read("audioencodeOutputBitrate")), AudioEncoderService::MIN_BITRATE_BPS);

    // The tear-down drains the chain into the ring.
    service.reset();
    EXPECT_TRUE(reader.Errors().empty()) << reader.Errors().front();
    EXPECT_GE(reader.Packets(), BLOCKS);

    const std::string sink = server->Root().Host("/audio.aac");
    std::string out;
    ASSERT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
        "stream=codec_name,sample_rate,channels", "-of", "default=nw=1", sink}, out), 0);
    EXPECT_EQ(TestSupport::PeerLines(out),
        (std::vector<std::string>{"codec_name=aac", "sample_rate=48000", "channels=2"}));

    const std::string raw = server->Root().Host("/audio.raw");
    ASSERT_EQ(TestSupport::RunPeer({"ffmpeg", "-v", "error", "-y", "-i", sink, "-f", "f32le", "-ac", "2", raw}, out,
        true), 0) << out;
    std::string decoded = server->Root().Read("/audio.raw");
    const size_t frames = decoded.size() / 8;
    ASSERT_GE(frames, (BLOCKS - 4) * 1024u);
    std::vector<float> left(frames);
    for (size_t i = 0; i < frames; ++i)
        std::memcpy(&left[i], decoded.data() + i * 8, 4);

    // Two seconds past the encoder's start-up: the sine's frequency from its
    // rising zero crossings, its level from its power.
    const size_t from = 4096, count = 96000;
    unsigned crossings = 0;
    double power = 0;
    for (size_t i = from; i < from + count; ++i) {
        crossings += left[i - 1] < 0 && left[i] >= 0;
        power += double(left[i]) * left[i];
    }
    const double frequency = crossings * 48000.0 / count;
    EXPECT_NEAR(frequency, signal.frequency, 2.0);
    const double peakDb = 20 * std::log10(std::sqrt(2 * power / count));
    EXPECT_NEAR(peakDb, signal.levelDb, 1.0);
}

} // namespace
} // namespace AudioEncodeTest
