// The fan's PWM duty and the on-chip temperature sensor.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "hal/AmsControl.h"
#include "hal/FanControlHal.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

constexpr unsigned FAN = 0x90140;

struct Fan : ::testing::Test {
    TestSupport::RegisterModel mem;
    FanControlHal fan{mem};
};

// Values outside the known modes (6 and 9) get 0x100, the same duty as mode 1.
TEST_F(Fan, WorkModesWriteTheirFixedDuty)
{
    const std::pair<unsigned, unsigned> modes[] = {
        {0, 0x67}, {1, 0x100}, {2, 0x19A}, {3, 0x200}, {4, 0x300}, {5, 0x3FF}, {6, 0x100}, {9, 0x100},
    };
    for (const auto& m : modes) {
        fan.SetFanSpeed(static_cast<FanControlHal::FanWorkMode_e>(m.first));
        EXPECT_EQ(mem.Peek(FAN), m.second) << "mode " << m.first;
    }
}

// The duty is percent x 1023 / 100, rounded to nearest, and reading back rounds the same way:
// 0x19A is 410, or 40.08 percent, which gives 40.
TEST_F(Fan, PercentagesToTheRegisterAndBack)
{
    const std::pair<unsigned, unsigned> set[] = {
        {0, 0}, {50, 512}, {100, 1023}, {10, 102}, {25, 256},   // 511.5 and 255.75 go up, 102.3 down
        {101, 1023}, {1000, 1023}, {UINT_MAX, 1023},            // limited to full speed
    };
    for (const auto& s : set) {
        fan.SetFanSpeedManual(s.first);
        EXPECT_EQ(mem.Peek(FAN), s.second) << s.first << " %";
    }
    const std::pair<unsigned, unsigned> get[] = {
        {0, 0}, {0x19A, 40}, {0x67, 10}, {0x3FF, 100}, {0x200, 50}, {0x100, 25},
    };
    for (const auto& g : get) {
        mem.Preset(FAN, g.first);
        EXPECT_EQ(fan.GetFanSpeedPercentage(), g.second) << g.first;
    }
    // One percent is about ten register counts, so the rounding of the duty is too small to change
    // the percentage read back.
    for (unsigned percent = 0; percent <= 100; ++percent) {
        fan.SetFanSpeedManual(percent);
        ASSERT_EQ(fan.GetFanSpeedPercentage(), percent);
    }
}

// GetFanRegisterValue() itself is not limited: 9000 gives 1111, which is more than ten bits hold.
// SetFanSpeed() cuts it to 1023 before writing.
TEST_F(Fan, SpeedValuesNeverExceedTheTenBitDuty)
{
    const std::pair<unsigned, unsigned> values[] = {
        {0, 47}, {100, 59}, {8251, 1022}, {8252, 1023}, {9000, 1111},
    };
    for (const auto& v : values)
        EXPECT_EQ(FanControlHal::GetFanRegisterValue(v.first), v.second) << v.first;
    for (unsigned speed : {0u, 8251u, 8252u, 9000u, UINT_MAX}) {
        fan.SetFanSpeed(speed);
        EXPECT_EQ(mem.Peek(FAN), std::min(FanControlHal::GetFanRegisterValue(speed), 0x3FFu)) << speed;
    }
    // Looks at each value written during the loop, not just the last, so a brief excess would be
    // caught too.
    for (unsigned value : mem.WritesTo(FAN))
        EXPECT_LE(value, 0x3FFu);
}

struct Sensor : ::testing::Test {
    TestSupport::TempRoot root;
    const std::string path = AmsControl::TEMP_FILE;
};

TEST_F(Sensor, TemperatureOfEachFileForm)
{
    struct Case {
        // The 4096-character case keeps its length while its start becomes "65535" and a newline,
        // so parsing stops there. One character more is rejected and gives 0, unlike unreadable
        // text, which counts as 0 and gives -280.23.
        std::string content;
        double celsius;
    } cases[] = {
        {"0", -280.23},
        {"41850\n", 45.00789825439455},   // 41850 x 509.314 / 65536 - 280.23
        {"40000", 30.630595703124982},
        {"", -280.23},                    // parses as 0
        {"True", -280.22222848510745},    // a word counts as 1
        {"junk", -280.23},
        {std::string(4096, '7').replace(0, 5, "65535").replace(5, 1, "\n"), 229.07622848510744}, // at the limit
        {std::string(4097, '1'), 0},      // too large
    };
    // The file must exist before the sensor is built, because it is opened only in the
    // constructor.
    root.Write(path, "0");
    AmsControl sensor(path);
    for (const Case& c : cases) {
        root.Write(path, c.content); // read anew on every call
        EXPECT_NEAR(sensor.GetTempValue(), c.celsius, 1e-9) << c.content.substr(0, 16);
    }
}

TEST_F(Sensor, AMissingFileIsReportedOnceAndReadsZero)
{
    // Capturing starts before construction, since the constructor is what logs the failure.
    TestSupport::LogCapture log("quorlin.amscontrol");
    AmsControl sensor(path);
    EXPECT_EQ(log.Count("AmsControl() open " + path + " failed"), 1u);
    root.Write(path, "41850"); // appearing later changes nothing: the file was not opened
    EXPECT_EQ(sensor.GetTempValue(), 0.0);
    EXPECT_EQ(sensor.GetTempValue(), 0.0);
    // Reading without an open file returns 0 and logs nothing more, so repeated polling does not
    // fill the log.
    EXPECT_EQ(log.Lines().size(), 1u);
}

} // namespace
