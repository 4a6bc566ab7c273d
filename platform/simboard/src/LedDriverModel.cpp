#include "simboard/LedDriverModel.h"

namespace SimBoard {

LedDriverModel::LedDriverModel() : RegisterChip("LED driver") {}

bool LedDriverModel::Enabled() const
{
    return (Get(0, ENABLE) & 0x40) != 0;
}

std::array<uint8_t, 3> LedDriverModel::Levels(unsigned colour) const
{
    std::array<uint8_t, 3> levels{};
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
    if (reg != RESET || value != 0xFF)
        return;
    ++m_Resets;
    for (unsigned r = 0; r < RESET; ++r)
        Reg(page, static_cast<uint8_t>(r)) = 0;
}

} // namespace SimBoard
