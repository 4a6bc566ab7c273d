#pragma once
// A device on a simulated I2C bus, seen at the wire level: the messages of a
// transfer addressed to it, in order. Implementations are thread-safe.

#include <cstddef>
#include <cstdint>

namespace SimBoard {

class I2cDevice {
public:
    virtual ~I2cDevice() = default;

    // One write message (the bytes after the address). False: not acknowledged.
    virtual bool OnWrite(const uint8_t* data, size_t length) = 0;
    // One read message of length bytes. False: not acknowledged.
    virtual bool OnRead(uint8_t* data, size_t length) = 0;
};

} // namespace SimBoard
