// The audio decode chain on libavcodec's AAC decoder, fed with ADTS frames
// of the encode chain's output.

#include "LogCapture.h"
#include "MovedClock.h"
#include "dlv/AudioDecodeChain.h"
#include "dlv/AudioEncodeChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Dlv::AudioCodecInfo_t;
using Dlv::AudioDecodeChain;
using Dlv::AudioEncodeChain;
using Dlv::Pcr;
using Dlv::Sound;

// Both the generator in AdtsFrames and the correlation in the first test use this value, so the
// tone that is searched for is the one that was encoded.
constexpr double FREQUENCY = 1000.0;

// ADTS frames of blocks × 1024 samples of a 1 kHz sine at half scale,
// 48 kHz stereo, encoded as AAC LC.
std::vector<Dlv::Fragment> AdtsFrames(unsigned blocks)
{
    AudioEncodeChain encoder;
    std::vector<Dlv::Fragment> frames;
    // The encoder's units are bare AAC, so each gets a 7-byte ADTS header here to let a decoder
    // find its start, format and length.
    AudioEncodeChain::UnitFunctor onUnit([&frames](const Dlv::AudioAccessUnit& u) {
        const size_t length = u.GetData().Length() + 7;
        ZQ::CSlice<uint8_t> f(length);
        // The fixed bits describe AAC LC at 48 kHz with two channels and must match the encoder
        // settings below. The 13-bit length counts the header too and is split 2 + 8 + 3 bits over
        // three bytes: a length of 350 gives 0, 43 and 6, the 6 sitting above the 0x1F bits as
        // 0xDF.
        const uint8_t header[7] = {0xFF, 0xF1, 0x4C, static_cast<uint8_t>(0x80 | length >> 11),
            static_cast<uint8_t>(length >> 3), static_cast<uint8_t>((length & 7) << 5 | 0x1F), 0xFC};
        std::memcpy(f.Data(), header, 7);
        std::memcpy(f.Data() + 7, u.GetData().Data(), u.GetData().Length());
        // The fragments carry no time stamp, which is why the decoded sounds are expected to have
        // none.
        frames.emplace_back(f, Pcr(), 0);
    });
    encoder.Subscribe(onUnit);
    AudioEncodeChain::Config_t config;
    config.codec = AudioCodecInfo_t::CODEC_AAC_LC;
    config.bitrate = 128000;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // frames.
    EXPECT_TRUE(encoder.Configure(config));
    Dlv::SoundInfo_t info;
    info.sampleRate = 48000;
    for (uint64_t k = 0; k < blocks; ++k) {
        // Multiplying before dividing keeps the precision: block 1 starts at 21333 µs. The sine's
        // phase runs on over k * 1024 + i, so there is no jump between blocks.
        Sound s(1024, info, Pcr(k * 1024 * 1000000 / 48000), Sound::SAMPLE_FORMAT_FLOAT);
        for (unsigned c = 0; c < 2; ++c)
            for (size_t i = 0; i < 1024; ++i)
                s.GetFloatChannel(c)[i] = 0.5f * float(std::sin(2 * M_PI * FREQUENCY * double(k * 1024 + i) / 48000));
        encoder.PutSound(s);
    }
    // The encoder holds blocks back, so without the drain fewer frames than blocks would come out.
    encoder.Drain();
    encoder.Unsubscribe(onUnit);
    return frames;
}

// The functors capture this, so a Collector must stay where it was built and be detached before it
// goes out of scope.
struct Collector {
    std::vector<Sound> sounds;
    std::vector<AudioCodecInfo_t> infos;
    std::vector<unsigned long> rates;
    AudioDecodeChain::SoundFunctor onSound{[this](const Sound& s) { sounds.push_back(s); }};
    AudioDecodeChain::InfoFunctor onInfo{[this](const AudioCodecInfo_t& i) { infos.push_back(i); }};
    AudioDecodeChain::BitrateFunctor onRate{[this](unsigned long r) { rates.push_back(r); }};

    void Attach(AudioDecodeChain& chain)
    {
        chain.SubscribeSound(onSound);
        chain.SubscribeInfo(onInfo);
        chain.SubscribeAudioBitrate(onRate);
    }
    // Passes the same functor objects that Attach subscribed.
    void Detach(AudioDecodeChain& chain)
    {
        chain.UnsubscribeSound(onSound);
        chain.UnsubscribeInfo(onInfo);
        chain.UnsubscribeAudioBitrate(onRate);
    }
};

TEST(AudioDecodeChain, AdtsFramesDecodeToTheSineOnceDescribed)
{
    const std::vector<Dlv::Fragment> frames = AdtsFrames(30);
    ASSERT_GE(frames.size(), 30u);
    AudioDecodeChain chain;
    Collector out;
    out.Attach(chain);
    ASSERT_TRUE(chain.SetCodec(AudioCodecInfo_t::CODEC_AAC_LC));
    for (const Dlv::Fragment& f : frames)
        chain.PutFragment(f);
    chain.Drain();
    // One block per frame, on this thread; the description once.
    ASSERT_EQ(out.sounds.size(), frames.size());
    ASSERT_EQ(out.infos.size(), 1u);
    EXPECT_EQ(out.infos[0].codec, AudioCodecInfo_t::CODEC_AAC_LC);
    EXPECT_EQ(out.infos[0].sampleRate, 48000u);
    EXPECT_EQ(out.infos[0].GetChannelCount(), 2u);
    EXPECT_EQ(out.infos[0].bitsPerSample, AudioCodecInfo_t::BITS_PER_SAMPLE_32);
    for (const Sound& s : out.sounds) {
        EXPECT_EQ(s.GetSampleFormat(), Sound::SAMPLE_FORMAT_FLOAT);
        EXPECT_EQ(s.GetChannelCount(), 2u);
        EXPECT_EQ(s.GetSampleCount(), 1024u);
        EXPECT_EQ(s.GetSampleFrequency(), 48000u);
        EXPECT_FALSE(s.GetPts().IsValid());
    }
    // Past the encoder's priming the block is the sine, one block late:
    // its 1 kHz component carries nearly all the power.
    const Sound& s = out.sounds[10];
    // Correlating with both sine and cosine makes the result independent of the block's phase,
    // which the codec delay shifts.
    double in = 0, quad = 0, power = 0;
    for (size_t i = 0; i < 1024; ++i) {
        const double v = s.GetFloatChannel(1)[i];
        const double t = 2 * M_PI * FREQUENCY * double(i) / 48000;
        in += v * std::sin(t);
        quad += v * std::cos(t);
        power += v * v;
    }
    // A sine of amplitude A sums to A * 1024 / 2 against its own reference, so 0.5 gives 256 and 2
    // * 256 / 1024 is 0.5 again.
    const double amplitude = 2 * std::hypot(in, quad) / 1024;
    EXPECT_NEAR(amplitude, 0.5, 0.05);
    // Mean power of a pure sine is A² / 2, here 0.125. Dividing by the measured mean square gives
    // the tone's share, so noise or other tones above 5 % fail the test.
    EXPECT_GT((amplitude * amplitude / 2) / (power / 1024), 0.95);
    // Drained: no frame is taken until the codec is set again.
    chain.PutFragment(frames[0]);
    EXPECT_EQ(out.sounds.size(), frames.size());
    out.Detach(chain);
}

TEST(AudioDecodeChain, OtherCodesDecodeNothingAndDamagedFramesAreDropped)
{
    const std::vector<Dlv::Fragment> frames = AdtsFrames(4);
    TestSupport::LogCapture log("qrl.dlv.audiodecode");
    AudioDecodeChain chain;
    Collector out;
    out.Attach(chain);
    // A refused codec is reported by the return value and one log line; the frames that follow are
    // then ignored.
    EXPECT_FALSE(chain.SetCodec(AudioCodecInfo_t::CODEC_NONE));
    EXPECT_EQ(log.Lines().size(), 1u);
    for (const Dlv::Fragment& f : frames)
        chain.PutFragment(f);
    chain.Drain();
    EXPECT_TRUE(out.sounds.empty());
    EXPECT_TRUE(out.infos.empty());

    // The same chain accepts a codec after a refused one and a drain.
    ASSERT_TRUE(chain.SetCodec(AudioCodecInfo_t::CODEC_AAC_LC));
    // An empty fragment and bytes without a header give no block.
    chain.PutFragment(Dlv::Fragment());
    // The other 13 bytes are zero, so the ADTS sync pattern of twelve set bits occurs nowhere.
    const uint8_t junk[16] = {1, 2, 3};
    chain.PutFragment(Dlv::Fragment(ZQ::CSlice<uint8_t>::Copy(junk, sizeof junk), Pcr(), 0));
    EXPECT_TRUE(out.sounds.empty());
    // A good frame right after the bad input still gives its block at once, without a drain.
    chain.PutFragment(frames[0]);
    EXPECT_EQ(out.sounds.size(), 1u);
    out.Detach(chain);
}

TEST(AudioDecodeChain, InputBitRateReportedOnceASecond)
{
    const std::vector<Dlv::Fragment> frames = AdtsFrames(48);
    // Created after the frames are encoded and before the decode chain, so the chain's whole life
    // is under the moved clock.
    TestSupport::MovedClock clock;
    AudioDecodeChain chain;
    Collector out;
    out.Attach(chain);
    ASSERT_TRUE(chain.SetCodec(AudioCodecInfo_t::CODEC_AAC_LC));
    uint64_t bytes = 0;
    // The last frame is kept back, to arrive after the clock has moved.
    for (size_t k = 0; k + 1 < frames.size(); ++k) {
        chain.PutFragment(frames[k]);
        bytes += frames[k].GetData().Length();
    }
    EXPECT_TRUE(out.rates.empty());
    clock.AdvanceUs(1000000);
    chain.PutFragment(frames.back());
    bytes += frames.back().GetData().Length();
    ASSERT_EQ(out.rates.size(), 1u);
    // The frame that triggers the report is counted in it, as are the ADTS headers. Exactly one
    // second has passed, so the rate is simply the bits received.
    EXPECT_EQ(out.rates[0], bytes * 8);
    out.Detach(chain);
}

} // namespace
