// The decoder component's locks under ThreadSanitizer: probe reports (the
// ring reader's thread) against resets (the component's schedule) and
// commits (the controller's thread), which start and stop the same pipeline
// and store and forget the same stream information.

#include "AvcHevcDecoderFixture.h"

#include <thread>

namespace AvcHevcDecoderTest {
namespace {

TEST_F(DecoderFixture, ProbeReportsRaceResetsAndCommits)
{
    AvcHevcDecoder decoder(*m_Server);
    Enable(decoder);
    std::thread prober([&] {
        for (int i = 0; i < 60; ++i) {
            decoder.ReceiveStreamInfo(Report(i % 4 < 2 ? HC_CODEC_AVC : HC_CODEC_HEVC, true, i % 2 == 1));
            decoder.ReceiveInputBitrate(100000 + i);
        }
    });
    std::thread resetter([&] {
        for (int i = 0; i < 20; ++i)
            decoder.ResetDecoder();
    });
    for (int i = 0; i < 20; ++i) {
        decoder.SetState(i % 3 != 0);
        decoder.CommitConfig();
        VideoDecoder::Status_t status;
        decoder.GetStatus(status);
    }
    prober.join();
    resetter.join();

    // The pipeline is consistent afterwards: enabled, a new stream decodes.
    decoder.SetState(true);
    decoder.CommitConfig();
    decoder.ResetDecoder();
    EXPECT_TRUE(decoder.IsInputRunning());
    decoder.ReceiveStreamInfo(Report(HC_CODEC_AVC, false, true));
    EXPECT_TRUE(decoder.IsCodecRunning());
    EXPECT_TRUE(decoder.HasEngine());
}

} // namespace
} // namespace AvcHevcDecoderTest
