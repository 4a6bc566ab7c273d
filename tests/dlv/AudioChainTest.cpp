// Sounds, their sample-format conversion and the audio encode chain on
// libavcodec's AAC encoder.

#include "LogCapture.h"
#include "MovedClock.h"
#include "dlv/AudioEncodeChain.h"
#include "dlv/Sound.h"
#include "dlv/SoundConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Dlv::AudioCodecInfo_t;
using Dlv::AudioEncodeChain;
using Dlv::Pcr;
using Dlv::Sound;
using Dlv::SoundInfo_t;

SoundInfo_t Info(uint32_t rate, uint32_t channels)
{
    SoundInfo_t info;
    info.sampleRate = rate;
    info.channelCount = channels;
    return info;
}

// Block k of a 1 kHz sine at half scale, 48 kHz (or another rate), planar float.
Sound SineBlock(uint64_t k, uint32_t channels = 2, size_t samples = AudioEncodeChain::FRAME_SAMPLES,
                uint32_t rate = 48000)
{
    Sound s(samples, Info(rate, channels), Pcr(k * samples * 1000000 / rate), Sound::SAMPLE_FORMAT_FLOAT);
    for (uint32_t c = 0; c < channels; ++c)
        for (size_t i = 0; i < samples; ++i)
            s.GetFloatChannel(c)[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * double(k * samples + i) / rate));
    return s;
}

TEST(Sound, ChannelsOfOneSampleFormat)
{
    const Sound s(1024, Info(48000, 2), Pcr(7));
    EXPECT_TRUE(s.IsValid());
    EXPECT_EQ(s.GetChannelCount(), 2u);
    EXPECT_EQ(s.GetSampleCount(), 1024u);
    EXPECT_EQ(s.GetSampleFrequency(), 48000u);
    EXPECT_EQ(s.GetChannel(1).Length(), 1024u);
    EXPECT_TRUE(s.GetFloatChannel(0).IsEmpty());
    EXPECT_TRUE(s.GetChannel(2).IsEmpty());
    // Copies share the samples.
    Sound copy = s;
    copy.GetChannel(0)[3] = 42;
    EXPECT_EQ(s.GetChannel(0)[3], 42);

    EXPECT_FALSE(Sound(0, Info(48000, 2), Pcr(0)).IsValid());
    EXPECT_FALSE(Sound(16, Info(48000, 0), Pcr(0)).IsValid());
    SoundInfo_t none = Info(48000, 2);
    none.layout = SoundInfo_t::LAYOUT_NONE;
    EXPECT_FALSE(Sound(16, none, Pcr(0)).IsValid());
}

TEST(Sound, IntegersBecomeFloatsOfTheSameSoundAndBack)
{
    Sound in(4, Info(44100, 2), Pcr(1000));
    const int32_t values[4] = {0, 1 << 30, -(1 << 30), INT32_MIN};
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned i = 0; i < 4; ++i)
            in.GetChannel(c)[i] = c == 0 ? values[i] : -values[i] / 2;
    Sound out;
    ASSERT_TRUE(Dlv::ConvertSound(in, Sound::SAMPLE_FORMAT_FLOAT, out));
    ASSERT_TRUE(out.IsValid());
    EXPECT_EQ(out.GetInfo(), in.GetInfo());
    EXPECT_EQ(out.GetSampleFormat(), Sound::SAMPLE_FORMAT_FLOAT);
    // No resampling: no delay.
    EXPECT_EQ(out.GetPts(), Pcr(1000));
    const float expected[2][4] = {{0.0f, 0.5f, -0.5f, -1.0f}, {0.0f, -0.25f, 0.25f, 0.5f}};
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(out.GetFloatChannel(c)[i], expected[c][i]) << c << "/" << i;

    Sound back;
    ASSERT_TRUE(Dlv::ConvertSound(out, Sound::SAMPLE_FORMAT_S32, back));
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(back.GetChannel(0)[i], values[i]);

    Sound none;
    EXPECT_TRUE(Dlv::ConvertSound(Sound(), Sound::SAMPLE_FORMAT_FLOAT, none));
    EXPECT_FALSE(none.IsValid());
}

// What the chain hands out.
struct Collector {
    std::vector<Dlv::AudioAccessUnit> units;
    std::vector<unsigned long> rates;
    AudioEncodeChain::UnitFunctor onUnit{[this](const Dlv::AudioAccessUnit& u) { units.push_back(u); }};
    AudioEncodeChain::BitrateFunctor onRate{[this](unsigned long r) { rates.push_back(r); }};
};

AudioEncodeChain::Config_t Aac(AudioCodecInfo_t::Codec_e codec, uint32_t profile, uint64_t bitrate = 128000)
{
    AudioEncodeChain::Config_t c;
    c.codec = codec;
    c.profile = profile;
    c.bitrate = bitrate;
    c.sampleRate = 48000;
    return c;
}

TEST(AudioEncodeChain, RecordDefaultsInOrder)
{
    const AudioEncodeChain::Config_t c;
    EXPECT_EQ(c.codec, AudioCodecInfo_t::CODEC_NONE);
    EXPECT_EQ(c.profile, 1u);
    EXPECT_EQ(c.channelLayout, 3u);
    EXPECT_EQ(c.sampleRate, 48000u);
    EXPECT_EQ(c.bitrate, 448000u);
    EXPECT_EQ(c.dialogNormalization, 31u);
    EXPECT_EQ(c.bitstreamMode, 0u);
    EXPECT_EQ(c.mixingLevel, 105u);
    EXPECT_EQ(c.roomType, 2u);
    EXPECT_EQ(c.dcFilter, 1u);
    EXPECT_EQ(c.lowpassFilter, 1u);
    EXPECT_EQ(c.surroundMode, 0u);
}

TEST(AudioEncodeChain, AacUnitsCarryCodecRateAndTimeAndDrainFlushes)
{
    struct Case {
        AudioCodecInfo_t::Codec_e codec;
        uint32_t profile;
        bool fallsBack;
    } cases[] = {
        {AudioCodecInfo_t::CODEC_AAC, AudioEncodeChain::PROFILE_AAC_MAIN, false},
        {AudioCodecInfo_t::CODEC_AAC_LC, AudioEncodeChain::PROFILE_AAC_LC, false},
        {AudioCodecInfo_t::CODEC_AAC_MAIN, 3, true}, // another profile: LC
    };
    for (const Case& c : cases) {
        TestSupport::LogCapture log("qrl.dlv.audioencode");
        AudioEncodeChain chain;
        Collector out;
        chain.Subscribe(out.onUnit);
        ASSERT_TRUE(chain.Configure(Aac(c.codec, c.profile)));
        EXPECT_EQ(log.Contains("encoding LC"), c.fallsBack) << c.codec;
        for (uint64_t k = 0; k < 20; ++k)
            chain.PutSound(SineBlock(k));
        const size_t beforeDrain = out.units.size();
        // The encoder holds blocks back: the first unit comes after its look-ahead.
        EXPECT_LT(beforeDrain, 20u);
        EXPECT_GT(beforeDrain, 10u);
        chain.Drain();
        EXPECT_GE(out.units.size(), 20u) << "the drain hands out what the encoder held";
        for (const auto& u : out.units) {
            EXPECT_EQ(u.GetCodecInfo().codec, c.codec);
            EXPECT_EQ(u.GetCodecInfo().sampleRate, 48000u);
            EXPECT_EQ(u.GetCodecInfo().GetChannelCount(), 2u);
            EXPECT_FALSE(u.GetData().IsEmpty());
        }
        // Consecutive units are one block (21333 µs) apart.
        ASSERT_TRUE(out.units[1].GetPts().IsValid());
        EXPECT_EQ(out.units[2].GetPts().GetValue() - out.units[1].GetPts().GetValue(), 21333u);
        // Drained: no more sound is taken until configured again.
        const size_t drained = out.units.size();
        chain.PutSound(SineBlock(21));
        EXPECT_EQ(out.units.size(), drained);
        chain.Unsubscribe(out.onUnit);
    }
}

TEST(AudioEncodeChain, OtherCodesAndOtherBlocksEncodeNothing)
{
    TestSupport::LogCapture log("qrl.dlv.audioencode");
    AudioEncodeChain chain;
    Collector out;
    chain.Subscribe(out.onUnit);
    EXPECT_FALSE(chain.Configure(Aac(AudioCodecInfo_t::CODEC_NONE, 1)));
    EXPECT_EQ(log.Lines().size(), 1u);
    for (uint64_t k = 0; k < 5; ++k)
        chain.PutSound(SineBlock(k));
    chain.Drain();
    EXPECT_TRUE(out.units.empty());

    ASSERT_TRUE(chain.Configure(Aac(AudioCodecInfo_t::CODEC_AAC, 0)));
    log.Clear();
    // Wrong size, channel count and sample format: dropped, one warning.
    for (int i = 0; i < 3; ++i) {
        chain.PutSound(SineBlock(0, 2, 512));
        chain.PutSound(SineBlock(0, 1));
        chain.PutSound(Sound(1024, Info(48000, 2), Pcr(0)));
    }
    EXPECT_EQ(log.Count("dropping sound"), 1u);
    chain.Drain();
    EXPECT_TRUE(out.units.empty());
    chain.Unsubscribe(out.onUnit);
}

// Blocks at a rate the encoder does not run at are resampled to its rate:
// a second of them gives a second of frames, stamped from the input's time
// on, and the drain encodes the last part frame.
TEST(AudioEncodeChain, BlocksAtAnotherRateAreResampledToTheEncodersRate)
{
    const struct {
        uint32_t rate;
        size_t samples; // a block
    } cases[] = {{96000, 1024}, {192000, 1024}, {88200, 1024}, {44100, 441}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        TestSupport::LogCapture log("qrl.dlv.audioencode");
        AudioEncodeChain chain;
        Collector out;
        chain.Subscribe(out.onUnit);
        ASSERT_TRUE(chain.Configure(Aac(AudioCodecInfo_t::CODEC_AAC, AudioEncodeChain::PROFILE_AAC_LC)));
        const uint64_t blocks = c.rate / c.samples; // a second
        for (uint64_t k = 0; k < blocks; ++k)
            chain.PutSound(SineBlock(k, 2, c.samples, c.rate));
        chain.Drain();
        EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
        // 48000 samples in frames of 1024, the encoder's priming frame and
        // the last part frame.
        const double frames = double(blocks * c.samples) / c.rate * 48000 / 1024;
        EXPECT_GE(double(out.units.size()), frames + 1);
        EXPECT_LE(double(out.units.size()), frames + 3);
        for (const auto& u : out.units)
            EXPECT_EQ(u.GetCodecInfo().sampleRate, 48000u);
        // A frame of the encoder's rate apart; the first frames begin at
        // the input's start, less the encoder's priming (one frame).
        ASSERT_GE(out.units.size(), 3u);
        EXPECT_EQ(out.units[2].GetPts().GetValue() - out.units[1].GetPts().GetValue(), 21333u);
        EXPECT_NEAR(double(int64_t(out.units[1].GetPts().GetValue())), 0.0, 200.0);
        chain.Unsubscribe(out.onUnit);
    }
}

TEST(AudioEncodeChain, BitRateReportedOnceASecond)
{
    TestSupport::MovedClock clock;
    AudioEncodeChain chain;
    Collector out;
    chain.Subscribe(out.onUnit);
    chain.SubscribeBitrate(out.onRate);
    ASSERT_TRUE(chain.Configure(Aac(AudioCodecInfo_t::CODEC_AAC, 0, 128000)));
    // One second of sound arrives within the first second: no report yet.
    for (uint64_t k = 0; k < 47; ++k)
        chain.PutSound(SineBlock(k));
    EXPECT_TRUE(out.rates.empty());
    clock.AdvanceUs(1000000);
    chain.PutSound(SineBlock(47));
    ASSERT_EQ(out.rates.size(), 1u);
    uint64_t bytes = 0;
    for (const auto& u : out.units)
        bytes += u.GetData().Length();
    EXPECT_EQ(out.rates[0], bytes * 8);
    // Near the configured rate (one second of sound in one second).
    EXPECT_GT(out.rates[0], 64000u);
    EXPECT_LT(out.rates[0], 256000u);
    chain.PutSound(SineBlock(48));
    EXPECT_EQ(out.rates.size(), 1u);
    chain.UnsubscribeBitrate(out.onRate);
    chain.Unsubscribe(out.onUnit);
}

} // namespace
