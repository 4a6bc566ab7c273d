#pragma once
// ARP on a link: announcements of the unit's own address. Every send passes
// the link gate (Sys::LinkGate); a closed gate sends nothing.

#include "zq/IpAddress.h"
#include "zq/MacAddress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Dlv {

// The 42 bytes of an ARP frame on Ethernet: destination and source MAC, type
// 0x0806, then the ARP packet (Ethernet/IPv4, the operation, sender MAC and
// address, target MAC and address).
std::vector<uint8_t> BuildArpFrame(uint16_t operation, const ZQ::CMacAddress& destination,
                                   const ZQ::CMacAddress& senderMac, const ZQ::CIpAddress& senderIp,
                                   const ZQ::CMacAddress& targetMac, const ZQ::CIpAddress& targetIp);

// One ARP announcement (RFC 5227): a broadcast request whose sender and
// target address are both ip, from mac, on the interface ifname, through a
// raw packet socket. False (and logged) when the gate is closed, the
// arguments are empty or invalid, or the send fails.
bool SendGratuitousArp(const ZQ::CIpAddress& ip, const std::string& ifname, const ZQ::CMacAddress& mac);

} // namespace Dlv
