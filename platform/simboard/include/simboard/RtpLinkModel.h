#pragma once
// The RTP side of a two-unit link, as a device model on the FPGA window; the
// link is a directory both units share (with RtcpMailboxModel's "rtcp-<n>").
//
// Transmit: each change of a transmit entry (RtpTxTable) is published in
// the link as "rtp-<nic>-<channel>", one line "<destination address> <port>
// <source address> <destination MAC>", or "off" while destination address
// and port are zero, replaced atomically.
//
// Receive: a channel whose enabled entry in the depacketiser's filter table
// (RtpDepacketiserModel) has the destination address and port of a
// transmit entry in the link is fed by that transmit channel: the RTCP
// receive buffer of the same number answers the matching transmit channel's
// "rtcp-<n>"; while a video channel (0 or 3) is fed, the RTCP video clock
// (0x920f4) is 4 x the clock in word 49 of its RTCP packet and its valid
// flag (0x920f8) 1. The media themselves, and the status they give, come
// over the network (RtpDepacketiserModel).
// Thread-safe: everything runs under the window model's lock.

#include "simboard/FpgaWindowModel.h"
#include "simboard/RtcpMailboxModel.h"
#include "simboard/RtpDepacketiserModel.h"
#include "simboard/RtpTxTable.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace SimBoard {

class RtpLinkModel {
public:
    static constexpr unsigned CLOCK_WORD = 49;

    // A transmit entry as the link carries it.
    using TxEntry = RtpTxTable::Entry;

    // Both tables must outlive the model.
    RtpLinkModel(FpgaWindowModel& window, RtcpMailboxModel& mailbox, RtpTxTable& transmit,
                 const RtpDepacketiserModel& receiver, std::string linkDir);
    ~RtpLinkModel();
    RtpLinkModel(const RtpLinkModel&) = delete;
    RtpLinkModel& operator=(const RtpLinkModel&) = delete;

    // The text of a transmit entry in the link ("off" while unset).
    static std::string Describe(const TxEntry& entry);
    // True while the receive channel (of any NIC) is fed by the link.
    bool Receives(unsigned channel) const;

private:
    void Publish(unsigned nic, unsigned channel, const TxEntry& entry);
    // The transmit channel of the link that feeds a receive channel of the
    // NIC given (any NIC when nic < 0), or -1.
    int Source(int nic, unsigned channel) const;
    // Whether a video channel receives.
    bool VideoReceives() const;
    std::vector<unsigned> RtcpPacket(unsigned txChannel) const;

    FpgaWindowModel& m_Window;
    RtcpMailboxModel& m_Mailbox;
    RtpTxTable& m_Transmit;
    const RtpDepacketiserModel& m_Receiver;
    const std::string m_LinkDir;
    std::map<std::pair<unsigned, unsigned>, std::string> m_Published;
};

} // namespace SimBoard
