#pragma once
// Register access of one HDMI bridge chip: single registers on the chip's
// I2C address, the page register (0xFF), the access window that reaches the
// other pages from the chip's control page (0xEE = 1), and the chip's reset
// line. It takes no lock: the chip classes serialise their sequences.

#include "gpio/GpioController.h"
#include "i2c/I2cCommunicator.h"

class LtChipAccess {
public:
    static constexpr unsigned char PAGE_REGISTER = 0xFF;
    static constexpr unsigned char WINDOW_REGISTER = 0xEE;
    static constexpr unsigned RESET_WAIT_MS = 100;

    LtChipAccess(I2cCommunicator& i2c, GpioController& gpio, unsigned short address, unsigned char controlPage,
                 unsigned resetMio);

    // Single registers on the current page; results as I2cCommunicator.
    int WriteRegister(unsigned char reg, unsigned char value);
    int ReadRegister(unsigned char reg, unsigned char* out);
    // The register's value, 0 when the chip does not answer.
    unsigned char Read(unsigned char reg);
    // Selects the control page; the result of the write.
    int SelectControlPage();
    // From the control page: window open, then the page selected.
    void OpenAccessWindow(unsigned char page);
    // Back on the control page with the window closed.
    void CloseAccessWindow();
    // The chip's identity: count bytes from register 0 of the page, through
    // the access window.
    void ReadIdentity(unsigned char page, unsigned char* id, unsigned count);

    // Reset line low RESET_WAIT_MS, then high RESET_WAIT_MS.
    void PulseReset();
    // High: running; low: held in reset.
    void SetResetLine(bool high);

private:
    I2cCommunicator& m_I2c;
    GpioController& m_Gpio;
    const unsigned short m_Address;
    const unsigned char m_ControlPage;
    const unsigned m_ResetMio;
};
