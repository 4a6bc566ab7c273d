/*
 * Resets and enables a D-PHY core through whole-register writes to one control register, keeping
 * no copy of the state.
 */
#include "hal/MipiDphyHal.h"

#include "hal/IMemAdapter.h"

#include <log4cpp/Category.hh>

#include <chrono>
#include <thread>

namespace {
constexpr unsigned REG_CONTROL = 0x1000;
constexpr unsigned CONTROL_RESET = 1;
// The values are the reverse of the CSI-2 transmitter's control register, where 1 enables and 2
// resets.
constexpr unsigned CONTROL_ENABLE = 2;
} // namespace

MipiDphyHal::MipiDphyHal(IMemAdapter& mem) : m_Logger(log4cpp::Category::getInstance("qrl.mipiDphyHal")), m_Mem(mem)
{
    m_Logger.debug("Creating MipiDphyHal...");
}

void MipiDphyHal::Initialize()
{
    Reset();
}

void MipiDphyHal::Reset()
{
    m_Mem.Write(REG_CONTROL, CONTROL_RESET);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_Mem.Write(REG_CONTROL, CONTROL_ENABLE);
}

void MipiDphyHal::Disable()
{
    m_Mem.Write(REG_CONTROL, CONTROL_RESET);
}

void MipiDphyHal::Enable()
{
    m_Mem.Write(REG_CONTROL, CONTROL_ENABLE);
}
