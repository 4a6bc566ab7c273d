#pragma once
// The simulated I2C buses, one per device node path ("/dev/i2c-0",
// "/dev/i2c-1"): devices are attached at 7-bit addresses; a transfer to an
// address without a device is not acknowledged.

#include "simboard/I2cDevice.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SimBoard {

class I2cBus {
public:
    struct Msg {
        uint16_t address;
        bool read;
        uint8_t* data;
        size_t length;
    };

    explicit I2cBus(const std::string& path);
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;

    const std::string& Path() const { return m_Path; }

    // Places a device at an address (replacing what was there) or removes it.
    void Attach(uint16_t address, std::shared_ptr<I2cDevice> device);
    void Detach(uint16_t address);
    void DetachAll();
    std::shared_ptr<I2cDevice> Device(uint16_t address) const;

    // Whether the device node exists: opening a missing node fails.
    void SetNodePresent(bool present);
    bool NodePresent() const;

    // Runs the messages as one transfer (repeated starts between them) while
    // no other transfer runs on the bus. 0, or -ENXIO when a message is not
    // acknowledged (the messages after it are not sent).
    int Transfer(Msg* msgs, size_t count);

    // Transfers run so far (acknowledged or not).
    uint64_t TransferCount() const;

    // The two buses of the board; nullptr for any other path.
    static I2cBus* Find(const std::string& path);
    static I2cBus& Bus0();
    static I2cBus& Bus1();

private:
    const std::string m_Path;
    mutable std::mutex m_Lock;     // devices and node state
    std::mutex m_TransferLock;     // one transfer at a time
    std::map<uint16_t, std::shared_ptr<I2cDevice>> m_Devices;
    bool m_NodePresent = true;
    uint64_t m_Transfers = 0;
};

} // namespace SimBoard
