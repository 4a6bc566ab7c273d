/*
 * Passes the PTP stack's register calls straight on to the register window and returns 0 from
 * each.
 */
#include "ptp/PtpHal.h"

#include "hal/IMemAdapter.h"

#include <log4cpp/Category.hh>

PtpHal::PtpHal(IMemAdapter& window)
    : m_Logger(log4cpp::Category::getInstance("qrl.PtpHal"))
    , m_Window(window)
{
}

int PtpHal::Read(uint32_t offset, uint32_t* value)
{
    *value = m_Window.Read(offset);
    return 0;
}

int PtpHal::Write(uint32_t offset, uint32_t value)
{
    m_Window.Write(offset, value);
    return 0;
}

int PtpHal::ReadBlock(uint32_t count, const uint32_t* addresses, uint32_t* values)
{
    // With count 2, words 0 and 4 of addresses are used; the words between are skipped.
    for (uint32_t i = 0; i < count; ++i)
        values[i] = m_Window.Read(addresses[4 * i]);
    return 0;
}
