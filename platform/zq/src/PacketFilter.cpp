#include "zq/PacketFilter.h"

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ZQ {

bool AttachUdpPortFilter(int fd, const std::vector<uint16_t>& ports)
{
    constexpr uint32_t ETH_HEADER = 14;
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
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));        // drop
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffff));   // accept
    const size_t drop = code.size() - 2;
    const size_t accept = code.size() - 1;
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
