#include "simboard/RtpPacketiserModel.h"

#include "sys/LinkGate.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace SimBoard {

namespace {

constexpr unsigned PAYLOAD_TYPE_HEVC = 97;
constexpr uint32_t SSRC = 0x51524c03;

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.simboard.packetiser");
}

bool IsLoopback(unsigned address)
{
    return address >> 24 == 127;
}

} // namespace

RtpPacketiserModel::RtpPacketiserModel(FpgaWindowModel& window, RtpTxTable& transmit)
    : m_Window(window)
    , m_Transmit(transmit)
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
    {
        std::lock_guard<FpgaWindowModel> hold(m_Window);
        m_Window.OnRead(OUTPUT_RATE_REG, nullptr);
    }
    if (m_Socket >= 0)
        ::close(m_Socket);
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

bool RtpPacketiserModel::Allowed(unsigned destination)
{
    if (IsLoopback(destination) || !Sys::LinkGate::InInitialNetNamespace())
        return true;
    if (m_Refused != destination) {
        m_Refused = destination;
        Log().warn("RTP to %u.%u.%u.%u not sent: outside a lab only loopback destinations are reached",
                   destination >> 24, destination >> 16 & 0xff, destination >> 8 & 0xff, destination & 0xff);
    }
    return false;
}

void RtpPacketiserModel::Send(const uint8_t* packet, size_t size)
{
    const RtpTxTable::Entry entry = m_Transmit.Sending(CHANNEL);
    if (!entry.Sends() || !Allowed(entry.destination))
        return;
    if (m_Socket < 0 || m_BoundSource != entry.source) {
        if (m_Socket >= 0)
            ::close(m_Socket);
        m_Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_BoundSource = entry.source;
        if (m_Socket < 0)
            return;
        const int on = 1;
        ::setsockopt(m_Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(m_Socket, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(SOURCE_PORT);
        local.sin_addr.s_addr = htonl(entry.source);
        if (::bind(m_Socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            local.sin_addr.s_addr = htonl(INADDR_ANY);
            local.sin_port = 0;
            ::bind(m_Socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        if (entry.source) {
            in_addr source{};
            source.s_addr = htonl(entry.source);
            ::setsockopt(m_Socket, IPPROTO_IP, IP_MULTICAST_IF, &source, sizeof source);
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(entry.port));
    to.sin_addr.s_addr = htonl(entry.destination);
    if (::sendto(m_Socket, packet, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(size))
        ++m_Packets;
}

} // namespace SimBoard
