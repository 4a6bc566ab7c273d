#pragma once
// The RTP side of a two-unit link, as a device model on the FPGA window; the
// link is a directory both units share (with RtcpMailboxModel's "rtcp-<n>").
//
// Transmit: each change of a transmit entry (RtpTxTable) is published in
// the link as "rtp-<nic>-<channel>", one line "<destination address> <port>
// <source address> <destination MAC>", or "off" while destination address
// and port are zero, replaced atomically.
//
// Receive: on the 0 -> 1 edge of the receive strobe (0x90340) the entry's
// words (0x90348 enable bit 31 and channel in bits 30-12, 0x90350 and
// 0x90354 the destination address and port) are latched for the NIC in
// 0x90310. A channel receives while its entry is enabled and a transmit
// entry in the link has the same destination address and port. Then the
// connection status (0x90378, for the NIC in 0x90310 and the channel in
// 0x90374) has bit 31 set, the continuity count (0x920a8) reads 0 and the
// activity count (0x92094) 1000 for the channel in 0x92090, and the RTCP
// receive buffer of the same number answers the matching transmit channel's
// "rtcp-<n>"; while a video channel (0 or 3) receives, the RTCP video clock
// (0x920f4) is 4 x the clock in word 49 of its RTCP packet and its valid
// flag (0x920f8) 1. Anything that does not receive reads 0 there.
// Thread-safe: everything runs under the window model's lock.

#include "simboard/FpgaWindowModel.h"
#include "simboard/RtcpMailboxModel.h"
#include "simboard/RtpTxTable.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace SimBoard {

class RtpLinkModel {
public:
    static constexpr unsigned RX_NIC = 0x90310;
    static constexpr unsigned RX_STROBE = 0x90340;
    static constexpr unsigned RX_ENTRY = 0x90344;
    static constexpr unsigned RX_WORD1 = 0x90348;
    static constexpr unsigned RX_WORD3 = 0x90350;
    static constexpr unsigned RX_WORD4 = 0x90354;
    static constexpr unsigned RX_STATUS_CHANNEL = 0x90374;
    static constexpr unsigned RX_STATUS = 0x90378;
    static constexpr unsigned RX_CHANNEL_INDEX = 0x92090;
    static constexpr unsigned RX_ACTIVITY = 0x92094;
    static constexpr unsigned RX_CONTINUITY = 0x920a8;
    static constexpr unsigned RECEIVING_ACTIVITY = 1000;
    static constexpr unsigned CLOCK_WORD = 49;
    // The JPEG XS decoder core: valid, and its input rate in units of 64 bit/s
    // (500 Mbit/s while a video channel receives).
    static constexpr unsigned DECODER_VALID = 0x91898;
    static constexpr unsigned DECODER_INPUT_RATE = 0x918a4;
    static constexpr unsigned DECODING_RATE_COUNT = 7812500;

    // A transmit entry as the link carries it.
    using TxEntry = RtpTxTable::Entry;

    // The table must outlive the model.
    RtpLinkModel(FpgaWindowModel& window, RtcpMailboxModel& mailbox, RtpTxTable& transmit, std::string linkDir);
    ~RtpLinkModel();
    RtpLinkModel(const RtpLinkModel&) = delete;
    RtpLinkModel& operator=(const RtpLinkModel&) = delete;

    // The text of a transmit entry in the link ("off" while unset).
    static std::string Describe(const TxEntry& entry);
    // True while the receive channel (of any NIC) receives.
    bool Receives(unsigned channel) const;

private:
    struct RxEntry {
        bool enabled = false;
        unsigned channel = 0;
        unsigned destination = 0;
        unsigned port = 0;
    };
    void LatchRx();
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
    const std::string m_LinkDir;
    unsigned m_RxStrobe = 0;
    std::map<std::pair<unsigned, unsigned>, std::string> m_Published;
    std::map<std::pair<unsigned, unsigned>, RxEntry> m_Rx;      // by (NIC, entry)
};

} // namespace SimBoard
