#pragma once
// The kernel filter of a packet socket that reads Ethernet frames: only
// unfragmented IPv4 UDP to one of the given destination ports passes, the
// rest is dropped in the kernel; and the reading of such a frame.

#include "zq/IpAddress.h"
#include "zq/MacAddress.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZQ {

// The UDP datagram of one Ethernet frame; the payload points into the frame
// and may be empty.
struct UdpFrame_t {
    CMacAddress sourceMac;
    CIpAddress source;
    CIpAddress destination;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    const uint8_t* payload = nullptr;
    size_t length = 0;
};

// Reads an IPv4 UDP frame; false when it is none or its header lengths do
// not fit the frame. Every length is checked before it is used.
bool ParseUdpFrame(const uint8_t* frame, size_t length, UdpFrame_t& out);

// Attaches the filter to the socket (replacing one it had); false with errno
// when the system refused it.
bool AttachUdpPortFilter(int fd, const std::vector<uint16_t>& ports);

} // namespace ZQ
