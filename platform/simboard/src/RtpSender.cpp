/*
 * Sends RTP packets to the destinations in the transmit table. Send looks the entry up for each
 * packet, so a change in the table applies to the next one; Allowed then checks the destination,
 * and Open provides a socket bound to the entry's source. Reaches goes through the same steps but
 * asks the kernel for a route instead of sending.
 */
#include "simboard/RtpSender.h"

#include "sys/LinkGate.h"

#include <log4cpp/Category.hh>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SimBoard {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.simboard.packetiser");
}

bool IsLoopback(unsigned address)
{
    return address >> 24 == 127;
}

} // namespace

RtpSender::RtpSender(RtpTxTable& transmit, uint16_t sourcePort) : m_Transmit(transmit), m_SourcePort(sourcePort) {}

RtpSender::~RtpSender()
{
    if (m_Socket >= 0)
        ::close(m_Socket);
}

bool RtpSender::Sends(unsigned channel) const
{
    return m_Transmit.Sending(channel).Sends();
}

bool RtpSender::Allowed(unsigned destination)
{
    if (IsLoopback(destination) || !Sys::LinkGate::InInitialNetNamespace())
        return true;
    // Each refused destination is said once: the channels of one sender
    // take turns, so remembering the last one alone said it every packet.
    if (m_Refused.size() >= REFUSED_KEPT)
        m_Refused.clear();
    if (m_Refused.insert(destination).second) {
        Log().warn("RTP to %u.%u.%u.%u not sent: outside a lab only loopback destinations are reached",
                   destination >> 24, destination >> 16 & 0xff, destination >> 8 & 0xff, destination & 0xff);
    }
    return false;
}

bool RtpSender::Open(unsigned source)
{
    // One socket is kept and used again while the source stays the same; another source closes it
    // and opens a new one.
    if (m_Socket >= 0 && m_BoundSource == source)
        return true;
    if (m_Socket >= 0)
        ::close(m_Socket);
    m_Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_BoundSource = source;
    if (m_Socket < 0)
        return false;
    const int on = 1;
    ::setsockopt(m_Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(m_Socket, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(m_SourcePort);
    local.sin_addr.s_addr = htonl(source);
    if (::bind(m_Socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // If the source address or port cannot be bound, for example because the address is not on
        // this host, any address and a port chosen by the kernel are used, and sending goes on.
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = 0;
        ::bind(m_Socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    // Binding does not decide where multicast leaves the host, so the interface is chosen
    // separately. Without a source the choice is left to the kernel.
    if (source) {
        in_addr from{};
        from.s_addr = htonl(source);
        ::setsockopt(m_Socket, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
    }
    return true;
}

bool RtpSender::Reaches(unsigned channel)
{
    const RtpTxTable::Entry entry = m_Transmit.Sending(channel);
    if (!entry.Sends() || !Allowed(entry.destination) || !Open(entry.source))
        return false;
    // A socket of the same source, connected: the kernel's route lookup.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket sends nothing; it fails if there is no route. A separate socket is
    // used so that m_Socket stays unconnected and can send to any destination.
    if (probe < 0)
        return false;
    if (entry.source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(entry.source);
        ::bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local);
        in_addr from{};
        from.s_addr = htonl(entry.source);
        ::setsockopt(probe, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(entry.port));
    to.sin_addr.s_addr = htonl(entry.destination);
    const bool routed = ::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(probe);
    return routed;
}

bool RtpSender::Send(unsigned channel, const uint8_t* packet, size_t size)
{
    const RtpTxTable::Entry entry = m_Transmit.Sending(channel);
    if (!entry.Sends() || !Allowed(entry.destination) || !Open(entry.source))
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(entry.port));
    to.sin_addr.s_addr = htonl(entry.destination);
    // MSG_DONTWAIT makes a full send buffer lose the packet instead of holding up the caller. True
    // means that the kernel took the whole datagram, not that it arrived.
    return ::sendto(m_Socket, packet, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(size);
}

} // namespace SimBoard
