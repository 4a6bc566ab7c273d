#pragma once
// Picture formats of the codec unit: chroma modes, FourCCs and their plane
// layouts, pitches and allocation sizes of source and decoded frames, and the
// size of stream buffers.
//
// Frames are stored in raster order. 8-bit samples take one byte; 10-bit
// samples are packed three to a 32-bit word in the unit's own formats (XV15,
// XV20) and take 16-bit words in the others (I0AL, I2AL, P010, P210).

#include <cstddef>
#include <cstdint>

using TFourCC = uint32_t;

constexpr TFourCC AL_FourCC(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
        static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

struct AL_TDimension {
    int32_t width = 0;
    int32_t height = 0;
};

enum e_ChromaMode : int {
    AL_CHROMA_MONO = 0,
    AL_CHROMA_4_2_0 = 1,
    AL_CHROMA_4_2_2 = 2,
    AL_CHROMA_4_4_4 = 3,
};

// How the chroma samples are stored: none, two planes (Cb then Cr, or Cr then
// Cb), or one interleaved CbCr plane.
enum AL_EChromaOrder : int {
    AL_C_ORDER_NO_CHROMA = 0,
    AL_C_ORDER_U_V = 1,
    AL_C_ORDER_V_U = 2,
    AL_C_ORDER_SEMIPLANAR = 3,
};

// Frame-buffer and source storage: raster is the only layout of this layer.
enum AL_EFbStorageMode : int { AL_FB_RASTER = 0 };
enum AL_ESrcMode : int { AL_SRC_RASTER = 0 };

enum AL_EPlaneId : int {
    AL_PLANE_Y = 0,
    AL_PLANE_U = 1,
    AL_PLANE_V = 2,
    AL_PLANE_UV = 3, // interleaved chroma
    AL_PLANE_MAX_ENUM = 4,
};

struct AL_TPicFormat {
    e_ChromaMode chromaMode = AL_CHROMA_4_2_0;
    uint8_t bitDepth = 8;
    AL_EFbStorageMode storageMode = AL_FB_RASTER;
    AL_EChromaOrder chromaOrder = AL_C_ORDER_SEMIPLANAR;
    bool compressed = false;
    bool packed10 = false; // 10-bit samples three to a 32-bit word
};

// What the decoder reports with each decoded frame.
struct t_InfoDecode {
    AL_TDimension dimension;
    e_ChromaMode chromaMode = AL_CHROMA_4_2_0;
    uint8_t lumaBitDepth = 8;
    uint8_t chromaBitDepth = 8;
    uint32_t picStruct = 0; // 0 a frame, otherwise a field
};

// The code of a picture format in the encoder settings:
// chroma mode × 0x100 + chroma depth × 0x10 + luma depth.
constexpr uint32_t AL_PicFormatCode(e_ChromaMode chromaMode, uint8_t chromaDepth, uint8_t lumaDepth)
{
    return static_cast<uint32_t>(chromaMode) << 8 | (chromaDepth & 0xFu) << 4 | (lumaDepth & 0xFu);
}

AL_EFbStorageMode AL_GetSrcStorageMode(AL_ESrcMode srcMode);
bool AL_IsSrcCompressed(AL_ESrcMode srcMode);

// The formats the unit reads sources in and writes decoded frames in: one
// luma plane and one interleaved chroma plane (none for monochrome), 10-bit
// samples packed.
AL_TPicFormat AL_EncGetSrcPicFormat(e_ChromaMode chromaMode, uint8_t bitDepth, AL_EFbStorageMode storageMode,
    bool compressed);
AL_TPicFormat AL_GetDecPicFormat(e_ChromaMode chromaMode, uint8_t bitDepth, AL_EFbStorageMode storageMode,
    bool compressed);

// The FourCC of a format; 0 for one without a FourCC here (monochrome,
// 4:4:4, compressed, depths other than 8 and 10).
TFourCC AL_GetFourCC(const AL_TPicFormat& format);
TFourCC AL_GetDecFourCC(const AL_TPicFormat& format);

// Of a FourCC: bits per sample (0 unknown), storage, chroma order (no chroma
// for an unknown FourCC).
uint8_t AL_GetBitDepth(TFourCC fourCC);
AL_EFbStorageMode AL_GetStorageMode(TFourCC fourCC);
AL_EChromaOrder AL_GetChromaOrder(TFourCC fourCC);

// Smallest luma pitch in bytes of a raster frame width samples wide (10 bits:
// packed): 32-byte aligned for sources (the capture DMA's stride), 256-byte
// aligned for decoded frames (the read DMA's stride). 0 for a width ≤ 0 or a
// depth other than 8 and 10.
int32_t AL_EncGetMinPitch(int32_t width, uint8_t bitDepth, AL_EFbStorageMode storageMode);
int32_t AL_Decoder_GetMinPitch(int32_t width, uint8_t bitDepth, AL_EFbStorageMode storageMode);

// Pitch of the chroma planes of a FourCC with the given luma pitch: the same
// for an interleaved plane, half (rounded up) for separate 4:2:x planes, 0
// without chroma.
int32_t AL_GetChromaPitch(TFourCC fourCC, int32_t lumaPitch);

// The pixel planes of a buffer in storage order, written to planes; returns
// their number.
int AL_Plane_GetBufferPixelPlanes(AL_EChromaOrder chromaOrder, AL_EPlaneId planes[AL_PLANE_MAX_ENUM]);

// Bytes of one plane of a source frame, from the luma pitch and the (already
// rounded) height; 0 for a plane the chroma mode does not have.
uint32_t AL_GetAllocSizeSrc_PixPlane(AL_ESrcMode srcMode, int32_t lumaPitch, int32_t height, e_ChromaMode chromaMode,
    AL_EPlaneId plane);
// Bytes of one plane of a decoded frame, from the plane's own pitch; the
// height is rounded up to a multiple of 16 (whole macroblock rows).
uint32_t AL_DecGetAllocSize_Frame_PixPlane(AL_EFbStorageMode storageMode, AL_TDimension dimension, int32_t pitch,
    e_ChromaMode chromaMode, AL_EPlaneId plane);

// Size of a stream buffer that holds the coded data of one picture: the
// largest a picture can take (AL_GetMaxNalSize: the uncompressed picture plus
// room for headers; profile and level do not lower it here) or the size that
// rate-controlled pictures stay within (AL_GetMitigatedMaxNalSize: half the
// uncompressed picture plus the same room). -1 for a dimension that is not
// positive, an unknown chroma mode or a depth other than 8 and 10.
int32_t AL_GetMitigatedMaxNalSize(AL_TDimension dimension, e_ChromaMode chromaMode, int bitDepth);
int32_t AL_GetMaxNalSize(AL_TDimension dimension, e_ChromaMode chromaMode, int bitDepth, uint32_t profile, int level);
