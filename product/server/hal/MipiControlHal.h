#pragma once
// The FPGA's MIPI receive and transmit blocks: enables, the MIPI data type,
// blanking and size words of a video format, the loop-back bypass and the
// black frame of the output, the reset of the MIPI blocks with the receiver
// bridge, and the bridge's input selection.
//
// Each multi-register sequence is made under one hold of the window, so the
// read-modify-writes of the path-control register (bypass, black frame) from
// different threads do not lose each other's bit. Waits are not held.

#include "common/MediaTypes.h"
#include "gpio/GpioController.h"

#include <cstdint>

class IMemAdapter;
class Lt8668sxControlHal;
namespace log4cpp { class Category; }

class MipiControlHal {
public:
    enum ByPass_e : uint32_t { BYPASS_OFF = 0, BYPASS_ON = 1 };
    enum OutputBlackFrame_e : uint32_t { OUTPUT_BLACK_FRAME_OFF = 0, OUTPUT_BLACK_FRAME_ON = 1 };
    // Index of the MIPI data type of a picture.
    enum ColorSpace_e : uint32_t {
        COLOR_SPACE_YUV420_8BIT = 0,
        COLOR_SPACE_YUV420_10BIT = 1,
        COLOR_SPACE_YUV420_12BIT = 2,
        COLOR_SPACE_YUV422_8BIT = 3,
        COLOR_SPACE_YUV422_10BIT = 4,
        COLOR_SPACE_YUV422_12BIT = 5,
        COLOR_SPACE_YUV444_8BIT = 6,
        COLOR_SPACE_YUV444_10BIT = 7,
        COLOR_SPACE_YUV444_12BIT = 8,
        COLOR_SPACE_RGB_8BIT = 9,
        COLOR_SPACE_RGB_10BIT = 10,
        COLOR_SPACE_RGB_12BIT = 11,
    };

    MipiControlHal(IMemAdapter& mem, GpioController& gpio, Lt8668sxControlHal& bridge);

    void OpenMipiRx();
    void CloseMipiRx();
    void OpenMipiTx();
    void CloseMipiTx();

    // Programs the receive side for the input format. With enable 1 (loop
    // back the input) the receive-path select, data type, bypass and
    // blanking word; otherwise the select and the path control cleared. Then
    // the size and the bridge's input selection, whose result is returned.
    // Input type 0 is refused with a warning, writing nothing (false).
    bool SetMipiRx(DisplayType_e format, InputType_e input, Enable_e enable, VideoChromaFormat_e chroma,
        VideoColorDepth_e depth, VideoTimingStandard_e standard);
    // The receive side with the bypass on, and the bridge's input selection.
    void SetLoopBack(DisplayType_e format, InputType_e input, VideoChromaFormat_e chroma, VideoColorDepth_e depth,
        VideoTimingStandard_e standard);
    // The transmit side with the bypass off.
    void SetMipiTx(DisplayType_e format, VideoChromaFormat_e chroma, VideoColorDepth_e depth,
        VideoTimingStandard_e standard);

    // Bit 0 of the path control: set for BYPASS_ON, cleared for any other value.
    void SetByPass(ByPass_e bypass);
    // Bit 1 of the path control: cleared for 0, set for 1; any other value
    // writes 0 to the whole register.
    void SetBlackFrame(OutputBlackFrame_e black);
    // Writes the data type of the index (0 above 11); the sizes are not used.
    void SetVideoFormat(unsigned width, unsigned height, ColorSpace_e space);

    // The data-type index of a chroma format and colour depth; values outside
    // the enumerations give the index of chroma format 0 (4).
    static ColorSpace_e GetTranslateColorSpace(VideoChromaFormat_e chroma, VideoColorDepth_e depth);
    // The MIPI DSI data type written for an index; 0 above 11.
    static uint32_t GetDataType(ColorSpace_e space);

    bool GetMipiTxReady() const { return true; }
    // 1 when both transmitter port status words are non-zero, else 2.
    unsigned GetMipiTxPortStatus();
    unsigned GetMipiPort0VideoFormat();
    unsigned GetMipiPort1VideoFormat();

    // Asserts both MIPI resets for 100 ms, releases them, then pulses the
    // receiver bridge's reset line low for 100 ms. About 200 ms; the result
    // of the last GPIO write.
    int ResetMipiRxTx();

    // The bridge's input selection again.
    void RestoreLt8668sxConfig(InputType_e input, VideoChromaFormat_e chroma, VideoColorDepth_e depth);
    // The bridge's input selection, then its audio mode unless the mode is
    // AUDIO_MODE_AUTO.
    void InitInput(InputType_e input, AudioMode_e audioMode);

private:
    // Data type, blanking word and size of a format.
    struct FormatWords {
        uint32_t dataType;
        uint32_t blanking;
        uint32_t size;
    };
    static FormatWords Words(DisplayType_e format, VideoChromaFormat_e chroma, VideoColorDepth_e depth,
        VideoTimingStandard_e standard);

    log4cpp::Category& m_Logger;
    IMemAdapter& m_Mem;
    GpioController& m_Gpio;
    Lt8668sxControlHal& m_Bridge;
};
