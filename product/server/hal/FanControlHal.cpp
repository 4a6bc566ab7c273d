/*
 * Turns a work mode, a percentage or a speed value into one PWM duty and writes it to a single
 * register. The overloads are told apart by argument type alone: an enumerator looks up the table,
 * a plain unsigned goes through the linear formula. No setting is kept in the object, so the last
 * write wins and the percentage is derived from the register.
 */
#include "hal/FanControlHal.h"

#include "hal/IMemAdapter.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cmath>

// Modes 25 and 100 must stay in the table: the first is the fallback for unknown modes, the second
// is the full duty that both percentage methods scale by.
const std::map<FanControlHal::FanWorkMode_e, unsigned> FanControlHal::m_FanSpeed = {
    {FAN_WORK_MODE_10, 0x67},
    {FAN_WORK_MODE_25, 0x100},
    {FAN_WORK_MODE_40, 0x19A},
    {FAN_WORK_MODE_50, 0x200},
    {FAN_WORK_MODE_75, 0x300},
    {FAN_WORK_MODE_100, 0x3FF},
};

namespace {
constexpr unsigned MAX_PERCENTAGE = 100;
constexpr double SPEED_OFFSET = 399.3;
constexpr double SPEED_PER_STEP_NUM = 8659.0;
constexpr double SPEED_PER_STEP_DEN = 1024.0;
} // namespace

FanControlHal::FanControlHal(IMemAdapter& mem)
    : m_Logger(log4cpp::Category::getInstance("quorlin.FanControlHal")), m_Mem(mem)
{
}

unsigned FanControlHal::GetFanRegisterValue(FanWorkMode_e mode)
{
    const auto it = m_FanSpeed.find(mode);
    return it != m_FanSpeed.end() ? it->second : m_FanSpeed.at(FAN_WORK_MODE_25);
}

void FanControlHal::SetFanSpeed(FanWorkMode_e mode)
{
    m_Mem.Write(FAN_PWM_REG, GetFanRegisterValue(mode));
}

void FanControlHal::SetFanSpeedManual(unsigned percentage)
{
    if (percentage > MAX_PERCENTAGE) {
        m_Logger.warn("%s() percentage %u limited to %u", __func__, percentage, MAX_PERCENTAGE);
        percentage = MAX_PERCENTAGE;
    }
    const double full = GetFanRegisterValue(FAN_WORK_MODE_100);
    // 50 % is 511.5, written as 512, which reads back as 50.
    m_Mem.Write(FAN_PWM_REG, static_cast<unsigned>(std::lround(full * percentage / MAX_PERCENTAGE)));
}

unsigned FanControlHal::GetFanSpeedPercentage()
{
    const double full = GetFanRegisterValue(FAN_WORK_MODE_100);
    return static_cast<unsigned>(std::lround(m_Mem.Read(FAN_PWM_REG) * double(MAX_PERCENTAGE) / full));
}

unsigned FanControlHal::GetFanRegisterValue(unsigned speed)
{
    // Speed 4000 gives 520 and speed 0 gives 47. From 8260 on the result exceeds 0x3FF, which the
    // caller has to limit.
    return static_cast<unsigned>((speed + SPEED_OFFSET) * SPEED_PER_STEP_DEN / SPEED_PER_STEP_NUM);
}

void FanControlHal::SetFanSpeed(unsigned speed)
{
    const unsigned value = GetFanRegisterValue(speed);
    if (value > FAN_PWM_MAX)
        m_Logger.warn("%s() speed %u limited to full duty", __func__, speed);
    m_Mem.Write(FAN_PWM_REG, std::min(value, FAN_PWM_MAX));
}
