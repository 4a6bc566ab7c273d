// The transmitter's compressed-audio path end to end on the simulated
// board: the PCM capture model's tones (one of its own on each channel) are
// read by the capture input, encoded as AAC by the encode chain and written
// into the ring as ADTS slices, which the FPGA's ring reader model joins
// into a file that ffprobe and ffmpeg must take as the tones sent, at every
// input sample rate.

#include "AudioEncodeFixture.h"
#include "MovedClock.h"
#include "RealPeer.h"
#include "simboard/AudioRingReaderModel.h"
#include "simboard/AudioRingWriterModel.h"
#include "simboard/PcmCaptureModel.h"
#include "simboard/UioDev.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace AudioEncodeTest {
namespace {

using Capture = SimBoard::PcmCaptureModel;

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

// An input at a rate the encoder does not take (88.2 kHz and above) is
// resampled to the encoder's 48 kHz: the stream says 48 kHz, lasts as long
// as the input and keeps its pitch.
TEST_F(AudioEncodePeer, TheRingCarriesTheCapturedTonesAsAacAtEveryInputRate)
{
    const struct {
        const char* code; // AudioSampleRate_e
        uint32_t input;   // Hz
        uint32_t output;  // Hz
        unsigned adtsIndex;
    } rates[] = {
        {"1", 32000, 32000, 5},  {"2", 44100, 44100, 4},  {"3", 48000, 48000, 3},  {"4", 88200, 48000, 3},
        {"5", 96000, 48000, 3},  {"6", 176400, 48000, 3}, {"7", 192000, 48000, 3},
    };
    constexpr double SECONDS = 1.2;
    TestSupport::MovedClock ticks; // the chain's once-a-second bit rate
    for (const auto& r : rates) {
        SCOPED_TRACE(r.input);
        Build({{"audioencodeState", "1"}, {"audioencodeMode", "1"}},
              {{"inputselectionAudioSourceType", "3"}, {"inputselectionAudioSampleRate", r.code}});
        Capture::Signal_t signal;
        signal.sampleRate = r.input;
        const unsigned blocks = unsigned(std::ceil(SECONDS * r.input / signal.blockSamples));
        const std::string sinkPath = "/audio.aac";
        std::unique_ptr<Capture> capture(new Capture(Window(), signal));
        std::unique_ptr<SimBoard::AudioRingReaderModel> reader(new SimBoard::AudioRingReaderModel(Window(), sinkPath));
        Run();
        ASSERT_TRUE(service->IsCodecSetUp());

        for (unsigned k = 0; k < blocks; ++k) {
            // Each block once the capture waits for it.
            ASSERT_TRUE(SimBoard::UioDev::WaitArmed(Capture::UIO_PATH, 20000)) << "block " << k;
            ASSERT_TRUE(capture->Step());
            if (k == blocks / 2)
                ticks.AdvanceUs(1000000);
        }
        ASSERT_TRUE(SimBoard::UioDev::WaitArmed(Capture::UIO_PATH, 20000));
        Run(AudioEncoderService::STATUS_PERIOD_MS);
        EXPECT_EQ(Read("audioencodeStatus"), "1");
        EXPECT_EQ(Read("audioencodeOutputCodecType"), "2");
        EXPECT_EQ(Read("audioencodeOutputProfile"), "1");
        EXPECT_EQ(Read("audioencodeOutputSampleRate"), std::to_string(r.output));
        EXPECT_EQ(Read("audioencodeOutputChannelNumber"), "2");
        EXPECT_GE(std::stoul(Read("audioencodeOutputBitrate")), AudioEncoderService::MIN_BITRATE_BPS);

        // The tear-down drains the chain into the ring.
        service.reset();
        capture.reset();
        EXPECT_TRUE(reader->Errors().empty()) << reader->Errors().front();
        reader.reset();

        // Every frame's header says the output rate.
        const std::string sink = server->Root().Host(sinkPath);
        const auto frames = SimBoard::AudioRingWriterModel::ReadAdtsFile(sink);
        const double expected = double(blocks) * signal.blockSamples * r.output / r.input;
        EXPECT_GE(frames.size(), size_t(expected / 1024)) << "a frame per 1024 samples at the output rate";
        ASSERT_FALSE(frames.empty());
        for (const auto& frame : frames)
            ASSERT_EQ((frame[2] >> 2) & 0xF, r.adtsIndex);
        std::string out;
        ASSERT_EQ(TestSupport::RunPeer({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
            "stream=codec_name,sample_rate,channels", "-of", "default=nw=1", sink}, out), 0);
        EXPECT_EQ(TestSupport::PeerLines(out), (std::vector<std::string>{"codec_name=aac",
            "sample_rate=" + std::to_string(r.output), "channels=2"}));

        const std::string raw = server->Root().Host("/audio.raw");
        ASSERT_EQ(TestSupport::RunPeer({"ffmpeg", "-v", "error", "-y", "-i", sink, "-f", "f32le", "-ac", "2", raw}, out,
            true), 0) << out;
        const std::string decoded = server->Root().Read("/audio.raw");
        std::vector<float> samples(decoded.size() / 4);
        std::memcpy(samples.data(), decoded.data(), samples.size() * 4);
        // As long as the input, within the encoder's priming and last frame.
        EXPECT_NEAR(double(samples.size() / 2), expected, 2.5 * 1024);

        ExpectChannelTones(samples, r.output, signal);
    }
}

} // namespace
} // namespace AudioEncodeTest
