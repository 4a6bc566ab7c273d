/*
 * Programs the output timing, packing and CEC frames of the transmitter chip and reads back its
 * CRC status and the EDID of the connected display. Register sequences take m_Mutex, open the
 * access window for one page, do their accesses and close the window again. The single-register
 * methods and the reset-line methods take no lock themselves. The power, mute and custom CEC calls
 * all end in SendCecFrame, which does the locking for them. Construction resets the chip, checks
 * its identity and then runs the firmware update.
 */
#include "hal/Lt9611uxcControlHal.h"

#include "lontium/LontiumFirmware.h"
#include "lontium/lt9611uxc_flash.h"

#include <log4cpp/Category.hh>

#include <algorithm>

namespace {

constexpr unsigned char PAGE_DEFAULT = 0x80;
constexpr unsigned char PAGE_IDENTITY = 0x81;
constexpr unsigned char PAGE_VIDEO = 0xB0;
constexpr unsigned char PAGE_TIMING = 0xD0;

constexpr unsigned char TIMING_FIRST = 0x0D;
constexpr unsigned char TIMING_APPLY = 0x28;
constexpr unsigned char PACKING = 0x2B;
constexpr unsigned char CEC_SEND = 0x24;
constexpr unsigned char CEC_LENGTH = 0x41;
constexpr unsigned char CEC_DATA = 0x42;
constexpr unsigned char EDID_MODE = 0x0B;
constexpr unsigned char EDID_INDEX = 0x0A;
constexpr unsigned char EDID_DATA = 0xB0;
constexpr unsigned char CRC_STATUS = 0x97;
// The same number as EDID_INDEX, but on the timing page instead of the video page; the open window
// decides which register is meant.
constexpr unsigned char CRC_CLEAR = 0x0A;

// CEC: from logical address 4 (playback device) to the TV.
constexpr unsigned char CEC_HEADER_TO_TV = 0x40;
constexpr unsigned char CEC_IMAGE_VIEW_ON = 0x04;
constexpr unsigned char CEC_STANDBY = 0x36;
constexpr unsigned char CEC_USER_CONTROL_PRESSED = 0x44;
// These two user control codes set a definite state, unlike the toggling mute key, so repeating a
// call does not undo it.
constexpr unsigned char CEC_MUTE = 0x65;
constexpr unsigned char CEC_RESTORE_VOLUME = 0x66;

} // namespace

// Manufacturer "XXX", monitor name "AAA", with a CTA-861 extension block.
const unsigned char Lt9611uxcControlHal::DEFAULT_EDID[EDID_LENGTH] = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x63, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x06, 0x16, 0x01, 0x03, 0x80, 0x00, 0x00, 0x00, 0x0A, 0xD7, 0xA5, 0xA2, 0x59, 0x4A, 0x96, 0x24,
    0x14, 0x50, 0x54, 0xAF, 0xCE, 0x00, 0xD1, 0xC0, 0xB3, 0x00, 0x81, 0x00, 0x81, 0x80, 0x81, 0x40,
    0x81, 0xC0, 0x01, 0x01, 0x01, 0x01, 0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C,
    0x45, 0x00, 0x3F, 0x43, 0x21, 0x00, 0x00, 0x1E, 0x66, 0x21, 0x50, 0xB0, 0x51, 0x00, 0x1B, 0x30,
    0x40, 0x70, 0x36, 0x00, 0x3F, 0x43, 0x21, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x32,
    0x4C, 0x1E, 0x50, 0x10, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0xFC,
    0x00, 0x41, 0x41, 0x41, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x01, 0x7A,
    0x02, 0x03, 0x22, 0x71, 0x50, 0x90, 0x05, 0x04, 0x03, 0x07, 0x02, 0x06, 0x01, 0x1F, 0x14, 0x13,
    0x12, 0x16, 0x11, 0x15, 0x20, 0x23, 0x09, 0x07, 0x07, 0x68, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x88,
    0x20, 0xC0, 0x01, 0x1D, 0x00, 0x72, 0x51, 0xD0, 0x1E, 0x20, 0x6E, 0x28, 0x55, 0x00, 0xC4, 0x8E,
    0x21, 0x00, 0x00, 0x1E, 0x8C, 0x0A, 0xD0, 0x8A, 0x20, 0xE0, 0x2D, 0x10, 0x10, 0x3E, 0x96, 0x00,
    0xC4, 0x8E, 0x21, 0x00, 0x00, 0x7F, 0x01, 0x1D, 0x80, 0xD0, 0x72, 0x1C, 0x16, 0x20, 0x10, 0x2C,
    0x25, 0x80, 0xC4, 0x8E, 0x21, 0x00, 0x00, 0x9E, 0x01, 0x1D, 0x00, 0xBC, 0x52, 0xD0, 0x1E, 0x20,
    0xB8, 0x28, 0x55, 0x40, 0xC4, 0x8E, 0x21, 0x00, 0x00, 0x1E, 0x8C, 0x0A, 0xD0, 0x90, 0x20, 0x40,
    0x31, 0x20, 0x0C, 0x40, 0x55, 0x00, 0xC4, 0x8E, 0x21, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0xEA,
};

Lt9611uxcControlHal::Lt9611uxcControlHal(I2cCommunicator& i2c, GpioController& gpio)
    : m_Chip(i2c, gpio, LT9611UXC_I2C_ADDR, PAGE_DEFAULT, LT9611UXC_RESET_MIO)
    , m_Mutex("Lt9611uxcControlHal")
    , m_Logger(log4cpp::Category::getInstance("qrl.lt9611uxccontrolhal"))
{
    Reset();
    VerifyChipId();
    UpdateFirmware();
}

Lt9611uxcControlHal::~Lt9611uxcControlHal() = default;

// The register belongs to whichever page is selected, so a call is only meaningful inside a
// sequence that has chosen the page.
int Lt9611uxcControlHal::WriteRegister(unsigned char reg, unsigned char value)
{
    return m_Chip.WriteRegister(reg, value);
}

int Lt9611uxcControlHal::ReadRegister(unsigned char reg, unsigned char* out)
{
    return m_Chip.ReadRegister(reg, out);
}

// All three identity bytes must match. A mismatch is logged and returned; the constructor ignores
// the result and carries on.
bool Lt9611uxcControlHal::VerifyChipId()
{
    ZQ::CAutoLock lock(m_Mutex);
    unsigned char id[3];
    m_Chip.ReadIdentity(PAGE_IDENTITY, id, 3);
    if (id[0] == 0x17 && id[1] == 0x04 && id[2] == 0x93) {
        m_Logger.debug("LT9611UX Chip ID = 0x%02x%02x%02x is correct", id[0], id[1], id[2]);
        return true;
    }
    m_Logger.error("LT9611UX Chip ID = 0x%02x%02x%02x is incorrect, check with Reset timing or I2C communication",
                   id[0], id[1], id[2]);
    return false;
}

// Produces fifteen bytes in the exact order of the registers from 0x0D to 0x1B, high byte before
// low, so reordering the list would put values into the wrong registers. A vertical total of 1125
// (0x0465) becomes 0x04, 0x65. The vertical sync width has one byte and so must not exceed 255;
// the horizontal sync width and both front porches have 12 bits, at most 4095.
std::vector<unsigned char> Lt9611uxcControlHal::TranslateTimingToRegData(const VideoTiming_t& t)
{
    auto high = [](uint16_t v) { return static_cast<unsigned char>(v >> 8); };
    auto high12 = [](uint16_t v) { return static_cast<unsigned char>((v >> 8) & 0x0F); };
    auto low = [](uint16_t v) { return static_cast<unsigned char>(v & 0xFF); };
    return {high(t.m_VTotal),       low(t.m_VTotal),      high(t.m_VActive),     low(t.m_VActive),
            high(t.m_HTotal),       low(t.m_HTotal),      high(t.m_HActive),     low(t.m_HActive),
            low(t.m_VSyncWidth),    high12(t.m_HSyncWidth), low(t.m_HSyncWidth), high12(t.m_VFrontPorch),
            low(t.m_VFrontPorch),   high12(t.m_HFrontPorch), low(t.m_HFrontPorch)};
}

void Lt9611uxcControlHal::SetVideoTiming(const VideoTiming_t& timing)
{
    // Translated before locking, since this step does not touch the chip.
    const std::vector<unsigned char> bytes = TranslateTimingToRegData(timing);
    ZQ::CAutoLock lock(m_Mutex);
    m_Chip.OpenAccessWindow(PAGE_TIMING);
    for (size_t i = 0; i < bytes.size(); ++i)
        WriteRegister(static_cast<unsigned char>(TIMING_FIRST + i), bytes[i]);
    m_Chip.CloseAccessWindow();
    m_Chip.OpenAccessWindow(PAGE_VIDEO);
    // Written on another page, hence the second window, and only after all fifteen timing bytes
    // are in place.
    WriteRegister(TIMING_APPLY, 0x80);
    m_Chip.CloseAccessWindow();
}

void Lt9611uxcControlHal::PackageYuv444ToRgb888(Enable_e enable)
{
    ZQ::CAutoLock lock(m_Mutex);
    m_Chip.OpenAccessWindow(PAGE_VIDEO);
    WriteRegister(PACKING, enable == LT9611UXC_ENABLE ? 1 : 0);
    m_Chip.CloseAccessWindow();
}

// Writes the length, then the bytes from 0x42 upwards, and the send register last, so the frame is
// complete when sending starts. Image View On becomes length 2, 0x40 in 0x42 and 0x04 in 0x43. The
// size is not checked here; callers must keep it within CEC_FRAME_MAX.
void Lt9611uxcControlHal::SendCecFrame(const std::vector<unsigned char>& frame)
{
    ZQ::CAutoLock lock(m_Mutex);
    m_Chip.OpenAccessWindow(PAGE_VIDEO);
    WriteRegister(CEC_LENGTH, static_cast<unsigned char>(frame.size()));
    for (size_t i = 0; i < frame.size(); ++i)
        WriteRegister(static_cast<unsigned char>(CEC_DATA + i), frame[i]);
    WriteRegister(CEC_SEND, 0x40);
    m_Chip.CloseAccessWindow();
}

// Enabling sends Image View On, anything else sends Standby, both addressed to the TV alone and
// not broadcast.
void Lt9611uxcControlHal::SetCecPower(Enable_e enable)
{
    SendCecFrame({CEC_HEADER_TO_TV, enable == LT9611UXC_ENABLE ? CEC_IMAGE_VIEW_ON : CEC_STANDBY});
}

void Lt9611uxcControlHal::SetCecAudioMute(Enable_e enable)
{
    SendCecFrame({CEC_HEADER_TO_TV, CEC_USER_CONTROL_PRESSED,
                  enable == LT9611UXC_ENABLE ? CEC_MUTE : CEC_RESTORE_VOLUME});
}

// The caller supplies the whole frame, including the header byte with the two logical addresses. A
// frame that is too long is logged and dropped without touching the chip, and the caller gets no
// result. An empty frame passes the check and is handed on with length 0.
void Lt9611uxcControlHal::SetCecCustomCommand(const std::vector<unsigned char>& frame)
{
    // Beyond the CEC maximum the bytes would run over the registers after
    // the frame buffer, up to the page register.
    if (frame.size() > CEC_FRAME_MAX) {
        m_Logger.error("SetCecCustomCommand refused: a CEC frame of %zu bytes, at most %u", frame.size(),
                       CEC_FRAME_MAX);
        return;
    }
    SendCecFrame(frame);
}

unsigned char Lt9611uxcControlHal::GetMipiRxCrcFifoStatus()
{
    ZQ::CAutoLock lock(m_Mutex);
    m_Chip.OpenAccessWindow(PAGE_TIMING);
    const unsigned char status = m_Chip.Read(CRC_STATUS);
    m_Chip.CloseAccessWindow();
    return status;
}

// Two writes to the same register, whose order matters: 0x3F raises bits 2 to 5 and 0x03 lowers
// them again, while bits 0 and 1 stay set.
void Lt9611uxcControlHal::ClearMipiRxCrcFifoStatus()
{
    ZQ::CAutoLock lock(m_Mutex);
    m_Chip.OpenAccessWindow(PAGE_TIMING);
    WriteRegister(CRC_CLEAR, 0x3F);
    WriteRegister(CRC_CLEAR, 0x03);
    m_Chip.CloseAccessWindow();
}

// Reads the EDID byte by byte through an index and a data register, which is why the mutex must
// cover the whole loop: another access in between could move the index or the page. An empty slice
// means that no display EDID is available, so callers must check for it before parsing.
ZQ::CSlice<unsigned char> Lt9611uxcControlHal::GetDownstreamEdid()
{
    ZQ::CSlice<unsigned char> edid(EDID_LENGTH);
    {
        ZQ::CAutoLock lock(m_Mutex);
        m_Chip.OpenAccessWindow(PAGE_VIDEO);
        WriteRegister(EDID_MODE, 0x10);
        for (unsigned i = 0; i < EDID_LENGTH; ++i) {
            WriteRegister(EDID_INDEX, static_cast<unsigned char>(i));
            edid[i] = m_Chip.Read(EDID_DATA);
        }
        m_Chip.CloseAccessWindow();
    }
    // A full match with the built-in block means the chip delivered its placeholder and not a
    // display's data. A single differing byte is enough to return what was read. The comparison
    // needs no lock, as it works on the local buffer.
    if (std::equal(edid.begin(), edid.end(), DEFAULT_EDID))
        return ZQ::CSlice<unsigned char>();
    return edid;
}

// Takes no lock of its own; UpdateFirmware calls it while already holding the mutex.
void Lt9611uxcControlHal::Reset()
{
    m_Chip.PulseReset();
}

// Brings the chip back with a full pulse instead of just raising the line, so calling it on a
// running chip restarts it.
void Lt9611uxcControlHal::Enable()
{
    Reset();
}

// The line stays low until Enable or Reset is called.
void Lt9611uxcControlHal::Disable()
{
    m_Chip.SetResetLine(false);
}

void Lt9611uxcControlHal::UpdateFirmware()
{
    // The flash driver selects pages too.
    ZQ::CAutoLock lock(m_Mutex);
    const int result = LontiumFirmware::Update(
        m_Convertor, LontiumFirmware::LT9611UXC_IMAGE, [](const char* bin, const unsigned char* version) {
            return LT9611UX_Firmware_Upgrade(bin, reinterpret_cast<const char*>(version));
        });
    // Any result other than 0 skips the pulse and leaves the chip running as it is.
    if (result == 0)
        Reset();
}
