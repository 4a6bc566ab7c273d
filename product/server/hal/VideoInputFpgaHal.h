#pragma once
// The FPGA's video input block: the captured input's configuration word,
// clock configuration and picture timing, and the clock of the JPEG XS
// decoded video.

#include "common/IpmxCommon.h"

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class VideoInputFpgaHal {
public:
    // The input configuration word, written unchanged.
    enum VideoCfg_e : uint32_t {
        VIDEO_CFG_NONE = 0,
        VIDEO_CFG_CAPTURE = 0x2000000, // the word the input controller writes
    };

    explicit VideoInputFpgaHal(IMemAdapter& mem);

    void SetVideoInputRegister(VideoCfg_e cfg);
    // The ten-word timing block of the captured input.
    void SetVideoPictureRegister(const IpmxCommon::VideoTimingInfo_t& timing);
    // Bits 11-4 of the clock configuration become the low 8 bits of the
    // value; every other bit is kept (one locked read-modify-write).
    void SetVideoClockCfg(unsigned value);
    // Clock value, reference and divider (low 8 bits), then the load strobe.
    void SetJpegVideoClock(unsigned clock, unsigned reference, unsigned divider);

private:
    log4cpp::Category& m_Logger;
    IMemAdapter& m_Mem;
};
