/*
 * Exercises the tinyalsa calls against simulated sound cards, and once against the real backend.
 * The fixture registers one card; tests then open PCM streams and mixers on it through the C
 * interface, while SoundCards plays the hardware's part by feeding capture data, returning played
 * data, changing controls and removing the card. The card registry is shared by the process, so it
 * is reset before and after each test.
 */
#include "WaitFor.h"
#include "simboard/SoundCards.h"
#include "sys/Backend.h"
#include "tinyalsa/asoundlib.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using SimBoard::SoundCards;

pcm_config Config(unsigned channels, unsigned rate, pcm_format format)
{
    pcm_config c{};
    c.channels = channels;
    c.rate = rate;
    // Four periods of 1024 frames make a buffer of 4096 frames, the figure the reads and size
    // checks below rely on.
    c.period_size = 1024;
    c.period_count = 4;
    c.format = format;
    return c;
}

class TinyAlsaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SoundCards::Instance().Reset();
        SimBoard::SoundCardSpec spec;
        spec.id = "Test";
        spec.name = "Test Mixer";
        // Device 0 has a capture and a playback side with 2 channels at 48 kHz; device 1 has mono
        // capture at 16 kHz, which delivers a tone by itself.
        spec.pcms = {{0, true, 2, 48000, 16, false}, {0, false, 2, 48000, 16, false}, {1, true, 1, 16000, 16, true}};
        spec.controls = {{"Line Capture Switch", true, 0, 1, {1}},
                         {"Line Capture Volume", false, -25600, 0, {-12800, 0}},
                         {"Speaker Playback Volume", false, 0, 30, {30}}};
        card = Cards().Add(spec);
        // The tests open card 0 by number, so the card must get that index.
        ASSERT_EQ(0, card);
    }
    void TearDown() override { Cards().Reset(); }
    static SoundCards& Cards() { return SoundCards::Instance(); }
    int card = -1;
};

TEST_F(TinyAlsaTest, PcmOpensOnlyAsTheCardOffersIt)
{
    // The refused cases each depart from an offered stream in one respect, so a failure points at
    // the check that is missing.
    struct Case {
        const char* what;
        unsigned card, device, flags, channels, rate;
        pcm_format format;
        bool ready;
    } cases[] = {
        {"capture as offered", 0, 0, PCM_IN | PCM_MMAP | PCM_NONBLOCK, 2, 48000, PCM_FORMAT_S16_LE, true},
        {"playback as offered", 0, 0, PCM_OUT | PCM_MMAP | PCM_NONBLOCK, 2, 48000, PCM_FORMAT_S16_LE, true},
        {"other channel count", 0, 0, PCM_IN, 1, 48000, PCM_FORMAT_S16_LE, false},
        {"other rate", 0, 0, PCM_IN, 2, 44100, PCM_FORMAT_S16_LE, false},
        {"other sample size", 0, 0, PCM_IN, 2, 48000, PCM_FORMAT_S24_LE, false},
        {"no playback on device 1", 0, 1, PCM_OUT, 1, 16000, PCM_FORMAT_S16_LE, false},
        {"no such card", 5, 0, PCM_IN, 2, 48000, PCM_FORMAT_S16_LE, false},
    };
    for (const Case& c : cases) {
        const pcm_config config = Config(c.channels, c.rate, c.format);
        pcm* p = pcm_open(c.card, c.device, c.flags, &config);
        // A refused open still returns a handle, which carries the error text and has to be closed
        // like a ready one.
        ASSERT_NE(nullptr, p) << c.what;
        EXPECT_EQ(c.ready ? 1 : 0, pcm_is_ready(p)) << c.what << ": " << pcm_get_error(p);
        if (c.ready) {
            EXPECT_EQ(4096u, pcm_get_buffer_size(p)) << c.what;
            // 4096 frames of 2 channels with 2 bytes each are 16384 bytes.
            EXPECT_EQ(16384u, pcm_frames_to_bytes(p, pcm_get_buffer_size(p))) << c.what;
        } else {
            EXPECT_STRNE("", pcm_get_error(p)) << c.what;
        }
        pcm_close(p);
    }
}

TEST_F(TinyAlsaTest, PcmIsHeldByOneOpenerAtATime)
{
    const pcm_config config = Config(2, 48000, PCM_FORMAT_S16_LE);
    pcm* first = pcm_open(0, 0, PCM_IN, &config);
    // The same direction of the same device is asked for twice; capture and playback together are
    // allowed, as the next test uses them.
    pcm* second = pcm_open(0, 0, PCM_IN, &config);
    EXPECT_TRUE(pcm_is_ready(first));
    EXPECT_FALSE(pcm_is_ready(second));
    EXPECT_NE(nullptr, std::strstr(pcm_get_error(second), std::strerror(EBUSY))) << pcm_get_error(second);
    pcm_close(second);
    pcm_close(first);
    // Opening again shows that closing the first handle gave the device back.
    pcm* third = pcm_open(0, 0, PCM_IN, &config);
    EXPECT_TRUE(pcm_is_ready(third));
    pcm_close(third);
}

TEST_F(TinyAlsaTest, CaptureGivesFedFramesAndPlaybackKeepsWhatWasWritten)
{
    const pcm_config config = Config(2, 48000, PCM_FORMAT_S16_LE);
    pcm* in = pcm_open(0, 0, PCM_IN | PCM_MMAP | PCM_NONBLOCK, &config);
    pcm* out = pcm_open(0, 0, PCM_OUT | PCM_MMAP | PCM_NONBLOCK, &config);
    ASSERT_TRUE(pcm_is_ready(in) && pcm_is_ready(out));
    ASSERT_EQ(0, pcm_prepare(in));

    std::vector<uint8_t> buffer(16384);
    // With nothing fed, the wait runs out and returns 0, and the nonblocking read answers -EAGAIN
    // instead of waiting.
    EXPECT_EQ(0, pcm_wait(in, 20));
    EXPECT_EQ(-EAGAIN, pcm_readi(in, buffer.data(), 4096));

    // More than a buffer: a read takes at most one buffer, the rest stays.
    std::vector<uint8_t> fed(20000 * 4 + 2); // and half a frame that never completes
    // i * 7 alone repeats every 256 bytes, so a swapped or doubled buffer of 16384 bytes would go
    // unnoticed. The i / 251 part breaks that: byte 0 is 0, byte 16384 is 65.
    for (size_t i = 0; i < fed.size(); ++i) fed[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ASSERT_TRUE(Cards().Feed(card, 0, fed));
    std::vector<uint8_t> got;
    // At 4096 frames a read, 20000 frames take at least five rounds. The loop ends when the wait
    // times out, as the half frame left over does not count as readable.
    while (pcm_wait(in, 20) == 1) {
        const int n = pcm_readi(in, buffer.data(), 4096);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, 4096);
        got.insert(got.end(), buffer.begin(), buffer.begin() + n * 4);
        EXPECT_EQ(n, pcm_writei(out, buffer.data(), static_cast<unsigned>(n)));
    }
    // Drops the two bytes of the half frame, which must appear neither in the capture nor in the
    // playback.
    fed.resize(20000 * 4);
    EXPECT_EQ(fed, got);
    EXPECT_EQ(fed, Cards().Played(card, 0));
    // Each handle works in its own direction alone.
    EXPECT_EQ(-EINVAL, pcm_writei(in, buffer.data(), 1));
    EXPECT_EQ(-EINVAL, pcm_readi(out, buffer.data(), 1));
    pcm_close(in);
    pcm_close(out);
}

TEST_F(TinyAlsaTest, ToneIsPacedAPeriodAtATimeAndExact)
{
    const pcm_config config = Config(1, 16000, PCM_FORMAT_S16_LE);
    pcm* in = pcm_open(0, 1, PCM_IN | PCM_MMAP | PCM_NONBLOCK, &config);
    ASSERT_TRUE(pcm_is_ready(in)) << pcm_get_error(in);
    ASSERT_EQ(0, pcm_prepare(in));
    std::vector<uint8_t> got, buffer(8192);
    const auto start = std::chrono::steady_clock::now();
    // 16000 frames of 2 bytes a second, so a quarter is 8000 bytes or 4000 frames. A round that
    // brings no frames is simply repeated.
    while (got.size() < 16000 * 2 / 4) { // a quarter of a second
        ASSERT_GE(pcm_wait(in, 1000), 0);
        const int n = pcm_readi(in, buffer.data(), 4096);
        if (n > 0) got.insert(got.end(), buffer.begin(), buffer.begin() + n * 2);
    }
    // 4000 frames last 250 ms in real time; the lower bound leaves slack yet still catches a tone
    // delivered all at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    const SimBoard::SoundPcmSpec tone{1, true, 1, 16000, 16, true};
    // Compared from frame 0 over the whole length, so a gap or repeat between two reads would
    // show.
    EXPECT_EQ(SoundCards::Tone(tone, 2, 0, static_cast<unsigned>(got.size() / 2)), got);
    // 1 kHz at 16 kHz: 16 samples a period, not silence.
    const auto* s = reinterpret_cast<const int16_t*>(got.data());
    EXPECT_EQ(0, s[0]);
    // Sample 4 is a quarter of the 16-sample period, where a sine starting at 0 peaks; samples 1
    // and 17 are one period apart.
    EXPECT_GT(s[4], 1000);
    EXPECT_EQ(s[1], s[17]);
    pcm_close(in);
}

TEST_F(TinyAlsaTest, HandlesOfARemovedCardAnswerNoDevice)
{
    const pcm_config config = Config(2, 48000, PCM_FORMAT_S16_LE);
    pcm* in = pcm_open(0, 0, PCM_IN, &config);
    mixer* m = mixer_open(0);
    ASSERT_TRUE(pcm_is_ready(in));
    ASSERT_NE(nullptr, m);
    // Without the subscription a wait reports nothing, so this must come before the waiter starts.
    ASSERT_EQ(0, mixer_subscribe_events(m, 1));
    // A timeout would give 0, so -ENODEV shows that the removal ended the wait and not the 5
    // seconds.
    std::thread waiter([&] { EXPECT_EQ(-ENODEV, mixer_wait_event(m, 5000)); });
    std::thread reader([&] { EXPECT_EQ(-ENODEV, pcm_wait(in, 5000)); });
    // Gives both threads time to block, so that the removal meets waits already in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Cards().Remove(card);
    waiter.join();
    reader.join();
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(-ENODEV, pcm_readi(in, buffer.data(), 4));
    EXPECT_EQ(nullptr, mixer_open(0));
    // Handles outlive their card and are still the caller's to close, once both threads have been
    // joined.
    pcm_close(in);
    mixer_close(m);
}

TEST_F(TinyAlsaTest, MixerControlsByIndexAndNameWithPercent)
{
    mixer* m = mixer_open(0);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("Test Mixer", mixer_get_name(m));
    ASSERT_EQ(3u, mixer_get_num_ctls(m));
    EXPECT_EQ(nullptr, mixer_get_ctl(m, 3));
    EXPECT_STREQ("Line Capture Volume", mixer_ctl_get_name(mixer_get_ctl(m, 1)));
    EXPECT_EQ(nullptr, mixer_get_ctl_by_name(m, "Capture Volume")); // whole names only
    mixer_ctl* sw = mixer_get_ctl_by_name(m, "Line Capture Switch");
    mixer_ctl* vol = mixer_get_ctl_by_name(m, "Line Capture Volume");
    mixer_ctl* spk = mixer_get_ctl_by_name(m, "Speaker Playback Volume");
    ASSERT_TRUE(sw && vol && spk);
    EXPECT_EQ(MIXER_CTL_TYPE_BOOL, mixer_ctl_get_type(sw));
    EXPECT_EQ(MIXER_CTL_TYPE_INT, mixer_ctl_get_type(vol));
    EXPECT_EQ(2u, mixer_ctl_get_num_values(vol));
    EXPECT_EQ(-25600, mixer_ctl_get_range_min(vol));
    EXPECT_EQ(0, mixer_ctl_get_range_max(vol));

    // (v - min) * 100 / (max - min) and back: min + percent * (max - min) / 100.
    struct Case {
        mixer_ctl* ctl;
        int percent;
        int value;
        int readBack;
    } cases[] = {{vol, 50, -12800, 50}, {vol, 33, -17152, 33}, {vol, 100, 0, 100}, {vol, 0, -25600, 0},
                 {spk, 50, 15, 50},     {spk, 33, 9, 30},       {spk, 1, 0, 0}};
    // Both directions truncate. For vol, 33 percent is -25600 + 33 * 25600 / 100 = -17152, which
    // reads back as 33. For spk, 33 * 30 / 100 is 9, and 9 * 100 / 30 reads back as 30; 1 percent
    // becomes 0.
    for (const Case& c : cases) {
        ASSERT_EQ(0, mixer_ctl_set_percent(c.ctl, 0, c.percent)) << c.percent;
        EXPECT_EQ(c.value, mixer_ctl_get_value(c.ctl, 0)) << c.percent;
        EXPECT_EQ(c.readBack, mixer_ctl_get_percent(c.ctl, 0)) << c.percent;
    }
    // The last vol case left value 0 at -25600, so a 0 here shows that the values are set one by
    // one.
    EXPECT_EQ(0, mixer_ctl_get_value(vol, 1)); // the other channel untouched
    // A switch has no percent. The calls after it are refused for a percent above 100, values
    // above the maximum, and an index past the single value of spk.
    EXPECT_EQ(-EINVAL, mixer_ctl_get_percent(sw, 0));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_percent(vol, 0, 101));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_value(sw, 0, 2));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_value(spk, 0, 31));
    EXPECT_EQ(-EINVAL, mixer_ctl_set_value(spk, 1, 3));
    EXPECT_EQ(0, mixer_ctl_set_value(sw, 0, 0));
    EXPECT_EQ(0, mixer_ctl_get_value(sw, 0));
    mixer_close(m);
    EXPECT_EQ(nullptr, mixer_open(1));
}

TEST_F(TinyAlsaTest, ChangesRaiseEventsAtSubscribedMixers)
{
    mixer* watcher = mixer_open(0);
    // A second mixer on the same card makes changes that the watcher has to hear about.
    mixer* other = mixer_open(0);
    ASSERT_TRUE(watcher && other);
    EXPECT_EQ(0, mixer_wait_event(watcher, 10)); // not subscribed: nothing
    ASSERT_EQ(0, mixer_subscribe_events(watcher, 1));

    snd_ctl_event event{};
    EXPECT_EQ(-EAGAIN, mixer_read_event(watcher, &event));
    // The same value again is no change.
    ASSERT_EQ(0, mixer_ctl_set_value(mixer_get_ctl(other, 0), 0, 1));
    EXPECT_EQ(0, mixer_wait_event(watcher, 10));

    // Changes the control from the card's side, on another thread, while the watcher waits.
    std::thread host([&] { Cards().SetControl(card, "Speaker Playback Volume", 0, 12); });
    EXPECT_EQ(1, mixer_wait_event(watcher, 5000));
    host.join();
    ASSERT_EQ(0, mixer_read_event(watcher, &event));
    EXPECT_EQ(SNDRV_CTL_EVENT_ELEM, static_cast<int>(event.type));
    EXPECT_TRUE(event.data.elem.mask & SNDRV_CTL_EVENT_MASK_VALUE);
    EXPECT_STREQ("Speaker Playback Volume", reinterpret_cast<const char*>(event.data.elem.id.name));
    // numid counts from 1, so the control at index 2 has number 3.
    EXPECT_EQ(3u, event.data.elem.id.numid);
    // The watcher's own view has followed the change: 12 of 30 is 40 percent.
    EXPECT_EQ(40, mixer_ctl_get_percent(mixer_get_ctl(watcher, 2), 0));

    ASSERT_EQ(0, mixer_ctl_set_value(mixer_get_ctl(other, 0), 0, 0));
    ASSERT_EQ(1, mixer_wait_event(watcher, 1000));
    ASSERT_EQ(0, mixer_read_event(watcher, &event));
    EXPECT_STREQ("Line Capture Switch", reinterpret_cast<const char*>(event.data.elem.id.name));
    // One change raises one event: after that has been read, nothing is left to wait for.
    EXPECT_EQ(0, mixer_wait_event(watcher, 10));
    mixer_close(other);
    mixer_close(watcher);
}

// Switches to the real sound library. Sim is put back because TinyAlsaTest chooses no backend
// itself and needs the simulated cards.
class AlsaLibBackend : public ::testing::Test {
protected:
    void SetUp() override { Sys::SetBackend(Sys::Backend::Board); }
    void TearDown() override { Sys::SetBackend(Sys::Backend::Sim); }
};

// This machine has no sound card: every open fails cleanly.
TEST_F(AlsaLibBackend, OpensFailCleanlyWithoutSoundCards)
{
    const pcm_config config = Config(2, 48000, PCM_FORMAT_S16_LE);
    pcm* p = pcm_open(0, 0, PCM_IN | PCM_MMAP | PCM_NONBLOCK, &config);
    ASSERT_NE(nullptr, p);
    EXPECT_FALSE(pcm_is_ready(p));
    // The text names card and device, and a handle that failed to open answers later calls with
    // -EBADFD. A mixer has no such failed handle: its open returns null.
    EXPECT_NE(nullptr, std::strstr(pcm_get_error(p), "cannot open device 0,0")) << pcm_get_error(p);
    EXPECT_EQ(-EBADFD, pcm_prepare(p));
    pcm_close(p);
    EXPECT_EQ(nullptr, mixer_open(0));
}

} // namespace
