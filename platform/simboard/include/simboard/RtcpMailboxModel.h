#pragma once
// The FPGA's RTCP mailboxes, as a device model on the FPGA window.
//
// Transmit: on the 0 -> 1 edge of the strobe (0x91260) the data register
// (0x91268) is latched as word (address & 63) of buffer (address >> 6),
// the address being 0x91264. Receive: after the index register (0x92124) is
// written, the data register (0x92128) answers that word of the buffer
// selected in 0x92120; buffers a test did not fill answer zeros. The RTCP
// video clock (0x920f4, valid flag 0x920f8) is set by a test.
//
// HDR metadata, for the HDR relay: on the 0 -> 1 edge of the send strobe
// (0x91510) the data register (0x91518) is latched as word [0x91514] of the
// send buffer; after the receive index (0x91d10) is written, the receive
// data register (0x91d14) answers word (index - 3) of the packet a test set.
//
// The transmitting half of a two-unit link (RtpLinkModel is the receiving
// half): with a link directory, a
// transmit buffer whose last word (its header's length + 1 words) is latched
// is also written there as "rtcp-<buffer>", the packet's words big-endian,
// replaced atomically.
// Thread-safe: everything runs under the window model's lock.

#include "simboard/FpgaWindowModel.h"

#include <map>
#include <string>
#include <vector>

namespace SimBoard {

class RtcpMailboxModel {
public:
    static constexpr unsigned TX_STROBE = 0x91260;
    static constexpr unsigned TX_ADDRESS = 0x91264;
    static constexpr unsigned TX_DATA = 0x91268;
    static constexpr unsigned RX_BUFFER = 0x92120;
    static constexpr unsigned RX_INDEX = 0x92124;
    static constexpr unsigned RX_DATA = 0x92128;
    static constexpr unsigned VIDEO_CLOCK = 0x920f4;
    static constexpr unsigned VIDEO_CLOCK_VALID = 0x920f8;
    static constexpr unsigned BUFFER_WORDS = 64;
    static constexpr unsigned HDR_TX_STROBE = 0x91510;
    static constexpr unsigned HDR_TX_INDEX = 0x91514;
    static constexpr unsigned HDR_TX_DATA = 0x91518;
    static constexpr unsigned HDR_RX_INDEX = 0x91d10;
    static constexpr unsigned HDR_RX_DATA = 0x91d14;
    static constexpr unsigned HDR_RX_FIRST_WORD = 3; // the packet starts at this index

    // linkDir: a host directory for the packets, empty for none.
    explicit RtcpMailboxModel(FpgaWindowModel& window, std::string linkDir = "");
    ~RtcpMailboxModel();
    RtcpMailboxModel(const RtcpMailboxModel&) = delete;
    RtcpMailboxModel& operator=(const RtcpMailboxModel&) = delete;

    // The words latched into a transmit buffer so far (BUFFER_WORDS, zeros
    // where nothing was latched), and how many latches it saw.
    std::vector<unsigned> TxBuffer(unsigned buffer) const;
    unsigned TxLatches(unsigned buffer) const;
    // What a receive buffer holds (words past the vector read 0).
    void SetRxBuffer(unsigned buffer, std::vector<unsigned> words);
    // The measured RTCP video clock as the FPGA reports it (4 x the clock).
    void SetVideoClock(unsigned raw, bool valid);
    // The HDR send buffer (BUFFER_WORDS, zeros where nothing was latched) and
    // the received HDR packet the receive registers answer.
    std::vector<unsigned> HdrTxBuffer() const;
    void SetHdrRxPacket(std::vector<unsigned> words);

private:
    void WriteLinkFile(unsigned buffer, const std::vector<unsigned>& words, unsigned count) const;

    FpgaWindowModel& m_Window;
    const std::string m_LinkDir;
    unsigned m_Strobe = 0;
    std::map<unsigned, std::vector<unsigned>> m_Tx;
    std::map<unsigned, unsigned> m_TxLatches;
    std::map<unsigned, std::vector<unsigned>> m_Rx;
    unsigned m_HdrStrobe = 0;
    std::vector<unsigned> m_HdrTx = std::vector<unsigned>(BUFFER_WORDS, 0);
    std::vector<unsigned> m_HdrRx;
};

} // namespace SimBoard
