/*
 * Performs single register reads and writes on an MDIO bus. Both public calls check their
 * arguments, build a frame word and pass it to one shared routine, which starts the frame and
 * waits for the bus to fall idle again. The window is held from the first idle check until the
 * answer has been read, so one access cannot mix with another that holds the same window.
 */
#include "mdio/MdioCommunicator.h"

#include "mdio/MacWindow.h"

#include <log4cpp/Category.hh>

#include <chrono>
#include <thread>

MdioCommunicator::MdioCommunicator(unsigned physicalBase, unsigned size)
    : MdioCommunicator(MacWindow::Open(physicalBase, size))
{
}

MdioCommunicator::MdioCommunicator(ZQ::CPtrRef<IMemAdapter> window, unsigned pollIntervalMs)
    : m_Window(std::move(window))
    , m_PollIntervalMs(pollIntervalMs)
    , m_Logger(&log4cpp::Category::getInstance("quorlin.mdiocommunicator"))
{
}

int MdioCommunicator::XEmacPsPhyRead(unsigned address, unsigned reg, unsigned short* value) const
{
    // The limit of 31 keeps both numbers inside their 5-bit fields: register 32 shifted by 18
    // would land on bit 23, the lowest bit of the PHY address.
    if (address > MAX_ADDRESS || reg > MAX_ADDRESS || !value) {
        m_Logger->error("MdioCommunicator:: %s refused: PHY address %u register %u", __func__, address, reg);
        return MDIO_REFUSED;
    }
    // For address 1 and register 2 the word is 0x60020000 | 0x00800000 | 0x00080000 = 0x608A0000.
    return RunFrame(__func__, ReadFrame(address, reg), value);
}

int MdioCommunicator::XEmacPsPhyWrite(unsigned address, unsigned reg, unsigned short value)
{
    if (address > MAX_ADDRESS || reg > MAX_ADDRESS) {
        m_Logger->error("MdioCommunicator:: %s refused: PHY address %u register %u", __func__, address, reg);
        return MDIO_REFUSED;
    }
    return RunFrame(__func__, WriteFrame(address, reg, value), nullptr);
}

int MdioCommunicator::RunFrame(const char* operation, unsigned word, unsigned short* value) const
{
    IMemAdapter& mem = *m_Window;
    IMemAdapter::Hold hold(mem);
    if (!(mem.Read(NETWORK_STATUS) & PHY_MGMT_IDLE))
        return MDIO_BUSY;
    mem.Write(PHY_MAINTENANCE, word);
    for (unsigned poll = 0; poll < POLL_COUNT; ++poll) {
        if (mem.Read(NETWORK_STATUS) & PHY_MGMT_IDLE) {
            // The answer replaces the frame word in the same register, in its low 16 bits, so it
            // is read only after the idle bit has returned.
            if (value)
                *value = static_cast<unsigned short>(mem.Read(PHY_MAINTENANCE) & 0xFFFF);
            return MDIO_OK;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_PollIntervalMs));
    }
    m_Logger->error("MdioCommunicator:: %s Wait Mgtcr comletion timeout error", operation);
    return MDIO_TIMEOUT;
}
