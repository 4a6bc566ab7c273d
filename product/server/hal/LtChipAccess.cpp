/*
 * Turns register operations on one bridge chip into I2C transfers and drives its reset line. The
 * page is state held in the chip: whatever was last written to the page register decides where
 * later reads and writes land, so callers open the window, do their accesses and then close it.
 */
#include "hal/LtChipAccess.h"

#include "zq/Thread.h"

LtChipAccess::LtChipAccess(I2cCommunicator& i2c, GpioController& gpio, unsigned short address,
                           unsigned char controlPage, unsigned resetMio)
    : m_I2c(i2c), m_Gpio(gpio), m_Address(address), m_ControlPage(controlPage), m_ResetMio(resetMio)
{
}

int LtChipAccess::WriteRegister(unsigned char reg, unsigned char value)
{
    return m_I2c.I2cWriteRegister(m_Address, reg, value);
}

int LtChipAccess::ReadRegister(unsigned char reg, unsigned char* out)
{
    return m_I2c.I2cReadRegister(m_Address, reg, out);
}

unsigned char LtChipAccess::Read(unsigned char reg)
{
    unsigned char value = 0;
    // A failed read is forced back to 0, so the caller cannot tell it from a register that holds
    // 0.
    if (ReadRegister(reg, &value) != 0)
        value = 0;
    return value;
}

int LtChipAccess::SelectControlPage()
{
    return WriteRegister(PAGE_REGISTER, m_ControlPage);
}

void LtChipAccess::OpenAccessWindow(unsigned char page)
{
    // The window register is reached from the control page, so the target page must be selected
    // last.
    SelectControlPage();
    WriteRegister(WINDOW_REGISTER, 0x01);
    WriteRegister(PAGE_REGISTER, page);
}

void LtChipAccess::CloseAccessWindow()
{
    SelectControlPage();
    WriteRegister(WINDOW_REGISTER, 0x00);
}

void LtChipAccess::ReadIdentity(unsigned char page, unsigned char* id, unsigned count)
{
    OpenAccessWindow(page);
    for (unsigned i = 0; i < count; ++i)
        id[i] = Read(static_cast<unsigned char>(i));
    CloseAccessWindow();
}

void LtChipAccess::PulseReset()
{
    SetResetLine(false);
    ZQ::CThread::Sleep(RESET_WAIT_MS);
    SetResetLine(true);
    ZQ::CThread::Sleep(RESET_WAIT_MS);
}

void LtChipAccess::SetResetLine(bool high)
{
    m_Gpio.SetValue(m_ResetMio, GpioController::GPIO_PIN_TYPE_MIO, high);
}
