// GpioController and GpioLedController over sysfs GPIO below the system root.

#include "gpio/GpioController.h"
#include "hal/GpioLedController.h"

#include "LogCapture.h"
#include "TempRoot.h"
#include "simboard/SysfsGpio.h"

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>

#include <climits>
#include <filesystem>

namespace {

using Pin = GpioController::GpioPinType_e;
constexpr Pin MIO = GpioController::GPIO_PIN_TYPE_MIO;
constexpr Pin EMIO = GpioController::GPIO_PIN_TYPE_EMIO;

// Gives each test an empty root with a simulated sysfs GPIO tree. The controller works on its
// files, and the simulation records the exports and writes in order, so tests can check the
// sequence as well as the final state.
class Gpio : public ::testing::Test {
protected:
    TestSupport::TempRoot root;
    SimBoard::SysfsGpio sysfs;
    GpioController gpio;
};

} // namespace

TEST_F(Gpio, PinNumbersOfBothBanksUpToTheLastLine)
{
    const struct {
        unsigned pin;
        Pin bank;
        unsigned number;
        int result;
    } cases[] = {
        {30, MIO, 364, 0},      {0, EMIO, 412, 0},        {96, EMIO, 508, 0},
        {97, EMIO, 509, -1},    {174, MIO, 508, 0},       {175, MIO, 509, -1},
        {0, static_cast<Pin>(7), 334, 0},
        {UINT_MAX - 300, MIO, static_cast<unsigned>(UINT_MAX - 300 + 334ull), -1}, // no wrap-around to a low line
    };
    for (const auto& c : cases) {
        unsigned number = 0;
        EXPECT_EQ(c.result, gpio.GetGpioNum(c.pin, c.bank, number)) << c.pin;
        EXPECT_EQ(c.number, number) << c.pin;
    }
}

TEST_F(Gpio, PinBeyondTheControllerIsRefusedAndNothingIsWritten)
{
    TestSupport::LogCapture log("qrl.gpiocontroller");
    bool level = true;
    EXPECT_EQ(-1, gpio.SetValue(97, EMIO, true));
    EXPECT_EQ(-1, gpio.GetValue(97, EMIO, level));
    // Each refused call logs twice: once with the number and once more in the caller. The shorter
    // text matches both, which makes four lines for two calls.
    EXPECT_EQ(2u, log.Count("Get GPIO num failed, gpio num 509 is greater than the max num"));
    EXPECT_EQ(4u, log.Count("Get GPIO num failed"));
    EXPECT_TRUE(sysfs.Journal().empty());
}

TEST_F(Gpio, SetValueExportsOnlyAMissingLineThenDrivesIt)
{
    // The export message is logged at debug level. The category is shared by the process, so the
    // priority goes back to NOTSET, where it follows its parent again.
    log4cpp::Category::getInstance("qrl.gpiocontroller").setPriority(log4cpp::Priority::DEBUG);
    TestSupport::LogCapture log("qrl.gpiocontroller");
    EXPECT_EQ(0, gpio.SetValue(30, MIO, true));
    EXPECT_EQ(0, gpio.SetValue(30, MIO, false));
    EXPECT_EQ(0, gpio.SetValue(30, MIO, true));
    log4cpp::Category::getInstance("qrl.gpiocontroller").setPriority(log4cpp::Priority::NOTSET);

    EXPECT_EQ((std::vector<unsigned>{364}), sysfs.Exports());
    EXPECT_EQ(1u, log.Count("Export gpio 364 before set"));
    EXPECT_EQ("364", root.Read("/sys/class/gpio/export"));
    EXPECT_EQ("out", root.Read("/sys/class/gpio/gpio364/direction"));
    EXPECT_EQ("1", root.Read("/sys/class/gpio/gpio364/value"));
    std::vector<std::string> writes;
    // The journal shows the order: one export, then for each call the direction before the value.
    // Three calls make 1 + 3 * 2 = 7 writes.
    for (const auto& w : sysfs.Journal())
        writes.push_back(w.attribute + "=" + w.text);
    EXPECT_EQ((std::vector<std::string>{"export=364", "direction=out", "value=1", "direction=out", "value=0",
                                        "direction=out", "value=1"}),
              writes);
}

TEST_F(Gpio, GetValueTurnsTheLineIntoAnInputAndReadsIt)
{
    // The content is read as a number and anything but 0 is high; text that is no number counts as
    // 0.
    const struct {
        const char* content;
        bool level;
    } cases[] = {{"0", false}, {"1", true}, {"1\n", true}, {"x", false}, {"7", true}};
    for (const auto& c : cases) {
        // Leaves the line as an output, so the "in" checked below has to come from GetValue.
        EXPECT_EQ(0, gpio.SetValue(30, MIO, true));
        root.Write("/sys/class/gpio/gpio364/value", c.content);
        // Starts at the opposite level, so a call that stores nothing fails the check.
        bool level = !c.level;
        EXPECT_EQ(0, gpio.GetValue(30, MIO, level)) << c.content;
        EXPECT_EQ(c.level, level) << c.content;
        EXPECT_EQ("in", root.Read("/sys/class/gpio/gpio364/direction"));
    }
}

TEST_F(Gpio, SysfsFailuresAreReportedNotSwallowed)
{
    bool level = false;
    // The kernel refuses the line: export does not create it.
    std::filesystem::remove(root.Host("/sys/class/gpio/export"));
    EXPECT_EQ(-1, gpio.ExportGpio(364));
    EXPECT_EQ(-1, gpio.SetValue(30, MIO, true));
    EXPECT_EQ(-1, gpio.GetValue(30, MIO, level));
    // Setting a direction does not export the line by itself, so it fails without the line's
    // directory.
    EXPECT_EQ(-1, gpio.SetDirection(364, GpioController::GPIO_DIRECTION_OUT));

    // A line whose value file is gone.
    root.Write("/sys/class/gpio/gpio365/direction", "in");
    EXPECT_EQ(-1, gpio.SetValue(31, MIO, true));
    EXPECT_EQ(-1, gpio.GetValue(31, MIO, level));
    root.Write("/sys/class/gpio/gpio365/value", "");
    EXPECT_EQ(-1, gpio.GetValue(31, MIO, level)) << "an empty value file reads nothing";
}

TEST_F(Gpio, FrontLedsAreMioPinsThreeAndFour)
{
    GpioLedController leds(gpio);
    EXPECT_EQ(0, leds.TurnGreenLedOnOff(true));
    EXPECT_EQ(0, leds.TurnAmberLedOnOff(false));
    EXPECT_EQ("1", sysfs.Value(337));
    EXPECT_EQ("0", sysfs.Value(338));
    EXPECT_EQ(0, leds.TurnGreenLedOnOff(false));
    EXPECT_EQ("0", sysfs.Value(337));

    // With the whole tree gone, the LED controller has to pass on the failure of the GPIO
    // controller.
    std::filesystem::remove_all(root.Host("/sys/class/gpio"));
    EXPECT_EQ(-1, leds.TurnAmberLedOnOff(true));
}
