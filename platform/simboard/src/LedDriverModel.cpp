/*
 * Models an LED driver on top of RegisterChip, with nine PWM registers as three groups of three
 * colours. AfterWrite logs new levels and carries out a reset; Enabled and Levels work out the
 * state from the registers.
 */
#include "simboard/LedDriverModel.h"

#include <log4cpp/Category.hh>

#include <cstdio>

namespace SimBoard {

namespace {
std::string DriverName(uint16_t address)
{
    char name[32];
    std::snprintf(name, sizeof(name), "LED driver 0x%02x", address);
    return name;
}
} // namespace

LedDriverModel::LedDriverModel(uint16_t address) : RegisterChip(DriverName(address)) {}

bool LedDriverModel::Enabled() const
{
    return (Get(0, ENABLE) & 0x40) != 0;
}

std::array<uint8_t, 3> LedDriverModel::Levels(unsigned colour) const
{
    std::array<uint8_t, 3> levels{};
    // Group 2, colour 1 is register PWM_FIRST + 7. A colour above 2 gives zeros.
    for (unsigned group = 0; group < 3 && colour < 3; ++group)
        levels[group] = Get(0, static_cast<uint8_t>(PWM_FIRST + 3 * group + colour));
    return levels;
}

unsigned LedDriverModel::ResetCount() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Resets;
}

void LedDriverModel::AfterWrite(uint8_t page, uint8_t reg, uint8_t value)
{
    // What the LED shows, for whoever watches a simulated board's log.
    log4cpp::Category& log = log4cpp::Category::getInstance("qrl.simboard.led");
    if (reg >= PWM_FIRST && reg < PWM_FIRST + 9)
        log.debug("%s: colour %u of channel group %u at %u", Name().c_str(), unsigned(reg - PWM_FIRST) % 3,
                  unsigned(reg - PWM_FIRST) / 3, unsigned(value));
    if (reg != RESET || value != 0xFF)
        return;
    log.debug("%s: reset, every channel off", Name().c_str());
    // Changed without locking here, while ResetCount locks: AfterWrite must run with m_Lock held.
    ++m_Resets;
    // Stops below RESET, so the loop leaves that register alone.
    for (unsigned r = 0; r < RESET; ++r)
        Reg(page, static_cast<uint8_t>(r)) = 0;
}

} // namespace SimBoard
