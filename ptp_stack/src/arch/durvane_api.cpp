/*
 * Reads PTP time-stamp records out of a MAC's transmit and receive FIFOs and switches their
 * capture on and off. The public Tx and Rx methods are thin pairs over shared helpers that take a
 * set argument, 0 or DURVANE_RX, which is added to the register offsets. Every access ends in
 * api_wr, int_read_reg or int_read_multi, which refuse to run until init has given a nonzero base
 * and the callback they need. Taking a record runs status, pop, then data, and the order matters
 * because the pop is what brings a record to the data registers.
 */
#include "src/arch/durvane_api.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Any nonzero value reads as Rx, so a plain flag and DURVANE_RX both work.
const char* Dir(uint32_t set)
{
    return set == 0 ? "Tx" : "Rx";
}

} // namespace

void durvane_api_class::init(ptp_reg_read_fn_t read, ptp_reg_write_fn_t write, ptp_reg_block_read_fn_t block_read,
                             uint32_t base_, uint32_t instance_)
{
    read_fn = read;
    write_fn = write;
    block_read_fn = block_read;
    base = base_;
    instance = instance_;
}

int durvane_api_class::SetPtpPort(uint32_t value)
{
    // Both registers are written even if the first write fails; the transmit error is the one
    // returned when both do.
    const int tx = api_wr(DURVANE_PORT, value);
    const int rx = api_wr(DURVANE_RX + DURVANE_PORT, value);
    return tx != 0 ? tx : rx;
}

int durvane_api_class::api_wr(uint32_t offset, uint32_t value)
{
    if (base == 0 || write_fn == nullptr) {
        printf("WARNING: Attempting Write in uninitailized API (durvane_api_class)\n");
        return -1;
    }
    return write_fn(base + offset, value);
}

int durvane_api_class::int_read_reg(uint32_t offset, uint32_t* value)
{
    if (base == 0 || read_fn == nullptr) {
        printf("WARNING: Attempting Read in uninitailized API (durvane_api_class)\n");
        *value = 0xdeaddead;
        return -1;
    }
    return read_fn(base + offset, value);
}

int durvane_api_class::int_read_multi(uint32_t count, const uint32_t* offsets, uint32_t* values)
{
    if (base == 0 || block_read_fn == nullptr) {
        printf("WARNING: Attempting Block Read in uninitailized API (durvane_api_class)\n");
        return 1;
    }
    // A count of 0 still asks for one element, since malloc(0) may return null and would then look
    // like a failed allocation.
    uint32_t* absolute = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (count ? count : 1)));
    if (absolute == nullptr)
        return -1;
    for (uint32_t i = 0; i < count; ++i)
        absolute[i] = base + offsets[i];
    const int result = block_read_fn(count, absolute, values);
    free(absolute);
    return result;
}

int durvane_api_class::enable_capture(uint32_t set, bool on)
{
    // Here set is only a flag: any nonzero value selects the receive registers.
    const uint32_t offset = (set ? DURVANE_RX : 0) + DURVANE_CONTROL;
    uint32_t control = 0;
    int result = int_read_reg(offset, &control);
    // Without the current value the write is skipped; writing from the zeroed control word would
    // clear the register's other bits.
    if (result != 0) {
        printf("ERROR: durvane[%u] Failed to Read register - Skipping enable_PTP_Capture_%s() (%i)\n", instance,
               Dir(set), result);
        return -1;
    }
    // Bit 0 alone changes: 0x6 becomes 0x7 when switching on and goes back to 0x6 when switching
    // off.
    control = on ? (control | 1u) : (control & ~1u);
    result = api_wr(offset, control);
    if (result != 0) {
        printf("ERROR: durvane[%u] Failed to Write %s Control register - enable_PTP_Capture_%s() (%i)\n", instance,
               Dir(set), Dir(set), result);
        return -1;
    }
    return 0;
}

int durvane_api_class::enable_PTP_Capture_Tx(bool on)
{
    return enable_capture(0, on);
}

int durvane_api_class::enable_PTP_Capture_Rx(bool on)
{
    return enable_capture(DURVANE_RX, on);
}

int durvane_api_class::get_status(uint32_t set, uint32_t* raw)
{
    const int result = int_read_reg(set + DURVANE_STATUS, raw);
    if (result != 0) {
        printf("ERROR: durvane[%u] Failed to Read PTP %s Status register (%i)\n", instance, Dir(set), result);
        return -1;
    }
    // Overflow shares -1 with a failed read, but without a message, and is tested ahead of the
    // empty bit.
    if (*raw & DURVANE_STATUS_OVERFLOW)
        return -1;
    if (*raw & DURVANE_STATUS_EMPTY)
        return 0;
    // The record count sits in bits 8 to 15: a status of 0x300 means three records.
    return static_cast<int>((*raw >> 8) & 0xFF);
}

int durvane_api_class::get_PTP_Status_Tx(uint32_t* raw)
{
    return get_status(0, raw);
}

int durvane_api_class::get_PTP_Status_Rx(uint32_t* raw)
{
    return get_status(DURVANE_RX, raw);
}

// Ends with the register at 0, so the next call again produces a change from 0 to 1.
void durvane_api_class::pop(uint32_t set)
{
    api_wr(set + DURVANE_POP, 0);
    api_wr(set + DURVANE_POP, 1);
    api_wr(set + DURVANE_POP, 0);
}

// The output arguments are written only when a record is returned; on 0 or -1 they keep the
// caller's values.
int durvane_api_class::get_record(uint32_t set, uint32_t identity[3], uint16_t* sequenceId, uint8_t* messageType,
                                  uint32_t* seconds, uint32_t* nanoseconds)
{
    uint32_t status = 0;
    const int level = get_status(set, &status);
    if (level < 0) {
        // Overflow, or a status that cannot be read: the FIFO is emptied,
        // though never past a bound (a read that keeps failing).
        for (uint32_t pops = 0;;) {
            pop(set);
            ++pops;
            uint32_t now = 0;
            // A failed status read does not count as empty, so draining goes on until a good read
            // says so or the limit is reached.
            if (int_read_reg(set + DURVANE_STATUS, &now) == 0 && (now & DURVANE_STATUS_EMPTY))
                break;
            if (pops == DURVANE_DRAIN_LIMIT) {
                printf("ERROR: durvane[%u] PTP %s FIFO not empty after %u pops\n", instance, Dir(set), pops);
                break;
            }
        }
        return -1;
    }
    if (level == 0)
        return 0;

    pop(set);
    uint32_t data[7] = {};
    bool failed = false;
    // All seven words are read even after one fails. The record is already popped by then, so a
    // failure here loses it.
    for (uint32_t i = 0; i < 7; ++i)
        failed |= int_read_reg(set + DURVANE_DATA + 4 * i, &data[i]) != 0;
    if (failed) {
        printf("ERROR: durvane[%u] Failed to Read PTP %s\n", instance, Dir(set));
        return -1;
    }
    // data: 0x54 identity bits 79-48, 0x58 bits 47-16, 0x5c bits 15-0,
    // 0x60 sequenceId, 0x64 messageType, 0x68 seconds, 0x6c nanoseconds.
    identity[0] = (data[1] << 16) | (data[2] & 0xFFFF);
    // For the identity 00112233445566770001, data[0] is 0x00112233, data[1] 0x44556677 and data[2]
    // 0x0001, which gives 0x66770001, 0x22334455 and 0x0011.
    identity[1] = (data[0] << 16) | (data[1] >> 16);
    identity[2] = data[0] >> 16;
    *sequenceId = static_cast<uint16_t>(data[3] & 0xFFFF);
    *messageType = static_cast<uint8_t>(data[4] & 0xF);
    *seconds = data[5];
    *nanoseconds = data[6];
    // The level was read before the pop, so 1 means that the record just taken was the last.
    return level == 1 ? 1 : 2;
}

int durvane_api_class::get_PTP_Tx(uint32_t identity[3], uint16_t* sequenceId, uint8_t* messageType,
                                  uint32_t* seconds, uint32_t* nanoseconds)
{
    return get_record(0, identity, sequenceId, messageType, seconds, nanoseconds);
}

int durvane_api_class::get_PTP_Rx(uint32_t identity[3], uint16_t* sequenceId, uint8_t* messageType,
                                  uint32_t* seconds, uint32_t* nanoseconds)
{
    return get_record(DURVANE_RX, identity, sequenceId, messageType, seconds, nanoseconds);
}
