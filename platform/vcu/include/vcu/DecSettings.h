#pragma once
// Settings of a decoding channel of the codec unit, with their defaults and
// the checks made before a channel is created. The checks write one line per
// finding to the stream they are given.

#include "vcu/Codec.h"
#include "vcu/PicFormat.h"

#include <cstdint>
#include <cstdio>

// How the stream is pushed: any cut (the decoder finds the units itself), or
// one decoding unit per buffer.
enum AL_EDecInputMode : int {
    AL_DEC_UNSPLIT_INPUT = 0,
    AL_DEC_SPLIT_INPUT = 1,
};

// What the decoder works on at a time: a whole access unit, or each coded
// slice as it comes (sub-frame latency).
enum AL_EDecUnit : int {
    AL_AU_UNIT = 0,
    AL_VCL_NAL_UNIT = 1,
};

// The decoded-picture buffer: reordering as the stream asks, or pictures
// output in decoding order.
enum AL_EDpbMode : int {
    AL_DPB_NORMAL = 0,
    AL_DPB_NO_REORDERING = 1,
};

// What the decoder found (or is told to expect) of a stream; 0 and
// AL_CHROMA_MONO with a depth of 0 mean unknown.
struct AL_TStreamSettings {
    AL_TDimension tDim;
    e_ChromaMode eChroma = AL_CHROMA_4_2_0;
    int iBitDepth = 0;
    int iLevel = 0;      // the level as the stream codes it (AVC: level × 10; HEVC: level × 30)
    int iProfileIdc = 0; // profile_idc (AVC) or general_profile_idc (HEVC)
};

// Lines and columns the stream's cropping window takes off each side.
struct AL_TCropInfo {
    bool bCropping = false;
    uint32_t uCropOffsetLeft = 0;
    uint32_t uCropOffsetRight = 0;
    uint32_t uCropOffsetTop = 0;
    uint32_t uCropOffsetBottom = 0;
};

struct AL_TDecSettings {
    AL_ECodec eCodec = AL_CODEC_AVC;
    AL_EDecInputMode eInputMode = AL_DEC_UNSPLIT_INPUT;
    // Low latency: pictures leave the decoder without waiting for later
    // ones (libavcodec's low-delay flag here).
    bool bLowLat = false;
    AL_EDecUnit eDecUnit = AL_AU_UNIT;
    AL_EDpbMode eDpbMode = AL_DPB_NORMAL;
    // The display callback as early as the picture is decoded.
    bool bUseEarlyCallback = false;
    AL_EFbStorageMode eFBStorageMode = AL_FB_RASTER;
    bool bFrameBufferCompression = false;
    AL_TStreamSettings tStream; // expected stream; unknown by default
};

void AL_DecSettings_SetDefaults(AL_TDecSettings* settings);
// The number of errors found (0: valid).
int AL_DecSettings_CheckValidity(AL_TDecSettings* settings, FILE* out);
// Makes the settings agree with each other: returns how many values it
// changed, or -1 when they cannot agree (an expected stream the decoder
// cannot output).
int AL_DecSettings_CheckCoherency(AL_TDecSettings* settings, FILE* out);
