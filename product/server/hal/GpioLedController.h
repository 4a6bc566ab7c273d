#pragma once
// The green and amber front LEDs on MIO pins 3 and 4.

#include "gpio/GpioController.h"

class GpioLedController {
public:
    static constexpr unsigned LED_GREEN_MIO_NUM = 3;
    static constexpr unsigned LED_AMBER_MIO_NUM = 4;

    explicit GpioLedController(GpioController& gpio);

    // The result of GpioController::SetValue.
    int TurnGreenLedOnOff(bool on);
    int TurnAmberLedOnOff(bool on);

private:
    GpioController& m_Gpio;
};
