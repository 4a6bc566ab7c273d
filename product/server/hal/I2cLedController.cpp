/*
 * Lights or darkens a status LED purely by writes to its driver chip. Nothing is read back or
 * remembered, so every call starts with a reset of the chip.
 */
#include "hal/I2cLedController.h"

#include <log4cpp/Category.hh>

namespace {
constexpr unsigned char REG_RESET = 0x3F;
constexpr unsigned char RESET_ALL_OFF = 0xFF;
constexpr unsigned char REG_ENABLE = 0x00;
constexpr unsigned char CHIP_ENABLE = 0x40;
// PWM registers of the three channel groups; the colour is added.
constexpr unsigned char PWM_GROUP_REGS[] = {0x16, 0x19, 0x1C};
} // namespace

I2cLedController::I2cLedController(I2cCommunicator& i2c)
    : m_I2c(i2c), m_Logger(log4cpp::Category::getInstance("qrl.ledcontroller"))
{
}

unsigned short I2cLedController::GetLedI2cAddr(LedIndex_e led)
{
    switch (led) {
    case LED_IR_IN:
        return LED_IR_IN_IIC_ADDR;
    case LED_IR_OUT:
        return LED_IR_OUT_IIC_ADDR;
    case LED_USB1:
        return LED_USB1_IIC_ADDR;
    default:
        return LED_USB2_IIC_ADDR;
    }
}

void I2cLedController::TurnLedOn(LedIndex_e led, LedColor_e color, int percent)
{
    const unsigned short address = GetLedI2cAddr(led);
    const int p = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    // Rounds up, so that 1 % still gives 3 rather than 2; 50 % gives 128 and 100 % gives 255.
    const unsigned char level = static_cast<unsigned char>((p * 255 + 99) / 100);
    // Limiting the colour to 2 keeps the register inside its group: 0x16 + 2 is 0x18, and the next
    // group begins at 0x19.
    const unsigned char colour = color == 0 ? 0 : (color == 1 ? 1 : 2);
    // Write failures are printed by the I2C layer; the LED simply stays as it is.
    m_I2c.I2cWriteRegister(address, REG_RESET, RESET_ALL_OFF);
    // Has to follow the reset, as do the levels below.
    m_I2c.I2cWriteRegister(address, REG_ENABLE, CHIP_ENABLE);
    // Colour 1 sets 0x17, 0x1A and 0x1D to the same level.
    for (unsigned char group : PWM_GROUP_REGS)
        m_I2c.I2cWriteRegister(address, static_cast<unsigned char>(group + colour), level);
}

void I2cLedController::TurnLedOff(LedIndex_e led)
{
    m_I2c.I2cWriteRegister(GetLedI2cAddr(led), REG_RESET, RESET_ALL_OFF);
}
