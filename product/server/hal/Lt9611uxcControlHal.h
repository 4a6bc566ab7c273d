#pragma once
// The DSI-to-HDMI bridge between the FPGA's MIPI DSI output and the HDMI
// transmitter (LT9611UXC at 0x2B on "/dev/i2c-0", reset line MIO 1): output
// timing, YCbCr 4:4:4 to RGB packing, CEC frames to the display, the
// display's EDID, the MIPI receiver's CRC status, the identity and the
// start-up firmware update.
//
// Every operation reaches its page through the access window (0xEE = 1 on
// page 0x80) and holds the chip mutex "Lt9611uxcControlHal" for the whole
// sequence; the reset-line operations take no lock.

#include "hal/LtChipAccess.h"
#include "lontium/DataConvertor.h"
#include "zq/Mutex.h"
#include "zq/Slice.h"

#include <cstdint>
#include <vector>

namespace log4cpp { class Category; }

class Lt9611uxcControlHal {
public:
    static constexpr unsigned short LT9611UXC_I2C_ADDR = 0x2B;
    static constexpr unsigned LT9611UXC_RESET_MIO = 1;
    static constexpr unsigned EDID_LENGTH = 256;
    // The longest CEC frame: header, opcode and 14 operands.
    static constexpr unsigned CEC_FRAME_MAX = 16;
    // The EDID the chip delivers when it has none from a display.
    static const unsigned char DEFAULT_EDID[EDID_LENGTH];

    // The reverse of the system-wide Enable_e.
    enum Enable_e : uint32_t { LT9611UXC_ENABLE = 0, LT9611UXC_DISABLE = 1 };

    struct VideoTiming_t {
        uint16_t m_HTotal;
        uint16_t m_HActive;
        uint16_t m_HFrontPorch;
        uint16_t m_HSyncWidth;
        uint16_t m_VTotal;
        uint16_t m_VActive;
        uint16_t m_VFrontPorch;
        uint16_t m_VSyncWidth;
    };

    // Pulses the reset line, checks the identity (logged only) and updates
    // the firmware from "/srv/lontium/" when the image has another version.
    Lt9611uxcControlHal(I2cCommunicator& i2c, GpioController& gpio);
    ~Lt9611uxcControlHal();
    Lt9611uxcControlHal(const Lt9611uxcControlHal&) = delete;
    Lt9611uxcControlHal& operator=(const Lt9611uxcControlHal&) = delete;

    bool VerifyChipId();
    // The timing registers of page 0xD0, then the chip takes them.
    void SetVideoTiming(const VideoTiming_t& timing);
    // The 15 register bytes from 0x0D: big-endian pairs of total height,
    // active height, total width, active width, the vertical sync width, then
    // 12-bit pairs of horizontal sync width, vertical and horizontal front porch.
    std::vector<unsigned char> TranslateTimingToRegData(const VideoTiming_t& timing);
    void PackageYuv444ToRgb888(Enable_e enable);
    // Image View On (enable) or Standby.
    void SetCecPower(Enable_e enable);
    // Mute (enable) or Restore Volume, as User Control Pressed.
    void SetCecAudioMute(Enable_e enable);
    // A whole frame, header byte first; a frame longer than CEC_FRAME_MAX is
    // refused and nothing is written.
    void SetCecCustomCommand(const std::vector<unsigned char>& frame);
    unsigned char GetMipiRxCrcFifoStatus();
    void ClearMipiRxCrcFifoStatus();
    // The display's EDID (256 bytes), or an empty slice when the chip
    // delivers its default EDID.
    ZQ::CSlice<unsigned char> GetDownstreamEdid();
    // Reset and Enable: reset line low 100 ms, high 100 ms. Disable: low.
    void Reset();
    void Enable();
    void Disable();
    void UpdateFirmware();

    // Single registers on the current page; results as I2cCommunicator.
    int WriteRegister(unsigned char reg, unsigned char value);
    int ReadRegister(unsigned char reg, unsigned char* out);

private:
    void SendCecFrame(const std::vector<unsigned char>& frame);

    LtChipAccess m_Chip;
    DataConvertor m_Convertor;
    ZQ::CMutex m_Mutex;
    log4cpp::Category& m_Logger;
};
