/*
 * Sends the encoded video read from the FPGA window as RTP. The reader hands its data to Read,
 * which sets the codec from a register, adds to the output rate and pushes the data to the
 * payloader; finished packets come back through Send to the socket. The packet count is guarded by
 * the window's lock.
 */
#include "simboard/RtpPacketiserModel.h"

#include "zq/Time.h"

#include <mutex>

namespace SimBoard {

namespace {

constexpr unsigned PAYLOAD_TYPE_HEVC = 97;
constexpr uint32_t SSRC = 0x51524c03;

} // namespace

RtpPacketiserModel::RtpPacketiserModel(FpgaWindowModel& window, RtpTxTable& transmit)
    : m_Window(window)
    , m_Sender(transmit, SOURCE_PORT)
    , m_Payloader(false, 96, SSRC, [this](const uint8_t* p, size_t n) { Send(p, n); })
    , m_Reader(window, [this](const uint8_t* p, size_t n) { Read(p, n); })
{
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    m_Window.OnRead(OUTPUT_RATE_REG, [this](unsigned) { return m_Rate.Read(ZQ::Time::GetTicks1M()); });
}

RtpPacketiserModel::~RtpPacketiserModel()
{
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    m_Window.OnRead(OUTPUT_RATE_REG, nullptr);
}

uint64_t RtpPacketiserModel::Packets() const
{
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    return m_Packets;
}

// Inside the window model's lock.
void RtpPacketiserModel::Read(const uint8_t* data, size_t size)
{
    const unsigned type = m_Window.Peek(PAYLOAD_TYPE_REG);
    // Set before the push, so a changed register applies to this data. 97 selects HEVC; other
    // values mean AVC under that number, and 0 stands for 96.
    m_Payloader.SetCodec(type == PAYLOAD_TYPE_HEVC, static_cast<uint8_t>(type ? type : 96));
    const uint64_t now = ZQ::Time::GetTicks1M();
    m_Rate.Add(now, size);
    m_Payloader.Push(data, size, now);
}

void RtpPacketiserModel::Send(const uint8_t* packet, size_t size)
{
    // Packets that were refused or could not be sent are not counted.
    if (m_Sender.Send(CHANNEL, packet, size))
        ++m_Packets;
}

} // namespace SimBoard
