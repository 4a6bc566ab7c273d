#pragma once
// The coloured status LEDs: four LED-driver chips on "/dev/i2c-1", one per
// LED, each with three channel groups of three colours. Lighting a colour
// resets the driver first, so its other colours go off.

#include "i2c/I2cCommunicator.h"

namespace log4cpp { class Category; }

class I2cLedController {
public:
    enum LedIndex_e : int { LED_IR_IN = 0, LED_IR_OUT = 1, LED_USB1 = 2, LED_USB2 = 3 };
    // Any value other than 0 and 1 counts as 2.
    enum LedColor_e : int { LED_COLOR_0 = 0, LED_COLOR_1 = 1, LED_COLOR_2 = 2 };

    static constexpr unsigned short LED_IR_IN_IIC_ADDR = 0x35;
    static constexpr unsigned short LED_IR_OUT_IIC_ADDR = 0x33;
    static constexpr unsigned short LED_USB1_IIC_ADDR = 0x34;
    static constexpr unsigned short LED_USB2_IIC_ADDR = 0x32;

    explicit I2cLedController(I2cCommunicator& i2c);

    // The driver of an LED index; any value other than 0 to 2 gives LED_USB2_IIC_ADDR.
    unsigned short GetLedI2cAddr(LedIndex_e led);
    // Brightness in percent, clamped to 0..100.
    void TurnLedOn(LedIndex_e led, LedColor_e color, int percent);
    void TurnLedOff(LedIndex_e led);

private:
    I2cCommunicator& m_I2c;
    log4cpp::Category& m_Logger;
};
