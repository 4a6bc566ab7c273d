/*
 * Describes picture formats and works out the memory they need. One table links each FourCC to its
 * chroma mode, bit depth, chroma order and packing, and is searched in both directions. The size
 * functions go from line bytes to an aligned pitch and on to plane sizes, computing in 64 bits;
 * bad input or a result that does not fit gives 0, or -1 for the NAL sizes. Nothing here keeps
 * state between calls.
 */
#include "vcu/PicFormat.h"

namespace {

struct FourCCLayout {
    TFourCC fourCC;
    e_ChromaMode chromaMode;
    uint8_t bitDepth;
    AL_EChromaOrder chromaOrder;
    bool packed10;
};

// No two rows share the same layout, so a search by layout has at most one hit, whatever the order
// of the rows.
constexpr FourCCLayout FOURCCS[] = {
    {AL_FourCC('I', '4', '2', '0'), AL_CHROMA_4_2_0, 8, AL_C_ORDER_U_V, false},
    {AL_FourCC('I', '0', 'A', 'L'), AL_CHROMA_4_2_0, 10, AL_C_ORDER_U_V, false},
    {AL_FourCC('I', '4', '2', '2'), AL_CHROMA_4_2_2, 8, AL_C_ORDER_U_V, false},
    {AL_FourCC('I', '2', 'A', 'L'), AL_CHROMA_4_2_2, 10, AL_C_ORDER_U_V, false},
    {AL_FourCC('N', 'V', '1', '2'), AL_CHROMA_4_2_0, 8, AL_C_ORDER_SEMIPLANAR, false},
    {AL_FourCC('N', 'V', '1', '6'), AL_CHROMA_4_2_2, 8, AL_C_ORDER_SEMIPLANAR, false},
    {AL_FourCC('P', '0', '1', '0'), AL_CHROMA_4_2_0, 10, AL_C_ORDER_SEMIPLANAR, false},
    {AL_FourCC('P', '2', '1', '0'), AL_CHROMA_4_2_2, 10, AL_C_ORDER_SEMIPLANAR, false},
    {AL_FourCC('X', 'V', '1', '5'), AL_CHROMA_4_2_0, 10, AL_C_ORDER_SEMIPLANAR, true},
    {AL_FourCC('X', 'V', '2', '0'), AL_CHROMA_4_2_2, 10, AL_C_ORDER_SEMIPLANAR, true},
};

const FourCCLayout* FindFourCC(TFourCC fourCC)
{
    for (const FourCCLayout& l : FOURCCS)
        if (l.fourCC == fourCC)
            return &l;
    return nullptr;
}

bool IsKnownChroma(e_ChromaMode mode)
{
    return mode >= AL_CHROMA_MONO && mode <= AL_CHROMA_4_4_4;
}

// The unit's own formats: semi-planar, 10-bit samples packed.
AL_TPicFormat UnitPicFormat(e_ChromaMode chromaMode, uint8_t bitDepth, AL_EFbStorageMode storageMode, bool compressed)
{
    AL_TPicFormat f;
    f.chromaMode = chromaMode;
    f.bitDepth = bitDepth;
    f.storageMode = storageMode;
    f.chromaOrder = chromaMode == AL_CHROMA_MONO ? AL_C_ORDER_NO_CHROMA : AL_C_ORDER_SEMIPLANAR;
    f.compressed = compressed;
    // Only 10-bit samples are packed, so 4:2:0 gives NV12 at 8 bits and XV15 at 10 bits when
    // AL_GetFourCC looks up a raster format.
    f.packed10 = bitDepth == 10;
    return f;
}

// Bytes of a raster line of width samples.
int64_t LineBytes(int32_t width, uint8_t bitDepth)
{
    if (width <= 0)
        return 0;
    if (bitDepth == 8)
        return width;
    // Three samples take four bytes and a started group counts in full: 1280 samples make 427
    // groups, or 1708 bytes.
    if (bitDepth == 10)
        return (static_cast<int64_t>(width) + 2) / 3 * 4;
    return 0;
}

// Rounds the line up to the alignment: 1708 bytes become 1728 at 32 and 1792 at 256. An
// unsupported depth or width has a line of 0 bytes and so a pitch of 0.
int32_t AlignedPitch(int32_t width, uint8_t bitDepth, int64_t alignment)
{
    const int64_t line = LineBytes(width, bitDepth);
    const int64_t pitch = (line + alignment - 1) / alignment * alignment;
    return pitch > INT32_MAX ? 0 : static_cast<int32_t>(pitch);
}

// Lines of a plane of a frame with the given luma lines.
uint64_t PlaneLines(uint64_t lumaLines, e_ChromaMode chromaMode, AL_EPlaneId plane)
{
    if (plane == AL_PLANE_Y)
        return lumaLines;
    switch (chromaMode) {
    case AL_CHROMA_4_2_0:
        // An odd count rounds up, so the last luma line keeps its chroma: 1081 lines need 541.
        return (lumaLines + 1) / 2;
    case AL_CHROMA_4_2_2:
    case AL_CHROMA_4_4_4:
        return lumaLines;
    default:
        return 0;
    }
}

// Gives 0 for a size beyond 32 bits, since a cut-off value would look like a valid but much too
// small size.
uint32_t Clamp32(uint64_t v)
{
    return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

constexpr int64_t NAL_HEADER_ROOM = 4096;

// Bytes of the picture with its samples packed without gaps, or -1 for bad input. 1920x1080 in
// 4:2:0 has 2073600 * 6 / 4 = 3110400 samples, which is 3110400 bytes at 8 bits and 3888000 at 10.
int64_t RawPictureBytes(AL_TDimension dimension, e_ChromaMode chromaMode, int bitDepth)
{
    if (dimension.width <= 0 || dimension.height <= 0 || !IsKnownChroma(chromaMode) || (bitDepth != 8 && bitDepth != 10))
        return -1;
    // Samples per luma sample, in quarters: 4:0:0 1, 4:2:0 1.5, 4:2:2 2, 4:4:4 3.
    static constexpr int64_t QUARTERS[] = {4, 6, 8, 12};
    // The mode is the index into the table, which is why it was checked above.
    const int64_t samples = static_cast<int64_t>(dimension.width) * dimension.height * QUARTERS[chromaMode] / 4;
    return samples * bitDepth / 8;
}

// Adds room for headers and rounds up to a multiple of 32: 3110400 bytes give 3114496. A negative
// input is passed on as -1.
int32_t NalSize(int64_t bytes)
{
    if (bytes < 0)
        return -1;
    const int64_t size = (bytes + NAL_HEADER_ROOM + 31) / 32 * 32;
    return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

} // namespace

// The source mode makes no difference: raster is the only storage used here.
AL_EFbStorageMode AL_GetSrcStorageMode(AL_ESrcMode)
{
    return AL_FB_RASTER;
}

bool AL_IsSrcCompressed(AL_ESrcMode)
{
    return false;
}

AL_TPicFormat AL_EncGetSrcPicFormat(e_ChromaMode chromaMode, uint8_t bitDepth, AL_EFbStorageMode storageMode,
    bool compressed)
{
    return UnitPicFormat(chromaMode, bitDepth, storageMode, compressed);
}

AL_TPicFormat AL_GetDecPicFormat(e_ChromaMode chromaMode, uint8_t bitDepth, AL_EFbStorageMode storageMode,
    bool compressed)
{
    return UnitPicFormat(chromaMode, bitDepth, storageMode, compressed);
}

// Finds the FourCC of a format, or 0 if the table has none, as for monochrome, compressed or
// non-raster formats.
TFourCC AL_GetFourCC(const AL_TPicFormat& format)
{
    if (format.compressed || format.storageMode != AL_FB_RASTER)
        return 0;
    // The table has no rows with V before U, so such a format is looked up as U before V.
    const AL_EChromaOrder order = format.chromaOrder == AL_C_ORDER_V_U ? AL_C_ORDER_U_V : format.chromaOrder;
    // Packing is compared for 10 bits only, where it tells P010 from XV15; at 8 bits the flag is
    // ignored.
    for (const FourCCLayout& l : FOURCCS)
        if (l.chromaMode == format.chromaMode && l.bitDepth == format.bitDepth && l.chromaOrder == order &&
            (format.bitDepth != 10 || l.packed10 == format.packed10))
            return l.fourCC;
    return 0;
}

TFourCC AL_GetDecFourCC(const AL_TPicFormat& format)
{
    return AL_GetFourCC(format);
}

uint8_t AL_GetBitDepth(TFourCC fourCC)
{
    const FourCCLayout* l = FindFourCC(fourCC);
    // An unknown FourCC gives depth 0, which the pitch functions turn into a pitch of 0.
    return l ? l->bitDepth : 0;
}

AL_EFbStorageMode AL_GetStorageMode(TFourCC)
{
    return AL_FB_RASTER;
}

AL_EChromaOrder AL_GetChromaOrder(TFourCC fourCC)
{
    const FourCCLayout* l = FindFourCC(fourCC);
    return l ? l->chromaOrder : AL_C_ORDER_NO_CHROMA;
}

int32_t AL_EncGetMinPitch(int32_t width, uint8_t bitDepth, AL_EFbStorageMode)
{
    return AlignedPitch(width, bitDepth, 32);
}

int32_t AL_Decoder_GetMinPitch(int32_t width, uint8_t bitDepth, AL_EFbStorageMode)
{
    return AlignedPitch(width, bitDepth, 256);
}

// Pitch of the chroma lines that go with a luma pitch; 0 for an unknown FourCC or a pitch that is
// not positive.
int32_t AL_GetChromaPitch(TFourCC fourCC, int32_t lumaPitch)
{
    const FourCCLayout* l = FindFourCC(fourCC);
    if (!l || lumaPitch <= 0)
        return 0;
    // A semi-planar line holds two chroma samples for every two luma samples, so it is as long as
    // the luma line.
    if (l->chromaOrder == AL_C_ORDER_SEMIPLANAR || l->chromaMode == AL_CHROMA_4_4_4)
        return lumaPitch;
    // Halves rounding up, 1921 to 961, without the overflow that adding 1 first could cause at the
    // largest pitch.
    return lumaPitch / 2 + lumaPitch % 2;
}

// Fills planes in the order of the chroma samples and returns how many entries were set, at most
// three; the rest of the array is left untouched.
int AL_Plane_GetBufferPixelPlanes(AL_EChromaOrder chromaOrder, AL_EPlaneId planes[AL_PLANE_MAX_ENUM])
{
    int n = 0;
    planes[n++] = AL_PLANE_Y;
    switch (chromaOrder) {
    case AL_C_ORDER_U_V:
        planes[n++] = AL_PLANE_U;
        planes[n++] = AL_PLANE_V;
        break;
    case AL_C_ORDER_V_U:
        planes[n++] = AL_PLANE_V;
        planes[n++] = AL_PLANE_U;
        break;
    case AL_C_ORDER_SEMIPLANAR:
        planes[n++] = AL_PLANE_UV;
        break;
    default:
        break;
    }
    return n;
}

// Bytes of one source plane. With a pitch of 1920 and 1080 lines in 4:2:0, Y takes 2073600, UV
// 1920 * 540 = 1036800, and U or V 960 * 540 = 518400. Chroma planes of a monochrome picture have
// no lines and give 0.
uint32_t AL_GetAllocSizeSrc_PixPlane(AL_ESrcMode, int32_t lumaPitch, int32_t height, e_ChromaMode chromaMode,
    AL_EPlaneId plane)
{
    if (lumaPitch <= 0 || height <= 0 || !IsKnownChroma(chromaMode) || plane < AL_PLANE_Y || plane >= AL_PLANE_MAX_ENUM)
        return 0;
    const uint64_t lines = PlaneLines(static_cast<uint64_t>(height), chromaMode, plane);
    uint64_t pitch = static_cast<uint64_t>(lumaPitch);
    if (plane == AL_PLANE_UV && chromaMode == AL_CHROMA_4_4_4)
        pitch *= 2; // both chroma samples of every luma sample
    else if ((plane == AL_PLANE_U || plane == AL_PLANE_V) && chromaMode != AL_CHROMA_4_4_4)
        pitch = (pitch + 1) / 2;
    return Clamp32(pitch * lines);
}

uint32_t AL_DecGetAllocSize_Frame_PixPlane(AL_EFbStorageMode, AL_TDimension dimension, int32_t pitch,
    e_ChromaMode chromaMode, AL_EPlaneId plane)
{
    if (pitch <= 0 || dimension.height <= 0 || !IsKnownChroma(chromaMode) || plane < AL_PLANE_Y ||
        plane >= AL_PLANE_MAX_ENUM)
        return 0;
    // Decoded frames are stored in whole blocks of 16 lines: 1080 becomes 1088, and a 4:2:0 chroma
    // plane then has 544.
    const uint64_t lumaLines = (static_cast<uint64_t>(dimension.height) + 15) / 16 * 16;
    return Clamp32(static_cast<uint64_t>(pitch) * PlaneLines(lumaLines, chromaMode, plane));
}

int32_t AL_GetMitigatedMaxNalSize(AL_TDimension dimension, e_ChromaMode chromaMode, int bitDepth)
{
    const int64_t raw = RawPictureBytes(dimension, chromaMode, bitDepth);
    // A negative size is passed on unhalved: -1 / 2 is 0 in integer division, which NalSize would
    // take for a valid size.
    return NalSize(raw < 0 ? raw : raw / 2);
}

int32_t AL_GetMaxNalSize(AL_TDimension dimension, e_ChromaMode chromaMode, int bitDepth, uint32_t, int)
{
    return NalSize(RawPictureBytes(dimension, chromaMode, bitDepth));
}
