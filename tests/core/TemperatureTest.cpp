// The temperature component: a reading of the on-chip sensor every 5000 ms,
// published and handed to the subscribers.

#include "core/Temperature.h"

#include "LogCapture.h"
#include "TempRoot.h"
#include "TestEngine.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Members are destroyed in reverse order, so the schedule goes before the clock it points to, and
// the engine before the root that holds its settings. Tests make the Temperature locally, which
// ends it before all of these.
struct TemperatureTest : ::testing::Test {
    TestSupport::TempRoot root;
    TestSupport::TestEngine engine;
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};

    void Sensor(const std::string& raw) { root.Write(AmsControl::TEMP_FILE, raw); }
    // Runs the schedule over the next period.
    void Period()
    {
        // Moving the clock only makes the job due; RunDue then runs it, so the results can be
        // checked right after.
        clock.Advance(Temperature::UPDATE_PERIOD_MS);
        schedule.RunDue();
    }
};

// Readings handed to the subscribers, with the subscriber's tag.
struct Collector {
    // Collectors share one list by reference, which makes the order of delivery between them
    // visible.
    std::vector<std::pair<char, short>>& seen;
    char tag;
    void Take(short reading) { seen.emplace_back(tag, reading); }
};

TEST_F(TemperatureTest, EachReadingIsPublishedAndDeliveredEvery5000ms)
{
    Sensor("41528\n");
    Temperature temperature(*engine, schedule);
    std::vector<std::pair<char, short>> seen;
    Collector a{seen, 'a'}, b{seen, 'b'};
    temperature.Subscribe(ZQ::CFunctor<void(short)>(&a, &Collector::Take));
    temperature.Subscribe(ZQ::CFunctor<void(short)>(&b, &Collector::Take));

    // One millisecond short of the period: nothing may be published or delivered yet.
    clock.Advance(4999);
    schedule.RunDue();
    EXPECT_EQ(engine.Read("tempReading.0"), "");
    EXPECT_TRUE(seen.empty());

    // Published values are hundredths of a degree cut toward zero: 42.505 gives 4250.5 and so
    // 4250, -0.502 gives -50.2 and so -50.
    const struct {
        const char* raw;
        const char* published;
    } cases[] = {
        {"41528\n", "4250"},  // 42.505 degrees
        {"35994", "-50"},     // -0.502 degrees
        {"40563\n", "3500"},  // 35.006 degrees
        {"", "-28023"},       // an empty file reads raw 0: -280.23 degrees
    };
    // The clock already stands at 4999, so 1 completes the first 5000 ms; later cases need the
    // full period.
    uint64_t step = 1; // to the first period's end, then a period each
    for (const auto& c : cases) {
        Sensor(c.raw);
        clock.Advance(step);
        step = Temperature::UPDATE_PERIOD_MS;
        seen.clear();
        EXPECT_EQ(schedule.RunDue(), 1u) << c.raw;
        EXPECT_EQ(engine.Read("tempReading.0"), c.published) << c.raw;
        const short value = static_cast<short>(std::stoi(c.published));
        // The expected list also fixes the order: a subscribed first and is called first.
        EXPECT_EQ(seen, (std::vector<std::pair<char, short>>{{'a', value}, {'b', value}})) << c.raw;
    }

    // A removed subscriber gets nothing more; removing it again is harmless.
    temperature.Unsubscribe(ZQ::CFunctor<void(short)>(&a, &Collector::Take));
    // The functor is built anew each time, so removal goes by its object and method, not by the
    // instance that was subscribed.
    temperature.Unsubscribe(ZQ::CFunctor<void(short)>(&a, &Collector::Take));
    seen.clear();
    Period();
    // The sensor file is still the empty one of the last case, hence -28023 again.
    EXPECT_EQ(seen, (std::vector<std::pair<char, short>>{{'b', -28023}}));
}

TEST_F(TemperatureTest, AMissingSensorReadsZeroAndNoReadingFollowsTheComponent)
{
    // The capture has to exist before the component, because the missing file is already logged
    // during construction.
    TestSupport::LogCapture log("quorlin.amscontrol");
    auto temperature = std::make_unique<Temperature>(*engine, schedule);
    EXPECT_TRUE(log.Contains(AmsControl::TEMP_FILE));
    Period();
    // A missing file publishes 0, unlike an empty one, which is converted as raw 0 to -28023.
    EXPECT_EQ(engine.Read("tempReading.0"), "0");

    temperature.reset();
    // With a real value in place, a reading that still ran would replace the published 0 with
    // 4250.
    Sensor("41528\n");
    clock.Advance(Temperature::UPDATE_PERIOD_MS);
    EXPECT_EQ(schedule.RunDue(), 0u);
    EXPECT_EQ(engine.Read("tempReading.0"), "0");
}

TEST(TemperatureReading, HundredthsTruncatedTowardZeroWithinSixteenBits)
{
    // -0.509 tells truncation from rounding down: -50.9 becomes -50, not -51. 327.675 gives
    // 32767.5, which just fits once cut, while 400.0 gives 40000 and is held at 32767. The 1e12
    // pairs lie far beyond the integer range, so the limit has to apply before the value is
    // narrowed.
    const std::pair<double, short> cases[] = {
        {42.509, 4250}, {-0.5, -50}, {-0.509, -50}, {0.009, 0}, {327.675, 32767},
        {400.0, 32767}, {-327.685, -32768}, {-1e12, -32768}, {1e12, 32767},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Temperature::ToReading(c.first), c.second) << c.first;
}

} // namespace
