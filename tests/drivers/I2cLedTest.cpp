// I2cLedController against the LED-driver models on "/dev/i2c-1".

#include "hal/I2cLedController.h"

#include "Capture.h"
#include "simboard/BoardDevices.h"

#include <gtest/gtest.h>

using Led = I2cLedController::LedIndex_e;
using Color = I2cLedController::LedColor_e;

namespace {

// Switches LEDs on and off through the controller and checks what reaches the simulated driver
// chips. A call goes from the controller through the communicator to the bus, where the model at
// the chosen address records register writes, and the tests read that model back by address. The
// fixture builds the board first, so the models exist before the communicator and controller that
// use them.
class I2cLed : public ::testing::Test {
protected:
    SimBoard::BoardDevices board;
    I2cCommunicator i2c{"/dev/i2c-1"};
    I2cLedController leds{i2c};
};

} // namespace

TEST_F(I2cLed, AddressOfEachLed)
{
    // Indexes outside 0 to 2 share the last address: 9 and -1 are cast to the enum and must give
    // 0x32, just as 3 does.
    const struct {
        int led;
        unsigned short address;
    } cases[] = {{0, 0x35}, {1, 0x33}, {2, 0x34}, {3, 0x32}, {9, 0x32}, {-1, 0x32}};
    for (const auto& c : cases)
        EXPECT_EQ(c.address, leds.GetLedI2cAddr(static_cast<Led>(c.led))) << c.led;
}

TEST_F(I2cLed, BrightnessBecomesAClampedLevel)
{
    // The level is the percentage of 255, held within 0 to 255. 50 percent is 127.5 and must
    // become 128, so plain truncation would fail here.
    const struct {
        int percent;
        uint8_t level;
    } cases[] = {{-5, 0}, {0, 0}, {1, 3}, {5, 13}, {10, 26}, {12, 31}, {25, 64}, {50, 128}, {100, 255}, {150, 255}};
    for (const auto& c : cases) {
        leds.TurnLedOn(I2cLedController::LED_IR_IN, I2cLedController::LED_COLOR_1, c.percent);
        EXPECT_EQ((std::array<uint8_t, 3>{c.level, c.level, c.level}), board.Led(0x35).Levels(1)) << c.percent;
    }
}

TEST_F(I2cLed, TurnOnResetsEnablesThenWritesTheColourRegistersInOrder)
{
    // A colour's three registers lie 3 apart, starting at 0x16 plus the colour number. The unknown
    // colour 7 falls back to the registers of colour 2.
    const struct {
        int color;
        std::vector<uint8_t> regs;
    } cases[] = {{0, {0x16, 0x19, 0x1C}}, {1, {0x17, 0x1A, 0x1D}}, {2, {0x18, 0x1B, 0x1E}}, {7, {0x18, 0x1B, 0x1E}}};
    for (const auto& c : cases) {
        SimBoard::LedDriverModel& driver = board.Led(0x34);
        // The journal accumulates over calls, so the previous case's writes would spoil the exact
        // comparison.
        driver.ClearJournal();
        leds.TurnLedOn(I2cLedController::LED_USB1, static_cast<Color>(c.color), 50);
        std::vector<std::pair<uint8_t, uint8_t>> writes;
        for (const auto& a : driver.Journal())
            writes.emplace_back(a.reg, a.value);
        const std::vector<std::pair<uint8_t, uint8_t>> expected = {
            {0x3F, 0xFF}, {0x00, 0x40}, {c.regs[0], 128}, {c.regs[1], 128}, {c.regs[2], 128}};
        EXPECT_EQ(expected, writes) << "colour " << c.color;
    }
}

TEST_F(I2cLed, LightingOneColourTurnsTheOthersOffAndTurnOffResetsOnlyThatDriver)
{
    leds.TurnLedOn(I2cLedController::LED_IR_OUT, I2cLedController::LED_COLOR_0, 100);
    leds.TurnLedOn(I2cLedController::LED_USB2, I2cLedController::LED_COLOR_0, 100);
    leds.TurnLedOn(I2cLedController::LED_IR_OUT, I2cLedController::LED_COLOR_2, 25);
    SimBoard::LedDriverModel& irOut = board.Led(0x33);
    // The second call wrote no colour 0 register; these zeros come from the reset that starts each
    // TurnLedOn.
    EXPECT_EQ((std::array<uint8_t, 3>{0, 0, 0}), irOut.Levels(0));
    EXPECT_EQ((std::array<uint8_t, 3>{64, 64, 64}), irOut.Levels(2));
    EXPECT_TRUE(irOut.Enabled());

    leds.TurnLedOff(I2cLedController::LED_IR_OUT);
    EXPECT_FALSE(irOut.Enabled());
    EXPECT_EQ((std::array<uint8_t, 3>{0, 0, 0}), irOut.Levels(2));
    EXPECT_EQ(0x3F, irOut.Journal().back().reg);
    EXPECT_EQ((std::array<uint8_t, 3>{255, 255, 255}), board.Led(0x32).Levels(0)) << "other LEDs unchanged";
}

TEST_F(I2cLed, AbsentDriverIsReportedByTheBusOnly)
{
    SimBoard::I2cBus::Bus1().Detach(0x35);
    std::string out = CaptureStdout([&] { leds.TurnLedOn(I2cLedController::LED_IR_IN, I2cLedController::LED_COLOR_0, 10); });
    // Offset 63 is the reset register 0x3F in decimal, the first write of the sequence.
    EXPECT_NE(std::string::npos, out.find("i2c1_write address[0x35]:write offset 63 error")) << out;
    EXPECT_EQ(0u, board.Led(0x35).WriteCount());
}
