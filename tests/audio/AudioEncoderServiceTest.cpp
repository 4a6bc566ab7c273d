// The compressed-audio encoder service: its translation tables and rules,
// its commits (disabled, invalid, unsupported, set up), the followed input
// values and the status it publishes.

#include "AudioEncodeFixture.h"
#include "TestEngine.h"

#include <mutex>
#include <vector>

namespace AudioEncodeTest {
namespace {

using Service = AudioEncoderService;
using Codec = Dlv::AudioCodecInfo_t;

// Calls the translation directly on a built service without running the schedule, so no commit
// adds lines to the log and the line counts below belong to the translation alone.
TEST_F(AudioEncodeFixture, CodecAndProfileTranslation)
{
    Build();
    // Profiles 1 to 4 give profile codes 0 to 3, whatever the codec type: type 1 with profile 2 is
    // refused but still gives code 1. Only type 2 with profile 1 or 2 yields a codec; profiles 3
    // and 4 give CODEC_NONE without a warning. Values further out, such as profile 6 or type 4,
    // also fall back silently.
    struct Case {
        uint32_t codecType;
        uint32_t profile;
        Codec::Codec_e codec;
        uint32_t profileCode;
        const char* warning; // nullptr: none
    } cases[] = {
        {2, 1, Codec::CODEC_AAC, 0, nullptr},
        {2, 2, Codec::CODEC_AAC_LC, 1, nullptr},
        {2, 3, Codec::CODEC_NONE, 2, nullptr},
        {2, 4, Codec::CODEC_NONE, 3, nullptr},
        {2, 0, Codec::CODEC_NONE, 0, "The profile is invalid"},
        {2, 5, Codec::CODEC_NONE, 0, "The profile is invalid"},
        {2, 6, Codec::CODEC_NONE, 0, nullptr},
        {0, 1, Codec::CODEC_NONE, 0, "The codecType(0) is unsupported"},
        {1, 2, Codec::CODEC_NONE, 1, "The codecType(1) is unsupported"},
        {3, 1, Codec::CODEC_NONE, 0, "The codecType(3) is unsupported"},
        {4, 1, Codec::CODEC_NONE, 0, nullptr},
    };
    for (const Case& c : cases) {
        log.Clear();
        Service::Config_t config;
        config.mode = MODE_MANUAL;
        // The casts let numbers through that may have no named enumerator, as a stored setting
        // could hold them.
        config.codecType = static_cast<AudioCodecType_e>(c.codecType);
        config.profile = static_cast<AudioProfile_e>(c.profile);
        const Dlv::AudioEncodeChain::Config_t chain = service->GetTranslateConfig(config);
        EXPECT_EQ(chain.codec, c.codec) << c.codecType << "/" << c.profile;
        EXPECT_EQ(chain.profile, c.profileCode) << c.codecType << "/" << c.profile;
        // Counting the lines, rather than only searching for the text, also catches a second
        // warning or one where none is expected.
        EXPECT_EQ(log.Lines().size(), c.warning ? 1u : 0u) << c.codecType << "/" << c.profile;
        if (c.warning) {
            EXPECT_TRUE(log.Contains(c.warning)) << c.warning;
        }
    }
    // Auto mode: AAC with profile code 0 at 128000 bit/s, whatever the settings.
    Service::Config_t config;
    // These settings would matter in manual mode: bit rate index 3, for example, means 32000 bit/s
    // there, yet auto mode gives 128000 and logs nothing.
    config.mode = MODE_AUTO;
    config.codecType = AUDIO_CODEC_TYPE_PCM;
    config.profile = AUDIO_PROFILE_NONE;
    config.bitrate = static_cast<AudioBitrate_e>(3);
    log.Clear();
    const Dlv::AudioEncodeChain::Config_t chain = service->GetTranslateConfig(config);
    EXPECT_EQ(chain.codec, Codec::CODEC_AAC);
    EXPECT_EQ(chain.profile, 0u);
    EXPECT_EQ(chain.bitrate, 128000u);
    EXPECT_EQ(chain.sampleRate, 48000u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(AudioEncodeFixture, BitrateAndSampleRateTranslation)
{
    Build();
    // Indexes 3 to 17 carry their own rates, from 32000 to 448000; the others fall back to 128000.
    // Index 10 is a real 128000, so it gives no warning.
    const uint64_t bitrates[] = {128000, 128000, 128000, 32000, 48000, 56000, 64000, 80000, 96000, 112000, 128000,
        160000, 192000, 224000, 256000, 320000, 384000, 448000, 128000, 128000, 128000};
    for (uint32_t index = 0; index <= 25; ++index) {
        log.Clear();
        // Indexes 21 to 25 lie past the table and must take the default too.
        const uint64_t expected = index < 21 ? bitrates[index] : 128000;
        EXPECT_EQ(service->GetTranslateBitrate(static_cast<AudioBitrate_e>(index)), expected) << index;
        // The fallback warns only for 0 to 2 and 18; from 19 on it is silent.
        const bool warned = index <= 2 || index == 18;
        EXPECT_EQ(log.Count("The bitrate(" + std::to_string(index) + ") is unsupported"), warned ? 1u : 0u) << index;
    }
    // Only codes 1, 2 and 3 have a rate of their own. The rest give 48000, which for inputs of
    // 88200 Hz and above is the rate they are resampled to.
    const uint32_t rates[] = {48000, 32000, 44100, 48000, 48000, 48000, 48000, 48000, 48000, 48000, 48000};
    for (uint32_t code = 0; code <= 10; ++code) {
        log.Clear();
        EXPECT_EQ(service->GetTranslateSampleRate(static_cast<AudioSampleRate_e>(code)), rates[code]) << code;
        // Code 3 is a true 48000 and gives no warning; codes 9 and 10 fall back without one.
        const bool warned = code == 0 || (code >= 4 && code <= 8);
        EXPECT_EQ(log.Count("The sampleRate(" + std::to_string(code) + ") is unsupported, default sample rate"),
            warned ? 1u : 0u) << code;
    }
}

// The rule is a static function of its three arguments, so it needs neither a server nor the
// fixture.
TEST(AudioEncoderServiceRules, SupportRule)
{
    // Auto mode decides by the source alone: 3 and 5 pass even with codec type 1, while 1, 2 and 4
    // fail even with type 2. Manual mode decides by the codec type alone: type 1 fails with source
    // 3, and type 2 passes with source 2. Mode 7 passes with values that both rules accept.
    struct Case {
        uint32_t source;
        ModeAutoManual_e mode;
        uint32_t codecType;
        bool supported;
    } cases[] = {
        {3, MODE_AUTO, 1, true}, {5, MODE_AUTO, 1, true}, {2, MODE_AUTO, 2, false}, {4, MODE_AUTO, 2, false},
        {1, MODE_AUTO, 2, false}, {3, MODE_MANUAL, 1, false}, {2, MODE_MANUAL, 2, true},
        {3, MODE_MANUAL, 3, true}, {3, MODE_MANUAL, 0, true}, {3, ModeAutoManual_e(7), 2, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Service::IsSupportCodec(static_cast<AudioSourceType_e>(c.source), c.mode,
                      static_cast<AudioCodecType_e>(c.codecType)), c.supported)
            << c.source << "/" << c.mode << "/" << c.codecType;
}

TEST_F(AudioEncodeFixture, StoredEnabledInputSetsUpAtTheFirstCommit)
{
    Build({{"audioencodeState", "1"}, {"audioencodeMode", "1"}});
    EXPECT_EQ(Run(), 2u); // the commit, then the status it schedules
    EXPECT_TRUE(service->IsCodecSetUp());
    // A commit that goes through clears the changed mark, so later transactions that change
    // nothing do not commit again.
    EXPECT_FALSE(service->IsChanged());
    // Build empties the window's journal just before it creates the service, so this list holds
    // only the service's own writes: 0 when enabled, 1 when disabled.
    EXPECT_EQ(Window().WritesTo(SECOND_OUTPUT_REG), std::vector<unsigned>{0});
    // The writer reset the ring.
    EXPECT_EQ(Window().WritesTo(AudioFragmentOutput::RBUF_ENABLE_REG), (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(Read("audioencodeStatus"), "2"); // nothing encoded yet
    EXPECT_EQ(Read("audioencodeInputSourceType"), "3");
    EXPECT_EQ(Read("audioencodeOutputCodecType"), "2");
    EXPECT_EQ(Read("audioencodeOutputProfile"), "1");
    // The bit rate stays 0 until something is encoded, while the codec, rate and channels are
    // already known at set-up.
    EXPECT_EQ(Read("audioencodeOutputBitrate"), "0");
    EXPECT_EQ(Read("audioencodeOutputSampleRate"), "48000");
    EXPECT_EQ(Read("audioencodeOutputChannelNumber"), "2");
    // Every 2000 ms while enabled.
    EXPECT_EQ(Run(1999), 0u);
    // The 1999 ms before and this 1 ms add up to the 2000 ms period, so exactly one status runs.
    EXPECT_EQ(Run(1), 1u);
    // The status that just ran has scheduled its successor.
    EXPECT_EQ(schedule.Pending(), 1u);
}

TEST_F(AudioEncodeFixture, DisabledCommitPublishesOnceAndRepeatsAtEveryTransaction)
{
    // With no stored settings the encoder counts as not enabled.
    Build();
    EXPECT_EQ(Run(), 2u); // the commit and its one status
    EXPECT_FALSE(service->IsCodecSetUp());
    EXPECT_TRUE(log.Contains("encoder not enabled"));
    EXPECT_EQ(Window().WritesTo(SECOND_OUTPUT_REG), std::vector<unsigned>{1});
    EXPECT_EQ(Read("audioencodeStatus"), "2");
    EXPECT_EQ(Read("audioencodeOutputBitrate"), "0");
    EXPECT_EQ(Read("audioencodeOutputSampleRate"), "0");
    // No further status while disabled.
    EXPECT_EQ(Run(10000), 0u);
    EXPECT_EQ(schedule.Pending(), 0u);
    // The mark stays: any transaction commits again.
    EXPECT_TRUE(service->IsChanged());
    // The mode has no effect on a disabled encoder, but the write is a transaction, and that is
    // enough with the mark still set.
    ASSERT_TRUE(Write("audioencodeMode", "1"));
    EXPECT_EQ(Run(), 2u);
    // The journal adds up over the test, so the repeated commit shows as a second 1.
    EXPECT_EQ(Window().WritesTo(SECOND_OUTPUT_REG), (std::vector<unsigned>{1, 1}));

    // Enabled, then disabled again: torn down, status 2 and bit rate 0.
    ASSERT_TRUE(Write("audioencodeState", "1"));
    EXPECT_EQ(Run(), 2u);
    EXPECT_TRUE(service->IsCodecSetUp());
    ASSERT_TRUE(Write("audioencodeState", "2"));
    Run();
    EXPECT_FALSE(service->IsCodecSetUp());
    // In order: two disabled commits, the enabling one, then the disabling one.
    EXPECT_EQ(Window().WritesTo(SECOND_OUTPUT_REG), (std::vector<unsigned>{1, 1, 0, 1}));
    // The two disabled commits at the start had nothing set up, so they logged no tear-down.
    EXPECT_EQ(log.Count("Tear Down audio encoder"), 1u);
}

TEST_F(AudioEncodeFixture, InvalidInputKeepsTheMarkAndSchedulesNoStatus)
{
    // The input selection has published no source type yet.
    Build({{"audioencodeState", "1"}}, {{"inputselectionAudioSampleRate", "3"}});
    // One run means the commit alone; a disabled or successful commit gives 2, because it also
    // schedules a status that is due at once.
    EXPECT_EQ(Run(), 1u);
    EXPECT_TRUE(log.Contains("Ignore invalid config"));
    EXPECT_FALSE(service->IsCodecSetUp());
    EXPECT_TRUE(service->IsChanged());
    EXPECT_EQ(schedule.Pending(), 0u);
    // The source type arrives: the service commits by itself.
    SetInput("inputselectionAudioSourceType", "3");
    // The kept mark and the new value lead to a full commit without a client's transaction.
    EXPECT_EQ(Run(), 2u);
    EXPECT_TRUE(service->IsCodecSetUp());
    EXPECT_EQ(schedule.Pending(), 1u);
}

TEST_F(AudioEncodeFixture, UnsupportedCombinationsStayIdle)
{
    // Auto mode refuses sources 2 and 4 although the codec settings are valid; manual mode refuses
    // codec type 1 although source 3 is valid. In each case codec type 1 and profile 0 are
    // published.
    struct Case {
        const char* source;
        const char* mode;
        const char* codecType;
        const char* profile;
        const char* outputCodec;
        const char* outputProfile;
    } cases[] = {
        {"2", "1", "2", "1", "1", "0"}, // auto: compressed input
        {"4", "1", "2", "1", "1", "0"},
        {"3", "2", "1", "2", "1", "0"}, // manual: PCM
    };
    for (const Case& c : cases) {
        Build({{"audioencodeState", "1"}, {"audioencodeMode", c.mode}, {"audioencodeCodec", c.codecType},
                  {"audioencodeProfile", c.profile}},
            {{"inputselectionAudioSourceType", c.source}, {"inputselectionAudioSampleRate", "3"}});
        log.Clear();
        Run();
        EXPECT_TRUE(log.Contains("The codec is unsupported")) << c.source << "/" << c.mode;
        EXPECT_FALSE(service->IsCodecSetUp());
        // An unsupported combination is settled and clears the mark, whereas an invalid
        // configuration keeps it.
        EXPECT_FALSE(service->IsChanged());
        EXPECT_EQ(Read("audioencodeStatus"), "2");
        EXPECT_EQ(Read("audioencodeOutputCodecType"), c.outputCodec);
        EXPECT_EQ(Read("audioencodeOutputProfile"), c.outputProfile);
        service.reset();
    }
    // Manual AAC with profile 2: codec code 2, profile code 1.
    Build({{"audioencodeState", "1"}, {"audioencodeMode", "2"}, {"audioencodeCodec", "2"},
        {"audioencodeProfile", "2"}, {"audioencodeBitrate", "12"}});
    // Translated before any commit, from the stored settings: bit rate index 12 gives 192000, and
    // profile 2 gives the chain's code 1.
    const Dlv::AudioEncodeChain::Config_t chain = service->GetTranslateConfig(service->GetConfig());
    EXPECT_EQ(chain.codec, Codec::CODEC_AAC_LC);
    EXPECT_EQ(chain.profile, 1u);
    EXPECT_EQ(chain.bitrate, 192000u);
    Run();
    EXPECT_TRUE(service->IsCodecSetUp());
    EXPECT_EQ(Read("audioencodeOutputCodecType"), "2");
    // The published profile is again the setting's number, one above the chain's code.
    EXPECT_EQ(Read("audioencodeOutputProfile"), "2");
}

TEST_F(AudioEncodeFixture, EveryCommitTearsDownBeforeItSetsUp)
{
    Build({{"audioencodeState", "1"}});
    Run();
    ASSERT_TRUE(service->IsCodecSetUp());
    ASSERT_TRUE(Write("audioencodeBitrate", "12"));
    // The write only sets the mark; the running encoder is left alone until the schedule runs the
    // commit.
    EXPECT_TRUE(service->IsChanged());
    Run();
    EXPECT_TRUE(service->IsCodecSetUp());
    EXPECT_EQ(log.Count("Set Up audio encoder"), 2u);
    // The first commit found nothing set up, so two set-ups go with a single tear-down.
    EXPECT_EQ(log.Count("Tear Down audio encoder"), 1u);
    EXPECT_FALSE(log.Contains("ignore codec setup"));
    // Each set-up resets the ring with a 0 and a 1, and the tear-down between them adds no write
    // of its own.
    EXPECT_EQ(Window().WritesTo(AudioFragmentOutput::RBUF_ENABLE_REG), (std::vector<unsigned>{0, 1, 0, 1}));
    // A transaction that changes nothing commits nothing.
    ASSERT_TRUE(Write("audioencodeBitrate", "12"));
    // Here the mark is clear, unlike on a disabled encoder, so writing the same value again leaves
    // nothing to run.
    EXPECT_EQ(Run(), 0u);
}

TEST_F(AudioEncodeFixture, FollowedInputValuesIgnoreZeroAndReadTrueAsOne)
{
    Build();
    Run();
    // The steps build on each other: 5 survives "0" and "false", "true" replaces it with 1, and
    // that 1 stands through "abc" and "TRUE" until "4" arrives.
    struct Step {
        const char* text;
        uint32_t stored;
    } steps[] = {{"5", 5}, {"0", 5}, {"false", 5}, {"true", 1}, {"abc", 1}, {"TRUE", 1}, {"4", 4}};
    for (const Step& s : steps) {
        SetInput("inputselectionAudioSourceType", s.text);
        SetInput("inputselectionAudioSampleRate", s.text);
        // Read without a Run in between: a followed value reaches the configuration during the
        // write, and only the commit waits for the schedule.
        EXPECT_EQ(service->GetConfig().sourceType, s.stored) << s.text;
        EXPECT_EQ(service->GetConfig().sampleRate, s.stored) << s.text;
    }
    // The log carries the raw texts of the change, so the old value reads TRUE although 1 was
    // stored.
    EXPECT_TRUE(log.Contains("HandleEvent label inputselectionAudioSourceType, inst .0, oldVal TRUE, newVal 4"));
}

TEST_F(AudioEncodeFixture, StatusIsPublishedInOrder)
{
    const std::vector<std::string> labels = {"audioencodeStatus", "audioencodeInputSourceType",
        "audioencodeOutputCodecType", "audioencodeOutputProfile", "audioencodeOutputBitrate",
        "audioencodeOutputSampleRate", "audioencodeOutputChannelNumber"};
    // Values none of them keeps, so that every write is a change.
    Build({{"audioencodeStatus", "x"}, {"audioencodeInputSourceType", "x"}, {"audioencodeOutputCodecType", "x"},
        {"audioencodeOutputProfile", "x"}, {"audioencodeOutputBitrate", "x"}, {"audioencodeOutputSampleRate", "x"},
        {"audioencodeOutputChannelNumber", "x"}});
    // The follower is attached after the group holds its initial values and before the first Run,
    // so it records the first status and not the preparation.
    TestSupport::Follower order(server->Engine(), labels, ".1");
    Run();
    // Comparing the whole list checks the order and also that no label is written twice or left
    // out.
    EXPECT_EQ(order.Labels(), labels);
}

} // namespace
} // namespace AudioEncodeTest
