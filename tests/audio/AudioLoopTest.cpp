// The transmitter's compressed-audio path into the receiver's on the
// simulated board: the PCM capture model's tones, one of its own on each
// channel, go through the encoder service into the transmit ring, the FPGA
// carries the ADTS frames (the ring reader model's file) into the receive
// ring, and the decoder service plays them into the PCM playback model,
// each tone still on its own channel.

#include "AudioEncodeFixture.h"
#include "WaitFor.h"
#include "audio/AudioDecoderService.h"
#include "simboard/AudioRingReaderModel.h"
#include "simboard/AudioRingWriterModel.h"
#include "simboard/PcmCaptureModel.h"
#include "simboard/PcmPlaybackModel.h"
#include "simboard/UioDev.h"

#include <memory>
#include <vector>

namespace AudioEncodeTest {
namespace {

using Capture = SimBoard::PcmCaptureModel;

class AudioLoop : public AudioEncodeFixture {
protected:
    void TearDown() override
    {
        decoder.reset();
        AudioEncodeFixture::TearDown();
    }
    std::unique_ptr<AudioDecoderService> decoder;
};

TEST_F(AudioLoop, EachToneStaysOnItsChannelFromCaptureToPlayback)
{
    constexpr unsigned BLOCKS = 60; // 1.3 s at 48 kHz
    Build({{"audioencodeState", "1"}, {"audioencodeMode", "1"}});
    const Capture::Signal_t signal; // 1000 Hz on the left, 1500 Hz on the right
    {
        Capture capture(Window(), signal);
        SimBoard::AudioRingReaderModel reader(Window(), "/loop.aac");
        Run();
        ASSERT_TRUE(service->IsCodecSetUp());
        for (unsigned k = 0; k < BLOCKS; ++k) {
            ASSERT_TRUE(SimBoard::UioDev::WaitArmed(Capture::UIO_PATH, 20000)) << "block " << k;
            ASSERT_TRUE(capture.Step());
        }
        ASSERT_TRUE(SimBoard::UioDev::WaitArmed(Capture::UIO_PATH, 20000));
        // The tear-down drains the chain into the ring.
        service.reset();
        EXPECT_TRUE(reader.Errors().empty()) << reader.Errors().front();
    }
    const auto frames = SimBoard::AudioRingWriterModel::ReadAdtsFile(server->Root().Host("/loop.aac"));
    ASSERT_GE(frames.size(), BLOCKS);

    // The receiver plays IPMX audio of IP group 2.
    SetInput("inputselectionActiveSrc", "3");
    SetInput("inputselectionAudioIpGroup", "2");
    server->Group("AudioDecode", COid(1), {{"audiodecodeNativeCodecType", "2"}});
    SimBoard::AudioRingWriterModel writer(Window());
    SimBoard::PcmPlaybackModel playback(Window(), 2, 1024);
    playback.SetFifoLevel(0); // the register held the capture's fill level
    decoder = std::make_unique<AudioDecoderService>(server->Server(), schedule, COid(1));
    Run();
    ASSERT_TRUE(decoder->IsCodecSetUp());
    writer.Queue(frames, 4);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return playback.Blocks() >= frames.size(); }, 30000))
        << playback.Blocks() << " of " << frames.size();
    decoder.reset();

    const std::vector<int32_t> played = playback.Samples();
    std::vector<float> samples(played.size());
    for (size_t i = 0; i < played.size(); ++i)
        samples[i] = float(played[i] / 2147483648.0);
    ExpectChannelTones(samples, signal.sampleRate, signal);
}

} // namespace
} // namespace AudioEncodeTest
