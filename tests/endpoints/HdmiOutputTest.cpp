// The HDMI output's commits, timing, MIPI watchdog, transmitter switching,
// hot-plug flag and status.

#include "HdmiOutputFixture.h"

#include "TestEngine.h"
#include "core/CondMsgBuilders.h"

#include <atomic>
#include <thread>

namespace {

using EndpointsTest::HdmiOutputFixture;

// Commands() picks the journal entries of one command code, so the tests count AVI frames and
// colour format commands separately.
constexpr char CMD_AVI = '4';
constexpr char CMD_COLOR = ';';
constexpr unsigned REG_TX_ENABLE = 0x901b0;
constexpr unsigned REG_DATA_TYPE = 0x901cc;
constexpr unsigned REG_BLANKING = 0x901c0;
constexpr unsigned REG_SIZE = 0x901d0;
constexpr unsigned REG_RX_RESET = 0x9019c;
constexpr unsigned LT9611UXC_RESET = SimBoard::BoardDevices::LT9611UXC_RESET_GPIO;
constexpr unsigned LT86121EX_RESET = SimBoard::BoardDevices::LT86121EX_RESET_GPIO;

const char* const WARNING = "need to reset MIPI to recovery";
const char* const STOPPED = "stopped checking.";

// The expected value comes from the same HAL functions that production code can call. A test
// therefore checks which format reached the MIPI transmitter, not how a format is encoded.
uint32_t DataType(unsigned chroma, unsigned depth)
{
    return MipiControlHal::GetDataType(MipiControlHal::GetTranslateColorSpace(
        static_cast<VideoChromaFormat_e>(chroma), static_cast<VideoColorDepth_e>(depth)));
}

class HdmiOutputTest : public HdmiOutputFixture {
protected:
    // A receiver whose active input is of the type, with the output format
    // 1080p60 of CTA-861, 4:2:2 at 10 bit, and the decoder's converted
    // format RGB at 8 bit.
    static Values Receiver(const char* inputType, const char* testMode = "2")
    {
        // The output format (3, 2) and the decoder's converted format (1, 1) differ in chroma and
        // depth, which lets a test tell which of them was used. Test mode "1" selects the output
        // format for MIPI, and the default "2" leaves the choice to the source.
        return {{"inputSelectionActive", "1"},
                {"inputselectionPrimary", inputType},
                {"testmodedecodeEnable", testMode},
                {"hdmioutputVideoFormat", "42"},
                {"outputVideoChromaFormat", "3"},
                {"outputVideoColorDepth", "2"},
                {"videodecodeConvertOutputChromaFormat", "1"},
                {"videodecodeConvertOutputColorDepth", "1"}};
    }
    // The watchdog asks this instead of the MIPI block.
    void Probe(bool ready)
    {
        // Each test that uses the probe installs it after Build or Rebuild and before the first
        // Run, so the count covers the watchdog from its first check.
        m_Ready = ready;
        probes = 0;
        output->SetReadyProbe([this] {
            ++probes;
            return m_Ready.load();
        });
    }
    void SetReady(bool ready) { m_Ready = ready; }
    // Watchdog checks, one each 1000 ms.
    void Checks(unsigned count)
    {
        // The clock moves one period at a time, so that each check falls due by itself, as it
        // would in real time, and the tests can count checks exactly.
        for (unsigned i = 0; i < count; ++i)
            Run(HdmiOutput::MONITOR_PERIOD_MS);
    }

    // Atomic, like m_Ready, because the two-thread test runs the watchdog, and with it the probe,
    // on the runner thread.
    std::atomic<unsigned> probes{0};

private:
    std::atomic<bool> m_Ready{true};
};

// Each case starts a new output and looks at three things: what the MIPI transmitter gets, that
// the HDMI side is set up whatever the source, and whether the watchdog asks for the lock. Only an
// IPMX source or the decoder test mode programs MIPI, and only the IPMX cases are watched.
TEST_F(HdmiOutputTest, ReceiverCommitsProgramTheMipiTransmitterByTheSource)
{
    const struct {
        const char* input;
        const char* testMode;
        bool programmed;
        unsigned chroma, depth; // what the MIPI transmitter gets
        bool watched;           // the watchdog asks for the lock
    } cases[] = {
        {"1", "2", false, 0, 0, false}, // HDMI
        {"2", "2", false, 0, 0, false}, // USB-C
        {"3", "2", true, 1, 1, true},   // IPMX: the decoder's converted format
        {"3", "1", true, 3, 2, true},   // decoder test mode: the output format
        {"1", "1", true, 3, 2, false},  // test mode over HDMI: no check while HDMI is active
    };
    Build(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "input " << c.input << " test mode " << c.testMode);
        // The writes expected below are exact lists with no clearing in the loop, so each case
        // relies on Rebuild to start from empty journals.
        Rebuild(Receiver(c.input, c.testMode));
        Probe(true);
        Run();
        if (c.programmed) {
            EXPECT_EQ(FpgaWrites(REG_DATA_TYPE), std::vector<unsigned>{DataType(c.chroma, c.depth)});
            EXPECT_EQ(FpgaWrites(REG_BLANKING).size(), 1u);
            // The size register holds the width in the low half and the height in the high half:
            // 1920 is 0x780 and 1080 is 0x438, giving 0x04380780.
            EXPECT_EQ(FpgaWrites(REG_SIZE), std::vector<unsigned>{1920u | 1080u << 16});
        } else {
            EXPECT_TRUE(FpgaWrites(REG_DATA_TYPE).empty());
            EXPECT_TRUE(FpgaWrites(REG_BLANKING).empty());
            EXPECT_TRUE(FpgaWrites(REG_SIZE).empty());
        }
        // The transmitter is enabled for each source, including HDMI and USB-C, where the MIPI
        // data type, blanking and size stay unwritten.
        EXPECT_EQ(FpgaWrites(REG_TX_ENABLE), std::vector<unsigned>{3});
        // Colour conversion with the output format whatever the source.
        ASSERT_EQ(Commands(CMD_COLOR).size(), 1u);
        // For IPMX outside test mode MIPI carries RGB (1), yet the reported chroma stays at the
        // output format's 4:2:2 (3).
        EXPECT_EQ(Read("hdmioutputVideoChromaFormat.1"), "3");
        // One period is enough for the first check, so a zero count here means that the watchdog
        // did not ask.
        Run(HdmiOutput::MONITOR_PERIOD_MS);
        EXPECT_EQ(probes > 0, c.watched);

        // A second change programs again; the transmitter is opened once.
        Set("outputVideoColorDepth", "3");
        Run();
        // The journal still holds the first commit, so two entries mean one for each commit. The
        // enable below stays at a single write because the second commit finds the transmitter
        // already open.
        EXPECT_EQ(FpgaWrites(REG_DATA_TYPE).size(), c.programmed ? 2u : 0u);
        EXPECT_EQ(FpgaWrites(REG_TX_ENABLE), std::vector<unsigned>{3});
    }
}

// With an IPMX source the timing waits for TIMING_DELAY_MS after a format change. With HDMI it
// goes out in the same run as the commit.
TEST_F(HdmiOutputTest, TimingFollowsTheFormatAfterASecondWithAnIpmxSource)
{
    // The receiver starts at format 42, so with 42 as the last entry each step is a real change.
    // What the listed fields leave of a total is the back porch: for 720p60 it is 1650 - 1280 -
    // 110 - 40 = 220 pixels.
    const struct {
        const char* format;
        Lt9611uxcControlHal::VideoTiming_t timing; // htotal, hact, hfp, hs, vtotal, vact, vfp, vs
    } formats[] = {
        {"23", {1650, 1280, 110, 40, 750, 720, 5, 5}},    // 720p60
        {"60", {4400, 3840, 176, 88, 2250, 2160, 8, 10}}, // 2160p60
        {"42", {2200, 1920, 88, 44, 1125, 1080, 4, 5}},   // 1080p60
    };
    Build(1);
    for (const char* input : {"3", "1"}) {
        SCOPED_TRACE(testing::Message() << "input " << input);
        Rebuild(Receiver(input));
        Set("outputVideoTimingStandard", "1");
        Run();
        // The first commit's output is dropped, so that the loop sees only what each format change
        // causes.
        ClearJournals();
        for (const auto& f : formats) {
            SCOPED_TRACE(f.format);
            Set("hdmioutputVideoFormat", f.format);
            Run();
            // The chip's own translation gives the expected bytes, so the test checks the choice
            // of timing. The list has one element, so a timing sent twice fails as well.
            const std::vector<std::vector<uint8_t>> expected = {chain->lt9611uxc.TranslateTimingToRegData(f.timing)};
            if (std::string(input) == "3") {
                EXPECT_TRUE(Timings().empty());
                // Stopping one millisecond short and then adding it pins the delay to the exact
                // tick.
                Run(HdmiOutput::TIMING_DELAY_MS - 1);
                EXPECT_TRUE(Timings().empty());
                Run(1);
            }
            EXPECT_EQ(Timings(), expected);
            ClearJournals();
        }
    }
}

// One field of the output format is zero at a time, which shows that each of the three alone is
// enough to hold back both the timing and the enable.
TEST_F(HdmiOutputTest, AnIncompleteFormatWithAnIpmxSourceGivesNoTimingAndLeavesTheTransmitterClosed)
{
    Build(1);
    for (const char* zero : {"hdmioutputVideoFormat", "outputVideoChromaFormat", "outputVideoColorDepth"}) {
        SCOPED_TRACE(zero);
        Values values = Receiver("3");
        for (auto& v : values)
            if (std::string(v.first) == zero)
                v.second = "0";
        Rebuild(values);
        // Five seconds is well past the timing delay, so a timing that was merely late would still
        // be seen.
        Run(5000);
        EXPECT_TRUE(Timings().empty());
        EXPECT_TRUE(FpgaWrites(REG_TX_ENABLE).empty());
        // The MIPI transmitter is still programmed for the decoded stream.
        EXPECT_EQ(FpgaWrites(REG_DATA_TYPE).size(), 1u);
    }
}

// An AVI frame stands for a commit here. A colorimetry change counts only when it comes from the
// side that is active: the HDMI input for input 1, the decoder for input 3. The format mode
// matters too: a change from 9 to 4 commits in mode 1 but not in mode 2, while 9 to 10 commits in
// mode 2. Repeating 0 commits nothing.
TEST_F(HdmiOutputTest, ColorimetryChangesCommitOnlyFromTheActiveSource)
{
    const struct {
        const char* input;
        const char* formatMode;
        const char* label;
        const char* first;
        const char* second;
        bool commits; // the second value
    } cases[] = {
        {"3", "2", "hdmiinputVideoColorimetry", "9", "10", false},
        {"1", "2", "videodecodeNativeColorimetry", "9", "10", false},
        {"1", "2", "hdmiinputVideoColorimetry", "9", "10", true},
        {"3", "2", "videodecodeNativeColorimetry", "9", "4", false},
        {"3", "2", "videodecodeNativeColorimetry", "9", "10", true},
        {"3", "1", "videodecodeNativeColorimetry", "9", "4", true},
        {"3", "1", "videodecodeNativeColorimetry", "0", "0", false},
    };
    Build(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << " " << c.first << " -> " << c.second << " input " << c.input
                                        << " mode " << c.formatMode);
        Values values = Receiver(c.input);
        values.emplace_back("videodecodeFormatMode", c.formatMode);
        Rebuild(values);
        Event(c.label, c.first);
        Run();
        // The first value may cause a commit of its own. Clearing here leaves only the second
        // value's effect to be counted.
        ClearJournals();
        Event(c.label, c.second);
        Run();
        EXPECT_EQ(Commands(CMD_AVI).size(), c.commits ? 1u : 0u);
    }
}

// The two sources hold different colorimetry, 12 on the HDMI input and 10 on the decoder, so the
// frame shows which one was taken. USB-C gives the same frame as HDMI. The order 1, 3, 2 makes
// each step a change from the starting input 3 and ends away from IPMX.
TEST_F(HdmiOutputTest, ASwitchOfTheActiveInputTakesItsColorimetryAndEndsTheWatchdogOnHdmi)
{
    Values values = Receiver("3");
    values.emplace_back("hdmiinputVideoColorimetry", "12");
    values.emplace_back("videodecodeNativeColorimetry", "10");
    Build(1, values);
    Probe(true);
    Run();
    const struct {
        const char* input;
        uint8_t version;
        uint8_t pb3; // EC << 4
    } switches[] = {{"1", 4, 0x70}, {"3", 2, 0x60}, {"2", 4, 0x70}};
    for (const auto& s : switches) {
        SCOPED_TRACE(s.input);
        ClearJournals();
        Set("inputselectionPrimary", s.input);
        Run();
        const auto frames = Commands(CMD_AVI);
        ASSERT_EQ(frames.size(), 1u);
        // The InfoFrame starts at byte 4 of the command. Its type, version, length and checksum
        // come first, so index 1 is the version and index 6 is the third payload byte. In CTA-861
        // an EC of 7 (0x70) refers to the additional colorimetry bits, which need a version 4
        // frame; 0x60 is EC 6.
        EXPECT_EQ(frames[0][4 + 1], s.version);
        EXPECT_EQ(frames[0][4 + 6], s.pb3);
    }
    // HDMI active: the next check ends the watchdog without asking.
    const unsigned asked = probes;
    // A watchdog still running would ask up to three more times here.
    Checks(3);
    EXPECT_EQ(probes, asked);
}

// Recoveries fall on checks 9, 18, 27, 36, 45 and 54. Each one resets the receiver side and
// programs the output again, and the sixth also ends the checking until a commit arms it anew.
TEST_F(HdmiOutputTest, NineUnreadyChecksRecoverAndTheSixthRecoveryStopsTheWatchdog)
{
    Build(1, Receiver("3"));
    Probe(false);
    Run();
    Checks(8);
    EXPECT_EQ(probes, 8u);
    EXPECT_TRUE(FpgaWrites(REG_RX_RESET).empty());
    EXPECT_EQ(log.Count(WARNING), 0u);

    // The first commit wrote the data type and the colour command too, so these journals must be
    // empty for the ninth check to show the recovery alone.
    ClearJournals();
    Checks(1);
    EXPECT_EQ(log.Count(WARNING), 1u);
    // The reset register must end at 0, and the order counts: 3 first, then 0.
    EXPECT_EQ(FpgaWrites(REG_RX_RESET), (std::vector<unsigned>{3, 0}));
    // The MIPI transmitter with the output format, the colour format, then
    // the timing a second later.
    EXPECT_EQ(FpgaWrites(REG_DATA_TYPE), std::vector<unsigned>{DataType(3, 2)});
    EXPECT_EQ(Commands(CMD_COLOR).size(), 1u);
    EXPECT_TRUE(Timings().empty());
    Checks(1);
    EXPECT_EQ(Timings().size(), 1u);

    // Ten checks are done. The 8 here complete the second recovery and the 36 make four more, so
    // the sixth comes with check 10 + 44 = 54.
    Checks(8 + 9 * 4);
    EXPECT_EQ(log.Count(WARNING), 6u);
    EXPECT_EQ(log.Count(STOPPED), 1u);
    const unsigned asked = probes;
    EXPECT_EQ(asked, 9u * 6);
    // More than two further rounds of nine pass without a question, so the watchdog has stopped
    // rather than paused.
    Checks(20);
    EXPECT_EQ(probes, asked);

    // The next commit arms it again.
    Set("outputVideoColorDepth", "3");
    Run();
    Checks(2);
    EXPECT_EQ(probes, asked + 2);
}

// There are two counters: unready checks in a row, up to nine, and recoveries without a ready
// check between them, up to six. One ready answer must clear both.
TEST_F(HdmiOutputTest, AReadyCheckClearsBothCounters)
{
    Build(1, Receiver("3"));
    Probe(false);
    Run();
    Checks(9 * 5);
    EXPECT_EQ(log.Count(WARNING), 5u);
    // Five unready checks are now counted towards the sixth recovery. Were they kept over the
    // ready check, the fourth of the next eight would already recover.
    Checks(5);
    SetReady(true);
    Checks(1);
    SetReady(false);
    // Nine more from zero, and the recovery count starts again.
    Checks(8);
    EXPECT_EQ(log.Count(WARNING), 5u);
    Checks(1);
    EXPECT_EQ(log.Count(WARNING), 6u);
    // This is the sixth warning in all but the first since the ready check, so the watchdog goes
    // on, as the extra probe below confirms.
    EXPECT_EQ(log.Count(STOPPED), 0u);
    const unsigned asked = probes;
    Checks(1);
    EXPECT_EQ(probes, asked + 1);
}

// Both chips leave reset only while outputState and hdmioutputEnable are both "1". Switching on
// takes the line low and then high ("01") and tells the reset subscribers once. A change that
// leaves the output off writes low again, even if it was low before, and tells no one. Setting a
// value it already has writes nothing.
TEST_F(HdmiOutputTest, TransmitterSwitchesTheChipsFromOutputStateAndEnable)
{
    Build(2, {{"outputState", "2"}, {"hdmioutputEnable", "1"}, {"hdmioutputVideoFormat", "42"}});
    std::atomic<unsigned> resets{0};
    // Subscribing before the first Run means that a reset reported by the initial commit would be
    // counted; with the state off there must be none.
    output->SubscribeResetChip(ZQ::CFunctor<void()>([&resets] { ++resets; }));
    Run();
    EXPECT_EQ(Levels(LT9611UXC_RESET), "0");
    EXPECT_EQ(Levels(LT86121EX_RESET), "0");
    EXPECT_EQ(resets, 0u);
    // The MIPI transmitter opens with the enable, whatever the state.
    EXPECT_EQ(FpgaWrites(REG_TX_ENABLE), std::vector<unsigned>{3});

    const struct {
        const char* label;
        const char* value;
        const char* levels; // of each chip's reset line
        unsigned resets;
    } steps[] = {
        {"outputState", "1", "01", 1},      {"hdmioutputEnable", "1", "", 1}, {"hdmioutputEnable", "2", "0", 1},
        {"hdmioutputEnable", "1", "01", 2}, {"outputState", "2", "0", 2},     {"hdmioutputEnable", "2", "0", 2},
        {"outputState", "1", "0", 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.label << "=" << s.value);
        ClearJournals();
        Set(s.label, s.value);
        Run();
        EXPECT_EQ(Levels(LT9611UXC_RESET), s.levels);
        EXPECT_EQ(Levels(LT86121EX_RESET), s.levels);
        EXPECT_EQ(resets, s.resets);
    }
    EXPECT_EQ(FpgaWrites(REG_TX_ENABLE), std::vector<unsigned>{});
}

// Calling SetOutputSwitch directly keeps the schedule out of it: subscribers are told within the
// call, in the order they joined.
TEST_F(HdmiOutputTest, ResetSubscribersAreToldInOrderUntilTheyLeave)
{
    Build(2, {{"outputState", "2"}, {"hdmioutputEnable", "1"}});
    std::string told;
    struct Subscriber {
        std::string* told;
        char name;
        void Reset() { *told += name; }
    } a{&told, 'a'}, b{&told, 'b'};
    output->SubscribeResetChip(ZQ::CFunctor<void()>(&a, &Subscriber::Reset));
    output->SubscribeResetChip(ZQ::CFunctor<void()>(&b, &Subscriber::Reset));
    output->SetOutputSwitch(ENABLE_ON);
    EXPECT_EQ(told, "ab");
    // A newly made functor removes the earlier one, so subscriptions are matched by object and
    // method, not by identity.
    output->UnsubscribeResetChip(ZQ::CFunctor<void()>(&a, &Subscriber::Reset));
    output->SetOutputSwitch(ENABLE_NONE);
    output->SetOutputSwitch(ENABLE_OFF);
    // The two switch calls together reset the chips once, and only b is left to hear it.
    EXPECT_EQ(told, "abb");
}

// The hot-plug counter is polled once per period. A count of any size becomes one flag of "1", and
// the counter is cleared so that the same event is not reported again.
TEST_F(HdmiOutputTest, EachHotPlugCountReachesFollowersAsAFlagOfOne)
{
    Build(1);
    TestSupport::Follower follower(server->Engine(), "hdmioutputHpdFlag");
    Run(HdmiOutput::HOT_PLUG_PERIOD_MS);
    EXPECT_TRUE(FpgaWrites(HdmiOutput::HOT_PLUG_CLEAR_REG).empty());
    EXPECT_TRUE(follower.Values().empty());

    hotPlug.Count(3);
    Run(HdmiOutput::HOT_PLUG_PERIOD_MS);
    // The clear bit is pulsed, 0 then 1 then 0, and the model's count drops to zero. A period
    // without a count writes nothing here.
    EXPECT_EQ(FpgaWrites(HdmiOutput::HOT_PLUG_CLEAR_REG), (std::vector<unsigned>{0, 1, 0}));
    EXPECT_EQ(hotPlug.Value(), 0u);
    EXPECT_EQ(follower.Values(), std::vector<std::string>{"1"});
    EXPECT_EQ(log.Count("OUTPUT HPD: count=3"), 1u);

    Run(HdmiOutput::HOT_PLUG_PERIOD_MS);
    EXPECT_EQ(follower.Values(), std::vector<std::string>{"1"});
    hotPlug.Count(1);
    Run(HdmiOutput::HOT_PLUG_PERIOD_MS);
    // The second event carries the same value as the first and must still reach followers, who
    // would otherwise miss repeated plugging.
    EXPECT_EQ(follower.Values(), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(Read("hdmioutputHpdFlag.1"), "1");
}

// The two sets of audio variables hold different values, so the result names its source: unit mode
// 1 reports the input selection's, mode 2 the HDMI input's. The sample rate code "3" of the input
// selection is reported as 48000, whereas the HDMI input's 96000 passes unchanged.
TEST_F(HdmiOutputTest, StatusReportsConnectionHotPlugAndTheAudioOfEachUnitMode)
{
    const struct {
        unsigned unitMode;
        const char* sourceType;
        const char* channels;
        const char* samples;
        const char* bitDepth;
    } modes[] = {{1, "3", "2", "48000", "24"}, {2, "5", "8", "96000", "20"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.unitMode);
        Build(m.unitMode, {{"inputselectionAudioSourceType", "3"},
                           {"inputselectionAudioSampleRate", "3"},
                           {"inputselectionAudioBitDepth", "24"},
                           {"inputselectionAudioChannelNumber", "2"},
                           {"hdmiinputAudioSourceType", "5"},
                           {"hdmiinputAudioChannelSamples", "96000"},
                           {"hdmiinputAudioBitDepth", "20"},
                           {"hdmiinputAudioChannelNumber", "8"}});
        Run();
        // Nothing is reported until the first status period has passed.
        EXPECT_EQ(Read("hdmioutputConnectionStatus.1"), "");
        const struct {
            bool hotPlug;
            unsigned port0, port1;
            const char* connection;
        } links[] = {{true, 1, 1, "1"}, {true, 1, 0, "2"}, {false, 1, 1, "2"}};
        // Connection is "1" only with hot plug and both ports up; losing one port or the hot plug
        // gives "2". The hot-plug status follows the chip's bit alone.
        for (const auto& l : links) {
            chain->devices.Lt86121ex().Set(0xE0, 0xA7, l.hotPlug ? 1 : 0);
            TestSupport::SimFpgaWindowModel().Preset(0x901c4, l.port0);
            TestSupport::SimFpgaWindowModel().Preset(0x901c8, l.port1);
            Run(HdmiOutput::STATUS_PERIOD_MS);
            EXPECT_EQ(Read("hdmioutputConnectionStatus.1"), l.connection);
            EXPECT_EQ(Read("hdmioutputHotPlugStatus.1"), l.hotPlug ? "1" : "0");
            EXPECT_EQ(Read("hdmioutputAudioSourceType.1"), m.sourceType);
            EXPECT_EQ(Read("hdmioutputAudioChannelNumber.1"), m.channels);
            EXPECT_EQ(Read("hdmioutputAudioChannelSamples.1"), m.samples);
            EXPECT_EQ(Read("hdmioutputAudioBitDepth.1"), m.bitDepth);
            // The condition message of the status.
            TRM::CParam args;
            args["newVal"] = Read("hdmioutputConnectionStatus.1");
            const TRM::CRet message = HdmiOutputConnectionErrMsgBuilder().Execute(args, server->Engine());
            EXPECT_EQ(message.GetValue()["msg"].ToString(""), std::string(l.connection) == "1"
                                                                   ? "HDMI Output Connection OK"
                                                                   : "HDMI Output Connection Error");
        }
    }
}

// Destroying the output must cancel its periodic tasks, the pending commit and the armed timing,
// and end its subscriptions, since any of these would call into a destroyed object.
TEST_F(HdmiOutputTest, NothingRunsAfterDestruction)
{
    for (unsigned unitMode : {1u, 2u}) {
        SCOPED_TRACE(unitMode);
        if (unitMode == 1)
            Build(1, Receiver("3"));
        else
            Build(2, {{"outputState", "1"}, {"hdmioutputEnable", "1"}});
        Probe(false);
        Run();
        Run(HdmiOutput::MONITOR_PERIOD_MS);
        // A commit posted and not yet run, a timing armed.
        Set("outputVideoChromaFormat", "4");
        Set("hdmioutputVideoFormat", "23");
        hotPlug.Count(1);
        output.reset();
        ClearJournals();
        // A minute is far beyond the periods and delays used here, so a task left behind would be
        // due.
        clock.Advance(60000);
        EXPECT_EQ(schedule.RunDue(), 0u);
        EXPECT_EQ(schedule.Pending(), 0u);
        // A change after the destruction must not post a new commit.
        Set("outputVideoColorDepth", "1");
        EXPECT_EQ(schedule.Pending(), 0u);
    }
}

} // namespace

namespace {

// The schedule on a thread of its own while the engine hands over changes,
// then the output goes while both run.
TEST_F(HdmiOutputTest, ChangesAndTasksOnTwoThreadsAndADestructionAmongThem)
{
    Build(1, Receiver("3"));
    Probe(false);
    std::atomic<bool> stop{false};
    // Each turn advances 250 ms, so a watchdog period passes every four turns and checks,
    // recoveries and timings mix with the changes made below.
    std::thread runner([&] {
        while (!stop) {
            clock.Advance(250);
            schedule.RunDue();
            std::this_thread::yield();
        }
    });
    // The chroma alternates between 4 and 3, starting away from the receiver's 3, so each pass
    // changes it and posts work while the runner may be executing some.
    for (int i = 0; i < 20; ++i) {
        Set("outputVideoChromaFormat", i % 2 ? "3" : "4");
        Set("videodecodeNativeColorimetry", i % 3 ? "10" : "9");
        Set("hdmioutputCecStandardCommand", i % 2 ? "1" : "2");
        if (i % 5 == 0)
            hotPlug.Count(1);
    }
    // The runner is still turning, so the destruction has to cope with a task that is running at
    // that moment.
    output.reset();
    // Read before the runner stops, but checked after the join: a joinable std::thread must not be
    // destroyed, or the process terminates.
    const size_t afterwards = schedule.Pending();
    stop = true;
    runner.join();
    EXPECT_EQ(afterwards, 0u);
    clock.Advance(60000);
    EXPECT_EQ(schedule.RunDue(), 0u);
}

} // namespace
