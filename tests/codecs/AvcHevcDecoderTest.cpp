// The AVC/HEVC decoder component against the simulated FPGA window and a
// framework server: its settings list, commits, resets, probe reports,
// stream changes and status. Probe reports, ends of stream and bit rates
// are handed in as the ring reader's thread would; the stream itself runs
// end to end in AvcHevcDecoderPeerTest.

#include "AvcHevcDecoderFixture.h"
#include "MovedClock.h"
#include "common/CommonInterface.h"
#include "hal/TimingBlock.h"

#include <functional>
#include <string>
#include <vector>

namespace AvcHevcDecoderTest {
namespace {

using Writes = std::vector<unsigned>;

// Two decoders live one after the other on the same server. The settings are written while the
// first exists, and the inner scope ends it before the second is built, so what the second holds
// after construction was loaded from the server.
TEST_F(DecoderFixture, ConstructionSetsThePayloadTypeAndLoadsTheStoredSettings)
{
    {
        AvcHevcDecoder decoder(*m_Server);
        EXPECT_EQ(m_Window.WritesTo(0x91e30), (Writes{97}));
        EXPECT_EQ(m_Server.Read("vcudecodeOutputDelay1.1"), "-1");
        EXPECT_EQ(decoder.GetOutputConfig().latencyMode, 0u) << "copied from the decoder's";
        EXPECT_FALSE(decoder.IsInputRunning()) << "nothing runs before the first commit";
        ASSERT_TRUE(m_Server.Txn({{"vcudecodeLatencyMode", ".1", "2"}, {"vcudecodeLogFreq", ".1", "7"},
            {"vcudecodeInputLogFreq", ".1", "3"}, {"vcudecodeOutputLogFreq", ".1", "4"},
            {"vcudecodeOutputDelay1", ".1", "500"}, {"vcudecodeOutputDelay2", ".1", "0"},
            {"vcudecodeOutputFifoLow", ".1", "2"}, {"vcudecodeOutputFifoHigh", ".1", "5"}}));
    }
    AvcHevcDecoder decoder(*m_Server);
    const VcuDecodeConfig_t d = decoder.GetDecodeConfig();
    const VcuDecodeOutputConfig_t o = decoder.GetOutputConfig();
    EXPECT_EQ(d.latencyMode, 2u);
    // The list holds 7 for this setting by now, so 0 shows that construction leaves it at its
    // initial value. The input and output log frequencies, 3 and 4, are loaded.
    EXPECT_EQ(d.logFreq, 0u) << "not read at start";
    EXPECT_EQ(decoder.GetInputLogFreq(), 3u);
    EXPECT_EQ(o.latencyMode, 2u);
    EXPECT_EQ(o.logFreq, 4u);
    EXPECT_EQ(o.delay1, 500);
    EXPECT_EQ(o.delay2, 0);
    EXPECT_EQ(o.fifoLow, 2);
    EXPECT_EQ(o.fifoHigh, 5);
}

// One client write to a setting and what must follow from it. The value is sent as text and
// compared as a number through std::stoll, so it has to be a decimal integer; -7 shows that a
// negative one is kept with its sign.
struct OpCase {
    const char* label;
    const char* value;
    // The stored value as the component holds it.
    std::function<int64_t(AvcHevcDecoder&)> stored;
    // The scheduled commit restarts the ring reader (input or output flag).
    bool restarts;
};

TEST_F(DecoderFixture, ExecuteOpStoresAndMarksAndSchedulesACommit)
{
    AvcHevcDecoder decoder(*m_Server);
    Enable(decoder);
    // The cases run in turn on one decoder and their values stay in place. The check after the
    // loop relies on that: it expects the latency mode 1 written by the second case, so no later
    // case may write that label.
    const OpCase cases[] = {
        {"vcudecodeLogFreq", "9", [](AvcHevcDecoder& d) { return d.GetDecodeConfig().logFreq; }, false},
        {"vcudecodeLatencyMode", "1", [](AvcHevcDecoder& d) { return d.GetDecodeConfig().latencyMode; }, true},
        {"vcudecodeInputLogFreq", "5", [](AvcHevcDecoder& d) { return d.GetInputLogFreq(); }, true},
        {"vcudecodeOutputLogFreq", "6", [](AvcHevcDecoder& d) { return d.GetOutputConfig().logFreq; }, true},
        {"vcudecodeOutputDelay1", "0", [](AvcHevcDecoder& d) { return d.GetOutputConfig().delay1; }, true},
        {"vcudecodeOutputDelay2", "300", [](AvcHevcDecoder& d) { return d.GetOutputConfig().delay2; }, true},
        {"vcudecodeOutputFifoLow", "2", [](AvcHevcDecoder& d) { return d.GetOutputConfig().fifoLow; }, true},
        {"vcudecodeOutputFifoHigh", "-7", [](AvcHevcDecoder& d) { return d.GetOutputConfig().fifoHigh; }, true},
    };
    for (const OpCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Without clearing here, the restarts would add up and the second restarting case would
        // find {0, 1, 0, 1}.
        m_Window.ClearJournal();
        // Taken before the transaction, because the commit runs on the schedule and could finish
        // before a count taken afterwards, which would leave the wait below without an increase to
        // see.
        const uint64_t runs = decoder.ScheduledRuns();
        ASSERT_TRUE(m_Server.Txn({{c.label, ".1", c.value}}));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return decoder.ScheduledRuns() > runs; })) << "no commit scheduled";
        EXPECT_EQ(c.stored(decoder), std::stoll(c.value));
        // 0 stops the ring reader and 1 starts it, so {0, 1} is one restart in that order. An
        // empty list means that the commit left the reader alone, as for the decoder's own log
        // frequency.
        EXPECT_EQ(m_Window.WritesTo(RING_ENABLE), c.restarts ? (Writes{0, 1}) : Writes{});
        EXPECT_TRUE(m_Log.Contains(std::string("ExecuteOp label ") + c.label + ", inst .1"));
    }
    // The latency mode is stored into both records.
    EXPECT_EQ(decoder.GetOutputConfig().latencyMode, 1u);
}

// The steps build on each other: the timing standard set first stays in force for the video cases,
// and the commits are called directly, so their effects can be checked without waiting.
TEST_F(DecoderFixture, CommitRestartsTheInputAndWritesTheVideoParameters)
{
    AvcHevcDecoder decoder(*m_Server);
    Enable(decoder);
    decoder.ReceiveStreamInfo(Report(HC_CODEC_AVC, false, false));
    ASSERT_TRUE(decoder.IsCodecRunning());

    // A change of the timing standard alone restarts input and codec and
    // writes no video parameters.
    decoder.SetNativeTimingStd(VIDEO_TIMING_STANDARD_CTA861);
    decoder.CommitConfig();
    // The comparison is with the whole journal, so it also requires that enabling the decoder and
    // the first report have left no ring write in it.
    EXPECT_EQ(m_Window.WritesTo(RING_ENABLE), (Writes{0, 1}));
    EXPECT_FALSE(decoder.IsCodecRunning());
    EXPECT_FALSE(decoder.HasEngine());
    EXPECT_TRUE(m_Window.WritesTo(0x91e50).empty());
    EXPECT_TRUE(Sys::CommandRunner::Journal().empty());

    struct VideoCase {
        DisplayType_e format;
        VideoChromaFormat_e chroma;
        VideoColorDepth_e depth;
        // For 4:2:0 at 8 bits this is 1 | 128 = 0x81, for 4:2:2 at 12 bits 1 | 192 = 0xc1 and for
        // 4:4:4 at 10 bits 2 | 160 = 0xa2. The first two share chroma code 1.
        unsigned firstWord; // FPGA chroma code | bits per component << 4
        // Last argument expected for the QoS script. Of these formats only the 4096-wide one gives
        // "1"; 3840x2160 gives "0" even at 60 Hz.
        const char* large;
    } videoCases[] = {
        {DISPLAY_TYPE_1920x1080P_6000, VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_COLOR_DEPTH_8BIT, 1 | 8 << 4, "0"},
        {DISPLAY_TYPE_4096x2160P_5000, VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_COLOR_DEPTH_12BIT, 1 | 12 << 4, "1"},
        {DISPLAY_TYPE_3840x2160P_6000, VIDEO_CHROMA_FORMAT_YCBCR444, VIDEO_COLOR_DEPTH_10BIT, 2 | 10 << 4, "0"},
    };
    for (const VideoCase& c : videoCases) {
        SCOPED_TRACE(CommonInterface::GetDisplayTypeString(c.format));
        m_Window.ClearJournal();
        Sys::CommandRunner::ClearJournal();
        decoder.SetNativeFormat(c.format);
        decoder.SetNativeChromaFormat(c.chroma);
        decoder.SetNativeColorDepth(c.depth);
        decoder.CommitConfig();
        IpmxCommon::VideoTimingInfo_t timing =
            IpmxCommon::GetVideoTimingInfo(c.format, VIDEO_TIMING_STANDARD_CTA861);
        // The expected word replaces the table's pixel format and must be in place before the
        // packing, which builds the register words from this structure.
        timing.pixelFormat = c.firstWord;
        const auto words = Fpga::PackTimingBlock(timing);
        // Ten 32-bit registers, from 0x91e50 to 0x91e74, each written exactly once per commit.
        for (unsigned i = 0; i < 10; ++i)
            EXPECT_EQ(m_Window.WritesTo(0x91e50 + 4 * i), (Writes{words[i]})) << "word " << i;
        EXPECT_EQ(Sys::CommandRunner::Journal(), (std::vector<Sys::Argv>{{"/etc/init.d/vcu_qos", "1", c.large}}));
        EXPECT_TRUE(m_Window.WritesTo(RING_ENABLE).empty()) << "the input keeps running";
    }

    // Disabled: input and codec stop and stay stopped.
    decoder.ReceiveStreamInfo(Report(HC_CODEC_HEVC, true, false));
    // The first commit stopped the codec and it took a new report to start it. Without this check,
    // finding it stopped after the disabling commit would prove nothing.
    ASSERT_TRUE(decoder.IsCodecRunning());
    m_Window.ClearJournal();
    decoder.SetState(false);
    decoder.CommitConfig();
    // A lone 0 means that the reader is stopped with no start after it, unlike the {0, 1} of a
    // restart.
    EXPECT_EQ(m_Window.WritesTo(RING_ENABLE), (Writes{0}));
    EXPECT_FALSE(decoder.IsInputRunning());
    EXPECT_FALSE(decoder.IsCodecRunning());

    // A reset starts the reader even so.
    decoder.ResetDecoder();
    EXPECT_TRUE(decoder.IsInputRunning());
}

TEST_F(DecoderFixture, TheCodecStartsOnlyForAStreamNotSeenBefore)
{
    AvcHevcDecoder decoder(*m_Server);
    Enable(decoder);
    // The second argument of Report gives the stream's B-frames and the third marks the report of
    // an I-frame. The first report is enough to start the codec, without waiting for the I-frame.
    decoder.ReceiveStreamInfo(Report(HC_CODEC_HEVC, true, false));
    EXPECT_TRUE(decoder.IsCodecRunning());
    EXPECT_TRUE(decoder.HasEngine());
    EXPECT_TRUE(decoder.GetDecodeConfig().bFrames) << "the stream's B-frames reach the engine's record";
    EXPECT_TRUE(decoder.GetOutputConfig().bFrames);
    // The log gives the codec as a number: 2 for HEVC, 1 for AVC and 0 for none.
    EXPECT_EQ(m_Log.Count("set up codec 2"), 1u);

    // The same report again starts nothing; the I-frame report finds the
    // codec running.
    decoder.ReceiveStreamInfo(Report(HC_CODEC_HEVC, true, false));
    // The repeated report is dropped before any attempt to start the codec, so not even the
    // refusal is logged. The I-frame report differs, gets as far as the attempt and is refused
    // there.
    EXPECT_EQ(m_Log.Count("ignore starting codec"), 0u);
    decoder.ReceiveStreamInfo(Report(HC_CODEC_HEVC, true, true));
    EXPECT_EQ(m_Log.Count("ignore starting codec"), 1u);
    EXPECT_EQ(m_Log.Count("set up codec"), 1u);

    // A reset forgets the stream: the same report starts the codec again.
    decoder.ResetDecoder();
    EXPECT_FALSE(decoder.IsCodecRunning());
    EXPECT_FALSE(decoder.HasEngine());
    EXPECT_TRUE(decoder.IsInputRunning());
    decoder.ReceiveStreamInfo(Report(HC_CODEC_HEVC, true, true));
    EXPECT_EQ(m_Log.Count("set up codec 2"), 2u);

    // A report without codec or size: the output runs without an engine.
    decoder.ResetDecoder();
    decoder.ReceiveStreamInfo(Report(HC_CODEC_NONE, false, false, 0, 0, Dlv::PictureInfo_t::PIXEL_FORMAT_NONE));
    EXPECT_TRUE(m_Log.Contains("unsupport codec info"));
    EXPECT_TRUE(m_Log.Contains("Ignore Set Up unsupported codec 0"));
    EXPECT_TRUE(decoder.IsCodecRunning());
    EXPECT_FALSE(decoder.HasEngine());
}

TEST_F(DecoderFixture, AnotherCodecOnTheRingRestartsTheCodecForIt)
{
    // The ring reader finds the payload type changed, with no end of stream
    // in between; the probe then reports the new stream (B-frames decided,
    // then its I-frame).
    const struct {
        HcCodec_e running, next;
        const char* setUp; // the engine set up for the new stream; none: the codec goes on
    } cases[] = {
        {HC_CODEC_AVC, HC_CODEC_HEVC, "set up codec 2"},
        {HC_CODEC_HEVC, HC_CODEC_AVC, "set up codec 1"},
        // A stream the set-up refused, then one it takes.
        {HC_CODEC_NONE, HC_CODEC_AVC, "set up codec 1"},
        // The same codec announced again (a restarted reader) changes nothing.
        {HC_CODEC_AVC, HC_CODEC_AVC, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.running) + " to " + std::to_string(c.next));
        // A new decoder for each case, so that no stream remembered from the previous case decides
        // whether this one starts the codec.
        AvcHevcDecoder decoder(*m_Server);
        Enable(decoder);
        decoder.ReceiveStreamInfo(Report(c.running, false, false));
        decoder.ReceiveStreamInfo(Report(c.running, false, true));
        ASSERT_TRUE(decoder.IsCodecRunning());
        // False when the running stream has no codec, true otherwise. The codec counts as running
        // either way, so the two states are compared separately.
        const bool engine = decoder.HasEngine();
        // Drops the set-up of the running stream from the log. From AVC to HEVC, the count of "set
        // up codec" below would otherwise be 2 instead of 1.
        m_Log.Clear();
        decoder.ReceiveStreamCodec(c.next);
        EXPECT_TRUE(decoder.IsInputRunning()) << "the reader goes on";
        if (!c.setUp) {
            EXPECT_TRUE(decoder.IsCodecRunning());
            EXPECT_EQ(decoder.HasEngine(), engine);
            continue;
        }
        EXPECT_FALSE(decoder.IsCodecRunning()) << "the old engine gets none of the new stream";
        EXPECT_FALSE(decoder.HasEngine());
        // The engine is set up only by this report, not by the codec announcement before it. Its
        // B-frames flag is true where the old stream's was false, so the flag read back below
        // can't be a leftover.
        decoder.ReceiveStreamInfo(Report(c.next, true, false));
        EXPECT_EQ(m_Log.Count(c.setUp), 1u);
        EXPECT_TRUE(decoder.HasEngine());
        EXPECT_TRUE(decoder.GetDecodeConfig().bFrames) << "set up from the new stream's report";
        decoder.ReceiveStreamInfo(Report(c.next, true, true));
        EXPECT_EQ(m_Log.Count("set up codec"), 1u);
        VideoDecoder::Status_t s;
        decoder.GetStatus(s);
        EXPECT_EQ(s.codec, c.next == HC_CODEC_AVC ? VIDEO_CODEC_AVC : VIDEO_CODEC_HEVC);
    }
}

// The changes come at about 0, 150 and 200 ms. The first acts, the second is ignored and the third
// acts again although only 50 ms have passed since the second: the interval runs from the last
// change that counted, and an ignored one doesn't extend it.
TEST_F(DecoderFixture, StreamChangesWithin200msCountOnce)
{
    TestSupport::MovedClock clock;
    AvcHevcDecoder decoder(*m_Server);
    Enable(decoder);
    decoder.ReceiveStreamInfo(Report(HC_CODEC_AVC, false, false));

    const auto restarted = [&] {
        // The start comes from the schedule, not from the call that reports the change, so the
        // journal is polled until both writes are there.
        return TestSupport::WaitFor([&] { return m_Window.WritesTo(RING_ENABLE) == Writes{0, 1}; });
    };
    decoder.ReceiveStreamStopped();
    EXPECT_TRUE(restarted()) << "stopped, then started by the scheduled reset";
    EXPECT_TRUE(TestSupport::WaitFor([&] { return !decoder.IsCodecRunning(); }));

    m_Window.ClearJournal();
    const uint64_t runs = decoder.ScheduledRuns();
    clock.AdvanceUs(150000);
    decoder.ReceiveStreamStopped();
    EXPECT_TRUE(m_Window.WritesTo(RING_ENABLE).empty());
    EXPECT_EQ(decoder.ScheduledRuns(), runs);

    clock.AdvanceUs(50000);
    decoder.ReceiveStreamStopped();
    EXPECT_TRUE(restarted());
    // All three changes are logged, the ignored one too, so this count says nothing about how many
    // restarts took place.
    EXPECT_EQ(m_Log.Count("recieve stream changed"), 3u);
}

TEST_F(DecoderFixture, EndOfStreamTearsTheCodecDownAndRestartsTheReader)
{
    AvcHevcDecoder decoder(*m_Server);
    Enable(decoder);
    decoder.ReceiveStreamInfo(Report(HC_CODEC_AVC, true, true));
    ASSERT_TRUE(decoder.HasEngine());
    decoder.ReceiveEndOfStream();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return m_Window.WritesTo(RING_ENABLE) == Writes{0, 1}; }));
    // Waited for separately, since the reader's restart in the journal doesn't tell whether the
    // codec's tear-down is already visible.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return !decoder.HasEngine() && !decoder.IsCodecRunning(); }));
    EXPECT_TRUE(m_Log.Contains("recieve EOB"));
    // The stream is forgotten: the same report starts the codec again.
    decoder.ReceiveStreamInfo(Report(HC_CODEC_AVC, true, true));
    // No wait is needed here: a stream report sets the engine up before the call returns.
    EXPECT_TRUE(decoder.HasEngine());
}

TEST_F(DecoderFixture, StatusFromTheStreamAndTheMeasuredBitrate)
{
    AvcHevcDecoder decoder(*m_Server);
    Enable(decoder);
    decoder.SetNativeFormat(DISPLAY_TYPE_3840x2160P_6000);
    // Deliberately not the stream's chroma format, which is 4:2:2. The status below must show
    // 4:2:2, and so can't have taken it from this setting.
    decoder.SetNativeChromaFormat(VIDEO_CHROMA_FORMAT_YCBCR420);
    decoder.SetNativeColorDepth(VIDEO_COLOR_DEPTH_10BIT);
    decoder.SetFormatMode(MODE_AUTO);
    decoder.SetColorMode(VIDEO_COLOR_MODE_AUTO);
    decoder.ReceiveStreamInfo(Report(HC_CODEC_HEVC, false, false, 3840, 2160,
        Dlv::PictureInfo_t::PIXEL_FORMAT_YUV422P10));

    // The status changes at 50000: 49999 still gives 2 and 50000 gives 1. The last rate exceeds 32
    // bits and is reported as its low part, 5, yet its status is 1, so the threshold is applied to
    // the full value and not to the shortened one.
    struct Case {
        unsigned long bitrate;
        int32_t status;
    } cases[] = {{0, 2}, {49999, 2}, {50000, 1}, {0x100000005ul, 1}};
    for (const Case& c : cases) {
        decoder.ReceiveInputBitrate(c.bitrate);
        VideoDecoder::Status_t s;
        decoder.GetStatus(s);
        EXPECT_EQ(s.status, c.status) << c.bitrate;
        EXPECT_EQ(s.inBitrate, static_cast<uint32_t>(c.bitrate));
        EXPECT_EQ(s.outBitrate, 0u);
        EXPECT_EQ(s.codec, VIDEO_CODEC_HEVC);
        EXPECT_EQ(s.width, 3840u);
        EXPECT_EQ(s.height, 2160u);
        EXPECT_EQ(s.chromaFormat, VIDEO_CHROMA_FORMAT_YCBCR422);
        EXPECT_EQ(s.colorDepth, VIDEO_COLOR_DEPTH_10BIT);
        EXPECT_EQ(s.scanType, VIDEO_SCAN_TYPE_PROGRESSIVE);
        EXPECT_EQ(s.outputFormat, DISPLAY_TYPE_3840x2160P_6000);
        EXPECT_EQ(s.convertOutputChromaFormat, VIDEO_CHROMA_FORMAT_YCBCR422) << "the FPGA path carries 4:2:2";
    }

    // After a reset the stream is gone.
    decoder.ResetDecoder();
    VideoDecoder::Status_t s;
    decoder.GetStatus(s);
    // The stream's codec, size and chroma format return to none or zero; the native format and
    // colour set above don't stand in for them.
    EXPECT_EQ(s.codec, VIDEO_CODEC_NONE);
    EXPECT_EQ(s.width, 0u);
    EXPECT_EQ(s.chromaFormat, VIDEO_CHROMA_FORMAT_NONE);
}

} // namespace
} // namespace AvcHevcDecoderTest
