// The audio controller's routing and levels: which settings and
// notifications it takes, what a commit programs, and what it publishes.

#include "AudioFixture.h"

#include "TestEngine.h"

namespace {

using namespace AudioTest;

// The outputs' level registers: IPMX (and its copy), HDMI, analog, Dante.
constexpr unsigned IPMX_VOLUME = 0x9060c;
constexpr unsigned IPMX_VOLUME_COPY = 0x908a8;
constexpr unsigned HDMI_VOLUME = 0x906d4;
constexpr unsigned ANALOG_VOLUME = 0x90650;
constexpr unsigned DANTE_VOLUME = 0x907a8;
// Sources: the digital path (receiver: output source), analog, Dante send.
constexpr unsigned RX_DIGITAL_SOURCE = 0x906c8;
constexpr unsigned TX_DIGITAL_SOURCE = 0x908a0;
constexpr unsigned ANALOG_SOURCE = 0x90648;
constexpr unsigned DANTE_SOURCE = 0x907a0;
// Takes 1 to mute and 0 to open the received audio.
constexpr unsigned RECEIVE_MUTE = 0x91b90;
// Takes the rate in Hz, not the notification's code: code 5 of st2110inputaudioSampleRate arrives
// here as 96000.
constexpr unsigned RECEIVE_CONFIG_RATE = 0x91b14;

// Each test builds its own unit: Build() takes the unit mode, 1 for the receiver and 2 for the
// transmitter, and optionally the stored values. A test that needs another unit calls TearDown()
// before the next Build().
class Audio : public AudioFixture {};

// Acceptance is seen through the scheduler, not through registers: a value that is taken queues
// one commit, so Pending() rises from 1 to 2 and Run() returns 1, while a refused one leaves 1 and
// 0.
TEST_F(Audio, NotificationsTakeOnlyTheirAcceptedValues)
{
    Build(1);
    const struct {
        const char* label;
        const char* refused; // nullptr: every value is taken
        const char* accepted; // nullptr: never taken
    } cases[] = {
        {"inputselectionActiveSrc", "0", "3"},
        {"hdmiinputAudioSourceType", "1", "4"},
        {"hdmiinputAudioChannelSamples", "0", "44100"},
        {"hdmiinputAudioBitDepth", "0", "1"},
        {"hdmiinputAudioChannelNumber", "0", "8"},
        {"hdmiinputAudioChannelLayout", nullptr, "19"},
        {"st2110inputaudioMode", "1", "2"},
        {"st2110inputaudioSampleRate", "0", "2"},
        {"st2110inputaudioBitDepth", "0", "1"},
        {"st2110inputaudioPacketInterval", "0", "2"},
        {"st2110inputaudioChannelLayout", nullptr, "11"},
        {"inputselectionAudioSourceType", "1", "5"},
        {"inputselectionAudioSource", "0", "1"},
        {"inputselectionAudioSampleRate", "0", "5"},
        {"inputselectionAudioBitDepth", "0", "1"},
        {"inputselectionAudioIpGroup", nullptr, "2"},
        {"audiodecodeNativeCodecType", nullptr, "2"},
        {"danteaudioinputSampleRate", "0", "2"},
        {"danteaudiooutputAudioSource", "0", "4"},
        {"hdmioutputAudioVolumeControl", nullptr, "7"},
        {"hdmioutputAudioOutputMuteEnable", "0", "1"},
        {"danteaudiooutputVolumeControl", nullptr, "7"},
        {"danteaudiooutputMuteEnable", "0", "1"},
        {"outputState", "0", "2"},
        {"inputselectionAudioChannelSamples", nullptr, nullptr},
    };
    ASSERT_EQ(schedule.Pending(), 1u) << "the status task only";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The refused value goes first, so a commit it queued by mistake would show in the counts
        // before the accepted value adds its own.
        if (c.refused) {
            Set(c.label, c.refused);
            EXPECT_EQ(schedule.Pending(), 1u);
            EXPECT_EQ(Run(), 0u);
        }
        if (!c.accepted) {
            Set(c.label, "48000");
            EXPECT_EQ(Run(), 0u);
            continue;
        }
        // At once, without moving the clock.
        Set(c.label, c.accepted);
        // The commit is due at once while the status task waits for the clock, so Run() executes
        // one of the two pending tasks.
        EXPECT_EQ(schedule.Pending(), 2u);
        EXPECT_EQ(Run(), 1u);
    }
}

TEST_F(Audio, SettingsAreStoredAndOnlyAChangeCommits)
{
    Build(2);
    // Each value has to differ from what the setting holds after Build(), or the first Run() below
    // would find no commit.
    const std::pair<const char*, const char*> settings[] = {
        {"st2110outputaudioChannelSelect", "3"}, {"st2110outputaudioVolumeControl", "3"},
        {"st2110outputaudioMuteEnable", "1"},    {"analogaudioInputAudioSource", "3"},
        {"analogaudioOutputMuteEnable", "1"},    {"dantedevicePrefix", "3"},
        {"dantedeviceNic", "3"},
    };
    for (const auto& setting : settings) {
        const char* label = setting.first;
        SCOPED_TRACE(label);
        ASSERT_TRUE(Write(label, setting.second));
        EXPECT_EQ(Read(label), setting.second);
        EXPECT_EQ(Run(), 1u);
        // Writing the same value again still succeeds; only the missing commit tells it from a
        // change.
        ASSERT_TRUE(Write(label, setting.second));
        EXPECT_EQ(Run(), 0u);
    }
}

TEST_F(Audio, LevelsMapOntoTheRegisterScaleAndMuteWritesZero)
{
    // The pairs sit on the edges of the steps: 3 and 4, 100 and 101, 104 and 105, and 255 as the
    // largest level. No single rounding of 16 steps per 100 gives this table: 101 is 16.16 and
    // must become 17, while 255 is 40.8 and must become 40.
    const std::pair<unsigned, unsigned> map[] = {{0, 0},    {1, 0},    {3, 0},    {4, 1},    {50, 8},  {97, 16},
                                                 {100, 16}, {101, 17}, {104, 17}, {105, 18}, {200, 32}, {255, 40}};
    for (const auto& m : map)
        EXPECT_EQ(AudioController::CalculateVolume(static_cast<uint8_t>(m.first)), m.second) << m.first;

    // Each output through its own setting or notification, in both unit modes.
    const struct {
        unsigned unitMode;
        bool own; // a setting of the controller, else a followed variable
        const char* level;
        const char* mute;
        unsigned reg;
    } outputs[] = {
        {2, true, "st2110outputaudioVolumeControl", "st2110outputaudioMuteEnable", IPMX_VOLUME},
        {2, true, "analogaudioOutputVolumeControl", "analogaudioOutputMuteEnable", ANALOG_VOLUME},
        {1, true, "analogaudioOutputVolumeControl", "analogaudioOutputMuteEnable", ANALOG_VOLUME},
        {1, false, "hdmioutputAudioVolumeControl", "hdmioutputAudioOutputMuteEnable", HDMI_VOLUME},
        {1, false, "danteaudiooutputVolumeControl", "danteaudiooutputMuteEnable", DANTE_VOLUME},
    };
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.level);
        Build(o.unitMode);
        // The record is cleared after the change and before Run(), so the checks see just the
        // writes of the commit that the change queued.
        const auto change = [&](const char* label, const char* value) {
            if (o.own) {
                ASSERT_TRUE(Write(label, value));
            } else {
                Set(label, value);
            }
            ClearWrites();
            EXPECT_EQ(Run(), 1u);
        };
        change(o.level, "200");
        EXPECT_EQ(WritesTo(o.reg), std::vector<unsigned>{32});
        change(o.mute, "1");
        EXPECT_EQ(WritesTo(o.reg), std::vector<unsigned>{0});
        // The level set while muted must not be lost: 101 writes 0 now, and the unmute below
        // brings 17 without a new level.
        change(o.level, "101");
        EXPECT_EQ(WritesTo(o.reg), std::vector<unsigned>{0}) << "muted whatever the level";
        change(o.mute, "2");
        EXPECT_EQ(WritesTo(o.reg), std::vector<unsigned>{17});
        // Only the changed output is written.
        for (unsigned other : {IPMX_VOLUME, HDMI_VOLUME, ANALOG_VOLUME, DANTE_VOLUME}) {
            // The record holds the writes of the last commit, the unmute, so this shows that a
            // change to one output leaves the other level registers alone.
            if (other != o.reg) {
                EXPECT_TRUE(WritesTo(other).empty()) << std::hex << other;
            }
        }
        if (o.reg == IPMX_VOLUME) {
            EXPECT_EQ(WritesTo(IPMX_VOLUME_COPY), std::vector<unsigned>{17});
        }
        // GoogleTest calls TearDown() once more when the test ends, so the fixture has to bear a
        // call with nothing built.
        TearDown();
    }
}

TEST_F(Audio, StartUpAppliesTheStoredLevelsOfTheUnitModesOutputs)
{
    const struct {
        const char* what;
        unsigned unitMode;
        Values_t stored;
        // The first commit's write of each output of the unit mode.
        std::vector<std::pair<unsigned, unsigned>> levels;
    } cases[] = {
        // A fresh unit is audible on every output: each level's default is 100.
        {"fresh transmitter", 2, {}, {{IPMX_VOLUME, 16}, {ANALOG_VOLUME, 16}, {HDMI_VOLUME, 16}, {DANTE_VOLUME, 16}}},
        {"fresh receiver", 1, {}, {{ANALOG_VOLUME, 16}, {HDMI_VOLUME, 16}, {DANTE_VOLUME, 16}}},
        // The HDMI and Dante output levels are followed in the transmitter too.
        {"stored levels", 2,
         {{"hdmioutputAudioVolumeControl", "50"}, {"danteaudiooutputVolumeControl", "255"},
          {"danteaudiooutputMuteEnable", "2"}},
         {{IPMX_VOLUME, 16}, {ANALOG_VOLUME, 16}, {HDMI_VOLUME, 8}, {DANTE_VOLUME, 40}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Build() already runs the first commit, so the writes are read without a Run(). Each list
        // must hold exactly one value: 100 gives 16, a stored 50 gives 8 and 255 gives 40. A
        // stored mute of 2 means not muted.
        Build(c.unitMode, c.stored);
        for (const auto& l : c.levels)
            EXPECT_EQ(WritesTo(l.first), std::vector<unsigned>{l.second}) << std::hex << l.first;
        TearDown();
    }
}

TEST_F(Audio, WhileTheOutputsAreOffRoutingWaitsButLevelsApply)
{
    Build(1);
    // 2 switches the outputs off and 1 switches them on. This change has its own commit, which is
    // run and cleared away before the settings under test arrive.
    Set("outputState", "2");
    Run();
    ClearWrites();
    Set("inputselectionAudioSource", "1");
    Set("st2110inputaudioSampleRate", "5");
    Set("hdmioutputAudioVolumeControl", "50");
    // The three notifications queue a commit each even with the outputs off; what waits is the
    // routing inside the commit, not the commit itself.
    EXPECT_EQ(Run(), 3u);
    EXPECT_TRUE(WritesTo(RX_DIGITAL_SOURCE).empty());
    EXPECT_TRUE(WritesTo(RECEIVE_CONFIG_RATE).empty());
    EXPECT_EQ(WritesTo(HDMI_VOLUME), std::vector<unsigned>{8});

    // The first commit after the outputs are on applies what waited.
    Set("outputState", "1");
    Run();
    // The record has not been cleared since the outputs went off, so these lists span both runs:
    // the routing values come from the second, and the single 8 is still the write of the first.
    EXPECT_EQ(WritesTo(RX_DIGITAL_SOURCE), std::vector<unsigned>{0}) << "HDMI";
    EXPECT_EQ(WritesTo(RECEIVE_CONFIG_RATE), std::vector<unsigned>{96000});
    EXPECT_EQ(WritesTo(HDMI_VOLUME), std::vector<unsigned>{8}) << "not again";
}

TEST_F(Audio, AnAnalogOutputTakesTheAnalogSourcesBackToTheUnitsDefault)
{
    // The setting and the register number the sources differently: fallback 1 of the transmitter
    // is written as 0 and fallback 4 of the receiver as 1, while analog is 3 in both.
    const struct {
        unsigned unitMode;
        const char* fallback;
        unsigned digitalRegister;
        unsigned fpgaValue; // of the fallback source
    } modes[] = {{2, "1", TX_DIGITAL_SOURCE, 0}, {1, "4", RX_DIGITAL_SOURCE, 1}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.unitMode);
        // The analog port is an output (the stored default); the selected
        // and the Dante send source are analog.
        Build(m.unitMode, {{"inputselectionAudioSource", "3"}, {"danteaudiooutputAudioSource", "3"}});
        EXPECT_EQ(Peek(0x90644), 8u) << "output, closed";
        // The fallback replaces the stored setting itself, not just the routing, so the analog
        // choice does not return when the port later becomes an input.
        EXPECT_EQ(Read("inputselectionAudioSource"), m.fallback);
        EXPECT_EQ(Read("danteaudiooutputAudioSource"), m.fallback);
        // The order shows the two steps: the stored analog source is routed first as 3, then the
        // rewritten source follows with the fallback's value.
        EXPECT_EQ(WritesTo(m.digitalRegister), (std::vector<unsigned>{3, m.fpgaValue}));
        EXPECT_EQ(WritesTo(DANTE_SOURCE), (std::vector<unsigned>{3, m.fpgaValue}));
        EXPECT_TRUE(log.Contains("digital audio input source is analog, default input source"));
        EXPECT_TRUE(log.Contains("dante output input source is analog, default input source"));

        // The analog port's own source, on the next switch to output.
        ASSERT_TRUE(Write("analogaudioInputAudioSource", "3"));
        ASSERT_TRUE(Write("analogaudioDirection", "1"));
        Run();
        // The register reads 8 for an input as well as for a closed output, so only the setting
        // read below tells whether the source was kept.
        EXPECT_EQ(Peek(0x90644), 8u);
        EXPECT_EQ(Read("analogaudioInputAudioSource"), "3") << "an input keeps it";
        ClearWrites();
        // The output is enabled before the direction changes, so the port ends up open and the
        // register reads 9 instead of 8.
        ASSERT_TRUE(Write("analogaudioOutputEnable", "1"));
        ASSERT_TRUE(Write("analogaudioDirection", "2"));
        Run();
        EXPECT_EQ(Peek(0x90644), 9u) << "output, open";
        EXPECT_EQ(Read("analogaudioInputAudioSource"), m.fallback);
        // The second commit routes from the rewritten source.
        EXPECT_EQ(WritesTo(ANALOG_SOURCE), (std::vector<unsigned>{3, m.fpgaValue, m.fpgaValue}));
        TearDown();
        // Without this, the log lines of the first unit mode would satisfy the checks of the
        // second.
        log.Clear();
    }
}

TEST_F(Audio, SelectionOfTheReceivedPathOrOfTheSentCodec)
{
    Build(1, {{"inputselectionAudioIpGroup", "1"}});
    // The IP group counts from 1 and this register from 0: group 1 selects path 0 and group 2
    // selects path 1. The audio channel register has to move with it, from 1 to 4.
    EXPECT_EQ(WritesTo(0x91e88), std::vector<unsigned>{0});
    EXPECT_EQ(WritesTo(0x92108), std::vector<unsigned>{1}) << "audio channel of path 0";
    ClearWrites();
    Set("inputselectionAudioIpGroup", "2");
    Run();
    EXPECT_EQ(WritesTo(0x91e88), std::vector<unsigned>{1});
    EXPECT_EQ(WritesTo(0x92108), std::vector<unsigned>{4}) << "audio channel of path 1";
    // The codec selection belongs to the transmitter and the path selection to the receiver, so
    // each half of the test also checks that the other's register stays untouched.
    EXPECT_TRUE(WritesTo(0x9168c).empty());
    TearDown();

    Build(2, {{"audioencodeOutputCodecType", "1"}});
    EXPECT_EQ(WritesTo(0x9168c), std::vector<unsigned>{1}) << "PCM";
    ClearWrites();
    Set("audioencodeOutputCodecType", "2");
    Run();
    // The codec type goes into the register unchanged, unlike the IP group above.
    EXPECT_EQ(WritesTo(0x9168c), std::vector<unsigned>{2});
    EXPECT_TRUE(WritesTo(0x91e88).empty());
}

TEST_F(Audio, ReceivedAudioStaysMutedUntilItsDescriptionChanges)
{
    Build(2);
    EXPECT_EQ(WritesTo(0x9068c), std::vector<unsigned>{0}) << "the transmitter opens its I2S input";
    EXPECT_TRUE(WritesTo(RECEIVE_MUTE).empty());
    Set("hdmiinputAudioSourceType", "5");
    Run();
    EXPECT_TRUE(WritesTo(RECEIVE_MUTE).empty()) << "never unmuted on the transmitter";
    TearDown();

    Build(1);
    // The receiver starts muted: the first commit writes 1, and nothing writes 0 until a change
    // that describes the incoming audio.
    EXPECT_EQ(WritesTo(RECEIVE_MUTE), std::vector<unsigned>{1});
    EXPECT_TRUE(WritesTo(0x9068c).empty());
    // This notification is taken and committed, yet the list must still hold the single 1 from
    // start-up; the bit depth below is the change that adds the 0.
    Set("inputselectionAudioChannelNumber", "6");
    Run();
    EXPECT_EQ(WritesTo(RECEIVE_MUTE), std::vector<unsigned>{1}) << "not a change that unmutes";
    Set("st2110inputaudioBitDepth", "1");
    Run();
    EXPECT_EQ(WritesTo(RECEIVE_MUTE), (std::vector<unsigned>{1, 0}));
    EXPECT_EQ(WritesTo(0x91b0c), (std::vector<unsigned>{0, 1}));
}

TEST_F(Audio, TransmitterPublishesPacketIntervalAndLargeMovesOfTheSendRate)
{
    Build(2);
    EXPECT_EQ(Read("st2110outputaudioPacketInterval"), "1");
    // The follower is attached after the start value 1 was published, so its list begins with the
    // first change.
    TestSupport::Follower intervals(server->Engine(), "st2110outputaudioPacketInterval");
    // Starts with 32000 because its interval 2 differs from the start value 1; each further rate
    // flips the interval again, so three changes must be published.
    const std::pair<const char*, const char*> hdmiRates[] = {{"32000", "2"}, {"44100", "1"}, {"32000", "2"}};
    for (const auto& c : hdmiRates) {
        Set("hdmiinputAudioChannelSamples", c.first);
        // Read before Run(): the interval is published as soon as the notification arrives, not by
        // the commit.
        EXPECT_EQ(Read("st2110outputaudioPacketInterval"), c.second) << c.first;
        Run();
    }
    EXPECT_EQ(intervals.Values(), (std::vector<std::string>{"2", "1", "2"}));

    // A new rate is published once it is at least 1024 away from the last published one. 49023 is
    // 1023 from 48000 and stays hidden; 49024 is 1024 away and goes out. The comparison is not
    // with the previous measurement: from 47000 to 49023 is a move of 2023, yet 48000 stays.
    const std::pair<unsigned, const char*> rates[] = {
        {48000, "48000"}, {48500, "48000"}, {47000, "48000"}, {49023, "48000"}, {49024, "49024"}, {44100, "44100"}};
    for (const auto& r : rates) {
        board->mem.Preset(0x91360, r.first);
        board->mem.Preset(0x90630, r.first == 44100 ? 1 : 0);
        // The status task does the measuring and becomes due only when the clock has moved on by
        // its period.
        clock.Advance(AudioController::STATUS_PERIOD_MS);
        Run(false);
        EXPECT_EQ(Read("st2110outputaudioMeasuredSampleRate"), r.second) << r.first;
    }
    // Both statuses reflect the last round, the only one that presets 0x90630 to 1.
    EXPECT_EQ(Read("analogaudioInputStatus"), "1");
    EXPECT_EQ(Read("analogaudioOutputStatus"), "2");
}

} // namespace
