#pragma once
// The I2C devices of the board at their addresses: on "/dev/i2c-0" the HDMI
// transmitter (0x4D) and the DSI-to-HDMI bridge (0x2B); on "/dev/i2c-1" the
// receiver bridge (0x43) and the four LED drivers (0x32 to 0x35). The object
// attaches fresh models when built and detaches them when destroyed; a test
// makes a chip absent by detaching it from its bus. The reset lines of the
// three bridge chips are MIO pins 0 (receiver bridge), 1 (DSI-to-HDMI bridge)
// and 23 (HDMI transmitter): Linux GPIO numbers 334, 335 and 357 of sysfs
// GPIO, to which ConnectResetLines wires the models.

#include "simboard/I2cBus.h"
#include "simboard/LedDriverModel.h"
#include "simboard/Lt86121exModel.h"
#include "simboard/Lt8668sxModel.h"
#include "simboard/Lt9611uxcModel.h"
#include "simboard/SysfsGpio.h"

#include <map>
#include <memory>

namespace SimBoard {

class BoardDevices {
public:
    static constexpr uint16_t LT86121EX_ADDRESS = 0x4D;
    static constexpr uint16_t LT9611UXC_ADDRESS = 0x2B;
    static constexpr uint16_t LT8668SX_ADDRESS = 0x43;
    static constexpr uint16_t LED_FIRST_ADDRESS = 0x32;
    static constexpr uint16_t LED_LAST_ADDRESS = 0x35;
    static constexpr unsigned LT8668SX_RESET_GPIO = 334;
    static constexpr unsigned LT9611UXC_RESET_GPIO = 335;
    static constexpr unsigned LT86121EX_RESET_GPIO = 357;

    BoardDevices();
    ~BoardDevices();
    BoardDevices(const BoardDevices&) = delete;
    BoardDevices& operator=(const BoardDevices&) = delete;

    Lt8668sxModel& Lt8668sx() { return *m_Lt8668sx; }
    Lt86121exModel& Lt86121ex() { return *m_Lt86121ex; }
    Lt9611uxcModel& Lt9611uxc() { return *m_Lt9611uxc; }
    // The LED driver at an address from 0x32 to 0x35.
    LedDriverModel& Led(uint16_t address) { return *m_Leds.at(address); }

    // The bridge chips follow their reset lines as the helper drives them
    // (for as long as the helper lives; the models stay valid meanwhile).
    void ConnectResetLines(SysfsGpio& gpio);

private:
    std::shared_ptr<Lt8668sxModel> m_Lt8668sx;
    std::shared_ptr<Lt86121exModel> m_Lt86121ex;
    std::shared_ptr<Lt9611uxcModel> m_Lt9611uxc;
    std::map<uint16_t, std::shared_ptr<LedDriverModel>> m_Leds;
};

} // namespace SimBoard
