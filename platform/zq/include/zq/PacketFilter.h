#pragma once
// The kernel filter of a packet socket that reads Ethernet frames: only
// unfragmented IPv4 UDP to one of the given destination ports passes, the
// rest is dropped in the kernel.

#include <cstdint>
#include <vector>

namespace ZQ {

// Attaches the filter to the socket (replacing one it had); false with errno
// when the system refused it.
bool AttachUdpPortFilter(int fd, const std::vector<uint16_t>& ports);

} // namespace ZQ
