#pragma once
// One Ethernet MAC block's PTP time-stamp capture unit: for every PTP event
// message the MAC sends or receives, the unit queues the message's
// sourcePortIdentity, sequenceId and messageType with the epoch time at
// which it passed, in a transmit and a receive FIFO. Registers are reached
// only through the callbacks given to init; the class takes no lock.
// Failures are reported on standard output ("WARNING:", "ERROR:" lines).

#include "src/arch/ptp_reg_access.h"

#include <cstdint>

class durvane_api_class {
public:
    // Register offsets from the base; the receive set is the transmit set
    // plus DURVANE_RX.
    static constexpr uint32_t DURVANE_RX = 0x100;
    static constexpr uint32_t DURVANE_CONTROL = 0x24;
    static constexpr uint32_t DURVANE_PORT = 0x30;
    static constexpr uint32_t DURVANE_POP = 0x50;
    static constexpr uint32_t DURVANE_DATA = 0x54; // seven words: 0x54 to 0x6c
    static constexpr uint32_t DURVANE_STATUS = 0x70;
    static constexpr uint32_t DURVANE_STATUS_OVERFLOW = 1u << 17;
    static constexpr uint32_t DURVANE_STATUS_EMPTY = 1u << 16;
    // Pops an overflowed FIFO is given to read empty.
    static constexpr uint32_t DURVANE_DRAIN_LIMIT = 256;

    durvane_api_class() = default;

    void init(ptp_reg_read_fn_t read, ptp_reg_write_fn_t write, ptp_reg_block_read_fn_t block_read, uint32_t base,
              uint32_t instance);
    // Writes the port value to the transmit and the receive port register.
    int SetPtpPort(uint32_t value);

    // Base-relative access: 0 on success, -1 (a block read: 1) when not
    // initialised, else the callback's result.
    int api_wr(uint32_t offset, uint32_t value);
    int int_read_reg(uint32_t offset, uint32_t* value);
    int int_read_multi(uint32_t count, const uint32_t* offsets, uint32_t* values);

    int enable_PTP_Capture_Tx(bool on);
    int enable_PTP_Capture_Rx(bool on);
    // -1 on overflow or a failed read, 0 when empty, else the number of
    // records; raw gets the status word.
    int get_PTP_Status_Tx(uint32_t* raw);
    int get_PTP_Status_Rx(uint32_t* raw);
    // Takes one record: 1 when it was the last, 2 when more remain, 0 when
    // the FIFO was empty, -1 on overflow (the FIFO is drained) or a failed
    // read. identity: the 80-bit sourcePortIdentity, least significant
    // 32-bit word first.
    int get_PTP_Tx(uint32_t identity[3], uint16_t* sequenceId, uint8_t* messageType, uint32_t* seconds,
                   uint32_t* nanoseconds);
    int get_PTP_Rx(uint32_t identity[3], uint16_t* sequenceId, uint8_t* messageType, uint32_t* seconds,
                   uint32_t* nanoseconds);

    uint32_t base = 0;     // 0: not initialised
    uint32_t instance = 0; // named in messages
    ptp_reg_read_fn_t read_fn = nullptr;
    ptp_reg_write_fn_t write_fn = nullptr;
    ptp_reg_block_read_fn_t block_read_fn = nullptr;

private:
    int enable_capture(uint32_t set, bool on);
    int get_status(uint32_t set, uint32_t* raw);
    int get_record(uint32_t set, uint32_t identity[3], uint16_t* sequenceId, uint8_t* messageType,
                   uint32_t* seconds, uint32_t* nanoseconds);
    void pop(uint32_t set);
};
