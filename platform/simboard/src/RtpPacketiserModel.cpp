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
    m_SecondBeginUs = ZQ::Time::GetTicks1M();
    m_Window.OnRead(OUTPUT_RATE_REG, [this](unsigned) {
        Measure(ZQ::Time::GetTicks1M());
        return m_RateCount;
    });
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
    m_Payloader.SetCodec(type == PAYLOAD_TYPE_HEVC, static_cast<uint8_t>(type ? type : 96));
    const uint64_t now = ZQ::Time::GetTicks1M();
    Measure(now);
    m_SecondBytes += size;
    m_Payloader.Push(data, size, now);
}

void RtpPacketiserModel::Measure(uint64_t nowUs)
{
    const uint64_t elapsed = nowUs - m_SecondBeginUs;
    if (elapsed < 1000000)
        return;
    // A second with nothing read before this one counts as silent too.
    m_RateCount = elapsed < 2000000 ? static_cast<unsigned>(m_SecondBytes * 8 * 1000000 / elapsed / 64) : 0;
    m_SecondBytes = 0;
    m_SecondBeginUs = nowUs;
}

void RtpPacketiserModel::Send(const uint8_t* packet, size_t size)
{
    if (m_Sender.Send(CHANNEL, packet, size))
        ++m_Packets;
}

} // namespace SimBoard
