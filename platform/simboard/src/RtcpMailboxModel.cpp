/*
 * Models the mailboxes through which software passes RTCP and HDR packets to and from an FPGA, one
 * 32-bit word at a time. For sending, address and data are set first and a rising strobe stores
 * the word; for receiving, writing an index puts the chosen word into a data register. With a link
 * directory, a completed RTCP packet is also written to a file there. The window is the lock for
 * all buffers.
 */
#include "simboard/RtcpMailboxModel.h"

#include "zq/Fs.h"

namespace SimBoard {

RtcpMailboxModel::RtcpMailboxModel(FpgaWindowModel& window, std::string linkDir)
    : m_Window(window), m_LinkDir(std::move(linkDir))
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Strobe = m_Window.Peek(TX_STROBE);
    m_Window.OnWrite(TX_STROBE, [this](unsigned value) {
        // Holding the strobe at 1 stores nothing more; it has to return to 0 first.
        const bool edge = m_Strobe == 0 && value == 1;
        m_Strobe = value;
        if (!edge)
            return;
        const unsigned address = m_Window.Peek(TX_ADDRESS);
        // The upper address bits choose the buffer: 0x43 >> 6 is buffer 1. The mask below works
        // only if BUFFER_WORDS is a power of two.
        auto& words = m_Tx[address >> 6];
        words.resize(BUFFER_WORDS, 0);
        const unsigned index = address & (BUFFER_WORDS - 1);
        words[index] = m_Window.Peek(TX_DATA);
        ++m_TxLatches[address >> 6];
        // The low half of an RTCP header word holds the length in words less one: 6 means 7 words,
        // and storing word 6 writes the file. So the header has to go in before the last word.
        const unsigned count = (words[0] & 0xFFFF) + 1;
        if (!m_LinkDir.empty() && index + 1 == count)
            WriteLinkFile(address >> 6, words, count);
    });
    m_Window.OnWrite(RX_INDEX, [this](unsigned index) {
        // RX_BUFFER must be chosen before the index is written. An unknown buffer or an index past
        // its end reads as 0.
        const auto it = m_Rx.find(m_Window.Peek(RX_BUFFER));
        const bool held = it != m_Rx.end() && index < it->second.size();
        m_Window.Preset(RX_DATA, held ? it->second[index] : 0);
    });
    m_HdrStrobe = m_Window.Peek(HDR_TX_STROBE);
    m_Window.OnWrite(HDR_TX_STROBE, [this](unsigned value) {
        const bool edge = m_HdrStrobe == 0 && value == 1;
        m_HdrStrobe = value;
        const unsigned index = m_Window.Peek(HDR_TX_INDEX);
        if (edge && index < BUFFER_WORDS)
            m_HdrTx[index] = m_Window.Peek(HDR_TX_DATA);
    });
    m_Window.OnWrite(HDR_RX_INDEX, [this](unsigned index) {
        // The first test keeps the subtraction from wrapping for indices below the first word.
        const bool held = index >= HDR_RX_FIRST_WORD && index - HDR_RX_FIRST_WORD < m_HdrRx.size();
        m_Window.Preset(HDR_RX_DATA, held ? m_HdrRx[index - HDR_RX_FIRST_WORD] : 0);
    });
}

RtcpMailboxModel::~RtcpMailboxModel()
{
    // The handlers use this object's buffers, so they are removed before those are destroyed.
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_Window.OnWrite(TX_STROBE, nullptr);
    m_Window.OnWrite(RX_INDEX, nullptr);
    m_Window.OnWrite(HDR_TX_STROBE, nullptr);
    m_Window.OnWrite(HDR_RX_INDEX, nullptr);
}

void RtcpMailboxModel::WriteLinkFile(unsigned buffer, const std::vector<unsigned>& words, unsigned count) const
{
    std::string bytes;
    // Words go out in network order: 0x12345678 becomes 12 34 56 78.
    for (unsigned i = 0; i < count && i < words.size(); ++i)
        bytes += {char(words[i] >> 24), char(words[i] >> 16), char(words[i] >> 8), char(words[i])};
    ZQ::CFs::ReplaceHostFile(m_LinkDir + "/rtcp-" + std::to_string(buffer), bytes);
}

std::vector<unsigned> RtcpMailboxModel::TxBuffer(unsigned buffer) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    const auto it = m_Tx.find(buffer);
    // A buffer never written reads as all zeros, at full length.
    return it == m_Tx.end() ? std::vector<unsigned>(BUFFER_WORDS, 0) : it->second;
}

unsigned RtcpMailboxModel::TxLatches(unsigned buffer) const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    const auto it = m_TxLatches.find(buffer);
    return it == m_TxLatches.end() ? 0 : it->second;
}

// RX_DATA keeps its old word until the next write to RX_INDEX.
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

std::vector<unsigned> RtcpMailboxModel::HdrTxBuffer() const
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    return m_HdrTx;
}

void RtcpMailboxModel::SetHdrRxPacket(std::vector<unsigned> words)
{
    std::lock_guard<FpgaWindowModel> g(m_Window);
    m_HdrRx = std::move(words);
}

} // namespace SimBoard
