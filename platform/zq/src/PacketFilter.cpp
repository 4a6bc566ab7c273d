/*
 * Picks UDP datagrams out of raw Ethernet frames in two stages. AttachUdpPortFilter gives the
 * socket a kernel program that tests the EtherType, protocol, fragment offset and destination
 * port; ParseUdpFrame then checks the IP version and the lengths and splits a frame into
 * addresses, ports and payload.
 */
#include "zq/PacketFilter.h"

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ZQ {

bool ParseUdpFrame(const uint8_t* frame, size_t length, UdpFrame_t& out)
{
    constexpr size_t ETH_HEADER = 14;
    // The fixed 20 bytes of the IPv4 header must be present before its length fields are read.
    if (!frame || length < ETH_HEADER + 20)
        return false;
    const uint8_t* ip = frame + ETH_HEADER;
    const size_t ihl = size_t(ip[0] & 0x0f) * 4;
    const size_t total = (size_t(ip[2]) << 8) | ip[3];
    // The frame may be longer than the IP total, since short Ethernet frames are padded; the
    // payload length therefore comes from the headers.
    if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl + 8 || ETH_HEADER + total > length)
        return false;
    const uint8_t* udp = ip + ihl;
    const size_t udpLength = (size_t(udp[4]) << 8) | udp[5];
    if (udpLength < 8 || ihl + udpLength > total)
        return false;
    out.sourceMac = CMacAddress(frame + 6);
    out.source = CIpAddress(ip[12], ip[13], ip[14], ip[15]);
    out.destination = CIpAddress(ip[16], ip[17], ip[18], ip[19]);
    out.sourcePort = uint16_t((udp[0] << 8) | udp[1]);
    out.destinationPort = uint16_t((udp[2] << 8) | udp[3]);
    // The payload points into the caller's frame and is valid only as long as that buffer.
    out.payload = udp + 8;
    out.length = udpLength - 8;
    return true;
}

bool AttachUdpPortFilter(int fd, const std::vector<uint16_t>& ports)
{
    constexpr uint32_t ETH_HEADER = 14;
    // Offsets count from the start of the frame: 12 is the EtherType, 23 the IP protocol (14 + 9),
    // 20 the fragment field (14 + 6). Later fragments carry no UDP header, so they are dropped. X
    // then takes the IP header length, which places the destination port at X + 14 + 2.
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 0),   // false: drop (set below)
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 20),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 0, 0),    // true: drop
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, ETH_HEADER),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, ETH_HEADER + 2),
    };
    for (uint16_t p : ports)
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, p, 0, 0));
    // A port that matches nothing falls through to this drop, so an empty port list drops
    // everything.
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));        // drop
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffff));   // accept
    const size_t drop = code.size() - 2;
    const size_t accept = code.size() - 1;
    // Jumps count from the following instruction. With two ports, drop is 10 and accept 11, so the
    // jump at 1 is 8 and those at 8 and 9 are 2 and 1.
    auto to = [](size_t from, size_t target) { return static_cast<uint8_t>(target - from - 1); };
    code[1].jf = to(1, drop);
    code[3].jf = to(3, drop);
    code[5].jt = to(5, drop);
    for (size_t i = 0; i < ports.size(); ++i)
        code[8 + i].jt = to(8 + i, accept);
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

} // namespace ZQ
