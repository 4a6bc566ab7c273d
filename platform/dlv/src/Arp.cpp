/*
 * Builds Ethernet/IPv4 ARP frames and sends them by broadcast through a raw packet socket, either
 * to announce an address or to ask who holds one. Both public calls check their arguments, ask
 * Sys::LinkGate, open a socket bound to the one interface and close it again before returning, so
 * no state is kept between calls. The lookup also takes its sender addresses from
 * InterfaceAddresses and then reads frames until ReplyFrom accepts one or the time is up.
 */
#include "dlv/Arp.h"

#include "sys/LinkGate.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Dlv {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("dlv.arp");
}

constexpr uint16_t ARP_REQUEST = 1;
constexpr uint16_t ARP_REPLY = 2;

const ZQ::CMacAddress& Broadcast()
{
    static const ZQ::CMacAddress broadcast("ff:ff:ff:ff:ff:ff");
    return broadcast;
}

void PutMac(std::vector<uint8_t>& out, const ZQ::CMacAddress& mac)
{
    out.insert(out.end(), mac.Bytes().begin(), mac.Bytes().end());
}

void PutIp(std::vector<uint8_t>& out, const ZQ::CIpAddress& ip)
{
    for (unsigned i = 0; i < 4; ++i)
        out.push_back(ip.GetOctet(i));
}

// Network byte order, high byte first: 0x0806 goes out as 08 06.
void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

} // namespace

// The layout is a 14-byte Ethernet header and a 28-byte ARP body, 42 bytes in all. senderMac is
// written twice, as the Ethernet source and as the ARP sender. ReplyFrom reads the same offsets,
// so the order of these calls must stay in step with it.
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
    // Lengths in bytes of the two address kinds, MAC and IPv4.
    frame.push_back(6);
    frame.push_back(4);
    Put16(frame, operation);
    PutMac(frame, senderMac);
    PutIp(frame, senderIp);
    PutMac(frame, targetMac);
    PutIp(frame, targetIp);
    return frame;
}

namespace {

// A raw ARP socket bound to the interface (its index in index); -1 (logged as
// what's) when the interface is unknown or the socket cannot be made.
int OpenArpSocket(const char* what, const std::string& ifname, int& index)
{
    // if_nametoindex gives 0 for an unknown name; real indexes start at 1.
    index = static_cast<int>(if_nametoindex(ifname.c_str()));
    if (index == 0) {
        Log().error("%s: no interface \"%s\"", what, ifname.c_str());
        return -1;
    }
    // SOCK_RAW keeps the Ethernet header in what is sent and received, which is why frames are
    // built and parsed from the destination MAC on. The protocol limits reception to ARP.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (fd < 0) {
        Log().error("%s: socket: %s", what, strerror(errno));
        return -1;
    }
    // Binding ties the socket to this interface; an unbound packet socket would receive ARP frames
    // from all of them.
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ARP);
    at.sll_ifindex = index;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
        Log().error("%s: bind to \"%s\": %s", what, ifname.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one frame to the broadcast address; false (logged as what's) when
// it did not go out whole.
bool SendBroadcast(const char* what, int fd, int index, const std::string& ifname, const std::vector<uint8_t>& frame)
{
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = index;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, Broadcast().Bytes().data(), 6);
    // A send that returns fewer bytes than the frame counts as a failure, just like -1.
    const ssize_t sent =
        sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (sent != static_cast<ssize_t>(frame.size())) {
        Log().error("%s: send on \"%s\": %s", what, ifname.c_str(), strerror(errno));
        return false;
    }
    return true;
}


// The sender MAC of an ARP reply on Ethernet/IPv4 from sender; invalid for
// any other frame.
ZQ::CMacAddress ReplyFrom(const uint8_t* frame, size_t size, const ZQ::CIpAddress& sender)
{
    // 42 bytes is the least that holds every field read below. Longer frames are accepted, since
    // Ethernet pads short ones.
    if (size < 42)
        return ZQ::CMacAddress();
    // Reads a big-endian field: bytes 08 06 give 0x0806.
    const auto get16 = [&](size_t at) { return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]); };
    if (get16(12) != ETHERTYPE_ARP || get16(14) != 1 || get16(16) != 0x0800 || frame[18] != 6 || frame[19] != 4 ||
        get16(20) != ARP_REPLY)
        return ZQ::CMacAddress();
    // Bytes 28 to 31 are the ARP sender's IP and 22 to 27 its MAC. Answers about other hosts also
    // arrive here and are told apart by this comparison.
    const ZQ::CIpAddress from(frame[28], frame[29], frame[30], frame[31]);
    return from == sender ? ZQ::CMacAddress(frame + 22) : ZQ::CMacAddress();
}

} // namespace

bool SendGratuitousArp(const ZQ::CIpAddress& ip, const std::string& ifname, const ZQ::CMacAddress& mac)
{
    if (ip.IsEmpty() || ifname.empty() || !mac.IsValid()) {
        Log().error("SendGratuitousArp: no announcement for %s on \"%s\" from %s", ip.ToString().c_str(),
                    ifname.c_str(), mac.ToString().c_str());
        return false;
    }
    if (!Sys::LinkGate::Allow("gratuitous ARP", ifname))
        return false;
    int index = 0;
    const int fd = OpenArpSocket("SendGratuitousArp", ifname, index);
    if (fd < 0)
        return false;
    // Sender and target IP are both the announced address, which makes this request gratuitous:
    // neighbours can update their tables from it, and no answer is awaited.
    const bool sent = SendBroadcast("SendGratuitousArp", fd, index, ifname,
                                    BuildArpFrame(ARP_REQUEST, Broadcast(), mac, ip, ZQ::CMacAddress(), ip));
    close(fd);
    if (sent)
        Log().debug("SendGratuitousArp: %s is-at %s on \"%s\"", ip.ToString().c_str(), mac.ToString().c_str(),
                    ifname.c_str());
    return sent;
}

ZQ::CMacAddress ArpMacAddressFromIpAddress(const ZQ::CIpAddress& ip, const std::string& ifname)
{
    if (ip.IsEmpty() || ifname.empty())
        return ZQ::CMacAddress();
    if (!Sys::LinkGate::Allow("ARP lookup", ifname))
        return ZQ::CMacAddress();
    ZQ::CMacAddress ownMac;
    ZQ::CIpAddress ownIp;
    int index = 0;
    const int fd = OpenArpSocket("ArpMacAddressFromIpAddress", ifname, index);
    if (fd < 0)
        return ZQ::CMacAddress();
    // This fails when the MAC cannot be read. A missing IPv4 address is no failure and leaves
    // ownIp empty.
    if (!InterfaceAddresses(ifname, ownMac, ownIp)) {
        Log().error("ArpMacAddressFromIpAddress: no addresses of \"%s\"", ifname.c_str());
        close(fd);
        return ZQ::CMacAddress();
    }
    // Without an address of its own the request is a probe (sender 0.0.0.0).
    ZQ::CMacAddress found;
    // The socket is already open and bound at this point, so a reply that arrives before the first
    // poll waits in its queue.
    if (SendBroadcast("ArpMacAddressFromIpAddress", fd, index, ifname,
                      BuildArpFrame(ARP_REQUEST, Broadcast(), ownMac, ownIp, ZQ::CMacAddress(), ip))) {
        // The end is fixed once, so unrelated ARP traffic cannot prolong the wait, and the steady
        // clock ignores changes of the system time.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ARP_LOOKUP_TIMEOUT_MS);
        uint8_t frame[128];
        while (!found.IsValid()) {
            // Rounded down to whole milliseconds, so a remainder below 1 ms ends the wait.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd wait{fd, POLLIN, 0};
            const int ready = poll(&wait, 1, static_cast<int>(left));
            // A signal only interrupts the poll; the next round works out the remaining time
            // afresh.
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            // MSG_DONTWAIT keeps recv from blocking past the end if nothing can be read after all.
            // A failed read or a frame that ReplyFrom rejects leaves found invalid, and the loop
            // goes on.
            const ssize_t n = recv(fd, frame, sizeof(frame), MSG_DONTWAIT);
            if (n > 0)
                found = ReplyFrom(frame, static_cast<size_t>(n), ip);
        }
    }
    close(fd);
    Log().debug("ArpMacAddressFromIpAddress: %s on \"%s\" is-at %s", ip.ToString().c_str(), ifname.c_str(),
                found.IsValid() ? found.ToString().c_str() : "(no answer)");
    return found;
}

// The result tells whether the MAC was read. An interface without an IPv4 address still gives
// true, with ip empty. The socket carries no traffic and serves only as a handle for the ioctls.
bool InterfaceAddresses(const std::string& ifname, ZQ::CMacAddress& mac, ZQ::CIpAddress& ip)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    // The request is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    // Must be taken before the next ioctl, which writes its answer over the same union; the name
    // lies outside it and is reused.
    if (ok)
        mac = ZQ::CMacAddress(reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data));
    ip = ZQ::CIpAddress();
    if (ok && ioctl(fd, SIOCGIFADDR, &request) == 0) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
        ip = ZQ::CIpAddress(ntohl(in->sin_addr.s_addr));
    }
    close(fd);
    return ok;
}

} // namespace Dlv
