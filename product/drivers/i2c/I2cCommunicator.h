#pragma once
// One I2C bus ("/dev/i2c-0" or "/dev/i2c-1") for the classes that read and
// write single registers of the chips on it. It opens the bus when built and
// closes it when destroyed; results are 0 or -1 (the access layer prints the
// failures).

#include "i2c/i2c_access.h"

namespace log4cpp { class Category; }

class I2cCommunicator {
public:
    // Any path other than the two bus paths ends the process.
    explicit I2cCommunicator(char const* path);
    ~I2cCommunicator();
    I2cCommunicator(const I2cCommunicator&) = delete;
    I2cCommunicator& operator=(const I2cCommunicator&) = delete;

    int I2cReadRegister(unsigned short address, unsigned char reg, unsigned char* out);
    int I2cWriteRegister(unsigned short address, unsigned char reg, unsigned char value);
    int I2cSmbusReg8bitRead(unsigned short address, unsigned char reg, unsigned char* out);
    int I2cSmbusReg8bitWrite(unsigned short address, unsigned char reg, unsigned char value);
    // A plain read or write message of length bytes (no register phase).
    int I2cReg8bitRead(unsigned short address, unsigned char* buffer, unsigned int length);
    int I2cReg8bitWrite(unsigned short address, const unsigned char* buffer, int length);

private:
    int m_Index;
    I2cHandle_t* m_Handle;
    log4cpp::Category& m_Logger;
};
