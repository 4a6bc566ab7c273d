#pragma once
// The FPGA's RTP transmit-channel entries, as a device model on the FPGA
// window: on the 0 -> 1 edge of the transmit strobe (0x90220) the entry
// register (0x90224: NIC in bits 6-5, field in bits 4-3, channel in bits
// 2-0) and its two words (0x90228, 0x9022c) are latched into the channel's
// destination IP (field 0), destination port and MAC (field 1) or source
// IP (field 2); field 3 (source port and MAC) is not kept. The models that
// send (the packetisers) and the link between two units read the entries
// from here. Thread-safe: everything runs under the window model's lock.

#include "simboard/FpgaWindowModel.h"

#include <functional>
#include <map>
#include <utility>

namespace SimBoard {

class RtpTxTable {
public:
    static constexpr unsigned STROBE = 0x90220;
    static constexpr unsigned ENTRY = 0x90224;
    static constexpr unsigned WORD1 = 0x90228;
    static constexpr unsigned WORD2 = 0x9022c;

    struct Entry {
        unsigned destination = 0; // IPv4 address, host order
        unsigned port = 0;
        unsigned source = 0;
        unsigned macHigh = 0; // MAC bytes 0-3
        unsigned macLow = 0;  // MAC bytes 4-5 in bits 31-16
        bool Sends() const { return destination != 0 && port != 0; }
    };
    // Called inside the window model's lock after an entry changed.
    using Changed = std::function<void(unsigned nic, unsigned channel, const Entry& entry)>;

    explicit RtpTxTable(FpgaWindowModel& window);
    ~RtpTxTable();
    RtpTxTable(const RtpTxTable&) = delete;
    RtpTxTable& operator=(const RtpTxTable&) = delete;

    // The listener's call; an empty one removes it. One per listener (a
    // key that the listener owns, e.g. its address).
    void OnChange(const void* listener, Changed changed);
    // The entry of a channel on the first NIC where it has a destination
    // (an empty entry when none has).
    Entry Sending(unsigned channel) const;

private:
    void Latch();

    FpgaWindowModel& m_Window;
    unsigned m_Strobe = 0;
    std::map<std::pair<unsigned, unsigned>, Entry> m_Entries; // by (NIC, channel)
    std::map<const void*, Changed> m_Changed;
};

} // namespace SimBoard
