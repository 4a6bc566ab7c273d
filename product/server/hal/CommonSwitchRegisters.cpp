/*
 * Keeps the owners' flags and a default for each register offset, and derives from them the value
 * the register must hold.
 */
#include "hal/CommonSwitchRegisters.h"

void CommonSwitchRegisters::Register(unsigned offset, const std::string& owner, bool defaultValue)
{
    m_Owners[offset].emplace(owner, false);
    m_Defaults[offset] = defaultValue;
}

std::optional<bool> CommonSwitchRegisters::Update(unsigned offset, const std::string& owner, bool flag)
{
    auto reg = m_Owners.find(offset);
    if (reg == m_Owners.end())
        return std::nullopt;
    auto listed = reg->second.find(owner);
    if (listed != reg->second.end())
        listed->second = flag;
    auto def = m_Defaults.find(offset);
    const bool defaultValue = def != m_Defaults.end() && def->second;
    // With default true and flags true and false, the second differs and the result is false.
    for (const auto& o : reg->second) {
        if (o.second != defaultValue)
            return !defaultValue;
    }
    return defaultValue;
}
