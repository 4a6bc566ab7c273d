/*
 * Models an I2C bus as a map from address to device and runs lists of messages against it. Two
 * locks split the work: m_Lock guards the map, the presence flag and the counter and is held
 * briefly, while m_TransferLock keeps one list of messages from mixing with another. Find gives
 * out two process-wide buses by path.
 */
#include "simboard/I2cBus.h"

#include <cerrno>

namespace SimBoard {

I2cBus::I2cBus(const std::string& path) : m_Path(path) {}

void I2cBus::Attach(uint16_t address, std::shared_ptr<I2cDevice> device)
{
    std::lock_guard<std::mutex> g(m_Lock);
    // Attaching null removes the entry, so no empty pointer gets into the map.
    if (device)
        m_Devices[address] = std::move(device);
    else
        m_Devices.erase(address);
}

void I2cBus::Detach(uint16_t address)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Devices.erase(address);
}

void I2cBus::DetachAll()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Devices.clear();
}

std::shared_ptr<I2cDevice> I2cBus::Device(uint16_t address) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    auto it = m_Devices.find(address);
    return it == m_Devices.end() ? nullptr : it->second;
}

void I2cBus::SetNodePresent(bool present)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_NodePresent = present;
}

bool I2cBus::NodePresent() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_NodePresent;
}

int I2cBus::Transfer(Msg* msgs, size_t count)
{
    // Taken before m_Lock and held to the end, so a register select and the read after it stay
    // together.
    std::lock_guard<std::mutex> t(m_TransferLock);
    {
        std::lock_guard<std::mutex> g(m_Lock);
        ++m_Transfers;
    }
    // Device returns a counted reference, so a device detached in mid-transfer lives until its
    // message is done. The first failure ends the list; earlier messages keep their effect.
    for (size_t i = 0; i < count; ++i) {
        // 7-bit addresses only: anything wider reaches no device.
        std::shared_ptr<I2cDevice> device = msgs[i].address <= 0x7F ? Device(msgs[i].address) : nullptr;
        if (!device)
            return -ENXIO;
        bool ack = msgs[i].read ? device->OnRead(msgs[i].data, msgs[i].length)
                                : device->OnWrite(msgs[i].data, msgs[i].length);
        if (!ack)
            return -ENXIO;
    }
    return 0;
}

uint64_t I2cBus::TransferCount() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Transfers;
}

I2cBus* I2cBus::Find(const std::string& path)
{
    if (path == Bus0().Path())
        return &Bus0();
    if (path == Bus1().Path())
        return &Bus1();
    return nullptr;
}

I2cBus& I2cBus::Bus0()
{
    static I2cBus bus("/dev/i2c-0");
    return bus;
}

I2cBus& I2cBus::Bus1()
{
    static I2cBus bus("/dev/i2c-1");
    return bus;
}

} // namespace SimBoard
