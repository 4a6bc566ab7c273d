/*
 * Creates the models of the board's I2C chips and LED drivers, attaches them to the two buses and
 * detaches them at the end. Device ownership is shared through shared_ptr. The reset lines are not
 * wired by the constructor, so ConnectResetLines has to be called for the chips to follow the
 * GPIOs.
 */
#include "simboard/BoardDevices.h"

namespace SimBoard {

BoardDevices::BoardDevices()
    : m_Lt8668sx(std::make_shared<Lt8668sxModel>())
    , m_Lt86121ex(std::make_shared<Lt86121exModel>())
    , m_Lt9611uxc(std::make_shared<Lt9611uxcModel>())
{
    I2cBus::Bus0().Attach(LT86121EX_ADDRESS, m_Lt86121ex);
    I2cBus::Bus0().Attach(LT9611UXC_ADDRESS, m_Lt9611uxc);
    I2cBus::Bus1().Attach(LT8668SX_ADDRESS, m_Lt8668sx);
    for (uint16_t a = LED_FIRST_ADDRESS; a <= LED_LAST_ADDRESS; ++a) {
        m_Leds[a] = std::make_shared<LedDriverModel>(a);
        I2cBus::Bus1().Attach(a, m_Leds[a]);
    }
}

void BoardDevices::ConnectResetLines(SysfsGpio& gpio)
{
    auto wire = [&gpio](unsigned line, std::shared_ptr<LontiumChip> chip) {
        // The watch holds its own shared_ptr, so a level change after this object is gone still
        // finds a live chip.
        gpio.Watch(line, [chip](bool high) { chip->SetResetLine(high); });
    };
    wire(LT8668SX_RESET_GPIO, m_Lt8668sx);
    wire(LT9611UXC_RESET_GPIO, m_Lt9611uxc);
    wire(LT86121EX_RESET_GPIO, m_Lt86121ex);
}

BoardDevices::~BoardDevices()
{
    // Only what is still ours: a test may have replaced or removed a device.
    auto detach = [](I2cBus& bus, uint16_t address, const std::shared_ptr<I2cDevice>& mine) {
        if (bus.Device(address) == mine)
            bus.Detach(address);
    };
    detach(I2cBus::Bus0(), LT86121EX_ADDRESS, m_Lt86121ex);
    detach(I2cBus::Bus0(), LT9611UXC_ADDRESS, m_Lt9611uxc);
    detach(I2cBus::Bus1(), LT8668SX_ADDRESS, m_Lt8668sx);
    for (auto& led : m_Leds)
        detach(I2cBus::Bus1(), led.first, led.second);
}

} // namespace SimBoard
