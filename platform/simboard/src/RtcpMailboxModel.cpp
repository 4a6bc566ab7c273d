#include "simboard/RtcpMailboxModel.h"

namespace SimBoard {

RtcpMailboxModel::RtcpMailboxModel(FpgaWindowModel& window) : m_Window(window)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Strobe = m_Window.Peek(TX_STROBE);
    m_Window.OnWrite(TX_STROBE, [this](unsigned value) {
        const bool edge = m_Strobe == 0 && value == 1;
        m_Strobe = value;
        if (!edge)
            return;
        const unsigned address = m_Window.Peek(TX_ADDRESS);
        auto& words = m_Tx[address >> 6];
        words.resize(BUFFER_WORDS, 0);
        words[address & (BUFFER_WORDS - 1)] = m_Window.Peek(TX_DATA);
        ++m_TxLatches[address >> 6];
    });
    m_Window.OnWrite(RX_INDEX, [this](unsigned index) {
        const auto it = m_Rx.find(m_Window.Peek(RX_BUFFER));
        const bool held = it != m_Rx.end() && index < it->second.size();
        m_Window.Preset(RX_DATA, held ? it->second[index] : 0);
    });
}

RtcpMailboxModel::~RtcpMailboxModel()
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Window.OnWrite(TX_STROBE, nullptr);
    m_Window.OnWrite(RX_INDEX, nullptr);
}

std::vector<unsigned> RtcpMailboxModel::TxBuffer(unsigned buffer) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    const auto it = m_Tx.find(buffer);
    return it == m_Tx.end() ? std::vector<unsigned>(BUFFER_WORDS, 0) : it->second;
}

unsigned RtcpMailboxModel::TxLatches(unsigned buffer) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    const auto it = m_TxLatches.find(buffer);
    return it == m_TxLatches.end() ? 0 : it->second;
}

void RtcpMailboxModel::SetRxBuffer(unsigned buffer, std::vector<unsigned> words)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Rx[buffer] = std::move(words);
}

void RtcpMailboxModel::SetVideoClock(unsigned raw, bool valid)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Window.Preset(VIDEO_CLOCK, raw);
    m_Window.Preset(VIDEO_CLOCK_VALID, valid ? 1 : 0);
}

} // namespace SimBoard
