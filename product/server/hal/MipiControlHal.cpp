/*
 * Programs the FPGA's MIPI receive and transmit paths through memory-mapped registers and tells
 * the HDMI input bridge which source to take. A display format, chroma format and colour depth are
 * first turned into three register words, which SetMipiRx, SetLoopBack and SetMipiTx then write
 * under one hold of the register window. These methods share the data type, blanking, size and
 * path control registers, so the last call decides what the hardware uses. Opening, closing and
 * resetting the ports are separate steps that the caller orders.
 */
#include "hal/MipiControlHal.h"

#include "common/IpmxCommon.h"
#include "hal/IMemAdapter.h"
#include "hal/Lt8668sxControlHal.h"

#include <log4cpp/Category.hh>

#include <chrono>
#include <thread>

namespace {
constexpr unsigned REG_PORT0_FORMAT = 0x90180;
constexpr unsigned REG_PORT1_FORMAT = 0x90184;
constexpr unsigned REG_TX_RESET = 0x90194;
constexpr unsigned REG_PATH_CONTROL = 0x90198;
constexpr unsigned REG_RX_RESET = 0x9019c;
constexpr unsigned REG_RX_ENABLE = 0x901ac;
constexpr unsigned REG_TX_ENABLE = 0x901b0;
constexpr unsigned REG_BLANKING = 0x901c0;
constexpr unsigned REG_TX_PORT0_STATUS = 0x901c4;
constexpr unsigned REG_TX_PORT1_STATUS = 0x901c8;
constexpr unsigned REG_DATA_TYPE = 0x901cc;
constexpr unsigned REG_SIZE = 0x901d0;
constexpr unsigned REG_RX_PATH_SELECT = 0x906c4;

// Both bits live in REG_PATH_CONTROL, so a plain write to that register changes bypass and black
// frame together.
constexpr unsigned PATH_BYPASS_BIT = 0;
constexpr unsigned PATH_BLACK_FRAME_BIT = 1;
constexpr uint32_t MIPI_OPEN = 3;
constexpr uint32_t MIPI_RESET = 3;
constexpr auto RESET_TIME = std::chrono::milliseconds(100);

using CS = MipiControlHal::ColorSpace_e;

// The bridge takes the input type as it is: 1 selects HDMI, any other value USB-C.
Lt8668sxControlHal::Lt8668sxInputSource_e BridgeInput(InputType_e input)
{
    return static_cast<Lt8668sxControlHal::Lt8668sxInputSource_e>(input);
}

// Rows: chroma format 0 to 4; columns: colour depth 0 to 3.
constexpr CS kColorSpace[5][4] = {
    {CS::COLOR_SPACE_YUV422_10BIT, CS::COLOR_SPACE_YUV422_10BIT, CS::COLOR_SPACE_YUV422_10BIT,
        CS::COLOR_SPACE_YUV422_10BIT},
    {CS::COLOR_SPACE_RGB_8BIT, CS::COLOR_SPACE_RGB_8BIT, CS::COLOR_SPACE_RGB_8BIT, CS::COLOR_SPACE_RGB_8BIT},
    {CS::COLOR_SPACE_YUV422_8BIT, CS::COLOR_SPACE_YUV422_8BIT, CS::COLOR_SPACE_YUV420_10BIT,
        CS::COLOR_SPACE_YUV420_10BIT},
    {CS::COLOR_SPACE_YUV422_8BIT, CS::COLOR_SPACE_YUV422_8BIT, CS::COLOR_SPACE_YUV422_10BIT,
        CS::COLOR_SPACE_YUV422_12BIT},
    {CS::COLOR_SPACE_RGB_8BIT, CS::COLOR_SPACE_RGB_8BIT, CS::COLOR_SPACE_RGB_8BIT, CS::COLOR_SPACE_RGB_8BIT},
};

// MIPI DSI data types by index.
constexpr uint32_t kDataType[12] = {
    0x3D, 0x3D, 0x3D, // packed pixel stream, 12-bit YCbCr 4:2:0
    0x2C,             // packed pixel stream, 16-bit YCbCr 4:2:2
    0x0C,             // loosely packed pixel stream, 20-bit YCbCr 4:2:2
    0x1C,             // packed pixel stream, 24-bit YCbCr 4:2:2
    0x3E, 0x0D, 0x1D, // packed pixel stream, 24-, 30-, 36-bit RGB
    0x3E, 0x0D, 0x1D,
};
} // namespace

MipiControlHal::MipiControlHal(IMemAdapter& mem, GpioController& gpio, Lt8668sxControlHal& bridge)
    : m_Logger(log4cpp::Category::getInstance("quorlin.mipicontrolhal")), m_Mem(mem), m_Gpio(gpio), m_Bridge(bridge)
{
}

void MipiControlHal::OpenMipiRx()
{
    // The whole enable register is written, with its two low bits set; closing clears it
    // completely.
    m_Mem.Write(REG_RX_ENABLE, MIPI_OPEN);
}

void MipiControlHal::CloseMipiRx()
{
    m_Mem.Write(REG_RX_ENABLE, 0);
}

void MipiControlHal::OpenMipiTx()
{
    m_Mem.Write(REG_TX_ENABLE, MIPI_OPEN);
}

void MipiControlHal::CloseMipiTx()
{
    m_Mem.Write(REG_TX_ENABLE, 0);
}

MipiControlHal::ColorSpace_e MipiControlHal::GetTranslateColorSpace(VideoChromaFormat_e chroma,
    VideoColorDepth_e depth)
{
    // The guard keeps the indexes inside the table; values beyond it get the entry for no chroma
    // format and no depth, 10-bit YCbCr 4:2:2. Within range, chroma row 2 with depth column 2
    // gives 10-bit YCbCr 4:2:0.
    if (chroma > VIDEO_CHROMA_FORMAT_YCBCR444 || depth > VIDEO_COLOR_DEPTH_12BIT)
        return kColorSpace[VIDEO_CHROMA_FORMAT_NONE][VIDEO_COLOR_DEPTH_NONE];
    return kColorSpace[chroma][depth];
}

uint32_t MipiControlHal::GetDataType(ColorSpace_e space)
{
    // An index beyond the table gives 0 instead of reading past its end.
    return space < sizeof(kDataType) / sizeof(kDataType[0]) ? kDataType[space] : 0;
}

MipiControlHal::FormatWords MipiControlHal::Words(DisplayType_e format, VideoChromaFormat_e chroma,
    VideoColorDepth_e depth, VideoTimingStandard_e standard)
{
    const IpmxCommon::VideoInfo_t size = IpmxCommon::GetTranslateVideoInfo(format);
    const IpmxCommon::VideoTimingInfo_t t = IpmxCommon::GetVideoTimingInfo(format, standard);
    // Vertical values go in the upper 16 bits and horizontal ones in the lower. With totals of
    // 2200 x 1125 and an active picture of 1920 x 1080, blanking is 45 lines and 280 pixels,
    // 0x002D0118, and the size word is 0x04380780.
    return {GetDataType(GetTranslateColorSpace(chroma, depth)),
        ((t.vTotal - t.vActive) << 16) + (t.hTotal - t.hActive), size.width | size.height << 16};
}

bool MipiControlHal::SetMipiRx(DisplayType_e format, InputType_e input, Enable_e enable, VideoChromaFormat_e chroma,
    VideoColorDepth_e depth, VideoTimingStandard_e standard)
{
    m_Logger.debug("%s() format:%u inputType:%u chromaFormat:%u colorDepth:%u timingStd:%u", __func__, format, input,
        chroma, depth, standard);
    // Refused before the first write, so the registers and the bridge keep their state.
    if (input == INPUT_TYPE_NONE) {
        m_Logger.warn("%s() Invalid parameter: inputType=%d", __func__, static_cast<int>(input));
        return false;
    }
    // Worked out before the hold, so the window is held for the register writes alone.
    const FormatWords words = Words(format, chroma, depth, standard);
    {
        IMemAdapter::Hold hold(m_Mem);
        if (enable == ENABLE_ON) {
            // No other method here writes the path select, so SetLoopBack and SetMipiTx run with
            // whatever this one left in it.
            m_Mem.Write(REG_RX_PATH_SELECT, 1);
            m_Mem.Write(REG_DATA_TYPE, words.dataType);
            // A plain write: it sets bypass and also ends a black frame, unlike SetByPass, which
            // addresses the bypass bit alone.
            m_Mem.Write(REG_PATH_CONTROL, 1u << PATH_BYPASS_BIT);
            m_Mem.Write(REG_BLANKING, words.blanking);
        } else {
            // Switching off leaves the data type and blanking of the last format in place; only
            // the size below is still updated.
            m_Mem.Write(REG_RX_PATH_SELECT, 0);
            m_Mem.Write(REG_PATH_CONTROL, 0);
        }
        m_Mem.Write(REG_SIZE, words.size);
    }
    // Called after the hold has ended, so bridge traffic does not keep the window held. On false
    // the registers above have already been changed.
    return m_Bridge.SetInputSelection(BridgeInput(input));
}

void MipiControlHal::SetLoopBack(DisplayType_e format, InputType_e input, VideoChromaFormat_e chroma,
    VideoColorDepth_e depth, VideoTimingStandard_e standard)
{
    m_Logger.debug("%s() format:%u inputType:%u chromaFormat:%u colorDepth:%u timingStd:%u", __func__, format, input,
        chroma, depth, standard);
    const FormatWords words = Words(format, chroma, depth, standard);
    {
        IMemAdapter::Hold hold(m_Mem);
        // Bypass is switched on before the new format words are written; the black-frame bit is
        // not addressed.
        SetByPass(BYPASS_ON);
        m_Mem.Write(REG_DATA_TYPE, words.dataType);
        m_Mem.Write(REG_BLANKING, words.blanking);
        m_Mem.Write(REG_SIZE, words.size);
    }
    m_Bridge.SetInputSelection(BridgeInput(input));
}

void MipiControlHal::SetMipiTx(DisplayType_e format, VideoChromaFormat_e chroma, VideoColorDepth_e depth,
    VideoTimingStandard_e standard)
{
    m_Logger.debug("%s() format:%u chromaFormat:%u colorDepth:%u timingStd:%u", __func__, format, chroma, depth,
        standard);
    const FormatWords words = Words(format, chroma, depth, standard);
    // There is no bridge call here, so the hold can last to the end of the method.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_DATA_TYPE, words.dataType);
    SetByPass(BYPASS_OFF);
    m_Mem.Write(REG_BLANKING, words.blanking);
    m_Mem.Write(REG_SIZE, words.size);
}

void MipiControlHal::SetByPass(ByPass_e bypass)
{
    WriteRegisterBit(m_Mem, REG_PATH_CONTROL, PATH_BYPASS_BIT, bypass == BYPASS_ON);
}

void MipiControlHal::SetBlackFrame(OutputBlackFrame_e black)
{
    // A value other than on or off clears the whole register, and bypass with it.
    if (black == OUTPUT_BLACK_FRAME_OFF || black == OUTPUT_BLACK_FRAME_ON)
        WriteRegisterBit(m_Mem, REG_PATH_CONTROL, PATH_BLACK_FRAME_BIT, black == OUTPUT_BLACK_FRAME_ON);
    else
        m_Mem.Write(REG_PATH_CONTROL, 0);
}

void MipiControlHal::SetVideoFormat(unsigned width, unsigned height, ColorSpace_e space)
{
    (void)width;
    (void)height;
    // Blanking and size keep the values of the last call that set a full format.
    m_Mem.Write(REG_DATA_TYPE, GetDataType(space));
}

unsigned MipiControlHal::GetMipiTxPortStatus()
{
    IMemAdapter::Hold hold(m_Mem);
    // Both ports must report a non-zero status for the result 1; a single zero gives 2. Both reads
    // share one hold.
    const bool running = m_Mem.Read(REG_TX_PORT0_STATUS) != 0 && m_Mem.Read(REG_TX_PORT1_STATUS) != 0;
    return running ? 1 : 2;
}

unsigned MipiControlHal::GetMipiPort0VideoFormat()
{
    return m_Mem.Read(REG_PORT0_FORMAT);
}

unsigned MipiControlHal::GetMipiPort1VideoFormat()
{
    return m_Mem.Read(REG_PORT1_FORMAT);
}

int MipiControlHal::ResetMipiRxTx()
{
    {
        // Receiver and transmitter go into reset together. The hold is dropped during the 100 ms
        // wait so that other users of the window are not blocked, and taken again for the release.
        IMemAdapter::Hold hold(m_Mem);
        m_Mem.Write(REG_RX_RESET, MIPI_RESET);
        m_Mem.Write(REG_TX_RESET, MIPI_RESET);
    }
    std::this_thread::sleep_for(RESET_TIME);
    {
        IMemAdapter::Hold hold(m_Mem);
        m_Mem.Write(REG_RX_RESET, 0);
        m_Mem.Write(REG_TX_RESET, 0);
    }
    // The bridge is reset only after the FPGA ports are running again: its line stays low for 100
    // ms, then goes high. The call blocks for at least 200 ms, and its result is that of the final
    // pin write alone.
    m_Gpio.SetValue(Lt8668sxControlHal::LT8668SX_RESET_MIO, GpioController::GPIO_PIN_TYPE_MIO, false);
    std::this_thread::sleep_for(RESET_TIME);
    return m_Gpio.SetValue(Lt8668sxControlHal::LT8668SX_RESET_MIO, GpioController::GPIO_PIN_TYPE_MIO, true);
}

void MipiControlHal::RestoreLt8668sxConfig(InputType_e input, VideoChromaFormat_e chroma, VideoColorDepth_e depth)
{
    m_Logger.debug("%s() inputType:%u chromaFormat:%u colorDepth:%u", __func__, input, chroma, depth);
    // Only the input selection is sent again; chroma format and colour depth go no further than
    // the log line.
    m_Bridge.SetInputSelection(BridgeInput(input));
}

void MipiControlHal::InitInput(InputType_e input, AudioMode_e audioMode)
{
    m_Bridge.SetInputSelection(BridgeInput(input));
    // Automatic mode makes no audio call, so the bridge keeps the audio mode it has.
    if (audioMode != AUDIO_MODE_AUTO)
        m_Bridge.SetAudioMode(audioMode);
}
