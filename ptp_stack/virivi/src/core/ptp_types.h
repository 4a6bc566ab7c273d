#pragma once
// Records the stack's modules share: identities, clock quality and the
// address of a peer.

#include <cstdint>

struct ptp_PortIdentity_t {
    uint64_t clockIdentity;   // first octet on the wire most significant
    uint16_t portNumber;
};

struct ptp_ClockQuality_t {
    uint32_t clockClass;      // only the low octet goes on the wire
    uint8_t clockAccuracy;
    uint16_t offsetScaledLogVariance;
};

// A peer's address: IPv4 (first wire octet most significant) and MAC in
// wire order. The destination of a unicast send, the sender of a message.
struct ptp_net_address_t {
    uint32_t ip;
    uint8_t mac[6];
};
