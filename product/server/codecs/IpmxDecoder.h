#pragma once
// The receiver's JPEG XS decoder front for IP group 1: writes the video
// parameters of the JPEG XS video path, resets and configures the FPGA
// decoder core, and turns the core's status registers into the decoder
// status. Decoding happens entirely in the FPGA.
//
// No thread, no lock and no framework group of its own: the controller
// calls it from one thread. Every setter stores and marks. Built disabled
// with nothing programmed; the destructor leaves the core as it is.

#include "codecs/CodecSettings.h"
#include "codecs/VideoDecoder.h"
#include "hal/IpmxFpgaHal.h"

#include <cstdint>

namespace log4cpp { class Category; }

class IpmxDecoder : public VideoDecoder {
public:
    explicit IpmxDecoder(IpmxFpgaHal& hal);

    // Resets the decoder core.
    void Stop() override;
    void SetState(bool enabled) override;
    bool GetState() override;
    void SetNativeChromaFormat(VideoChromaFormat_e chroma) override;
    void SetNativeColorDepth(VideoColorDepth_e depth) override;
    void SetColorMode(VideoColorMode_e mode) override;
    void SetChromaFormat(VideoChromaFormat_e chroma) override;
    void SetColorDepth(VideoColorDepth_e depth) override;
    void SetNativeFormat(DisplayType_e format) override;
    void SetNativeTimingStd(VideoTimingStandard_e standard) override;
    void SetFormatMode(ModeAutoManual_e mode) override;
    void SetManualFormat(DisplayType_e format) override;
    // Running (1) only when the core reports no error, its error counter is
    // unchanged since the last poll, its data is valid and its bit rate is
    // not 0: after an error, two polls.
    void GetStatus(Status_t& status) override;
    // When a setting changed: enabled, writes the video parameters and
    // restarts the core; disabled, only resets it.
    void CommitConfig() override;
    // Resets the core and configures it with the native format's size and
    // whole frame rate (those of 3840x2160p60 for a format not in the table).
    void ResetDecoder() override;

    // Writes the native format's timing with the chroma code and bits per
    // component the JPEG XS video path carries.
    void ConfigJpegVideo();

private:
    IpmxFpgaHal& m_Hal;
    log4cpp::Category& m_Logger;
    bool m_Enabled = false;
    CodecFormat_t m_Format;
    bool m_Changed = false;
    uint32_t m_LastErrorCounter = 0;
};
