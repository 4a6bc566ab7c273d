#pragma once
// The FPGA's RTP transmitter behind its packetisers: sends a packet of a
// transmit channel over UDP to the destination and port of the channel's
// entry (RtpTxTable), from the entry's source address and the given
// source port. While the channel has no destination the packet is dropped.
//
// On the simulated board the packets go to a loopback destination anywhere,
// and to any other one only inside a network namespace other than the
// machine's own (a lab's, see Sys::LinkGate); a refused destination is
// logged once and its packets dropped. Not thread-safe: each packetiser
// holds its own and sends from one thread at a time.

#include "simboard/RtpTxTable.h"

#include <cstddef>
#include <cstdint>
#include <set>

namespace SimBoard {

class RtpSender {
public:
    RtpSender(RtpTxTable& transmit, uint16_t sourcePort);
    ~RtpSender();
    RtpSender(const RtpSender&) = delete;
    RtpSender& operator=(const RtpSender&) = delete;

    // True when the packet left on the channel.
    bool Send(unsigned channel, const uint8_t* packet, size_t size);
    // Whether the channel has a destination now.
    bool Sends(unsigned channel) const;
    // Whether a packet of the channel would leave now: it has a destination
    // this unit may send to and a route there (nothing is sent).
    bool Reaches(unsigned channel);

private:
    bool Allowed(unsigned destination);
    bool Open(unsigned source);

    RtpTxTable& m_Transmit;
    const uint16_t m_SourcePort;
    int m_Socket = -1;
    unsigned m_BoundSource = 0;
    static constexpr size_t REFUSED_KEPT = 64;
    std::set<unsigned> m_Refused; // the destinations logged as refused
};

} // namespace SimBoard
