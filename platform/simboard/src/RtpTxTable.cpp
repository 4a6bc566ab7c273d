/*
 * Turns register writes into a table of RTP transmit entries, keyed by NIC and channel. The hook
 * set by the constructor watches a strobe register; on its rising edge Latch() reads the selector
 * and data words, updates one entry and calls the listeners. The public methods take the window
 * itself as their lock.
 */
#include "simboard/RtpTxTable.h"

#include <mutex>
#include <utility>

namespace SimBoard {

namespace {

constexpr unsigned FIELD_DESTINATION_IP = 0x00;
constexpr unsigned FIELD_DESTINATION_PORT_MAC = 0x08;
constexpr unsigned FIELD_SOURCE_IP = 0x10;

} // namespace

RtpTxTable::RtpTxTable(FpgaWindowModel& window) : m_Window(window)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    // Starts from the register's present value, so a strobe already at 1 is not taken for an edge.
    m_Strobe = m_Window.Peek(STROBE);
    m_Window.OnWrite(STROBE, [this](unsigned value) {
        const bool edge = m_Strobe == 0 && value == 1;
        m_Strobe = value;
        if (edge)
            Latch();
    });
}

RtpTxTable::~RtpTxTable()
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Window.OnWrite(STROBE, nullptr);
}

void RtpTxTable::OnChange(const void* listener, Changed changed)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    if (changed)
        m_Changed[listener] = std::move(changed);
    else
        m_Changed.erase(listener);
}

RtpTxTable::Entry RtpTxTable::Sending(unsigned channel) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    for (const auto& e : m_Entries)
        if (e.first.second == channel && e.second.Sends())
            return e.second;
    return {};
}

void RtpTxTable::Latch()
{
    const unsigned entry = m_Window.Peek(ENTRY);
    const unsigned word1 = m_Window.Peek(WORD1);
    const unsigned word2 = m_Window.Peek(WORD2);
    // Selector layout: 0x2B gives NIC 1, field 0x08 (destination port and MAC) and channel 3.
    const unsigned nic = entry >> 5 & 3;
    const unsigned channel = entry & 7;
    Entry& e = m_Entries[{nic, channel}];
    switch (entry & 0x18) {
    case FIELD_DESTINATION_IP:
        e.destination = word2;
        break;
    case FIELD_DESTINATION_PORT_MAC:
        e.macHigh = word1;
        e.macLow = word2 & 0xffff0000;
        e.port = word2 & 0xffff;
        break;
    case FIELD_SOURCE_IP:
        e.source = word2;
        break;
    default: // the source port and MAC: not kept
        // Leaves before the loop below, so listeners hear nothing.
        return;
    }
    for (const auto& listener : m_Changed)
        listener.second(nic, channel, e);
}

} // namespace SimBoard
