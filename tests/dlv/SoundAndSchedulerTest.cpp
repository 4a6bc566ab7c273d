// The sound generator's tone and time stamps, and the precise scheduler's
// order and deadlines on a tick source the test moves.

#include "dlv/PreciseScheduler.h"
#include "dlv/SoundGenerator.h"

#include "MovedClock.h"
#include "WaitFor.h"
#include "zq/Time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

namespace {

TEST(SoundGenerator, AOneKilohertzToneContinuedAcrossSounds)
{
    Dlv::SoundGenerator generator;
    generator.SetBasePts(Dlv::Pcr(1000));
    Dlv::SoundInfo_t info;
    info.sampleRate = 48000;
    Dlv::Sound first(1024, info, Dlv::Pcr(0));
    Dlv::Sound second(1024, info, Dlv::Pcr(0));
    generator.GenerateSound(first);
    generator.GenerateSound(second);
    EXPECT_EQ(first.GetPts(), Dlv::Pcr(1000));
    // 1024 samples at 48000 a second last 21333 µs, rounded down by the integer division, so the
    // second sound starts at 22333.
    EXPECT_EQ(second.GetPts(), Dlv::Pcr(1000 + 1024 * 1000000 / 48000));
    const double amplitude = INT32_MAX / 2.0;
    for (unsigned c = 0; c < 2; ++c) {
        // At 48 samples a period, index 0 is a zero crossing, 12 is the positive peak and 1023 is
        // the last sample.
        for (size_t i : {0u, 12u, 100u, 1023u}) {
            EXPECT_NEAR(first.GetChannel(c)[i], amplitude * std::sin(2 * M_PI * 1000 * i / 48000.0), 2) << i;
            // 1024 samples are 21 periods and 16 samples, so the second sound begins a third of a
            // period in, at about 0.87 of the amplitude. A generator that restarted its phase
            // would give 0 there.
            EXPECT_NEAR(second.GetChannel(c)[i], amplitude * std::sin(2 * M_PI * 1000 * (i + 1024) / 48000.0), 2)
                << i;
        }
    }
    // A sound without a rate is left alone.
    info.sampleRate = 0;
    Dlv::Sound silent(16, info, Dlv::Pcr(5));
    generator.GenerateSound(silent);
    EXPECT_EQ(silent.GetChannel(0)[3], 0);
    EXPECT_EQ(silent.GetPts(), Dlv::Pcr(5));
}

TEST(PreciseScheduler, EarliestDeadlineFirstOnTheMovedClock)
{
    TestSupport::MovedClock clock;
    Dlv::PreciseScheduler scheduler;
    // Guards the call list, which the callbacks write while the test thread polls it.
    std::mutex lock;
    std::vector<std::pair<int, unsigned long>> calls;
    auto record = [&](int id) {
        // The id is captured by value because the parameter is gone once record() returns.
        return [&, id](unsigned long deadline) {
            std::lock_guard<std::mutex> g(lock);
            calls.emplace_back(id, deadline);
        };
    };
    const uint64_t now = ZQ::Time::GetTicks1M();
    // Added out of order on purpose; events 1 and 2 share a deadline and must run in the order
    // they were added.
    scheduler.ScheduleEvent(record(3), now + 30000);
    scheduler.ScheduleEvent(record(1), now + 10000);
    scheduler.ScheduleEvent(record(2), now + 10000);
    scheduler.ScheduleEvent(record(0), now - 5); // passed: at once
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return calls.size() == 1;
    }));
    EXPECT_EQ(scheduler.Pending(), 3u);
    // Reaches now + 10000, which makes two events due and leaves the one at now + 30000 waiting.
    clock.AdvanceUs(10000);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return scheduler.Pending() == 1; }));
    clock.AdvanceUs(20000);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return scheduler.Pending() == 0; }));
    // An empty queue does not prove that the last callback has recorded its call, so the list is
    // waited for too.
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return calls.size() == 4;
    }));
    std::lock_guard<std::mutex> g(lock);
    // Each callback is given its own deadline, even the overdue one, and not the time at which it
    // ran.
    EXPECT_EQ(calls, (std::vector<std::pair<int, unsigned long>>{
                         {0, now - 5}, {1, now + 10000}, {2, now + 10000}, {3, now + 30000}}));
}

} // namespace
