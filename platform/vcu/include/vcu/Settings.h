#pragma once
// Settings of an encoding channel of the codec unit, with their defaults and
// the checks made before a channel is created.
//
// AL_Settings_SetDefaults gives a complete channel (AVC, 1920x1080 8-bit
// 4:2:0 at 30 frames per second, CBR 4 Mbit/s, a key frame every 30 pictures,
// one slice); the application changes what it needs and calls
// AL_Settings_SetDefaultParam, which fills in the values left to follow the
// others (a profile of 0, a CPB size or initial delay of 0, a maximum bit rate
// below the target). The checks write one line per finding to the stream they
// are given.

#include "vcu/Codec.h"

#include <cstdint>
#include <cstdio>

// Rate-control modes.
enum AL_ERateCtrlMode : uint32_t {
    AL_RC_CONST_QP = 0,
    AL_RC_CBR = 1,         // constant bit rate, gaps filled with filler data
    AL_RC_VBR = 2,         // variable, up to the maximum bit rate
    AL_RC_LOW_LATENCY = 3, // constant bit rate with a small buffer, no look-ahead
    AL_RC_CAPPED_VBR = 4,  // as VBR
};

// GOP control modes (values the settings carry; the encoder keeps the GOP
// length and B pictures whatever the mode) and gradual-refresh modes.
enum AL_EGopCtrlMode : uint32_t {
    AL_GOP_MODE_DEFAULT = 2,
    AL_GOP_MODE_PYRAMIDAL = 4,
    AL_GOP_MODE_LOW_DELAY_P = 8,
    AL_GOP_MODE_LOW_DELAY_B = 9,
};
enum AL_EGdrMode : uint32_t {
    AL_GDR_OFF = 0,
};

struct AL_TGopParam {
    uint32_t eMode = AL_GOP_MODE_DEFAULT;
    // Pictures from one key frame to the next; 0: one key frame a second.
    uint16_t uGopLength = 30;
    uint8_t uNumB = 0; // B pictures between reference pictures
    int32_t uFreqIDR = 30;
    uint32_t eGdrMode = AL_GDR_OFF;
    uint32_t uFreqRP = 0;
};

struct AL_TRCParam {
    uint32_t eRCMode = AL_RC_CBR;
    uint32_t uInitialRemDelay = 0; // 90 kHz units; 0: half the CPB
    uint32_t uCPBSize = 0;         // 90 kHz units; 0: one second
    uint32_t uTargetBitRate = 4000000;
    uint32_t uMaxBitRate = 4000000;
    int16_t iInitialQP = 30; // the QP of constant-QP coding
    // Frames per second = uFrameRate × 1000 ÷ uClkRatio.
    uint16_t uFrameRate = 30;
    uint16_t uClkRatio = 1000;
};

struct AL_TEncChanParam {
    uint16_t uEncWidth = 1920;
    uint16_t uEncHeight = 1080;
    uint16_t uSrcWidth = 1920;
    uint16_t uSrcHeight = 1080;
    // AL_PicFormatCode: chroma mode × 0x100 + chroma depth × 0x10 + luma depth.
    uint32_t ePicFormat = 0x188;
    uint8_t uSrcBitDepth = 8;
    uint32_t eSrcMode = 0; // AL_ESrcMode: raster
    // The codec unit's profile value (AVC: profile_idc with constraint flags
    // from bit 8; HEVC: bit 24 set, general_profile_idc in the low byte);
    // a ceiling: the stream takes the simplest profile within it that carries
    // the picture format. 0: the codec's profile for the picture format.
    uint32_t eProfile = 0;
    uint8_t uLevel = 0; // level × 10; 0: the encoder chooses
    uint16_t uNumSlices = 1;
    bool bSubframeLatency = false;
    bool bPrefetch = false; // the source cache; no effect on the output
    AL_TGopParam tGopParam;
    AL_TRCParam tRCParam;
};

struct AL_TEncSettings {
    AL_ECodec eCodec = AL_CODEC_AVC;
    AL_TEncChanParam tChParam[1];
    bool bEnableAUD = true;        // every picture starts with a delimiter
    bool bEnableFillerData = true; // CBR pads with filler units
};

void AL_Settings_SetDefaults(AL_TEncSettings* settings);
void AL_Settings_SetDefaultParam(AL_TEncSettings* settings);
// The number of errors found (0: valid). settings is checked against
// reference (the settings the application started from; may be the same).
int AL_Settings_CheckValidity(const AL_TEncSettings* settings, const AL_TEncSettings* reference, FILE* out);
// Makes the settings agree with each other and with the source FourCC:
// returns how many values it changed, or -1 when they cannot agree (the
// FourCC does not fit the picture format).
int AL_Settings_CheckCoherency(AL_TEncSettings* settings, const AL_TEncSettings* reference, uint32_t fourCC, FILE* out);
