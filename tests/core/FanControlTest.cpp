// Fan control: the temperature bands with their dead bands in automatic
// mode, the percentage in manual mode, the settings answered by the
// component and the duty published every 2000 ms.

#include "core/FanControl.h"
#include "core/Temperature.h"

#include "RegisterModel.h"
#include "TempRoot.h"
#include "TestServer.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using TRM::COid;
using TRM::COp;

// The register takes a duty of 0 to 1023, which the status shows as a percentage: LEVEL1 is 256 of
// 1023, published as 25, LEVEL2 is 410, published as 40, and LEVEL5 is the full 1023, published as
// 100.
constexpr unsigned FAN_REG = 0x90140;
constexpr unsigned LEVEL1 = 0x100, LEVEL2 = 0x19A, LEVEL3 = 0x200, LEVEL4 = 0x300, LEVEL5 = 0x3FF;

// Raw sensor values of a few temperatures.
const char* const RAW_35_00 = "40563\n";
const char* const RAW_45_00 = "41850\n";
const char* const RAW_70_00 = "45066\n";

// Members are built in the order they are declared, and that order matters: the server, schedule
// and fan come first, then the sensor file, then the temperature component that opens it, and last
// the control that uses them all.
struct FanControlTest : ::testing::Test {
    TestSupport::TempRoot root;
    CoreTest::TestServer server{root.Dir()};
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel fpga;
    FanControlHal fan{fpga};
    // The sensor file exists before the temperature component opens it.
    bool sensorFitted = (root.Write(AmsControl::TEMP_FILE, RAW_45_00), true);
    Temperature temperature{server.Engine(), schedule};
    std::unique_ptr<FanControl> control{new FanControl(*server, schedule, fan, temperature)};

    // The control goes first, while the schedule, fan and temperature it was given still exist.
    ~FanControlTest() override { control.reset(); }

    unsigned Fan() const { return fpga.Peek(FAN_REG); }
    void Sensor(const char* raw) { root.Write(AmsControl::TEMP_FILE, raw); }
    void Advance(uint64_t ms)
    {
        clock.Advance(ms);
        schedule.RunDue();
    }
    // A client transaction, then the commit it schedules.
    void Set(const std::vector<COp>& ops)
    {
        // A failed ASSERT here ends this helper, not the test that called it, so the checks after
        // the call still run.
        ASSERT_TRUE(server.Txn(ops));
        schedule.RunDue();
    }
};

TEST_F(FanControlTest, AutomaticLevelsFollowTheBandsAndKeepTheirLevelInTheDeadBands)
{
    EXPECT_EQ(fpga.WritesTo(FAN_REG), (std::vector<unsigned>{LEVEL2})) << "the fan starts at level 2";
    // The order of the readings is part of the test, because the result depends on the level
    // before. 3600 keeps level 1 on the way up but keeps level 2 after 3700, and level 2 ends at
    // 3500, not at 3501. In the same way 6701 still holds level 5 and 6700 drops to level 4. At
    // level 5, -32768 changes nothing, although 3500 would give level 1.
    const struct {
        short reading;
        unsigned fan;
    } sequence[] = {
        {3500, LEVEL1}, {3600, LEVEL1}, {3700, LEVEL2}, {3600, LEVEL2}, {3501, LEVEL2}, {3500, LEVEL1},
        {1, LEVEL1},    {0, LEVEL1},    {-50, LEVEL1},  {4800, LEVEL2}, {4999, LEVEL2}, {5000, LEVEL3},
        {5999, LEVEL3}, {6000, LEVEL4}, {6799, LEVEL4}, {6800, LEVEL5}, {6750, LEVEL5}, {6701, LEVEL5},
        {6700, LEVEL4}, {5801, LEVEL4}, {5800, LEVEL3}, {32767, LEVEL5}, {-32768, LEVEL5}, {4801, LEVEL5},
        {4800, LEVEL2},
    };
    // Starts with the write made at construction and grows only when the expected level differs
    // from the last one, so a repeated write of the same level would make the lists differ.
    std::vector<unsigned> written{LEVEL2};
    for (const auto& s : sequence) {
        control->GetFanSpeed(s.reading);
        EXPECT_EQ(Fan(), s.fan) << s.reading;
        if (s.fan != written.back())
            written.push_back(s.fan);
    }
    EXPECT_EQ(fpga.WritesTo(FAN_REG), written) << "the register is written only when the level changes";
}

TEST_F(FanControlTest, ReadingsComeFromTheTemperatureAndTheDutyIsPublishedEvery2000ms)
{
    Sensor(RAW_35_00);
    // At 2000 ms the duty is published while no reading has arrived, so it is still the starting
    // level: 410 of 1023, or 40.
    Advance(2000);
    EXPECT_EQ(server.Read("fanspeedStatus.0"), "40");
    Advance(3000); // the first reading: 35.00 degrees
    EXPECT_EQ(Fan(), LEVEL1);
    Advance(1000);
    EXPECT_EQ(server.Read("fanspeedStatus.0"), "25");
    Sensor(RAW_70_00);
    Advance(4000);
    EXPECT_EQ(Fan(), LEVEL5);
    Advance(2000);
    EXPECT_EQ(server.Read("fanspeedStatus.0"), "100");
}

TEST_F(FanControlTest, ManualModeRunsAtThePercentageUntilAutomaticModeReturns)
{
    EXPECT_EQ(server.Read("fanspeedControlMode.0"), "1");
    EXPECT_EQ(server.Read("fanspeedPercentage.0"), "20");

    // Mode and percentage go in one transaction. 60 percent of 1023 is 613.8, which is rounded to
    // 614.
    Set({COp("fanspeedControlMode", COid(0), "2"), COp("fanspeedPercentage", COid(0), "60")});
    EXPECT_EQ(Fan(), 614u);
    EXPECT_EQ(server.Read("fanspeedControlMode.0"), "2");
    EXPECT_EQ(server.Read("fanspeedPercentage.0"), "60");
    Advance(2000);
    EXPECT_EQ(server.Read("fanspeedStatus.0"), "60");

    Sensor(RAW_70_00);
    Advance(4000);
    EXPECT_EQ(Fan(), 614u) << "the temperature does not reach a fan in manual mode";

    // Back to automatic: the level kept from before, then the bands.
    Set({COp("fanspeedControlMode", COid(0), "1")});
    // The 70.00 degrees seen in manual mode did not move the stored level, so level 2 returns
    // first and the next reading raises it to level 5.
    EXPECT_EQ(Fan(), LEVEL2);
    Advance(4000);
    EXPECT_EQ(Fan(), LEVEL5);
}

TEST_F(FanControlTest, ThePercentageWaitsForManualModeAndOtherModesAreAutomatic)
{
    Set({COp("fanspeedPercentage", COid(0), "75")});
    EXPECT_EQ(fpga.WritesTo(FAN_REG), (std::vector<unsigned>{LEVEL2, LEVEL2})) << "the commit re-applies the level";
    EXPECT_EQ(server.Read("fanspeedPercentage.0"), "75");

    // The same values again: no change, no commit.
    Set({COp("fanspeedPercentage", COid(0), "75"), COp("fanspeedControlMode", COid(0), "1")});
    EXPECT_EQ(fpga.WritesTo(FAN_REG).size(), 2u);

    // Each mode is driven to level 1 and back to level 2, so a fan that ignored the temperature
    // would fail one of the two checks. Ending at level 2 gives the next mode the same start.
    for (const char* mode : {"0", "3", "auto"}) {
        Set({COp("fanspeedControlMode", COid(0), mode)});
        Sensor(RAW_35_00);
        Advance(5000);
        EXPECT_EQ(Fan(), LEVEL1) << mode;
        Sensor(RAW_45_00);
        Advance(5000);
        EXPECT_EQ(Fan(), LEVEL2) << mode;
    }

    Set({COp("fanspeedControlMode", COid(0), "2")});
    // The 75 percent stored during automatic mode takes effect now: 767.25 is rounded to 767.
    EXPECT_EQ(Fan(), 767u);
}

TEST_F(FanControlTest, NoTaskOrReadingReachesAComponentThatIsGone)
{
    Set({COp("fanspeedControlMode", COid(0), "2")});
    control.reset();
    Sensor(RAW_70_00);
    // Cleared after the control has gone, so that the writes of its lifetime do not count.
    fpga.ClearLog();
    Advance(10000);
    EXPECT_TRUE(fpga.Log().empty());
    EXPECT_EQ(server.Read("fanspeedStatus.0"), "");
}

} // namespace
