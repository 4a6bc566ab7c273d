// The MIPI CSI-2 receiver and transmitter cores.

#include "hal/MipiCsiRxHal.h"
#include "hal/MipiCsiTxHal.h"

#include "hal/IMemAdapter.h"

#include <log4cpp/Category.hh>

#include <chrono>
#include <thread>

namespace {
constexpr unsigned REG_CONTROL = 0x00;
constexpr unsigned REG_GLOBAL_INTERRUPT = 0x20;
constexpr unsigned REG_INTERRUPT_STATUS = 0x24;
constexpr unsigned REG_INTERRUPT_ENABLE = 0x28;
constexpr unsigned REG_RX_LINE_COUNT = 0x40;
constexpr unsigned ALL_ONES = 0xffffffffu;
constexpr unsigned CONTROL_ENABLE = 1;
constexpr unsigned CONTROL_RESET = 2;
// Transmitter line counts: two sets of four registers, each with its load register.
constexpr unsigned TX_LINE_COUNT_SETS[] = {0x4000, 0x6000};
// Set 0x4000 has its counts at 0x4040, 0x4044, 0x4048 and 0x404c, and its load register at 0x4000
// itself.
constexpr unsigned TX_LINE_COUNT_FIRST = 0x40;

// The global enable comes last, after the status clear, so that events left from before do not
// raise an interrupt as soon as it is switched on.
void EnableInterrupts(IMemAdapter& mem)
{
    IMemAdapter::Hold hold(mem);
    mem.Write(REG_INTERRUPT_ENABLE, ALL_ONES);
    mem.Write(REG_INTERRUPT_STATUS, ALL_ONES);
    mem.Write(REG_GLOBAL_INTERRUPT, 1);
}

// The status register is written but not read; the result is 0 whether or not clear is set.
int ClearInterrupts(IMemAdapter& mem, bool clear)
{
    if (clear)
        mem.Write(REG_INTERRUPT_STATUS, ALL_ONES);
    return 0;
}
} // namespace

MipiCsiRxHal::MipiCsiRxHal(IMemAdapter& mem)
    : m_Logger(log4cpp::Category::getInstance("qrl.mipiCsiRxHal")), m_Mem(mem)
{
    m_Logger.debug("Creating MipiCsiRxHal...");
}

void MipiCsiRxHal::SetLineCount(unsigned count)
{
    (void)count;
    m_Mem.Write(REG_RX_LINE_COUNT, LINE_COUNT);
}

void MipiCsiRxHal::InterruptEnable(bool enable)
{
    (void)enable;
    EnableInterrupts(m_Mem);
}

int MipiCsiRxHal::InterruptStatus(bool clear)
{
    return ClearInterrupts(m_Mem, clear);
}

MipiCsiTxHal::MipiCsiTxHal(IMemAdapter& mem, bool resetDphy)
    : m_Logger(log4cpp::Category::getInstance("qrl.mipiCsiTxHal")), m_Mem(mem), m_Dphy(mem), m_ResetDphy(resetDphy)
{
    m_Logger.debug("Creating MipiCsiTxHal...");
}

void MipiCsiTxHal::Initialize()
{
    Reset();
}

void MipiCsiTxHal::Reset()
{
    // The D-PHY goes first and is enabled again before the core's own reset starts. Its reset has
    // a 10 ms pause too, so the two together take about 20 ms.
    if (m_ResetDphy)
        m_Dphy.Reset();
    // No hold spans the pause, so other threads can use the window meanwhile; an Enable() from one
    // of them would end the reset early.
    m_Mem.Write(REG_CONTROL, CONTROL_RESET);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_Mem.Write(REG_CONTROL, CONTROL_ENABLE);
}

void MipiCsiTxHal::Enable()
{
    m_Mem.Write(REG_CONTROL, CONTROL_ENABLE);
}

void MipiCsiTxHal::Disable()
{
    // The core stays in reset until Enable() or Reset() writes the enable value.
    m_Mem.Write(REG_CONTROL, CONTROL_RESET);
}

void MipiCsiTxHal::SetLineCount(unsigned count)
{
    IMemAdapter::Hold hold(m_Mem);
    for (unsigned set : TX_LINE_COUNT_SETS) {
        for (unsigned i = 0; i < 4; ++i)
            m_Mem.Write(set + TX_LINE_COUNT_FIRST + 4 * i, count);
        // The load write follows the four counts, so the set is complete when it is loaded.
        m_Mem.Write(set, 1);
    }
}

void MipiCsiTxHal::InterruptEnable(bool enable)
{
    (void)enable;
    EnableInterrupts(m_Mem);
}

int MipiCsiTxHal::InterruptStatus(bool clear)
{
    return ClearInterrupts(m_Mem, clear);
}
