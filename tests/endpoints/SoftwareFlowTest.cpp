// The software media flow: the test generator's pictures and sounds on a
// clock the test moves (time stamps, deadlines, indexes, the blue picture),
// its enable and disable, the test sink's counts in real time and its
// status print.

#include "endpoints/GeneratorInput.h"
#include "endpoints/MockOutput.h"

#include "MovedClock.h"
#include "WaitFor.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"
#include "zq/Time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What reached a flow's receiving end, with the tick time of each call.
struct Recorder {
    // One entry per picture call: the picture's own time stamp beside the tick, in microseconds,
    // at which it arrived, so that a test can check the two against each other.
    struct Picture_t {
        Dlv::Pcr pts;
        uint64_t at;
    };
    struct Sound_t {
        unsigned long index;
        size_t samples;
        uint32_t rate;
        uint64_t at;
    };
    // Guards the three members below. Deliveries arrive while the test thread polls, so reads need
    // it too.
    std::mutex lock;
    std::vector<Picture_t> pictures;
    std::vector<Sound_t> sounds;
    Dlv::Picture last;

    void Picture(const Dlv::Picture& p)
    {
        std::lock_guard<std::mutex> g(lock);
        pictures.push_back({p.GetPts(), ZQ::Time::GetTicks1M()});
        last = p;
    }
    void Sound(unsigned long index, const Dlv::Sound& s)
    {
        std::lock_guard<std::mutex> g(lock);
        sounds.push_back({index, s.GetSampleCount(), s.GetInfo().sampleRate, ZQ::Time::GetTicks1M()});
    }
    // Takes the lock itself, and std::mutex is not recursive: calling this with the lock held
    // would deadlock.
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return pictures.size() + sounds.size();
    }
    // The functors are bound to this object, so it has to outlive the subscription. The tests
    // declare the recorder before the generator, which is therefore destroyed first.
    FlowReceiver_t Flow()
    {
        return {ZQ::CFunctor<void(const Dlv::Picture&)>(this, &Recorder::Picture),
                ZQ::CFunctor<void(unsigned long, const Dlv::Sound&)>(this, &Recorder::Sound)};
    }
};

TEST(GeneratorInput, ColoursAndTheBluePicture)
{
    GeneratorInput generator;
    // A word carries luma twice with the two chroma values between. Word 6, 0x296E29F0, is 41,
    // 110, 41, 240: the same Y, Cr and Cb that the blue picture's planes are checked for below.
    // Value 9 gives plain 0, which is not the 0x10801080 of value 0.
    const std::pair<uint32_t, uint32_t> words[] = {
        {0, 0x10801080}, {1, 0xEB80EB80}, {2, 0xD292D210}, {3, 0xAA10AAA6}, {4, 0x6BDE6BCA},
        {5, 0x52F0525A}, {6, 0x296E29F0}, {7, 0x91229136}, {8, 0x55805580}, {9, 0},
    };
    for (const auto& w : words)
        EXPECT_EQ(generator.Translate(static_cast<GeneratorInput::Color_e>(w.first)), w.second) << w.first;

    const Dlv::Picture picture = generator.GeneratePicture();
    ASSERT_TRUE(picture.GetInfo());
    EXPECT_EQ(picture.GetInfo()->width, 1920u);
    EXPECT_EQ(picture.GetInfo()->height, 1080u);
    EXPECT_EQ(picture.GetInfo()->frameRateNum, 30000u); // 29.97 Hz
    EXPECT_EQ(picture.GetInfo()->frameRateDen, 1001u);
    // A picture made by a direct call has no time stamp; those delivered after Enable do, as the
    // next test shows.
    EXPECT_FALSE(picture.GetPts().IsValid());
    const uint8_t planes[3] = {41, 240, 110}; // Y, Cb, Cr
    for (unsigned i = 0; i < 3; ++i) {
        const ZQ::CSlice<uint8_t> plane = picture.GetChannel(i);
        // all_of is true for an empty range, so without this check a missing plane would pass.
        ASSERT_GT(plane.Length(), 0u);
        EXPECT_TRUE(std::all_of(plane.begin(), plane.end(), [&](uint8_t b) { return b == planes[i]; })) << i;
    }
    // The cycles spread a fractional duration over whole 90 kHz units: 3 * 3754 + 3753 = 15015, or
    // 3753.75 a picture, and 1501 + 1502 = 3003, or 1501.5 a picture.
    EXPECT_EQ(GeneratorInput::PICTURE_DURATIONS.at(0), (std::vector<int32_t>{3754, 3754, 3754, 3753}));
    EXPECT_EQ(GeneratorInput::PICTURE_DURATIONS.at(6), (std::vector<int32_t>{1501, 1502}));

    // Disable on an idle generator returns at once.
    generator.Disable();
}

TEST(GeneratorInput, PicturesAndSoundsMeetTheirDeadlinesOnTheTestClock)
{
    TestSupport::MovedClock clock;
    Recorder recorder;
    GeneratorInput generator;
    generator.SubscribeFlow(recorder.Flow());
    // Read before Enable. The clock moves only when the test advances it, so the first deliveries
    // are expected at exactly t0 + 0.
    const uint64_t t0 = ZQ::Time::GetTicks1M();
    generator.Enable();
    generator.Enable(); // one stream of jobs only

    // Enable delivered the first picture and a sound of each sender at once.
    ASSERT_EQ(recorder.Count(), 3u);
    // Then each deadline in turn: sounds every 21333 us, pictures every 33366 us.
    const std::pair<uint64_t, size_t> steps[] = {{21333, 5}, {33366, 6}, {42666, 8}, {63999, 10}, {66732, 11}};
    // The steps are total times with total counts. A sound lasts 1024 / 48000 s = 21333.3 us, cut
    // to 21333, so its third deadline is 63999 and not 64000; pictures likewise fall at 33366 and
    // 66732. From the first 3 deliveries, two sounds make 5, a picture 6, then 8, 10 and 11.
    uint64_t now = 0;
    for (const auto& s : steps) {
        clock.AdvanceUs(s.first - now);
        now = s.first;
        // Deliveries may lag behind the clock's move, hence the wait for at least the count; the
        // exact comparison after it catches a surplus one.
        ASSERT_TRUE(TestSupport::WaitFor([&] { return recorder.Count() >= s.second; })) << s.first;
        EXPECT_EQ(recorder.Count(), s.second) << s.first;
    }

    // Disable waits for the jobs already handed to the scheduler: the clock moves on meanwhile.
    std::atomic<bool> disabled{false};
    // Called on this thread, Disable would block the one thread that moves the clock, and the jobs
    // it waits for would never come due.
    std::thread stopper([&] {
        generator.Disable();
        disabled = true;
    });
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        clock.AdvanceUs(1000);
        return disabled.load();
    }));
    stopper.join();
    generator.UnsubscribeFlow(recorder.Flow());

    std::lock_guard<std::mutex> g(recorder.lock);
    // More than three may be here, since the clock ran on during Disable. The checks therefore
    // look at the first deliveries and not at totals.
    ASSERT_GE(recorder.pictures.size(), 3u);
    // Time stamps keep the exact duration, 3003 units of 90 kHz, while arrival follows the period
    // cut to whole microseconds: picture 2 has time stamp 6006 and arrives at 66732.
    const uint64_t pictureAt[] = {0, 33366, 66732};
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(recorder.pictures[n].pts, Dlv::Pcr(n * 3003, 0)) << n;
        EXPECT_EQ(recorder.pictures[n].at - t0, pictureAt[n]) << n;
    }
    for (unsigned long index = 0; index < 2; ++index) {
        std::vector<uint64_t> at;
        for (const auto& s : recorder.sounds) {
            EXPECT_EQ(s.samples, 1024u);
            EXPECT_EQ(s.rate, 48000u);
            if (s.index == index)
                at.push_back(s.at - t0);
        }
        ASSERT_GE(at.size(), 4u) << index;
        EXPECT_EQ(std::vector<uint64_t>(at.begin(), at.begin() + 4), (std::vector<uint64_t>{0, 21333, 42666, 63999}))
            << index;
    }
    for (const auto& s : recorder.sounds)
        EXPECT_LE(s.index, 1u);
}

TEST(GeneratorInput, EnableAfterDisableStartsAgainFromTimeStampZero)
{
    TestSupport::MovedClock clock;
    Recorder recorder;
    GeneratorInput generator;
    generator.SubscribeFlow(recorder.Flow());
    // In the second round the clock has already moved on by at least 33366 us, yet the first time
    // stamp must be 0 again: time stamps count from Enable and not from the clock.
    for (int round = 0; round < 2; ++round) {
        generator.Enable();
        clock.AdvanceUs(33366);
        ASSERT_TRUE(TestSupport::WaitFor([&] {
            // Pictures are counted on their own, because sounds also arrive before the second
            // picture and would satisfy Recorder::Count too early.
            std::lock_guard<std::mutex> g(recorder.lock);
            return recorder.pictures.size() >= 2;
        }));
        std::atomic<bool> disabled{false};
        std::thread stopper([&] {
            generator.Disable();
            disabled = true;
        });
        ASSERT_TRUE(TestSupport::WaitFor([&] {
            clock.AdvanceUs(1000);
            return disabled.load();
        }));
        stopper.join();
        std::lock_guard<std::mutex> g(recorder.lock);
        EXPECT_EQ(recorder.pictures[0].pts, Dlv::Pcr(0, 0)) << round;
        EXPECT_EQ(recorder.pictures[1].pts, Dlv::Pcr(3003, 0)) << round;
        // Indexes 0 and 1 must mean this round's pictures next time. Clearing here is final
        // because Disable has already waited for the outstanding jobs.
        recorder.pictures.clear();
        recorder.sounds.clear();
    }
    generator.UnsubscribeFlow(recorder.Flow());
}

TEST(MockOutput, CountsTheGeneratorsRatesInRealTime)
{
    ZQ::CSchedule schedule;
    MockOutput output(false, schedule);
    EXPECT_EQ(schedule.Pending(), 0u);
    {
        GeneratorInput generator;
        generator.SubscribeFlow(output.GetFlow());
        const auto start = std::chrono::steady_clock::now();
        generator.Enable();
        // Sixty pictures take 59 periods of 33.37 ms, about 2 s of real time.
        ASSERT_TRUE(TestSupport::WaitFor([&] { return output.GetPictureCount() >= 60; }));
        // The counts and the time taken together, before the stop.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double pictures = static_cast<double>(output.GetPictureCount());
        const MockOutput::SoundStatistics_t sounds[2] = {output.GetSoundStatistics(0), output.GetSoundStatistics(1)};
        generator.Disable();
        generator.UnsubscribeFlow(output.GetFlow());

        // Deliveries follow absolute deadlines: the counts match the time
        // passed (within what a loaded machine may be late).
        EXPECT_NEAR(pictures, 1 + seconds * 30000 / 1001, 5) << seconds << " s";
        // The leading 1024 is the sound delivered at Enable, before any time has passed, as the
        // leading 1 is for pictures. The tolerance is five sounds, 5120 samples.
        for (unsigned long index = 0; index < 2; ++index) {
            EXPECT_EQ(sounds[index].sampleCount, sounds[index].soundCount * 1024);
            EXPECT_NEAR(static_cast<double>(sounds[index].sampleCount), 1024 + seconds * 48000, 5 * 1024) << index;
        }
    }
    EXPECT_EQ(output.GetSoundStatistics(2).soundCount, 0u);
}

TEST(MockOutput, PrintsItsStatusOnlyWhenAskedTo)
{
    // Two clocks: ticks is the time the rates are divided by, clock decides when the print job is
    // due. Both have to be moved for a print with sensible figures.
    TestSupport::MovedClock ticks;
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule(&clock);
    {
        MockOutput quiet(false, schedule);
        testing::internal::CaptureStdout();
        clock.Advance(10000);
        schedule.RunDue();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    MockOutput output(true, schedule);
    const Dlv::Picture picture;
    for (int i = 0; i < 60; ++i)
        output.ReceivePicture(picture);
    // 60 pictures in 2 s give the 30 fps expected below.
    ticks.AdvanceUs(2000000);
    testing::internal::CaptureStdout();
    clock.Advance(MockOutput::PRINT_PERIOD_MS);
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\rFrames 60 fps 30.000000 ");

    Dlv::SoundInfo_t info;
    info.sampleRate = 48000;
    // Sound 1 comes first, yet the print goes by index. Rates cover the whole time since the
    // start, now 4 s, and not the last period: 60 / 4 = 15 fps, 1000 / 4 = 250 and 1024 / 4 = 256.
    output.ReceiveSound(1, Dlv::Sound(1024, info, Dlv::Pcr(0)));
    output.ReceiveSound(0, Dlv::Sound(1000, info, Dlv::Pcr(0)));
    ticks.AdvanceUs(2000000);
    testing::internal::CaptureStdout();
    clock.Advance(MockOutput::PRINT_PERIOD_MS);
    schedule.RunDue();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\rFrames 60 fps 15.000000 Sound 0 count 1 samplerate 250.000000 Sound 1 count 1 samplerate 256.000000 ");
}

} // namespace
