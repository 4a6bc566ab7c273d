// The Dante send component against the service model: the reads of the
// window's send ring, the settings and what each restarts, the latency, the
// input status of the audio source and the published status.

#include "audio/DanteAudioOutput.h"
#include "audio/DantePcmDump.h"

#include "DanteComponentFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace DanteTest;
using TRM::COid;

namespace {

// Words of the send ring and past it.
constexpr size_t RING_WORDS = DanteAudioOutput::SEND_RING_BYTES / 4;
constexpr int PAST_THE_RING = -1;

// The tests commit settings by running the schedule, step the service's periods and compare the
// dump or the service's Tx samples with the numbers put in the ring. Each test calls Build itself,
// since some must prepare the service or the ring first.
struct DanteOutput : ComponentFixture {
    TestSupport::LogCapture log{"qrl.DanteAudioOutput", true};
    std::unique_ptr<DanteAudioOutput> output;

    // The output goes while the server, window and service model of the base fixtures still exist.
    ~DanteOutput() override { StopWaking([this] { output.reset(); }); }

    void Build()
    {
        output.reset(new DanteAudioOutput(*server, COid(1), schedule, window));
        EXPECT_EQ(1u, Run()) << "the first commit";
    }
    // Returns whether the transaction was accepted. The stored value changes at once; the bridge
    // follows when Run carries out the commit.
    bool Write(const std::string& label, const std::string& value)
    {
        return server.Txn({TRM::COp(label, COid(1), value)});
    }
    std::string Read(const std::string& label) { return server.Read(label + ".1"); }
    // The send ring as the FPGA fills it: word i holds i + 1; past it a mark.
    void FillRing()
    {
        // The 256 words past the end expose an overrun: a read not split at the ring's end would
        // bring -1 into the dump, a value no ring word holds.
        ZQ::CSlice<int> words(RING_WORDS + 256);
        for (size_t i = 0; i < words.Length(); ++i)
            words[i] = i < RING_WORDS ? static_cast<int>(i + 1) : PAST_THE_RING;
        window.WriteAudioInputData(0, words);
    }
    // Enables sending with the dump on and waits until the bridge took the layout.
    void StartSending()
    {
        root.Write(DantePcmDump::SWITCH_FILE, "");
        ASSERT_TRUE(Write("danteaudiooutputEnable", "1"));
        Run();
        Pass();
    }
    // Completes periods and waits until the words they ask for are dumped.
    std::string Send(uint32_t periods, size_t words)
    {
        // The wait is for growth from the present size, so Send can be repeated: Send(1, 64) needs
        // 256 bytes more.
        const size_t before = root.Read(DanteAudioOutput::DUMP_FILE).size();
        Step(periods);
        EXPECT_TRUE(TestSupport::WaitFor(
            [&] { return root.Read(DanteAudioOutput::DUMP_FILE).size() >= before + words * 4; }));
        return root.Read(DanteAudioOutput::DUMP_FILE);
    }
};

} // namespace

// A period of 32 frames is 256 bytes at two channels, which divides the ring evenly, and 768 at
// six, which does not. The cases thus cover a wrap between two reads and a wrap within one.
TEST_F(DanteOutput, ReadsWalkTheSendRingWithWholeFramesAndNeverPastIt)
{
    struct Case {
        uint32_t channels;
        uint32_t periods; // of 32 frames, one read each
    } const cases[] = {
        {2, 130}, // reads at 0, 256 ... 32512, then 0 and 256
        {6, 44},  // the read at 32256 takes 512 bytes there and 256 from 0; the next starts at 256
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        std::remove(root.Host(DanteAudioOutput::DUMP_FILE).c_str());
        StartService(MakeLayout(32, 48000, 2, c.channels));
        FillRing();
        Build();
        StartSending();
        const std::string dump = Send(c.periods, size_t(c.periods) * 32 * c.channels);
        ASSERT_EQ(size_t(c.periods) * 32 * c.channels * 4, dump.size());
        // The ring read on and on: word n of the dump is word n of the ring, modulo the ring.
        const int* words = reinterpret_cast<const int*>(dump.data());
        // Word 8192 must be 1 again; with six channels it is 128 words into the 43rd read.
        for (size_t n = 0; n < dump.size() / 4; ++n)
            ASSERT_EQ(static_cast<int>(n % RING_WORDS + 1), words[n]) << "word " << n;
        // Ends this bridge before the next case starts a service with another layout.
        StopWaking([this] { output.reset(); });
    }
}

// At 48 samples per ms the default 30 ms puts the first run 1440 samples ahead, so 40 periods fill
// samples 1440 to 2719. The service then stands at 40 * 32 = 1280, and a restart with 10 ms writes
// from 1280 + 480 = 1760, over the first run's samples.
TEST_F(DanteOutput, TheSourceOnlyChangesTheStatusTheLatencyRestartsTheBridgeAheadOfTheService)
{
    StartService(MakeLayout(32, 48000));
    FillRing();
    Build();
    EXPECT_EQ("30", Read("danteaudiooutputTxLatency"));
    StartSending();
    EXPECT_EQ(1u, log.Count("Start dante audio send"));
    Send(40, 40 * 32 * 2);

    ASSERT_TRUE(Write("danteaudiooutputAudioSource", "3"));
    EXPECT_EQ(1u, schedule.Pending()) << "the status task alone";

    ASSERT_TRUE(Write("danteaudiooutputTxLatency", "10"));
    EXPECT_EQ("10", Read("danteaudiooutputTxLatency")) << "before any commit";
    // The clock has not moved, so the status task is not due and the one task run is the commit.
    EXPECT_EQ(1u, Run());
    EXPECT_EQ(2u, log.Count("Start dante audio send")) << "restarted";
    Pass();
    // Reset at period 40: the ring from 0 again, 480 samples ahead of 1280.
    Send(1, 32 * 2);
    // The single period before this put ring frames 0 to 31 at samples 1760 to 1791 ahead of the
    // service; 17 more bring it to 58 * 32 = 1856, past the 1792 checked.
    Send(17, 17 * 32 * 2);
    const std::vector<int32_t> sent = service.TxReceived(0);
    ASSERT_GE(sent.size(), 1792u);
    // Sample 1759 is frame 1759 - 1440 = 319 of the first run; its channel 0 word has index 638
    // and holds 639.
    EXPECT_EQ(2 * 319 + 1, sent[1759]) << "the first run's, 1440 ahead";
    for (size_t j = 0; j < 32; ++j)
        EXPECT_EQ(static_cast<int>(2 * j + 1), sent[1760 + j]) << j;
    EXPECT_EQ((std::vector<int32_t>{2, 4}), (std::vector<int32_t>{service.TxReceived(1)[1760],
                                                                   service.TxReceived(1)[1761]}));
}

// Values stay from case to case, so their order matters: IPMX group 2 first reads the 2 stored one
// case earlier, then 1 once that row changes. No source gives 1 although the HDMI value is one
// that gave 2 for HDMI.
TEST_F(DanteOutput, TheInputStatusOfEachAudioSource)
{
    Build();
    server.Engine().CreateGroup("HdmiInput", COid(1), nullptr);
    server.Engine().CreateGroup("DanteAudioInput", COid(1), nullptr);
    server.Engine().CreateGroup("AnalogAudio", COid(1), nullptr);
    server.Engine().CreateGroup("InputSelection", COid(0), nullptr);
    server.Engine().CreateList("IpmxInput", COid(0), nullptr);
    server.Engine().InsertRow("IpmxInput", COid(0), COid(".1.1.2.1"));
    server.Engine().InsertRow("IpmxInput", COid(0), COid(".2.1.2.1"));
    struct Case {
        InputAudioSource_e source;
        std::vector<std::pair<std::string, std::string>> values; // "label.inst", value
        uint32_t status;
    } const cases[] = {
        {INPUT_AUDIO_SOURCE_HDMI, {{"hdmiinputAudioSourceType.1", "3"}}, 1},
        {INPUT_AUDIO_SOURCE_HDMI, {{"hdmiinputAudioSourceType.1", "1"}}, 2},
        {INPUT_AUDIO_SOURCE_DANTE, {{"danteaudioinputActiveStatus.1", "1"}}, 1},
        {INPUT_AUDIO_SOURCE_DANTE, {{"danteaudioinputActiveStatus.1", "2"}}, 2},
        {INPUT_AUDIO_SOURCE_ANALOG, {{"analogaudioInputStatus.1", "1"}}, 1},
        {INPUT_AUDIO_SOURCE_ANALOG, {{"analogaudioInputStatus.1", "2"}}, 2},
        {INPUT_AUDIO_SOURCE_IPMX,
         {{"inputselectionAudioIpGroup.0", "1"}, {"ipmxinputConnectionStatus.1.1.2.1", "1"},
          {"ipmxinputConnectionStatus.2.1.2.1", "2"}}, 1},
        {INPUT_AUDIO_SOURCE_IPMX, {{"inputselectionAudioIpGroup.0", "2"}}, 2},
        {INPUT_AUDIO_SOURCE_IPMX, {{"ipmxinputConnectionStatus.2.1.2.1", "1"}}, 1},
        {INPUT_AUDIO_SOURCE_IPMX, {{"inputselectionAudioIpGroup.0", "x"}}, 1},
        {INPUT_AUDIO_SOURCE_NONE, {{"hdmiinputAudioSourceType.1", "1"}}, 1},
        {static_cast<InputAudioSource_e>(9), {}, 1},
    };
    for (const Case& c : cases) {
        for (const auto& v : c.values) {
            // Splits at the first dot and keeps it with the index:
            // "ipmxinputConnectionStatus.2.1.2.1" addresses row .2.1.2.1.
            const size_t dot = v.first.find('.');
            Set(v.first.substr(0, dot), COid(v.first.substr(dot)), v.second);
        }
        EXPECT_EQ(c.status, output->GetAudioInputStatus(c.source))
            << c.source << (c.values.empty() ? "" : " " + c.values.back().first);
    }
}

TEST_F(DanteOutput, StatusIsPublishedEveryTwoSecondsWithTheInputStatusOfTheSource)
{
    const std::vector<std::string> labels = {
        "danteaudiooutputSampleRate",       "danteaudiooutputChannels",          "danteaudiooutputActiveStatus",
        "danteaudiooutputSamplesPerPeriod", "danteaudiooutputSamplesPerChannel", "danteaudiooutputMaxNumSamples",
        "danteaudiooutputSamplesMaxTimestampDiff"};
    // The run loop's clock held still: a slow pass under load must not count
    // as a second without transfers, which makes the bridge inactive.
    MovedClock loopClock;
    server.Engine().CreateGroup("AnalogAudio", COid(1), nullptr);
    Set("analogaudioInputStatus", COid(1), "2");
    StartService(MakeLayout(32, 96000, 2, 6));
    // Follows the labels from before construction, so that the first publication is recorded
    // whole.
    TestSupport::Follower order(server.Engine(), labels, ".1");
    Build();
    EXPECT_EQ(1u, StatusPass());
    EXPECT_EQ(labels, order.Labels()) << "published in this order";
    EXPECT_EQ("2", Read("danteaudiooutputActiveStatus")) << "not sending";

    ASSERT_TRUE(Write("danteaudiooutputAudioSource", "3"));
    StartSending();
    // Stepped at once, the ten periods reach the bridge as one transfer of 10 * 32 = 320 frames,
    // the maximum expected below.
    Send(10, 10 * 32 * 6);
    StatusPass();
    EXPECT_EQ("3", Read("danteaudiooutputSampleRate"));
    EXPECT_EQ("6", Read("danteaudiooutputChannels")) << "the service's layout";
    EXPECT_EQ("32", Read("danteaudiooutputSamplesPerPeriod"));
    EXPECT_EQ("96000", Read("danteaudiooutputSamplesPerChannel"));
    EXPECT_EQ("320", Read("danteaudiooutputMaxNumSamples"));
    EXPECT_EQ("2", Read("danteaudiooutputActiveStatus")) << "transferring, but the analog input has nothing";

    // No period is stepped from here on. The bridge stays active because its clock stands still,
    // so the input alone turns the status from 2 to 1.
    Set("analogaudioInputStatus", COid(1), "1");
    StatusPass();
    EXPECT_EQ("1", Read("danteaudiooutputActiveStatus"));

    ASSERT_TRUE(Write("danteaudiooutputClearStatusApply", "1"));
    StatusPass();
    EXPECT_EQ("0", Read("danteaudiooutputMaxNumSamples"));
}

TEST_F(DanteOutput, TheStoredEnableAndLatencyStartTheBridgeAtConstruction)
{
    StartService(MakeLayout(32, 48000));
    FillRing();
    Build();
    EXPECT_EQ(0u, log.Count("Start dante audio send"));
    ASSERT_TRUE(Write("danteaudiooutputEnable", "1"));
    ASSERT_TRUE(Write("danteaudiooutputTxLatency", "10"));
    // The two writes were not followed by a Run, so the next object can learn of them only from
    // the server's stored values.
    StopWaking([this] { output.reset(); });
    // A commit left over from the first object would add to the single task Build expects.
    schedule.CancelAll();

    TestSupport::LogCapture sender("qrl.DanteAudioSender", true);
    Build();
    EXPECT_EQ(1u, log.Count("Start dante audio send")) << "from the stored setting";
    EXPECT_EQ("10", Read("danteaudiooutputTxLatency"));
    root.Write(DantePcmDump::SWITCH_FILE, "");
    Pass();
    Send(1, 64);
    EXPECT_TRUE(sender.Contains("txLatencySamples:480")) << "10 ms ahead at 48 kHz";
}
