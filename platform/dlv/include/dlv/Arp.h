#pragma once
// ARP on a link: announcements of the unit's own address and lookups of a
// peer's MAC. Every send passes the link gate (Sys::LinkGate); a closed gate
// sends nothing.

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

// How long a lookup waits for the reply.
constexpr unsigned ARP_LOOKUP_TIMEOUT_MS = 1000;

// The MAC of ip on the link of ifname: one ARP request from the interface's
// own MAC and address (a probe from 0.0.0.0 when it has none), broadcast
// through a raw packet socket, and the first reply from ip within
// ARP_LOOKUP_TIMEOUT_MS. The invalid (all-zero) MAC on time-out, a closed
// gate, an empty argument or an unknown interface. Blocks the caller up to
// the time-out.
ZQ::CMacAddress ArpMacAddressFromIpAddress(const ZQ::CIpAddress& ip, const std::string& ifname);

// The interface's own MAC and IPv4 address (0.0.0.0 when it has none); false
// when the interface is unknown.
bool InterfaceAddresses(const std::string& ifname, ZQ::CMacAddress& mac, ZQ::CIpAddress& ip);

} // namespace Dlv
