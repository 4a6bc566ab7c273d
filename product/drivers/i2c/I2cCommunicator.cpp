/*
 * Binds one object to one I2C bus and forwards its register and message calls to the operation
 * table in that bus's handle. The constructor finds the index, initialises the handle and opens
 * the bus, in that order; the transfers then turn any nonzero result into -1.
 */
#include "i2c/I2cCommunicator.h"

#include <log4cpp/Category.hh>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {
// Selects I2C_SLAVE_FORCE, which sets the address even when a kernel driver has claimed it.
constexpr int FORCE = 1;
}

I2cCommunicator::I2cCommunicator(char const* path)
    : m_Index(I2C_FAILURE), m_Handle(nullptr), m_Logger(log4cpp::Category::getInstance("qrl.i2ccommunicator"))
{
    m_Index = i2c_get_index(path);
    // Checked in every build: an unknown bus is a programming error.
    if (m_Index == I2C_FAILURE) {
        fprintf(stderr, "%s:%d: %s: Assertion `m_Index != I2C_FAILURE' failed.\n", __FILE__, __LINE__,
                __func__);
        std::abort();
    }
    // Fills the operation table used from here on and resets the descriptor to -1. The handle
    // belongs to the bus, not to this object, so a bus takes one communicator at a time.
    i2c_init_handle(m_Index);
    m_Handle = i2c_get_handle(m_Index);
    // A failed open is only logged: the descriptor stays -1, and later transfers return -1.
    if (m_Handle->ops.i2c_open_bus(m_Handle) != 0)
        m_Logger.error("i2c_open_bus i2c-%d fail to open", m_Index);
    else
        m_Logger.debug("i2c_open_bus i2c-%d open successfully", m_Index);
}

I2cCommunicator::~I2cCommunicator()
{
    m_Handle->ops.i2c_close_bus(m_Handle);
}

int I2cCommunicator::I2cReadRegister(unsigned short address, unsigned char reg, unsigned char* out)
{
    return m_Handle->ops.i2c_read(m_Handle, address, reg, out, FORCE) == 0 ? 0 : -1;
}

int I2cCommunicator::I2cWriteRegister(unsigned short address, unsigned char reg, unsigned char value)
{
    return m_Handle->ops.i2c_write(m_Handle, address, reg, value, FORCE) == 0 ? 0 : -1;
}

int I2cCommunicator::I2cSmbusReg8bitRead(unsigned short address, unsigned char reg, unsigned char* out)
{
    return I2cReadRegister(address, reg, out);
}

int I2cCommunicator::I2cSmbusReg8bitWrite(unsigned short address, unsigned char reg, unsigned char value)
{
    return I2cWriteRegister(address, reg, value);
}

int I2cCommunicator::I2cReg8bitRead(unsigned short address, unsigned char* buffer, unsigned int length)
{
    // A length beyond int is refused like an empty one.
    const int n = length > INT_MAX ? -1 : static_cast<int>(length);
    return m_Handle->ops.i2c_receive_msg(m_Handle, address, buffer, n) == 0 ? 0 : -1;
}

int I2cCommunicator::I2cReg8bitWrite(unsigned short address, const unsigned char* buffer, int length)
{
    return m_Handle->ops.i2c_write_msg(m_Handle, address, buffer, length) == 0 ? 0 : -1;
}
