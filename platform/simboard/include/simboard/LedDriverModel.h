#pragma once
// An LED-driver chip of the status LEDs (addresses 0x32 to 0x35 on
// "/dev/i2c-1"), unpaged: register 0x3F = 0xFF resets the chip (every
// register 0, all channels off), register 0x00 = 0x40 enables it, registers
// 0x16 to 0x1E hold the PWM levels of three channel groups for three colours
// (group g, colour c at 0x16 + 3 g + c).

#include "simboard/RegisterChip.h"

#include <array>

namespace SimBoard {

class LedDriverModel : public RegisterChip {
public:
    static constexpr uint8_t RESET = 0x3F;
    static constexpr uint8_t ENABLE = 0x00;
    static constexpr uint8_t PWM_FIRST = 0x16;

    // address: the driver's bus address, in its name and log lines (category
    // "qrl.simboard.led", debug level: resets and PWM levels written).
    explicit LedDriverModel(uint16_t address = 0);

    bool Enabled() const;
    // The levels of the three channel groups for a colour (0 to 2).
    std::array<uint8_t, 3> Levels(unsigned colour) const;
    unsigned ResetCount() const;

protected:
    void AfterWrite(uint8_t page, uint8_t reg, uint8_t value) override;

private:
    unsigned m_Resets = 0;
};

} // namespace SimBoard
