#pragma once
// The PTP time-stamp capture unit of the FPGA's Ethernet MAC at 0x90400, as
// a device model on the FPGA window: a transmit and a receive FIFO of time
// stamp records, at most 255 each (the status counts them in 8 bits).
//
// Registers (offsets from the base; the receive set is the transmit set
// plus 0x100): 0x24 control, bit 0 captures; 0x50 pop: a 0 -> 1 write moves
// the oldest record into the data registers 0x54 (clockIdentity octets 0-3,
// first octet most significant), 0x58 (octets 4-7), 0x5c (portNumber),
// 0x60 (sequenceId), 0x64 (messageType), 0x68 (seconds), 0x6c
// (nanoseconds); 0x70 status: bit 17 overflow, bit 16 empty, bits 15-8 the
// number of records. A record pushed while capture is off is not taken; one
// pushed into a full FIFO is dropped and sets the overflow bit, which stays
// set until a pop leaves the FIFO empty. A pop of an empty FIFO changes no
// data register.
//
// Records are pushed by tests, or come from the unit's tap of a link: given
// the epoch counter (on the same window), a write of port n to the port
// register (0x30) opens, through the link gate, a packet socket for every
// frame on "eth<n>" with the kernel's time stamps (SO_TIMESTAMPNS),
// filtered to UDP port 319. Each PTP event message on it becomes a record,
// an outgoing frame in the transmit FIFO and an incoming one in the
// receive FIFO, its time the kernel's time stamp turned into the epoch
// with the mapping in force at that instant. The tap is drained whenever a
// FIFO status is read; the kernel hands a frame to packet taps before it
// reaches the sockets, so the record of a received message is there when
// the stack asks for it. The capture-enable bits gate these records as
// any other, by the frame's own time: a frame that came while capture was
// off gets no record, even when the tap is read after capture came on.
// Thread-safe: the hooks run under the window model's lock, and every
// method takes it.

#include "simboard/FpgaWindowModel.h"
#include "simboard/PtpTimerModel.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>

namespace SimBoard {

class PtpTimestampModel {
public:
    static constexpr unsigned BASE = 0x90400;
    static constexpr unsigned RX = 0x100; // the receive set, from the transmit set
    static constexpr unsigned CONTROL = 0x24;
    static constexpr unsigned PORT = 0x30;
    static constexpr unsigned POP = 0x50;
    static constexpr unsigned IDENTITY_HIGH = 0x54;
    static constexpr unsigned IDENTITY_MIDDLE = 0x58;
    static constexpr unsigned PORT_NUMBER = 0x5c;
    static constexpr unsigned SEQUENCE_ID = 0x60;
    static constexpr unsigned MESSAGE_TYPE = 0x64;
    static constexpr unsigned SECONDS = 0x68;
    static constexpr unsigned NANOSECONDS = 0x6c;
    static constexpr unsigned STATUS = 0x70;
    static constexpr unsigned STATUS_OVERFLOW = 1u << 17;
    static constexpr unsigned STATUS_EMPTY = 1u << 16;
    static constexpr size_t DEPTH = 255;

    enum class Fifo { Tx, Rx };

    struct Record {
        std::array<uint8_t, 8> clockIdentity{};
        uint16_t portNumber = 0;
        uint16_t sequenceId = 0;
        uint8_t messageType = 0;
        uint32_t seconds = 0;
        uint32_t nanoseconds = 0;
    };

    static constexpr uint16_t EVENT_PORT = 319;

    // Without a time base the unit has no tap.
    explicit PtpTimestampModel(FpgaWindowModel& window, unsigned base = BASE, const PtpTimerModel* timeBase = nullptr);
    ~PtpTimestampModel();
    PtpTimestampModel(const PtpTimestampModel&) = delete;
    PtpTimestampModel& operator=(const PtpTimestampModel&) = delete;

    // The unit time-stamped a message: false when capture is off or the FIFO
    // was full (the record is dropped; overflow).
    bool Push(Fifo fifo, const Record& record);
    size_t Level(Fifo fifo) const;
    bool Overflow(Fifo fifo) const;
    // The interface the tap is open on, "" when none.
    std::string TapInterface() const;

private:
    struct Queue {
        std::deque<Record> records;
        bool overflow = false;
        unsigned popLevel = 0;
        int64_t capturingSinceNs = 0; // host time capture last came on; -1 off
    };

    unsigned Reg(Fifo fifo, unsigned offset) const { return m_Base + (fifo == Fifo::Rx ? RX : 0) + offset; }
    Queue& Of(Fifo fifo) { return m_Queues[fifo == Fifo::Rx ? 1 : 0]; }
    const Queue& Of(Fifo fifo) const { return m_Queues[fifo == Fifo::Rx ? 1 : 0]; }
    void Pop(Fifo fifo);
    bool PushLocked(Fifo fifo, const Record& record);
    void OpenTap(unsigned port);
    void CloseTap();
    void DrainTap();
    void TakeFrame(const uint8_t* frame, size_t length, bool outgoing, int64_t hostNs);

    FpgaWindowModel& m_Window;
    const unsigned m_Base;
    Queue m_Queues[2];
    const PtpTimerModel* const m_TimeBase;
    int m_Tap = -1;
    std::string m_TapInterface;
};

} // namespace SimBoard
