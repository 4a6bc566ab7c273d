#pragma once
// The unit's RS-232 port: a UART core in the FPGA. Its bytes flow through
// the kernel's character device (opened raw), its line parameters (speed,
// data bits, stop bits, parity, flow control) live in the core's registers
// in the FPGA register window. No thread and no data-engine state of its
// own; the bridge serialises its writers.

#include "zq/Slice.h"

#include <cstddef>
#include <cstdint>
#include <string>

class IMemAdapter;
namespace log4cpp { class Category; }

class Rs232Hal {
public:
    using Bytes = ZQ::CSlice<uint8_t>;

    // UART core registers (window offsets).
    static constexpr unsigned REG_RX_DATA = 0x501000;
    static constexpr unsigned REG_TX_DATA = 0x501004;
    static constexpr unsigned REG_STATUS = 0x501008;
    static constexpr unsigned REG_CONTROL = 0x50100c;
    static constexpr unsigned REG_SPEED = 0x50101c;
    static constexpr unsigned REG_REFERENCE = 0x501020;
    static constexpr unsigned REG_APPLY = 0x501024;
    static constexpr unsigned REG_FORMAT = 0x501028;
    static constexpr unsigned REG_FLOW = 0x50102c;
    static constexpr unsigned REFERENCE_VALUE = 6250000;

    explicit Rs232Hal(IMemAdapter& window);
    ~Rs232Hal();
    Rs232Hal(const Rs232Hal&) = delete;
    Rs232Hal& operator=(const Rs232Hal&) = delete;

    // A board path (resolved below the system root).
    bool Open(const std::string& device);
    bool IsOpen() const { return m_Fd >= 0; }
    // Raw in both directions: no flow-control characters, no line editing,
    // echo or signals, no CR/LF translation, parity marking or stripping of
    // the eighth bit, no output processing; a read returns from one byte on.
    // The line format stays as it is (it lives in the core's registers).
    void SetRawInputMode();
    bool Close();

    // One read of up to the slice's length; blocks until a byte arrives. 0
    // without a device or on failure.
    size_t Read(Bytes& data) const;
    // As Read, waiting at most waitMs for input (0 when none came);
    // WAIT_ALWAYS waits until input comes. The wait goes through
    // ZQ::CThread::Poll: pausing or cancelling the reading thread ends it.
    static constexpr unsigned WAIT_ALWAYS = ~0u;
    size_t Read(Bytes& data, unsigned waitMs) const;
    size_t Write(const Bytes& data) const;
    // Waits until everything written has been sent.
    bool Flush() const;

    // The core's receive and transmit registers, without the device.
    bool ReadByte(uint8_t& byte) const;
    void WriteBytes(const Bytes& data) const;
    void SetInterrupt(uint32_t enable);

    void SetSpeed(uint32_t speed);
    void SetDataBits(uint32_t dataBits);
    void SetStopBits(uint32_t stopBits);
    void SetParity(uint32_t parity);
    void SetFlowControl(uint32_t flowControl);

private:
    void SetField(unsigned reg, unsigned mask, unsigned value);

    log4cpp::Category& m_Logger;
    IMemAdapter& m_Window;
    int m_Fd = -1;
};
