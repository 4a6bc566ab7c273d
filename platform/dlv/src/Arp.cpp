#include "dlv/Arp.h"

#include "sys/LinkGate.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Dlv {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("dlv.arp");
}

constexpr uint16_t ARP_REQUEST = 1;

void PutMac(std::vector<uint8_t>& out, const ZQ::CMacAddress& mac)
{
    out.insert(out.end(), mac.Bytes().begin(), mac.Bytes().end());
}

void PutIp(std::vector<uint8_t>& out, const ZQ::CIpAddress& ip)
{
    for (unsigned i = 0; i < 4; ++i)
        out.push_back(ip.GetOctet(i));
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

} // namespace

std::vector<uint8_t> BuildArpFrame(uint16_t operation, const ZQ::CMacAddress& destination,
                                   const ZQ::CMacAddress& senderMac, const ZQ::CIpAddress& senderIp,
                                   const ZQ::CMacAddress& targetMac, const ZQ::CIpAddress& targetIp)
{
    std::vector<uint8_t> frame;
    frame.reserve(42);
    PutMac(frame, destination);
    PutMac(frame, senderMac);
    Put16(frame, ETHERTYPE_ARP);
    Put16(frame, 1);      // Ethernet
    Put16(frame, 0x0800); // IPv4
    frame.push_back(6);
    frame.push_back(4);
    Put16(frame, operation);
    PutMac(frame, senderMac);
    PutIp(frame, senderIp);
    PutMac(frame, targetMac);
    PutIp(frame, targetIp);
    return frame;
}

bool SendGratuitousArp(const ZQ::CIpAddress& ip, const std::string& ifname, const ZQ::CMacAddress& mac)
{
    if (ip.IsEmpty() || ifname.empty() || !mac.IsValid()) {
        Log().error("SendGratuitousArp: no announcement for %s on \"%s\" from %s", ip.ToString().c_str(),
                    ifname.c_str(), mac.ToString().c_str());
        return false;
    }
    if (!Sys::LinkGate::Allow("gratuitous ARP", ifname))
        return false;
    const unsigned index = if_nametoindex(ifname.c_str());
    if (index == 0) {
        Log().error("SendGratuitousArp: no interface \"%s\"", ifname.c_str());
        return false;
    }
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (fd < 0) {
        Log().error("SendGratuitousArp: socket: %s", strerror(errno));
        return false;
    }
    const ZQ::CMacAddress broadcast("ff:ff:ff:ff:ff:ff");
    const std::vector<uint8_t> frame = BuildArpFrame(ARP_REQUEST, broadcast, mac, ip, ZQ::CMacAddress(), ip);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = static_cast<int>(index);
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, broadcast.Bytes().data(), 6);
    const ssize_t sent =
        sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    const int error = errno;
    close(fd);
    if (sent != static_cast<ssize_t>(frame.size())) {
        Log().error("SendGratuitousArp: send on \"%s\": %s", ifname.c_str(), strerror(error));
        return false;
    }
    Log().debug("SendGratuitousArp: %s is-at %s on \"%s\"", ip.ToString().c_str(), mac.ToString().c_str(),
                ifname.c_str());
    return true;
}

} // namespace Dlv
