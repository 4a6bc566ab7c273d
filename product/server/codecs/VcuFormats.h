#pragma once
// Translations between the media framework's codec and picture descriptions
// and the codec unit's: profiles, levels, picture formats, FourCCs, and the
// colour formats of the FPGA frame-buffer DMAs. Unsupported values are
// reported on standard output.

#include "dlv/PictureInfo.h"
#include "dlv/VideoCodecInfo.h"
#include "vcu/PicFormat.h"
#include "xilinx/xvidc.h"

#include <cstdint>

// The profile is one the codec unit encodes for the codec (avc: AVC,
// otherwise HEVC).
bool CheckVcuCodecProfile(Dlv::VideoCodecInfo_t::Profile_e profile, bool avc);
// The codec unit's profile value, or 0xFFFFFFFF.
uint32_t ConvertVideoProfileToVcuProfile(Dlv::VideoCodecInfo_t::Profile_e profile);
// The level exists for the codec.
bool CheckVcuCodecLevel(Dlv::VideoCodecInfo_t::Level_e level, bool avc);
// The level × 10 (level 1b and unknown levels: 0).
uint32_t ConvertVideoLevelToVcuLevel(Dlv::VideoCodecInfo_t::Level_e level);

// The codec unit's picture format code (AL_PicFormatCode) of a pixel format.
uint32_t ConvertVideoFormatToVcuPicFormat(Dlv::PictureInfo_t::PixelFormat_e format);
// The FourCC of a pixel format, which depends on the hardware-layout flag for
// the 10-bit semi-planar formats; 0 when it has none.
TFourCC GetVideoFormatFourCC(const Dlv::PictureInfo_t::PixelFormat_t& format);
// The pixel format of decoded samples: 4:2:0 gives NV12 or P010, 4:2:2 NV16
// or P210; other chroma modes give none, as do depths other than 8 and 10
// ("Unsupported bit depth %d" printed). The flag is passed through.
Dlv::PictureInfo_t::PixelFormat_t ConvertToPicturePixelFormat(e_ChromaMode chromaMode, unsigned char bitDepth,
    bool hardware);
// The frame-buffer DMA colour format of a pixel format;
// XVIDC_CSF_NOT_SUPPORTED for the formats the DMAs do not take.
XVidC_ColorFormat ConvertPixelFormatToXilinxColorFormat(Dlv::PictureInfo_t::PixelFormat_e format);
